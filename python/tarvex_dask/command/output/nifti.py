"""Results as NIfTI beside the OME-Zarr images, on the input's affine, for the
tools of a NIfTI user (FSL, ANTs, ITK-SNAP, nibabel)."""

import contextlib
import gzip

import numpy as np

from ..formats.nifti import read_header
from .files import replacing

# The data right after the 348-byte header and its 4 extension bytes.
VOX_OFFSET = 352
# Float32 results shrink little at any level, and level 1 is several times
# faster than zlib's default; nibabel writes its .nii.gz at 1 too.
GZIP_LEVEL = 1


def nifti_header(shape, given, affine):
    """A float32 header of `shape` with the zooms and units of the header
    `given` and `affine`, the input's sound orientation (None: none, which
    the header then records as unknown)."""
    import nibabel

    header = nibabel.Nifti1Header(endianness="<")
    header.set_data_shape(shape)
    header.set_data_dtype(np.float32)
    header.set_zooms(given.get_zooms()[:3])
    header.set_xyzt_units(*given.get_xyzt_units())
    header["vox_offset"] = VOX_OFFSET
    if affine is not None:
        header.set_qform(affine, int(given["qform_code"]) or 1)
        header.set_sform(affine, int(given["sform_code"]) or 1)
    return header


def slab_depth(shape, chunk_depth, budget_bytes):
    """Planes along the last axis per slab: each slab is held twice (as read,
    and in the file's order) within a quarter of the budget, and is a whole
    number of chunks deep where that fits, so that each chunk is read once."""
    plane = shape[0] * shape[1] * 4
    depth = int(max(1, min(shape[2], budget_bytes // (8 * plane))))
    return depth // chunk_depth * chunk_depth if depth >= chunk_depth else depth


def write_nifti(level, source_path, path, budget_bytes, affine):
    """The full-resolution array `level` as a float32 NIfTI at `path`, gzip-
    compressed where `path` ends in .gz, its header (zooms, units) the
    input's and its orientation `affine`, as the input's reader found it: in
    one pass of slabs along the last axis, which are contiguous in the
    file's Fortran order, never whole in memory."""
    header = nifti_header(level.shape, read_header(source_path), affine)
    depth = slab_depth(level.shape, level.chunks[2], budget_bytes)
    with replacing(path) as file, contextlib.ExitStack() as stack:
        f = file
        if path.endswith(".gz"):
            # Named in gzip's header as gzip.open(path) names it.
            f = stack.enter_context(gzip.GzipFile(path, "wb", GZIP_LEVEL, file))
        header.write_to(f)
        f.write(b"\0" * (VOX_OFFSET - f.tell()))
        for k in range(0, level.shape[2], depth):
            slab = np.asarray(level[:, :, k : k + depth], np.dtype("<f4"))
            # The transpose's C order is the slab's Fortran order.
            f.write(np.ascontiguousarray(slab.T).data)
