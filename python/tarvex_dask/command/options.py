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

It writes the results of each analysis that its options ask for (one at
least; each is described with its options below).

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
import dataclasses
import os

from dask.system import CPU_COUNT

from ..checks import REAL_KINDS
from . import analyses as registry
from . import batch
from .arguments import parse_length, parse_shape
from .errors import Refused
from .formats.nifti import earlier_copy
from .formats.opening import file_of, open_input
from .memory import DRIVER_MIB, WORKER_OWN_MIB, Budget, chunks_within
from .output import lock
from .output.compressors import DEFAULT_COMPRESSOR, LEVELS, parse_compressor
from .output.group import how_output_meets_input, resumed_chunks, written_entries
from .plan import Plan
from .request import (
    INPUT_COPY,
    MASK_COPY,
    ClusterRequest,
    InputRequest,
    JobOptions,
    OutputRequest,
    Run,
    beside,
)
from .units import VoxelSize


def parse_voxel_size(text):
    return VoxelSize(*parse_length(text, "one positive voxel size, or one per axis, such as 0.5,0.5,2mm"))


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


class OneLineParser(argparse.ArgumentParser):
    """Refuses in one line, which names the option or the file, and status 2."""

    def error(self, message):
        self.exit(2, f"{self.prog}: error: {message}\n")


def make_parser():
    parser = OneLineParser(
        prog="tarvex-volume",
        description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    add_input_options(parser)
    for analysis in registry.ANALYSES:
        analysis.add_options(parser)
    add_output_options(parser)
    add_cluster_options(parser)
    add_batch_job_options(parser)
    add_run_control_options(parser)
    return parser


def add_input_options(parser):
    group = parser.add_argument_group("the input")
    group.add_argument(
        "input",
        help="the volume to read: a zarr array (created first with --make-input), an OME-Zarr image, "
        "FILE.nii, FILE.nii.gz, FILE.tif or FILE.h5:/DATASET",
    )
    group.add_argument(
        "--make-input",
        metavar="SHAPE",
        type=parse_shape,
        help="first write a synthetic float32 volume of this shape, e.g. 512,512,512, into INPUT, "
        "which must not exist",
    )
    group.add_argument("--seed", type=int, default=0, help="seed of the synthetic input (default: 0)")
    group.add_argument(
        "--voxel-size",
        metavar="Z,Y,X[UNIT]",
        type=parse_voxel_size,
        help="the voxel size along the volume's axes, in their order, e.g. 0.5,0.5,2mm, instead of "
        "the file's; without a unit, in the unit of --hessian",
    )
    group.add_argument(
        "--level", metavar="N", type=int, help="the resolution level of an OME-Zarr INPUT (default: 0)"
    )
    group.add_argument(
        "--select",
        metavar="AXIS=INDEX",
        type=parse_select,
        action="append",
        default=[],
        help="of an INPUT with more than three axes, the index to read along AXIS, by number (from 0) "
        "or name (t, c, ...); may be given for each such axis",
    )
    group.add_argument(
        "--mask",
        metavar="MASK",
        help="a volume of the input's shape, in any INPUT format, non-zero inside: the voxels outside "
        "are set to 0 before the filters and derivatives, and every result is NaN there",
    )
    group.add_argument(
        "--background-below",
        metavar="VALUE",
        type=float,
        help="instead of --mask, the voxels whose value is below VALUE (or NaN) are the background",
    )


def add_output_options(parser):
    group = parser.add_argument_group("the output")
    group.add_argument(
        "output", help="zarr group to write; it must not exist, unless --resume or --overwrite"
    )
    group.add_argument(
        "--compressor",
        metavar="NAME[:LEVEL]",
        type=compressor_option,
        default=DEFAULT_COMPRESSOR,
        help=f"how the results' chunks are compressed: {', '.join(LEVELS)}, each with a level after "
        f"a colon (default: {DEFAULT_COMPRESSOR}; the blosc ones shuffle the float32 bytes first)",
    )
    group.add_argument(
        "--quicklook",
        action="store_true",
        help="also draw each result into OUTPUT/NAME.png: its three middle slices and a maximum-intensity "
        "projection, at the voxel aspect, from a coarse level; a NIfTI scan's as axial, coronal and sagittal "
        "views turned by its affine, in the neurological convention (the patient's left on the left), its "
        "directions at the edges; any other volume's in array order, its axes named",
    )
    group.add_argument(
        "--nifti",
        action="store_true",
        help="of a NIfTI INPUT, also write each result as OUTPUT/NAME.nii, float32 on the input's affine "
        "(OUTPUT/NAME.nii.gz, compressed, where INPUT is a .nii.gz)",
    )


def add_cluster_options(parser):
    group = parser.add_argument_group("the cluster")
    group.add_argument(
        "--memory-mib",
        metavar="MIB",
        type=float,
        help="the memory budget in MiB: on the local cluster, of the whole run, this process and its "
        f"workers together (default: 1024 per worker and {DRIVER_MIB} more); with --cluster, of each "
        "batch job, and with --scheduler, of each worker (default: 1024). The chunk size is chosen from it",
    )
    group.add_argument(
        "--workers",
        metavar="N",
        type=int,
        help="worker processes of the local cluster, each single-threaded (default: one per core "
        f"this process may use, but no more than --memory-mib gives {2 * DRIVER_MIB} MiB each)",
    )
    group.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="run on the dask cluster at this address, e.g. tls://10.0.0.5:8786 "
        "(its workers need tarvex installed), with the client certificates that dask's "
        "distributed.comm.tls settings name; default: a local cluster",
    )
    group.add_argument(
        "--cluster",
        choices=("local",) + batch.KINDS,
        default="local",
        help="where the workers run: a local cluster (default), or batch jobs of a SLURM, PBS or SGE "
        "cluster, one single-threaded worker per job asking for --memory-mib and "
        f"{batch.NANNY_MIB} MiB more (needs dask-jobqueue); the jobs are cancelled when the command ends",
    )
    group.add_argument(
        "--chunk-edge",
        metavar="N",
        type=int,
        help="chunk edge in voxels instead of the largest that fits the budget (it must fit too)",
    )


