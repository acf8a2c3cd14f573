"""examples/large_volume.py end to end on small zarr volumes, on its own local cluster."""

import importlib.util
import os
import re
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
import zarr

import tarvex
from helpers import gaussian_entries_in_memory, hessian_in_memory
from reference import same_bits

pytestmark = [pytest.mark.pipeline]

SCRIPT = os.path.join(os.path.dirname(__file__), os.pardir, "examples", "large_volume.py")
CHUNK_KEY = re.compile(r"^\d+\.\d+\.\d+$")
EIGENVALUES = ["eigenvalue_largest", "eigenvalue_middle", "eigenvalue_smallest"]
EIGENVECTORS = [f"eigenvector_{w}_{r}" for w in ("largest", "middle", "smallest") for r in range(3)]


def run(*args, cwd):
    return subprocess.run(
        [sys.executable, SCRIPT, *args], cwd=cwd, capture_output=True, text=True, timeout=300
    )


def expected_results(volume, kernel, sigma):
    results = {}
    for name in ("average", "variance"):
        results[name] = np.zeros_like(volume)
        getattr(tarvex, name)(volume, results[name], kernel)
    eigen = hessian_in_memory(gaussian_entries_in_memory(volume, sigma))
    results.update(zip(EIGENVALUES + EIGENVECTORS, eigen))
    return results


def assert_complete_and_exact(path, volume, kernel, sigma, names):
    results = zarr.open_group(str(path), mode="r")
    assert results.attrs["tarvex"]["complete"] is True
    assert sorted(results.array_keys()) == sorted(names)
    expected = expected_results(volume, kernel, sigma)
    for name in names:
        assert results[name].dtype == np.float32
        assert same_bits(results[name][...], expected[name]), name


