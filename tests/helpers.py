"""What several test files share, and benchmarks/large.py with them: the
in-memory results that the blockwise ones must equal, and a dask cluster
started from the command line, as deployments start one."""

import contextlib
import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import zarr

import tarvex
from reference import same_bits
from tarvex_dask.eigen import EIGENVALUES, EIGENVECTORS

f32 = np.float32
# dask's command line, as `dask scheduler` and `dask worker` run it, by this interpreter.
DASK = [sys.executable, "-m", "dask"]
# The whole-volume command, as the package installs it beside the interpreter.
TARVEX_VOLUME = os.path.join(os.path.dirname(sys.executable), "tarvex-volume")


def under_address_sanitizer():
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


def hessian_in_memory(entries):
    outputs = [np.zeros(entries[0].shape, f32) for _ in range(12)]
    tarvex.hessian(*entries, *outputs)
    return outputs


def physical_entries(volume, sigma, spacing, **options):
    """The Hessian of a width in physical units: SciPy's entries at the widths in
    voxels, each times float32(1 / (s_r s_c)), the product rounded in float32."""
    sigmas = np.broadcast_to(np.asarray(sigma, float), 3)
    sizes = np.broadcast_to(np.asarray(spacing, float), 3)
    voxel_entries = gaussian_entries_in_memory(volume, [s / d for s, d in zip(sigmas, sizes)], **options)
    return [voxel_entries[3 * r + c] * f32(1.0 / (sizes[r] * sizes[c])) for r in range(3) for c in range(3)]


def gaussian_entries_in_memory(volume, sigma, truncate=4.0, mode="reflect"):
    """SciPy's Gaussian second derivatives of the whole volume, H(r, c) row by row."""
    from scipy import ndimage

    return [
        ndimage.gaussian_filter(
            volume,
            sigma,
            order=[int(a == r) + int(a == c) for a in range(3)],
            mode=mode,
            truncate=truncate,
            output=f32,
        )
        for r in range(3)
        for c in range(3)
    ]


def stored_chunks(group_path):
    """The full-resolution chunks stored so far in an output group, by image
    name and Z/Y/X key, with their inodes. A chunk is written to a temporary
    file, whose name ends in .partial, and renamed into place."""
    found = {}
    if not os.path.isdir(group_path):
        return found
    for name in os.listdir(group_path):
        level = os.path.join(group_path, name, "0")
        for root, _, files in os.walk(level):
            for file in files:
                key = os.path.relpath(os.path.join(root, file), level)
                if file.isdigit() and key.count(os.sep) == 2:
                    with contextlib.suppress(FileNotFoundError):
                        found[(name, key)] = os.stat(os.path.join(root, file)).st_ino
    return found


def start_command(*args, cwd, env=None, stdout=subprocess.DEVNULL):
    """tarvex-volume running in a session of its own, its errors piped as text;
    stop it with `stop`, or by its process group."""
    return subprocess.Popen(
        [TARVEX_VOLUME, *args],
        cwd=cwd,
        env=env,
        stdout=stdout,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )


def stop(process, grace=10):
    """End a process and everything it started, whatever state it is in."""
    with contextlib.suppress(ProcessLookupError):
        os.killpg(process.pid, signal.SIGTERM)
    with contextlib.suppress(subprocess.TimeoutExpired):
        process.wait(timeout=grace)
    # Nannies' worker processes share the session; none may outlive the caller.
    with contextlib.suppress(ProcessLookupError):
        os.killpg(process.pid, signal.SIGKILL)
    process.wait()


