"""The command's output: a zarr group of OME-Zarr images, one per result, and
the record of the run that --resume compares with."""

import math
import os
import shutil

import numpy as np

from ...layout import COMPLETE, RECORD_KEY, SCALES, SCALES_UNIT
from ..errors import one_line
from ..formats.volume import EVERY_BYTE
from ..memory import estimated_bytes
from .chunks import remove_torn
from .compressors import DEFAULT_COMPRESSOR, compressor_named
from .disk_space import OutputSize, remove_partial
from .lock import LOCK, has_more_than_the_lock
from .ngff import SERIES, collection, create_image, levels_of
from .zarr_writes import DEFAULT_FORMAT, NOT_FOUND, PARTIAL, metadata_names, open_group, written_chunks

# The record's list of the entries of OUTPUT that its runs wrote.
WRITTEN = "written"


def how_output_meets_input(input_path, output_path):
    """'is', 'contains' or 'lies inside' if OUTPUT is INPUT, holds it or is held by it; else None.

    Links are followed, so that no path to the input can be written over.
    """
    given, written = os.path.realpath(input_path), os.path.realpath(output_path)
    if given == written:
        return "is"
    common = os.path.commonpath([given, written])
    return "contains" if common == written else "lies inside" if common == given else None


def planned_entries(output, plan, nifti_suffix):
    """The entries of OUTPUT that the run writes, which its record lists
    before it writes any: zarr's metadata, the results' images and their
    series (ngff.collection), and the pictures and NIfTI files named after them."""
    names = plan.output_names()
    files = [f"{name}.png" for name in names if output.quicklook]
    files += [name + nifti_suffix for name in nifti_names(plan) if output.nifti]
    files += plan.summary_files(output.quicklook)
    metadata = metadata_names(output.format)
    return sorted({*metadata, SERIES, *plan.computed_names(), *plan.measured_names(), *files})


def nifti_names(plan):
    """The results that --nifti writes: the float volumes (NIfTI's RGB is
    no OME-Zarr channel axis, and its viewers show a colour map of their own)."""
    return [name for name in plan.output_names() if not plan.image(name).channels]


def written_entries(path):
    """The entries of the folder OUTPUT at `path` that runs of tarvex-volume
    wrote, as their record lists them, but the lock. Ends the command,
    deleting nothing, where no run's record is there, it lists nothing, or
    the folder holds anything else (an image of the user's among them)."""
    if os.path.isfile(path):
        raise SystemExit(
            f"OUTPUT {path} is a file, not a zarr group that a run wrote, so it is not replaced; "
            f"choose an OUTPUT that does not exist yet"
        )
    try:
        record = open_group(path, "r").attrs.get(RECORD_KEY)
    except (*NOT_FOUND, ValueError, KeyError):
        record = None
    if not (isinstance(record, dict) and COMPLETE in record):
        raise SystemExit(
            f"{path} holds files that tarvex-volume did not write (it has no record of a run), so "
            f"nothing in it is replaced; choose an OUTPUT that does not exist yet"
        )
    listed = record.get(WRITTEN)
    if not (isinstance(listed, list) and all(isinstance(name, str) for name in listed)):
        raise SystemExit(
            f"{path}'s record of a run does not list what the run wrote (an older tarvex-volume made "
            f"it), so nothing in it is replaced; remove it yourself, or choose another OUTPUT"
        )
    # Names from the folder itself, never a path that the record holds.
    # Its metadata: 0.4's by name, as ever; 0.5's zarr.json as listed.
    ours = {*metadata_names("0.4"), LOCK, *listed}
    entries = sorted(os.listdir(path))
    others = [entry for entry in entries if entry not in ours and PARTIAL.sub("", entry) not in ours]
    if others:
        shown = ", ".join(others[:5]) + (f" and {len(others) - 5} more" if len(others) > 5 else "")
        raise SystemExit(
            f"{path} is an output of tarvex-volume, but it also holds {shown}, which tarvex-volume "
            f"did not write; move them out of it first, or choose another OUTPUT"
        )
    return [entry for entry in entries if entry != LOCK]


