"""The arrays the engine reads and writes: float32, contiguous and aligned,
working arrays kept per thread from block to block, and stacked results
handed on as views of their planes."""

import math
import mmap
import threading

import dask
import dask.array as da
import numpy as np
from dask.base import tokenize
from dask.highlevelgraph import HighLevelGraph


def engine_ready(values):
    """`values` as the engine takes them: float32, C-contiguous and aligned
    (arrays unpickled from a peer's frames may lie at any address)."""
    values = np.ascontiguousarray(values, dtype=np.float32)
    return values if values.flags.aligned else values.copy()


def _plane(block, index):
    return block[index]


def planes(stacked):
    """The 3-D arrays stacked along axis 0 of a 4-D `stacked` (one chunk along
    it), each block a view of the stacked block. dask's own indexing copies a
    small part of a block, and map_blocks concatenates a dropped axis's
    blocks, which copied every entry and result of a chunk."""
    meta = np.empty((0, 0, 0), stacked.dtype)
    keys = [key for key in dask.core.flatten(stacked.__dask_keys__())]
    token = tokenize(stacked)
    arrays = []
    for index in range(stacked.shape[0]):
        name = f"plane-{index}-{token}"
        layer = {(name,) + key[2:]: (_plane, key, index) for key in keys}
        graph = HighLevelGraph.from_collections(name, layer, dependencies=[stacked])
        arrays.append(da.Array(graph, name, stacked.chunks[1:], meta=meta))
    return arrays


# Working arrays kept per thread from block to block: a fresh array of a
# block's size faults its pages in one by one as it is first written.
_held = threading.local()


def scratch(slot, shape):
    """This thread's float32 working array `slot`, of `shape`: a view of one
    buffer, made larger (and its pages faulted in at once) only when a block
    needs more than any before."""
    size = math.prod(shape)
    buffer = getattr(_held, slot, None)
    if buffer is None or buffer.size < size:
        buffer = np.zeros(size, np.float32)
        buffer.fill(0)
        setattr(_held, slot, buffer)
    return buffer[:size].reshape(shape)


# Arrays at least this large are mapped with the advice to back them by huge
# pages, as transparent huge pages in madvise mode take it: a page fault then
# maps 2 MiB, where 4 KiB faults of one process's threads wait in turn for
# its address space. (The gradient's products of a 160³ volume, 94 MiB, were
# written 1.3 times as fast on 15 cores as on one without the advice.)
HUGE_BYTES = 4 << 20


def empty(shape, dtype=np.float32):
    """An uninitialised array like numpy.empty's, large ones mapped for
    huge pages where the system has them."""
    dtype = np.dtype(dtype)
    size = math.prod(shape) * dtype.itemsize
    if size < HUGE_BYTES or not hasattr(mmap, "MADV_HUGEPAGE"):
        return np.empty(shape, dtype)
    mapped = mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    try:
        mapped.madvise(mmap.MADV_HUGEPAGE)
    except OSError:
        # A kernel without transparent huge pages: its own pages do.
        pass
    # The array keeps the mapping, which is unmapped with the array's last view.
    return np.frombuffer(mapped, dtype).reshape(shape)
