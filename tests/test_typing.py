"""mypy checks the examples against the installed stub, and the stub is what
mypy sees: a call the module would refuse for its arity is a type error."""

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
