"""tarvex over dask arrays: volumes larger than memory, chunk by chunk.

``average`` and ``variance`` run the in-memory filters on each chunk together
with a margin of its neighbours (the kernel's half-width along each axis), so
every voxel sees exactly the window it would see in one in-memory call and
gets the same bits. ``hessian`` is per-voxel and needs no margin.

Every function returns lazy float32 dask arrays; nothing is read or computed
until you call ``.compute()``, ``dask.compute(...)``, ``.to_zarr(...)`` or
similar, on any dask scheduler (threads, processes or a distributed cluster
whose workers have tarvex installed).
"""

import numpy as np
import dask.array as da
from dask.base import tokenize

import tarvex

__all__ = ["average", "variance", "hessian"]

_META3 = np.empty((0, 0, 0), np.float32)
_META4 = np.empty((0, 0, 0, 0), np.float32)

_HESSIAN_INPUTS = ("h00", "h01", "h02", "h10", "h11", "h12", "h20", "h21", "h22")


def _volume(function, name, value):
    array = da.asarray(value)
    if array.ndim != 3:
        raise ValueError(
            f"tarvex_dask.{function}(): {name} must be a 3-D array, got a "
            f"{array.ndim}-D array of shape {array.shape}; reshape it to 3-D, "
            f"e.g. with numpy.reshape or by adding axes of length 1"
        )
    return array.astype(np.float32)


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
    merged, run = [], 0
    for size in chunks:
        run += size
        if run >= depth:
            merged.append(run)
            run = 0
    if run:
        # Callers guarantee the axis is longer than the depth, so a short
        # remainder always has a chunk before it to join.
        merged[-1] += run
    return tuple(merged)


def _moving_block(volume, initial=None, *, function, kernel):
    if initial is None:
        out = np.zeros(volume.shape, np.float32)
    else:
        # The initial block may be a view of the caller's array or a
        # read-only broadcast: write into a copy of our own.
        out = np.array(initial, dtype=np.float32, order="C", copy=True)
    getattr(tarvex, function)(np.ascontiguousarray(volume, dtype=np.float32), out, kernel)
    return out


def _moving(function, volume, kernel, initial):
    volume = _volume(function, "volume", volume)
    kernel = _kernel(function, kernel)
    if initial is not None:
        initial = da.asarray(initial)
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
    # The initial values are overlapped like the volume, so that each block's
    # output starts from them over the block's whole extent. Zeros need no
    # array of their own: the block allocates them, which saves reading and
    # shipping a margin of zeros.
    arrays = [volume.rechunk(chunks)]
    if initial is not None:
        arrays.append(initial.rechunk(chunks))
    token = tokenize(function, kernel, *arrays)
    # boundary="none": the global edge gets no padding, so the blocks there
    # keep their initial values within h of the edge, as the in-memory call does.
    result = da.map_overlap(
        _moving_block,
        *arrays,
        depth=dict(enumerate(depth)),
        boundary="none",
        trim=True,
        align_arrays=False,
        allow_rechunk=False,
        dtype=np.float32,
        meta=_META3,
        name=f"tarvex-{function}-{token}",
        function=function,
        kernel=kernel,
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


def _hessian_block(*entries):
    out = np.empty((12,) + entries[0].shape, np.float32)
    tarvex.hessian(*(np.ascontiguousarray(e, dtype=np.float32) for e in entries), *out)
    return out


def hessian(h00, h01, h02, h10, h11, h12, h20, h21, h22):
    """Per-voxel eigen-decomposition of symmetric 3x3 matrices, lazily.

    Takes the nine Hessian-entry volumes H(r, c) row by row (dask arrays or
    array-likes of one 3-D shape, converted to float32; as in
    ``tarvex.hessian`` only the lower triangle is read). Returns a tuple of
    twelve float32 dask arrays in the order of ``tarvex.hessian``'s outputs:
    the eigenvalues largest first, then the eigenvectors of the largest,
    middle and smallest eigenvalue, three components each.

    The twelve arrays share one decomposition per chunk: compute or store
    them together, with ``dask.compute(*outputs)`` or one
    ``dask.array.store(outputs, targets)``, and each chunk is decomposed
    once. (Twelve separate ``to_zarr`` calls optimise twelve graphs, and
    each repeats the decomposition.) While a chunk is in flight all twelve
    of its outputs are in memory, twelve times the chunk's size.
    """
    entries = [_volume("hessian", name, value)
               for name, value in zip(_HESSIAN_INPUTS, (h00, h01, h02, h10, h11, h12, h20, h21, h22))]
    for name, entry in zip(_HESSIAN_INPUTS[1:], entries[1:]):
        if entry.shape != entries[0].shape:
            raise ValueError(
                f"tarvex_dask.hessian(): {name} has shape {entry.shape}, but "
                f"h00 has shape {entries[0].shape}; pass nine volumes of one shape"
            )
    # One task per chunk writes all twelve results into a stacked block; the
    # twelve outputs are slices of it, so they depend on the same task.
    pairs = [part for entry in entries for part in (entry, "xyz")]
    stacked = da.blockwise(
        _hessian_block, "sxyz", *pairs,
        new_axes={"s": 12},
        dtype=np.float32,
        meta=_META4,
        name="tarvex-hessian-" + tokenize(*entries),
    )
    return tuple(stacked[i] for i in range(12))
