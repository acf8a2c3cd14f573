"""NIfTI files: the header's shape, scaling and voxel size, checked against the
file's length, and the decompressed copy of a .nii.gz, which is read at random
only at great cost."""

import os

import numpy as np
import zarr

from ...layout import unit_of
from ..errors import Damaged, Refused
from .lazy import Lazy


def _open_nifti(path):
    import nibabel

    try:
        image = nibabel.load(path)
    except Exception as error:
        raise Refused(f"{path} is not a NIfTI file nibabel can read: {error}") from None
    proxy = image.dataobj
    dtype = proxy.dtype
    if not (np.isnan(proxy.slope) or (proxy.slope == 1 and proxy.inter == 0)):
        dtype = np.float64  # scaled on reading, as nibabel does
    shape = image.shape
    end = proxy.offset + int(np.prod(shape)) * proxy.dtype.itemsize
    # A .nii.gz says nothing of its length until it is decompressed, which
    # its one-pass copy does first.
    if not path.lower().endswith(".gz") and os.path.getsize(path) < end:
        raise Damaged(
            f"{path} is cut short: its header describes {shape} {proxy.dtype} voxels from byte "
            f"{proxy.offset}, {end} bytes in all, but the file holds {os.path.getsize(path)}; restore it "
            f"from a copy, or write it again"
        )
    zooms = image.header.get_zooms()
    unit = unit_of(image.header.get_xyzt_units()[0]) or "mm"
    voxel_size = (tuple(float(z) for z in zooms[:3]) + (1.0,) * (len(shape) - 3), unit)
    names = ["x", "y", "z", "t", "u", "v", "w"][: len(shape)]
    # The data lie in Fortran order: slabs along the third axis are contiguous.
    chunks = (shape[0], shape[1], 1) + (1,) * (len(shape) - 3)
    return names, [0, 1, 2], chunks, voxel_size, Lazy("nifti", path, None, shape, dtype)


def earlier_copy(source, path):
    """The copy of `source` that an earlier run made at `path`, complete or
    not, of this input or of what stood at its path then; None where nothing
    stands there. Refused where anything else does, which the copy must not
    replace: a link too, which the copy would be written through."""
    if not os.path.lexists(path):
        return None
    try:
        copy = None if os.path.islink(path) else zarr.open_array(path, mode="r")
    except Exception:
        copy = None
    if copy is None or copy.attrs.get("copy_of") != os.path.abspath(source.path):
        raise Refused(
            f"{path} exists, and it is no copy of {source.path} that tarvex-volume made, so the "
            f"decompressed copy of it cannot go there; move {path} away, or choose another OUTPUT "
            f"(the copy is made beside it)"
        )
    return copy


def decompressed(source, path, budget_bytes, data):
    """A compressed NIfTI, copied in one sequential pass into a zarr array at
    `path`; a complete copy there already is reused only where it is of the
    input whose fingerprint is `data` (Input.fingerprint), and made anew
    otherwise: the file at the input's path may have been replaced since."""
    copy = earlier_copy(source, path)
    if copy is not None and copy.attrs.get("complete") and copy.attrs.get("input_data") == data:
        return source._replace(array=copy, select=(slice(None),) * 3, chunks=copy.chunks, compressed=False)
    n0, n1, n2 = source.shape
    plane = n0 * n1 * max(source.dtype.itemsize, 4)
    # Slabs along the last axis are contiguous in the file; each slab held
    # twice (as read and as written) within a quarter of the budget.
    depth = int(max(1, min(n2, 64, budget_bytes // (8 * plane))))
    copy = zarr.open_array(
        path, mode="w", shape=source.shape, dtype=source.dtype, chunks=(min(n0, 128), min(n1, 128), depth)
    )
    copy.attrs.update(copy_of=os.path.abspath(source.path), input_data=data)
    for k in range(0, n2, depth):
        index = tuple(slice(k, k + depth) if a == 2 else s for a, s in enumerate(source.select))
        copy[:, :, k : k + depth] = source.array[index]
    copy.attrs["complete"] = True
    return source._replace(array=copy, select=(slice(None),) * 3, chunks=copy.chunks, compressed=False)
