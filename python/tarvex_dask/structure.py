"""The structure tensor: SciPy's Gaussian gradient, its outer product, and
that product's Gaussian average, chunk by chunk with margins.

A block's margin along an axis is the gradient kernels' radius plus the
integration kernels' radius, the sum: the average at a voxel reads the
gradient up to the integration radius away, and that gradient reads the
volume up to the derivative radius beyond it. Blocks therefore never show
seams, and every chunking gives the bits of SciPy's composition over the
whole volume.
"""

from __future__ import annotations

import uuid

import dask
import dask.array as da
import numpy as np

from . import blocks, buffers, checks
from ._typing import ArrayInput, PerAxis
from .entries import LOWER_ENTRIES, checked_mode, kernel_radius, smooth, stacked_blocks

_META4 = np.empty((0, 0, 0, 0), np.float32)

# The default extension mode, that of the NumPy structure-tensor scripts.
MODE = "nearest"

# The first-pass orders of the gradient along axis 0, then the second's
# along axis 1, then the gradient along axis 2 whose third pass they lead
# to, with its order: g_a has order 1 along axis a. Sharing the first and
# second passes, eight passes make the three gradients.
_GRADIENT_PASSES = ((0, ((0, 2, 1), (1, 1, 0))), (1, ((0, 0, 0),)))


def radius(widths, truncate):
    """Per axis, the radius in voxels of the widest of Gaussians `widths` (each per axis, in voxels)."""
    return tuple(max(kernel_radius(w[axis], truncate) for w in widths) for axis in range(3))


def tensor_margin(sigma, rhos, truncate):
    """The margin per axis that a block of the structure tensor needs: the
    derivative kernels' radius plus the widest integration kernel's."""
    return tuple(s + r for s, r in zip(radius([sigma], truncate), radius(rhos, truncate)))


def _gradient_region(block_shape, block_info, depth, periodic, reach):
    """The slices of an extended block where the gradient is needed: its
    chunk and `reach` voxels (the integration radius) beyond it on each side
    that has a margin; and the slices of its chunk within that region."""
    location = block_info[0]["chunk-location"]
    count = block_info[0]["num-chunks"]
    region, core = [], []
    for axis in range(3):
        low, high = blocks.margins(location[axis], count[axis], depth[axis], periodic[axis])
        start, stop = low - min(low, reach[axis]), block_shape[axis] - high + min(high, reach[axis])
        region.append(slice(start, stop))
        core.append(slice(low - start, block_shape[axis] - high - start))
    return tuple(region), tuple(core)


def gradients(block, sigma, region, mode, truncate, scales=None):
    """The three Gaussian first derivatives g_0, g_1, g_2 of a block, each
    ``gaussian_filter(block, sigma, order=e_a, mode=mode, truncate=truncate,
    output=float32)`` at the positions `region`, in this thread's working
    arrays; times ``scales[a]`` (one float32 rounding) where given."""
    shape = tuple(s.stop - s.start for s in region)
    first_shape = (shape[0],) + block.shape[1:]
    second_shape = (shape[0], shape[1], block.shape[2])
    found = [None, None, None]
    for first_order, seconds in _GRADIENT_PASSES:
        first_into = buffers.scratch("gradient first pass", first_shape)
        first = smooth(block, sigma, 0, first_order, region[0], mode, truncate, scratch=first_into)
        for second_order, which, third_order in seconds:
            second_into = buffers.scratch("gradient second pass", second_shape)
            second = smooth(first, sigma, 1, second_order, region[1], mode, truncate, scratch=second_into)
            into = buffers.scratch(f"gradient {which}", shape)
            found[which] = smooth(second, sigma, 2, third_order, region[2], mode, truncate, into)
    if scales is not None:
        for g, scale in zip(found, scales):
            np.multiply(g, scale, out=g)
    return found


