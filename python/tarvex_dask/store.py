"""The command's input and output: the volume read, the zarr group written and what it holds."""

import os
import re
import shutil

import numpy as np
import zarr


def how_output_meets_input(input_path, output_path):
    """'is', 'contains' or 'lies inside' if OUTPUT is INPUT, holds it or is held by it; else None.

    Links are followed, so that no path to the input can be written over.
    """
    given, written = os.path.realpath(input_path), os.path.realpath(output_path)
    if given == written:
        return "is"
    common = os.path.commonpath([given, written])
    return "contains" if common == written else "lies inside" if common == given else None


# The option or fact that each entry of the stored record comes from.
RECORDED = {
    "input": "INPUT",
    "input_shape": "the input's shape",
    "input_dtype": "the input's dtype",
    "input_volume": "the volume read (--level, --select)",
    "filters": "--filter",
    "kernel": "--kernel",
    "hessian_sigma": "--hessian",
    "hessian_unit": "the unit of --hessian",
    "spacing": "the voxel size in that unit",
    "vectors": "--vectors",
}


def stored_chunks(array):
    """The chunk indices that the array holds in its store."""
    pattern = re.compile(r"^(\d+)\.(\d+)\.(\d+)$")
    names = zarr.storage.listdir(array.store, array.path)
    return {tuple(int(i) for i in match.groups()) for match in map(pattern.match, names) if match}


def open_output(args, plan, source, chunks):
    """The output group and its arrays, created afresh or reopened for --resume."""
    record = plan.record(args.input, source)
    if args.resume and os.path.exists(args.output):
        group = zarr.open_group(args.output, mode="r+")
        stored = dict(group.attrs.get("tarvex", {}))
        chunks = tuple(stored.pop("chunks", ()))
        complete = stored.pop("complete", None)
        if complete is None or not chunks:
            raise SystemExit(
                f"{args.output} was not written by tarvex-volume, so it cannot be resumed; "
                f"pass --overwrite to replace it"
            )
        differences = [
            f"{RECORDED.get(key, key)} was {stored.get(key)!r}, now {record.get(key)!r}"
            for key in [*RECORDED, *sorted(set(stored) | set(record) - set(RECORDED))]
            if stored.get(key) != record.get(key)
        ]
        if differences:
            raise SystemExit(
                f"{args.output} cannot be resumed with these arguments: {'; '.join(differences)}. "
                f"Give the arguments it was written with, or pass --overwrite to replace it"
            )
        return group, [group[name] for name in plan.outputs()], chunks
    if os.path.exists(args.output):
        shutil.rmtree(args.output)
    group = zarr.open_group(args.output, mode="w")
    # Marked incomplete before the first chunk is written; missing chunks
    # read as NaN, never as plausible values.
    group.attrs["tarvex"] = {**record, "chunks": list(chunks), "complete": False}
    targets = [
        group.create_dataset(
            name,
            shape=source.shape,
            chunks=chunks,
            dtype=np.float32,
            fill_value=np.nan,
            write_empty_chunks=True,
        )
        for name in plan.outputs()
    ]
    return group, targets, chunks
