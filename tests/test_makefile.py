"""The Makefile's choice of sweeps, run for processors with and without each
instruction set: what one kind of processor builds, the others must build too;
and `make help`, which must list every target."""

import os
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KNOWN = {"scalar", "baseline", "avx2", "avx512", "generic"}

# /proc/cpuinfo's flags -> the sweeps that the processor runs.
PROCESSORS = {
    "sse2 only": ("fpu sse sse2", ["scalar", "baseline", "generic"]),
    "avx2": ("fpu sse2 avx avx2 fma", ["scalar", "baseline", "avx2", "generic"]),
    "avx2 and avx512": ("sse2 avx2 avx512f avx512bw", ["scalar", "baseline", "avx2", "avx512", "generic"]),
}


def make(*arguments):
    run = subprocess.run(["make", "-s", "-C", ROOT, *arguments], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    return run.stdout.splitlines()


def settings(flags):
    return make("sweep-settings", f"CPU_FLAGS={flags}")


@pytest.mark.parametrize("name", PROCESSORS)
def test_every_cmake_list_names_only_known_sweeps(name):
    flags, runnable = PROCESSORS[name]
    lines = settings(flags)
    lists = dict(line.split("=", 1) for line in lines if "=" in line and not line.startswith("--"))
    assert lists["SWEEPS"].split() == runnable
    # Where the processor lacks AVX-512 its pinned build is still compiled, to test its refusal.
    assert lists["REFUSING_SWEEP"].split() == ([] if "avx512" in runnable else ["avx512"])
    assert lists["AUTOMATIC_SWEEP"] == [s for s in runnable if s in ("baseline", "avx2", "avx512")][-1]
    for line in lines:
        if not line.startswith("--config-settings=cmake.define."):
            continue
        variable, value = line[len("--config-settings=cmake.define.") :].split("=", 1)
        elements = value.split(";") if value else []
        assert all(e in KNOWN for e in elements), f"{line!r}: every element of {variable} must be a sweep"
        if variable == "TARVEX_TEST_SWEEPS":
            assert set(runnable) <= set(elements), line


# `make help` lists each target by the `## ` line above its rule: a target without one is missing there.
def test_help_lists_every_target():
    database = subprocess.run(["make", "-pq", "-C", ROOT, "help"], capture_output=True, text=True).stdout
    phony = next(line for line in database.splitlines() if line.startswith(".PHONY:")).split()[1:]
    listed = [line.split()[0] for line in make("help") if line.startswith("  ")]
    assert sorted(listed) == sorted(phony)
