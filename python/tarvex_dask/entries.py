"""The Hessian's entries: SciPy's Gaussian second derivatives, chunk by chunk with margins."""

from __future__ import annotations

import functools

import dask.array as da
import numpy as np
from dask.base import tokenize
from scipy import ndimage
from scipy.ndimage._filters import _gaussian_kernel1d
from scipy.ndimage._ni_support import _extend_mode_to_code

from . import _engine, blocks, buffers, checks
from ._typing import ArrayInput, PerAxis

_META4 = np.empty((0, 0, 0, 0), np.float32)


# The extension modes of scipy.ndimage's filters. The wrapping ones take their
# margins from the opposite end of the volume; the others are applied by
# SciPy itself at the volume's edge, where a block gets no margin.
MODES = ("reflect", "constant", "nearest", "mirror", "wrap", "grid-constant", "grid-mirror", "grid-wrap")


WRAPPING = ("wrap", "grid-wrap")


# The lower triangle, in the order of the stacked entries block; H(r, c) and
# H(c, r) are the same derivative and share one entry.
LOWER_ENTRIES = ((0, 0), (1, 0), (1, 1), (2, 0), (2, 1), (2, 2))


def _orders(r, c):
    return tuple(int(axis == r) + int(axis == c) for axis in range(3))


def _scales(spacing):
    """Per distinct entry H(r, c), the float32 factor 1 / (s_r * s_c), computed in double."""
    return tuple(np.float32(1.0 / (spacing[r] * spacing[c])) for r, c in LOWER_ENTRIES)


def kernel_radius(width, truncate):
    """The radius in voxels of SciPy's Gaussian kernel of `width` voxels, as
    gaussian_filter1d cuts it: the margin a block needs along that axis."""
    return int(truncate * float(width) + 0.5)


def margin(scales, truncate=4.0, spacing=None):
    """The margin per axis that the Gaussian passes of every scale need: the
    widest kernel radius along each axis, in voxels. Each scale gives a width
    per axis, in the unit of `spacing` (the voxel size), or else in voxels."""
    widths = [tuple(s / d for s, d in zip(scale, spacing)) if spacing else tuple(scale) for scale in scales]
    return tuple(max((kernel_radius(w[axis], truncate) for w in widths), default=0) for axis in range(3))


@functools.lru_cache(maxsize=256)
def kernel_weights(sigma, order, radius):
    """SciPy's weights of a Gaussian pass, as correlate1d takes them (reversed),
    made once: made under the interpreter lock at every pass, they kept the
    threads of thin slabs waiting for each other."""
    weights = np.ascontiguousarray(_gaussian_kernel1d(sigma, order, radius)[::-1])
    weights.flags.writeable = False
    return weights


def gaussian_pass(values, sigma, axis, order, mode, truncate, kept, into=None, path="automatic"):
    """``scipy.ndimage.gaussian_filter1d(values, sigma, axis, order, output=numpy.float32,
    mode=mode, truncate=truncate)`` of a float32 volume at the positions ``kept`` (a
    slice) along ``axis``, by the native pass with SciPy's own weights, on the vector
    unit ``path`` names."""
    weights = kernel_weights(float(sigma), order, kernel_radius(sigma, truncate))
    values = np.ascontiguousarray(values)
    shape = list(values.shape)
    shape[axis] = kept.stop - kept.start
    if into is None:
        into = np.empty(shape, np.float32)
    _engine.correlate1d(values, into, weights, axis, _extend_mode_to_code(mode), 0.0, kept.start, path)
    return into


def smooth(values, sigma, axis, order, kept, mode, truncate, into=None, scratch=None):
    """gaussian_filter's pass along `axis` (of width sigma[axis]) of a block,
    at the positions `kept` of it (a slice), read from `values` in their own
    dtype: into `into` if given, else into `scratch` where the native pass
    writes it, else into a new float32 array."""
    keep = tuple(kept if a == axis else slice(None) for a in range(3))
    # gaussian_filter skips an axis this narrow altogether.
    if sigma[axis] <= 1e-15:
        done = values[keep]
    elif values.dtype == np.float32:
        into = scratch if into is None else into
        return gaussian_pass(values, sigma[axis], axis, order, mode, truncate, kept, into)
    else:
        done = ndimage.gaussian_filter1d(
            values, sigma[axis], axis, order, output=np.float32, mode=mode, truncate=truncate
        )[keep]
    if into is None:
        return done
    into[...] = done
    return into


