"""The run itself: the analyses' results of the first pass, those of the
second from the stored results of the first, only the chunks that the
output lacks, the coarser levels, and the pictures and NIfTI files, on the
run's workers."""

import contextlib
import functools
import math
import os
import shutil
import signal
import threading

import dask
import numpy as np

from .. import background
from ..layout import COMPLETE, RECORD_KEY, nifti_suffix
from . import workers
from .errors import Interrupted, Refused, Stopped
from .formats.nifti import decompressed
from .memory import chunks_within, estimated_bytes
from .output import lock
from .output.chunks import chunk_counts, missing_stores, stored_result
from .output.disk_space import is_full, remove_partial
from .output.group import nifti_names, open_output, resumed_chunks
from .output.ngff import coarser_levels, halving
from .output.nifti import write_nifti
from .progress import run_with_progress
from .quicklook import input_affine, write_quicklook
from .request import INPUT_COPY, MASK_COPY
from .synthetic import make_input


def zeroed_input(inputs, source, mask, chunks):
    """Where the voxels are inside (None without a mask or background), and the
    volume in `chunks`, with those outside set to 0: the library's rule,
    each block reading its margin-extended region from the files itself."""
    below = inputs.background_below
    if mask is None and below is None:
        return None, source.volume(chunks)
    masking = mask.regions(chunks) if mask is not None else None
    return background.inside_and_zeroed(source.regions(chunks), masking, below)


def halting():
    """A function that ends the run from any thread, with the line it is
    given, and the lines given it: it interrupts the main thread as SIGINT
    does, which compute() then reports as that line. For what the main
    thread, waiting on the workers, would not hear of: OUTPUT removed, its
    lock taken, the batch system refusing the jobs. The first line is the
    one said; a caller that may call it before the signal can be heard (a
    local cluster starts with SIGINT ignored) calls it again."""
    said, sent = [], []
    guard = threading.Lock()

    def halt(line):
        with guard:
            if not said:
                said.append(line)
            if sent or signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
                return
            sent.append(True)
        # Called as early as the cluster's start, before quiet_failing is on the stack.
        workers.quiet()
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    return halt, said


def quiet_failing(failure, *_):
    """Run first as the run's stack closes: its cluster quiet if the run
    failed, since what a cluster closed early says (a peer's connection cut,
    a listener closing under a new one) is noise beside the run's one line."""
    if failure is not None:
        workers.quiet()


def compute(run):
    """The run, on its cluster: returns the command's status. A signal that
    stops it raises Interrupted, and a full disk ends it with what to free,
    each said once the workers have stopped writing; a fault found beside
    the run (halting) is Refused."""
    halt, said = halting()
    output, plan = run.output, run.plan
    opened = {}
    try:
        with contextlib.ExitStack() as stack:
            stack.enter_context(lock.held(output.path, output.break_lock, halt))
            client = workers.start(run.cluster, stack, halt)
            stack.push(quiet_failing)
            count = run.cluster.jobs if run.cluster.batch else len(client.scheduler_info()["workers"]) or 1
            source = run.input.source
            if source is None:
                shape = run.input.make_shape
                chunks = chunks_within(
                    run.cluster.budget, shape, plan, shape, count, run.chunk_edge, output.format
                )
                make_input(run.input.path, shape, chunks, run.input.seed)
                source = run.input.opened()
            print(f"reading {source.describe()}", flush=True)
            data = run.input.data or source.fingerprint()
            record = plan.record(run.input.path, source, data)
            if output.resuming:
                # Its stored chunks, whatever the budget would choose now; checked
                # by the front door unless the input was only written now.
                chunks = output.chunks or resumed_chunks(
                    output, record, plan, source.shape, run.cluster.budget, count
                )
            else:
                budget = run.cluster.budget
                chunks = chunks_within(
                    budget, source.shape, plan, source.chunks, count, run.chunk_edge, output.format
                )
            suffix = nifti_suffix(run.input.path)
            group, targets, space = open_output(output, record, plan, source, chunks, run.voxel_size, suffix)
            opened.update(targets=targets, chunks=chunks, space=space)
            return finish(run, count, source, data, group, targets, chunks)
    except (Stopped, KeyboardInterrupt) as stopped:
        if said:
            raise Refused(said[0]) from None
        if isinstance(stopped, KeyboardInterrupt):
            raise
        if not opened:
            raise Interrupted(stopped.signum) from None
        missing, total = chunk_counts(opened["targets"], opened["chunks"])
        raise Interrupted(stopped.signum, total - missing, total) from None
    except OSError as error:
        if not (is_full(error) and opened):
            raise
        # The workers' unfinished writes go first: they count as free.
        remove_partial(output.path)
        raise SystemExit(opened["space"].full_disk_report(error)) from None


def finish(run, count, source, data, group, targets, chunks):
    """What is left of the run once its output is open: 0 when complete."""
    output = run.output
    if group.attrs[RECORD_KEY][COMPLETE]:
        print(f"{output.path} is already complete; nothing to do")
        return 0
    source, mask, copies = read_at_random(run, source, data)
    inside, volume = zeroed_input(run.input, source, mask, chunks)
    describe_work(run, count, source, volume, chunks)
    # A fresh run writes the first coarser level with the full resolution,
    # from each chunk in memory; a resumed one reads it all back.
    inline = not output.resuming and halving(chunks)
    compute_passes(run, group, targets, volume, inside, chunks, inline)
    stored = functools.partial(stored_result, group)
    run.plan.summarise(stored, group, output.path, output.quicklook)
    # The other overviews, from the stored level before: rewritten whole
    # on --resume, as they cost one more read of the results and a
    # seventh of their size written.
    print("writing the coarser levels", flush=True)
    names = run.plan.output_names()
    first = 2 if inline else 1
    run_with_progress(
        dask.delayed(len)([task for name in names for task in coarser_levels(group[name], first)])
    )
    write_files(run, group)
    mark_complete(run, group, targets, chunks, copies)
    return 0


