"""tarvex-volume's one front door: the run that the arguments ask for, every
argument checked, the analyses' options by each analysis and those that span
them here, and the input's metadata, before any process starts."""

import dataclasses
import os
import sys

from dask.system import CPU_COUNT

from .. import checks
from ..checks import REAL_KINDS
from . import analyses as registry
from . import grammar
from .errors import Refused, refusals_in_one_line
from .formats.nifti import earlier_copy
from .formats.opening import ARTICLES, file_of, missing_input, named_format, not_for_make_input, open_input
from .formats.remote import is_url, output_refusal, refusal
from .memory import DRIVER_MIB, WORKER_OWN_MIB, Budget, chunks_within
from .output import lock
from .output.group import how_output_meets_input, resumed_chunks, written_entries
from .output.zarr_writes import format_refusal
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
from .synthetic import seed_refusal
from .units import VoxelSize


@refusals_in_one_line()
def parse(argv=None):
    """The run that `argv` asks for, every argument and the input's metadata
    checked; a refusal ends the command with one line, and status 2 (1 where
    the output, its lock or the budget refuses)."""
    parser = grammar.make_parser()
    args = parser.parse_args(argv)
    refuse = parser.error
    budget, workers = cluster_of(args, refuse)
    analyses = tuple(analysis.settings_of(args, refuse) for analysis in registry.ANALYSES)
    unit, widths = widths_unit(analyses, refuse)
    check_voxel_size_needed(args, unit, widths, refuse)
    if args.resume and args.overwrite:
        refuse("--resume and --overwrite exclude each other")
    if args.chunk_edge is not None and args.chunk_edge < 1:
        refuse("--chunk-edge must be at least 1")
    if format_refusal(args.format):
        refuse(format_refusal(args.format))
    check_paths(args, refuse)
    resuming = args.resume and lock.has_more_than_the_lock(args.output)
    inputs = input_of(args, refuse)
    spacing = spacing_of(args, unit, widths, inputs.source, refuse)
    if not unit and inputs.source and inputs.source.unusable_voxel_size:
        print(
            f"warning: {unusable_voxel_size(inputs.source)}; the results' metadata records none",
            file=sys.stderr,
        )
    shape = inputs.source.shape if inputs.source is not None else tuple(args.make_input)
    for settings in analyses:
        settings.check_widths(spacing, shape, refuse)
    if not any(settings.asked for settings in analyses):
        refuse(
            "nothing to compute: give --filter average (or variance, or average,variance) for the "
            "moving filters, --hessian SIGMA for the Hessian's eigenvalues, --structure-tensor SIGMA "
            "--integration RHO for the orientation, or several"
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
    if output.resuming and source is not None:
        # Read once, here: --resume compares it, and the run records it.
        try:
            inputs = dataclasses.replace(inputs, data=source.fingerprint())
        except Refused as refused:  # a URL's store that failed
            refuse(str(refused))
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


def widths_unit(analyses, refuse):
    """The one unit of the analyses' widths, None where they are in voxels,
    and the option of the first widths in it: the voxel size is one for all."""
    units = {settings.WIDTHS: settings.unit for settings in analyses if settings.WIDTHS and settings.asked}
    if len(set(units.values())) > 1:
        refuse(
            " and ".join(f"{option} is in {unit or 'voxels'}" for option, unit in units.items())
            + "; give every width in one unit, or all in voxels"
        )
    physical = {option: unit for option, unit in units.items() if unit}
    return next(iter(physical.values()), None), next(iter(physical), None)


def check_voxel_size_needed(args, unit, widths, refuse):
    """--voxel-size only where widths are physical, and physical widths only where there is one."""
    if args.voxel_size and not unit:
        refuse(
            "--voxel-size is used with a --hessian or --structure-tensor width in a unit, such as "
            "--hessian 1.5mm; a width without one is in voxels"
        )
    if unit and args.make_input and not args.voxel_size:
        refuse(
            f"{widths} in {unit} needs the voxel size, which a synthetic input does not have; give it "
            f"with --voxel-size Z,Y,X[UNIT], e.g. --voxel-size 0.5,0.5,2{unit}"
        )


def input_of(args, refuse):
    """INPUT and the background, opened and checked (the input None where
    --make-input writes it first)."""
    source = None
    wrong_seed = seed_refusal(args.seed) if args.make_input else None
    if wrong_seed:
        refuse(wrong_seed)
    if not args.make_input:
        try:
            source = open_input(args.input, args.level, args.select)
        except Refused as refused:
            refuse(str(refused))
    # What of the file's metadata goes unused, and why.
    for note in source.notes if source is not None else ():
        print(note, file=sys.stderr, flush=True)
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


def spacing_of(args, unit, widths, source, refuse):
    """The voxel size in the widths' unit: --voxel-size's, else the file's; None for widths in voxels."""
    if not unit:
        return None
    voxel_size = args.voxel_size or source.voxel_size
    if voxel_size is None or voxel_size.unit is None and not args.voxel_size:
        if voxel_size is None and source.unusable_voxel_size:
            records = unusable_voxel_size(source)
        else:
            without = "no voxel size" if voxel_size is None else "its voxel size without a unit"
            records = f"{args.input} records {without}"
        refuse(
            f"{widths} in {unit} needs the voxel size; {records}: give it with "
            f"--voxel-size Z,Y,X[UNIT], e.g. --voxel-size 0.5,0.5,2{unit}"
        )
    given = "--voxel-size" if args.voxel_size else f"the voxel size that {args.input} records"
    fix = "give it with --voxel-size Z,Y,X[UNIT]" if not args.voxel_size else f"give the voxel size in {unit}"
    try:
        return checks.spacing(None, voxel_size.in_unit(unit), given, unit, fix)
    except ValueError as wrong:
        refuse(str(wrong))


def unusable_voxel_size(source):
    """What the input records in place of a voxel size, which the library's range leaves out."""
    low, high = checks.SPACING_RANGE
    return (
        f"{source.path} records {source.unusable_voxel_size.describe()}, which is no voxel size (each "
        f"must be a positive number from {low:g} to {high:g})"
    )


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
        format=args.format,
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
        record = plan.record(inputs.path, source, inputs.data)
        chunks = resumed_chunks(output, record, plan, source.shape, cluster.budget, workers)
        return dataclasses.replace(output, chunks=chunks)
    if not output.resuming:
        shape = tuple(inputs.make_shape) if inputs.make_shape else source.shape
        stored = shape if inputs.make_shape else source.chunks
        chunks_within(cluster.budget, shape, plan, stored, workers, edge, output.format)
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
    import distributed  # noqa: F401 - its defaults of the settings read here, as the run has them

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
    check_urls(args, refuse)
    if not args.make_input and not is_url(args.input) and not os.path.exists(file_of(args.input)):
        refuse(missing_input(args.input))
    other_format = not_for_make_input(args.input) if args.make_input else None
    if other_format:
        refuse(other_format)
    if args.make_input and os.path.exists(args.input):
        refuse(
            f"{args.input} already exists; leave out --make-input to read it, or remove it "
            f"first to write a new synthetic input there"
        )
    for what, given in (("INPUT", args.input), ("MASK", args.mask)):
        meets = given and not is_url(given) and how_output_meets_input(file_of(given), args.output)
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


def check_urls(args, refuse):
    """INPUT and --mask at a URL: one that can be read (remote.refusal), and
    never --make-input's; OUTPUT at a URL, not yet."""
    if output_refusal(args.output):
        refuse(output_refusal(args.output))
    for what, given in (("INPUT", args.input), ("--mask", args.mask)):
        wrong = given and is_url(given) and refusal(what, given, ARTICLES.get(named_format(given)))
        if wrong:
            refuse(wrong)
    if args.make_input and is_url(args.input):
        refuse(
            f"--make-input writes a synthetic zarr array to a local path, and INPUT {args.input} is a URL; "
            f"give INPUT a local path"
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
