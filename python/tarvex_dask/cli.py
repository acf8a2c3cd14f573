"""Filter a 3-D volume chunk by chunk, within a memory budget, on a dask cluster.

Reads a 3-D volume and writes into a zarr group, chunk by chunk, without ever
holding the volume in memory whole. INPUT may be:

- a zarr array;
- an OME-Zarr image (NGFF 0.4): level 0, or --level N;
- NIfTI, FILE.nii or FILE.nii.gz, in nibabel's axis order. A .nii.gz cannot
  be read at random (each chunk would decompress the file from its start), so
  it is first copied in one sequential pass into OUTPUT.decompressed.zarr,
  beside OUTPUT, which is removed once the run is complete;
- a TIFF stack, FILE.tif: its pages are planes along the first axis;
- HDF5, FILE.h5:/DATASET (the dataset may be left out if it is the only one).

The voxel size comes from the file: OME-Zarr's scale and axis units, NIfTI's
zooms and unit (mm if the header names none), TIFF's OME or ImageJ metadata,
HDF5's element_size_um attribute; --voxel-size overrides it. Axes of length 1
beyond the volume's (one time point, one channel) are dropped; pick one
index of any other with --select AXIS=INDEX (AXIS by number, or by name, such
as t or c, where the file names its axes).

It writes:

- --filter average,variance: tarvex_dask.average and/or tarvex_dask.variance
  with a kernel of ones (arrays OUTPUT/average, OUTPUT/variance);
- --hessian SIGMA: the Hessian's eigenvalues from Gaussian second derivatives
  of width SIGMA (OUTPUT/eigenvalue_largest, eigenvalue_middle,
  eigenvalue_smallest), and with --vectors also their unit eigenvectors
  (OUTPUT/eigenvector_largest_0 ... eigenvector_smallest_2, component r along
  axis r). SIGMA is in voxels, or physical with a unit (--hessian 2mm): then
  the Hessian is the physical one, its eigenvalues per unit squared and its
  eigenvectors directions in space.

Each result is an OME-Zarr image that viewers open at the voxel size: its
full resolution at OUTPUT/NAME/0, coarser levels (every second voxel of the
one before) at OUTPUT/NAME/1, /2, ..., and the voxel size and unit in its
multiscales metadata.

It runs on the dask cluster at --scheduler ADDRESS; on --jobs batch jobs of
a SLURM, PBS or SGE cluster with --cluster slurm, pbs or sge, each a worker,
replaced should it end before the run and cancelled when the command ends; or
else on a local cluster of --workers single-threaded worker processes. The
chunk size is chosen so that the estimated memory stays within --memory-mib:
on this machine, the whole run's; with --cluster, each batch job's. With
--make-input SHAPE it first writes a synthetic input of that shape (tubes,
sheets and blobs with noise), also chunk by chunk, where no input exists yet.
Progress goes to a terminal as a bar, and elsewhere (a log file) as a line
every 5%.

Example:

    tarvex-volume --make-input 512,512,512 --memory-mib 1024 \\
        --filter average,variance --hessian 1.5 input.zarr output.zarr

The results hold exactly the bits the in-memory calls would give (tarvex's
filters, and SciPy's Gaussian derivatives for the Hessian). The voxels within
half a kernel of the volume's edge, which the moving filters leave untouched,
are zero.

An interrupted run leaves OUTPUT marked incomplete (its attribute
tarvex.complete is false, and missing chunks read as NaN). Run the same
command with --resume to compute only the missing chunks; --overwrite starts
afresh. A run refuses to start when OUTPUT's filesystem has less free space
than the uncompressed size of what it still has to write (--force runs
anyway), and a run that fills it says so: free space and run it with --resume.

One run writes an output at a time: while it runs it holds OUTPUT/.tarvex-lock,
which names its host and process id, and any other run on OUTPUT is refused.
A lock left by a process of this host that has ended is taken over with a
warning; one from another host only with --break-lock.
"""

import argparse
import contextlib
import logging
import math
import os
import re
import shutil
import signal
import sys

import dask
import dask.array as da
import distributed
import numpy as np
from dask.system import CPU_COUNT

from . import batch, entries, lock, moving, scales
from .inputs import UNITS, Damaged, Refused, Zeroed, decompressed, file_of, open_input
from .ngff import coarser_levels, halving
from .nifti import write_nifti
from .plan import BASELINE_BYTES, Plan, TooSmall, choose_chunks, estimated_bytes
from .progress import one_line, run_with_progress
from .quicklook import write_quicklook
from .space import filled, reports_full
from .store import (
    DEFAULT_COMPRESSOR,
    LEVELS,
    how_output_meets_input,
    open_output,
    output_size,
    parse_compressor,
    stored_chunks,
)
from .synthetic import make_input


def parse_numbers(text, what, count, kind):
    try:
        values = tuple(kind(n) for n in text.replace("x", ",").split(","))
    except ValueError:
        values = ()
    if len(values) not in count or not all(math.isfinite(v) and v > 0 for v in values):
        raise argparse.ArgumentTypeError(f"expected {what}; got {text!r}")
    return values


def parse_shape(text):
    return parse_numbers(text, "three positive sizes such as 256,256,128", (3,), int)


