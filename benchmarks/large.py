"""Whole-organ sizes: the tarvex-volume command on one worker process and on two.

    python benchmarks/large.py DIR [--shape 828,882,871] [--memory-mib 2048]

Creates DIR/input.zarr (synthetic tubes, sheets and blobs with noise, written
chunk by chunk) unless it exists, then runs average 3^3, variance 3^3 and the
sigma = 1.5 Hessian eigenvalues with --memory-mib on a cluster started from
the command line with one worker and then with two. Prints, for each run, the
wall time, voxels per second, every worker's peak resident memory and the
speed-up from one worker to two; and, on a sub-volume that fits in memory,
the chunked Hessian pipeline's cost per voxel against the in-memory one
(SciPy's Gaussian derivatives and tarvex.hessian).
"""

import argparse
import os
import platform
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import distributed
import numpy as np
import zarr
from scipy import ndimage

import tarvex
from tarvex_dask import synthetic

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests"))
from helpers import TARVEX_VOLUME, command_line_cluster  # noqa: E402

JOBS = {
    "average 3^3": ["--filter", "average"],
    "variance 3^3": ["--filter", "variance"],
    "hessian eigenvalues s=1.5": ["--hessian", "1.5"],
}
# Store chunks smaller than the blocks, so that blocks of any size align with them.
INPUT_CHUNK = 64
# The workers are sized by the command's chunk choice; dask's own spilling,
# pausing and restarting would only hide what the budget does.
WORKER_ENV = {
    f"DASK_DISTRIBUTED__WORKER__MEMORY__{k}": "False" for k in ("TARGET", "SPILL", "PAUSE", "TERMINATE")
}


def make_input(path, shape):
    with distributed.Client(distributed.LocalCluster(threads_per_worker=1, dashboard_address=None)):
        synthetic.make_input(path, shape, (INPUT_CHUNK,) * 3, seed=0)


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def cpu_seconds():
    times = os.times()
    return times.user + times.system


def machine_busy_seconds():
    """CPU time all cores have spent busy since boot, from /proc/stat."""
    with open("/proc/stat") as f:
        ticks = [int(n) for n in f.readline().split()[1:9]]
    return (sum(ticks) - ticks[3] - ticks[4]) / os.sysconf("SC_CLK_TCK")


def run_job(client, address, job, memory_mib, input_path, output_path):
    client.restart()  # fresh worker processes, so that each peak is this job's own
    shutil.rmtree(output_path, ignore_errors=True)
    workers_before, busy_before = sum(client.run(cpu_seconds).values()), machine_busy_seconds()
    start = time.perf_counter()
    subprocess.run(
        [
            TARVEX_VOLUME,
            "--scheduler",
            address,
            "--memory-mib",
            str(memory_mib),
            *JOBS[job],
            input_path,
            output_path,
        ],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    wall = time.perf_counter() - start
    # What the workers spent, and what the rest of the machine did for them
    # (scheduler, client, the kernel writing the files): the second part
    # bounds the speed-up, since with one worker a free core absorbs it.
    workers_cpu = sum(client.run(cpu_seconds).values()) - workers_before
    other_cpu = machine_busy_seconds() - busy_before - workers_cpu
    peaks = sorted(client.run(peak_rss_mib).values())
    shutil.rmtree(output_path, ignore_errors=True)
    return wall, peaks, workers_cpu, other_cpu


def in_memory_hessian_seconds(volume):
    start = time.perf_counter()
    entries = {}
    for r in range(3):
        for c in range(r + 1):
            order = [int(a == r) + int(a == c) for a in range(3)]
            entries[r, c] = ndimage.gaussian_filter(volume, 1.5, order=order, output=np.float32)
    outputs = [np.empty_like(volume) for _ in range(12)]
    tarvex.hessian(*(entries[max(r, c), min(r, c)] for r in range(3) for c in range(3)), *outputs)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("dir")
    parser.add_argument("--shape", default="828,882,871")
    parser.add_argument("--memory-mib", type=int, default=2048)
    parser.add_argument(
        "--jobs", default=",".join(JOBS), help="comma-separated subset of: " + ", ".join(JOBS)
    )
    parser.add_argument("--fits", type=int, default=256, help="edge of the in-memory comparison's sub-volume")
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    input_path = os.path.join(args.dir, "input.zarr")
    output_path = os.path.join(args.dir, "output.zarr")
    if not os.path.exists(input_path):
        make_input(input_path, tuple(int(n) for n in args.shape.split(",")))
    source = zarr.open_array(input_path, mode="r")
    voxels = int(np.prod(source.shape))

    print(
        f"# {time.strftime('%Y-%m-%d')}, {platform.processor() or platform.machine()}, "
        f"{os.cpu_count()} cores, Python {platform.python_version()}, NumPy {np.__version__}"
    )
    print(
        f"# input {source.shape} float32 ({voxels * 4 / 2**30:.2f} GiB), chunks {source.chunks}, "
        f"--memory-mib {args.memory_mib} per worker"
    )
    print(
        f"{'job':28} {'workers':>7} {'wall s':>8} {'Mvoxel/s':>9}  {'peak RSS per worker, MiB':26} "
        f"{'CPU s workers + other':22} speed-up (CPU-bound estimate)"
    )
    walls, cpu = {}, {}
    with tempfile.TemporaryDirectory() as scratch:
        for workers in (1, 2):
            cluster = command_line_cluster(
                scratch,
                workers=1,
                nworkers=workers,
                worker_args=("--memory-limit", f"{args.memory_mib}MiB"),
                env={**os.environ, **WORKER_ENV},
                log=False,
            )
            with cluster as (client, address):
                for job in args.jobs.split(","):
                    wall, peaks, workers_cpu, other_cpu = run_job(
                        client, address, job, args.memory_mib, input_path, output_path
                    )
                    walls[job, workers] = wall
                    cpu[job, workers] = workers_cpu + other_cpu
                    within = "within" if max(peaks) <= args.memory_mib else "OVER"
                    # What two cores would give if the one-worker run's CPU work split evenly over them.
                    speedup = (
                        f"{walls[job, 1] / wall:.2f}x ({walls[job, 1] / max(cpu[job, 1] / 2, wall / 2):.2f}x)"
                        if workers == 2
                        else ""
                    )
                    print(
                        f"{job:28} {workers:>7} {wall:8.1f} {voxels / wall / 1e6:9.2f}  "
                        f"{', '.join(f'{p:.0f}' for p in peaks):18} {within:7} "
                        f"{workers_cpu:8.0f} + {other_cpu:<11.0f} {speedup}",
                        flush=True,
                    )

    hessian_job = "hessian eigenvalues s=1.5"
    if (hessian_job, 1) in walls:
        edge = min(args.fits, *source.shape)
        volume = source[:edge, :edge, :edge]
        in_memory = min(in_memory_hessian_seconds(volume) for _ in range(2))
        per_voxel_chunked = walls[hessian_job, 1] / voxels * 1e9
        per_voxel_memory = in_memory / volume.size * 1e9
        print(
            f"hessian per voxel: chunked pipeline on 1 worker {per_voxel_chunked:.0f} ns, in memory "
            f"({edge}^3, SciPy entries + tarvex.hessian) {per_voxel_memory:.0f} ns: "
            f"{per_voxel_chunked / per_voxel_memory:.2f}x"
        )


if __name__ == "__main__":
    main()
