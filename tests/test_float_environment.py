"""Each call computes under round-to-nearest with subnormals kept and every
exception masked, whatever floating-point mode the calling thread is in, and
leaves the caller's mode as it found it."""

import ctypes
import platform
import subprocess
import sys

import numpy as np
import pytest

import tarvex
from reference import moving, same_bits

pytestmark = pytest.mark.skipif(platform.machine() not in ("x86_64", "AMD64"), reason="sets MXCSR")

f32 = np.float32
DEFAULT = 0x1F80  # all exceptions masked, round to nearest, FTZ and DAZ off
FTZ, DAZ, INVALID_UNMASKED = 0x8000, 0x0040, 0x0080
TOWARD_ZERO, DOWNWARD, UPWARD = 0x6000, 0x2000, 0x4000
MODES = {
    "flush-to-zero and denormals-are-zero": DEFAULT | FTZ | DAZ,
    "toward zero": DEFAULT | TOWARD_ZERO,
    "downward, flush-to-zero": DEFAULT | DOWNWARD | FTZ,
    "upward, denormals-are-zero": DEFAULT | UPWARD | DAZ,
}

MXCSR = r"""
#include <xmmintrin.h>
unsigned get_mxcsr(void) { return _mm_getcsr(); }
void set_mxcsr(unsigned value) { _mm_setcsr(value); }
"""


@pytest.fixture(scope="module")
def mxcsr_library(tmp_path_factory):
    directory = tmp_path_factory.mktemp("mxcsr")
    (directory / "mxcsr.c").write_text(MXCSR)
    subprocess.run(["cc", "-O1", "-shared", "-fPIC", "mxcsr.c", "-o", "mxcsr.so"], cwd=directory, check=True)
    return directory / "mxcsr.so"


@pytest.fixture(scope="module")
def mxcsr(mxcsr_library):
    library = ctypes.CDLL(str(mxcsr_library))
    library.get_mxcsr.restype = ctypes.c_uint
    library.set_mxcsr.argtypes = [ctypes.c_uint]
    return library


def under(mxcsr, mode, call):
    """call() with the thread in `mode`; returns what it raised (or None) and
    the mode found right after it. Nothing else computes in between."""
    saved = mxcsr.get_mxcsr()
    raised = None
    mxcsr.set_mxcsr(mode)
    try:
        call()
    except Exception as error:  # noqa: BLE001 - handed back to the test
        raised = error
    after = mxcsr.get_mxcsr()
    mxcsr.set_mxcsr(saved)
    return raised, after & ~0x3F  # without the sticky exception flags


def moving_case(kind):
    rng = np.random.default_rng(3)
    # results, and for variance the squares, near and below FLT_MIN
    volume = (rng.standard_normal((6, 7, 40)) * (1e-38 if kind == "average" else 3e-20)).astype(f32)
    volume[2, 3, 5:9] = [np.nan, np.inf, -np.inf, 1e-45]
    kernel = rng.uniform(0.25, 2.0, (3, 3, 3)).astype(f32)
    return volume, kernel


@pytest.mark.parametrize("mode", MODES.values(), ids=MODES.keys())
@pytest.mark.parametrize("kind", ["average", "variance"])
def test_moving_filters_ignore_the_callers_mode(mxcsr, mode, kind):
    volume, kernel = moving_case(kind)
    previous = np.zeros(volume.shape, f32)
    expected = moving(kind, volume, kernel, previous)
    out = previous.copy()
    raised, after = under(mxcsr, mode, lambda: getattr(tarvex, kind)(volume, out, kernel))
    assert raised is None and after == mode
    assert same_bits(out, expected)


def test_constant_subnormal_volume_keeps_its_value(mxcsr):
    volume = np.full((3, 3, 3), 1e-43, f32)
    out = np.zeros_like(volume)
    raised, after = under(
        mxcsr,
        MODES["flush-to-zero and denormals-are-zero"],
        lambda: tarvex.average(volume, out, np.ones((3, 3, 3), f32)),
    )
    assert raised is None and out[1, 1, 1].view(np.uint32) == 0x47


@pytest.mark.parametrize("mode", MODES.values(), ids=MODES.keys())
def test_hessian_ignores_the_callers_mode(mxcsr, mode):
    rng = np.random.default_rng(5)
    m = rng.standard_normal((4, 5, 6, 3, 3)).astype(f32)
    m = (m + np.swapaxes(m, -1, -2)) * f32(1e-39)  # subnormal entries: DAZ would read them as 0
    m[0, 0, 0] = np.diag([3e-41, 2e-41, -1e-45]).astype(f32)
    m[1, 1, 1, 0, 0] = np.nan
    entries = [np.ascontiguousarray(m[..., r, c]) for r in range(3) for c in range(3)]

    def decompose():
        outputs = [np.zeros(m.shape[:3], f32) for _ in range(12)]
        tarvex.hessian(*entries, *outputs)
        return outputs

    expected = decompose()  # in the default mode, which the hessian tests check against LAPACK
    assert [v[0, 0, 0] for v in expected[:3]] == [f32(3e-41), f32(2e-41), f32(-1e-45)]
    got = []
    raised, after = under(mxcsr, mode, lambda: got.extend(decompose()))
    assert raised is None and after == mode
    assert all(same_bits(g, e) for g, e in zip(got, expected))


@pytest.mark.parametrize("call", ["average", "hessian"])
def test_refused_calls_leave_the_callers_mode(mxcsr, call):
    mode = MODES["toward zero"] | FTZ
    v = np.zeros((4, 4, 4), f32)
    if call == "average":
        args = (v, np.zeros_like(v), np.ones((2, 3, 3), f32))  # even kernel extent
    else:
        args = [v] * 9 + [np.zeros((3, 3, 3), f32)] * 12  # outputs too small
    raised, after = under(mxcsr, mode, lambda: getattr(tarvex, call)(*args))
    assert isinstance(raised, ValueError) and after == mode


UNMASKED = """
import ctypes, sys
import numpy as np
import tarvex
mxcsr = ctypes.CDLL(sys.argv[1])
v = np.zeros((4, 4, 4), np.float32)
v[1, 1, 1] = np.nan
out = np.zeros_like(v)
mxcsr.set_mxcsr(%d)
tarvex.average(v, out, np.ones((3, 3, 3), np.float32))
tarvex.hessian(*[v] * 9, *[np.zeros_like(v) for _ in range(12)])
mxcsr.set_mxcsr(0x1F80)
print(np.isnan(out[1:3, 1:3, 1:3]).all())
"""


def test_an_unmasked_invalid_operation_does_not_crash(mxcsr_library):
    """A caller that unmasked the invalid-operation exception would otherwise
    get SIGFPE from the first NaN voxel: the interpreter dies."""
    script = UNMASKED % (DEFAULT & ~INVALID_UNMASKED)
    run = subprocess.run([sys.executable, "-c", script, str(mxcsr_library)], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.strip() == "True"
