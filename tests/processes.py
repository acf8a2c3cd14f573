"""The processes that tests start and stop, and benchmarks/large.py with them:
the whole-volume command, run to its end or left running in a session of its
own; a dask cluster started from the command line, as deployments start one;
the peak memory of each of a run's processes; processes frozen and a
session's processes; and whether this process runs under AddressSanitizer."""

import contextlib
import json
import os
import signal
import subprocess
import sys
import time

# dask's command line, as `dask scheduler` and `dask worker` run it, by this interpreter.
DASK = [sys.executable, "-m", "dask"]
# The whole-volume command, as the package installs it beside the interpreter.
TARVEX_VOLUME = os.path.join(os.path.dirname(sys.executable), "tarvex-volume")


def under_address_sanitizer():
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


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


def run(*args, cwd, env=None):
    return subprocess.run(
        [TARVEX_VOLUME, *args], cwd=cwd, env=env, capture_output=True, text=True, timeout=300
    )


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


def session_processes(sid):
    """The processes of the session that `sid` leads."""
    pids = []
    for entry in os.listdir("/proc"):
        with contextlib.suppress(OSError, ValueError):
            if os.getsid(int(entry)) == sid:
                pids.append(int(entry))
    return pids