def test_results_match_the_in_memory_calls_bit_for_bit(tmp_path):
    # Chunks smaller than the volume, so that the margins between them count.
    done = run(
        "--make-input",
        "40,36,44",
        "--chunk-edge",
        "16",
        "--memory-mib",
        "1024",
        "--workers",
        "2",
        "--kernel",
        "3,1,5",
        "--filter",
        "average,variance",
        "--hessian",
        "1.5,1,1.2",
        "--vectors",
        "in.zarr",
        "out.zarr",
        cwd=tmp_path,
    )
    assert done.returncode == 0, done.stderr
    # Output to a pipe or a log file gets plain lines, not a bar redrawn in one line.
    assert "\r" not in done.stdout
    progress = [line for line in done.stdout.splitlines() if "% Completed" in line]
    assert all(re.match(r"^ *\d+% Completed \| \S", line) for line in progress), progress
    # One line every 5% at most, for the input's writing and for the results.
    assert progress[-1].startswith("100% Completed") and len(progress) <= 2 * (100 // 5 + 1)

    source = zarr.open_array(str(tmp_path / "in.zarr"), mode="r")
    assert source.shape == (40, 36, 44) and source.dtype == np.float32 and source.nchunks > 1
    assert_complete_and_exact(
        tmp_path / "out.zarr",
        source[...],
        np.ones((3, 1, 5), np.float32),
        (1.5, 1, 1.2),
        ["average", "variance"] + EIGENVALUES + EIGENVECTORS,
    )


def chunk_inodes(group_path):
    """The stored chunks, without the temporary files of chunks being written."""
    return {
        (name, key): os.stat(os.path.join(group_path, name, key)).st_ino
        for name in os.listdir(group_path)
        if not name.startswith(".")
        for key in os.listdir(os.path.join(group_path, name))
        if CHUNK_KEY.match(key)
    }


def test_an_interrupted_run_says_so_and_resume_finishes_only_what_is_missing(tmp_path):
    made = run(
        "--make-input",
        "48,40,40",
        "--chunk-edge",
        "8",
        "--memory-mib",
        "1024",
        "--workers",
        "1",
        "--hessian",
        "1.0",
        "in.zarr",
        "first.zarr",
        cwd=tmp_path,
    )
    assert made.returncode == 0, made.stderr
    args = [
        sys.executable,
        SCRIPT,
        "--chunk-edge",
        "8",
        "--memory-mib",
        "1024",
        "--workers",
        "2",
        "--filter",
        "average",
        "--hessian",
        "1.0",
        "in.zarr",
        "out.zarr",
    ]
    interrupted = subprocess.Popen(
        args, cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True
    )
    try:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and interrupted.poll() is None:
            if (
                os.path.isdir(tmp_path / "out.zarr" / "average")
                and len(chunk_inodes(tmp_path / "out.zarr")) >= 20
            ):
                break
            time.sleep(0.01)
        assert interrupted.poll() is None, "the run ended before it could be interrupted"
    finally:
        # The script, its local cluster and its workers, all at once.
        os.killpg(interrupted.pid, signal.SIGKILL)
        interrupted.wait()

    total = 4 * 6 * 5 * 5
    stored = zarr.open_group(str(tmp_path / "out.zarr"), mode="r")
    assert stored.attrs["tarvex"]["complete"] is False
    before = chunk_inodes(tmp_path / "out.zarr")
    assert 0 < len(before) < total
    # A missing chunk reads as NaN, never as plausible values.
    assert np.isnan(stored["eigenvalue_smallest"][...]).any() or np.isnan(stored["average"][...]).any()

    refused = run(*args[2:], cwd=tmp_path)
    assert refused.returncode != 0 and "out.zarr already exists; pass --resume" in refused.stderr

    resumed = run(*args[2:], "--resume", cwd=tmp_path)
    assert resumed.returncode == 0, resumed.stderr
    assert f"resuming: {total - len(before)} of {total} output chunks are missing" in resumed.stdout
    after = chunk_inodes(tmp_path / "out.zarr")
    assert len(after) == total
    # The chunks that were there were neither recomputed nor rewritten.
    assert all(after[key] == inode for key, inode in before.items())

    volume = zarr.open_array(str(tmp_path / "in.zarr"), mode="r")[...]
    assert_complete_and_exact(
        tmp_path / "out.zarr", volume, np.ones((3, 3, 3), np.float32), 1.0, ["average"] + EIGENVALUES
    )
    again = run(*args[2:], "--resume", cwd=tmp_path)
    assert again.returncode == 0 and "already complete; nothing to do" in again.stdout

    other = run(*args[2:-2], "--kernel", "5,5,5", "in.zarr", "out.zarr", "--resume", cwd=tmp_path)
    assert other.returncode != 0 and "cannot be resumed; pass --overwrite" in other.stderr


def load_example():
    spec = importlib.util.spec_from_file_location("large_volume", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_too_small_a_budget_names_the_smallest_that_works(tmp_path):
    done = run(
        "--make-input",
        "64,64,64",
        "--memory-mib",
        "10",
        "--hessian",
        "1.5",
        "in.zarr",
        "out.zarr",
        cwd=tmp_path,
    )
    assert done.returncode != 0 and "--memory-mib 10 is too small" in done.stderr
    assert "160 MiB are the worker process itself" in done.stderr
    assert not (tmp_path / "out.zarr").exists() and not (tmp_path / "in.zarr").exists()
    smallest = int(done.stderr.split("each needs at least ")[1].split(" MiB")[0])

    example = load_example()
    plan = example.Plan([], (3, 3, 3), (1.5,) * 3, False, 4)
    assert example.chunk_edge(smallest, (64, 64, 64), plan) >= 1
    with pytest.raises(SystemExit):
        example.chunk_edge(smallest - 1, (64, 64, 64), plan)


def make_arrays(tmp_path):
    zarr.save_array(str(tmp_path / "flat.zarr"), np.zeros((4, 5), np.float32))
    zarr.open_group(str(tmp_path / "group.zarr"), mode="w")
    (tmp_path / "exists.zarr").mkdir()


@pytest.mark.parametrize(
    "args, message",
    [
        (["--kernel", "3,2,3", "in.zarr", "out.zarr"], "kernel extents must be odd"),
        (["--hessian", "0", "in.zarr", "out.zarr"], "expected one positive Gaussian width"),
        (["--hessian", "1,2", "in.zarr", "out.zarr"], "expected one positive Gaussian width"),
        (["--vectors", "in.zarr", "out.zarr"], "--vectors needs --hessian SIGMA"),
        (["in.zarr", "out.zarr"], "in.zarr does not exist; create it with --make-input"),
        (["flat.zarr", "out.zarr"], "flat.zarr holds a 2-D array; a 3-D volume is needed"),
        (["group.zarr", "out.zarr"], "group.zarr is not a zarr array"),
        (["flat.zarr", "exists.zarr"], "exists.zarr already exists; pass --resume"),
        (
            ["--make-input", "8,8,8", "flat.zarr", "out.zarr"],
            "flat.zarr already exists; leave out --make-input",
        ),
    ],
    ids=[
        "even kernel",
        "zero sigma",
        "two sigmas",
        "vectors alone",
        "missing input",
        "2-D input",
        "input is a group",
        "output exists",
        "input to make exists",
    ],
)
def test_refusals_say_how_to_fix_and_write_nothing(tmp_path, args, message):
    make_arrays(tmp_path)
    done = run(*args, cwd=tmp_path)
    assert done.returncode != 0 and message in done.stderr
    assert not (tmp_path / "out.zarr").exists()
    assert os.listdir(tmp_path / "exists.zarr") == []
    assert zarr.open_array(str(tmp_path / "flat.zarr"), mode="r").shape == (4, 5)
