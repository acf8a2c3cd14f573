"""valgrind's memcheck over tests/valgrind/memcheck.py: no invalid read or write,
no use of uninitialised memory, no block lost by the calls. valgrind emulates
no AVX-512, so the automatic choice must fall back to a narrower sweep there,
and a build pinned to AVX-512 (TARVEX_PINNED_SWEEP, set by make test-sweeps)
must refuse its calls instead of dying of an illegal instruction."""

import os
import shutil
import subprocess
import sys

import pytest

import tarvex
from processes import under_address_sanitizer

HERE = os.path.dirname(os.path.abspath(__file__))


PINNED = os.environ.get("TARVEX_PINNED_SWEEP", "automatic")

pytestmark = [
    pytest.mark.valgrind,
    pytest.mark.skipif(shutil.which("valgrind") is None, reason="valgrind is not installed"),
    pytest.mark.skipif(under_address_sanitizer(), reason="valgrind cannot run an ASan process"),
]


def memcheck(script):
    env = dict(os.environ, PYTHONMALLOC="malloc")  # every object a malloc block of its own
    paths = [os.path.dirname(tarvex.__file__)] + env.get("PYTHONPATH", "").split(os.pathsep)
    env["PYTHONPATH"] = os.pathsep.join(p for p in paths if p)  # the module under test
    return subprocess.run(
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
            os.path.join(HERE, "valgrind", script),
        ],
        capture_output=True,
        text=True,
        env=env,
        timeout=600,
    )


@pytest.mark.skipif(PINNED == "avx512", reason="valgrind emulates no AVX-512: this build must refuse")
def test_memcheck_reports_nothing():
    result = memcheck("memcheck.py")
    assert result.returncode == 0, result.stdout + result.stderr[-20000:]
    assert "all results and refusals as expected" in result.stdout


@pytest.mark.skipif(PINNED != "avx512", reason="only a build pinned to AVX-512 refuses under valgrind")
def test_pinned_avx512_build_refuses_cleanly():
    result = memcheck("refusal.py")
    assert result.returncode == 0, result.stdout + result.stderr[-20000:]
    assert "both moving filters refused" in result.stdout
