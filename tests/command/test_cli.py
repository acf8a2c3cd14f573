"""How the command ends: one line for an interruption and for a refusal, and
`python -m tarvex_dask` as the same command."""

import contextlib
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
import zarr

from on_disk import make_arrays, save_volume, stored_chunks, wait_for_chunks
from processes import run, start_command, stop

pytestmark = [pytest.mark.pipeline]


# A dask preload, which the scheduler and every worker of a run's own
# cluster load when the environment names it.
NOISY_CLOSING = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "noisy_closing.py")


def cluster_environment(cluster):
    """The run's environment: as the tests' own ("quiet"), or with its
    cluster logging errors with tracebacks as it closes ("noisy"), as dask
    may under load, whatever the run's end."""
    if cluster == "quiet":
        return None
    preload = repr([NOISY_CLOSING])
    return {
        **os.environ,
        "DASK_DISTRIBUTED__SCHEDULER__PRELOAD": preload,
        "DASK_DISTRIBUTED__WORKER__PRELOAD": preload,
    }


@pytest.mark.parametrize("cluster", ["quiet", "noisy"])
@pytest.mark.parametrize(
    "signum, to_group, status",
    [(signal.SIGINT, True, 130), (signal.SIGTERM, False, 143)],
    ids=["Ctrl-C in a terminal", "SIGTERM to the command"],
)
def test_an_interruption_ends_with_one_line_that_says_how_to_resume(
    tmp_path, signum, to_group, status, cluster
):
    volume = np.random.default_rng(4).standard_normal((48, 40, 40)).astype(np.float32)
    save_volume(tmp_path / "in.zarr", volume, chunks=(8, 8, 8))
    args = ["--chunk-edge", "8", "--workers", "2", "--hessian", "1.0", "in.zarr", "out.zarr"]
    command = start_command(*args, cwd=tmp_path, env=cluster_environment(cluster))
    try:
        wait_for_chunks(command, tmp_path / "out.zarr", 10)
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
    # The line alone: nothing that the closing cluster logs before it.
    assert lines == [
        f"tarvex-volume: interrupted: {stored} of {total} chunks stored; run the same command with --resume"
    ], errors
    assert zarr.open_group(str(tmp_path / "out.zarr"), mode="r").attrs["tarvex"]["complete"] is False


def test_a_run_on_a_cluster_noisy_as_it_closes_says_only_how_it_ended(tmp_path):
    """Complete, it says nothing on stderr; stopped by a damaged chunk, its one line."""
    save_volume(tmp_path / "in.zarr", np.random.default_rng(5).standard_normal((16, 12, 10)).astype("f4"))
    args = ["--workers", "2", "--chunk-edge", "8", "--hessian", "1.0", "in.zarr", "out.zarr"]
    noisy = cluster_environment("noisy")
    done = run(*args, cwd=tmp_path, env=noisy)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    group = zarr.open_group(str(tmp_path / "out.zarr"), mode="r+")
    group.attrs["tarvex"] = {**group.attrs["tarvex"], "complete": False}
    chunk = tmp_path / "out.zarr" / "eigenvalue_largest" / "0" / "1" / "0" / "0"
    chunk.write_bytes(b"garbled")
    damaged = run(*args, "--resume", cwd=tmp_path, env=noisy)
    assert damaged.returncode == 1, damaged.stderr
    assert damaged.stderr.splitlines() == [damaged.stderr.strip()], damaged.stderr
    assert f"{chunk}: a chunk of array eigenvalue_largest/0 cannot be decoded" in damaged.stderr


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


def session_processes(session):
    import psutil

    found = []
    for process in psutil.process_iter():
        with contextlib.suppress(ProcessLookupError, PermissionError):
            if os.getsid(process.pid) == session:
                found.append(process)
    return found


def test_a_signal_while_the_workers_start_ends_the_run_and_every_process_of_it(tmp_path):
    """SIGTERM as soon as the first process of the cluster exists: the
    command stops the start, says so in its line and leaves none behind."""
    import psutil

    save_volume(tmp_path / "in.zarr", np.ones((16, 16, 16), np.float32))
    args = ["--workers", "4", "--hessian", "1.0", "in.zarr", "out.zarr"]
    command = start_command(*args, cwd=tmp_path, stdout=subprocess.PIPE)
    try:
        parent = psutil.Process(command.pid)
        deadline = time.monotonic() + 60
        while not parent.children() and command.poll() is None and time.monotonic() < deadline:
            time.sleep(0.005)
        command.send_signal(signal.SIGTERM)
        out, errors = command.communicate(timeout=60)
        # The nannies' processes end with their parent, if not at once.
        deadline = time.monotonic() + 30
        while session_processes(command.pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        left = session_processes(command.pid)
    finally:
        stop(command)
    assert "reading " not in out, "the cluster had started before the signal"
    assert command.returncode == 143, errors
    assert errors.strip().splitlines() == ["tarvex-volume: interrupted before any chunk was stored"], errors
    assert not left, [process.cmdline() for process in left]