def parse_kernel(text):
    shape = parse_shape(text)
    if any(n % 2 == 0 for n in shape):
        raise argparse.ArgumentTypeError(f"kernel extents must be odd (1, 3, 5, ...); got {text!r}")
    return shape


def parse_length(text, what):
    """Numbers, one or one per axis, and the unit after them (None: voxels)."""
    number = re.match(r"^[0-9eE.,x+-]*[0-9.]", text.strip())
    unit = text.strip()[number.end() :].strip() if number else ""
    if unit and unit not in UNITS:
        raise argparse.ArgumentTypeError(
            f"unknown unit {unit!r} in {text!r}; use one of {', '.join(UNITS)}, or none for voxels"
        )
    values = parse_numbers(number.group() if number else text, what, (1, 3), float)
    unit = {"µm": "um", "μm": "um"}.get(unit, unit)
    return (values * 3 if len(values) == 1 else values), unit or None


def parse_sigma(text):
    return parse_length(
        text,
        "one positive Gaussian width, or one per axis, in voxels or with a unit, such as 1.5, "
        "1.5,1.5,3, 2mm or 0.8,0.8,2um",
    )


def parse_voxel_size(text):
    return parse_length(text, "one positive voxel size, or one per axis, such as 0.5,0.5,2mm")


def spacing_in(unit, voxel_size):
    """The voxel size, given as (values, unit or None), in `unit`."""
    values, given = voxel_size
    # By a power of ten, which doubles hold exactly: each size is then the
    # double nearest its decimal value in the new unit (500 um is 0.5 mm).
    shift = UNITS[given] - UNITS[unit] if given else 0
    return tuple(v * 10**shift if shift >= 0 else v / 10**-shift for v in values)


def compressor_option(text):
    try:
        return parse_compressor(text)
    except ValueError as wrong:
        raise argparse.ArgumentTypeError(str(wrong)) from None


def parse_select(text):
    axis, _, index = text.partition("=")
    try:
        return axis.strip(), int(index)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected AXIS=INDEX, such as t=0 or 3=1; got {text!r}") from None


MEASURE_NAMES = ("eigenvalues", "vectors", *scales.MEASURES)


def parse_measures(text):
    names = [name.strip() for name in text.split(",")]
    if not names or any(name not in MEASURE_NAMES for name in names):
        raise argparse.ArgumentTypeError(f"expected a comma list of {', '.join(MEASURE_NAMES)}; got {text!r}")
    return list(dict.fromkeys(names))


def parse_filters(text):
    names = text.split(",")
    if any(name not in ("average", "variance") for name in names):
        raise argparse.ArgumentTypeError(f"expected average, variance or average,variance; got {text!r}")
    return list(dict.fromkeys(names))


def results_of(plan, volume):
    """The lazy results of the derivatives' pass, in the order of plan.computed()."""
    kernel = np.ones(plan.kernel, np.float32)
    results = [getattr(moving, name)(volume, kernel) for name in plan.filters]
    for index, sigma in enumerate(plan.scales):
        kept = len(plan.eigen_names(index))
        results += scales.eigen_at(volume, sigma, plan.spacing, plan.normalize, plan.mode, kept=kept)
    return results


def measured_of(plan, group, inside=None):
    """The lazy measures of the second pass, in the order of plan.measured(),
    from each scale's stored eigenvalues; NaN where `inside` is False."""

    def stored():
        # Named afresh for each graph: the scheduler may still hold the keys
        # of one computed before, and warns of the same key with another task.
        return [
            [da.from_zarr(group[name]["0"], name=False) for name in plan.eigen_names(index)[:3]]
            for index in range(len(plan.scales))
        ]

    options = dict(plan.vesselness)
    c = options.pop("c", None)
    per_scale = {}
    # The local and batch workers are single-threaded.
    slab = scales.SINGLE_THREAD_SLAB_VOXELS
    if "vesselness" in plan.measures and c is None:
        # Half the largest S at each scale, over the volume (NaN outside a mask left out).
        largest = dask.compute(*[scales.largest_strength(values, slab) for values in stored()])
        per_scale["vesselness"] = [0.5 * float(s) for s in largest]
    eigenvalues = stored()
    cs = per_scale.get("vesselness", [c] * len(eigenvalues))
    widths = [scale[0] for scale in plan.scales]
    return scales.measured(eigenvalues, plan.measures, widths, cs, inside=inside, slab_voxels=slab, **options)


# dask's workers start with MALLOC_TRIM_THRESHOLD_ set, which makes glibc map
# every large allocation afresh: each chunk's compressed and decoded buffers
# are then faulted in 4 KiB at a time, which cost more than compressing them.
# glibc's tunable below backs such mappings with huge pages where the kernel
# allows it; other C libraries ignore it.
HUGE_PAGES = "glibc.malloc.hugetlb=1"


def with_huge_pages(tunables):
    """GLIBC_TUNABLES's value `tunables` (None when unset) with HUGE_PAGES
    added, unless it already chooses glibc.malloc.hugetlb itself."""
    if not tunables:
        return HUGE_PAGES
    if "glibc.malloc.hugetlb=" in tunables:
        return tunables
    return f"{tunables}:{HUGE_PAGES}"


