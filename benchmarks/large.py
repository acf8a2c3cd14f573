"""Whole-organ sizes: the tarvex-volume command on one worker process, on two and on one per core.

    python benchmarks/large.py DIR [--shape 828,882,871] [--memory-mib 2048]

Creates DIR/input.zarr (synthetic tubes, sheets and blobs with noise, written
chunk by chunk) unless it exists, then runs average 3^3, variance 3^3, the
sigma = 1.5 Hessian eigenvalues and the sigma = 1.5 structure tensor at four
integration widths (direction, fractional anisotropy and colour at each)
with --memory-mib on a cluster started from the command line with one
worker, then two, then one per core the process may use. With
--library-chunk the structure tensor job runs through the library on the
same cluster instead of the command. Prints, for each run, the wall time, voxels per second, every
worker's peak resident memory and the speed-up from one worker. For the Hessian it then prints the bare
solver's cost per voxel (tarvex.hessian alone on the entries of chunks of the
job's shape spread over the input), the one worker's cost per voxel and their
ratio, and where that worker's time went: py-spy samples its computing thread
during the one-worker run (DIR/profile-hessian.txt holds the raw stacks).
For the structure tensor it prints each run's time per voxel and integration
width.
"""

import argparse
import collections
import os
import platform
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import distributed
import numpy as np
import zarr
from scipy import ndimage

import tarvex
from tarvex_dask.command import synthetic
from tarvex_dask.command.workers import with_huge_pages

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests"))
from processes import TARVEX_VOLUME, command_line_cluster  # noqa: E402

STRUCTURE_JOB = "structure tensor s=1.5 rho 2 4 6 8"
STRUCTURE_SIGMA, STRUCTURE_RHOS = 1.5, (2, 4, 6, 8)
ORIENTATION = ("direction", "fractional_anisotropy", "colour")
JOBS = {
    "average 3^3": ["--filter", "average"],
    "variance 3^3": ["--filter", "variance"],
    "hessian eigenvalues s=1.5": ["--hessian", "1.5"],
    STRUCTURE_JOB: [
        "--structure-tensor",
        str(STRUCTURE_SIGMA),
        *(a for rho in STRUCTURE_RHOS for a in ("--integration", str(rho))),
        "--measure",
        ",".join(ORIENTATION),
    ],
}
# Store chunks smaller than the blocks, so that blocks of any size align with them.
INPUT_CHUNK = 64
# The workers are sized by the command's chunk choice; dask's own spilling,
# pausing and restarting would only hide what the budget does.
WORKER_ENV = {
    f"DASK_DISTRIBUTED__WORKER__MEMORY__{k}": "False" for k in ("TARGET", "SPILL", "PAUSE", "TERMINATE")
}
# As the documentation asks of workers started by hand, and the local cluster's have.
WORKER_ENV["GLIBC_TUNABLES"] = with_huge_pages(os.environ.get("GLIBC_TUNABLES"))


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


# Where a worker's computing thread spends its time, by the first pattern that
# its sampled stack matches (py-spy's raw stacks, outermost frame first).
STAGES = [
    ("coarser levels: decompress", r"ngff\.py.*_decode_chunk"),
    ("coarser levels: compress", r"ngff\.py.*_encode_chunk"),
    ("coarser levels: the rest", r"ngff\.py"),
    ("solver (the engine's lanes)", r"_hessian_block"),
    ("Gaussian passes", r"gaussian_pass"),
    ("entries: the rest", r"_entries_block"),
    ("input: decompress", r"_read_extended.*_decode_chunk"),
    ("input: read files", r"_read_extended.*_fromfile"),
    ("input: the rest (margins, copies)", r"_read_extended"),
    ("results: compress", r"_encode_chunk"),
    ("results: write files", r"_tofile"),
    ("results: the rest", r"__setitem__ \(zarr"),
    ("other tasks (slicing, dask)", r"."),
]
COMPUTING = re.compile(r"_concurrent_futures_thread\.py|concurrent/futures/thread\.py")


def breakdown(raw_path):
    """Samples of the computing thread per stage, from py-spy's raw output."""
    counts = collections.Counter()
    with open(raw_path) as raw:
        for line in raw:
            stack, _, count = line.rstrip().rpartition(" ")
            if COMPUTING.search(stack):
                counts[next(name for name, pattern in STAGES if re.search(pattern, stack))] += int(count)
    return counts


