"""examples/large_volume.py end to end on a small zarr volume."""

import os
import subprocess
import sys

import numpy as np
import pytest
import zarr

import tarvex

SCRIPT = os.path.join(os.path.dirname(__file__), os.pardir, "examples", "large_volume.py")


def run(*args, cwd):
    return subprocess.run([sys.executable, SCRIPT, *args], cwd=cwd, capture_output=True, text=True,
                          timeout=120)


def test_results_match_the_in_memory_calls_bit_for_bit(tmp_path):
    kernel = np.ones((3, 1, 5), np.float32)
    # 2 MiB makes the script choose chunks smaller than the volume, so the
    # margins between chunks are exercised.
    done = run("--make-input", "40,36,44", "--memory-mib", "2", "--workers", "2",
               "--kernel", "3,1,5", "--filter", "average,variance", "in.zarr", "out.zarr", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "100% Completed" in done.stdout

    source = zarr.open_array(str(tmp_path / "in.zarr"), mode="r")
    assert source.shape == (40, 36, 44) and source.dtype == np.float32 and source.nchunks > 1
    volume = source[...]
    results = zarr.open_group(str(tmp_path / "out.zarr"), mode="r")
    for name in ("average", "variance"):
        expected = np.zeros_like(volume)
        getattr(tarvex, name)(volume, expected, kernel)
        got = results[name][...]
        assert got.dtype == np.float32
        assert np.array_equal(got.view(np.uint32), expected.view(np.uint32)), name


@pytest.mark.parametrize(
    "args, message",
    [
        (["--make-input", "64,64,64", "--memory-mib", "0.5"], "--memory-mib 0.5 is too small"),
        (["--kernel", "3,2,3"], "kernel extents must be odd"),
        ([], "does not exist; create it with --make-input"),
    ],
    ids=["budget too small", "even kernel", "missing input"],
)
def test_refusals_say_how_to_fix(tmp_path, args, message):
    done = run(*args, "in.zarr", "out.zarr", cwd=tmp_path)
    assert done.returncode != 0 and message in done.stderr
    assert not (tmp_path / "out.zarr").exists()
