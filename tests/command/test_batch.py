"""The job scripts tarvex-volume --cluster submits, for each batch system."""

import numpy as np
import pytest

from on_disk import save_volume
from tarvex_dask.command import batch, options

pytestmark = [pytest.mark.pipeline]


@pytest.mark.parametrize(
    "kind, memory, account",
    [
        ("slurm", "#SBATCH --mem=1280M", "#SBATCH -A lab"),
        ("pbs", "#PBS -l select=1:ncpus=1:mem=1280MB", "#PBS -A lab"),
        ("sge", "#$ -l h_vmem=1280M", "#$ -P lab"),
    ],
)
def test_each_job_is_one_single_threaded_worker_within_the_budget_and_the_nanny(
    kind, memory, account, tmp_path, monkeypatch
):
    monkeypatch.chdir(tmp_path)
    save_volume("in.zarr", np.ones((8, 8, 8), np.float32))
    run = options.parse(
        ["--cluster", kind, "--memory-mib", "1024", "--queue", "short", "--account", "lab"]
        + ["--walltime", "01:00:00", "--job-directive=--exclusive", "--job-prologue", "module load python"]
        + ["--filter", "average", "in.zarr", "out.zarr"]
    )
    job = batch.job_options(run.cluster, {"GLIBC_TUNABLES": "glibc.malloc.hugetlb=1"})
    with batch.job_cluster_class(kind)(**job) as cluster:
        script = cluster.job_script()
    lines = script.splitlines()
    assert memory in lines and account in lines and any(line.endswith(" --exclusive") for line in lines)
    assert any("short" in line for line in lines[:10]) and any("01:00:00" in line for line in lines)
    worker = lines[-1]
    assert "--nthreads 1" in worker and "--memory-limit 1.00GiB" in worker and "--nanny" in worker
    prologue = lines.index("export GLIBC_TUNABLES=glibc.malloc.hugetlb=1")
    assert lines[prologue + 1] == "module load python" and prologue + 2 == len(lines) - 1


def test_the_batch_systems_library_leaves_the_commands_sigint_its_own():
    # In a fresh interpreter: dask-jobqueue sets SIGINT as it is first imported
    # (0.9 to exit with status 0, which would end a halted run as a success).
    import subprocess
    import sys

    check = (
        "import signal\n"
        "from tarvex_dask.command.batch import job_cluster_class\n"
        "def own(*_): pass\n"
        "signal.signal(signal.SIGINT, own)\n"
        "for kind in ('slurm', 'pbs', 'sge'):\n"
        "    job_cluster_class(kind)\n"
        "assert signal.getsignal(signal.SIGINT) is own, signal.getsignal(signal.SIGINT)\n"
    )
    done = subprocess.run([sys.executable, "-c", check], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
