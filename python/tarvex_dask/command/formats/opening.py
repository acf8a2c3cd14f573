"""INPUT opened: the reader chosen by its path, and the volume's three axes
picked from the file's (--select), with its voxel size along them."""

import numbers
import os
import re

from ... import checks
from ..errors import Refused, one_line
from ..units import VoxelSize
from .hdf5 import _open_hdf5
from .nifti import _open_nifti
from .tiff import _open_tiff
from .volume import Input
from .zarr_arrays import _open_zarr


def file_of(path):
    """The file or folder that INPUT names (FILE.h5:/DATASET names FILE.h5)."""
    hdf5 = HDF5_PATH.match(path)
    return hdf5.group(1) if hdf5 and not os.path.exists(path) else path


HDF5_PATH = re.compile(r"^(.*\.(?:h5|hdf5|hdf|he5))(?::(.*))?$", re.IGNORECASE)


def named_format(path):
    """The file format that `path` names by its suffix, None for a zarr array's or image's."""
    lower = path.lower()
    if HDF5_PATH.match(path):
        return "HDF5"
    if lower.endswith((".nii", ".nii.gz")):
        return "NIfTI"
    if lower.endswith((".tif", ".tiff")):
        return "TIFF"
    return None


ARTICLES = {"HDF5": "an HDF5", "NIfTI": "a NIfTI", "TIFF": "a TIFF"}
FORMAT_SUFFIX = re.compile(r"\.(?:nii|nii\.gz|tif|tiff|h5|hdf5|hdf|he5)$", re.IGNORECASE)


def missing_input(path):
    """What to say of an INPUT `path` that does not exist: --make-input
    writes a zarr array, so only a zarr path is pointed to it."""
    if named_format(path):
        return f"INPUT {path} does not exist; give the path of an existing {named_format(path)} file"
    return (
        f"INPUT {path} does not exist; give an existing volume, or write a synthetic one there first "
        f"with --make-input SHAPE"
    )


def not_for_make_input(path):
    """Why --make-input cannot write INPUT `path` (which names another format than zarr's); else None."""
    if not named_format(path):
        return None
    return (
        f"--make-input writes a zarr array, but INPUT {path} names {ARTICLES[named_format(path)]} file; give "
        f"INPUT a path without that suffix, such as {FORMAT_SUFFIX.sub('', file_of(path))}.zarr"
    )


def open_input(path, level=None, select=()):
    """The volume at `path`; `level` picks an OME-Zarr resolution level and
    `select` the index of each axis beyond the volume's, as (axis, index)
    pairs, the axis by number or, where the file names them, by name."""
    named = named_format(path)
    lower = path.lower()
    if level is not None and not os.path.isdir(path):
        raise Refused(f"--level picks a resolution level of an OME-Zarr image; {path} is not one")
    # A folder named FILE.h5 is a zarr array's.
    if named == "HDF5" and not os.path.isdir(path):
        file, names, axes, chunks, voxel_size, array = _open_hdf5(path, *HDF5_PATH.match(path).groups())
        kind = "HDF5"
    elif named == "NIfTI":
        names, axes, chunks, voxel_size, array = _open_nifti(path)
        kind = "NIfTI" + (", gzip-compressed" if lower.endswith(".gz") else "")
    elif named == "TIFF":
        names, axes, chunks, voxel_size, array = _open_tiff(path)
        kind = "TIFF"
    elif os.path.isdir(path):
        try:
            kind, names, axes, chunks, voxel_size, array = _open_zarr(path, level)
        except (KeyError, TypeError, ValueError, IndexError, AttributeError) as error:
            # Metadata of another writer's making: a path to nothing, a scale
            # that is no list of numbers, axes that are no names.
            raise Refused(
                f"{path}: its OME-Zarr multiscales metadata cannot be read ({one_line(error)}); "
                f"give one of its levels' arrays, e.g. {os.path.join(path, '0')}, or mend the metadata"
            ) from None
    else:
        raise Refused(
            f"{path} is not a volume that tarvex-volume reads; give a zarr array, an OME-Zarr "
            f"image, a NIfTI file (.nii, .nii.gz), a TIFF stack (.tif) or HDF5 as FILE.h5:/DATASET"
        )
    chosen = _selection(path, array.shape, names, axes, select)
    volume_axes = [a for a, s in enumerate(chosen) if isinstance(s, slice)]
    size = usable(voxel_size, volume_axes)
    return Input(
        path,
        kind,
        array,
        chosen,
        tuple(chunks[a] for a in volume_axes),
        size,
        compressed=lower.endswith(".nii.gz"),
        axes=space_names([names[a] for a in volume_axes] if names else []),
        unusable_voxel_size=unusable(voxel_size, volume_axes) if voxel_size and not size else None,
    )