def stored_run(path, record, plan, compressor, ngff_format=DEFAULT_FORMAT):
    """The chunks of the output at `path` and whether it is complete, once the
    run it records is the one that `record`, `plan`, `compressor` and
    `ngff_format` (--format) describe; ends the command with what to give
    instead otherwise."""
    record = {**record, "compressor": compressor, "format": ngff_format}
    try:
        stored = dict(open_group(path, "r").attrs.get(RECORD_KEY, {}))
    except NOT_FOUND:
        stored = {}
    except ValueError as error:  # its .zgroup or .zattrs garbled
        raise SystemExit(
            f"{path} cannot be resumed: its zarr metadata cannot be read ({one_line(error)}), so nothing "
            f"tells that a run wrote it; move it away or remove it yourself, and run the command again"
        ) from None
    # Outputs from before --compressor existed were written with zarr's default.
    stored.setdefault("compressor", DEFAULT_COMPRESSOR)
    # And those from before --format in NGFF 0.4.
    stored.setdefault("format", DEFAULT_FORMAT)
    chunks = tuple(stored.pop("chunks", ()))
    complete = stored.pop(COMPLETE, None)
    # What the runs wrote, which any arguments add to.
    stored.pop(WRITTEN, None)
    # What the run found (vesselness's c) rather than what it was asked.
    found = {key: stored.pop(key) for key in plan.found() if key in stored}
    if complete is None or not chunks:
        raise SystemExit(
            f"{path} was not written by tarvex-volume, so it cannot be resumed; "
            f"choose an OUTPUT that does not exist yet"
        )
    # Outputs begun before every byte was fingerprinted recorded a sample of
    # the input's data, or nothing of it.
    if not str(stored.get("input_data", "")).startswith(EVERY_BYTE):
        raise SystemExit(
            f"{path} cannot be resumed: an older tarvex-volume began it and recorded at most a sample "
            f"of INPUT's data, so a change to the input could not be told and resuming "
            f"might mix two inputs; compute it afresh into a new OUTPUT"
        )
    if stored["input_data"] != record["input_data"] and stored.get("input") == record["input"]:
        raise SystemExit(
            f"{path} cannot be resumed: INPUT {record['input']} holds other data than when it was "
            f"begun (its metadata or its stored bytes have changed), and resuming would mix the two; "
            f"pass --overwrite to compute it afresh from the input as it is"
        )
    differences = resume_differences(stored, record, plan.recorded(), plan.width_entries())
    if differences:
        raise SystemExit(
            f"{path} cannot be resumed with these arguments: {'; '.join(differences)}. "
            f"Give the arguments it was written with, or pass --overwrite to replace it"
        )
    plan.check_found(found, record, path)
    return chunks, complete


def resume_differences(stored, record, recorded, widths=None):
    """Each entry in which the stored run's `record` and this one's differ,
    once, as "--option was A, now B" in the arguments' own spelling;
    `recorded` names the option or fact of each entry, `widths` the entries
    of widths with the entry of their unit (by default the Hessian's)."""
    widths = widths or {SCALES: SCALES_UNIT}
    keys = [*recorded, *sorted((set(stored) | set(record)) - set(recorded))]
    differing = [key for key in keys if stored.get(key) != record.get(key) and key != "input_data"]
    for key, unit in widths.items():
        if key in differing and unit in differing:
            differing.remove(unit)  # the widths say it, each with its unit
    return [
        f"{recorded.get(key, key)} was {spelt(key, stored, widths)}, now {spelt(key, record, widths)}"
        for key in differing
    ]


def spelt(key, record, widths=None):
    """The entry `key` of `record` as its option is written: 1.5mm for the
    widths [[1.5, 1.5, 1.5]] in mm (an entry of `widths`, by default the
    Hessian's scales), 3,3,3 for a list, "not given" for a flag off."""
    widths = widths or {SCALES: SCALES_UNIT}
    value = record.get(key)
    if key in widths and value:
        unit = record.get(widths[key]) or ""
        scales = value if isinstance(value[0], list) else [value]
        return " and ".join(spelt_value(s[:1] if len(set(s)) == 1 else s) + unit for s in scales)
    return spelt_value(value)


def spelt_value(value):
    if value is None or value == []:
        return "none"
    if isinstance(value, bool):
        return "given" if value else "not given"
    if isinstance(value, float):
        # Short as given, but never rounded into another value's spelling.
        return f"{value:g}" if float(f"{value:g}") == value else repr(value)
    if isinstance(value, list):
        return ",".join(spelt_value(v) for v in value)
    if isinstance(value, dict):
        return ", ".join(f"{name} {spelt_value(v)}" for name, v in value.items())
    return str(value)


def linked_folders(path, names):
    """The folders of the images `names` in OUTPUT at `path`, and of their
    levels, that are links: the chunks of a resumed run would go through them."""
    found = []
    for name in names:
        image = os.path.join(path, name)
        found += [image] if os.path.islink(image) else []
        if os.path.isdir(image) and not os.path.islink(image):
            with os.scandir(image) as levels:
                found += [level.path for level in levels if level.is_symlink()]
    return found


