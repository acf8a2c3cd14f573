"""mypy checks the examples against the installed stub, and the stub is what
mypy sees: a call the module would refuse for its arity is a type error. The
installed tarvex_dask is typed too, its engine by its own stub."""

import os
import subprocess
import sys
import textwrap

import pytest

# These test the installed distribution; the sanitizer run puts its own build
# first on the path instead.
pytestmark = pytest.mark.skipif(
    os.environ.get("TARVEX_SANITIZED") == "1",
    reason="tests the installed distribution, not the sanitized build",
)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

MISUSE = textwrap.dedent("""
    import numpy as np
    import tarvex
    v = np.zeros((3, 3, 3), np.float32)
    tarvex.average(v, v)
    tarvex.variance(v, v, v, v)
    tarvex.average(v, arg1=v, arg2=v)
    tarvex.hessian(v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v)
    tarvex.average([[[1.0]]], v, [[[1.0]]])
    reveal_type(tarvex.average(v, v, v))
""")

DASK_MISUSE = textwrap.dedent("""
    import numpy as np
    import tarvex_dask
    from tarvex_dask import _engine
    v = np.zeros((3, 3, 3), np.float32)
    tarvex_dask.average(v)
    tarvex_dask.hessian_entries(v, 1.0, spacing="0.5")
    tarvex_dask.hessian_measures(v, 2.0, return_parameters=True)["vesselness"]
    _engine.average(v, v)
    tarvex_dask.averag(v, v)
    results, parameters = tarvex_dask.hessian_measures(v, [1.0, 2.0], return_parameters=True)
    reveal_type(tarvex_dask.hessian_measures(v, 2.0)["vesselness"])
    reveal_type(parameters)
    reveal_type(tarvex_dask.average(v, v))
""")


def mypy(tmp_path, *targets):
    return subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--config-file",
            os.path.join(ROOT, "pyproject.toml"),
            "--cache-dir",
            str(tmp_path / "cache"),
            "--no-error-summary",
            *targets,
        ],
        cwd=tmp_path,
        capture_output=True,
        text=True,
    )


def test_examples_type_check(tmp_path):
    examples = os.path.join(ROOT, "examples")
    scripts = sorted(os.path.join(examples, f) for f in os.listdir(examples) if f.endswith(".py"))
    result = mypy(tmp_path, *scripts)
    assert result.returncode == 0, result.stdout + result.stderr


def test_stub_describes_the_calling_rules(tmp_path):
    (tmp_path / "misuse.py").write_text(MISUSE)
    # Verbose, mypy logs the file it reads each module from: its notes name
    # the stub's path only before mypy 2.
    result = mypy(tmp_path, "--verbose", "misuse.py")
    lines = result.stdout.splitlines()
    errors = sorted({line.split(":")[1] for line in lines if ": error:" in line})
    # Wrong arity and keywords are errors; nested lists as inputs are not.
    assert errors == ["5", "6", "7", "8"], result.stdout
    assert "site-packages/tarvex-stubs/__init__.pyi (tarvex)" in result.stderr
    assert 'Revealed type is "None"' in result.stdout


def test_the_dask_library_is_typed_by_its_marker_and_its_engines_stub(tmp_path):
    (tmp_path / "misuse.py").write_text(DASK_MISUSE)
    result = mypy(tmp_path, "--verbose", "misuse.py")
    lines = result.stdout.splitlines()
    errors = sorted({line.split(":")[1] for line in lines if ": error:" in line}, key=int)
    # A missing argument, a spacing of text, the pair that return_parameters
    # gives indexed as the results, the engine's arity, a misspelt function.
    assert errors == ["6", "7", "8", "9", "10"], result.stdout
    assert "site-packages/tarvex_dask/_engine.pyi (tarvex_dask._engine)" in result.stderr
    # mypy 2 names builtins without their module.
    notes = [line.replace("builtins.", "") for line in lines if ": note: Revealed type is" in line]
    revealed = {line.split(":")[1]: line for line in notes}
    # The results alone by default, by name; vesselness's parameters beside them.
    assert "numpy.ndarray" in revealed["12"] and "dask.array.core.Array" in revealed["12"], result.stdout
    assert "dict[str, Any]" in revealed["13"] and "None" in revealed["13"], result.stdout
    assert 'Revealed type is "dask.array.core.Array"' in revealed["14"], result.stdout
