"""napari's reader of tarvex-volume's outputs: OUTPUT, one of its results
OUTPUT/NAME, or a result's NIfTI OUTPUT/NAME.nii[.gz]. Every result is a
layer named after it at its voxel size, all its levels as lazy dask arrays.

Whether a path is an output is told from the metadata files alone, so that
napari's asking about every path it opens stays cheap; any other path gets
None and goes to the other readers."""

import json
import os

from .. import layout
from .looks import appearance

# About this many voxels along each axis of the view that the limits come from.
COARSE_EDGE = 64


def _attrs(folder):
    """A zarr group's or array's attributes, or None if it has none."""
    try:
        with open(os.path.join(folder, ".zattrs")) as f:
            attrs = json.load(f)
    except (OSError, ValueError):
        return None
    return attrs if isinstance(attrs, dict) else None


def _record(folder):
    """tarvex-volume's record of the run whose OUTPUT is `folder`, or None."""
    return layout.record_of(_attrs(folder) or {})


def _is_image(folder):
    return bool((_attrs(folder) or {}).get("multiscales"))


def _nifti_name(path):
    """NAME of a file NAME.nii or NAME.nii.gz, or None."""
    return layout.nifti_name(os.path.basename(path))


def located(path):
    """(OUTPUT, [(NAME, its path), ...]) of what `path` opens, or None if it
    is not a tarvex-volume output, one of its results or a result's NIfTI."""
    if not isinstance(path, (str, os.PathLike)):
        return None
    path = os.path.normpath(os.path.abspath(os.fspath(path)))
    if os.path.isdir(path) and _record(path) is not None:
        listed = [m.get("name") for m in _attrs(path).get("multiscales", []) if isinstance(m, dict)]
        # Outputs written before OUTPUT listed its results: every image inside.
        names = [n for n in listed if isinstance(n, str)] or sorted(os.listdir(path))
        found = [(n, os.path.join(path, n)) for n in names if _is_image(os.path.join(path, n))]
        return (path, found) if found else None
    parent = os.path.dirname(path)
    if _record(parent) is None:
        return None
    if os.path.isdir(path) and _is_image(path):
        return parent, [(os.path.basename(path), path)]
    name = _nifti_name(path)
    if name is not None and os.path.isfile(path):
        return parent, [(name, path)]
    return None


def _transforms(transforms):
    """(scale, translate) of a list of NGFF coordinate transformations."""
    scale, translate = None, None
    for transform in transforms or []:
        if transform.get("type") == "scale":
            scale = [float(v) for v in transform["scale"]]
        elif transform.get("type") == "translation":
            translate = [float(v) for v in transform["translation"]]
    return scale, translate


def _zarr_layer(folder, name):
    """(levels as dask arrays, layer options) of an OME-Zarr result."""
    import dask.array as da

    (multiscale,) = _attrs(folder)["multiscales"][:1]
    datasets = multiscale["datasets"]
    levels = [da.from_zarr(folder, component=d["path"]) for d in datasets]
    scale, translate = _transforms(datasets[0].get("coordinateTransformations"))
    # The whole image's transformations apply after each level's own.
    outer_scale, outer_translate = _transforms(multiscale.get("coordinateTransformations"))
    options = {"name": name}
    if scale or outer_scale:
        options["scale"] = [a * b for a, b in zip(scale or [1.0] * 3, outer_scale or [1.0] * 3)]
    if translate or outer_translate:
        factor = outer_scale or [1.0] * 3
        options["translate"] = [
            a * f + b for a, f, b in zip(translate or [0.0] * 3, factor, outer_translate or [0.0] * 3)
        ]
    units = [axis.get("unit") for axis in multiscale.get("axes", [])]
    if units and all(isinstance(u, str) for u in units):
        options["units"] = units
    return levels, options


def _nifti_layer(path, name):
    """(the volume as one level, layer options) of a NIfTI result: memory-mapped
    if uncompressed; a compressed file is read once, since it cannot be read
    at random."""
    import nibabel
    import numpy as np

    image = nibabel.load(path)
    volume = np.asanyarray(image.dataobj)
    options = {"name": name, "scale": [float(z) for z in image.header.get_zooms()[:3]]}
    # NGFF's name of NIfTI's unit, which napari's units take.
    unit = layout.ngff_unit(image.header.get_xyzt_units()[0])
    if unit:
        options["units"] = [unit] * 3
    return [volume], options


def _coarse(levels):
    """The values of the coarsest level, or of a strided view of a single one."""
    import numpy as np

    coarsest = levels[-1]
    step = max(1, max(coarsest.shape) // COARSE_EDGE) if len(levels) == 1 else 1
    return np.asarray(coarsest[::step, ::step, ::step])


def layer_data(name, path, record, visible=True):
    """napari's layer data tuple of the result `name` at `path`."""
    opened = _nifti_layer if _nifti_name(path) is not None and os.path.isfile(path) else _zarr_layer
    levels, options = opened(path, name)
    options.update(appearance(name, _coarse(levels), layout.scale_widths(record)))
    options["metadata"] = {layout.RECORD_KEY: record, "path": path}
    options["visible"] = visible
    if len(levels) > 1:
        return levels, dict(options, multiscale=True), "image"
    return levels[0], options, "image"


def shown_first(names, record):
    """The result shown on opening, the others hidden: the first measure, else the first result."""
    measures = [m for m in record.get(layout.MEASURES_WRITTEN) or [] if m in layout.MEASURES and m in names]
    return measures[0] if measures else names[0]


def read(path):
    """The layers of `path`, which located() accepts."""
    paths = path if isinstance(path, list) else [path]
    layers = []
    for one in paths:
        output, results = located(one)
        record = _record(output)
        names = [n for n, _ in results]
        shown = shown_first(names, record)
        layers += [layer_data(n, p, record, visible=n == shown) for n, p in results]
    return layers


def get_reader(path):
    """napari's reader hook: read() if every path is a tarvex-volume output
    or a result of one, else None, so that other readers take it."""
    paths = path if isinstance(path, list) else [path]
    if not paths or any(located(p) is None for p in paths):
        return None
    return read