@contextlib.contextmanager
def command_line_cluster(
    directory,
    workers,
    nworkers=1,
    worker_args=(),
    env=None,
    log=True,
    scheduler_env=None,
    host="127.0.0.1",
    worker_host="127.0.0.1",
    worker_prefix=(),
):
    """A scheduler and `workers` worker commands of `nworkers` single-threaded
    processes each, every one started by its own `dask` command in its own
    session and stopped by its process id; yields (client, address). Logs go
    to DIRECTORY/log-N.txt, or nowhere without `log`. The scheduler runs in
    `scheduler_env` if given, else in `env` as the workers do. The scheduler
    listens on `host`, the workers on `worker_host`, each worker command run
    through `worker_prefix` (such as `ip netns exec NAME`)."""
    directory = str(directory)
    scheduler_file = os.path.join(directory, "scheduler.json")
    processes = []
    # Stop every process, then close its log, whatever fails on the way.
    with contextlib.ExitStack() as cleanup:

        def start(*args, env=env, prefix=()):
            output = subprocess.DEVNULL
            if log:
                output = cleanup.enter_context(
                    open(os.path.join(directory, f"log-{len(processes)}.txt"), "w")
                )
            process = subprocess.Popen(
                [*prefix, *DASK, *args],
                stdout=output,
                stderr=subprocess.STDOUT,
                cwd=directory,
                env=env,
                start_new_session=True,
            )
            processes.append(process)
            cleanup.callback(stop, process)

        start(
            "scheduler",
            "--host",
            host,
            "--port",
            "0",
            # Without a dashboard the scheduler still serves its health and
            # metrics pages, by default on port 8787: a port of its own, so
            # that clusters of tests running at once do not compete for it.
            "--no-dashboard",
            "--dashboard-address",
            "127.0.0.1:0",
            "--scheduler-file",
            scheduler_file,
            env=scheduler_env or env,
        )
        for _ in range(workers):
            start(
                "worker",
                "--scheduler-file",
                scheduler_file,
                "--host",
                worker_host,
                "--nworkers",
                str(nworkers),
                "--nthreads",
                "1",
                "--no-dashboard",
                *worker_args,
                prefix=worker_prefix,
            )
        deadline = time.monotonic() + 60
        while not os.path.exists(scheduler_file) and time.monotonic() < deadline:
            time.sleep(0.1)
        # The file may be seen before the scheduler has finished writing it.
        address = None
        while address is None and time.monotonic() < deadline:
            with contextlib.suppress(ValueError, KeyError), open(scheduler_file) as f:
                address = json.load(f)["address"]
            time.sleep(0.1)
        import distributed

        with distributed.Client(address, timeout=60, set_as_default=False) as client:
            client.wait_for_workers(workers * nworkers, timeout=120)
            yield client, address


def _status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def run_sampling_peaks(*args, cwd, interval=0.02):
    """tarvex-volume to its end, with the peak resident memory of each of its
    processes (driver, nannies, workers) in MiB: the kernel's high-water mark,
    read until the process ends, so only its last instants may be missed."""
    process = start_command(*args, cwd=cwd, stdout=subprocess.PIPE)
    peaks = {}
    try:
        while process.poll() is None:
            # The command runs in a session of its own, which its workers share.
            for entry in os.listdir("/proc"):
                if not entry.isdigit():
                    continue
                with contextlib.suppress(OSError, ValueError):
                    if os.getsid(int(entry)) == process.pid:
                        peaks[int(entry)] = max(peaks.get(int(entry), 0), _status_kib(entry, "VmHWM"))
            time.sleep(interval)
        out, err = process.communicate(timeout=60)
    finally:
        stop(process)
    return process.returncode, out, err, {pid: kib / 1024 for pid, kib in peaks.items()}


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


def make_arrays(tmp_path):
    zarr.save_array(str(tmp_path / "flat.zarr"), np.zeros((4, 5), np.float32))
    zarr.save_array(str(tmp_path / "scan.zarr"), np.ones((9, 9, 9), np.float32))
    zarr.save_array(str(tmp_path / "small.zarr"), np.ones((9, 9, 8), np.float32))
    zarr.open_group(str(tmp_path / "group.zarr"), mode="w")
    (tmp_path / "exists.zarr").mkdir()
    (tmp_path / "link.zarr").symlink_to("scan.zarr")
    zarr.save_array(str(tmp_path / "complex.zarr"), np.ones((9, 9, 9), np.complex64))
    zarr.save_array(str(tmp_path / "empty.zarr"), np.ones((0, 9, 9), np.float32))
    (tmp_path / "notes").mkdir()
    (tmp_path / "notes" / "thesis.txt").write_text("mine")


def earlier_output(path, name="old"):
    """What a run stopped early leaves: the group with its record, and one image."""
    group = zarr.open_group(str(path), mode="w")
    group.attrs["tarvex"] = {"chunks": [4, 4, 4], "complete": False}
    image = group.create_group(name)
    image.create_dataset("0", data=np.zeros((3, 3, 3), np.float32))
    image.attrs["multiscales"] = [{"version": "0.4", "name": name, "datasets": [{"path": "0"}]}]
    return group
