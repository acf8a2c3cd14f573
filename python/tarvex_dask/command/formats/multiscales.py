"""An OME-Zarr image's multiscales metadata (NGFF 0.4 in .zattrs, or 0.5 under
"ome" in zarr.json), checked against what the reader uses of it: the axes
(names, types, units), the levels' paths, and the scales
and translations of their coordinate transformations. Every breach is refused
in one line that names the image and the field; the values within the fields
(a scale of 0, say) are passed on as recorded, for the voxel size's checks."""

import numbers
import os
from typing import NamedTuple

import zarr

from ..errors import Refused, one_line
from .foreign import said_of
from .zarr_nodes import attributes_file, nodes, sound_grid

# The transformations whose values the reader checks, and the one it skips.
VALUED = ("scale", "translation")
IDENTITY = "identity"
KEY = "coordinateTransformations"


class Level(NamedTuple):
    """One level of an image, its metadata checked."""

    array: zarr.Array
    axes: list  # per array axis {"name": str, and "type" and "unit" where given}
    scale: list  # per array axis, the product of the level's and the image's scales
    levels: int  # how many levels the image has
    version: str  # the NGFF version that the metadata say, "" where they say none


class Image(NamedTuple):
    """Where an image's metadata lie, for what is said of them."""

    path: str
    file: str  # .zattrs, or zarr.json
    prefix: str = ""  # the fields' place within the attributes: "ome." for NGFF 0.5


def breach(image, where, what):
    array_file = ".zarray" if image.file == ".zattrs" else "zarr.json"
    return Refused(
        f"{image.path}: its OME-Zarr multiscales metadata cannot be read: {image.prefix}{where} {what}; "
        f"mend its {image.file}, or give one of its levels' arrays (a folder of it that holds a {array_file})"
    )


def ngff_of(path, attrs, file):
    """The image's NGFF metadata within its attributes: those under "ome"
    (NGFF 0.5), else the attributes themselves (0.4 and before)."""
    if "ome" not in attrs:
        return Image(path, file), attrs
    image = Image(path, file, "ome.")
    if not isinstance(attrs["ome"], dict):
        raise breach(image._replace(prefix=""), "ome", f"is {attrs['ome']!r:.40}, not an object")
    return image, attrs["ome"]


def level_of(path, group, level):
    """Level `level` of the OME-Zarr image `group` at `path` (its first
    multiscales entry), every field the reader uses checked."""
    file = attributes_file(group)
    try:
        attrs = group.attrs.asdict()
    except Exception as error:  # zarr's parse of JSON that is none
        raise breach(Image(path, file), file, f"is no JSON object ({one_line(error)})") from None
    image_at, ngff = ngff_of(path, attrs, file) if isinstance(attrs, dict) else (Image(path, file), None)
    multiscales = ngff.get("multiscales") if isinstance(ngff, dict) else None
    if not multiscales:
        arrays = nodes.array_names(group)
        raise Refused(
            f"{path} is a zarr group without OME-Zarr multiscales; give one of its arrays"
            + (f": {', '.join(f'{path}/{a}' for a in arrays)}" if arrays else "")
        )
    if not isinstance(multiscales, list) or not isinstance(multiscales[0], dict):
        raise breach(image_at, "multiscales", "is no list of objects")
    image = multiscales[0]
    datasets = image.get("datasets")
    if not isinstance(datasets, list) or not datasets:
        raise breach(image_at, "multiscales[0].datasets", "is no list of levels")
    for index, dataset in enumerate(datasets):
        check_dataset(image_at, f"multiscales[0].datasets[{index}]", dataset)
    level = level or 0
    if not 0 <= level < len(datasets):
        raise Refused(f"--level {level}: {path} has levels 0 to {len(datasets) - 1}")
    where = f"multiscales[0].datasets[{level}].path"
    try:
        name = datasets[level]["path"]
        if os.path.isdir(path):
            sound_grid(f"array {name.strip('/')} of {path}", os.path.join(path, name))
        array = nodes.member(group, name, path)
    except Refused:
        raise
    except Exception as error:  # a .zarray of another writer's making: zarr raises anything
        raise breach(image_at, where, f"names no array zarr can open ({said_of(error)})") from None
    if not isinstance(array, zarr.Array):
        raise breach(image_at, where, "names a group, not an array")
    ndim = array.ndim
    axes = axes_of(image_at, image.get("axes"), ndim)
    scales = [
        transformations(image_at, f"multiscales[0].datasets[{i}].coordinateTransformations", d.get(KEY), ndim)
        for i, d in enumerate(datasets)
    ]
    scales[level] += transformations(image_at, f"multiscales[0].{KEY}", image.get(KEY), ndim)
    scale = [1.0] * ndim
    for factors in scales[level]:
        scale = [a * b for a, b in zip(scale, factors)]
    version = ngff.get("version", image.get("version", ""))
    return Level(
        array, axes, scale, levels=len(datasets), version=version if isinstance(version, str) else ""
    )