# An idle worker process: Python with NumPy, SciPy, zarr and tarvex loaded.
WORKER_OWN_MIB = BASELINE_BYTES // 2**20
# The command's own process beside its local workers: Python with dask's
# scheduler and the run's task graph, about an idle worker's size.
DRIVER_MIB = WORKER_OWN_MIB


def on_this_machine(args):
    """Whether --memory-mib is this machine's whole budget: the command's
    process and its local workers share it. A batch job's budget is its own,
    and so is each worker's of a cluster at --scheduler."""
    return not args.scheduler and args.cluster == "local"


def worker_mib(args, workers):
    """Each worker's share of --memory-mib."""
    if on_this_machine(args):
        return (args.memory_mib - DRIVER_MIB) / workers
    return args.memory_mib


def budget_for(args, need_mib, workers):
    """The --memory-mib that gives each worker `need_mib`."""
    return need_mib * workers + DRIVER_MIB if on_this_machine(args) else need_mib


def chunks_within(args, shape, plan, store_chunks, workers):
    """choose_chunks within each worker's share; a budget too small for any chunk is refused in a line."""
    try:
        return choose_chunks(worker_mib(args, workers), shape, plan, store_chunks, workers, args.chunk_edge)
    except TooSmall as small:
        share = (
            f"this process ({DRIVER_MIB} MiB) and {workers} worker(s), each of which"
            if on_this_machine(args)
            else "each worker, which"
        )
        raise SystemExit(
            f"--memory-mib {args.memory_mib:g} is too small for a {shape} volume with this work: it "
            f"holds {share} needs at least {small.need_mib} MiB, of which "
            f"{WORKER_OWN_MIB} MiB are the worker process itself (Python with NumPy, SciPy, "
            f"zarr and tarvex loaded) and the rest its chunks of {small.edge} voxels a side in "
            f"flight; pass --memory-mib {budget_for(args, small.need_mib, workers)} or more"
            + ("" if args.chunk_edge is None else ", or leave out --chunk-edge to let the command choose")
        ) from None


def cluster(args, stack):
    """The client of the run's cluster; the stack closes both, the client first."""
    if args.scheduler:
        return stack.enter_context(distributed.Client(args.scheduler))
    # Workers are sized by the chunk choice: let them use their budget
    # rather than spill, pause or be restarted short of it.
    limits = ("target", "spill", "pause", "terminate")
    if args.cluster != "local":
        environment = {f"DASK_DISTRIBUTED__WORKER__MEMORY__{k.upper()}": "False" for k in limits}
        environment["GLIBC_TUNABLES"] = with_huge_pages(os.environ.get("GLIBC_TUNABLES"))
        print(
            f"submitting {args.jobs} {args.cluster} job(s) of one worker each; the run starts as they do",
            flush=True,
        )
        return batch.start(args, stack, environment)
    memory = {f"distributed.worker.memory.{k}": False for k in limits}
    # Read by the C library as a worker process starts, so set before it. The
    # nanny passes on the variables its configuration names, each with this
    # process's own value where it has one.
    tunables = os.environ.get("GLIBC_TUNABLES")
    os.environ["GLIBC_TUNABLES"] = with_huge_pages(tunables)
    memory["distributed.nanny.pre-spawn-environ.GLIBC_TUNABLES"] = os.environ["GLIBC_TUNABLES"]
    # Ctrl-C reaches every process of the terminal's group. The workers are
    # started with it ignored, which they keep, so that only this process
    # hears it and closes them, instead of each dying with a traceback.
    handler = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        with dask.config.set(memory):
            local = distributed.LocalCluster(
                n_workers=args.workers,
                threads_per_worker=1,
                processes=True,
                memory_limit=int(worker_mib(args, args.workers) * 2**20),
                host="127.0.0.1",
                # Its health pages on a free port: the default, 8787, may be
                # another cluster's, and taking another prints a warning.
                dashboard_address="127.0.0.1:0",
            )
    finally:
        signal.signal(signal.SIGINT, handler)
        if tunables is None:
            del os.environ["GLIBC_TUNABLES"]
        else:
            os.environ["GLIBC_TUNABLES"] = tunables
    stack.enter_context(local)
    client = stack.enter_context(distributed.Client(local))
    client.register_plugin(QuietHeartbeats())
    return client


# What a local worker reports, with a traceback, when the run's end closes
# the scheduler or another worker before it: noise after the one line that
# the end prints. Should a worker die mid-run, the scheduler hands its blocks
# to the others and its nanny reports it.
AFTER_THE_END = (
    "Failed to communicate with scheduler during heartbeat",
    "Worker stream died during communication",
)


def worth_showing(record):
    message = record.getMessage()
    # A task that found its input damaged, or filled the disk: the command
    # prints that, once, without the worker's traceback.
    damaged = message.startswith("Compute Failed") and f"{Damaged.__name__}(" in message
    return not (message.startswith(AFTER_THE_END) or damaged or reports_full(message))


class QuietHeartbeats(distributed.WorkerPlugin):
    """Drops, in each local worker, what it reports of the run's end and of a damaged input."""

    def setup(self, worker):
        logging.getLogger("distributed.worker").addFilter(worth_showing)


