"""tarvex over dask arrays: volumes larger than memory, chunk by chunk.

``average`` and ``variance`` run the in-memory filters on each chunk together
with a margin of its neighbours (the kernel's half-width along each axis), so
every voxel sees exactly the window it would see in one in-memory call and
gets the same bits. ``hessian`` is per-voxel and needs no margin.
``hessian_entries`` makes its nine inputs, the Gaussian second derivatives
of a volume, with a margin of the derivative kernels' radius, so that they
are the bits SciPy gives for the whole volume.

A call holds the interpreter lock until it returns, so each chunk is
computed in several calls over slabs along axis 0, each estimated at a
quarter of a second, and a dask worker answers its scheduler and peers
between them. The moving filters' slabs take their margins from the
chunk's, so the bits stay the same.

Every function returns lazy float32 dask arrays; nothing is read or computed
until you call ``.compute()``, ``dask.compute(...)``, ``.to_zarr(...)`` or
similar, on any dask scheduler (threads, processes or a distributed cluster
whose workers have tarvex installed).
"""

import functools
import itertools
import math
import numbers
import time

import dask.array as da
import numpy as np
from dask.base import tokenize
from scipy import ndimage

import tarvex

__all__ = ["average", "variance", "hessian", "hessian_entries"]

_META3 = np.empty((0, 0, 0), np.float32)
_META4 = np.empty((0, 0, 0, 0), np.float32)

# A call holds the interpreter lock from entry to return, and a dask worker's
# event loop needs the lock to answer the scheduler, its peers and client.run.
# So each block is computed in slabs along axis 0, one call each, that the
# cost model below puts at _CALL_SECONDS or less. Its figures are the upper
# ends of single calls' costs (docs/performance.md); the fixed cost of a moving
# filter's voxel is about 10 weights' worth.
_CALL_SECONDS = 0.25
_HESSIAN_SECONDS_PER_VOXEL = 350e-9
_MOVING_SECONDS_PER_VOXEL_WEIGHT = 0.035e-9
_MOVING_WEIGHTS_PER_VOXEL = 10
# Handing the lock over between calls is not enough by itself: the event loop
# releases it again at its next system call, the computing thread takes it for
# the next call, and a round trip still took two to four calls. A pause of two
# of the interpreter's default switch intervals lets the loop finish, for 4% of
# a call; one was too short on some processors.
_PAUSE_SECONDS = 0.01


def _slabs(rows, seconds_per_row):
    """Consecutive (start, stop) runs of range(rows), each within the call budget.

    It pauses between runs. An empty range gives one empty run, so that every
    block still makes its call.
    """
    thickness = max(1, int(_CALL_SECONDS / seconds_per_row)) if seconds_per_row > 0 else max(rows, 1)
    for start in range(0, max(rows, 1), thickness):
        if start:
            time.sleep(_PAUSE_SECONDS)
        yield start, min(start + thickness, rows)


def _known_chunks(function, name, array):
    if any(math.isnan(size) for sizes in array.chunks for size in sizes):
        raise ValueError(
            f"tarvex_dask.{function}(): {name} has unknown chunk sizes (shape "
            f"{array.shape}), as a dask array has after boolean indexing; call "
            f"{name}.compute_chunk_sizes() first, which computes them in place"
        )


def _volume(function, name, value, dtype=np.float32):
    array = da.asarray(value)
    if array.ndim != 3:
        raise ValueError(
            f"tarvex_dask.{function}(): {name} must be a 3-D array, got a "
            f"{array.ndim}-D array of shape {array.shape}; reshape it to 3-D, "
            f"e.g. with numpy.reshape or by adding axes of length 1"
        )
    _known_chunks(function, name, array)
    return array if dtype is None else array.astype(dtype)


def _kernel(function, kernel):
    kernel = np.ascontiguousarray(kernel, dtype=np.float32)
    if kernel.ndim != 3 or any(n % 2 == 0 for n in kernel.shape):
        raise ValueError(
            f"tarvex_dask.{function}(): kernel must be a 3-D array with odd "
            f"extents (1, 3, 5, ...), got shape {kernel.shape}; use an odd "
            f"extent along every axis, e.g. pad the kernel with zero weights"
        )
    return kernel


def _thick_chunks(chunks, depth):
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


def _source_of(volume):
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


def _margins(i, count, depth, periodic):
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
        low, high = _margins(i, numblocks[axis], depth[axis], periodic[axis])
        ranges.append(_spans(start, stop, low, high, bounds[axis][-1], periodic[axis]))
    shape = tuple(sum(d.stop - d.start for _, d in spans) for spans in ranges)
    out = np.empty(shape, source.dtype)
    for pieces in itertools.product(*ranges):
        out[tuple(d for _, d in pieces)] = source[tuple(s for s, _ in pieces)]
    return out


