"""The per-voxel eigen-decomposition over dask arrays: one task per chunk for all twelve outputs."""

from __future__ import annotations

import dask.array as da
import numpy as np
from dask.base import tokenize

from . import _engine, buffers, checks
from ._typing import ArrayInput

_META4 = np.empty((0, 0, 0, 0), np.float32)


def _hessian_block(h00, h10, h11, h20, h21, h22, kept=12):
    """The first `kept` (3 or 12) of the twelve outputs, stacked, by the
    engine's lane solver: tarvex.hessian's bits, without the interpreter lock."""
    entries = [buffers.engine_ready(e) for e in (h00, h10, h11, h20, h21, h22)]
    out = np.empty((kept,) + entries[0].shape, np.float32)
    # Its pages faulted in by one sequential pass: faulted in by the solver's
    # interleaved output streams instead, they cost it about 9% more.
    out.fill(0)
    _engine.hessian(entries, list(out), "automatic")
    return out


def _stacked_hessian_block(stacked, kept):
    return _hessian_block(*stacked, kept=kept)


def decomposed(stacked, kept=12):
    """The first `kept` of the twelve outputs stacked (3: the eigenvalues), of
    the six distinct entries stacked as entries.stacked_entries gives them,
    one task per chunk."""
    return da.map_blocks(
        _stacked_hessian_block,
        stacked,
        kept,
        chunks=((kept,),) + stacked.chunks[1:],
        dtype=np.float32,
        meta=_META4,
        name="tarvex-hessian-" + tokenize(stacked, kept),
    )


def hessian(
    h00: ArrayInput,
    h01: object,
    h02: object,
    h10: ArrayInput,
    h11: ArrayInput,
    h12: object,
    h20: ArrayInput,
    h21: ArrayInput,
    h22: ArrayInput,
) -> tuple[da.Array, ...]:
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

    The entries are checked at the call, and nothing is read or computed
    until the outputs are; each refusal's message starts with
    ``tarvex_dask.hessian():`` and names the entry.

    Parameters
    ----------
    h00 : dask.array.Array or array_like
        H(0, 0) at every voxel: a 3-D dask array or anything
        ``dask.array.asarray`` takes, converted to float32. A NumPy one is
        cut into chunks for every core.
    h01 : object
        H(0, 1), never read, not even looked at: anything, None included.
    h02 : object
        H(0, 2), never read, as h01.
    h10 : dask.array.Array or array_like
        H(1, 0), of h00's shape, converted to float32 and rechunked like
        h00.
    h11 : dask.array.Array or array_like
        H(1, 1), as h10.
    h12 : object
        H(1, 2), never read, as h01.
    h20 : dask.array.Array or array_like
        H(2, 0), as h10.
    h21 : dask.array.Array or array_like
        H(2, 1), as h10.
    h22 : dask.array.Array or array_like
        H(2, 2), as h10.

    Returns
    -------
    tuple of 12 dask.array.Array
        Lazy float32 arrays of h00's shape, chunked like h00:
        ``eigenvalue_largest``, ``eigenvalue_middle`` and
        ``eigenvalue_smallest`` (by signed value, largest first), then the
        unit eigenvectors of the largest, middle and smallest eigenvalue,
        component r along axis r, with no sign convention:
        ``eigenvector_largest_0``, ``_1``, ``_2``, ``eigenvector_middle_0``,
        ... ``eigenvector_smallest_2``. A voxel with a NaN entry gets NaN in
        all twelve; an infinite entry gives NaN eigenvalues and meaningless
        eigenvectors.

    Raises
    ------
    ValueError
        If an entry read is not 3-D.
    ValueError
        If h10, h11, h20, h21 or h22 has a shape other than h00's.
    ValueError
        If an entry read is a dask array of unknown chunk sizes, as boolean
        indexing makes: call its ``compute_chunk_sizes()`` first.

    See Also
    --------
    hessian_entries : The nine entries of a volume, its Gaussian second
        derivatives.

    hessian_measures : From a volume to its eigenvalues and shape measures,
        at one scale or several, in one call.

    tarvex.hessian : The in-memory call, whose bits each chunk gets.

    skimage.feature.hessian_matrix_eigvals : The eigenvalues alone of an
        image's Hessian in memory, largest first.

    numpy.linalg.eigh : The eigen-decomposition of stacked symmetric
        matrices in memory, the eigenvalues smallest first.

    Examples
    --------
    The same matrix at every voxel, [[2, 1, 0], [1, 2, 0], [0, 0, 5]], whose
    eigenvalues are 5, 3 and 1:

    >>> import dask
    >>> import dask.array as da
    >>> import numpy as np
    >>> import tarvex_dask
    >>> ones = da.ones((4, 4, 4), chunks=2)
    >>> h00, h10, h11, h20, h21, h22 = 2 * ones, ones, 2 * ones, 0 * ones, 0 * ones, 5 * ones
    >>> outputs = tarvex_dask.hessian(h00, None, None, h10, h11, None, h20, h21, h22)
    >>> len(outputs), outputs[0].dtype, outputs[0].chunks
    (12, dtype('float32'), ((2, 2), (2, 2), (2, 2)))
    >>> computed = dask.compute(*outputs)  # each chunk decomposed once
    >>> np.array([v[0, 0, 0] for v in computed[:3]])
    array([5., 3., 1.], dtype=float32)

    The eigenvector of the smallest eigenvalue, (1, -1, 0) / √2 up to sign:

    >>> np.abs([v[0, 0, 0] for v in computed[9:]]).round(4)
    array([0.7071, 0.7071, 0.    ], dtype=float32)
    """
    given = {"h00": h00, "h10": h10, "h11": h11, "h20": h20, "h21": h21, "h22": h22}
    entries = [checks.volume("hessian", name, value) for name, value in given.items()]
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
    return tuple(buffers.planes(stacked))