def make_parser():
    parser = argparse.ArgumentParser(
        prog="tarvex-volume",
        description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "input",
        help="the volume to read: a zarr array (created first with --make-input), an OME-Zarr image, "
        "FILE.nii, FILE.nii.gz, FILE.tif or FILE.h5:/DATASET",
    )
    parser.add_argument(
        "output", help="zarr group to write; it must not exist, unless --resume or --overwrite"
    )
    parser.add_argument(
        "--make-input",
        metavar="SHAPE",
        type=parse_shape,
        help="first write a synthetic float32 volume of this shape, e.g. 512,512,512, into INPUT, "
        "which must not exist",
    )
    parser.add_argument(
        "--filter",
        metavar="NAMES",
        type=parse_filters,
        help="average, variance or average,variance (default: average, unless "
        "--hessian is given); all results share one read of the input",
    )
    parser.add_argument(
        "--kernel",
        metavar="SHAPE",
        type=parse_kernel,
        default=(3, 3, 3),
        help="odd extents of the filters' kernel of ones (default: 3,3,3)",
    )
    parser.add_argument(
        "--hessian",
        metavar="SIGMA",
        type=parse_sigma,
        action="append",
        help="compute the Hessian at this Gaussian width; give it again for each further scale, e.g. "
        "--hessian 1mm --hessian 2mm. One number or one per axis: "
        "in voxels (1.5, or 1.5,1.5,3), or physical with a unit (2mm, 0.8,0.8,2um; units: "
        f"{', '.join(UNITS)}), which needs the voxel size (from the file, or --voxel-size). A physical width "
        "gives the physical Hessian, per unit squared, also for anisotropic voxels; widths per axis in "
        "voxels do not: their derivatives stay per voxel squared",
    )
    parser.add_argument(
        "--voxel-size",
        metavar="Z,Y,X[UNIT]",
        type=parse_voxel_size,
        help="the voxel size along the volume's axes, in their order, e.g. 0.5,0.5,2mm, instead of "
        "the file's; without a unit, in the unit of --hessian",
    )
    parser.add_argument(
        "--level", metavar="N", type=int, help="the resolution level of an OME-Zarr INPUT (default: 0)"
    )
    parser.add_argument(
        "--select",
        metavar="AXIS=INDEX",
        type=parse_select,
        action="append",
        default=[],
        help="of an INPUT with more than three axes, the index to read along AXIS, by number (from 0) "
        "or name (t, c, ...); may be given for each such axis",
    )
    parser.add_argument(
        "--measure",
        metavar="NAMES",
        type=parse_measures,
        help="what the Hessian gives, a comma list of: eigenvalues (the default), vectors (as --vectors), "
        "vesselness, tube, sheet, blob. With several scales, eigenvalues and vectors are written per scale "
        "(eigenvalue_largest_1mm, ...), each measure is its largest value over the scales, and best_scale "
        "holds the width (along the first axis) at which the first measure listed was largest",
    )
    parser.add_argument(
        "--normalize",
        action="store_true",
        help="multiply each scale's Hessian by sigma squared (sigma in its unit), so that scales compare",
    )
    parser.add_argument(
        "--alpha",
        type=float,
        default=0.5,
        help="vesselness: the weight of the plate-line ratio (default: 0.5)",
    )
    parser.add_argument(
        "--beta", type=float, default=0.5, help="vesselness: the weight of the blob ratio (default: 0.5)"
    )
    parser.add_argument(
        "--c",
        type=float,
        help="vesselness: the weight of the structure (default: half the largest S = sqrt(l1²+l2²+l3²) "
        "over the volume, inside the mask, at each scale)",
    )
    parser.add_argument("--dark", action="store_true", help="vesselness: dark tubes on a bright background")
    parser.add_argument(
        "--mode",
        choices=entries.MODES,
        default="reflect",
        help="how the Gaussian derivatives extend the volume past its edge, as scipy.ndimage's "
        "filters do (default: reflect)",
    )
    parser.add_argument(
        "--vectors", action="store_true", help="with --hessian, also write the nine eigenvector components"
    )
    parser.add_argument(
        "--mask",
        metavar="MASK",
        help="a volume of the input's shape, in any INPUT format, non-zero inside: the voxels outside "
        "are set to 0 before the filters and derivatives, and every result is NaN there",
    )
    parser.add_argument(
        "--background-below",
        metavar="VALUE",
        type=float,
        help="instead of --mask, the voxels whose value is below VALUE (or NaN) are the background",
    )
    parser.add_argument(
        "--quicklook",
        action="store_true",
        help="also draw each result into OUTPUT/NAME.png: its three middle slices and a maximum-intensity "
        "projection, at the voxel aspect, from a coarse level",
    )
    parser.add_argument(
        "--nifti",
        action="store_true",
        help="of a NIfTI INPUT, also write each result as OUTPUT/NAME.nii, float32 on the input's affine",
    )
    parser.add_argument(
        "--compressor",
        metavar="NAME[:LEVEL]",
        type=compressor_option,
        default=DEFAULT_COMPRESSOR,
        help=f"how the results' chunks are compressed: {', '.join(LEVELS)}, each with a level after "
        f"a colon (default: {DEFAULT_COMPRESSOR}; the blosc ones shuffle the float32 bytes first)",
    )
    parser.add_argument(
        "--memory-mib",
        metavar="MIB",
        type=float,
        help="the memory budget in MiB: on the local cluster, of the whole run, this process and its "
        f"workers together (default: 1024 per worker and {DRIVER_MIB} more); with --cluster, of each "
        "batch job, and with --scheduler, of each worker (default: 1024). The chunk size is chosen from it",
    )
    parser.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="run on the dask cluster at this address, e.g. tcp://10.0.0.5:8786 "
        "(its workers need tarvex installed); default: a local cluster",
    )
    parser.add_argument(
        "--cluster",
        choices=("local",) + batch.KINDS,
        default="local",
        help="where the workers run: a local cluster (default), or batch jobs of a SLURM, PBS or SGE "
        "cluster, one single-threaded worker per job asking for --memory-mib and "
        f"{batch.NANNY_MIB} MiB more (needs dask-jobqueue); the jobs are cancelled when the command ends",
    )
    parser.add_argument(
        "--jobs",
        metavar="N",
        type=int,
        default=1,
        help="batch jobs to keep running, each replaced if it ends before the run does (default: 1)",
    )
    parser.add_argument("--queue", help="the batch jobs' queue (SLURM's partition)")
    parser.add_argument("--account", help="the account (SGE's project) the batch jobs are charged to")
    parser.add_argument(
        "--walltime",
        metavar="HH:MM:SS",
        help="each batch job's time limit (default: dask-jobqueue's configuration, 00:30:00)",
    )
    parser.add_argument(
        "--job-directive",
        metavar="TEXT",
        action="append",
        help="a line for each batch job's header, after #SBATCH, #PBS or #$ (repeatable), "
        "e.g. --job-directive=--qos=long",
    )
    parser.add_argument(
        "--job-prologue",
        metavar="COMMAND",
        action="append",
        help="a shell command each batch job runs before its worker (repeatable), "
        "e.g. 'module load python' or 'source ~/venv/bin/activate'",
    )
    parser.add_argument("--job-logs", metavar="DIR", help="where the batch jobs write their output")
    parser.add_argument(
        "--interface",
        metavar="NAME",
        help="the network interface the scheduler listens on for the batch jobs' workers, e.g. ib0",
    )
    parser.add_argument(
        "--workers",
        metavar="N",
        type=int,
        help="worker processes of the local cluster, each single-threaded (default: one per core "
        f"this process may use, but no more than --memory-mib gives {2 * DRIVER_MIB} MiB each)",
    )
    parser.add_argument(
        "--chunk-edge",
        metavar="N",
        type=int,
        help="chunk edge in voxels instead of the largest that fits the budget (it must fit too)",
    )
    parser.add_argument(
        "--resume",
        action="store_true",
        help="finish an interrupted run: compute only the chunks OUTPUT lacks",
    )
    parser.add_argument("--overwrite", action="store_true", help="replace an existing OUTPUT")
    parser.add_argument(
        "--break-lock",
        action="store_true",
        help="take over OUTPUT's lock from a run on another host, which this one cannot check; "
        "first make sure that run has ended",
    )
    parser.add_argument(
        "--force",
        action="store_true",
        help="run even when the free space on OUTPUT's filesystem is less than the uncompressed size "
        "of the results still to be written, which the run otherwise refuses before it writes anything",
    )
    parser.add_argument("--seed", type=int, default=0, help="seed of the synthetic input (default: 0)")
    return parser