def sampled(pid, raw_path, rate):
    """py-spy recording `pid` until the returned process gets SIGINT; None without py-spy."""
    spy = shutil.which("py-spy", path=os.path.dirname(sys.executable) + os.pathsep + os.environ["PATH"])
    if spy is None:
        return None
    command = [spy, "record", "--pid", str(pid), "--format", "raw", "--rate", str(rate), "--nonblocking"]
    return subprocess.Popen([*command, "-o", raw_path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Discarded:
    """A target for da.store that keeps nothing."""

    def __setitem__(self, index, value):
        pass


def library_structure_tensor(client, input_path, output_path, chunk, discard=False):
    """The structure tensor job through tarvex_dask's orientation_measures on
    the cluster, the input in chunks of `chunk`³, every result stored into one
    zarr group (or, with `discard`, computed and dropped): the job without
    the command. Returns the chunks."""
    import dask.array as da

    import tarvex_dask

    volume = da.from_zarr(input_path).rechunk((chunk,) * 3)
    results = tarvex_dask.orientation_measures(
        volume, STRUCTURE_SIGMA, list(STRUCTURE_RHOS), measures=ORIENTATION
    )
    if discard:
        targets = [Discarded() for _ in results]
    else:
        group = zarr.open_group(output_path, mode="w")
        targets = [
            group.create_dataset(name, shape=a.shape, chunks=a.chunksize, dtype=a.dtype)
            for name, a in results.items()
        ]
    client.compute(da.store(list(results.values()), targets, lock=False, compute=False)).result()
    return volume.chunksize


def run_job(
    client, address, job, memory_mib, input_path, output_path, profile=None, library_chunk=None, discard=False
):
    client.restart()  # fresh worker processes, so that each peak is this job's own
    shutil.rmtree(output_path, ignore_errors=True)
    spy = None
    if profile:
        spy = sampled(next(iter(client.run(os.getpid).values())), *profile)
    workers_before, busy_before = sum(client.run(cpu_seconds).values()), machine_busy_seconds()
    start = time.perf_counter()
    if library_chunk and job == STRUCTURE_JOB:
        chunks = library_structure_tensor(client, input_path, output_path, library_chunk, discard)
    else:
        done = subprocess.run(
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
            stdout=subprocess.PIPE,
            text=True,
        )
        chunks = tuple(
            int(n) for n in re.search(r"in chunks of \(([\d, ]+)\)", done.stdout).group(1).split(",")
        )
    wall = time.perf_counter() - start
    if spy is not None:
        spy.send_signal(signal.SIGINT)
        spy.wait()
    # What the workers spent, and what the rest of the machine did for them
    # (scheduler, client, the kernel writing the files): the second part
    # bounds the speed-up, since with one worker a free core absorbs it.
    workers_cpu = sum(client.run(cpu_seconds).values()) - workers_before
    other_cpu = machine_busy_seconds() - busy_before - workers_cpu
    peaks = sorted(client.run(peak_rss_mib).values())
    return wall, peaks, workers_cpu, other_cpu, chunks


def bare_solver_seconds_per_voxel(source, chunks, count):
    """tarvex.hessian alone, on the sigma = 1.5 entries of `count` chunks along
    the input's diagonal, into outputs it has written before."""
    grid = [-(-n // c) for n, c in zip(source.shape, chunks)]
    seconds = voxels = 0
    for i in range(count):
        start = [int(i * (g - 1) / max(count - 1, 1)) * c for g, c in zip(grid, chunks)]
        volume = source[tuple(slice(a, a + c) for a, c in zip(start, chunks))]
        entries = {}
        for r in range(3):
            for c in range(r + 1):
                order = [int(a == r) + int(a == c) for a in range(3)]
                entries[r, c] = ndimage.gaussian_filter(volume, 1.5, order=order, output=np.float32)
        lower = [entries[max(r, c), min(r, c)] for r in range(3) for c in range(3)]
        outputs = [np.empty_like(volume) for _ in range(12)]
        tarvex.hessian(*lower, *outputs)
        began = time.perf_counter()
        tarvex.hessian(*lower, *outputs)
        seconds += time.perf_counter() - began
        voxels += volume.size
    return seconds / voxels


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
    parser.add_argument("--samples", type=int, default=6, help="chunks the bare solver is timed on")
    parser.add_argument("--rate", type=int, default=20, help="py-spy's samples per second")
    parser.add_argument("--workers", help="comma-separated worker counts (default: 1, 2 and one per core)")
    parser.add_argument(
        "--discard",
        action="store_true",
        help="with --library-chunk, compute the results and drop them, for a disk that cannot hold them",
    )
    parser.add_argument(
        "--library-chunk",
        type=int,
        help=f"run '{STRUCTURE_JOB}' through tarvex_dask.orientation_measures on the cluster, "
        "the input in chunks of this many voxels a side, instead of through the command",
    )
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
    hessian_job = "hessian eigenvalues s=1.5"
    profile = os.path.join(args.dir, "profile-hessian.txt")
    walls, cpu, chunks = {}, {}, {}
    with tempfile.TemporaryDirectory() as scratch:
        counts = args.workers or f"1,2,{len(os.sched_getaffinity(0))}"
        for workers in sorted({int(n) for n in counts.split(",")}):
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
                    wall, peaks, workers_cpu, other_cpu, chunks[job] = run_job(
                        client,
                        address,
                        job,
                        args.memory_mib,
                        input_path,
                        output_path,
                        (profile, args.rate) if (job, workers) == (hessian_job, 1) else None,
                        args.library_chunk,
                        args.discard,
                    )
                    walls[job, workers] = wall
                    cpu[job, workers] = workers_cpu + other_cpu
                    within = "within" if max(peaks) <= args.memory_mib else "OVER"
                    # What these cores would give if the one-worker run's CPU work split evenly over them.
                    speedup = (
                        f"{walls[job, 1] / wall:.2f}x "
                        f"({walls[job, 1] / max(cpu[job, 1] / workers, wall / workers):.2f}x)"
                        if workers > 1 and (job, 1) in walls
                        else ""
                    )
                    print(
                        f"{job:28} {workers:>7} {wall:8.1f} {voxels / wall / 1e6:9.2f}  "
                        f"{', '.join(f'{p:.0f}' for p in peaks):18} {within:7} "
                        f"{workers_cpu:8.0f} + {other_cpu:<11.0f} {speedup}",
                        flush=True,
                    )

    if any(job == STRUCTURE_JOB for job, _ in walls):
        print(
            f"structure tensor per voxel and integration width ({len(STRUCTURE_RHOS)} widths, "
            f"chunks of {chunks[STRUCTURE_JOB]}): "
            + "; ".join(
                f"{n} worker{'s' * (n > 1)} {walls[job, n] / voxels / len(STRUCTURE_RHOS) * 1e9:.0f} ns"
                for job, n in walls
                if job == STRUCTURE_JOB
            )
        )
    if (hessian_job, 1) not in walls:
        return
    bare = bare_solver_seconds_per_voxel(source, chunks[hessian_job], args.samples) * 1e9
    one = walls[hessian_job, 1] / voxels * 1e9
    print(
        f"hessian per voxel: the bare solver {bare:.0f} ns ({args.samples} chunks of "
        f"{chunks[hessian_job]}); one worker {one:.0f} ns, {one / bare:.2f}x the solver"
        + (
            "".join(
                f"; {n} workers {walls[hessian_job, n] / voxels * 1e9:.0f} ns"
                for job, n in walls
                if job == hessian_job and n > 1
            )
        )
    )
    if not os.path.exists(profile):
        print("(no breakdown: py-spy is not installed; make bench-large installs it)")
        return
    counts = breakdown(profile)
    computing = sum(counts.values())
    print(f"where the one worker's computing thread spent its time ({computing} samples at {args.rate} Hz):")
    for name, count in counts.most_common():
        print(f"  {name:36} {count / args.rate / voxels * 1e9:6.1f} ns per voxel  {count / computing:6.1%}")
    waiting = walls[hessian_job, 1] - computing / args.rate
    print(f"  {'not computing (waiting for tasks)':36} {waiting / voxels * 1e9:6.1f} ns per voxel")


if __name__ == "__main__":
    main()