def add_batch_job_options(parser):
    group = parser.add_argument_group("batch jobs")
    group.add_argument(
        "--jobs",
        metavar="N",
        type=int,
        default=1,
        help="batch jobs to keep running, each replaced if it ends before the run does (default: 1)",
    )
    group.add_argument("--queue", help="the batch jobs' queue (SLURM's partition)")
    group.add_argument("--account", help="the account (SGE's project) the batch jobs are charged to")
    group.add_argument(
        "--walltime",
        metavar="HH:MM:SS",
        help="each batch job's time limit (default: dask-jobqueue's configuration, 00:30:00)",
    )
    group.add_argument(
        "--job-directive",
        metavar="TEXT",
        action="append",
        help="a line for each batch job's header, after #SBATCH, #PBS or #$ (repeatable), "
        "e.g. --job-directive=--qos=long",
    )
    group.add_argument(
        "--job-prologue",
        metavar="COMMAND",
        action="append",
        help="a shell command each batch job runs before its worker (repeatable), "
        "e.g. 'module load python' or 'source ~/venv/bin/activate'",
    )
    group.add_argument("--job-logs", metavar="DIR", help="where the batch jobs write their output")
    group.add_argument(
        "--interface",
        metavar="NAME",
        help="the network interface the scheduler listens on for the batch jobs' workers, e.g. ib0",
    )


def add_run_control_options(parser):
    group = parser.add_argument_group("run control")
    group.add_argument(
        "--resume",
        action="store_true",
        help="finish an interrupted run: compute only the chunks OUTPUT lacks",
    )
    group.add_argument("--overwrite", action="store_true", help="replace an existing OUTPUT")
    group.add_argument(
        "--break-lock",
        action="store_true",
        help="take over OUTPUT's lock from a run on another host, which this one cannot check; "
        "first make sure that run has ended",
    )
    group.add_argument(
        "--force",
        action="store_true",
        help="run even when the free space on OUTPUT's filesystem is less than the uncompressed size "
        "of the results still to be written, which the run otherwise refuses before it writes anything",
    )