def integrated(product, rho, core, mode, truncate, into):
    """``gaussian_filter(product, rho, mode=mode, truncate=truncate,
    output=float32)`` of a float32 product at the positions `core`, into `into`."""
    kept = tuple(s.stop - s.start for s in core)
    first = smooth(
        product,
        rho,
        0,
        0,
        core[0],
        mode,
        truncate,
        scratch=buffers.scratch("integration first pass", (kept[0],) + product.shape[1:]),
    )
    second = smooth(
        first,
        rho,
        1,
        0,
        core[1],
        mode,
        truncate,
        scratch=buffers.scratch("integration second pass", kept[:2] + product.shape[2:]),
    )
    return smooth(second, rho, 2, 0, core[2], mode, truncate, into)


def tensors_of(g, core, rhos, truncate, mode):
    """Per integration width of `rhos`, the six distinct entries of the
    structure tensor at the positions `core` of the gradients `g` (three
    float32 arrays of one shape), S00, S10, S11, S20, S21 and S22, as one
    (6, ...) float32 working array of this thread, valid until the next is
    yielded. The products are shared by every width."""
    products = buffers.scratch("gradient products", (6,) + g[0].shape)
    for index, (a, b) in enumerate(LOWER_ENTRIES):
        np.multiply(g[a], g[b], out=products[index])
    yield from averages(products, core, rhos, truncate, mode)


def _within(core, extent, reach):
    """(the positions of an axis of `extent` that an average of radius
    `reach` at the positions `core` reads, where they are `core`)."""
    start, stop = core.start - min(core.start, reach), core.stop + min(extent - core.stop, reach)
    return slice(start, stop), slice(core.start - start, core.stop - start)


def averages(products, core, rhos, truncate, mode):
    """Per integration width of `rhos`, the six products' averages at the
    positions `core`, as tensors_of yields them. A width narrower than the
    widest averages only the products it reads: along axes 1 and 2 its
    first passes would otherwise compute the whole of the widest margins."""
    shape = tuple(s.stop - s.start for s in core)
    for rho in rhos:
        reach = radius([rho], truncate)
        read, kept = zip(*(_within(c, n, r) for c, n, r in zip(core, products.shape[1:], reach)))
        narrower = any(r.stop - r.start < n for r, n in zip(read[1:], products.shape[2:]))
        entries = buffers.scratch("structure tensor", (6,) + shape)
        for index in range(6):
            values = products[index]
            if narrower:
                values = np.ascontiguousarray(values[read], dtype=np.float32)
            integrated(values, rho, kept if narrower else core, mode, truncate, entries[index])
        yield entries


def readable(block):
    """A block as SciPy filters it: float16, which it filters not, as
    float32, which holds each of its values exactly."""
    return block.astype(np.float32) if block.dtype == np.float16 else block


def tensors(block, block_info, *, sigma, rhos, truncate, mode, depth, periodic, scales=None):
    """tensors_of the chunk of a block extended by the derivative's and the
    integration's radius: its gradients, then their products' averages."""
    block = readable(block)
    region, core = _gradient_region(block.shape, block_info, depth, periodic, radius(rhos, truncate))
    yield from tensors_of(gradients(block, sigma, region, mode, truncate, scales), core, rhos, truncate, mode)


def _tensor_block(block, block_info=None, **options):
    (entries,) = tensors(block, block_info, **options)
    return entries.copy()


# The function whose refusals tensor_options's are.
CALLER = "structure_tensor"


def _scales(spacing):
    """Per axis, the float32 factor 1 / s_a (computed in double) that makes the gradient per unit length."""
    return tuple(np.float32(1.0 / s) for s in spacing)


def checked_widths(sigma, rhos, spacing, truncate, function=CALLER, rho_name="rho"):
    """(the margin per axis, sigma as given and in voxels, each integration
    width as given and in voxels, the voxel size or None, truncate), each
    checked, a refusal in `function`'s name."""
    given, voxel, sigmas, cut = checks.voxel_widths(function, "sigma", sigma, spacing, truncate)
    rho_checked = [checks.voxel_widths(function, rho_name, rho, spacing, truncate) for rho in rhos]
    rho_given = [g for g, _, _, _ in rho_checked]
    rho_widths = [widths for _, _, widths, _ in rho_checked]
    return tensor_margin(sigmas, rho_widths, cut), (given, sigmas), (rho_given, rho_widths), voxel, cut


