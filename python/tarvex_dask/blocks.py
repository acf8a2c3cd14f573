"""Blocks and their margins.

A block is a chunk of the volume together with a margin of its neighbours
along each axis, so that a filter over it sees, for each of its own voxels,
exactly what it would see over the whole volume.
"""

import functools
import itertools

import dask.array as da
import numpy as np
from dask.base import tokenize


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