def check_dataset(image, where, dataset):
    """A level's entry: an object whose path is a relative one within the image."""
    if not isinstance(dataset, dict):
        raise breach(image, where, "is no object")
    given = dataset.get("path")
    if not isinstance(given, str) or not given.strip("/"):
        raise breach(image, f"{where}.path", f"is {given!r}, not the name of an array in the image")
    if given.startswith(("/", "\\")) or ".." in given.replace("\\", "/").split("/") or ":" in given:
        raise breach(image, f"{where}.path", f"{given!r} leads outside the image; name an array within it")


def axes_of(image, axes, ndim):
    """The axes as objects, one per array axis: zyx, czyx or tczyx where the
    metadata name none (before NGFF 0.4); names (strings, as NGFF 0.3 gives
    them, or objects) unique, types and units strings."""
    if axes is None:
        return (
            [{"name": n} for n in "tczyx"[-ndim:]] if ndim <= 5 else [{"name": str(a)} for a in range(ndim)]
        )
    where = "multiscales[0].axes"
    if not isinstance(axes, list) or len(axes) != ndim:
        length = f"{len(axes)} axes" if isinstance(axes, list) else repr(axes)[:40]
        raise breach(
            image, where, f"is {length} for an array of {ndim} dimensions; give one axis per dimension"
        )
    checked = []
    for index, axis in enumerate(axes):
        axis = {"name": axis} if isinstance(axis, str) else axis
        if not isinstance(axis, dict) or not isinstance(axis.get("name"), str) or not axis["name"]:
            raise breach(
                image, f"{where}[{index}]", f"is {axes[index]!r:.40}, neither a name nor an object with one"
            )
        for key in ("type", "unit"):
            if key in axis and not isinstance(axis[key], str):
                raise breach(image, f"{where}[{index}].{key}", f"is {axis[key]!r:.40}, not a string")
        checked.append({k: axis[k] for k in ("name", "type", "unit") if k in axis})
    names = [a["name"].lower() for a in checked]
    if len(set(names)) < len(names):
        raise breach(image, where, f"name an axis twice ({', '.join(a['name'] for a in checked)})")
    return checked


def transformations(image, where, transforms, ndim):
    """The scales of a list of coordinate transformations, each checked: a
    scale or translation of one number per axis, or the identity."""
    if transforms is None:
        return []
    if not isinstance(transforms, list):
        raise breach(image, where, "is no list")
    scales = []
    for index, transform in enumerate(transforms):
        at = f"{where}[{index}]"
        kind = transform.get("type") if isinstance(transform, dict) else None
        if kind == IDENTITY:
            continue
        if kind not in VALUED:
            raise breach(image, at, f"is {transform!r:.60}, not a scale, translation or identity")
        values = transform.get(kind)
        if values is None and "path" in transform:
            raise breach(image, at, f"gives its {kind} in a file, which tarvex-volume does not read")
        floats = floats_of(values)
        if floats is None or len(floats) != ndim:
            raise breach(image, f"{at}.{kind}", f"is {values!r:.60}, not {ndim} numbers, one per axis")
        if kind == "scale":
            scales.append(floats)
    return scales


def floats_of(values):
    """`values` as floats where it is a list of numbers (NaN among them, which
    JSON's readers take), else None."""
    if not isinstance(values, list):
        return None
    if not all(isinstance(v, numbers.Real) and not isinstance(v, bool) for v in values):
        return None
    try:
        return [float(v) for v in values]
    except OverflowError:  # an integer beyond float64's range
        return None
