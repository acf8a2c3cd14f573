"""The Hessian at several scales and the measures over them: scale
normalisation, each measure's maximum over the scales, and the scale at
which the first was largest; and the one call from a volume to its results."""

import dask.array as da
import numpy as np

from . import blocks, measures
from .eigen import decomposed
from .entries import _LOWER, _per_axis, stacked_entries
from .plan import EIGENVALUES, EIGENVECTORS

MEASURES = ("vesselness", "tube", "sheet", "blob")


def eigen_at(volume, sigma, spacing=None, normalize=False, mode="reflect", truncate=4.0, kept=12):
    """The first `kept` of the twelve lazy outputs of tarvex_dask.hessian at
    one scale (3: the eigenvalues, without the vectors). With
    `normalize`, each entry H(r, c) is multiplied by float32(sigma[r] *
    sigma[c]), the factor in double: Lindeberg's normalisation of second
    derivatives, sigma² for one width, so that the responses of different
    scales compare."""
    stacked = stacked_entries(volume, sigma, truncate=truncate, mode=mode, spacing=spacing)
    if normalize:
        sigmas = _per_axis("sigma", sigma, "a Gaussian width, e.g. 1.5")
        factors = [np.float32(sigmas[r] * sigmas[c]) for r, c in _LOWER]
        stacked = stacked * np.array(factors, np.float32)[:, None, None, None]
    return tuple(blocks.planes(decomposed(stacked, kept)))


def measure(name, eigenvalues, alpha=0.5, beta=0.5, c=None, dark=False):
    if name == "vesselness":
        return measures.vesselness(*eigenvalues, alpha=alpha, beta=beta, c=c, dark=dark)
    return getattr(measures, name)(*eigenvalues)


def largest_strength(eigenvalues):
    """The largest S = sqrt(λ1² + λ2² + λ3²), NaN left out, lazily: vesselness's c is half of it."""
    largest, middle, smallest = (da.asarray(v).astype(np.float64) for v in eigenvalues)
    return da.nanmax(da.sqrt(largest * largest + middle * middle + smallest * smallest))


def over_scales(values, widths):
    """Per voxel, the largest of `values` (one array per scale) and the width at
    which it was reached, the first such scale on ties; NaN where all are NaN
    (outside a mask)."""
    best_value = values[0]
    best_width = da.where(da.isnan(values[0]), np.float32(np.nan), np.float32(widths[0]))
    for value, width in zip(values[1:], widths[1:]):
        larger = (value > best_value) | (da.isnan(best_value) & ~da.isnan(value))
        best_value = da.where(larger, value, best_value)
        best_width = da.where(larger, np.float32(width), best_width)
    return best_value.astype(np.float32), best_width.astype(np.float32)


def _radius(scales, spacing, truncate):
    """The widest scale's kernel radius in voxels per axis, for cutting an
    in-memory volume; (0, 0, 0) where the arguments are wrong, which the
    entries then refuse with their own message."""
    try:
        widths = [_per_axis("sigma", s, "") for s in scales]
        voxel = _per_axis("spacing", spacing, "") if spacing is not None else (1.0, 1.0, 1.0)
        return tuple(max(int(truncate * w[a] / voxel[a] + 0.5) for w in widths) for a in range(3))
    except (ValueError, TypeError):
        return (0, 0, 0)


def hessian_measures(
    volume,
    sigmas,
    measures=("vesselness",),
    spacing=None,
    normalize=False,
    alpha=0.5,
    beta=0.5,
    c=None,
    dark=False,
    mode="reflect",
    truncate=4.0,
):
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
    measure listed was largest, the first such scale on ties; and per scale
    ``i`` (in the order given) ``eigenvalue_largest_i`` ... and with
    ``"vectors"`` ``eigenvector_largest_0_i`` ... . ``c`` for vesselness is
    by default half the largest S at each scale. NaN in the volume gives NaN.
    """
    names = list(dict.fromkeys(measures))
    unknown = [n for n in names if n not in ("eigenvalues", "vectors", *MEASURES)]
    if unknown or not names:
        raise ValueError(
            f"tarvex_dask.hessian_measures(): measures must name some of eigenvalues, vectors, "
            f"{', '.join(MEASURES)}; got {list(measures)!r}"
        )
    in_memory = isinstance(volume, np.ndarray)
    scales = list(sigmas) if isinstance(sigmas, list) else [sigmas]
    lazy = volume
    if in_memory and volume.ndim == 3:
        lazy = da.from_array(
            volume, chunks=blocks.in_memory_chunks(volume.shape, _radius(scales, spacing, truncate))
        )
    results = {}
    per_measure = {name: [] for name in names if name in MEASURES}
    for index, sigma in enumerate(scales):
        eigen = eigen_at(lazy, sigma, spacing, normalize, mode, truncate, 12 if "vectors" in names else 3)
        if "eigenvalues" in names:
            results.update({f"{n}_{index}": v for n, v in zip(EIGENVALUES, eigen[:3])})
        if "vectors" in names:
            results.update({f"{n}_{index}": v for n, v in zip(EIGENVECTORS, eigen[3:])})
        for name in per_measure:
            scale_c = c if c is not None or name != "vesselness" else 0.5 * largest_strength(eigen[:3])
            per_measure[name].append(measure(name, eigen[:3], alpha, beta, scale_c, dark))
    widths = [float(np.atleast_1d(s)[0]) for s in scales]
    for position, (name, values) in enumerate(per_measure.items()):
        results[name], best = over_scales(values, widths)
        if position == 0:
            results["best_scale"] = best
    if in_memory:
        keys = list(results)
        # Every core: the engine computes without the interpreter lock.
        computed = da.compute(*[results[k] for k in keys], scheduler="threads", num_workers=blocks.cores())
        results = dict(zip(keys, computed))
    return results