def _extended(volume, chunks, depth, periodic):
    """The volume in blocks of ``chunks``, each with the margins of ``_margins``."""
    source = _source_of(volume)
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
        tuple(c + sum(_margins(i, len(cs), depth[a], periodic[a])) for i, c in enumerate(cs))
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


def _core(block_shape, block_info, depth, periodic):
    """The slices of an extended block that hold its own chunk."""
    location = block_info[0]["chunk-location"]
    count = block_info[0]["num-chunks"]
    core = []
    for axis in range(3):
        low, high = _margins(location[axis], count[axis], depth[axis], periodic[axis])
        core.append(slice(low, block_shape[axis] - high))
    return tuple(core)


def _moving_block(block, initial=None, block_info=None, *, function, kernel, depth):
    if initial is None:
        out = np.zeros(block.shape, np.float32)
    else:
        # The initial block may be a view of the caller's array or a
        # read-only broadcast: write into a copy of our own.
        out = np.array(initial, dtype=np.float32, order="C", copy=True)
    block = np.ascontiguousarray(block, dtype=np.float32)
    call = getattr(tarvex, function)
    # Slabs of the interior rows, each called with its margin of rows on both
    # sides, which the block already holds: every voxel sees its whole window.
    margin = depth[0]
    seconds_per_row = (
        math.prod(block.shape[1:])
        * (kernel.size + _MOVING_WEIGHTS_PER_VOXEL)
        * _MOVING_SECONDS_PER_VOXEL_WEIGHT
    )
    for start, stop in _slabs(max(block.shape[0] - 2 * margin, 0), seconds_per_row):
        rows = slice(start, stop + 2 * margin)
        call(block[rows], out[rows], kernel)
    return np.ascontiguousarray(out[_core(block.shape, block_info, depth, (False,) * 3)])


