"""Results as NIfTI beside the OME-Zarr images, on the input's affine, for the
tools of a NIfTI user (FSL, ANTs, ITK-SNAP, nibabel)."""

import numpy as np


def write_nifti(level, source_path, path):
    """The full-resolution array `level` as an uncompressed float32 NIfTI at
    `path`, its header (affine, units) the input's: written chunk by chunk
    into a memory map, never whole in memory."""
    import nibabel

    given = nibabel.load(source_path)
    header = nibabel.Nifti1Header(endianness="<")
    header.set_data_shape(level.shape)
    header.set_data_dtype(np.float32)
    header.set_zooms(given.header.get_zooms()[:3])
    header.set_xyzt_units(*given.header.get_xyzt_units())
    header["vox_offset"] = 352  # the data right after the header and its 4 extension bytes
    header.set_qform(given.affine, int(given.header["qform_code"]) or 1)
    header.set_sform(given.affine, int(given.header["sform_code"]) or 1)
    with open(path, "wb") as f:
        header.write_to(f)
        f.write(b"\0" * (352 - f.tell()))
        f.truncate(352 + int(np.prod(level.shape)) * 4)
    data = np.memmap(path, np.dtype("<f4"), "r+", offset=352, shape=level.shape, order="F")
    chunks = level.chunks
    for corner in np.ndindex(*(-(-n // c) for n, c in zip(level.shape, chunks))):
        index = tuple(slice(i * c, (i + 1) * c) for i, c in zip(corner, chunks))
        data[index] = level[index]
    data.flush()
    del data
