"""tarvex-volume on a real SLURM: its workers as batch jobs, preempted jobs,
and the driver's own job at its time limit."""

import os
import re
import signal
import stat
import subprocess
import time

import numpy as np
import pytest
import zarr

import slurm
from expected import gaussian_entries_in_memory, hessian_in_memory
from on_disk import save_volume, stored_chunks
from processes import TARVEX_VOLUME, command_line_cluster, start_command, stop
from reference import same_bits
from strangers import loopback, what_strangers_get_from_a_run
from tarvex_dask.layout import EIGENVALUES

pytestmark = [
    pytest.mark.pipeline,
    pytest.mark.skipif(slurm.missing() is not None, reason=str(slurm.missing())),
]


@pytest.fixture(scope="module")
def slurm_env(tmp_path_factory):
    with slurm.cluster(tmp_path_factory.mktemp("slurm")) as env:
        yield env


def expected_eigenvalues(volume, sigma):
    return dict(zip(EIGENVALUES, hessian_in_memory(gaussian_entries_in_memory(volume, sigma))))


def assert_exact(path, expected):
    results = zarr.open_group(str(path), mode="r")
    assert results.attrs["tarvex"]["complete"] is True
    for name, values in expected.items():
        assert same_bits(results[name]["0"][...], values), name


def write_input(path, shape, seed):
    volume = np.random.default_rng(seed).standard_normal(shape).astype(np.float32)
    save_volume(str(path), volume, chunks=(16, 16, 16))
    return volume


BATCH = ["--cluster", "slurm", "--memory-mib", "512", "--walltime", "00:10:00"]
HESSIAN = ["--chunk-edge", "16", "--hessian", "1.5", "in.zarr", "out.zarr"]