class Stopped(BaseException):
    """SIGINT or SIGTERM, raised in the main thread wherever it runs."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def stop(signum, frame):
    # Closing the cluster early makes the scheduler warn of lost results: the
    # one line that the interruption prints says all that matters.
    logging.getLogger("distributed").setLevel(logging.CRITICAL)
    raise Stopped(signum)


def main(argv=None):
    parser = make_parser()
    args = parser.parse_args(argv)
    if args.workers is not None and args.workers < 1:
        parser.error("--workers must be at least 1")
    if args.jobs < 1:
        parser.error("--jobs must be at least 1")
    if args.cluster != "local" and args.scheduler:
        parser.error(f"--cluster {args.cluster} starts a scheduler of its own; leave out --scheduler")
    baseline = WORKER_OWN_MIB
    if args.workers is None:
        # One per core this process may run on (CPU_COUNT counts those that a
        # batch job's allocation or taskset leaves it), but no more than the
        # budget gives twice a worker's own size each.
        fitting = CPU_COUNT if args.memory_mib is None else (args.memory_mib - DRIVER_MIB) // (2 * baseline)
        args.workers = int(max(1, min(CPU_COUNT, fitting)))
    if args.memory_mib is None:
        args.memory_mib = budget_for(args, 1024, args.workers)
    if worker_mib(args, args.workers) < baseline:
        parser.error(
            f"--memory-mib {args.memory_mib:g} is too small: "
            + (
                f"this process and each of its {args.workers} worker(s) take {baseline} MiB before "
                f"any chunk; pass --memory-mib {budget_for(args, 2 * baseline, args.workers)} or more, "
                f"or fewer --workers"
                if on_this_machine(args)
                else f"each worker takes {baseline} MiB before any chunk; pass --memory-mib "
                f"{2 * baseline} or more"
            )
        )
    units = {unit for _, unit in args.hessian or []}
    if len(units) > 1:
        parser.error(
            "every --hessian needs the same unit, or none; got "
            + ", ".join(sorted(u or "voxels" for u in units))
        )
    unit = units.pop() if units else None
    sigma = [s for s, _ in args.hessian] if args.hessian else None
    if len(set(sigma or [])) < len(sigma or []):
        parser.error("a --hessian width is given twice; give each scale once")
    if args.vectors and not args.hessian:
        parser.error("--vectors needs --hessian SIGMA")
    args.measure = list(args.measure or [])
    if args.vectors and "vectors" not in args.measure:
        args.measure = (args.measure or ["eigenvalues"]) + ["vectors"]
    args.vectors = "vectors" in args.measure
    if args.measure and not args.hessian:
        parser.error("--measure needs --hessian SIGMA")
    vesselness_options = [
        o for o in ("alpha", "beta", "c", "dark") if getattr(args, o) not in (0.5, None, False)
    ]
    if vesselness_options and "vesselness" not in args.measure:
        parser.error(f"--{vesselness_options[0]} sets vesselness, which --measure does not name")
    if any(v is not None and not (math.isfinite(v) and v > 0) for v in (args.alpha, args.beta, args.c)):
        parser.error("--alpha, --beta and --c must be positive numbers")
    if args.normalize and not args.hessian:
        parser.error("--normalize needs --hessian SIGMA")
    if args.voxel_size and not unit:
        parser.error(
            "--voxel-size is used with a --hessian width in a unit, such as --hessian 1.5mm; "
            "a width without one is in voxels"
        )
    if unit and args.make_input and not args.voxel_size:
        parser.error(
            f"--hessian in {unit} needs the voxel size, which a synthetic input does not have; give it "
            f"with --voxel-size Z,Y,X[UNIT], e.g. --voxel-size 0.5,0.5,2{unit}"
        )
    args.sigma, args.unit = sigma, unit
    if args.resume and args.overwrite:
        parser.error("--resume and --overwrite exclude each other")
    if args.filter is None:
        args.filter = [] if args.hessian else ["average"]
    if args.chunk_edge is not None and args.chunk_edge < 1:
        parser.error("--chunk-edge must be at least 1")
    if not args.make_input and not os.path.exists(file_of(args.input)):
        parser.error(f"{args.input} does not exist; create it with --make-input SHAPE")
    if args.make_input and os.path.exists(args.input):
        parser.error(
            f"{args.input} already exists; leave out --make-input to read it, or remove it "
            f"first to write a new synthetic input there"
        )
    for what, given in (("INPUT", args.input), ("MASK", args.mask)):
        meets = given and how_output_meets_input(file_of(given), args.output)
        if meets:
            parser.error(
                f"OUTPUT {args.output} {meets} {what} {given}: writing it would destroy the "
                f"{what.lower()}; choose an OUTPUT outside the {what.lower()}"
            )
    lock.refuse_if_held(args.output, args.break_lock)
    if os.path.exists(args.output) and not (args.resume or args.overwrite):
        parser.error(
            f"{args.output} already exists; pass --resume to finish an interrupted "
            f"run into it, or --overwrite to replace it"
        )

    args.source = None
    if not args.make_input:
        args.source = read_input(parser, args)
    if args.mask and args.background_below is not None:
        parser.error("--mask and --background-below exclude each other: give one")
    if args.mask:
        try:
            args.mask_source = open_input(args.mask)
        except Refused as refused:
            parser.error(f"--mask: {refused}")
        shape = args.source.shape if args.source else args.make_input
        if args.mask_source.shape != tuple(shape):
            parser.error(
                f"--mask {args.mask} holds a volume of shape {args.mask_source.shape}, the input one of "
                f"{tuple(shape)}; the mask needs one value per voxel of the input"
            )
    if args.nifti and not (args.source and args.source.kind.startswith("NIfTI")):
        kind = args.source.kind if args.source else "synthetic zarr array"
        parser.error(
            f"--nifti writes the results on a NIfTI INPUT's affine; {args.input} is a {kind}: "
            f"leave out --nifti and open the OME-Zarr results"
        )
    args.spacing = None
    if unit:
        voxel_size = args.voxel_size or args.source.voxel_size
        if voxel_size is None or voxel_size[1] is None and not args.voxel_size:
            records = (
                "records no voxel size" if voxel_size is None else "records its voxel size without a unit"
            )
            parser.error(
                f"--hessian in {unit} needs the voxel size; {args.input} {records}: give it with "
                f"--voxel-size Z,Y,X[UNIT], e.g. --voxel-size 0.5,0.5,2{unit}"
            )
        args.spacing = spacing_in(unit, voxel_size)
    # A budget too small for any chunk is refused before a process starts; a
    # resumed output keeps its own chunks, which the run checks once open.
    if not (args.resume and os.path.exists(args.output)):
        shape = tuple(args.make_input) if args.make_input else args.source.shape
        stored = shape if args.make_input else args.source.chunks
        itemsize = 4 if args.make_input else args.source.dtype.itemsize
        plan = plan_of(args, itemsize)
        chunks_within(args, shape, plan, stored, args.workers if on_this_machine(args) else 1)

    # What an interruption reports: the output's arrays and chunks, once known.
    run = {"targets": [], "total": 0}
    handlers = {signum: signal.signal(signum, stop) for signum in (signal.SIGINT, signal.SIGTERM)}
    try:
        return compute(parser, args, run)
    except Refused as refused:
        # Found once the run is under way (a chunk that does not decode): the
        # output stays marked incomplete, as an interrupted run's does.
        print(f"tarvex-volume: {refused}", file=sys.stderr, flush=True)
        return 1
    except Stopped as stopped:
        # Once is enough: a second signal must not interrupt the report.
        for signum in handlers:
            signal.signal(signum, signal.SIG_IGN)
        if run["total"]:
            stored = sum(len(stored_chunks(target)) for target in run["targets"])
            print(
                f"interrupted: {stored} of {run['total']} chunks stored; run the same command with --resume",
                file=sys.stderr,
                flush=True,
            )
        else:
            print("interrupted before any chunk was stored", file=sys.stderr, flush=True)
        return 128 + stopped.signum
    except OSError as error:
        if not filled(error):
            raise
        if "space" not in run:  # writing the input, before OUTPUT exists
            raise SystemExit(f"the run failed: {one_line(error)}; free space there and rerun it") from None
        raise SystemExit(run["space"].filled(error)) from None
    finally:
        for signum, handler in handlers.items():
            signal.signal(signum, handler)


def plan_of(args, itemsize):
    vesselness = {"alpha": args.alpha, "beta": args.beta, "c": args.c, "dark": args.dark}
    return Plan(
        args.filter,
        args.kernel,
        args.sigma,
        args.vectors,
        itemsize,
        args.unit,
        args.spacing,
        args.mode,
        mask_of(args),
        args.measure,
        args.normalize,
        vesselness,
    )


def mask_of(args):
    """What the stored record says of the mask."""
    if args.mask:
        return {"mask": os.path.abspath(args.mask)}
    if args.background_below is not None:
        return {"background_below": args.background_below}
    return None


def output_voxel_size(args, source):
    """What the results' metadata records: the run's voxel size in the unit of
    --hessian, else the file's where it names a unit, else none (voxels)."""
    if args.spacing:
        return args.spacing, args.unit
    if source.voxel_size and source.voxel_size[1]:
        return source.voxel_size
    return None


