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

from on_disk import make_arrays, stored_chunks
from processes import run, start_command, stop

pytestmark = [pytest.mark.pipeline]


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
    assert lines[-1] == (
        f"tarvex-volume: interrupted: {stored} of {total} chunks stored; run the same command with --resume"
    )
    assert zarr.open_group(str(tmp_path / "out.zarr"), mode="r").attrs["tarvex"]["complete"] is False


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

    zarr.save_array(str(tmp_path / "in.zarr"), np.ones((16, 16, 16), np.float32))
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
