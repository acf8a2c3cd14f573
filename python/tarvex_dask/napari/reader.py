"""napari's reader of tarvex-volume's outputs and of NIfTI scans: OUTPUT, one
of its results OUTPUT/NAME, a result's NIfTI OUTPUT/NAME.nii[.gz], or any
NIfTI file (the scan itself, say). Every result is a layer named after it at
its voxel size, all its levels as lazy dask arrays.

Whether a path is one of these is told from its name and the metadata files
alone, so that napari's asking about every path it opens stays cheap; any
other path gets None and goes to the other readers. What it accepts and then
cannot read, it names in one ValueError: napari shows the message. It opens
nothing outside OUTPUT, whatever names and paths OUTPUT's metadata give."""

import math
import os
import reprlib

from .. import layout
from .looks import appearance, plain_name

# About this many voxels along each axis of the view that the limits come from.
COARSE_EDGE = 64
REFUSER = "tarvex_dask.napari.reader.read()"
# The values of a damaged file quoted short in a message.
_REPR = reprlib.Repr()
_REPR.maxstring = _REPR.maxother = 40
_REPR.maxlist = _REPR.maxdict = 4
_REPR.maxlevel = 2
QUOTED = 60


def quoted(value):
    """A value of a damaged file, quoted in at most QUOTED characters."""
    text = _REPR.repr(value)
    return text if len(text) <= QUOTED else text[: QUOTED - 3] + "..."


def told(error):
    """What another library's error says, in one short line."""
    text = " ".join(str(error).split())
    return f"{type(error).__name__}: {text if len(text) <= 2 * QUOTED else text[: 2 * QUOTED - 3] + '...'}"


def unreadable(path, what):
    """The reader's refusal of `path`, saying what is wrong with it."""
    return ValueError(f"{REFUSER}: {path}: {what}")


def _attrs(folder):
    """A zarr group's attributes, NGFF 0.5's under "ome" among them, or None
    where no zarr group is there, or its attributes are unreadable."""
    import zarr

    try:
        attrs = dict(zarr.open_group(folder, mode="r").attrs)
    except Exception:  # zarr's errors of a missing or damaged group are of many kinds
        return None
    ome = attrs.get("ome")
    return {**attrs, **ome} if isinstance(ome, dict) else attrs


def _record(folder):
    """tarvex-volume's record of the run whose OUTPUT is `folder`, or None."""
    return layout.record_of(_attrs(folder) or {})


def _is_image(folder):
    return "multiscales" in (_attrs(folder) or {})


def _nifti_name(path):
    """NAME of a file NAME.nii or NAME.nii.gz, or None."""
    return layout.nifti_name(os.path.basename(path))


def located(path):
    """(OUTPUT, the result's path) of what `path` opens: (OUTPUT, None) for a
    whole output, (None, path) for a NIfTI file of no output; None if it is
    none of these. Never raises: napari asks about every path."""
    if not isinstance(path, (str, os.PathLike)):
        return None
    try:
        path = os.fspath(path)
        if not isinstance(path, str):
            return None
        path = os.path.normpath(os.path.abspath(path))
        parent = os.path.dirname(path)
        if os.path.isdir(path) and _record(path) is not None:
            return path, None
        if os.path.isdir(path) and _record(parent) is not None and _is_image(path):
            return parent, path
        if _nifti_name(path) is not None and os.path.isfile(path):
            return (parent if _record(parent) is not None else None), path
    except (OSError, ValueError):
        return None
    return None


def inside(folder, relative, what):
    """folder/relative, if `relative` is a relative path that stays inside
    `folder` (symbolic links followed); else the refusal that names it."""
    parts = relative.replace(os.sep, "/").split("/") if isinstance(relative, str) else []
    if not parts or os.path.isabs(relative) or any(p in ("", ".", "..") for p in parts) or "\0" in relative:
        raise unreadable(folder, f"{what} {quoted(relative)} is no relative path inside it")
    path = os.path.join(folder, *parts)
    if not os.path.realpath(path).startswith(os.path.join(os.path.realpath(folder), "")):
        raise unreadable(folder, f"{what} {quoted(relative)} leads outside it, by a symbolic link")
    return path


def listed(output):
    """[(NAME, its path)] of the results that OUTPUT's metadata lists, each inside it."""
    images = (_attrs(output) or {}).get("multiscales")
    if images is None:
        # Outputs written before OUTPUT listed its results: every image inside.
        names = sorted(n for n in os.listdir(output) if _is_image(os.path.join(output, n)))
    elif not isinstance(images, list):
        raise unreadable(output, f"its multiscales, {quoted(images)}, are not a list of named results")
    else:
        unnamed = [
            i for i, m in enumerate(images) if not (isinstance(m, dict) and isinstance(m.get("name"), str))
        ]
        if unnamed:
            entry = images[unnamed[0]]
            raise unreadable(output, f"its multiscales' entry {unnamed[0]}, {quoted(entry)}, names no result")
        names = [m["name"] for m in images]
    results = [(n, inside(output, n, "the result")) for n in names]
    for name, path in results:
        if not _is_image(path):
            raise unreadable(output, f"it lists the result {name!r}, which is no OME-Zarr image in it")
    if not results:
        raise unreadable(output, "it holds no results; run tarvex-volume into it again")
    return results


