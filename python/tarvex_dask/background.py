"""The background of a volume, where it is not tissue: where a mask is 0, or
the values below a threshold (NaN among them). It is set to 0 before any
filter or derivative, so that neither NaN nor its values spread into the
tissue, and every result is NaN there."""

import math

import dask.array as da
import numpy as np

from . import checks
from .blocks import source_of


def inside_of(values, mask=None, below=None):
    """Where the voxels are inside: where `mask` is not 0, or else where
    `values` are not below `below` (NaN is below everything). NumPy or dask."""
    return mask != 0 if mask is not None else values >= below


def zeroed(values, inside):
    """`values` with the voxels outside set to 0, in their own dtype, so that no
    NaN or background value spreads through the derivatives from outside."""
    return np.where(inside, values, values.dtype.type(0))


def zeroed_region(values, mask=None, below=None):
    """A region of a volume, with its background (inside_of) set to 0."""
    return zeroed(values, inside_of(values, mask, below))


def nan_outside(result, inside):
    """A result with NaN where the voxels are outside."""
    return np.where(inside, result, np.float32(np.nan))


class ZeroedSource:
    """A volume's source (see source_of) read with its background set to 0, a
    mask's region read beside each of its own: a block still reads its
    margin-extended region straight from it, as from a plain volume's."""

    def __init__(self, source, dtype, mask=None, below=None):
        self.source, self.mask, self.below = source, mask, below
        self.shape, self.dtype, self.ndim = tuple(source.shape), np.dtype(dtype), 3

    def __getitem__(self, index):
        values = np.asarray(self.source[index], self.dtype)
        mask = None if self.mask is None else np.asarray(self.mask[index])
        return zeroed_region(values, mask, self.below)


def inside_and_zeroed(volume, mask=None, below=None):
    """Of a 3-D dask volume, where its voxels are inside (a boolean dask array,
    in its chunks), and the volume with those outside set to 0: where `mask`
    (a NumPy or dask array of its shape) is 0, or else below `below`. A
    volume that is only its source, and a mask that is NumPy or only its
    source, are read region by region, so that each block reads its
    margin-extended region itself (see source_of)."""
    source, mask_source = source_of(volume), None
    if mask is not None:
        in_memory = isinstance(mask, np.ndarray)
        mask_source = mask if in_memory else source_of(mask)
        mask = da.from_array(mask, chunks=volume.chunks) if in_memory else mask.rechunk(volume.chunks)
    inside = inside_of(volume, mask, below)
    if source is None or (mask is not None and mask_source is None):
        return inside, zeroed(volume, inside)
    zeroed_source = ZeroedSource(source, volume.dtype, mask_source, below)
    meta = np.empty((0, 0, 0), volume.dtype)
    # Read as the sources are: one thread at a time where a reader (h5py's,
    # tifffile's) is not safe across threads.
    lock = any(bool(getattr(s, "lock", False)) for s in (source, mask_source))
    return inside, da.from_array(zeroed_source, chunks=volume.chunks, lock=lock, meta=meta, name=False)


def checked(function, volume, mask, below, depth):
    """(inside, the volume zeroed outside) of a function's `mask` or
    `background_below`, once checked, as lazy dask arrays; a NumPy volume cut
    for every core with chunks for a margin of `depth`."""
    if mask is not None and below is not None:
        raise ValueError(
            f"tarvex_dask.{function}(): mask and background_below exclude each other; "
            "give one, the mask or the intensity below which voxels are the background"
        )
    if below is not None and not (checks.is_number(below) and not math.isnan(below)):
        raise ValueError(
            f"tarvex_dask.{function}(): background_below must be a number, the intensity "
            f"below which voxels are the background, got {below!r}"
        )
    array = checks.volume(function, "volume", volume, dtype=None, depth=depth)
    if mask is not None:
        mask = checks.mask(function, mask, array.shape)
    return inside_and_zeroed(array, mask, below)