def resumed_chunks(output, record, plan, shape, budget, workers):
    """The chunks of the output that a resumed run finishes, once its record is
    the run's and, unless complete, they fit each worker's share of `budget`;
    ends the command with what to give instead otherwise."""
    chunks, complete = stored_run(output.path, record, plan, output.compressor, output.format)
    linked = linked_folders(output.path, plan.computed_names() + plan.measured_names())
    if linked and not complete:
        raise SystemExit(
            f"{output.path} cannot be resumed: {linked[0]} is a link to {os.readlink(linked[0])}, and a run "
            f"writes only into folders of its own, never through a link; put that folder itself in its "
            f"place, then resume"
        )
    group = open_group(output.path, "r")
    for name in plan.computed_names() + plan.measured_names():
        array = group.get(f"{name}/0")
        found = (array.shape, written_chunks(array), array.dtype) if hasattr(array, "shape") else None
        image = plan.image(name)
        own = image.shape(min(c, n) for c, n in zip(chunks, shape))
        if found != (image.shape(shape), own, np.dtype(image.dtype)):
            said = "is missing" if found is None else f"is {found[0]} {found[2]} in chunks of {found[1]}"
            recorded = f"{image.shape(shape)} {image.dtype} in chunks of {image.shape(chunks)}"
            raise SystemExit(
                f"{output.path} cannot be resumed: its record does not match its arrays ({name}/0 "
                f"{said}; the record says {recorded}); pass --overwrite to compute it afresh"
            )
    need = math.ceil(estimated_bytes(chunks, shape, plan, output.format) / 2**20)
    if not complete and need > budget.per_worker(workers):
        raise SystemExit(
            f"{output.path} was written in chunks of {chunks}, which need about {need} MiB per "
            f"worker, more than --memory-mib {budget.mib:g} gives each; pass --memory-mib "
            f"{budget.giving(need, workers)} or more to resume it, or --overwrite to start "
            f"afresh in chunks that fit"
        )
    return chunks


def output_size(output, plan, shape, chunks, nifti_suffix):
    """The largest that the run's OUTPUT (an OutputRequest) grows to, and what it has yet to write."""
    names = plan.computed_names() + plan.measured_names()
    nbytes = 352 + math.prod(shape) * 4
    if nifti_suffix.endswith(".gz"):
        # zlib bounds deflate at 5 bytes more per 16 KiB given, and gzip adds a header and a trailer.
        nbytes += 5 * -(-nbytes // 2**14) + 64
    nifti = {name + nifti_suffix: nbytes for name in nifti_names(plan)} if output.nifti else {}
    return OutputSize(output.path, names, shape, chunks, nifti, output.format)


def open_output(output, record, plan, source, chunks, voxel_size, nifti_suffix):
    """The output group, the full-resolution array of what the run computes
    and then measures (plan.computed_names() + plan.measured_names()), and
    its OutputSize, which says whether it fits: created afresh in `chunks`
    with the run's `record`, or reopened to finish it (output.resuming: its
    record is checked already, and `chunks` are its own); `voxel_size` goes
    into the images' metadata, `nifti_suffix` names the --nifti files."""
    space = output_size(output, plan, source.shape, chunks, nifti_suffix)
    path = output.path
    planned = planned_entries(output, plan, nifti_suffix)
    if output.resuming:
        group = open_group(path, "r+")
        # Listed before they are written: --overwrite replaces only what is.
        stored = group.attrs[RECORD_KEY]
        listed = stored.get(WRITTEN)
        if isinstance(listed, list) and not set(planned) <= set(listed):
            group.attrs[RECORD_KEY] = {**stored, WRITTEN: sorted({*listed, *planned})}
        # What a run stopped mid-write left behind counts against the free space.
        remove_partial(path)
        names = plan.computed_names() + plan.measured_names()
        for level in [level for name in names for level in levels_of(group[name])]:
            remove_torn(level)
        arrays = [group[name]["0"] for name in names]
        if not group.attrs[RECORD_KEY][COMPLETE]:
            space.check(output.force)
        return group, arrays, space
    # Checked again under the lock: only what a run wrote is replaced, and
    # the lock stays, which zarr's mode "w" would remove with the rest.
    replaced = written_entries(path) if has_more_than_the_lock(path) else []
    space.check(output.force, bool(replaced))
    for name in replaced:
        entry = os.path.join(path, name)
        (shutil.rmtree if os.path.isdir(entry) and not os.path.islink(entry) else os.unlink)(entry)
    group = open_group(path, "w-", output.format)
    # Marked incomplete before the first chunk is written; missing chunks
    # read as NaN, never as plausible values.
    group.attrs[RECORD_KEY] = {
        **record,
        "compressor": output.compressor,
        "format": output.format,
        "chunks": list(chunks),
        WRITTEN: planned,
        COMPLETE: False,
    }
    codec = compressor_named(output.compressor)
    targets = [
        create_image(group, name, source.shape, chunks, voxel_size, source.axes, codec, plan.image(name))[0]
        for name in plan.computed_names() + plan.measured_names()
    ]
    collection(group, plan.output_names(), path)
    return group, targets, space
