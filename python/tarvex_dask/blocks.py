"""Blocks and their margins.

A block is a chunk of the volume together with a margin of its neighbours
along each axis, so that a filter over it sees, for each of its own voxels,
exactly what it would see over the whole volume.
"""

import functools
import itertools
import math
import os
import threading

import dask
import dask.array as da
import numpy as np
from dask.base import tokenize
from dask.highlevelgraph import HighLevelGraph


def thick_chunks(chunks, depth):
    """Merge neighbouring chunks along one axis until each is >= depth.

    A block only receives its margin from its immediate neighbours, so a
    neighbour thinner than the margin would leave part of the window missing.
    """
    if depth == 0 or min(chunks) >= depth:
        return chunks
    if sum(chunks) <= depth:
        return (sum(chunks),)
    merged, run = [], 0
    for size in chunks:
        run += size
        if run >= depth:
            merged.append(run)
            run = 0
    if run:
        # The axis is longer than the depth, so a short remainder always
        # has a chunk before it to join.
        merged[-1] += run
    return tuple(merged)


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


class _ZeroedSource:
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


def background(volume, mask=None, below=None):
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
    zeroed_source = _ZeroedSource(source, volume.dtype, mask_source, below)
    meta = np.empty((0, 0, 0), volume.dtype)
    return inside, da.from_array(zeroed_source, chunks=volume.chunks, meta=meta, name=False)


def source_of(volume):
    """The array that ``da.from_array`` or ``da.from_zarr`` wrapped, if the volume is only that.

    Blocks of such a volume can read their margin-extended region straight
    from it, one task each, instead of gathering margins from neighbouring
    chunks: then no input chunk stays loaded while its neighbours wait, and
    memory is bounded by the blocks in flight.
    """
    layers = volume.dask.layers
    if len(layers) != 2:
        return None
    for name, layer in layers.items():
        if name.startswith("original-") and len(layer) == 1 and name in layer:
            source = layer[name]
            if hasattr(source, "shape") and tuple(source.shape) == volume.shape:
                return source
    return None


def _spans(start, stop, low, high, length, periodic):
    """(source slice, destination slice) pieces of one axis of an extended block."""
    spans, position, first = [], start - low, start - low
    while position < stop + high:
        offset = position % length if periodic else position
        step = min(stop + high - position, length - offset)
        spans.append((slice(offset, offset + step), slice(position - first, position - first + step)))
        position += step
    return spans


def margins(i, count, depth, periodic):
    """The margins below and above block i of count along one axis.

    A block at the volume's edge gets none there unless the axis is periodic,
    as ``da.overlap.overlap`` gives them with boundary "none" or "periodic".
    """
    low = depth if periodic or i > 0 else 0
    high = depth if periodic or i < count - 1 else 0
    return low, high


def _read_extended(source, index, *, bounds, depth, periodic, numblocks):
    ranges = []
    for axis, i in enumerate(index):
        start, stop = bounds[axis][i], bounds[axis][i + 1]
        low, high = margins(i, numblocks[axis], depth[axis], periodic[axis])
        ranges.append(_spans(start, stop, low, high, bounds[axis][-1], periodic[axis]))
    shape = tuple(sum(d.stop - d.start for _, d in spans) for spans in ranges)
    out = np.empty(shape, source.dtype)
    for pieces in itertools.product(*ranges):
        out[tuple(d for _, d in pieces)] = source[tuple(s for s, _ in pieces)]
    return out


def extended(volume, chunks, depth, periodic):
    """The volume in blocks of ``chunks``, each with the margins of ``margins``."""
    source = source_of(volume)
    if source is None:
        return da.overlap.overlap(
            volume.rechunk(chunks),
            depth=dict(enumerate(depth)),
            boundary={axis: "periodic" if periodic[axis] else "none" for axis in range(3)},
            allow_rechunk=False,
        )
    numblocks = tuple(len(c) for c in chunks)
    bounds = tuple(tuple(int(b) for b in np.cumsum((0,) + c)) for c in chunks)
    sizes = tuple(
        tuple(c + sum(margins(i, len(cs), depth[a], periodic[a])) for i, c in enumerate(cs))
        for a, cs in enumerate(chunks)
    )
    token = tokenize(volume, chunks, depth, periodic)
    name, source_key = f"tarvex-extended-{token}", f"tarvex-source-{token}"
    graph = {source_key: source}
    for index in np.ndindex(*numblocks):
        graph[(name,) + index] = (
            functools.partial(
                _read_extended, bounds=bounds, depth=depth, periodic=periodic, numblocks=numblocks
            ),
            source_key,
            index,
        )
    return da.Array(graph, name, sizes, meta=np.empty((0, 0, 0), volume.dtype))


def core(block_shape, block_info, depth, periodic):
    """The slices of an extended block that hold its own chunk."""
    location = block_info[0]["chunk-location"]
    count = block_info[0]["num-chunks"]
    core = []
    for axis in range(3):
        low, high = margins(location[axis], count[axis], depth[axis], periodic[axis])
        core.append(slice(low, block_shape[axis] - high))
    return tuple(core)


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
