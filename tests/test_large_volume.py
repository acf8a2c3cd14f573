"""The tarvex-volume command end to end on small zarr volumes, on its own local cluster."""

import contextlib
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time

import numcodecs
import numpy as np
import pytest
import zarr

import tarvex
import tarvex_dask
from helpers import (
    TARVEX_VOLUME,
    gaussian_entries_in_memory,
    hessian_in_memory,
    physical_entries,
    start_command,
    stored_chunks,
)
from reference import same_bits
from tarvex_dask.command import cli, request, workers
from tarvex_dask.command import plan as tarvex_plan

pytestmark = [pytest.mark.pipeline]

EIGENVALUES = ["eigenvalue_largest", "eigenvalue_middle", "eigenvalue_smallest"]
EIGENVECTORS = [f"eigenvector_{w}_{r}" for w in ("largest", "middle", "smallest") for r in range(3)]


def run(*args, cwd):
    return subprocess.run([TARVEX_VOLUME, *args], cwd=cwd, capture_output=True, text=True, timeout=300)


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
    assert sorted(results.group_keys()) == sorted(names)
    expected = expected_results(volume, kernel, sigma)
    for name in names:
        assert results[name]["0"].dtype == np.float32
        assert same_bits(results[name]["0"][...], expected[name]), name
        assert_overviews(results[name])


