"""valgrind's memcheck over tests/valgrind/memcheck.py: no invalid read or write,
no use of uninitialised memory, no block lost by the calls."""

import os
import shutil
import subprocess
import sys

import pytest

import tarvex

HERE = os.path.dirname(os.path.abspath(__file__))


def under_address_sanitizer():
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


@pytest.mark.skipif(shutil.which("valgrind") is None, reason="valgrind is not installed")
@pytest.mark.skipif(under_address_sanitizer(), reason="valgrind cannot run an ASan process")
def test_memcheck_reports_nothing():
    env = dict(os.environ, PYTHONMALLOC="malloc")  # every object a malloc block of its own
    paths = [os.path.dirname(tarvex.__file__)] + env.get("PYTHONPATH", "").split(os.pathsep)
    env["PYTHONPATH"] = os.pathsep.join(p for p in paths if p)  # the module under test
    result = subprocess.run(
        [
            "valgrind",
            "--tool=memcheck",
            "--error-exitcode=99",
            "--leak-check=full",
            "--show-leak-kinds=definite",
            "--errors-for-leak-kinds=definite",
            "--suppressions=" + os.path.join(HERE, "valgrind", "python.supp"),
            "--num-callers=40",
            sys.executable,
            os.path.join(HERE, "valgrind", "memcheck.py"),
        ],
        capture_output=True,
        text=True,
        env=env,
        timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr[-20000:]
    assert "all results and refusals as expected" in result.stdout
