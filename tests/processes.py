"""What several test files share, and benchmarks/large.py with them: the
in-memory results that the blockwise ones must equal, and a dask cluster
started from the command line, as deployments start one."""

import concurrent.futures
import contextlib
import gc
import json
import os
import signal
import subprocess
import sys
import time
import warnings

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
    scheduler_args=(),
):
    """A scheduler and `workers` worker commands of `nworkers` single-threaded
    processes each, every one started by its own `dask` command in its own
    session and stopped by its process id; yields (client, address). Logs go
    to DIRECTORY/log-N.txt, or nowhere without `log`. The scheduler runs in
    `scheduler_env` if given, else in `env` as the workers do. The scheduler
    listens on `host`, the workers on `worker_host`, each worker command run
    through `worker_prefix` (such as `ip netns exec NAME`); `scheduler_args`
    go to the scheduler's command as `worker_args` go to the workers'."""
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
            *scheduler_args,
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


@contextlib.contextmanager
def frozen(pids):
    """The processes `pids` stopped (SIGSTOP), and continued whatever happens."""
    for pid in pids:
        os.kill(pid, signal.SIGSTOP)
    try:
        yield
    finally:
        for pid in pids:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGCONT)


def what_strangers_get_from_a_run(command, driver, workers, marker):
    """what_strangers_get of every socket of a run under way: the driver's,
    while its `workers` (pids) stand still, then theirs, while it does, so that
    the run cannot end meanwhile; returns (the sockets, what they gave)."""
    addresses = {pid: listening([pid]) for pid in [driver, *workers]}
    with frozen(workers):
        assert command.poll() is None, "the run ended before its sockets were tried"
        got = what_strangers_get(addresses[driver], marker)
        with frozen([driver]):
            for pid in workers:
                os.kill(pid, signal.SIGCONT)
            got.update(what_strangers_get(set().union(*(addresses[pid] for pid in workers)), marker))
    return set().union(*addresses.values()), got


def listening(pids):
    """The TCP addresses, as (host, port), on which any of `pids` listens."""
    import psutil

    found = set()
    for pid in pids:
        with contextlib.suppress(psutil.Error):
            for connection in psutil.Process(pid).net_connections(kind="tcp"):
                if connection.status == psutil.CONN_LISTEN:
                    found.add((connection.laddr.ip, connection.laddr.port))
    return found


def session_processes(sid):
    """The processes of the session that `sid` leads."""
    pids = []
    for entry in os.listdir("/proc"):
        with contextlib.suppress(OSError, ValueError):
            if os.getsid(int(entry)) == sid:
                pids.append(int(entry))
    return pids


def loopback(host):
    return host == "::1" or host.startswith("127.")


def strangers():
    """Who tries each socket, none with the run's certificate: a plain dask
    client, one that speaks TLS without a certificate, and one with a
    certificate of its own, as {name: (scheme, connection arguments)}."""
    import ssl

    import distributed

    bare = ssl.create_default_context(ssl.Purpose.SERVER_AUTH)
    bare.check_hostname = False
    bare.verify_mode = ssl.CERT_NONE
    own = distributed.Security.temporary().get_connection_args("client")
    return {"plain": ("tcp", {}), "no certificate": ("tls", {"ssl_context": bare}), "its own": ("tls", own)}


def what_strangers_get(addresses, marker):
    """What someone without the run's certificate gets from each (host, port),
    by dask's own calls that run code (a worker's and a nanny's `run`, the
    scheduler's `run_function`, which Client.run and run_on_scheduler make)
    and by HTTP: {(address, stranger): what it got}, empty when everything
    refused. Code that runs appends its process id to `marker`."""
    import asyncio
    import urllib.request

    import dask
    from distributed.comm import connect
    from distributed.protocol.pickle import dumps

    def leave_a_mark():
        with open(marker, "a") as f:
            f.write(f"{__import__('os').getpid()}\n")
        return "ran"

    calls = [
        {"op": op, "function": dumps(leave_a_mark), "args": dumps(()), "kwargs": dumps({}), "reply": True}
        for op in ("run", "run_function")
    ]
    got = {}

    async def call(address, name, scheme, arguments):
        for message in calls:
            # dask's connect awaits the peer's handshake without a limit: an
            # HTTP server never sends one.
            try:
                comm = await asyncio.wait_for(connect(f"{scheme}://{address}", **arguments), 5)
            except Exception:
                return  # refused before any message
            try:
                await comm.write(message)
                answer = await asyncio.wait_for(comm.read(), 5)
            except Exception:
                continue
            finally:
                comm.abort()
            if isinstance(answer, dict) and answer.get("status") == "OK":
                got[(address, name)] = f"{message['op']}: {answer.get('result')}"

    async def all_calls():
        with dask.config.set({"distributed.comm.timeouts.connect": "5s"}):
            for host, port in addresses:
                target = {"0.0.0.0": "127.0.0.1", "::": "::1"}.get(host, host)
                address = f"[{target}]:{port}" if ":" in target else f"{target}:{port}"
                for name, (scheme, arguments) in strangers().items():
                    await call(address, name, scheme, arguments)
                for page in ("/health", "/info/main/workers.html", "/metrics"):
                    # Anything but a page: refused, a TLS socket's reset, a comm's bytes.
                    with contextlib.suppress(Exception):
                        with urllib.request.urlopen(f"http://{address}{page}", timeout=5) as answer:
                            got[(address, "http")] = f"{page}: HTTP {answer.status}"

    # In a thread of its own: asyncio.run leaves its thread without an event
    # loop, which later tests of this process would miss.
    with concurrent.futures.ThreadPoolExecutor(1) as thread:
        thread.submit(asyncio.run, all_calls()).result()
    # A connection that the timeout cut short mid-handshake leaves its socket
    # to the collector, whose warning would fail whichever test runs then.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)
        gc.collect()
    if os.path.exists(marker):
        with open(marker) as f:
            got["code ran in"] = f.read().split()
    return got


def virtual_display():
    """The DISPLAY of an Xvfb server (with Mesa's OpenGL, which napari's
    canvas needs even unseen) that this process starts once and stops by its
    process id at exit; None where Xvfb is not installed."""
    import atexit
    import shutil

    if shutil.which("Xvfb") is None:
        return None
    if "display" not in _XVFB:
        read_end, write_end = os.pipe()
        server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x900x24", "-nolisten", "tcp"],
            pass_fds=(write_end,),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        os.close(write_end)
        atexit.register(stop_xvfb, server)
        with os.fdopen(read_end) as told:
            _XVFB["display"] = f":{told.readline().strip()}"
    return _XVFB["display"]


_XVFB = {}


def stop_xvfb(server):
    with contextlib.suppress(ProcessLookupError):
        os.kill(server.pid, signal.SIGTERM)
    server.wait()


def qt_environment():
    """Where Qt draws in the tests: an Xvfb's display, or offscreen (no OpenGL) without one."""
    display = virtual_display()
    return {"DISPLAY": display, "QT_QPA_PLATFORM": "xcb"} if display else {"QT_QPA_PLATFORM": "offscreen"}
