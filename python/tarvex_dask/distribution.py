"""The distribution of directions: a weighted histogram on the hemisphere in
bins of equal area, and the mean orientation tensor with its principal
direction and order parameter, from per-chunk sums combined in one order."""

from __future__ import annotations

import functools
import math
from collections.abc import Sequence
from typing import Any

import dask
import dask.array as da
import numpy as np

from . import checks
from ._typing import ArrayInput
from .directions import angles, signed
from .in_memory import _Whole

FUNCTION = "orientation_distribution"

# An in-memory volume's chunks for the sums, of whole planes: fixed by the
# shape alone, so that the sums, and their bits, do not depend on the cores.
SUM_VOXELS = 1 << 21


def edges(bins):
    """(inclination edges, azimuth edges) in degrees of `bins` (two counts):
    inclination from 0 to 90 in equal steps of its cosine, from 1 to 0, and
    azimuth from -180 to 180 in equal steps, so that every bin covers the
    same area of the hemisphere (an area element is d(cos θ) dφ)."""
    inclination = np.degrees(np.arccos(np.linspace(1.0, 0.0, bins[0] + 1)))
    return inclination, np.linspace(-180.0, 180.0, bins[1] + 1)


def _sums_block(d0, d1, d2, *weight, bins):
    """One chunk's sums, as a float64 vector: the voxels counted, the weight,
    the six weighted products d_a d_b (lower triangle), then the weighted
    histogram, row by row of inclination."""
    d = signed(*(np.asarray(v, np.float64).ravel() for v in (d0, d1, d2)))
    w = np.asarray(weight[0], np.float64).ravel() if weight else np.ones(d[0].shape)
    counted = np.isfinite(d[0]) & np.isfinite(d[1]) & np.isfinite(d[2]) & np.isfinite(w)
    d, w = [v[counted] for v in d], np.maximum(w[counted], 0.0)
    products = [np.sum(w * d[a] * d[b]) for a, b in ((0, 0), (1, 0), (1, 1), (2, 0), (2, 1), (2, 2))]
    azimuth = angles(*d)[1]
    cosine = np.clip(d[0], 0.0, 1.0)
    row = np.minimum(np.floor((1.0 - cosine) * bins[0]), bins[0] - 1).astype(np.int64)
    column = np.clip(np.floor((azimuth + 180.0) / 360.0 * bins[1]), 0, bins[1] - 1).astype(np.int64)
    histogram = np.bincount(row * bins[1] + column, weights=w, minlength=bins[0] * bins[1])
    return np.concatenate([[counted.sum(), w.sum()], products, histogram])[None, None, None]