def tensor_options(volume, sigma, rhos, spacing, mode, truncate, function=CALLER, rho_name="rho"):
    """(the volume as a dask array, the margin per axis, and the options of
    `tensors`) for the structure tensor of `volume` at each integration
    width of `rhos`, every argument checked, each refusal in `function`'s name."""
    margin, (given, sigmas), (rho_given, rho_widths), voxel, cut = checked_widths(
        sigma, rhos, spacing, truncate, function, rho_name
    )
    array = checks.volume(function, "volume", volume, dtype=None, depth=margin)
    checked_mode(function, mode, MODE)
    checks.widths_on(function, "sigma", given, sigmas, array.shape, order=1)
    for rho, widths in zip(rho_given, rho_widths):
        checks.widths_on(function, rho_name, rho, widths, array.shape, order=0)
    scales = None if voxel is None else _scales(voxel)
    options = dict(sigma=sigmas, rhos=rho_widths, truncate=cut, mode=mode, scales=scales)
    return array, margin, options


def stacked_tensor(volume, margin, options):
    """The six distinct entries of one integration width as one lazy (6, ...)
    float32 array in the volume's chunks, one block per chunk."""
    return stacked_blocks(_tensor_block, volume, margin, 6, "structure-tensor", **options)


def structure_tensor(
    volume: ArrayInput,
    sigma: PerAxis,
    rho: PerAxis,
    spacing: PerAxis | None = None,
    mode: str = MODE,
    truncate: float = 4.0,
) -> tuple[da.Array, ...]:
    """The structure tensor of a volume, lazily, chunk by chunk.

    Returns its six distinct entries S00, S10, S11, S20, S21 and S22 as
    lazy float32 dask arrays, the lower triangle row by row, in the order
    of the Hessian's distinct entries, so that ``tarvex_dask.hessian(s00,
    None, None, s10, s11, None, s20, s21, s22)`` decomposes them with
    ``tarvex.hessian``'s bits. Each holds the bits of SciPy's composition
    on the whole volume:

    1. the gradient ``g_a = scipy.ndimage.gaussian_filter(volume, sigma,
       order=e_a, mode=mode, truncate=truncate, output=numpy.float32)``,
       where ``e_a`` is 1 along axis a and 0 along the others; with
       ``spacing`` the width along axis a is ``sigma[a] / spacing[a]``
       voxels, and ``g_a`` is then multiplied in float32 by
       ``numpy.float32(1 / spacing[a])`` (computed in double), so that the
       gradient is per unit length;
    2. the products ``g_a * g_b``, a >= b, in float32;
    3. each product averaged by ``scipy.ndimage.gaussian_filter(product,
       rho, mode=mode, truncate=truncate, output=numpy.float32)``, rho in
       voxels as sigma is: the mode extends the product at the volume's
       edge, as SciPy extends it.

    With mode ``'nearest'``, truncate 4 and no spacing these are the bits
    of the common NumPy structure-tensor scripts.

    Each chunk is computed from a margin of its neighbours of
    ``int(truncate * sigma + 0.5) + int(truncate * rho + 0.5)`` voxels per
    axis (the widths in voxels): the gradient's radius plus the average's,
    so that no chunking shows seams; chunks thinner than that are merged
    for the computation. One task per chunk computes all six entries,
    sharing the gradient and its passes.

    The arguments are checked at the call, and nothing is read or computed
    until the entries are; each refusal's message starts with
    ``tarvex_dask.structure_tensor():`` and says how to fix the call.

    Parameters
    ----------
    volume : dask.array.Array or array_like
        The 3-D volume: a dask array or anything ``dask.array.asarray``
        takes, read in its own dtype as SciPy reads it (float16 as float32).
        A NumPy volume is cut into chunks for every core.
    sigma : float or sequence of 3 floats
        The derivative Gaussian's width, one for every axis or one per
        axis, positive and finite: in voxels, or in the unit of ``spacing``.
    rho : float or sequence of 3 floats
        The integration Gaussian's width, as ``sigma``: the neighbourhood
        over which the gradient's outer product is averaged, several times
        the width of the structures whose orientation it measures.
    spacing : float or sequence of 3 floats, optional
        The voxel size, one for every axis or one per axis, positive and
        finite, in the unit of ``sigma`` and ``rho``. By default they are in
        voxels and the gradient is per voxel.
    mode : str, default 'nearest'
        How the volume (and the products) extend past the edges, as
        ``scipy.ndimage``'s filters extend them: ``'reflect'``,
        ``'constant'`` (with 0), ``'nearest'``, ``'mirror'``, ``'wrap'``,
        ``'grid-constant'``, ``'grid-mirror'`` or ``'grid-wrap'``.
    truncate : float, default 4.0
        Both kernels' radius in widths, non-negative and finite.

    Returns
    -------
    tuple of 6 dask.array.Array
        S00, S10, S11, S20, S21, S22: lazy float32 arrays with the volume's
        shape and chunks, the mean of ``g_r * g_c`` for entry S(r, c).

    Raises
    ------
    ValueError
        If ``sigma``, ``rho`` or ``spacing`` is neither one number nor
        three, or is not positive and finite along every axis; if
        ``spacing`` is outside 1e-12 to 1e12 along an axis; if a width in
        voxels or its kernel's radius is beyond 2**20 voxels along an axis,
        or the width is wider than the volume along every axis.
    ValueError
        If ``truncate`` is not a non-negative finite number, or ``mode``
        not one of those eight.
    ValueError
        If ``volume`` is not 3-D, or is a dask array of unknown chunk sizes,
        as boolean indexing makes: call its ``compute_chunk_sizes()`` first.

    Warns
    -----
    WidthWarning
        If ``sigma`` in voxels is narrower than 0.7 along an axis, below
        which the sampled first derivative of a ramp falls short of its
        slope, or a width is wider than the volume along an axis.

    See Also
    --------
    orientation_measures : From a volume to the directions and anisotropy
        of its structure tensor, at one or several integration widths.

    hessian : The eigen-decomposition of the six entries.

    skimage.feature.structure_tensor : The structure tensor of an image in
        memory.

    Examples
    --------
    >>> import dask.array as da
    >>> import numpy as np
    >>> from scipy import ndimage
    >>> import tarvex_dask
    >>> image = np.random.default_rng(0).random((20, 20, 20), dtype=np.float32)
    >>> entries = tarvex_dask.structure_tensor(da.from_array(image, chunks=10), 1.0, 2.0)
    >>> len(entries), entries[0].dtype, entries[0].chunks
    (6, dtype('float32'), ((10, 10), (10, 10), (10, 10)))

    SciPy's composition on the whole volume, chunk by chunk:

    >>> g = [ndimage.gaussian_filter(image, 1.0, order=o, mode="nearest", output=np.float32)
    ...      for o in ((1, 0, 0), (0, 1, 0), (0, 0, 1))]
    >>> s10 = ndimage.gaussian_filter(g[1] * g[0], 2.0, mode="nearest", output=np.float32)
    >>> np.array_equal(entries[1].compute(), s10)
    True
    """
    array, margin, options = tensor_options(volume, sigma, [rho], spacing, mode, truncate)
    if isinstance(volume, np.ndarray):
        stacked = in_memory_tensor(volume, options)
    else:
        stacked = stacked_tensor(array, margin, options)
    return tuple(buffers.planes(stacked))


def in_memory_tensor(volume, options):
    """The six entries of an in-memory volume as one lazy (6, ...) array of
    one task, which computes them on every core (structure_in_memory)."""
    # Imported here: that route builds on this module's passes.
    from .structure_in_memory import structure_tensor_of

    arguments = (
        options["sigma"],
        options["rhos"][0],
        options["truncate"],
        options["mode"],
        options["scales"],
    )
    # Named afresh rather than by hashing every voxel of the volume.
    name = f"tarvex-structure-tensor-in-memory-{uuid.uuid4().hex}"
    task = dask.delayed(structure_tensor_of, pure=False)(volume, *arguments, dask_key_name=name)
    return da.from_delayed(task, (6,) + volume.shape, dtype=np.float32, meta=_META4)