def _entries_block(block, block_info=None, *, sigma, truncate, mode, depth, periodic, scales=None):
    """The six distinct second derivatives of one margin-extended block.

    Each derivative is SciPy's separable Gaussian filter: one 1-D pass per
    axis, 0 to 2, each stored in float32, exactly as gaussian_filter chains
    them. A pass depends only on the values along its own axis, so the first
    passes are shared between the derivatives that begin with the same
    orders, and after the pass along an axis only that axis's core is kept:
    the later passes never need its margin.
    """
    core = blocks.core(block.shape, block_info, depth, periodic)
    out = np.empty((6,) + tuple(s.stop - s.start for s in core), np.float32)
    if block.dtype == np.float16:
        # SciPy filters no float16; float32 holds each of its values exactly.
        block = block.astype(np.float32)

    orders = [_orders(r, c) for r, c in LOWER_ENTRIES]
    kept = [s.stop - s.start for s in core]
    first_shape = (kept[0],) + block.shape[1:]
    second_shape = (kept[0], kept[1], block.shape[2])
    for o0 in sorted({o[0] for o in orders}):
        first = smooth(
            block, sigma, 0, o0, core[0], mode, truncate, scratch=buffers.scratch("first pass", first_shape)
        )
        for o1 in sorted({o[1] for o in orders if o[0] == o0}):
            second = smooth(
                first,
                sigma,
                1,
                o1,
                core[1],
                mode,
                truncate,
                scratch=buffers.scratch("second pass", second_shape),
            )
            for index, o in enumerate(orders):
                if o[:2] == (o0, o1):
                    smooth(second, sigma, 2, o[2], core[2], mode, truncate, out[index])
                    if scales is not None:
                        # One float32 rounding of the product, as numpy's float32 multiply.
                        np.multiply(out[index], scales[index], out=out[index])
    return out


def checked_mode(function, mode, default="reflect"):
    """`mode` once it is one of scipy.ndimage's extension modes; `default` is the function's."""
    if not (isinstance(mode, str) and mode in MODES):
        raise ValueError(
            f"tarvex_dask.{function}(): mode must be one of "
            f"{', '.join(repr(m) for m in MODES)}, got {mode!r:.80}; these are "
            f"scipy.ndimage's extension modes, {default!r} by default"
        )
    return mode


def with_margins(volume, radius, mode):
    """(the volume's blocks extended by `radius` voxels per axis, their
    chunks, the margin per axis, whether it wraps per axis) for Gaussian
    passes in `mode`: chunks thinner than the margin merged, and no margin
    along an axis in one chunk, where SciPy sees the whole line and applies
    the mode itself, wrapping included."""
    chunks = tuple(blocks.thick_chunks(c, r) for c, r in zip(volume.chunks, radius))
    depth = tuple(r if len(c) > 1 else 0 for r, c in zip(radius, chunks))
    periodic = tuple(mode in WRAPPING and d > 0 for d in depth)
    return blocks.extended(volume, chunks, depth, periodic), chunks, depth, periodic


def stacked_blocks(block, volume, radius, planes, label, **options):
    """`planes` float32 results of each chunk stacked, one lazy (planes, ...)
    array in the volume's chunks: one task per chunk calls `block` on the
    chunk extended by `radius` voxels per axis (with_margins, in
    options["mode"]), with its margin and wrapping per axis and `options`."""
    extended, chunks, depth, periodic = with_margins(volume, radius, options["mode"])
    stacked = da.map_blocks(
        block,
        extended,
        chunks=((planes,),) + chunks,
        new_axis=0,
        dtype=np.float32,
        meta=_META4,
        name=f"tarvex-{label}-{tokenize(extended, options)}",
        depth=depth,
        periodic=periodic,
        **options,
    )
    return stacked.rechunk(((planes,),) + volume.chunks)