def read_at_random(run, source, data):
    """The input and the mask as they can be read at random: a compressed
    file is first copied into a zarr array beside OUTPUT, in one pass, unless
    a copy of the input whose fingerprint is `data` is there. Also the
    copies, which only are removed at the end."""
    output, budget = run.output, run.cluster.budget
    copies = []
    if source.compressed:
        copies.append(output.beside(INPUT_COPY))
        print(f"decompressing {run.input.path} into {copies[-1]}, in one pass", flush=True)
        source = decompressed(source, copies[-1], budget.mib * 2**20, data)
    mask = run.input.mask
    if mask is not None and mask.compressed:
        copies.append(output.beside(MASK_COPY))
        mask = decompressed(mask, copies[-1], budget.mib * 2**20, mask.fingerprint())
    return source, mask, copies


def describe_work(run, count, source, volume, chunks):
    plan, budget = run.plan, run.cluster.budget
    extra = math.prod(c + 2 * m for c, m in zip(chunks, plan.margin)) / math.prod(chunks) - 1
    estimate = estimated_bytes(chunks, source.shape, plan, run.output.format) / 2**20
    print(
        f"computing {', '.join(plan.output_names())} of {source.shape} in chunks of {chunks} on "
        f"{count} worker(s): {volume.npartitions} blocks, the margins read {extra:.1%} extra, "
        f"about {estimate:.0f} MiB per worker of {budget.per_worker(count):.0f}",
        flush=True,
    )


def compute_passes(run, group, targets, volume, inside, chunks, inline):
    """Stores the chunks that OUTPUT lacks of the first pass's results, then
    of the second's, from the stored results of the first (vesselness needs
    the largest S over the whole volume first); NaN where `inside` is False."""
    plan, output = run.plan, run.output
    results = plan.results(volume)
    if inside is not None:
        results = [outside_blanked(result, inside) for result in results]
    first_levels = plan.output_names() if inline else ()
    if output.resuming:
        missing, total = chunk_counts(targets, chunks)
        print(f"resuming: {missing} of {total} output chunks are missing", flush=True)
    # One store for all results, so that they share each read of an input
    # chunk and each chunk's Hessian; the blocks are the store's chunks, so
    # no two writers touch one chunk and no lock is needed.
    store = missing_stores(results, plan.computed_names(), group, chunks, first_levels)
    if store is not None:
        run_with_progress(store)
    if plan.measured_names():
        print(f"measuring {', '.join(plan.measured_names())}", flush=True)
        measured = plan.measures(functools.partial(stored_result, group), group, inside)
        later = missing_stores(measured, plan.measured_names(), group, chunks, first_levels)
        if later is not None:
            run_with_progress(later)


def outside_blanked(result, inside):
    """A result NaN where the voxels are outside, a picture's channels 0 there."""
    if result.dtype.kind == "f":
        return background.nan_outside(result, inside)
    return np.where(inside, result, result.dtype.type(0))


def write_files(run, group):
    """The pictures of --quicklook and the NIfTI files of --nifti."""
    output, names = run.output, run.plan.output_names()
    affine = input_affine(run.input) if output.quicklook else None
    for name in names if output.quicklook else ():
        said = run.plan.image(name).said
        write_quicklook(group[name], os.path.join(output.path, f"{name}.png"), affine, said)
    suffix = nifti_suffix(run.input.path)
    for name in nifti_names(run.plan) if output.nifti else ():
        path = os.path.join(output.path, name + suffix)
        budget = run.cluster.budget.mib * 2**20
        write_nifti(group[name]["0"], run.input.path, path, budget, input_affine(run.input))


def mark_complete(run, group, targets, chunks, copies):
    """OUTPUT marked complete, only with every chunk of every result stored;
    then the results kept for the second pass only and the copies removed."""
    output, plan = run.output, run.plan
    missing, total = chunk_counts(targets, chunks)
    if missing:
        raise SystemExit(
            f"{output.path} lacks {missing} of its {total} chunks after the run, so it stays marked "
            f"incomplete; run the same command with --resume to compute them"
        )
    group.attrs[RECORD_KEY] = {**group.attrs[RECORD_KEY], COMPLETE: True}
    for name in plan.scratch_names():
        shutil.rmtree(os.path.join(output.path, name))
    for copy in copies:
        shutil.rmtree(copy)
    names, suffix = plan.output_names(), nifti_suffix(run.input.path)
    print(
        f"wrote {', '.join(f'{output.path}/{name}' for name in names)}, each an OME-Zarr "
        f"image: its full resolution at /0, coarser levels at /1 to /{len(group[names[0]]) - 1}"
        + (f"; pictures at {output.path}/NAME.png" if output.quicklook else "")
        + (f"; NIfTI at {output.path}/NAME{suffix}" if output.nifti else "")
    )
