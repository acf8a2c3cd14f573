"""Every build of the module gives the same bits as the one under test: the
sweeps pinned to one instruction set and the builds of other compilers
(the release wheel's, the system compiler's) that this checkout holds."""

import glob
import os
import subprocess
import sys
import sysconfig
import textwrap

import numpy as np
import pytest

import tarvex
from reference import same_bits

pytestmark = [pytest.mark.contract]

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
f32 = np.float32

# The pinned sweeps beside the system compiler's and the release wheel's
# builds; TARVEX_COMPARE_WITH names further site directories, separated by
# colons. Only those built for this interpreter: the others refuse it.
OTHER_BUILDS = [
    site
    for site in os.environ.get("TARVEX_COMPARE_WITH", "").split(":")
    + sorted(glob.glob(os.path.join(ROOT, "build", "gcc", "sweep-*")))
    + sorted(glob.glob(os.path.join(ROOT, "build", "zig", "sweep-*")))
    if site and os.path.exists(os.path.join(site, "tarvex" + sysconfig.get_config_var("EXT_SUFFIX")))
]

MOVING_CASES = [((23, 19, 37), (3, 3, 3)), ((9, 40, 70), (5, 1, 7)), ((6, 5, 131), (1, 1, 3))]

COMPUTE = textwrap.dedent("""
    import sys
    import numpy as np
    import tarvex

    def compute(inputs):
        results = {}
        for name in sorted(inputs):
            if name.startswith("volume"):
                case = name[len("volume"):]
                v, k = inputs[name], inputs["kernel" + case]
                for function in ("average", "variance"):
                    out = np.full_like(v, -7)
                    getattr(tarvex, function)(v, out, k)
                    results[function + case] = out
        h = [inputs["h%d" % i] for i in range(9)]
        eigen = [np.full_like(h[0], -7) for _ in range(12)]
        tarvex.hessian(*h, *eigen)
        results.update(("eigen%d" % i, e) for i, e in enumerate(eigen))
        return results

    if __name__ == "__main__":
        print(tarvex.__file__)
        np.savez(sys.argv[2], **compute(dict(np.load(sys.argv[1]))))
""")


def battery():
    """Finite inputs across the range: signed zeros, subnormals, huge and tiny values."""
    rng = np.random.default_rng(12)
    inputs = {}
    for case, (shape, kshape) in enumerate(MOVING_CASES):
        v = (rng.standard_normal(shape) * 10.0 ** rng.integers(-40, 15, shape)).astype(f32)
        v.flat[::17] = -0.0
        v.flat[5::29] = 1e-44
        inputs[f"volume{case}"] = v
        inputs[f"kernel{case}"] = rng.random(kshape).astype(f32)
    n = 4000
    a = rng.standard_normal((n, 3, 3))
    a = a + a.transpose(0, 2, 1)
    a[:400] = np.diag([2.0, 2.0, -1.0])  # a repeated eigenvalue
    a[400:800] *= 10.0 ** rng.integers(-30, 30, (400, 1, 1))
    a[800:900] = 0.0
    for i in range(9):
        inputs[f"h{i}"] = a[:, i // 3, i % 3].astype(f32).reshape(10, 20, 20)
    return inputs


@pytest.fixture(scope="module")
def compared(tmp_path_factory):
    directory = tmp_path_factory.mktemp("builds")
    (directory / "compute.py").write_text(COMPUTE)
    inputs = battery()
    np.savez(directory / "inputs.npz", **inputs)
    namespace = {}
    exec(compile(COMPUTE, "compute", "exec"), namespace)
    return directory, namespace["compute"](inputs)


# Without other builds the parameter set is empty, and pytest skips the test.
@pytest.mark.parametrize("site", OTHER_BUILDS, ids=[os.path.relpath(s, ROOT) for s in OTHER_BUILDS])
def test_other_builds_give_the_same_bits(compared, site):
    directory, ours = compared
    out = directory / f"results-{OTHER_BUILDS.index(site)}.npz"
    env = dict(os.environ, PYTHONPATH=site)
    run = subprocess.run(
        [sys.executable, str(directory / "compute.py"), str(directory / "inputs.npz"), str(out)],
        env=env,
        cwd=directory,
        capture_output=True,
        text=True,
    )
    if "this build of tarvex has its moving filters pinned to" in run.stderr:
        pytest.skip(f"{site} is pinned to instructions that this processor lacks, and refuses")
    assert run.returncode == 0, run.stderr
    assert os.path.dirname(run.stdout.strip()) == site, run.stdout
    theirs = dict(np.load(out))
    assert sorted(theirs) == sorted(ours)
    differing = [name for name in ours if not same_bits(ours[name], theirs[name])]
    assert not differing, f"{tarvex.__file__} and {site} differ in {differing}"