def _numbers(where, key, values, ndim, positive):
    """`values` as floats: a list of `ndim` finite numbers (positive ones if `positive`)."""
    if (
        not isinstance(values, list)
        or len(values) != ndim
        or not all(
            isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v) for v in values
        )
        or (positive and not all(v > 0 for v in values))
    ):
        kind = "positive finite numbers" if positive else "finite numbers"
        raise unreadable(where, f"its {key} is {quoted(values)}, where {ndim} {kind} belong")
    return [float(v) for v in values]


def _transforms(where, transforms, ndim):
    """(scale, translate) of a list of NGFF coordinate transformations, None where absent."""
    scale, translate = None, None
    if transforms is None:
        return scale, translate
    if not isinstance(transforms, list) or not all(isinstance(t, dict) for t in transforms):
        raise unreadable(
            where, f"its coordinateTransformations, {quoted(transforms)}, are not a list of objects"
        )
    for transform in transforms:
        if transform.get("type") == "scale":
            scale = _numbers(where, "scale", transform.get("scale"), ndim, positive=True)
        elif transform.get("type") == "translation":
            translate = _numbers(where, "translation", transform.get("translation"), ndim, positive=False)
    return scale, translate


def _array(path):
    """The zarr array at `path` as a dask array, or the refusal that names it."""
    import dask.array as da
    import zarr

    # What zarr 2 and zarr 3 raise where no array is there.
    missing = (FileNotFoundError, zarr.errors.ArrayNotFoundError, zarr.errors.ContainsGroupError)
    try:
        array = da.from_zarr(zarr.open_array(path, mode="r"))
    except missing:
        raise unreadable(path, "no zarr array is there; the output is damaged, write it again") from None
    except Exception as error:  # zarr's and its codecs' errors are of many kinds
        raise unreadable(path, f"not a readable zarr array ({told(error)})") from None
    if array.dtype.kind not in "biuf" or array.ndim == 0 or array.size == 0:
        raise unreadable(path, f"an array of {array.dtype} and shape {array.shape}, no volume to show")
    return array


def _channel_axis(axes, ndim):
    """The index of the image's one axis of type "channel" (the colour map's
    RGB), or None where its axes name none, or are not one per axis."""
    if not isinstance(axes, list) or len(axes) != ndim:
        return None
    channels = [i for i, a in enumerate(axes) if isinstance(a, dict) and a.get("type") == "channel"]
    return channels[0] if len(channels) == 1 else None


def _zarr_layer(folder, name):
    """([(path, level as a dask array)], layer options) of an OME-Zarr result;
    a channel axis moved last, where napari takes RGB."""
    import dask.array as da

    images = (_attrs(folder) or {}).get("multiscales")
    image = images[0] if isinstance(images, list) and images else None
    datasets = image.get("datasets") if isinstance(image, dict) else None
    if not isinstance(datasets, list) or not datasets or not all(isinstance(d, dict) for d in datasets):
        raise unreadable(folder, "its multiscales give no datasets; the output is damaged, write it again")
    levels = [(p, _array(p)) for p in (inside(folder, d.get("path"), "the dataset path") for d in datasets)]
    ndim = levels[0][1].ndim
    if any(level.ndim != ndim for _, level in levels):
        raise unreadable(folder, f"its levels have {[level.ndim for _, level in levels]} axes, not one count")
    scale, translate = _transforms(folder, datasets[0].get("coordinateTransformations"), ndim)
    # The whole image's transformations apply after each level's own.
    outer_scale, outer_translate = _transforms(folder, image.get("coordinateTransformations"), ndim)
    axes = image.get("axes")
    channel = _channel_axis(axes, ndim)
    # The space axes: all but the channel's.
    space = [i for i in range(ndim) if i != channel]
    options = {"name": name}
    if scale or outer_scale:
        full = [a * b for a, b in zip(scale or [1.0] * ndim, outer_scale or [1.0] * ndim)]
        options["scale"] = [full[i] for i in space]
    if translate or outer_translate:
        factor = outer_scale or [1.0] * ndim
        full = [
            a * f + b for a, f, b in zip(translate or [0.0] * ndim, factor, outer_translate or [0.0] * ndim)
        ]
        options["translate"] = [full[i] for i in space]
    units = (
        [layout.ngff_unit(axes[i].get("unit")) for i in space if isinstance(axes[i], dict)]
        if isinstance(axes, list) and len(axes) == ndim
        else []
    )
    if len(units) == len(space) and all(units):
        options["units"] = units
    if channel is not None:
        levels = [(p, da.moveaxis(level, channel, -1)) for p, level in levels]
    return levels, options


