"""In-memory volumes cut into chunks for every core, each a block that
reads its margin-extended region straight from the NumPy array."""

import math
import os

import dask.array as da
import numpy as np


def cores():
    """The processors this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def in_memory_chunks(shape, depth=(0, 0, 0), parts=None):
    """Chunks for an in-memory volume, so that a threaded computation keeps
    every core busy: about `parts` of them (twice the cores by default, for
    balance), cut along axis 0, then 1, then 2, each at least four margins
    (`depth` per axis) and 8 voxels thick where it is cut, so that margins
    stay a small part of the work."""
    parts = parts or 2 * cores()
    counts = [1, 1, 1]
    for axis in range(3):
        thinnest = max(4 * depth[axis], 8)
        while math.prod(counts) < parts and shape[axis] // (counts[axis] + 1) >= thinnest:
            counts[axis] += 1
    return tuple(tuple(n // c + (i < n % c) for i in range(c)) if n else (0,) for n, c in zip(shape, counts))


class _Whole:
    """A NumPy volume behind an array-like: ``da.from_array`` keeps such an
    array whole, as the source that blocks read their margin-extended
    regions from (see source_of), where it would cut a NumPy array into its
    chunks in the graph, whose margins dask then gathers and concatenates."""

    def __init__(self, array):
        self.array, self.shape, self.dtype, self.ndim = array, array.shape, array.dtype, array.ndim

    def __getitem__(self, index):
        return self.array[index]


def from_numpy(volume, depth=(0, 0, 0)):
    """A 3-D NumPy volume as a dask array cut for every core (in_memory_chunks)."""
    meta = np.empty((0, 0, 0), volume.dtype)
    return da.from_array(_Whole(volume), chunks=in_memory_chunks(volume.shape, depth), meta=meta, name=False)
