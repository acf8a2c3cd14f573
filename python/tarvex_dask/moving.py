"""The moving filters over dask arrays: each block with the kernel's half-width of margin."""

from __future__ import annotations

import dask.array as da
import numpy as np
from dask.base import tokenize
from numpy.typing import ArrayLike

from . import _engine, blocks, buffers, checks
from ._typing import ArrayInput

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
    getattr(_engine, function)(buffers.engine_ready(block), out, buffers.engine_ready(kernel))
    return np.ascontiguousarray(out[blocks.core(block.shape, block_info, depth, (False,) * 3)])


def _moving(function, volume, kernel, initial):
    given = checks.volume(function, "volume", volume, dtype=None)
    volume = given.astype(np.float32)
    kernel = checks.kernel(function, kernel)
    if initial is not None:
        initial = checks.as_array(function, "initial", initial)
        checks.known_chunks(function, "initial", initial)
        checks.real(function, "initial", initial.dtype)
        if initial.shape != volume.shape:
            raise ValueError(
                f"tarvex_dask.{function}(): initial must have the volume's shape "
                f"{volume.shape}, got shape {initial.shape}; pass an array of "
                f"the volume's shape, or leave initial out for a zero border"
            )
        initial = initial.astype(np.float32).rechunk(volume.chunks)

    beyond = checks.kernel_beyond(f"tarvex_dask.{function}(): kernel", kernel.shape, volume.shape)
    if beyond:
        checks.warn(beyond)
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


def average(volume: ArrayInput, kernel: ArrayLike, initial: ArrayInput | None = None) -> da.Array:
    """Kernel-weighted moving average of a 3-D volume, lazily, chunk by chunk.

    The result's interior (voxels whose whole window lies inside the
    volume) holds the bits ``tarvex.average`` writes, the weighted sum of
    the window divided by the kernel's sum, and its border holds
    ``initial`` or zeros. A kernel longer than the volume along any axis
    leaves no interior. Each chunk is read with ``kernel.shape[a] // 2``
    voxels of its neighbours on each side along axis ``a``; chunks thinner
    than that are merged for the computation and the result is split back.

    The arguments are checked at the call, and nothing is read or computed
    until the result is; each refusal's message starts with
    ``tarvex_dask.average():`` and says how to fix the call.

    Parameters
    ----------
    volume : dask.array.Array or array_like
        The 3-D volume: a dask array or anything ``dask.array.asarray``
        takes, converted to float32. A NumPy volume is cut into chunks for
        every core.
    kernel : array_like
        A small in-memory 3-D array of weights with odd extents (1, 3, 5,
        ...), converted to float32. Its element ``(i + h0, j + h1, k + h2)``
        weights the voxel at offset ``(i, j, k)``, where ``h_a`` is
        ``kernel.shape[a] // 2``: a correlation, the kernel is not mirrored.
    initial : dask.array.Array or array_like, optional
        The values of the border: an array of the volume's shape, converted
        to float32. By default the border holds zeros.

    Returns
    -------
    dask.array.Array
        A lazy float32 array with the volume's shape and chunks.

    Raises
    ------
    ValueError
        If ``volume`` is not 3-D.
    ValueError
        If ``kernel`` is not a 3-D array of numbers or an extent of it is
        even; if ``initial`` is not one of numbers.
    ValueError
        If ``initial`` does not have the volume's shape.
    ValueError
        If ``volume`` or ``initial`` is a dask array of unknown chunk sizes,
        as boolean indexing makes: call its ``compute_chunk_sizes()`` first.

    Warns
    -----
    WidthWarning
        If the kernel is longer than a volume with voxels along an axis,
        which leaves no interior: the result is all border.

    See Also
    --------
    variance : The moving variance, of the same arguments.

    tarvex.average : The in-memory call, whose bits each chunk's interior
        gets.

    scipy.ndimage.uniform_filter : The unweighted moving average in memory,
        the volume extended past its edges rather than a border kept.

    scipy.ndimage.correlate : The weighted sum over each window in memory,
        not divided by the kernel's sum.

    Examples
    --------
    >>> import dask.array as da
    >>> import numpy as np
    >>> import tarvex_dask
    >>> volume = da.arange(125, dtype=np.float32).reshape(5, 5, 5).rechunk(3)
    >>> kernel = np.ones((3, 3, 3), np.float32)
    >>> smooth = tarvex_dask.average(volume, kernel)
    >>> smooth.dtype, smooth.shape, smooth.chunks
    (dtype('float32'), (5, 5, 5), ((3, 2), (3, 2), (3, 2)))
    >>> smooth[2, 2].compute()  # a row through the middle: its ends are border
    array([ 0., 61., 62., 63.,  0.], dtype=float32)

    The bits of the in-memory call:

    >>> import tarvex
    >>> written = np.zeros((5, 5, 5), np.float32)
    >>> tarvex.average(volume.compute(), written, kernel)
    >>> np.array_equal(smooth.compute(), written)
    True
    """
    return _moving("average", volume, kernel, initial)