def _nifti_layer(path, name):
    """([(path, the volume)], layer options) of a NIfTI file: memory-mapped if
    uncompressed; a compressed file is read once, since it cannot be read at
    random. Its voxel size is in the header's unit, mm where it names none,
    as tarvex-volume takes it."""
    import nibabel
    import numpy as np

    try:
        image = nibabel.load(path)
        volume = np.asanyarray(image.dataobj)
        zooms = [float(z) for z in image.header.get_zooms()[: volume.ndim]]
        unit = layout.ngff_unit(layout.nifti_unit(image.header.get_xyzt_units()[0]))
    except Exception as error:  # nibabel's, gzip's and NumPy's errors are of many kinds
        raise unreadable(path, f"not a readable NIfTI file ({told(error)})") from None
    if volume.dtype.kind not in "biuf" or volume.ndim < 2 or volume.size == 0:
        raise unreadable(path, f"a volume of {volume.dtype} and shape {volume.shape}, none to show")
    options = {"name": name, "scale": _numbers(path, "voxel size", zooms, volume.ndim, positive=True)}
    if volume.ndim == 3:
        options["units"] = [unit] * 3
    return [(path, volume)], options


def _coarse(levels):
    """The values of the coarsest level, or of a strided view of a single one."""
    import numpy as np

    path, coarsest = levels[-1]
    step = max(1, max(coarsest.shape) // COARSE_EDGE) if len(levels) == 1 else 1
    try:
        return np.asarray(coarsest[(slice(None, None, step),) * coarsest.ndim])
    except Exception as error:  # a chunk that does not decode, by any codec
        raise unreadable(path, f"a chunk does not decode ({told(error)})") from None


def record_widths(output, record):
    """The recorded scales' widths along the first axis, as best_scale holds them."""
    scales = record.get(layout.SCALES)
    width = (int, float)
    flat = isinstance(scales, list) and all(isinstance(s, width) and not isinstance(s, bool) for s in scales)
    nested = isinstance(scales, list) and all(
        isinstance(s, list) and s and all(isinstance(w, width) and not isinstance(w, bool) for w in s)
        for s in scales
    )
    if scales is not None and not (flat or nested):
        raise unreadable(output, f"its record's {layout.SCALES}, {quoted(scales)}, are no widths")
    widths = layout.scale_widths(record)
    if not all(math.isfinite(w) and w > 0 for w in widths):
        raise unreadable(output, f"its record's {layout.SCALES}, {quoted(scales)}, are no positive widths")
    return widths


def recorded_measures(output, record):
    """The measures the record says were written."""
    measures = record.get(layout.MEASURES_WRITTEN)
    if measures is not None and not (
        isinstance(measures, list) and all(isinstance(m, str) for m in measures)
    ):
        raise unreadable(output, f"its record's {layout.MEASURES_WRITTEN}, {quoted(measures)}, are no names")
    return measures or []


def layer_data(name, path, record, widths, visible=True):
    """napari's layer data tuple of the result `name` at `path`."""
    opened = _nifti_layer if _nifti_name(path) is not None and os.path.isfile(path) else _zarr_layer
    levels, options = opened(path, name)
    options.update(appearance(name, _coarse(levels), widths))
    shape = levels[0][1].shape
    if options.get("rgb") and (len(shape) < 3 or shape[-1] not in (3, 4)):
        raise unreadable(path, f"a colour map of shape {shape}, where RGB channels belong along one axis")
    if options.get("rgb"):
        # The space axes' alone, where a NIfTI file gives the channels' too.
        for key in ("scale", "translate", "units"):
            if key in options:
                options[key] = options[key][: len(shape) - 1]
    options["metadata"] = {layout.RECORD_KEY: record, "path": path} if record is not None else {"path": path}
    options["visible"] = visible
    arrays = [level for _, level in levels]
    if len(arrays) > 1:
        return arrays, dict(options, multiscale=True), "image"
    return arrays[0], options, "image"


def shown_first(names, measures):
    """The result shown on opening, the others hidden: the first Hessian
    measure, else the first colour map of the orientations, else the first result."""
    shown = [m for m in measures if m in layout.MEASURES and m in names]
    shown += [n for n in names if plain_name(n) == layout.COLOUR]
    return shown[0] if shown else names[0]


def _layers(path):
    where = located(path)
    if where is None:
        raise unreadable(path, "neither a tarvex-volume output, one of its results, nor a NIfTI file")
    output, target = where
    if output is None:
        return [layer_data(_nifti_name(target), target, None, ())]
    record = _record(output)
    widths, measures = record_widths(output, record), recorded_measures(output, record)
    if target is None:
        results = listed(output)
    else:
        name = _nifti_name(target) if os.path.isfile(target) else os.path.basename(target)
        results = [(name, target)]
    names = [n for n, _ in results]
    shown = shown_first(names, measures)
    return [layer_data(n, p, record, widths, visible=n == shown) for n, p in results]


def read(path):
    """The layers of `path` (or of each of a list of paths), which get_reader
    accepted; a ValueError that names what is wrong where one cannot be read."""
    paths = path if isinstance(path, list) else [path]
    return [layer for one in paths for layer in _layers(one)]


def get_reader(path):
    """napari's reader hook: read() if every path is a tarvex-volume output,
    a result of one or a NIfTI file, else None, so that other readers take it."""
    paths = path if isinstance(path, list) else [path]
    if not paths or any(located(p) is None for p in paths):
        return None
    return read
