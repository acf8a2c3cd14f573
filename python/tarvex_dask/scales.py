"""The Hessian at several scales and the measures over them: scale
normalisation, each measure's maximum over the scales, and the scale at
which the first was largest; and the one call from a volume to its results."""

from __future__ import annotations

import functools
import math
from collections.abc import Sequence
from typing import Any, Literal, overload

import dask.array as da
import numpy as np
from dask.base import tokenize

from . import background, buffers, checks, measures
from ._typing import PerAxis, Results, WithParameters
from .eigen import decomposed
from .entries import CALLER, LOWER_ENTRIES, margin, stacked_entries
from .in_memory import cores, from_numpy
from .layout import BEST_SCALE, EIGENVALUES, EIGENVECTORS, MEASURES

# Voxels measured at a time: each measure holds about ten double temporaries
# per voxel, 80 MiB for a threaded slab however large the block. Threads of
# one process take turns between NumPy's calls, so theirs are large
# (measured on 8 cores: 1.15 s for the template's three scales, against
# 1.67 s at a quarter of the size). A dask worker's one thread is fastest
# with small ones: dask starts its workers with MALLOC_TRIM_THRESHOLD_ set,
# which fixes glibc's mapping threshold at 128 KiB, so that every larger
# temporary is mapped and faulted in afresh (three scales' vesselness, one
# 172³ block: 270 ns per voxel in slabs of 2**14, 353 to 432 in 2**16).
THREADED_SLAB_VOXELS = 1 << 20
SINGLE_THREAD_SLAB_VOXELS = 1 << 14


def eigen_at(
    volume, sigma, spacing=None, normalize=False, mode="reflect", truncate=4.0, kept=12, *, caller=CALLER
):
    """The first `kept` of the twelve lazy outputs of tarvex_dask.hessian at
    one scale (3: the eigenvalues, without the vectors). With
    `normalize`, each entry H(r, c) is multiplied by float32(sigma[r] *
    sigma[c]), the factor in double: Lindeberg's normalisation of second
    derivatives, sigma² for one width, so that the responses of different
    scales compare. A refusal names `caller`, as stacked_entries's do."""
    stacked = stacked_entries(volume, sigma, truncate=truncate, mode=mode, spacing=spacing, caller=caller)
    if normalize:
        sigmas = checks.per_axis(caller[0], caller[1], sigma, "a Gaussian width, e.g. 1.5")
        factors = [np.float32(sigmas[r] * sigmas[c]) for r, c in LOWER_ENTRIES]
        stacked = stacked * np.array(factors, np.float32)[:, None, None, None]
    return tuple(buffers.planes(decomposed(stacked, kept)))


def measure(name, eigenvalues, alpha=0.5, beta=0.5, c=None, dark=False):
    """A measure of checked eigenvalues: vesselness's c may be NaN (no voxel
    inside) or 0 (no curvature), as its default over a volume can be."""
    if name == "vesselness":
        return measures.vesselness_of(*eigenvalues, alpha=alpha, beta=beta, c=c, dark=dark)
    return measures.SHAPES[name](*eigenvalues)