def _moving(function, volume, kernel, initial):
    given = _volume(function, "volume", volume, dtype=None)
    volume = given.astype(np.float32)
    kernel = _kernel(function, kernel)
    if initial is not None:
        initial = da.asarray(initial)
        _known_chunks(function, "initial", initial)
        if initial.shape != volume.shape:
            raise ValueError(
                f"tarvex_dask.{function}(): initial must have the volume's shape "
                f"{volume.shape}, got shape {initial.shape}; pass an array of "
                f"the volume's shape, or leave initial out for a zero border"
            )
        initial = initial.astype(np.float32).rechunk(volume.chunks)

    # Without a single interior voxel the in-memory call writes nothing.
    if any(n < k for n, k in zip(volume.shape, kernel.shape)):
        if initial is None:
            return da.zeros(volume.shape, dtype=np.float32, chunks=volume.chunks)
        return initial

    depth = tuple(k // 2 for k in kernel.shape)
    chunks = tuple(_thick_chunks(c, h) for c, h in zip(volume.chunks, depth))
    # The global edge gets no margin, so the blocks there keep their initial
    # values within h of the edge, as the in-memory call does. Each block
    # reads its margins itself where it can, and converts to float32 as
    # astype would. The initial values get the same margins, so that each
    # block's output starts from them over the block's whole extent; zeros
    # need no array of their own, which saves reading and shipping them.
    arrays = [_extended(given, chunks, depth, (False,) * 3)]
    if initial is not None:
        arrays.append(_extended(initial, chunks, depth, (False,) * 3))
    result = da.map_blocks(
        _moving_block,
        *arrays,
        chunks=chunks,
        dtype=np.float32,
        meta=_META3,
        name=f"tarvex-{function}-{tokenize(function, kernel, *arrays)}",
        function=function,
        kernel=kernel,
        depth=depth,
    )
    return result.rechunk(volume.chunks)


def average(volume, kernel, initial=None):
    """Kernel-weighted moving average of a 3-D volume, lazily, chunk by chunk.

    ``volume`` is a dask array or anything ``dask.array.asarray`` takes; it is
    converted to float32. ``kernel`` is a small in-memory 3-D array of weights
    with odd extents. The result is a float32 dask array with the volume's
    shape and chunks: its interior (voxels whose whole window lies inside the
    volume) holds the bits ``tarvex.average`` writes, and its border holds
    ``initial`` (an array of the volume's shape, converted to float32) or
    zeros. Each chunk is read with ``kernel.shape[a] // 2`` voxels of its
    neighbours on each side along axis ``a``; chunks thinner than that are
    merged for the computation and the result is split back.
    """
    return _moving("average", volume, kernel, initial)


def variance(volume, kernel, initial=None):
    """Kernel-weighted moving variance of a 3-D volume, lazily, chunk by chunk.

    Arguments and result as for ``average``; the interior holds the bits
    ``tarvex.variance`` writes.
    """
    return _moving("variance", volume, kernel, initial)


def _hessian_block(h00, h10, h11, h20, h21, h22):
    h00, h10, h11, h20, h21, h22 = (
        np.ascontiguousarray(e, dtype=np.float32) for e in (h00, h10, h11, h20, h21, h22)
    )
    out = np.empty((12,) + h00.shape, np.float32)
    for start, stop in _slabs(h00.shape[0], math.prod(h00.shape[1:]) * _HESSIAN_SECONDS_PER_VOXEL):
        rows = slice(start, stop)
        # The upper entries are never read; their mirrors fill their places.
        tarvex.hessian(*(e[rows] for e in (h00, h10, h20, h10, h11, h21, h20, h21, h22)), *out[:, rows])
    return out


def hessian(h00, h01, h02, h10, h11, h12, h20, h21, h22):
    """Per-voxel eigen-decomposition of symmetric 3x3 matrices, lazily.

    Takes the nine Hessian-entry volumes H(r, c) row by row, as
    ``tarvex.hessian`` does. As there, only the lower triangle is read:
    h00, h10, h11, h20, h21 and h22, dask arrays or array-likes of one 3-D
    shape, converted to float32. h01, h02 and h12 are never read, not even
    looked at, so their values, shape and chunks do not matter (None will
    do). Returns a tuple of twelve float32 dask arrays, chunked like h00, in
    the order of ``tarvex.hessian``'s outputs: the eigenvalues largest first,
    then the eigenvectors of the largest, middle and smallest eigenvalue,
    three components each.

    The twelve arrays share one decomposition per chunk: compute or store
    them together, with ``dask.compute(*outputs)`` or one
    ``dask.array.store(outputs, targets)``, and each chunk is decomposed
    once. (Twelve separate ``to_zarr`` calls optimise twelve graphs, and
    each repeats the decomposition.) While a chunk is in flight all twelve
    of its outputs are in memory, twelve times the chunk's size.
    """
    given = {"h00": h00, "h10": h10, "h11": h11, "h20": h20, "h21": h21, "h22": h22}
    entries = [_volume("hessian", name, value) for name, value in given.items()]
    for name, entry in zip(list(given)[1:], entries[1:]):
        if entry.shape != entries[0].shape:
            raise ValueError(
                f"tarvex_dask.hessian(): {name} has shape {entry.shape}, but "
                f"h00 has shape {entries[0].shape}; pass h00, h10, h11, h20, h21 "
                f"and h22 of one shape"
            )
    entries = [entries[0]] + [entry.rechunk(entries[0].chunks) for entry in entries[1:]]
    # One task per chunk writes all twelve results into a stacked block; the
    # twelve outputs are slices of it, so they depend on the same task.
    pairs = [part for entry in entries for part in (entry, "xyz")]
    stacked = da.blockwise(
        _hessian_block,
        "sxyz",
        *pairs,
        new_axes={"s": 12},
        dtype=np.float32,
        meta=_META4,
        name="tarvex-hessian-" + tokenize(*entries),
    )
    return tuple(stacked[i] for i in range(12))


# The extension modes of scipy.ndimage's filters. The wrapping ones take their
# margins from the opposite end of the volume; the others are applied by
# SciPy itself at the volume's edge, where a block gets no margin.
_MODES = ("reflect", "constant", "nearest", "mirror", "wrap", "grid-constant", "grid-mirror", "grid-wrap")
_WRAPPING = ("wrap", "grid-wrap")

# The lower triangle, in the order of the stacked entries block; H(r, c) and
# H(c, r) are the same derivative and share one entry.
_LOWER = ((0, 0), (1, 0), (1, 1), (2, 0), (2, 1), (2, 2))


def _orders(r, c):
    return tuple(int(axis == r) + int(axis == c) for axis in range(3))


def _sigmas(sigma):
    if isinstance(sigma, numbers.Real):
        sigmas = (sigma,) * 3
    else:
        try:
            sigmas = tuple(sigma)
        except TypeError:
            sigmas = (sigma,)
        if len(sigmas) != 3 or not all(isinstance(s, numbers.Real) for s in sigmas):
            raise ValueError(
                f"tarvex_dask.hessian_entries(): sigma must be one number or one "
                f"number per axis (3), got {sigma!r}; pass e.g. 1.5 or (1.5, 1.5, 3.0) "
                f"for voxels twice as long along axis 2"
            )
    sigmas = tuple(float(s) for s in sigmas)
    if not all(math.isfinite(s) and s > 0 for s in sigmas):
        raise ValueError(
            f"tarvex_dask.hessian_entries(): sigma must be positive and finite along "
            f"every axis, got {sigmas}; give each axis a Gaussian width in voxels, "
            f"e.g. 1.5"
        )
    return sigmas


def _entries_block(block, block_info=None, *, sigma, truncate, mode, depth, periodic):
    """The six distinct second derivatives of one margin-extended block.

    Each derivative is SciPy's separable Gaussian filter: one 1-D pass per
    axis, 0 to 2, each stored in float32, exactly as gaussian_filter chains
    them. A pass depends only on the values along its own axis, so the first
    passes are shared between the derivatives that begin with the same
    orders, and after the pass along an axis only that axis's core is kept:
    the later passes never need its margin.
    """
    core = _core(block.shape, block_info, depth, periodic)
    out = np.empty((6,) + tuple(s.stop - s.start for s in core), np.float32)

    def smooth(values, axis, order):
        # gaussian_filter skips an axis this narrow altogether.
        if sigma[axis] <= 1e-15:
            return values
        return ndimage.gaussian_filter1d(
            values, sigma[axis], axis, order, output=np.float32, mode=mode, truncate=truncate
        )

    orders = [_orders(r, c) for r, c in _LOWER]
    for o0 in sorted({o[0] for o in orders}):
        first = smooth(block, 0, o0)[core[0]]
        for o1 in sorted({o[1] for o in orders if o[0] == o0}):
            second = smooth(first, 1, o1)[:, core[1]]
            for index, o in enumerate(orders):
                if o[:2] == (o0, o1):
                    out[index] = smooth(second, 2, o[2])[:, :, core[2]]
    return out


def hessian_entries(volume, sigma, truncate=4.0, mode="reflect"):
    """The nine Gaussian second derivatives of a volume, lazily, chunk by chunk.

    Returns nine lazy float32 dask arrays H(r, c), row by row, in the order of
    ``tarvex.hessian``'s first nine arguments, so that
    ``tarvex_dask.hessian(*tarvex_dask.hessian_entries(volume, sigma))`` gives
    its twelve eigen outputs. Each one holds the bits of
    ``scipy.ndimage.gaussian_filter(volume, sigma, order=o, mode=mode,
    truncate=truncate, output=numpy.float32)`` on the whole volume, where o
    has 1 on axes r and c (2 where r == c).

    ``volume`` is a 3-D dask array or anything ``dask.array.asarray`` takes,
    read in its own dtype as SciPy would. ``sigma`` is one width in voxels or
    one per axis (for anisotropic voxels). Each chunk is filtered with a
    margin of ``int(truncate * sigma + 0.5)`` voxels of its neighbours per
    axis, the derivative kernels' radius; chunks thinner than that are merged
    for the computation. H(r, c) and H(c, r) are the same array, and one task
    per chunk computes all six distinct entries, sharing their first passes.
    """
    volume = _volume("hessian_entries", "volume", volume, dtype=None)
    sigmas = _sigmas(sigma)
    if not (isinstance(truncate, numbers.Real) and math.isfinite(truncate) and truncate >= 0):
        raise ValueError(
            f"tarvex_dask.hessian_entries(): truncate must be a non-negative finite "
            f"number of standard deviations, got {truncate!r}; the default is 4.0"
        )
    if mode not in _MODES:
        raise ValueError(
            f"tarvex_dask.hessian_entries(): mode must be one of "
            f"{', '.join(repr(m) for m in _MODES)}, got {mode!r}; these are "
            f"scipy.ndimage's extension modes, 'reflect' by default"
        )
    radius = tuple(int(truncate * s + 0.5) for s in sigmas)
    own_chunks = volume.chunks
    chunks = tuple(_thick_chunks(c, r) for c, r in zip(volume.chunks, radius))
    # An axis in one chunk needs no margin: SciPy sees the whole line, and
    # applies the mode itself, wrapping included.
    depth = tuple(r if len(c) > 1 else 0 for r, c in zip(radius, chunks))
    periodic = tuple(mode in _WRAPPING and d > 0 for d in depth)
    extended = _extended(volume, chunks, depth, periodic)
    token = tokenize(extended, sigmas, float(truncate), mode)
    stacked = da.map_blocks(
        _entries_block,
        extended,
        chunks=((6,),) + chunks,
        new_axis=0,
        dtype=np.float32,
        meta=_META4,
        name=f"tarvex-hessian-entries-{token}",
        sigma=sigmas,
        truncate=float(truncate),
        mode=mode,
        depth=depth,
        periodic=periodic,
    )
    stacked = stacked.rechunk(((6,),) + own_chunks)
    lower = [stacked[i] for i in range(6)]
    return tuple(lower[_LOWER.index((max(r, c), min(r, c)))] for r in range(3) for c in range(3))