def parse(argv=None):
    """The run that `argv` asks for, every argument and the input's metadata
    checked; a refusal ends the command with one line and status 2."""
    parser = make_parser()
    args = parser.parse_args(argv)
    refuse = parser.error
    budget, workers = cluster_of(args, refuse)
    analyses = tuple(analysis.settings_of(args, refuse) for analysis in registry.ANALYSES)
    unit = widths_unit(analyses)
    check_voxel_size_needed(args, unit, refuse)
    if args.resume and args.overwrite:
        refuse("--resume and --overwrite exclude each other")
    if args.chunk_edge is not None and args.chunk_edge < 1:
        refuse("--chunk-edge must be at least 1")
    check_paths(args, refuse)
    resuming = args.resume and lock.has_more_than_the_lock(args.output)
    inputs = input_of(args, refuse)
    spacing = spacing_of(args, unit, inputs.source, refuse)
    for settings in analyses:
        settings.warn_of_narrow_widths(spacing)
    if not any(settings.asked for settings in analyses):
        refuse(
            "nothing to compute: give --filter average (or variance, or average,variance) for the "
            "moving filters, --hessian SIGMA for the Hessian's eigenvalues, or both"
        )
    source = inputs.source
    plan = Plan(
        analyses=analyses,
        itemsize=source.dtype.itemsize if source else 4,
        spacing=spacing,
        mask=inputs.background_record(),
    )
    cluster = cluster_request(args, budget, workers)
    output = output_request(args, resuming)
    return Run(
        input=inputs,
        plan=plan,
        output=with_chunks_checked(output, inputs, plan, cluster, args.chunk_edge),
        cluster=cluster,
        voxel_size=results_voxel_size(spacing, unit, source),
        chunk_edge=args.chunk_edge,
    )


def cluster_of(args, refuse):
    """The cluster's options checked together: the budget, and the local workers it runs."""
    if args.workers is not None and args.workers < 1:
        refuse("--workers must be at least 1")
    if args.jobs < 1:
        refuse("--jobs must be at least 1")
    if args.cluster != "local" and args.scheduler:
        refuse(f"--cluster {args.cluster} starts a scheduler of its own; leave out --scheduler")
    if args.scheduler:
        check_security(args.scheduler, refuse)
    return budget_of(args, refuse)


def widths_unit(analyses):
    """The one unit of the analyses' widths, None where they are in voxels."""
    units = {settings.unit for settings in analyses if settings.unit}
    return units.pop() if units else None


def check_voxel_size_needed(args, unit, refuse):
    """--voxel-size only where widths are physical, and physical widths only where there is one."""
    if args.voxel_size and not unit:
        refuse(
            "--voxel-size is used with a --hessian width in a unit, such as --hessian 1.5mm; "
            "a width without one is in voxels"
        )
    if unit and args.make_input and not args.voxel_size:
        refuse(
            f"--hessian in {unit} needs the voxel size, which a synthetic input does not have; give it "
            f"with --voxel-size Z,Y,X[UNIT], e.g. --voxel-size 0.5,0.5,2{unit}"
        )


def input_of(args, refuse):
    """INPUT and the background, opened and checked (the input None where
    --make-input writes it first)."""
    source = None
    if not args.make_input:
        try:
            source = open_input(args.input, args.level, args.select)
        except Refused as refused:
            refuse(str(refused))
    if source is not None and source.dtype.kind not in REAL_KINDS:
        refuse(no_intensities("INPUT", source))
    if source is not None and 0 in source.shape:
        refuse(f"INPUT {args.input} holds an empty volume of shape {source.shape}; give one with voxels")
    mask = mask_of(args, source, refuse)
    if mask is not None and mask.dtype.kind not in REAL_KINDS:
        refuse(no_intensities("--mask", mask))
    for compressed, suffix in ((source, INPUT_COPY), (mask, MASK_COPY)):
        if compressed is not None and compressed.compressed:
            try:
                earlier_copy(compressed, beside(args.output, suffix))
            except Refused as refused:
                refuse(str(refused))
    if args.nifti and not (source and source.kind.startswith("NIfTI")):
        kind = source.kind if source else "synthetic zarr array"
        refuse(
            f"--nifti writes the results on a NIfTI INPUT's affine; {args.input} is a {kind}: "
            f"leave out --nifti and open the OME-Zarr results"
        )
    return InputRequest(
        path=args.input,
        level=args.level,
        select=tuple(args.select),
        source=source,
        make_shape=args.make_input,
        seed=args.seed,
        mask_path=args.mask,
        mask=mask,
        background_below=args.background_below,
    )