def _slabs(shape, slab_voxels):
    """Slices along axis 0 of whole planes, about `slab_voxels` each, one plane at least."""
    step = max(1, slab_voxels // max(1, math.prod(shape[1:])))
    return [slice(start, start + step) for start in range(0, shape[0], step)]


def _largest_strength_block(largest, middle, smallest, slab_voxels):
    """The largest S of a chunk, NaN left out (NaN if all are), slab by slab, as one (1, 1, 1) block."""
    best = np.float64(np.nan)
    for slab in _slabs(largest.shape, slab_voxels):
        a, b, c = (v[slab].astype(np.float64) for v in (largest, middle, smallest))
        best = np.fmax(best, np.fmax.reduce(np.sqrt(a * a + b * b + c * c), axis=None))
    return np.full((1, 1, 1), best)


def largest_strength(eigenvalues, slab_voxels=THREADED_SLAB_VOXELS):
    """The largest S = sqrt(λ1² + λ2² + λ3²), NaN left out, lazily: vesselness's c is half of it.
    One task per chunk finds its own, `slab_voxels` at a time, so that no
    double temporary of a whole chunk is made."""
    arrays = [da.asarray(v) for v in eigenvalues]
    arrays = [arrays[0]] + [v.rechunk(arrays[0].chunks) for v in arrays[1:]]
    per_chunk = da.map_blocks(
        _largest_strength_block,
        *arrays,
        slab_voxels,
        chunks=tuple((1,) * len(c) for c in arrays[0].chunks),
        dtype=np.float64,
        meta=np.empty((0, 0, 0), np.float64),
        name="tarvex-largest-strength-" + tokenize(*arrays, slab_voxels),
    )
    return da.nanmax(per_chunk)


def over_scales(values, widths):
    """Per voxel, the largest of `values` (one array per scale, NaN left out)
    and the width at which it was reached, the first such scale on ties. The
    measures are non-negative: where none is above 0 (no scale responds) or
    all are NaN (outside a mask), the width is NaN, as no scale is the best;
    the largest is then 0, or NaN. NumPy or dask arrays alike."""
    best_value = values[0]
    best_width = np.where(np.isnan(values[0]), np.float32(np.nan), np.float32(widths[0]))
    for value, width in zip(values[1:], widths[1:]):
        larger = (value > best_value) | (np.isnan(best_value) & ~np.isnan(value))
        best_value = np.where(larger, value, best_value)
        best_width = np.where(larger, np.float32(width), best_width)
    # A voxel 0 at every scale ties at 0 and would read as the first scale.
    best_width = np.where(best_value > 0, best_width, np.float32(np.nan))
    return best_value.astype(np.float32), best_width.astype(np.float32)


def _measured_block(*arrays, names, widths, cs, masked, alpha, beta, dark, slab_voxels):
    """Of one chunk, each measure's maximum over the scales and then the best
    scale of the first, stacked. `arrays`: three eigenvalues per scale; then,
    where `cs` is None, each scale's c in one array; then, if `masked`, the
    chunk's inside, NaN elsewhere. Every step is per voxel, so slab by slab
    gives the bits of the whole at once."""
    eigenvalues, rest = arrays[: 3 * len(widths)], list(arrays[3 * len(widths) :])
    cs = [float(c) for c in rest.pop(0)] if cs is None else cs
    shape = np.shape(eigenvalues[0])
    stacked = np.empty((len(names) + 1,) + shape, np.float32)
    for slab in _slabs(shape, slab_voxels):
        per_scale = [[v[slab] for v in eigenvalues[3 * i : 3 * i + 3]] for i in range(len(widths))]
        for position, name in enumerate(names):
            values = [measure(name, v, alpha, beta, c, dark) for v, c in zip(per_scale, cs)]
            stacked[position, slab], best = over_scales(values, widths)
            if position == 0:
                stacked[-1, slab] = best
    if masked:
        stacked[:, ~rest.pop(0)] = np.nan
    return stacked


def measured(
    eigenvalues,
    names,
    widths,
    cs,
    alpha=0.5,
    beta=0.5,
    dark=False,
    inside=None,
    slab_voxels=THREADED_SLAB_VOXELS,
):
    """The measures `names` over the scales, then the best scale, lazily, one
    task per chunk for all: `eigenvalues` holds each scale's three dask
    arrays, `cs` each scale's c for vesselness (numbers, None, or lazy
    scalars, which are reduced before any block is measured); NaN where a
    boolean dask array `inside` is False; `slab_voxels` at a time."""
    flat = [da.asarray(v) for values in eigenvalues for v in values]
    flat = [flat[0]] + [v.rechunk(flat[0].chunks) for v in flat[1:]]
    lazy_cs = any(isinstance(c, da.Array) for c in cs)
    options = dict(
        names=list(names),
        widths=list(widths),
        cs=None if lazy_cs else list(cs),
        masked=inside is not None,
        alpha=alpha,
        beta=beta,
        dark=dark,
        slab_voxels=slab_voxels,
    )
    pairs = [part for v in flat for part in (v, "xyz")]
    if lazy_cs:
        pairs += [da.stack([da.asarray(c, dtype=np.float64) for c in cs]), "s"]
    if inside is not None:
        pairs += [inside.rechunk(flat[0].chunks), "xyz"]
    stacked = da.blockwise(
        functools.partial(_measured_block, **options),
        "mxyz",
        *pairs,
        new_axes={"m": len(names) + 1},
        concatenate=True,
        dtype=np.float32,
        meta=np.empty((0, 0, 0, 0), np.float32),
        name="tarvex-measures-" + tokenize(*flat, options, *cs, inside),
    )
    return buffers.planes(stacked)


def _radius(scales, spacing, truncate):
    """The widest scale's kernel radius in voxels per axis, for cutting an
    in-memory volume; (0, 0, 0) where the arguments are wrong, which the
    entries then refuse with their own message."""
    try:
        widths = [checks.voxel_widths("hessian_measures", "sigma", s, spacing, truncate)[2] for s in scales]
        return margin(widths, truncate)
    except (ValueError, TypeError):
        return (0, 0, 0)


def _checked_names(measures):
    """The names of `measures`, each once, once they are some of those known."""
    try:
        names = list(dict.fromkeys(measures))
    except TypeError:
        names = []
    if any(n not in ("eigenvalues", "vectors", *MEASURES) for n in names) or not names:
        raise ValueError(
            f"tarvex_dask.hessian_measures(): measures must name some of eigenvalues, vectors, "
            f"{', '.join(MEASURES)}; got {measures!r:.120}"
        )
    return names


def _checked_scales(sigmas):
    scales = list(sigmas) if isinstance(sigmas, list) else [sigmas]
    if not scales:
        raise ValueError(
            "tarvex_dask.hessian_measures(): sigmas is an empty list; give one width, or a list of "
            "one or more scales, e.g. [1.0, 2.0]"
        )
    return scales


MEASURES_CALLER = ("hessian_measures", "each of sigmas")


@overload
def hessian_measures(
    volume: np.ndarray | da.Array,
    sigmas: PerAxis | list[PerAxis],
    measures: Sequence[str] = ("vesselness",),
    spacing: PerAxis | None = None,
    normalize: bool = False,
    alpha: float = 0.5,
    beta: float = 0.5,
    c: float | None = None,
    dark: bool = False,
    mode: str = "reflect",
    truncate: float = 4.0,
    *,
    mask: np.ndarray | da.Array | None = None,
    background_below: float | None = None,
    return_parameters: Literal[False] = False,
) -> Results: ...


@overload
def hessian_measures(
    volume: np.ndarray | da.Array,
    sigmas: PerAxis | list[PerAxis],
    measures: Sequence[str] = ("vesselness",),
    spacing: PerAxis | None = None,
    normalize: bool = False,
    alpha: float = 0.5,
    beta: float = 0.5,
    c: float | None = None,
    dark: bool = False,
    mode: str = "reflect",
    truncate: float = 4.0,
    *,
    mask: np.ndarray | da.Array | None = None,
    background_below: float | None = None,
    return_parameters: Literal[True],
) -> WithParameters: ...


@overload
def hessian_measures(
    volume: np.ndarray | da.Array,
    sigmas: PerAxis | list[PerAxis],
    measures: Sequence[str] = ("vesselness",),
    spacing: PerAxis | None = None,
    normalize: bool = False,
    alpha: float = 0.5,
    beta: float = 0.5,
    c: float | None = None,
    dark: bool = False,
    mode: str = "reflect",
    truncate: float = 4.0,
    *,
    mask: np.ndarray | da.Array | None = None,
    background_below: float | None = None,
    return_parameters: bool = False,
) -> Results | WithParameters: ...


def hessian_measures(
    volume: np.ndarray | da.Array,
    sigmas: PerAxis | list[PerAxis],
    measures: Sequence[str] = ("vesselness",),
    spacing: PerAxis | None = None,
    normalize: bool = False,
    alpha: float = 0.5,
    beta: float = 0.5,
    c: float | None = None,
    dark: bool = False,
    mode: str = "reflect",
    truncate: float = 4.0,
    *,
    mask: np.ndarray | da.Array | None = None,
    background_below: float | None = None,
    return_parameters: bool = False,
) -> Results | WithParameters:
    """From a volume to its Hessian measures in one call.

    ``volume`` is a 3-D NumPy or dask array; ``sigmas`` one Gaussian width,
    a tuple of one per axis, or a list of scales (each a width or a tuple), in
    voxels, or physical with ``spacing`` the voxel size in their unit, as for
    ``hessian_entries``. ``measures`` names what to return, from
    ``"eigenvalues"``, ``"vectors"``, ``"vesselness"``, ``"tube"``, ``"sheet"``
    and ``"blob"``. ``normalize`` multiplies each scale's Hessian by sigma²
    (``sigma[r] * sigma[c]`` per entry), so that scales compare.

    Returns a dict of float32 arrays, NumPy for a NumPy volume and lazy dask
    arrays for a dask one: each measure's maximum over the scales under its
    name, ``best_scale`` the width (along the first axis) at which the first
    measure listed was largest, the first such scale on ties and NaN where
    it is 0 at every scale (nothing responds there); and per scale
    ``i`` (in the order given) ``eigenvalue_largest_i`` ... and with
    ``"vectors"`` ``eigenvector_largest_0_i`` ... . ``c`` for vesselness is
    by default half the largest S at each scale. NaN in the volume gives NaN.
    ``mask`` or ``background_below`` names the background, which is set to 0
    before the derivatives, so that neither NaN nor its values spread into
    the tissue; every result is NaN there, and c is over the voxels inside.

    A dask volume gives lazy results, which compute together in one
    ``dask.compute(*results.values())``; a NumPy volume is computed at the
    call, on dask's threads over every core. The arguments are checked at
    the call; each refusal's message starts with
    ``tarvex_dask.hessian_measures():`` and says how to fix the call.

    Parameters
    ----------
    volume : numpy.ndarray or dask.array.Array
        The 3-D volume, read in its own dtype; a NumPy one is cut into
        chunks for every core.
    sigmas : float, tuple of 3 floats, or list of them
        One scale, a width for every axis or a tuple of one per axis; or a
        list of one or more scales, each a width or a tuple. Positive and
        finite, in voxels, or in the unit of ``spacing`` if that is given.
    measures : sequence of str, default ("vesselness",)
        What to return, one or more of ``"eigenvalues"``, ``"vectors"``,
        ``"vesselness"``, ``"tube"``, ``"sheet"`` and ``"blob"``; a name
        given twice counts once.
    spacing : float or sequence of 3 floats, optional
        The voxel size, one for every axis or one per axis, in the unit of
        ``sigmas``, as for ``hessian_entries``. By default ``sigmas`` are in
        voxels.
    normalize : bool, default False
        Multiply each scale's entry H(r, c) by ``numpy.float32(sigma[r] *
        sigma[c])`` (σ² for one width, in the unit of ``sigmas``), the
        factor computed in double: Lindeberg's normalisation of second
        derivatives, so that the scales' responses compare.
    alpha : float, default 0.5
        ``vesselness``'s α, which tells a tube from a sheet.
    beta : float, default 0.5
        ``vesselness``'s β, which tells a tube from a blob.
    c : float, optional
        ``vesselness``'s c, the same at every scale; by default half the
        largest S at each scale, NaN left out.
    dark : bool, default False
        For ``vesselness``: True for dark tubes on a bright background.
    mode : str, default 'reflect'
        How the volume extends past its edges, as for ``hessian_entries``.
    truncate : float, default 4.0
        The Gaussian kernels' radius in widths, as for ``hessian_entries``.
    mask : numpy.ndarray or dask.array.Array, optional
        A 3-D array of the volume's shape, of booleans or numbers, non-zero
        inside. The voxels where it is 0 are the background: they are set
        to 0 before the derivatives, every result is NaN there, and the
        default c is half the largest S over the voxels inside. By default
        there is no background, and every voxel counts.
    background_below : float, optional
        Instead of ``mask``, the voxels whose value is below this one, or
        NaN, are the background, as for ``mask``; ``volume >=
        background_below`` is the inside, compared in the volume's dtype
        as NumPy compares it with a Python float.
    return_parameters : bool, default False
        Return ``(results, parameters)`` instead of ``results`` alone:
        ``parameters`` says what vesselness used, ``{"alpha": ..., "beta":
        ..., "c": [one per scale, in the order given], "dark": ...}``, or is
        None without ``"vesselness"``. Each c is ``c`` if given, else half
        the largest S at that scale (over the voxels inside, if any; NaN
        where no voxel has a finite S): floats for a NumPy volume, and for a
        dask one lazy 0-d float64 dask arrays, which compute with the
        results in one ``dask.compute(results, parameters)``.

    Returns
    -------
    dict of str to array, or (dict of str to array, dict or None)
        The results, and with ``return_parameters`` vesselness's
        parameters beside them. The results are
        float32 arrays of the volume's shape, NumPy for a NumPy volume and
        lazy dask arrays chunked like the volume for a dask one. For each
        of ``"vesselness"``, ``"tube"``, ``"sheet"`` and ``"blob"`` named,
        its maximum over the scales under its name, and then
        ``"best_scale"``: the width along the first axis at which the first
        of them named was largest, the first such scale on ties among
        values above 0. The measures are never negative, and where the
        first is 0 (or NaN) at every scale no scale is best: ``best_scale``
        is NaN there, and the measure's maximum 0 (or NaN), so that a voxel
        where nothing responds does not read as the first scale. A scale
        where the voxel is NaN (the NaN of the volume spread by its
        kernel) is left out. With ``"eigenvalues"``, per scale ``i``
        in the order given, ``"eigenvalue_largest_i"``,
        ``"eigenvalue_middle_i"`` and ``"eigenvalue_smallest_i"``; with
        ``"vectors"``, ``"eigenvector_largest_0_i"`` to
        ``"eigenvector_smallest_2_i"``, as ``hessian`` orders them.

    Raises
    ------
    ValueError
        If ``measures`` is empty or names anything else; the message starts
        with ``tarvex_dask.hessian_measures():``.
    ValueError
        If ``sigmas`` is an empty list; if ``alpha`` or ``beta`` is not a
        positive finite number, or ``c`` neither None nor one; if
        ``normalize``, ``dark`` or ``return_parameters`` is not True or
        False.
    ValueError
        If a scale of ``sigmas``, or ``spacing``, is neither one number nor
        three, or is not positive and finite along every axis, or is beyond
        the widths and voxel sizes that ``hessian_entries`` takes; if
        ``truncate`` is not a non-negative finite number; if ``mode`` is not
        one of ``scipy.ndimage``'s eight; if ``volume`` is not 3-D or is a
        dask array of unknown chunk sizes. These are ``hessian_entries``'s
        refusals, under its name.
    ValueError
        If both ``mask`` and ``background_below`` are given; if ``mask`` is
        not a 3-D NumPy or dask array of numbers of the volume's shape, or
        a dask one of unknown chunk sizes; if ``background_below`` is not a
        number or is NaN. The message starts with
        ``tarvex_dask.hessian_measures():``.

    Warns
    -----
    WidthWarning
        Of a scale as ``hessian_entries`` warns of its width.

    See Also
    --------
    hessian_entries, hessian : The steps at one scale, for other uses of the
        entries and the eigen-decomposition.

    vesselness, tube, sheet, blob : The measures, of eigenvalues given.

    skimage.filters.frangi, skimage.filters.sato : Vesselness and Sato's
        measure of tubes in an image in memory, each the maximum over
        several scales.

    References
    ----------
    .. [1] T. Lindeberg, "Feature detection with automatic scale
       selection", International Journal of Computer Vision 30(2), 1998,
       pp. 79-116. <https://doi.org/10.1023/A:1008097225773>

    Examples
    --------
    A bright tube along the first axis, a Gaussian of width 2 across it,
    at three scales normalised:

    >>> import dask
    >>> import dask.array as da
    >>> import numpy as np
    >>> import tarvex_dask
    >>> x = np.arange(24) - 12.0
    >>> profile = np.exp(-(x[:, None] ** 2 + x[None, :] ** 2) / (2 * 2.0**2))
    >>> volume = np.broadcast_to(profile, (24, 24, 24)).astype(np.float32)
    >>> results = tarvex_dask.hessian_measures(
    ...     volume, [1.0, 2.0, 4.0], measures=("tube", "vesselness"), normalize=True
    ... )
    >>> sorted(results)
    ['best_scale', 'tube', 'vesselness']
    >>> type(results["tube"]).__name__, results["tube"].dtype, results["tube"].shape
    ('ndarray', dtype('float32'), (24, 24, 24))
    >>> results["best_scale"][::6, 12, 12]  # along the tube's axis: its width
    array([2., 2., 2., 2.], dtype=float32)

    Of a dask volume, lazily, with one scale's eigenvalues:

    >>> lazy = tarvex_dask.hessian_measures(
    ...     da.from_array(volume, chunks=12), 2.0, measures=("eigenvalues", "tube")
    ... )
    >>> sorted(lazy)  # doctest: +NORMALIZE_WHITESPACE
    ['best_scale', 'eigenvalue_largest_0', 'eigenvalue_middle_0',
     'eigenvalue_smallest_0', 'tube']
    >>> lazy["tube"].chunks
    ((12, 12), (12, 12), (12, 12))
    >>> computed = dask.compute(lazy)[0]
    >>> names = ("eigenvalue_middle_0", "eigenvalue_smallest_0")
    >>> np.array([computed[name][12, 12, 12] for name in names]).round(4)
    array([-0.0625, -0.0625], dtype=float32)

    With a background: the voxels below 0.01, far from the tube, are NaN in
    every result, and nothing responds along the tube's edge:

    >>> inside = tarvex_dask.hessian_measures(volume, 2.0, background_below=0.01)
    >>> inside["vesselness"][12, 12, [0, 8, 12, 18]].round(4)
    array([   nan, 0.    , 0.7476, 0.    ], dtype=float32)
    >>> inside["best_scale"][12, 12, [0, 8, 12, 18]]
    array([nan, nan,  2., nan], dtype=float32)

    The c that vesselness used at each scale, of a dask volume computed
    with its results:

    >>> lazy, used = tarvex_dask.hessian_measures(
    ...     da.from_array(volume, chunks=12), [1.0, 2.0], return_parameters=True
    ... )
    >>> computed, used = dask.compute(lazy, used)
    >>> sorted(computed), used["alpha"], used["beta"], used["dark"]
    (['best_scale', 'vesselness'], 0.5, 0.5, False)
    >>> [round(float(c), 4) for c in used["c"]]
    [0.1131, 0.0442]
    """
    names = _checked_names(measures)
    scales = _checked_scales(sigmas)
    alpha, beta, c = checks.vesselness_options("hessian_measures", alpha, beta, c)
    flags = {"normalize": normalize, "dark": dark, "return_parameters": return_parameters}
    normalize, dark, return_parameters = (checks.flag("hessian_measures", n, v) for n, v in flags.items())
    in_memory = isinstance(volume, np.ndarray)
    lazy, inside = volume, None
    if mask is not None or background_below is not None:
        depth = _radius(scales, spacing, truncate)
        inside, lazy = background.checked("hessian_measures", volume, mask, background_below, depth)
    elif in_memory and volume.ndim == 3:
        lazy = from_numpy(volume, _radius(scales, spacing, truncate))
    results = {}
    wanted = [name for name in names if name in MEASURES]
    eigenvalues, cs = [], []
    for index, sigma in enumerate(scales):
        kept = 12 if "vectors" in names else 3
        eigen = eigen_at(lazy, sigma, spacing, normalize, mode, truncate, kept, caller=MEASURES_CALLER)
        if inside is not None:
            # c is then the largest S inside.
            eigen = tuple(background.nan_outside(v, inside) for v in eigen)
        if "eigenvalues" in names:
            results.update({f"{n}_{index}": v for n, v in zip(EIGENVALUES, eigen[:3])})
        if "vectors" in names:
            results.update({f"{n}_{index}": v for n, v in zip(EIGENVECTORS, eigen[3:])})
        eigenvalues.append(eigen[:3])
        default_c = c is None and "vesselness" in wanted
        cs.append(0.5 * largest_strength(eigen[:3]) if default_c else c)
    if wanted:
        widths = [float(np.atleast_1d(s)[0]) for s in scales]
        *values, best = measured(eigenvalues, wanted, widths, cs, alpha, beta, dark, inside)
        results.update(zip(wanted, values))
        results[BEST_SCALE] = best
    parameters: dict[str, Any] | None = (
        dict(alpha=alpha, beta=beta, c=cs, dark=dark) if "vesselness" in wanted else None
    )
    if in_memory:
        keys = list(results)
        # c with the results, from the same reductions, when asked for.
        extra = parameters["c"] if return_parameters and parameters else []
        # Every core: the engine computes without the interpreter lock.
        computed = da.compute(*[results[k] for k in keys], *extra, scheduler="threads", num_workers=cores())
        results = dict(zip(keys, computed[: len(keys)]))
        if extra and parameters:
            parameters["c"] = [float(c) for c in computed[len(keys) :]]
    return (results, parameters) if return_parameters else results
