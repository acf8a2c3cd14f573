"""The command's output: a zarr group of OME-Zarr images, one per result, and
the record of the run that --resume compares with."""

import os
import shutil

import zarr

from .ngff import create_image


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
    "mode": "--mode",
    "mask": "--mask or --background-below",
    "measures": "--measure",
    "eigenvalues": "eigenvalues in --measure",
    "normalize": "--normalize",
    "vesselness": "--alpha, --beta, --c or --dark",
}


def stored_chunks(array):
    """The chunk indices that the array holds in its store, whose keys nest as
    Z/Y/X; the temporary files of chunks being written start with a dot."""
    root = os.path.join(array.store.path, array.path)

    def numbered(path, directories):
        with os.scandir(path) as entries:
            return [
                (int(e.name), e.path)
                for e in entries
                if e.name.isdigit() and e.is_dir(follow_symlinks=False) == directories
            ]

    if not os.path.isdir(root):
        return set()
    return {
        (z, y, x)
        for z, z_path in numbered(root, True)
        for y, y_path in numbered(z_path, True)
        for x, _ in numbered(y_path, False)
    }


def open_output(args, plan, source, chunks, voxel_size):
    """The output group and the full-resolution array of what the run computes
    and then measures (plan.computed() + plan.measured()), created afresh or
    reopened for --resume; `voxel_size` goes into the images' metadata."""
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
        return group, [group[name]["0"] for name in plan.computed() + plan.measured()], chunks
    if os.path.exists(args.output):
        shutil.rmtree(args.output)
    group = zarr.open_group(args.output, mode="w")
    # Marked incomplete before the first chunk is written; missing chunks
    # read as NaN, never as plausible values.
    group.attrs["tarvex"] = {**record, "chunks": list(chunks), "complete": False}
    targets = [
        create_image(group, name, source.shape, chunks, voxel_size, source.axes)[0]
        for name in plan.computed() + plan.measured()
    ]
    return group, targets, chunks