def test_the_hessian_on_two_worker_jobs_is_the_in_memory_bits_and_the_jobs_end_with_the_run(
    tmp_path, slurm_env
):
    volume = write_input(tmp_path / "in.zarr", (40, 36, 32), seed=1)
    done = subprocess.run(
        [TARVEX_VOLUME, *BATCH, "--jobs", "2", "--job-logs", "logs", "--chunk-edge", "16"]
        + ["--job-prologue", "echo prologue ran", "--hessian", "1.5", "in.zarr", "out.zarr"],
        cwd=tmp_path,
        env=slurm_env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert "on 2 worker(s)" in done.stdout
    assert_exact(tmp_path / "out.zarr", expected_eigenvalues(volume, 1.5))
    # Every job ran its prologue and is gone once the command has ended.
    outputs = [path.read_text() for path in (tmp_path / "logs").iterdir()]
    assert sum("prologue ran" in text for text in outputs) >= 2
    deadline = time.monotonic() + 30
    while slurm.jobs(slurm_env) and time.monotonic() < deadline:
        time.sleep(0.5)
    assert not slurm.jobs(slurm_env)


def wait_for(condition, what, seconds=300):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, f"no {what} after {seconds} s"
        time.sleep(0.1)


def test_a_worker_job_cancelled_mid_run_is_replaced_and_the_run_ends_with_the_same_bits(tmp_path, slurm_env):
    volume = write_input(tmp_path / "in.zarr", (96, 96, 96), seed=2)
    command = start_command(
        *BATCH,
        "--jobs",
        "1",
        *HESSIAN,
        cwd=tmp_path,
        env=slurm_env,
        stdout=subprocess.PIPE,
    )
    try:
        wait_for(lambda: stored_chunks(tmp_path / "out.zarr"), "stored chunk")
        (first,) = slurm.jobs(slurm_env)
        slurm.run(slurm_env, "scancel", first)
        assert command.poll() is None, "the run ended before its only worker job was cancelled"
        out, errors = command.communicate(timeout=300)
    finally:
        stop(command)
    assert command.returncode == 0, out + errors
    assert_exact(tmp_path / "out.zarr", expected_eigenvalues(volume, 1.5))


def test_the_drivers_job_at_its_time_limit_leaves_an_incomplete_store_that_resume_completes(
    tmp_path, slurm_env
):
    """The command in a batch job of one minute, on a cluster whose worker the
    test stops after the first chunks, so that the limit falls mid-run."""
    volume = write_input(tmp_path / "in.zarr", (64, 64, 64), seed=3)
    with command_line_cluster(tmp_path, workers=1) as (client, address):
        args = [TARVEX_VOLUME, "--scheduler", address, "--chunk-edge", "16", "--hessian", "1.5"]
        args += ["in.zarr", "out.zarr"]
        script = tmp_path / "driver.sh"
        script.write_text("#!/bin/sh\nexec " + " ".join(args) + "\n")
        options = ["--parsable", "--time=1", f"--chdir={tmp_path}", "--output=driver.out"]
        submitted = slurm.run(slurm_env, "sbatch", *options, str(script))
        job = submitted.strip().split(";")[0]
        wait_for(lambda: stored_chunks(tmp_path / "out.zarr"), "stored chunk")
        workers = list(client.run(os.getpid).values())
        for pid in workers:
            os.kill(pid, signal.SIGSTOP)
        try:
            wait_for(lambda: job not in slurm.jobs(slurm_env), "end of the driver's job", seconds=180)
        finally:
            for pid in workers:
                os.kill(pid, signal.SIGCONT)
        assert "JobState=TIMEOUT" in slurm.run(slurm_env, "scontrol", "show", "job", job)
        lines = (tmp_path / "driver.out").read_text().strip().splitlines()
        stored = r"tarvex-volume: interrupted: \d+ of 192 chunks stored; run the same command with --resume"
        assert re.fullmatch(stored, lines[-1]), lines
        assert zarr.open_group(str(tmp_path / "out.zarr"), mode="r").attrs["tarvex"]["complete"] is False
        assert not (tmp_path / "out.zarr" / ".tarvex-lock").exists()

        done = subprocess.run(
            args[:-2] + ["--resume"] + args[-2:], cwd=tmp_path, capture_output=True, text=True, timeout=300
        )
        assert done.returncode == 0, done.stdout + done.stderr
    assert_exact(tmp_path / "out.zarr", expected_eigenvalues(volume, 1.5))


def test_an_interrupted_run_cancels_its_worker_jobs(tmp_path, slurm_env):
    write_input(tmp_path / "in.zarr", (96, 96, 96), seed=5)
    command = start_command(
        *BATCH,
        "--jobs",
        "2",
        *HESSIAN,
        cwd=tmp_path,
        env=slurm_env,
        stdout=subprocess.PIPE,
    )
    try:
        wait_for(lambda: stored_chunks(tmp_path / "out.zarr"), "stored chunk")
        assert len(slurm.jobs(slurm_env)) == 2
        command.send_signal(signal.SIGTERM)
        out, errors = command.communicate(timeout=120)
    finally:
        stop(command)
    assert command.returncode == 143, out + errors
    assert errors.strip().splitlines()[-1].startswith("tarvex-volume: interrupted: "), errors
    wait_for(lambda: not slurm.jobs(slurm_env), "end of the worker jobs", seconds=30)


def job_processes(job):
    """The processes that a batch job runs: its shell, the nanny and the worker."""
    import psutil

    found = []
    for process in psutil.process_iter(["name", "environ"]):
        environ = process.info["environ"] or {}
        if environ.get("SLURM_JOB_ID") == job and process.info["name"] != "slurmstepd":
            found.append(process.pid)
    return found


def test_no_socket_of_a_run_on_slurm_lets_in_anyone_without_its_certificate(tmp_path, slurm_env):
    """As anyone who reaches the nodes would try, while the run is under way;
    the key that its jobs read lies in a folder of the user's alone, which the
    job script, stored by SLURM, only names."""
    volume = write_input(tmp_path / "in.zarr", (64, 64, 64), seed=6)
    command = start_command(
        *BATCH,
        *("--jobs", "1", "--job-logs", "logs"),
        *HESSIAN,
        cwd=tmp_path,
        env=slurm_env,
        stdout=subprocess.PIPE,
    )
    try:
        wait_for(lambda: stored_chunks(tmp_path / "out.zarr"), "stored chunk")
        (job,) = slurm.jobs(slurm_env)
        folders = list(tmp_path.glob(".tarvex-keys-*"))
        modes = {path: stat.S_IMODE(path.stat().st_mode) for f in folders for path in [f, *f.iterdir()]}
        script = slurm.run(slurm_env, "scontrol", "write", "batch_script", job, "-")
        workers = job_processes(job)
        addresses, got = what_strangers_get_from_a_run(command, command.pid, workers, tmp_path / "marker")
        out, errors = command.communicate(timeout=300)
    finally:
        stop(command)
    assert command.returncode == 0, out + errors
    assert got == {}
    # Beyond the loopback: the scheduler, the nanny and the worker, which the
    # others must reach; on it, the scheduler's and the worker's HTTP servers
    # (and, for a moment under load, a process's own connection to itself).
    assert len({port for host, port in addresses if not loopback(host)}) == 3, addresses
    assert len([host for host, _ in addresses if loopback(host)]) >= 2, addresses
    (keys,) = folders
    assert modes.pop(keys) == 0o700 and set(modes.values()) == {0o600}, modes
    assert f"--tls-key {keys}/" in script and "PRIVATE KEY" not in script
    logs = [path.read_text() for path in (tmp_path / "logs").iterdir()]
    assert not any("PRIVATE KEY" in text for text in [out, errors, *logs])
    assert not list(tmp_path.glob(".tarvex-keys-*"))
    assert_exact(tmp_path / "out.zarr", expected_eigenvalues(volume, 1.5))


def test_a_job_that_sbatch_refuses_ends_the_run_with_sbatchs_message_in_one_line(tmp_path, slurm_env):
    """Rather than submitting it again every few seconds, for ever."""
    write_input(tmp_path / "in.zarr", (32, 32, 32), seed=7)
    command = start_command(
        *BATCH, "--queue", "nosuchpartition", *HESSIAN, cwd=tmp_path, env=slurm_env, stdout=subprocess.PIPE
    )
    try:
        # A hang guard only: the run ends on sbatch's first answer.
        out, errors = command.communicate(timeout=120)
    finally:
        stop(command)
    assert command.returncode == 1, out + errors
    lines = errors.splitlines()
    assert len(lines) == 1, errors
    refused = "tarvex-volume: error: --cluster slurm: sbatch refused the worker job: sbatch: error: "
    assert lines[0].startswith(refused)
    assert "invalid partition" in lines[0].lower() and "--queue" in lines[0]
    assert not (tmp_path / "out.zarr").exists() and not list(tmp_path.glob(".tarvex-keys-*"))
    assert not slurm.jobs(slurm_env)