def usable(voxel_size, axes):
    """The file's voxel size along the volume's `axes`; None where it has none,
    or records sizes that are no voxel sizes as the library takes them (0,
    NaN, or beyond checks.SPACING_RANGE), which no size would be right to
    stand in for: a width in a unit then needs --voxel-size, as for a file
    without one, and the results' metadata records none."""
    if not voxel_size:
        return None
    sizes = tuple(voxel_size[0][a] for a in axes)
    try:
        # The library's voxel sizes, in the file's own unit.
        return VoxelSize(checks.spacing(None, sizes, "", voxel_size[1] or "its unit"), voxel_size[1])
    except ValueError:
        return None


def unusable(voxel_size, axes):
    """The numbers a file records as its voxel size along `axes` where usable() leaves them out."""
    sizes = tuple(voxel_size[0][a] for a in axes)
    if not all(isinstance(v, numbers.Real) for v in sizes):
        return None
    return VoxelSize(tuple(float(v) for v in sizes), voxel_size[1])


def space_names(names):
    """The file's names of the volume's axes where they are x, y and z in some
    order, else z, y, x: the names viewers show."""
    names = [n.lower() for n in names]
    return tuple(names) if sorted(names) == ["x", "y", "z"] else ("z", "y", "x")


def _selection(path, shape, names, space, select):
    """Per axis slice(None) or the index chosen; `space` lists the axes that
    are the volume's where the file says so (None: any may be)."""
    chosen = [slice(None)] * len(shape)
    for given, index in select:
        axis = given
        if isinstance(axis, str) and not axis.isdigit():
            if axis.lower() not in [n.lower() for n in names]:
                raise Refused(
                    f"--select {given}={index}: {path} has no axis {axis!r}; its axes are "
                    f"{', '.join(names) if names else 'unnamed'} (numbers 0 to {len(shape) - 1})"
                )
            axis = [n.lower() for n in names].index(axis.lower())
        axis = int(axis)
        if not 0 <= axis < len(shape) or not -shape[axis] <= index < shape[axis]:
            raise Refused(
                f"--select {given}={index} is outside {path}'s shape {tuple(shape)}; axes are "
                f"numbered from 0, and an index runs from 0 to the axis's length minus 1"
            )
        chosen[axis] = index % shape[axis]
    # Axes of length 1 that are not space (a single time point or channel) go.
    for axis, n in enumerate(shape):
        if isinstance(chosen[axis], slice) and n == 1 and space is not None and axis not in space:
            chosen[axis] = 0
    left = [a for a, s in enumerate(chosen) if isinstance(s, slice)]
    if len(left) > 3 and space is None:
        left_ones = [a for a in left if shape[a] == 1]
        for axis in left_ones[: len(left) - 3]:
            chosen[axis] = 0
        left = [a for a, s in enumerate(chosen) if isinstance(s, slice)]
    kept = tuple(shape[a] for a in left)
    if len(left) < 3:
        raise Refused(f"{path} holds {len(left)}-D data of shape {kept}; a 3-D volume is needed")
    if len(left) > 3:
        named = ", ".join(f"{names[a] if names else a} ({shape[a]})" for a in left)
        extra = [a for a in left if space is None or a not in space] or left
        example = names[extra[0]] if names else extra[0]
        raise Refused(
            f"{path} holds a {len(left)}-D volume of shape {kept} (axes {named}); tarvex-volume reads "
            f"one 3-D volume: pick one index of each other axis with --select AXIS=INDEX, such as "
            f"--select {example}=0"
        )
    return tuple(chosen)
