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

from helpers import (
    make_arrays,
    run,
    start_command,
    stored_chunks,
)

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
    assert lines[-1] == f"interrupted: {stored} of {total} chunks stored; run the same command with --resume"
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