def _checked(direction, weight, bins):
    try:
        arrays = list(direction)
    except TypeError:
        arrays = []
    if len(arrays) != 3:
        raise ValueError(
            f"tarvex_dask.{FUNCTION}(): direction must be the three components direction_0, "
            f"direction_1 and direction_2, as orientation_measures returns them; got {direction!r:.80}"
        )
    if isinstance(bins, (int, np.integer)) or not (
        isinstance(bins, Sequence)
        and len(bins) == 2
        and all(isinstance(b, (int, np.integer)) and b > 0 for b in bins)
    ):
        raise ValueError(
            f"tarvex_dask.{FUNCTION}(): bins must be two positive whole numbers, the bins of inclination "
            f"and of azimuth, e.g. (10, 36); got {bins!r:.80}"
        )
    named = [f"direction_{a}" for a in range(3)] + (["weight"] if weight is not None else [])
    given = arrays + ([weight] if weight is not None else [])
    checked = []
    for name, value in zip(named, given):
        if isinstance(value, np.ndarray) and value.ndim == 3:
            plane = max(1, math.prod(value.shape[1:]))
            value = da.from_array(_Whole(value), chunks=(max(1, SUM_VOXELS // plane), -1, -1), name=False)
        checked.append(checks.volume(FUNCTION, name, value, dtype=None))
    for name, value in zip(named[1:], checked[1:]):
        if value.shape != checked[0].shape:
            raise ValueError(
                f"tarvex_dask.{FUNCTION}(): {name} has shape {value.shape}, direction_0 {checked[0].shape}; "
                f"give the components and the weight of the same voxels"
            )
    return [checked[0]] + [v.rechunk(checked[0].chunks) for v in checked[1:]], tuple(int(b) for b in bins)


def orientation_distribution(
    direction: Sequence[ArrayInput], weight: ArrayInput | None = None, bins: Sequence[int] = (10, 36)
) -> dict[str, Any]:
    """The distribution of directions over a volume, weighted.

    ``direction`` is the three components of unit directions, as
    ``orientation_measures`` returns them (``direction_0``, ``direction_1``,
    ``direction_2``), NumPy or dask arrays of one shape; ``weight`` an
    array of that shape, such as the fractional anisotropy, or None for 1
    at every voxel. The voxels where a component or the weight is NaN
    (outside a mask, flat) are left out; a negative weight counts as 0.
    Directions are axial: d and -d are one, signed by ``orientation_measures``'s
    rule.

    Returns a dict of NumPy values, computed at the call:

    - ``"histogram"``: float64 of shape ``bins``, the weight in each bin as
      a fraction of the whole (NaN if the weights sum to 0). The bins cover
      equal areas of the hemisphere: ``bins[0]`` steps of inclination, equal
      in its cosine from 1 to 0, by ``bins[1]`` equal steps of azimuth from
      -180 to 180 degrees, so that directions spread evenly give every bin
      the same share;
    - ``"inclination_edges"``, ``"azimuth_edges"``: the bins' edges in
      degrees, as ``orientation_measures`` measures the angles;
    - ``"tensor"``: the 3x3 mean orientation tensor, the weighted mean of
      d dᵀ (trace 1);
    - ``"principal_direction"``: its eigenvector of the largest
      eigenvalue, the mean direction, signed by the same rule;
    - ``"order_parameter"``: (3 λmax − 1) / 2 of the tensor: 1 where every
      direction is the same, 0 for directions spread evenly, 1/4 for two
      equal populations at right angles;
    - ``"weight_sum"`` and ``"voxels"``: the weights' sum and the voxels counted.

    Each chunk's sums are in double, and the chunks' are added in the
    order of their place in the volume: the same chunks give the same bits
    on any number of workers. An in-memory volume is summed in chunks of
    whole planes that depend on its shape alone.

    Parameters
    ----------
    direction : sequence of 3 arrays
        The directions' components along axes 0, 1 and 2.
    weight : array, optional
        The weight of each voxel's direction.
    bins : pair of int, default (10, 36)
        The bins of inclination and of azimuth.

    Returns
    -------
    dict
        The histogram and its edges, the tensor, the principal direction,
        the order parameter, the weights' sum and the voxels counted.

    Raises
    ------
    ValueError
        If ``direction`` is not three arrays, an array is not 3-D or not of
        direction_0's shape, or ``bins`` is not two positive whole numbers;
        the message starts with ``tarvex_dask.orientation_distribution():``.

    Examples
    --------
    Directions along axis 1 everywhere but in a quarter of the voxels,
    which run along axis 2:

    >>> import numpy as np
    >>> import tarvex_dask
    >>> d0, d1, d2 = np.zeros((3, 8, 8, 8), np.float32)
    >>> d1[:6], d2[6:] = 1, 1
    >>> found = tarvex_dask.orientation_distribution((d0, d1, d2))
    >>> found["principal_direction"], round(found["order_parameter"], 4)
    (array([0., 1., 0.]), 0.625)
    >>> found["histogram"].shape, float(found["histogram"].sum())
    ((10, 36), 1.0)
    """
    arrays, bins = _checked(direction, weight, bins)
    sums = da.map_blocks(
        functools.partial(_sums_block, bins=bins),
        *arrays,
        chunks=(
            (1,) * len(arrays[0].chunks[0]),
            (1,) * len(arrays[0].chunks[1]),
            (1,) * len(arrays[0].chunks[2]),
            (8 + bins[0] * bins[1],),
        ),
        new_axis=3,
        dtype=np.float64,
        meta=np.empty((0, 0, 0, 0), np.float64),
    )
    blocks = [sums.blocks[index] for index in np.ndindex(*sums.numblocks[:3])]
    computed = dask.compute(*blocks)
    total = functools.reduce(np.add, (np.asarray(b).reshape(-1) for b in computed))
    voxels, weight_sum = int(total[0]), float(total[1])
    lower = total[2:8]
    with np.errstate(invalid="ignore", divide="ignore"):
        tensor = (
            np.array(
                [
                    [lower[0], lower[1], lower[3]],
                    [lower[1], lower[2], lower[4]],
                    [lower[3], lower[4], lower[5]],
                ]
            )
            / weight_sum
        )
        histogram = total[8:].reshape(bins) / weight_sum
    if weight_sum > 0:
        values, vectors = np.linalg.eigh(tensor)
        principal = np.array(signed(*vectors[:, -1]))
        order = float((3.0 * values[-1] - 1.0) / 2.0)
    else:
        principal, order = np.full(3, np.nan), math.nan
    inclination_edges, azimuth_edges = edges(bins)
    return {
        "histogram": histogram,
        "inclination_edges": inclination_edges,
        "azimuth_edges": azimuth_edges,
        "tensor": tensor,
        "principal_direction": principal,
        "order_parameter": order,
        "weight_sum": weight_sum,
        "voxels": voxels,
    }
