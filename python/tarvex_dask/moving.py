"""The moving filters over dask arrays: each block with the kernel's half-width of margin."""

import dask.array as da
import numpy as np
from dask.base import tokenize

from . import _engine, blocks, checks

_META3 = np.empty((0, 0, 0), np.float32)


def _moving_block(block, initial=None, block_info=None, *, function, kernel, depth):
    if initial is None:
        out = np.zeros(block.shape, np.float32)
    else:
        # The initial block may be a view of the caller's array or a
        # read-only broadcast: write into a copy of our own.
        out = np.array(initial, dtype=np.float32, order="C", copy=True)
    # One call over the whole block, its margins included, so that every
    # voxel sees its whole window. The engine computes without the
    # interpreter lock: the worker answers its scheduler meanwhile.
    getattr(_engine, function)(blocks.engine_ready(block), out, blocks.engine_ready(kernel))
    return np.ascontiguousarray(out[blocks.core(block.shape, block_info, depth, (False,) * 3)])


def _moving(function, volume, kernel, initial):
    given = checks.volume(function, "volume", volume, dtype=None)
    volume = given.astype(np.float32)
    kernel = checks.kernel(function, kernel)
    if initial is not None:
        initial = da.asarray(initial)
        checks.known_chunks(function, "initial", initial)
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
    chunks = tuple(blocks.thick_chunks(c, h) for c, h in zip(volume.chunks, depth))
    # The global edge gets no margin, so the blocks there keep their initial
    # values within h of the edge, as the in-memory call does. Each block
    # reads its margins itself where it can, and converts to float32 as
    # astype would. The initial values get the same margins, so that each
    # block's output starts from them over the block's whole extent; zeros
    # need no array of their own, which saves reading and shipping them.
    arrays = [blocks.extended(given, chunks, depth, (False,) * 3)]
    if initial is not None:
        arrays.append(blocks.extended(initial, chunks, depth, (False,) * 3))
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
