"""INPUT opened: the reader chosen by its path, and the volume's three axes
picked from the file's (--select), with its voxel size along them."""

import math
import numbers
import os
import re

from ..errors import Refused
from ..units import VoxelSize
from .axes import selection, space_names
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


def open_input(path, level=None, select=()):
    """The volume at `path`; `level` picks an OME-Zarr resolution level and
    `select` the index of each axis beyond the volume's, as (axis, index)
    pairs, the axis by number or, where the file names them, by name."""
    hdf5 = HDF5_PATH.match(path)
    lower = path.lower()
    if level is not None and not os.path.isdir(path):
        raise Refused(f"--level picks a resolution level of an OME-Zarr image; {path} is not one")
    if hdf5 and not os.path.exists(path) or hdf5 and os.path.isfile(path):
        opened = _open_hdf5(path, *hdf5.groups())
    elif lower.endswith((".nii", ".nii.gz")):
        opened = _open_nifti(path)
    elif lower.endswith((".tif", ".tiff")):
        opened = _open_tiff(path)
    elif os.path.isdir(path):
        opened = _open_zarr(path, level)
    else:
        raise Refused(
            f"{path} is not a volume that tarvex-volume reads; give a zarr array, an OME-Zarr "
            f"image, a NIfTI file (.nii, .nii.gz), a TIFF stack (.tif) or HDF5 as FILE.h5:/DATASET"
        )
    names = opened.names
    chosen = selection(path, opened.array.shape, names, opened.roles, select)
    volume_axes = [a for a, s in enumerate(chosen) if isinstance(s, slice)]
    return Input(
        path,
        opened.kind,
        opened.array,
        chosen,
        tuple(opened.chunks[a] for a in volume_axes),
        usable(opened.voxel_size, volume_axes),
        compressed=lower.endswith(".nii.gz"),
        axes=space_names([names[a] for a in volume_axes] if names else []),
        orientation=opened.orientation,
        notes=opened.notes,
    )


def usable(voxel_size, axes):
    """The file's voxel size along the volume's `axes`; None where it has none,
    or records sizes that are no positive finite numbers (0, NaN), which no
    size would be right to stand in for: a width in a unit then needs
    --voxel-size, as for a file without one."""
    if not voxel_size:
        return None
    sizes = tuple(voxel_size[0][a] for a in axes)
    if not all(isinstance(v, numbers.Real) and math.isfinite(v) and v > 0 for v in sizes):
        return None
    return VoxelSize(sizes, voxel_size[1])