# The function whose refusals stacked_entries's are, and its name for the width.
CALLER = ("hessian_entries", "sigma")


def stacked_entries(volume, sigma, truncate=4.0, mode="reflect", spacing=None, *, caller=CALLER):
    """hessian_entries's six distinct entries H(0, 0), H(1, 0), H(1, 1), H(2, 0),
    H(2, 1) and H(2, 2) as one lazy (6, ...) float32 array, one block per chunk
    of the volume, for a consumer that takes them together. A refusal names
    `caller`: the public function and what it calls its width."""
    function, width = caller
    given, spacing, sigmas, truncate = checks.voxel_widths(function, width, sigma, spacing, truncate)
    scales = None if spacing is None else _scales(spacing)
    radius = margin([sigmas], truncate)
    volume = checks.volume(function, "volume", volume, dtype=None, depth=radius)
    checked_mode(function, mode)
    checks.widths_on(function, width, given, sigmas, volume.shape)
    options = dict(sigma=sigmas, truncate=float(truncate), mode=mode, scales=scales)
    return stacked_blocks(_entries_block, volume, radius, 6, "hessian-entries", **options)


def hessian_entries(
    volume: ArrayInput,
    sigma: PerAxis,
    truncate: float = 4.0,
    mode: str = "reflect",
    spacing: PerAxis | None = None,
) -> tuple[da.Array, ...]:
    """The nine Gaussian second derivatives of a volume, lazily, chunk by chunk.

    Returns nine lazy float32 dask arrays H(r, c), row by row, in the order of
    ``tarvex.hessian``'s first nine arguments, so that
    ``tarvex_dask.hessian(*tarvex_dask.hessian_entries(volume, sigma))`` gives
    its twelve eigen outputs. Each one holds the bits of
    ``scipy.ndimage.gaussian_filter(volume, sigma, order=o, mode=mode,
    truncate=truncate, output=numpy.float32)`` on the whole volume, where o
    has 1 on axes r and c (2 where r == c).

    ``volume`` is a 3-D dask array or anything ``dask.array.asarray`` takes,
    read in its own dtype as SciPy would. ``sigma`` is one Gaussian width or
    one per axis, in voxels unless ``spacing`` is given.

    ``spacing`` is the voxel size, one number or one per axis, in the unit
    of ``sigma``: then ``sigma`` is physical, the filter's width along axis a
    is ``sigma[a] / spacing[a]`` voxels (computed in double), and H(r, c) is
    the entry in voxel units above times ``numpy.float32(1 / (spacing[r] *
    spacing[c]))``, the factor computed in double and the product rounded
    once in float32. The entries are then per unit², and the eigenvectors
    that ``tarvex_dask.hessian`` finds are directions in physical space. A
    width per axis in voxels without ``spacing`` is not the physical
    Hessian of anisotropic voxels: its derivatives stay per voxel².

    Each chunk is filtered with a margin of ``int(truncate * width + 0.5)``
    voxels of its neighbours per axis (the width in voxels), the derivative
    kernels' radius; chunks thinner than that are merged for the
    computation. H(r, c) and H(c, r) are the same array, and one task per
    chunk computes all six distinct entries, sharing their first passes.

    The arguments are checked at the call, and nothing is read or computed
    until the entries are; each refusal's message starts with
    ``tarvex_dask.hessian_entries():`` and says how to fix the call.

    Parameters
    ----------
    volume : dask.array.Array or array_like
        The 3-D volume: a dask array or anything ``dask.array.asarray``
        takes, read in its own dtype (float16 as float32, which holds it
        exactly and SciPy filters). A NumPy volume is cut into chunks for
        every core, none thinner than four margins where it is cut.
    sigma : float or sequence of 3 floats
        The Gaussian's width, one for every axis or one per axis, positive
        and finite: in voxels, or in the unit of ``spacing`` if that is
        given.
    truncate : float, default 4.0
        The kernels' radius in widths, non-negative and finite, as for
        ``scipy.ndimage.gaussian_filter``.
    mode : str, default 'reflect'
        How the volume extends past its edges, as ``scipy.ndimage``'s
        filters extend it: ``'reflect'``, ``'constant'`` (with 0),
        ``'nearest'``, ``'mirror'``, ``'wrap'``, ``'grid-constant'``,
        ``'grid-mirror'`` or ``'grid-wrap'``.
    spacing : float or sequence of 3 floats, optional
        The voxel size, one for every axis or one per axis, positive and
        finite, in the unit of ``sigma``. By default ``sigma`` is in voxels
        and the entries are per voxel².

    Returns
    -------
    tuple of 9 dask.array.Array
        H(0, 0), H(0, 1), H(0, 2), H(1, 0), ... H(2, 2): lazy float32 arrays
        with the volume's shape and chunks; H(r, c) and H(c, r) are one
        array.

    Raises
    ------
    ValueError
        If ``sigma`` or ``spacing`` is neither one number nor three, or is
        not positive and finite along every axis; if ``spacing`` is outside
        1e-12 to 1e12 along an axis.
    ValueError
        If the width in voxels, or its kernel's radius ``truncate * width``,
        is beyond 2**20 voxels along an axis, or if the width is wider than
        the volume along every axis.
    ValueError
        If ``truncate`` is not a non-negative finite number.
    ValueError
        If ``volume`` is not 3-D, or is a dask array of unknown chunk sizes,
        as boolean indexing makes: call its ``compute_chunk_sizes()`` first.
    ValueError
        If ``mode`` is not one of those eight.

    Warns
    -----
    WidthWarning
        If the width in voxels is narrower than 0.7 along an axis, below
        which SciPy's sampled second derivative is none, or wider than the
        volume along an axis; the entries are computed all the same.

    See Also
    --------
    hessian : The eigen-decomposition of the nine entries.

    hessian_measures : From a volume to its eigenvalues and shape measures,
        at one scale or several, in one call.

    scipy.ndimage.gaussian_filter : Each entry of the whole volume in
        memory, with the same bits.

    skimage.feature.hessian_matrix : The distinct entries of an image's
        Hessian in memory.

    Examples
    --------
    >>> import dask.array as da
    >>> import numpy as np
    >>> from scipy import ndimage
    >>> import tarvex_dask
    >>> image = np.random.default_rng(0).random((16, 16, 16), dtype=np.float32)
    >>> volume = da.from_array(image, chunks=8)
    >>> entries = tarvex_dask.hessian_entries(volume, 1.5)
    >>> len(entries), entries[0].dtype, entries[0].chunks
    (9, dtype('float32'), ((8, 8), (8, 8), (8, 8)))
    >>> entries[1] is entries[3]  # H(0, 1) is H(1, 0)
    True

    SciPy's bits on the whole volume, chunk by chunk:

    >>> h01 = ndimage.gaussian_filter(image, 1.5, order=(1, 1, 0), output=np.float32)
    >>> np.array_equal(entries[1].compute(), h01)
    True

    A 2-unit Gaussian over voxels of 0.5 x 0.5 x 2 units: 4, 4 and 1 voxels
    wide, H(0, 0) per unit², 1 / 0.5² = 4 times the voxel-unit entry:

    >>> physical = tarvex_dask.hessian_entries(volume, 2.0, spacing=(0.5, 0.5, 2.0))
    >>> widths = (4.0, 4.0, 1.0)
    >>> h00 = ndimage.gaussian_filter(image, widths, order=(2, 0, 0), output=np.float32)
    >>> np.array_equal(physical[0].compute(), np.float32(4) * h00)
    True

    The nine go into ``tarvex_dask.hessian`` as they are:

    >>> eigen = tarvex_dask.hessian(*entries)
    >>> len(eigen), eigen[0].chunks
    (12, ((8, 8), (8, 8), (8, 8)))
    """
    lower = buffers.planes(stacked_entries(volume, sigma, truncate, mode, spacing))
    return tuple(lower[LOWER_ENTRIES.index((max(r, c), min(r, c)))] for r in range(3) for c in range(3))
