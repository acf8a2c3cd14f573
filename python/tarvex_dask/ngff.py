"""Results as OME-Zarr (NGFF 0.4) images, which viewers open at their voxel
size: OUTPUT/<name>/0 at full resolution, coarser levels beside it, and the
multiscales metadata that names their axes, unit and scale."""

import dask.array as da
import numpy as np

# NGFF spells units out, as UDUNITS-2 names them.
NGFF_UNITS = {"m": "meter", "cm": "centimeter", "mm": "millimeter", "um": "micrometer", "nm": "nanometer"}
# Coarser levels until the largest axis is this short, and at least two of them.
OVERVIEW_EDGE = 256
MIN_COARSER = 2


def level_shapes(shape):
    """Each level's shape: every axis halved, rounded up, from the one before."""
    shapes = [tuple(shape)]
    while len(shapes) < 1 + MIN_COARSER or max(shapes[-1]) > OVERVIEW_EDGE and max(shapes[-1]) > 1:
        shapes.append(tuple((n + 1) // 2 for n in shapes[-1]))
    return shapes


def multiscales(name, levels, voxel_size, axes):
    """The image's metadata; `voxel_size` is (sizes, unit or None) along `axes`,
    or None for voxels."""
    sizes, unit = voxel_size or ((1.0, 1.0, 1.0), None)
    axes = [dict(name=a, type="space", **({"unit": NGFF_UNITS[unit]} if unit else {})) for a in axes]
    datasets = [
        {
            "path": str(level),
            "coordinateTransformations": [{"type": "scale", "scale": [s * 2**level for s in sizes]}],
        }
        for level in range(levels)
    ]
    return [{"version": "0.4", "name": name, "axes": axes, "datasets": datasets}]


def create_image(group, name, shape, chunks, voxel_size, axes=("z", "y", "x")):
    """The image's levels, empty: missing chunks read as NaN, never as plausible values."""
    image = group.create_group(name)
    shapes = level_shapes(shape)
    arrays = [
        image.create_dataset(
            str(level),
            shape=level_shape,
            chunks=tuple(min(c, n) for c, n in zip(chunks, level_shape)),
            dtype=np.float32,
            fill_value=np.nan,
            write_empty_chunks=True,
            dimension_separator="/",
        )
        for level, level_shape in enumerate(shapes)
    ]
    image.attrs["multiscales"] = multiscales(name, len(shapes), voxel_size, axes)
    return arrays


def levels_of(image):
    return [image[dataset["path"]] for dataset in image.attrs["multiscales"][0]["datasets"]]


def coarser_levels(image):
    """The lazy coarser levels, each every second voxel of the one before, and
    their arrays: a subsample, not a mean, keeps every value one the result
    holds (an eigenvalue, a scale) and a NaN outside a mask a NaN."""
    levels = levels_of(image)
    sources, targets = [], []
    finer = da.from_zarr(levels[0])
    for level in levels[1:]:
        finer = finer[::2, ::2, ::2].rechunk(level.chunks)
        sources.append(finer)
        targets.append(level)
    return sources, targets