def spacing_of(args, unit, source, refuse):
    """The voxel size in the widths' unit: --voxel-size's, else the file's; None for widths in voxels."""
    if not unit:
        return None
    voxel_size = args.voxel_size or source.voxel_size
    if voxel_size is None or voxel_size.unit is None and not args.voxel_size:
        records = "records no voxel size" if voxel_size is None else "records its voxel size without a unit"
        refuse(
            f"--hessian in {unit} needs the voxel size; {args.input} {records}: give it with "
            f"--voxel-size Z,Y,X[UNIT], e.g. --voxel-size 0.5,0.5,2{unit}"
        )
    return voxel_size.in_unit(unit)


def cluster_request(args, budget, workers):
    return ClusterRequest(
        budget=budget,
        kind=args.cluster,
        scheduler=args.scheduler,
        workers=workers,
        jobs=args.jobs,
        job=JobOptions(
            queue=args.queue,
            account=args.account,
            walltime=args.walltime,
            directives=tuple(args.job_directive or ()),
            prologue=tuple(args.job_prologue or ()),
            logs=args.job_logs,
            interface=args.interface,
        ),
    )


def output_request(args, resuming):
    return OutputRequest(
        path=args.output,
        resuming=resuming,
        overwrite=args.overwrite,
        force=args.force,
        break_lock=args.break_lock,
        compressor=args.compressor,
        nifti=args.nifti,
        quicklook=args.quicklook,
    )


def with_chunks_checked(output, inputs, plan, cluster, edge):
    """`output` once the chunks fit the budget: a budget too small for any chunk
    is refused before a process starts, and a resumed output whose record is
    another run's or whose chunks do not fit (they are then its own); a
    synthetic input is checked once written."""
    source, workers = inputs.source, cluster.planned_workers()
    if output.resuming and source is not None:
        record = plan.record(inputs.path, source)
        chunks = resumed_chunks(output, record, plan, source.shape, cluster.budget, workers)
        return dataclasses.replace(output, chunks=chunks)
    if not output.resuming:
        shape = tuple(inputs.make_shape) if inputs.make_shape else source.shape
        stored = shape if inputs.make_shape else source.chunks
        chunks_within(cluster.budget, shape, plan, stored, workers, edge)
    return output