def variance(volume: ArrayInput, kernel: ArrayLike, initial: ArrayInput | None = None) -> da.Array:
    """Kernel-weighted moving variance of a 3-D volume, lazily, chunk by chunk.

    Arguments and result as for ``average``; the interior holds the bits
    ``tarvex.variance`` writes: ``(sum(p * p) - sum(p) ** 2 / S) / S`` over
    the window, with ``p`` each voxel times its weight and ``S`` the
    kernel's sum, the population variance for a kernel of ones. It is not
    clamped: rounding can leave it slightly negative where the window is
    nearly constant.

    The arguments are checked at the call, and nothing is read or computed
    until the result is; each refusal's message starts with
    ``tarvex_dask.variance():`` and says how to fix the call.

    Parameters
    ----------
    volume : dask.array.Array or array_like
        The 3-D volume: a dask array or anything ``dask.array.asarray``
        takes, converted to float32. A NumPy volume is cut into chunks for
        every core.
    kernel : array_like
        A small in-memory 3-D array of weights with odd extents (1, 3, 5,
        ...), converted to float32. Its element ``(i + h0, j + h1, k + h2)``
        weights the voxel at offset ``(i, j, k)``, where ``h_a`` is
        ``kernel.shape[a] // 2``: a correlation, the kernel is not mirrored.
    initial : dask.array.Array or array_like, optional
        The values of the border: an array of the volume's shape, converted
        to float32. By default the border holds zeros.

    Returns
    -------
    dask.array.Array
        A lazy float32 array with the volume's shape and chunks.

    Raises
    ------
    ValueError
        If ``volume`` is not 3-D.
    ValueError
        If ``kernel`` is not a 3-D array of numbers or an extent of it is
        even; if ``initial`` is not one of numbers.
    ValueError
        If ``initial`` does not have the volume's shape.
    ValueError
        If ``volume`` or ``initial`` is a dask array of unknown chunk sizes,
        as boolean indexing makes: call its ``compute_chunk_sizes()`` first.

    Warns
    -----
    WidthWarning
        As ``average`` warns.

    See Also
    --------
    average : The moving average, of the same arguments.

    tarvex.variance : The in-memory call, whose bits each chunk's interior
        gets.

    scipy.ndimage.uniform_filter : The unweighted moving variance in memory,
        as ``uniform_filter(v * v) - uniform_filter(v) ** 2``.

    Examples
    --------
    The border marked with NaN:

    >>> import dask.array as da
    >>> import numpy as np
    >>> import tarvex_dask
    >>> volume = da.arange(125, dtype=np.float32).reshape(5, 5, 5).rechunk(3)
    >>> kernel = np.ones((3, 3, 3), np.float32)
    >>> border = np.full((5, 5, 5), np.nan, np.float32)
    >>> spread = tarvex_dask.variance(volume, kernel, initial=border)
    >>> spread.dtype, spread.shape, spread.chunks
    (dtype('float32'), (5, 5, 5), ((3, 2), (3, 2), (3, 2)))
    >>> spread[2, 2].compute()  # (25² + 5² + 1²) * 2 / 3 inside
    array([ nan, 434., 434., 434.,  nan], dtype=float32)
    """
    return _moving("variance", volume, kernel, initial)