def assert_overviews(image):
    """At least two coarser levels, each every second voxel of the one before."""
    levels = [image[d["path"]][...] for d in image.attrs["multiscales"][0]["datasets"]]
    assert len(levels) >= 3
    for finer, coarser in zip(levels, levels[1:]):
        assert same_bits(coarser, finer[::2, ::2, ::2])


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
    # One line every 5% at most, for the input's writing, the results and their coarser levels.
    assert progress[-1].startswith("100% Completed") and len(progress) <= 3 * (100 // 5 + 1)

    source = zarr.open_array(str(tmp_path / "in.zarr"), mode="r")
    assert source.shape == (40, 36, 44) and source.dtype == np.float32 and source.nchunks > 1
    assert_complete_and_exact(
        tmp_path / "out.zarr",
        source[...],
        np.ones((3, 1, 5), np.float32),
        (1.5, 1, 1.2),
        ["average", "variance"] + EIGENVALUES + EIGENVECTORS,
    )


def test_a_physical_width_gives_the_physical_hessian_on_blocks_for_every_worker(tmp_path):
    """1 mm on 0.5 x 0.5 x 1 mm voxels: SciPy's entries at widths (2, 2, 1) voxels, scaled to mm."""
    volume = np.random.default_rng(6).standard_normal((40, 36, 30)).astype(np.float32)
    zarr.save_array(str(tmp_path / "in.zarr"), volume, chunks=(40, 36, 30))
    args = ["--workers", "2", "--memory-mib", "1024", "--hessian", "1mm", "--voxel-size", "500,500,1000um"]
    done = run(*args, "--vectors", "in.zarr", "out.zarr", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    blocks, estimate = re.search(r": (\d+) blocks, .* about (\d+) MiB per worker", done.stdout).groups()
    assert int(blocks) >= 2 * 2 and int(estimate) <= 1024

    physical = physical_entries(volume, 1.0, (0.5, 0.5, 1.0))
    expected = dict(zip(EIGENVALUES + EIGENVECTORS, hessian_in_memory(physical)))
    results = zarr.open_group(str(tmp_path / "out.zarr"), mode="r")
    assert results.attrs["tarvex"]["complete"] is True and results.attrs["tarvex"]["hessian_unit"] == "mm"
    for name in EIGENVALUES + EIGENVECTORS:
        assert same_bits(results[name]["0"][...], expected[name]), name

    # What a viewer's OME-Zarr reader finds: the pyramid at the voxel size, in mm.
    from ome_zarr.io import parse_url
    from ome_zarr.reader import Reader

    image = next(iter(Reader(parse_url(str(tmp_path / "out.zarr" / "eigenvalue_smallest")))()))
    assert [level.shape for level in image.data] == [(40, 36, 30), (20, 18, 15), (10, 9, 8)]
    assert [axis["unit"] for axis in image.metadata["axes"]] == ["millimeter"] * 3
    scales = [t[0]["scale"] for t in image.metadata["coordinateTransformations"]]
    assert scales == [[0.5 * 2**k, 0.5 * 2**k, 1.0 * 2**k] for k in range(3)]
    assert_overviews(results["eigenvalue_smallest"])


@pytest.mark.parametrize("how", ["--mask", "--background-below"])
def test_the_background_is_zero_for_the_derivatives_and_nan_in_every_result(tmp_path, how):
    """A scan whose background holds NaN and low values: no NaN reaches the
    inside, which gets the in-memory bits of the volume with its background set
    to 0; outside, every result is NaN."""
    rng = np.random.default_rng(8)
    volume = rng.uniform(1, 2, (30, 28, 26)).astype(np.float32)
    inside = np.zeros(volume.shape, bool)
    inside[5:25, 4:24, 6:22] = True
    volume[~inside] = rng.uniform(-1, 0.5, (~inside).sum())
    volume[0, :3, :3] = np.nan
    zarr.save_array(str(tmp_path / "in.zarr"), volume, chunks=(10, 10, 10))
    zarr.save_array(str(tmp_path / "mask.zarr"), inside.astype(np.uint8), chunks=(7, 7, 7))
    given = ["--mask", "mask.zarr"] if how == "--mask" else ["--background-below", "0.75"]
    args = ["--workers", "2", "--chunk-edge", "10", "--filter", "average", "--hessian", "1.0"]
    args += ["--measure", "eigenvalues,vesselness"]
    done = run(*args, *given, "in.zarr", "out.zarr", cwd=tmp_path)
    assert done.returncode == 0, done.stderr

    zeroed = np.where(inside, volume, np.float32(0))
    expected = expected_results(zeroed, np.ones((3, 3, 3), np.float32), 1.0)
    results = zarr.open_group(str(tmp_path / "out.zarr"), mode="r")
    assert results.attrs["tarvex"]["mask"] == (
        {"mask": str(tmp_path / "mask.zarr")} if how == "--mask" else {"background_below": 0.75}
    )
    # vesselness's c: half the largest S inside the mask, where the eigenvalues are.
    inside_only = [np.where(inside, expected[name], np.float32(np.nan)) for name in EIGENVALUES]
    expected["vesselness"] = tarvex_dask.vesselness(*inside_only)
    for name in ["average", *EIGENVALUES, "vesselness"]:
        got = results[name]["0"][...]
        assert np.isnan(got[~inside]).all() and not np.isnan(got[inside]).any(), name
        assert same_bits(got[inside], expected[name][inside]), name
        assert_overviews(results[name])


@pytest.mark.parametrize(
    "measures, edge",
    [("vesselness,tube", 9), ("eigenvalues,vesselness,tube", 12)],
    # Even chunks give the first coarser level from each chunk as it is
    # computed, odd ones by reading the full resolution back.
    ids=["odd chunks", "even chunks"],
)
def test_measures_over_several_scales_are_the_one_calls(tmp_path, measures, edge):
    volume = np.random.default_rng(10).standard_normal((36, 30, 32)).astype(np.float32)
    zarr.save_array(str(tmp_path / "in.zarr"), volume, chunks=(12, 10, 16) if edge % 2 == 0 else (9, 9, 9))
    args = ["--workers", "2", "--chunk-edge", str(edge), "--voxel-size", "0.5,0.5,1mm", "--normalize"]
    scales = ["--hessian", "1mm", "--hessian", "1.5mm", "--measure", measures]
    done = run(*args, *scales, "in.zarr", "out.zarr", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    # Not even the scheduler's warning of one key given two tasks by the two graphs of the measures.
    assert "WARNING" not in done.stderr, done.stderr

    expected = tarvex_dask.hessian_measures(
        volume, [1.0, 1.5], ("vesselness", "tube", "eigenvalues"), spacing=(0.5, 0.5, 1.0), normalize=True
    )
    results = zarr.open_group(str(tmp_path / "out.zarr"), mode="r")
    names = ["vesselness", "tube", "best_scale"]
    per_scale = {f"{n}_{w}mm": f"{n}_{i}" for n in EIGENVALUES for i, w in enumerate(["1", "1.5"])}
    if measures.startswith("eigenvalues"):
        names += list(per_scale)
    # The eigenvalues that only the measures needed are gone.
    assert sorted(results.group_keys()) == sorted(names)
    for name in names:
        assert same_bits(results[name]["0"][...], expected[per_scale.get(name, name)]), name
        assert_overviews(results[name])
        full, first = results[name]["0"].chunks, results[name]["1"].chunks
        assert first == (tuple(c // 2 for c in full) if edge % 2 == 0 else full), (name, full, first)
        assert edge % 2 == 0 or full == (9, 9, 9)
    assert set(np.unique(results["best_scale"]["0"][...])) == {1.0, 1.5}


def test_an_interrupted_run_says_so_and_resume_finishes_only_what_is_missing(tmp_path):
    volume = np.random.default_rng(3).standard_normal((24, 40, 40)).astype(np.float32)
    zarr.save_array(str(tmp_path / "in.zarr"), volume, chunks=(8, 8, 8))
    args = [
        TARVEX_VOLUME,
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
        "--compressor",
        "zstd:3",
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
                and len(stored_chunks(tmp_path / "out.zarr")) >= 20
            ):
                break
            time.sleep(0.01)
        assert interrupted.poll() is None, "the run ended before it could be interrupted"
    finally:
        # The script, its local cluster and its workers, all at once.
        os.killpg(interrupted.pid, signal.SIGKILL)
        interrupted.wait()

    total = 4 * 3 * 5 * 5
    stored = zarr.open_group(str(tmp_path / "out.zarr"), mode="r")
    assert stored.attrs["tarvex"]["complete"] is False
    before = stored_chunks(tmp_path / "out.zarr")
    assert 0 < len(before) < total
    # A missing chunk reads as NaN, never as plausible values.
    assert np.isnan(stored["eigenvalue_smallest/0"][...]).any() or np.isnan(stored["average/0"][...]).any()

    refused = run(*args[1:], cwd=tmp_path)
    assert refused.returncode != 0 and "out.zarr already exists; pass --resume" in refused.stderr
    # The stored chunks keep their size, so a budget too small for them is refused.
    # Each of the two workers gets 160 MiB, a worker's own size, and nothing for its chunks.
    short = run(*args[1:], "--resume", "--memory-mib", "480", cwd=tmp_path)
    assert (
        short.returncode != 0 and "more than --memory-mib 480 gives each; pass --memory-mib" in short.stderr
    )
    assert "Traceback" not in short.stderr
    tiny = run(*args[1:], "--resume", "--memory-mib", "150", cwd=tmp_path)
    assert tiny.returncode != 0 and "--memory-mib 150 is too small" in tiny.stderr, tiny.stderr
    assert "Traceback" not in tiny.stderr
    assert stored_chunks(tmp_path / "out.zarr") == before

    resumed = run(*args[1:], "--resume", cwd=tmp_path)
    assert resumed.returncode == 0, resumed.stderr
    assert f"resuming: {total - len(before)} of {total} output chunks are missing" in resumed.stdout
    after = stored_chunks(tmp_path / "out.zarr")
    assert len(after) == total
    # The chunks that were there were neither recomputed nor rewritten.
    assert all(after[key] == inode for key, inode in before.items())

    volume = zarr.open_array(str(tmp_path / "in.zarr"), mode="r")[...]
    assert_complete_and_exact(
        tmp_path / "out.zarr", volume, np.ones((3, 3, 3), np.float32), 1.0, ["average"] + EIGENVALUES
    )
    again = run(*args[1:], "--resume", cwd=tmp_path)
    assert again.returncode == 0 and "already complete; nothing to do" in again.stdout

    other = run(*args[1:-2], "--kernel", "5,5,5", "in.zarr", "out.zarr", "--resume", cwd=tmp_path)
    assert other.returncode != 0 and "cannot be resumed with these arguments" in other.stderr
    assert "--kernel was [3, 3, 3], now [5, 5, 5]" in other.stderr and "--hessian" not in other.stderr
    # Every level of every result in the codec asked for; resumed chunks too.
    for name in ["average"] + EIGENVALUES:
        for level in zarr.open_group(str(tmp_path / "out.zarr" / name), mode="r").arrays():
            assert level[1].compressor == numcodecs.Zstd(level=3), (name, level[0])
    plain = run(*args[1:-4], "in.zarr", "out.zarr", "--resume", cwd=tmp_path)
    assert plain.returncode != 0 and "--compressor was 'zstd:3', now 'blosc-lz4:5'" in plain.stderr


@pytest.mark.parametrize(
    "signum, to_group, status",
    [(signal.SIGINT, True, 130), (signal.SIGTERM, False, 143)],
    ids=["Ctrl-C in a terminal", "SIGTERM to the command"],
)
def test_an_interruption_ends_with_one_line_that_says_how_to_resume(tmp_path, signum, to_group, status):
    volume = np.random.default_rng(4).standard_normal((48, 40, 40)).astype(np.float32)
    zarr.save_array(str(tmp_path / "in.zarr"), volume, chunks=(8, 8, 8))
    args = ["--chunk-edge", "8", "--workers", "2", "--hessian", "1.0", "in.zarr", "out.zarr"]
    command = start_command(*args, cwd=tmp_path)
    try:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and command.poll() is None:
            if len(stored_chunks(tmp_path / "out.zarr")) >= 10:
                break
            time.sleep(0.01)
        assert command.poll() is None, "the run ended before it could be interrupted"
        if to_group:
            os.killpg(command.pid, signum)
        else:
            command.send_signal(signum)
        _, errors = command.communicate(timeout=60)
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(command.pid, signal.SIGKILL)
    lines = errors.strip().splitlines()
    stored = len(stored_chunks(tmp_path / "out.zarr"))
    assert command.returncode == status, errors
    assert "Traceback" not in errors, errors
    total = 3 * 6 * 5 * 5
    assert lines[-1] == f"interrupted: {stored} of {total} chunks stored; run the same command with --resume"
    assert zarr.open_group(str(tmp_path / "out.zarr"), mode="r").attrs["tarvex"]["complete"] is False


def test_one_run_writes_an_output_and_its_lock_goes_however_it_ends(tmp_path):
    volume = np.random.default_rng(5).standard_normal((48, 40, 40)).astype(np.float32)
    zarr.save_array(str(tmp_path / "in.zarr"), volume, chunks=(8, 8, 8))
    args = ["--chunk-edge", "8", "--workers", "2", "--hessian", "1.0", "in.zarr", "out.zarr"]
    lock = tmp_path / "out.zarr" / ".tarvex-lock"
    first = start_command(*args, cwd=tmp_path)
    try:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and first.poll() is None:
            if stored_chunks(tmp_path / "out.zarr"):
                break
            time.sleep(0.01)
        # Held still, with its workers, for as long as the other runs take.
        os.killpg(first.pid, signal.SIGSTOP)
        assert first.poll() is None, "the first run ended before the second could start"
        holder = json.loads(lock.read_text())
        assert (holder["host"], holder["pid"]) == (socket.gethostname(), first.pid)
        assert holder["command"][1:] == args
        # Readers of the output see the results only.
        readers = zarr.open_group(str(tmp_path / "out.zarr"), mode="r")
        assert sorted(readers.group_keys()) == sorted(EIGENVALUES)
        before = stored_chunks(tmp_path / "out.zarr")
        for flags in ([], ["--resume"], ["--overwrite"], ["--resume", "--break-lock"]):
            refused = run(*args, *flags, cwd=tmp_path)
            assert refused.returncode == 1, (flags, refused.stderr)
            assert refused.stderr.strip() == (
                f"out.zarr is being written by another run: process {first.pid} on this host "
                f"({holder['host']}) (since {holder['taken']}: tarvex-volume {' '.join(args)}). Wait for "
                f"it to end, or stop it (kill {first.pid}) and then finish its output with --resume"
            )
        assert json.loads(lock.read_text()) == holder and stored_chunks(tmp_path / "out.zarr") == before
        os.killpg(first.pid, signal.SIGCONT)
        first.send_signal(signal.SIGTERM)
        _, errors = first.communicate(timeout=60)
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(first.pid, signal.SIGKILL)
        first.wait()
    assert first.returncode == 143 and "run the same command with --resume" in errors, errors
    assert not lock.exists()

    resumed = run(*args, "--resume", cwd=tmp_path)
    assert resumed.returncode == 0 and not lock.exists(), resumed.stderr
    assert_complete_and_exact(tmp_path / "out.zarr", volume, np.ones((3, 3, 3), np.float32), 1.0, EIGENVALUES)
    failed = run(*args[:-3], "2.0", "in.zarr", "out.zarr", "--resume", cwd=tmp_path)
    assert failed.returncode == 1 and "cannot be resumed with these arguments" in failed.stderr
    assert not lock.exists()


@pytest.mark.parametrize(
    "holder, flag, refusal, warning",
    [
        ({"pid": "ended"}, "--resume", None, "has ended; taking the lock over"),
        ({"pid": os.getpid(), "process_start": 1}, "--overwrite", None, "has ended; taking the lock over"),
        (
            {"host": "elsewhere.example", "pid": 4242},
            "--overwrite",
            "This host cannot check whether it still runs: make sure it has ended (or stop it), then pass "
            "--break-lock to take its lock, out.zarr/.tarvex-lock, over",
            "--break-lock: taking over the lock of process 4242 on host elsewhere.example",
        ),
        (
            None,
            "--resume",
            "out.zarr/.tarvex-lock does not say which run holds it",
            "--break-lock: taking over out.zarr/.tarvex-lock, which did not say which run held it",
        ),
    ],
    ids=["pid gone", "pid of another process now", "another host", "unreadable"],
)
def test_a_lock_left_behind_is_taken_over_here_and_broken_only_when_asked(
    tmp_path, holder, flag, refusal, warning
):
    volume = np.random.default_rng(9).standard_normal((12, 10, 14)).astype(np.float32)
    zarr.save_array(str(tmp_path / "in.zarr"), volume)
    if flag == "--overwrite":
        zarr.save_array(str(tmp_path / "out.zarr" / "old"), np.zeros(3))
    lock = tmp_path / "out.zarr" / ".tarvex-lock"
    lock.parent.mkdir(exist_ok=True)
    if holder is None:
        lock.write_bytes(b"")
    else:
        if holder["pid"] == "ended":
            ended = subprocess.Popen([sys.executable, "-c", ""])
            ended.wait()
            holder["pid"] = ended.pid
        holder = {"host": socket.gethostname(), "taken": "2026-01-02T03:04:05+00:00", **holder}
        holder["command"] = ["/bin/tarvex-volume", "in.zarr", "out.zarr"]
        lock.write_text(json.dumps(holder))
    args = ["--workers", "1", "in.zarr", "out.zarr", flag]
    if refusal:
        refused = run(*args, cwd=tmp_path)
        assert refused.returncode == 1 and refusal in refused.stderr, refused.stderr
        assert holder is None or json.loads(lock.read_text()) == holder
        args.append("--break-lock")
    done = run(*args, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stderr.startswith("warning: out.zarr: ") and warning in done.stderr.splitlines()[0]
    assert not lock.exists()
    assert_complete_and_exact(tmp_path / "out.zarr", volume, np.ones((3, 3, 3), np.float32), 1.0, ["average"])


@contextlib.contextmanager
def small_filesystem(path, size):
    """A tmpfs of `size` at `path`, unmounted at the end whatever happens."""
    path.mkdir()
    if os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs to fill needs root")
    mounted = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(path)], capture_output=True, text=True
    )
    if mounted.returncode != 0:
        pytest.skip(f"mounting a small tmpfs to fill was not permitted: {mounted.stderr.strip()}")
    try:
        yield path
    finally:
        subprocess.run(["umount", str(path)], check=True)


def chunk_files(group_path):
    """Each level of each image by its path, with the keys of the chunks it
    stores; any other file than zarr's metadata fails."""
    found = {}
    group = zarr.open_group(str(group_path), mode="r")
    for name, image in group.groups():
        for level, _ in image.arrays():
            root = os.path.join(group_path, name, level)
            keys = found[f"{name}/{level}"] = set()
            for directory, _, files in os.walk(root):
                for file in files:
                    key = os.path.relpath(os.path.join(directory, file), root).split(os.sep)
                    if len(key) == 3 and all(part.isdigit() for part in key):
                        keys.add(tuple(int(part) for part in key))
                    else:
                        assert file in (".zarray", ".zattrs"), (root, key)
    return found


def test_a_full_disk_stops_the_run_with_whole_chunks_and_resume_finishes_it(tmp_path):
    # Noise, which compresses little: the output takes about 2.5 MiB.
    volume = np.random.default_rng(5).standard_normal((24, 40, 40)).astype(np.float32)
    zarr.save_array(str(tmp_path / "in.zarr"), volume, chunks=(8, 8, 8))
    args = ["--chunk-edge", "8", "--workers", "2", "--filter", "average", "--hessian", "1.0", "in.zarr"]
    reference = run(*args, "reference.zarr", cwd=tmp_path)
    assert reference.returncode == 0, reference.stderr
    args.append("disk/out.zarr")
    with small_filesystem(tmp_path / "disk", "1m") as disk:
        refused = run(*args, cwd=tmp_path)
        assert refused.returncode != 0 and "Traceback" not in refused.stderr, refused.stderr
        need, free = re.fullmatch(
            r"disk/out.zarr needs up to ([\d.]+) MiB \(the uncompressed size of every level of each result "
            r"still to be written\), but its filesystem has ([\d.]+) MiB free; free space there or choose "
            r"an OUTPUT on a filesystem with more, or pass --force to run anyway \(compressed chunks take "
            r"less: see --compressor\)\n",
            refused.stderr,
        ).groups()
        assert float(free) == 1.0 and float(need) > 2.5
        assert os.listdir(disk) == []

        full = run(*args, "--force", cwd=tmp_path)
        assert full.returncode == 1 and "Traceback" not in full.stderr, full.stderr
        whole = re.fullmatch(
            r"no space left on the filesystem of disk/out.zarr \(No space left on device\): the whole output "
            r"takes up to ([\d.]+) MiB uncompressed, [\d.]+ MiB of it still to be written, and 0.0 MiB is "
            r"free. disk/out.zarr stays marked incomplete and every chunk stored is whole; free at least "
            r"[\d.]+ MiB there and run the same command with --resume\n",
            full.stderr,
        ).group(1)
        assert whole == need
        output = zarr.open_group(str(disk / "out.zarr"), mode="r")
        expected = zarr.open_group(str(tmp_path / "reference.zarr"), mode="r")
        assert output.attrs["tarvex"]["complete"] is False
        stored = chunk_files(disk / "out.zarr")
        assert 0 < sum(len(stored[f"{name}/0"]) for name in ["average"] + EIGENVALUES) < 4 * 75
        # Every chunk written holds the reference's bits, at every level.
        for path, keys in stored.items():
            for key in keys:
                block = output[path].get_block_selection(key)
                assert same_bits(block, expected[path].get_block_selection(key)), (path, key)

        # Too little room to finish: refused, with what is still to be written.
        short = run(*args, "--resume", cwd=tmp_path)
        assert short.returncode != 0 and f"of the whole output's {whole} MiB" in short.stderr, short.stderr
        assert chunk_files(disk / "out.zarr") == stored

        subprocess.run(["mount", "-o", "remount,size=8m", str(disk)], check=True)
        # As a worker killed mid-write leaves it: removed, never read as a chunk.
        path, keys = next(item for item in sorted(stored.items()) if item[1])
        z, y, x = min(keys)
        partial = disk / "out.zarr" / path / str(z) / str(y) / f"{x}.{'a' * 32}.partial"
        partial.write_bytes(b"\0" * 100)
        resumed = run(*args, "--resume", cwd=tmp_path)
        assert resumed.returncode == 0, resumed.stderr
        assert not partial.exists()
        assert chunk_files(disk / "out.zarr") == chunk_files(tmp_path / "reference.zarr")
        output = zarr.open_group(str(disk / "out.zarr"), mode="r")
        assert output.attrs["tarvex"]["complete"] is True
        for path in stored:
            assert same_bits(output[path][...], expected[path][...]), path
        # The estimate bounds what the output took.
        used = subprocess.run(["du", "-s", "-B1", str(disk)], capture_output=True, text=True, check=True)
        assert int(used.stdout.split()[0]) <= float(whole) * 2**20


def test_the_local_cluster_has_a_worker_for_each_core_the_command_may_use(tmp_path):
    """As on a batch node whose job holds one core of many."""
    core = min(os.sched_getaffinity(0))
    done = subprocess.run(
        [TARVEX_VOLUME, "--make-input", "8,8,8", "in.zarr", "out.zarr"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
        preexec_fn=lambda: os.sched_setaffinity(0, {core}),
    )
    assert done.returncode == 0, done.stderr
    assert " on 1 worker(s): " in done.stdout


def test_the_local_workers_map_large_allocations_with_huge_pages(monkeypatch):
    """A compressor's output buffer, allocated by the C library, as each
    chunk's results are stored; the caller's own tunables are kept."""
    monkeypatch.setenv("GLIBC_TUNABLES", "glibc.malloc.arena_max=4")

    def probe():
        import ctypes
        import os

        libc = ctypes.CDLL(None)
        libc.malloc.restype = ctypes.c_void_p
        size = 64 << 20
        address = libc.malloc(ctypes.c_size_t(size))
        ctypes.memset(address, 1, size)
        huge = None
        with open("/proc/self/smaps") as smaps:
            inside = False
            for line in smaps:
                fields = line.split()
                if "-" in fields[0] and len(fields) >= 5:
                    start, end = (int(n, 16) for n in fields[0].split("-"))
                    inside = start <= address < end
                elif inside and fields[0] == "AnonHugePages:":
                    huge = int(fields[1])
        libc.free(ctypes.c_void_p(address))
        return os.environ.get("GLIBC_TUNABLES"), huge

    cluster = request.ClusterRequest(budget=tarvex_plan.Budget(mib=512, shared=True), workers=1)
    with contextlib.ExitStack() as stack:
        ((tunables, huge_kib),) = workers.start(cluster, stack).run(probe).values()
    assert tunables == "glibc.malloc.arena_max=4:glibc.malloc.hugetlb=1"
    with open("/sys/kernel/mm/transparent_hugepage/enabled") as f:
        if "[never]" not in f.read():
            assert huge_kib > 0
    assert workers.with_huge_pages("glibc.malloc.hugetlb=0") == "glibc.malloc.hugetlb=0"


def test_too_small_a_budget_names_the_smallest_that_works(tmp_path):
    # This process's 160 MiB and the worker's own 160 MiB leave nothing for its chunks.
    job = ["--workers", "1", "--hessian", "1.5", "in.zarr", "out.zarr"]
    done = run("--make-input", "64,64,64", "--memory-mib", "320", *job, cwd=tmp_path)
    assert done.returncode != 0 and "--memory-mib 320 is too small" in done.stderr
    assert "160 MiB are the worker process itself" in done.stderr
    assert not (tmp_path / "out.zarr").exists() and not (tmp_path / "in.zarr").exists()
    smallest = int(done.stderr.split("needs at least ")[1].split(" MiB")[0])
    # On this machine the budget is the whole run's: this process's and each worker's.
    suggested = int(done.stderr.split("pass --memory-mib ")[1].split(" ")[0])
    assert suggested == smallest + 160

    plan = tarvex_plan.Plan(kernel=(3, 3, 3), scales=((1.5,) * 3,))
    assert tarvex_plan.choose_chunks(smallest, (64, 64, 64), plan, (64, 64, 64))
    with pytest.raises(tarvex_plan.TooSmall):
        tarvex_plan.choose_chunks(smallest - 1, (64, 64, 64), plan, (64, 64, 64))
    fits = run("--make-input", "64,64,64", "--memory-mib", str(suggested), *job, cwd=tmp_path)
    assert fits.returncode == 0, fits.stderr

    # Below even the processes' own size, before anything is read.
    tiny = run("--workers", "2", "--memory-mib", "400", "--hessian", "1.5", "in.zarr", "o.zarr", cwd=tmp_path)
    assert tiny.returncode != 0 and "--memory-mib 400 is too small" in tiny.stderr
    assert "pass --memory-mib 800 or more, or fewer --workers" in tiny.stderr
    assert not (tmp_path / "o.zarr").exists()
    # Without --workers, a budget runs as many as it gives 320 MiB each.
    fewer = run("--memory-mib", "800", "--hessian", "1.5", "in.zarr", "o.zarr", cwd=tmp_path)
    assert fewer.returncode == 0, fewer.stderr
    assert f"on {min(2, len(os.sched_getaffinity(0)))} worker(s)" in fewer.stdout


@pytest.mark.parametrize(
    "shape, store_chunks, workers, budget",
    [
        ((256, 256, 256), (256, 256, 256), 2, 1024),
        # an input written in chunks of another run's choice
        ((256, 256, 256), (200, 200, 200), 2, 1024),
        ((828, 882, 871), (64, 64, 64), 2, 2048),
        ((60, 500, 40), (60, 500, 40), 4, 512),
    ],
)
def test_the_chunks_chosen_fit_the_budget_and_keep_every_worker_busy(shape, store_chunks, workers, budget):
    plan = tarvex_plan.Plan(
        filters=("average",), kernel=(3, 3, 3), scales=((1.5,) * 3,), vectors=False, itemsize=4
    )
    chunks = tarvex_plan.choose_chunks(budget, shape, plan, store_chunks, workers)
    assert tarvex_plan.estimated_bytes(chunks, shape, plan) <= budget * 2**20
    assert tarvex_plan.blocks_of(chunks, shape) >= 2 * workers


def test_a_volume_too_small_for_two_blocks_per_worker_gets_the_most_it_allows():
    plan = tarvex_plan.Plan(
        filters=(), kernel=(3, 3, 3), scales=((1.5,) * 3,), vectors=False, itemsize=4
    )  # a margin of 6
    assert tarvex_plan.choose_chunks(1024, (12, 12, 12), plan, (12, 12, 12), workers=8) == (6, 6, 6)


def make_arrays(tmp_path):
    zarr.save_array(str(tmp_path / "flat.zarr"), np.zeros((4, 5), np.float32))
    zarr.save_array(str(tmp_path / "scan.zarr"), np.ones((9, 9, 9), np.float32))
    zarr.save_array(str(tmp_path / "small.zarr"), np.ones((9, 9, 8), np.float32))
    zarr.open_group(str(tmp_path / "group.zarr"), mode="w")
    (tmp_path / "exists.zarr").mkdir()
    (tmp_path / "link.zarr").symlink_to("scan.zarr")


@pytest.mark.parametrize(
    "args, message",
    [
        (["--kernel", "3,2,3", "in.zarr", "out.zarr"], "kernel extents must be odd"),
        (["--hessian", "0", "in.zarr", "out.zarr"], "expected one positive Gaussian width"),
        (["--hessian", "1,2", "in.zarr", "out.zarr"], "expected one positive Gaussian width"),
        (["--hessian", "2furlong", "scan.zarr", "out.zarr"], "unknown unit 'furlong' in '2furlong'"),
        (["--hessian", "2mm", "scan.zarr", "out.zarr"], "--hessian in mm needs the voxel size"),
        (
            ["--hessian", "2", "--voxel-size", "1mm", "scan.zarr", "out.zarr"],
            "a width without one is in voxels",
        ),
        (["--vectors", "in.zarr", "out.zarr"], "--vectors needs --hessian SIGMA"),
        (["--nifti", "scan.zarr", "out.zarr"], "--nifti writes the results on a NIfTI INPUT's affine"),
        (["in.zarr", "out.zarr"], "in.zarr does not exist; create it with --make-input"),
        (["flat.zarr", "out.zarr"], "flat.zarr holds 2-D data of shape (4, 5); a 3-D volume is needed"),
        (["group.zarr", "out.zarr"], "group.zarr is a zarr group without OME-Zarr multiscales"),
        (["flat.zarr", "exists.zarr"], "exists.zarr already exists; pass --resume"),
        (
            ["--make-input", "8,8,8", "flat.zarr", "out.zarr"],
            "flat.zarr already exists; leave out --make-input",
        ),
        (["--overwrite", "scan.zarr", "scan.zarr"], "OUTPUT scan.zarr is INPUT scan.zarr"),
        (["--mask", "flat.zarr", "scan.zarr", "out.zarr"], "--mask: flat.zarr holds 2-D data"),
        (
            ["--hessian", "1mm", "--hessian", "2", "scan.zarr", "o.zarr"],
            "every --hessian needs the same unit",
        ),
        (["--hessian", "1", "--hessian", "1", "scan.zarr", "o.zarr"], "a --hessian width is given twice"),
        (["--measure", "blob", "scan.zarr", "out.zarr"], "--measure needs --hessian SIGMA"),
        (["--measure", "frangi", "scan.zarr", "out.zarr"], "expected a comma list of eigenvalues, vectors"),
        (["--hessian", "1", "--c", "2", "scan.zarr", "out.zarr"], "--c sets vesselness, which --measure"),
        (
            ["--hessian", "1", "--measure", "vesselness", "--alpha", "0", "scan.zarr", "o.zarr"],
            "must be positive",
        ),
        (["--mask", "scan.zarr", "--background-below", "1", "scan.zarr", "o.zarr"], "exclude each other"),
        (["--mask", "small.zarr", "scan.zarr", "out.zarr"], "holds a volume of shape (9, 9, 8), the input"),
        (["--mask", "small.zarr", "scan.zarr", "small.zarr"], "OUTPUT small.zarr is MASK small.zarr"),
        (["--overwrite", "scan.zarr", "link.zarr"], "OUTPUT link.zarr is INPUT scan.zarr"),
        (["--overwrite", "scan.zarr", "scan.zarr/out"], "OUTPUT scan.zarr/out lies inside INPUT"),
        (["--overwrite", "scan.zarr", "."], "OUTPUT . contains INPUT scan.zarr"),
        (["--compressor", "brotli", "scan.zarr", "out.zarr"], "unknown compressor 'brotli'; choose one of"),
        (["--compressor", "zstd:99", "scan.zarr", "out.zarr"], "zstd takes a level from -5 to 22, got '99'"),
        (["--compressor", "blosc-lz4:x", "scan.zarr", "out.zarr"], "blosc-lz4 takes a level from 0 to 9"),
        (
            ["--cluster", "slurm", "--scheduler", "tcp://10.0.0.5:8786", "scan.zarr", "out.zarr"],
            "--cluster slurm starts a scheduler of its own; leave out --scheduler",
        ),
        (["--cluster", "pbs", "--jobs", "0", "scan.zarr", "out.zarr"], "--jobs must be at least 1"),
    ],
    ids=[
        "even kernel",
        "zero sigma",
        "two sigmas",
        "unknown unit",
        "unit without voxel size",
        "voxel size without unit",
        "vectors alone",
        "NIfTI of a zarr input",
        "missing input",
        "2-D input",
        "input is a group",
        "output exists",
        "input to make exists",
        "output is input",
        "2-D mask",
        "scales in two units",
        "one scale twice",
        "measure without hessian",
        "unknown measure",
        "vesselness option without vesselness",
        "zero alpha",
        "two masks",
        "mask of another shape",
        "output is the mask",
        "output is a link to input",
        "output inside input",
        "output holds input",
        "unknown compressor",
        "compression level out of range",
        "compression level not a number",
        "batch cluster and scheduler",
        "no jobs",
    ],
)
def test_refusals_say_how_to_fix_and_write_nothing(tmp_path, monkeypatch, capsys, args, message):
    # In this interpreter: each refusal comes before any cluster starts, and a
    # new interpreter for each would cost more than the checks themselves.
    make_arrays(tmp_path)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit) as refused:
        cli.main(args)
    assert refused.value.code != 0 and message in capsys.readouterr().err
    assert not (tmp_path / "out.zarr").exists()
    assert os.listdir(tmp_path / "exists.zarr") == []
    assert zarr.open_array(str(tmp_path / "flat.zarr"), mode="r").shape == (4, 5)
    assert (zarr.open_array(str(tmp_path / "scan.zarr"), mode="r")[...] == 1).all()
    assert sorted(os.listdir(tmp_path / "scan.zarr")) == [".zarray", "0.0.0"]


def test_the_command_refuses_with_status_2_and_the_message_on_stderr(tmp_path):
    make_arrays(tmp_path)
    done = run("--kernel", "3,2,3", "scan.zarr", "out.zarr", cwd=tmp_path)
    assert done.returncode == 2 and "kernel extents must be odd" in done.stderr and not done.stdout
    assert not (tmp_path / "out.zarr").exists()


def test_python_dash_m_is_the_same_command(tmp_path):
    done = subprocess.run(
        [sys.executable, "-m", "tarvex_dask", "--help"], cwd=tmp_path, capture_output=True, text=True
    )
    assert done.returncode == 0 and done.stdout.startswith("usage: tarvex-volume ")
    assert done.stdout == run("--help", cwd=tmp_path).stdout
