"""INPUT opened: the reader chosen by its path, and the volume's three axes
picked from the file's (--select), with its voxel size along them."""

import numbers
import os
import re

from ... import checks
from ..errors import Refused
from ..units import VoxelSize
from .axes import selection, space_names
from .hdf5 import _open_hdf5
from .nifti import _open_nifti
from .remote import is_url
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
    folder = is_url(path) or os.path.isdir(path)  # a URL is read as a zarr folder
    if level is not None and not folder:
        raise Refused(f"--level picks a resolution level of an OME-Zarr image; {path} is not one")
    # A folder named FILE.h5 is a zarr array's.
    if named == "HDF5" and not folder:
        opened = _open_hdf5(path, *HDF5_PATH.match(path).groups())
    elif named == "NIfTI":
        opened = _open_nifti(path)
    elif named == "TIFF":
        opened = _open_tiff(path)
    elif folder:
        opened = _open_zarr(path, level)
    else:
        raise Refused(
            f"{path} is not a volume that tarvex-volume reads; give a zarr array, an OME-Zarr "
            f"image, a NIfTI file (.nii, .nii.gz), a TIFF stack (.tif) or HDF5 as FILE.h5:/DATASET"
        )
    names = opened.names
    chosen = selection(path, opened.array.shape, names, opened.roles, select)
    volume_axes = [a for a, s in enumerate(chosen) if isinstance(s, slice)]
    size = usable(opened.voxel_size, volume_axes)
    return Input(
        path,
        opened.kind,
        opened.array,
        chosen,
        tuple(opened.chunks[a] for a in volume_axes),
        size,
        compressed=lower.endswith(".nii.gz"),
        axes=space_names([names[a] for a in volume_axes] if names else []),
        unusable_voxel_size=unusable(opened.voxel_size, volume_axes)
        if opened.voxel_size and not size
        else None,
        orientation=opened.orientation,
        notes=opened.notes,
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
