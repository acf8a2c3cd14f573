"""One run writes an output at a time: the lock on OUTPUT, taken over and broken."""

import contextlib
import json
import os
import signal
import socket
import stat
import subprocess
import sys

import numpy as np
import pytest

from expected import assert_complete_and_exact
from on_disk import earlier_output, image_names, save_volume, stored_chunks, wait_for_chunks
from processes import run, start_command
from tarvex_dask.command.output.ngff import SERIES
from tarvex_dask.layout import EIGENVALUES

pytestmark = [pytest.mark.pipeline]


def test_one_run_writes_an_output_and_its_lock_goes_however_it_ends(tmp_path):
    volume = np.random.default_rng(5).standard_normal((48, 40, 40)).astype(np.float32)
    save_volume(tmp_path / "in.zarr", volume, chunks=(8, 8, 8))
    args = ["--chunk-edge", "8", "--workers", "2", "--hessian", "1.0", "in.zarr", "out.zarr"]
    lock = tmp_path / "out.zarr" / ".tarvex-lock"
    first = start_command(*args, cwd=tmp_path)
    try:
        wait_for_chunks(first, tmp_path / "out.zarr", 1)
        # Held still, with its workers, for as long as the other runs take.
        os.killpg(first.pid, signal.SIGSTOP)
        assert first.poll() is None, "the first run ended before the second could start"
        holder = json.loads(lock.read_text())
        assert (holder["host"], holder["pid"]) == (socket.gethostname(), first.pid)
        assert holder["command"][1:] == args
        # Its owner's only: the command line may hold secrets.
        assert stat.S_IMODE(lock.stat().st_mode) == 0o600
        # Readers of the output see the results only, and the series that lists them.
        assert image_names(tmp_path / "out.zarr") == sorted([SERIES, *EIGENVALUES])
        before = stored_chunks(tmp_path / "out.zarr")
        for flags in ([], ["--resume"], ["--overwrite"], ["--resume", "--break-lock"]):
            refused = run(*args, *flags, cwd=tmp_path)
            assert refused.returncode == 1, (flags, refused.stderr)
            assert refused.stderr.strip() == (
                f"tarvex-volume: error: out.zarr is being written by another run: process {first.pid} on "
                f"this host ({holder['host']}) (since {holder['taken']}: tarvex-volume {' '.join(args)}). "
                f"Wait for it to end, or stop it (kill {first.pid}) and then finish its output with --resume"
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
    save_volume(tmp_path / "in.zarr", volume)
    if flag == "--overwrite":
        earlier_output(tmp_path / "out.zarr")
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
    args = ["--workers", "1", "--filter", "average", "in.zarr", "out.zarr", flag]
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