def budget_of(args, refuse):
    """--memory-mib as a Budget, and the local workers it runs."""
    budget = Budget(mib=args.memory_mib or 0, shared=not args.scheduler and args.cluster == "local")
    memory = machine_mib()
    workers = args.workers
    # CPU_COUNT counts the cores this process may run on, those that a batch
    # job's allocation or taskset leaves it.
    if workers is not None and budget.shared and workers > CPU_COUNT:
        refuse(
            f"--workers {workers} is more than the {CPU_COUNT} core(s) this process may use; each "
            f"worker is single-threaded, so give at most --workers {CPU_COUNT}"
        )
    if budget.shared and args.memory_mib is not None and args.memory_mib > memory:
        refuse(
            f"--memory-mib {args.memory_mib:g} is more than this machine's memory, {memory} MiB; "
            f"give at most --memory-mib {memory}"
        )
    if workers is None:
        # One per core, but no more than the budget gives twice a worker's own
        # size each, or than the machine's memory gives the default budget.
        fitting = (args.memory_mib if args.memory_mib is not None else memory) - DRIVER_MIB
        per_worker = 2 * WORKER_OWN_MIB if args.memory_mib is not None else 1024
        workers = int(max(1, min(CPU_COUNT, fitting // per_worker)))
    if args.memory_mib is None:
        budget = Budget(mib=budget.giving(1024, workers), shared=budget.shared)
    if budget.per_worker(workers) < WORKER_OWN_MIB:
        own = WORKER_OWN_MIB
        refuse(
            f"--memory-mib {budget.mib:g} is too small: "
            + (
                f"this process and each of its {workers} worker(s) take {own} MiB before "
                f"any chunk; pass --memory-mib {budget.giving(2 * own, workers)} or more, "
                f"or fewer --workers"
                if budget.shared
                else f"each worker takes {own} MiB before any chunk; pass --memory-mib {2 * own} or more"
            )
        )
    return budget, workers


def no_intensities(what, source):
    hint = " (e.g. the magnitude of a complex one)" if source.dtype.kind == "c" else ""
    return (
        f"{what} {source.path} holds {source.dtype} voxels, whose values are no intensities; give a "
        f"volume of integers or floating-point numbers{hint}"
    )


def machine_mib():
    """The machine's memory in MiB, as the kernel counts it."""
    return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 2**20


# dask's settings of a client's certificates, and the variables that set them.
CLIENT_TLS = {
    "distributed.comm.tls.ca-file": "DASK_DISTRIBUTED__COMM__TLS__CA_FILE",
    "distributed.comm.tls.client.cert": "DASK_DISTRIBUTED__COMM__TLS__CLIENT__CERT",
    "distributed.comm.tls.client.key": "DASK_DISTRIBUTED__COMM__TLS__CLIENT__KEY",
}


def check_security(address, refuse):
    """dask's own security settings for the user's cluster at `address`, which
    distributed.Client takes as they are: the certificates that a tls://
    address needs, each readable, and no tcp:// where they require encryption."""
    import dask

    default = dask.config.get("distributed.comm.default-scheme")
    scheme = address.split("://")[0] if "://" in address else default
    if scheme == "tls":
        unset = [name for name in list(CLIENT_TLS)[:2] if not dask.config.get(name, None)]
        if unset:
            settings = " and ".join(f"{CLIENT_TLS[name]}=FILE" for name in CLIENT_TLS)
            refuse(
                f"--scheduler {address}: dask's configuration sets no {' or '.join(unset)}, which a tls:// "
                f"cluster needs to let this client in; set {settings} (or the same in ~/.config/dask) to "
                "the cluster's certificate authority, your certificate and its key"
            )
        for name in CLIENT_TLS:
            path = dask.config.get(name, None)
            if path and not os.access(os.path.expanduser(path), os.R_OK):
                refuse(f"--scheduler {address}: dask's {name} names {path}, which cannot be read; fix it")
    elif scheme == "tcp" and dask.config.get("distributed.comm.require-encryption", False):
        refuse(
            f"--scheduler {address}: dask's distributed.comm.require-encryption is set, and tcp:// is not "
            "encrypted; give the scheduler's tls:// address"
        )


def check_paths(args, refuse):
    """INPUT, MASK and OUTPUT: each where the run needs it, and none over another."""
    if not args.make_input and not os.path.exists(file_of(args.input)):
        refuse(f"{args.input} does not exist; create it with --make-input SHAPE")
    if args.make_input and os.path.exists(args.input):
        refuse(
            f"{args.input} already exists; leave out --make-input to read it, or remove it "
            f"first to write a new synthetic input there"
        )
    for what, given in (("INPUT", args.input), ("MASK", args.mask)):
        meets = given and how_output_meets_input(file_of(given), args.output)
        if meets:
            refuse(
                f"OUTPUT {args.output} {meets} {what} {given}: writing it would destroy the "
                f"{what.lower()}; choose an OUTPUT outside the {what.lower()}"
            )
    place = os.path.abspath(args.output)
    while not os.path.isdir(place):
        place = os.path.dirname(place)
    if not os.access(place, os.W_OK | os.X_OK):
        refuse(
            f"OUTPUT {args.output} cannot be written: {place} does not let you write in it (or lies on a "
            f"read-only filesystem); choose an OUTPUT where you may write"
        )
    lock.refuse_if_held(args.output, args.break_lock)
    if lock.has_more_than_the_lock(args.output) and not args.resume:
        # Ends the command where OUTPUT holds anything that no run wrote.
        written_entries(args.output)
    if os.path.exists(args.output) and not (args.resume or args.overwrite):
        refuse(
            f"{args.output} already exists; pass --resume to finish an interrupted "
            f"run into it, or --overwrite to replace it"
        )


def mask_of(args, source, refuse):
    """The mask volume of --mask, checked against the input; None without one."""
    if args.mask and args.background_below is not None:
        refuse("--mask and --background-below exclude each other: give one")
    if not args.mask:
        return None
    try:
        mask = open_input(args.mask)
    except Refused as refused:
        refuse(f"--mask: {refused}")
    shape = source.shape if source else tuple(args.make_input)
    if mask.shape != tuple(shape):
        refuse(
            f"--mask {args.mask} holds a volume of shape {mask.shape}, the input one of "
            f"{tuple(shape)}; the mask needs one value per voxel of the input"
        )
    return mask


def results_voxel_size(spacing, unit, source):
    """What the results' metadata records: the run's voxel size in the unit of
    --hessian, else the file's where it names a unit, else none (voxels)."""
    if spacing:
        return VoxelSize(spacing, unit)
    if source and source.voxel_size and source.voxel_size.unit:
        return source.voxel_size
    return None
