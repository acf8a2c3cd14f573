"""zarr arrays and OME-Zarr images: a level's array, its axes and its voxel
size from the multiscales metadata."""

import os

import zarr

from ...layout import UNITS, unit_of
from ..errors import Damaged, Refused


def _open_zarr(path, level):
    try:
        node = zarr.open(path, mode="r")
    except (zarr.errors.PathNotFoundError, ValueError) as error:
        raise Refused(f"{path} is not a zarr array or group ({error}); give a 3-D volume") from None
    if isinstance(node, zarr.Array):
        if level is not None:
            raise Refused(f"--level picks a resolution level of an OME-Zarr image; {path} is a zarr array")
        no_fill_value(path, node)
        return "zarr array", [], None, node.chunks, None, node
    multiscales = node.attrs.get("multiscales")
    if not multiscales:
        arrays = sorted(node.array_keys())
        raise Refused(
            f"{path} is a zarr group without OME-Zarr multiscales; give one of its arrays"
            + (f": {', '.join(os.path.join(path, a) for a in arrays)}" if arrays else "")
        )
    image = multiscales[0]
    datasets = image["datasets"]
    level = level or 0
    if not 0 <= level < len(datasets):
        raise Refused(f"--level {level}: {path} has levels 0 to {len(datasets) - 1}")
    array = node[datasets[level]["path"]]
    no_fill_value(path, array)
    axes = [a if isinstance(a, dict) else {"name": a} for a in image.get("axes", [])]
    if len(axes) != array.ndim:
        axes = [{"name": n} for n in "tczyx"[-array.ndim :]]
    names = [a["name"] for a in axes]
    space = [i for i, a in enumerate(axes) if a.get("type") == "space" or a["name"] in ("x", "y", "z")]
    scale = [1.0] * array.ndim
    for transforms in (
        datasets[level].get("coordinateTransformations", []),
        image.get("coordinateTransformations", []),
    ):
        for transform in transforms:
            if transform.get("type") == "scale":
                scale = [a * b for a, b in zip(scale, transform["scale"])]
    units = [unit_of(axes[i].get("unit")) for i in space]
    if None in units or not units:
        voxel_size = (tuple(scale), None)
    else:
        # One unit for all axes: the smallest of theirs.
        unit = min(units, key=UNITS.get)
        factors = {i: 10.0 ** (UNITS[u] - UNITS[unit]) for i, u in zip(space, units)}
        voxel_size = (tuple(s * factors.get(i, 1.0) for i, s in enumerate(scale)), unit)
    kind = f"OME-Zarr image, level {level} of {len(datasets)}"
    return kind, names, space, array.chunks, voxel_size, array


def no_fill_value(path, array):
    """Refuses an array with chunks missing and no fill value, which zarr reads
    as whatever memory held; with one, they read as it, as zarr means them to."""
    if array.fill_value is None and array.nchunks_initialized < array.nchunks:
        what = f"array {array.path} of {path}" if array.path else f"the zarr array {path}"
        raise Damaged(
            f"{array.nchunks - array.nchunks_initialized} of the {array.nchunks} chunks of {what} are "
            f"missing and it has no fill value, so zarr would read them as whatever memory held; restore "
            f'the missing chunk files, or set the value they stand for as "fill_value" in its .zarray'
        )