def read_input(parser, args):
    try:
        return open_input(args.input, args.level, args.select)
    except Refused as refused:
        parser.error(str(refused))


def missing_chunks(results, targets, chunks, resume, count_only=False):
    """The arguments of da.store for the chunks that `targets` lack (all of
    them unless `resume`), and how many chunks are missing of how many."""
    sources, destinations, regions = [], [], []
    missing = total = 0
    for index, target in enumerate(targets):
        blocks = math.prod(-(-n // c) for n, c in zip(target.shape, chunks))
        have = stored_chunks(target) if resume else set()
        total += blocks
        missing += blocks - len(have)
        if count_only:
            continue
        result = results[index]
        if not have:
            sources.append(result)
            destinations.append(target)
            regions.append(None)
            continue
        for block in np.ndindex(*result.numblocks):
            if block not in have:
                sources.append(result.blocks[block])
                destinations.append(target)
                regions.append(
                    tuple(slice(i * c, i * c + n) for i, c, n in zip(block, chunks, sources[-1].shape))
                )
    return (sources, destinations, regions), missing, total


def with_first_overviews(store, names, outputs, group):
    """A fresh run's `store` of the results `names`, with every second voxel of
    each that is one of `outputs` to its first coarser level: chunk for chunk,
    as the chunks of that level are half as large (ngff.halving)."""
    sources, targets, regions = (list(part) for part in store)
    for source, name in zip(store[0], names):
        if name in outputs:
            sources.append(source[::2, ::2, ::2])
            targets.append(group[name]["1"])
            regions.append(None)
    return sources, targets, regions


def store_all(sources, targets, regions):
    return da.store(sources, targets, regions=regions, lock=False, compute=False)


def compute(parser, args, run):
    """The run itself, on its cluster; `run` learns the output's arrays and chunk count."""
    with contextlib.ExitStack() as stack:
        stack.enter_context(lock.held(args.output, args.break_lock))
        client = cluster(args, stack)
        workers = args.jobs if args.cluster != "local" else len(client.scheduler_info()["workers"]) or 1
        if args.make_input:
            plan = plan_of(args, 4)
            shape = args.make_input
            chunks = chunks_within(args, shape, plan, shape, workers)
            make_input(args.input, shape, chunks, args.seed)
            args.source = read_input(parser, args)
        source = args.source
        print(f"reading {source.describe()}", flush=True)
        plan = plan_of(args, source.dtype.itemsize)
        # A resumed run keeps its stored chunks, whatever the budget would choose now.
        chunks = None
        if not (args.resume and lock.holds_more_than_the_lock(args.output)):
            chunks = chunks_within(args, source.shape, plan, source.chunks, workers)
        group, targets, chunks = open_output(args, plan, source, chunks, output_voxel_size(args, source))
        run["targets"], run["space"] = targets, output_size(args, plan, source.shape, chunks)
        if group.attrs["tarvex"]["complete"]:
            print(f"{args.output} is already complete; nothing to do")
            return 0
        need = math.ceil(estimated_bytes(chunks, source.shape, plan) / 2**20)
        if need > worker_mib(args, workers):
            raise SystemExit(
                f"{args.output} was written in chunks of {chunks}, which need about {need} MiB per "
                f"worker, more than --memory-mib {args.memory_mib:g} gives each; pass --memory-mib "
                f"{budget_for(args, need, workers)} or more to resume it, or --overwrite to start "
                f"afresh in chunks that fit"
            )

        copy = None
        if source.compressed:
            copy = f"{args.output.rstrip(os.sep)}.decompressed.zarr"
            print(f"decompressing {args.input} into {copy}, in one pass", flush=True)
            source = decompressed(source, copy, args.memory_mib * 2**20)
        volume = source.volume(chunks)
        inside = zeroed = None
        if args.mask:
            mask = args.mask_source
            if mask.compressed:
                mask = decompressed(
                    mask, f"{args.output.rstrip(os.sep)}.mask.decompressed.zarr", args.memory_mib * 2**20
                )
            inside = mask.volume(chunks) != 0
            zeroed = Zeroed(source, mask=mask)
        elif args.background_below is not None:
            inside = volume >= args.background_below
            zeroed = Zeroed(source, below=args.background_below)
        if zeroed is not None:
            # No NaN or background value spreads through the derivatives from outside.
            volume = zeroed.volume(chunks)
        results = results_of(plan, volume)
        if inside is not None:
            results = [da.where(inside, result, np.float32(np.nan)) for result in results]
        extra = math.prod(c + 2 * m for c, m in zip(chunks, plan.margin)) / math.prod(chunks) - 1
        estimate = estimated_bytes(chunks, source.shape, plan) / 2**20
        print(
            f"computing {', '.join(plan.outputs())} of {source.shape} in chunks of {chunks} on "
            f"{workers} worker(s): {volume.npartitions} blocks, the margins read {extra:.1%} extra, "
            f"about {estimate:.0f} MiB per worker of {worker_mib(args, workers):.0f}",
            flush=True,
        )

        # One store for all results, so that they share each read of an input
        # chunk and each chunk's Hessian; the blocks are the store's chunks, so
        # no two writers touch one chunk and no lock is needed.
        computed = len(plan.computed())
        store, missing, total = missing_chunks(results, targets[:computed], chunks, args.resume)
        # A fresh run writes the first coarser level with the full resolution,
        # from each chunk in memory; a resumed one reads it all back, below.
        inline = not args.resume and halving(chunks)
        if inline:
            store = with_first_overviews(store, plan.computed(), plan.outputs(), group)
        # The measures come second, from the stored eigenvalues: vesselness
        # needs the largest S over the whole volume first.
        later, missing_later, total_later = missing_chunks(
            [], targets[computed:], chunks, args.resume, count_only=True
        )
        run["total"] = total + total_later
        if args.resume:
            print(
                f"resuming: {missing + missing_later} of {total + total_later} output chunks are missing",
                flush=True,
            )
        if store[0]:
            run_with_progress(store_all(*store))
        if plan.measures:
            print(f"measuring {', '.join(plan.measured())}", flush=True)
            measured = measured_of(plan, group, inside)
            later, _, _ = missing_chunks(measured, targets[computed:], chunks, args.resume)
            if inline:
                later = with_first_overviews(later, plan.measured(), plan.outputs(), group)
            if later[0]:
                run_with_progress(store_all(*later))
        # The other overviews, from the stored level before: rewritten whole
        # on --resume, as they cost one more read of the results and a
        # seventh of their size written.
        print("writing the coarser levels", flush=True)
        first = 2 if inline else 1
        written = [task for name in plan.outputs() for task in coarser_levels(group[name], first)]
        run_with_progress(dask.delayed(len)(written))
        for name in plan.outputs() if args.quicklook else ():
            write_quicklook(group[name], os.path.join(args.output, f"{name}.png"))
        for name in plan.outputs() if args.nifti else ():
            write_nifti(group[name]["0"], args.input, os.path.join(args.output, f"{name}.nii"))
        group.attrs["tarvex"] = {**group.attrs["tarvex"], "complete": True}
        for name in plan.scratch():
            shutil.rmtree(os.path.join(args.output, name))
        for scratch in (copy, f"{args.output.rstrip(os.sep)}.mask.decompressed.zarr"):
            if scratch and os.path.isdir(scratch):
                shutil.rmtree(scratch)
    print(
        f"wrote {', '.join(f'{args.output}/{name}' for name in plan.outputs())}, each an OME-Zarr "
        f"image: its full resolution at /0, coarser levels at /1 to /{len(group[plan.outputs()[0]]) - 1}"
        + (f"; pictures at {args.output}/NAME.png" if args.quicklook else "")
        + (f"; NIfTI at {args.output}/NAME.nii" if args.nifti else "")
    )
    return 0
