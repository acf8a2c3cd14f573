"""Orientation from the structure tensor: its eigenvectors as directions
with one sign, the anisotropy and shape measures of its eigenvalues, the
direction's angles and colour; and the one call from a volume to them.

λ1 ≥ λ2 ≥ λ3 are the tensor's eigenvalues as the lane solver gives them,
largest first, with a negative rounding residue counted as 0: the tensor
is a mean of outer products, never negative. Every measure is computed in
double from the float32 eigen outputs and rounded once to float32; it is
NaN where λ1 is 0 (a flat neighbourhood, whose gradient is nowhere) or NaN.
"""

from __future__ import annotations

import functools
import math
from collections.abc import Sequence

import dask.array as da
import numpy as np
from dask.base import tokenize

from . import _engine, background, buffers
from ._typing import PerAxis, Results
from .entries import stacked_blocks
from .layout import ANGLES, COLOUR, DIRECTION, NORMAL, ORIENTATION_MEASURES, TENSOR_EIGENVALUES, WEIGHTS
from .scales import SINGLE_THREAD_SLAB_VOXELS, THREADED_SLAB_VOXELS, _slabs
from .structure import MODE, checked_widths, tensor_options, tensors
from .structure_in_memory import averaged, products_of

_META4 = np.empty((0, 0, 0, 0), np.float32)

# The measures and what each writes, plane by plane: a name per plane.
PLANES = {
    "direction": DIRECTION,
    "normal": NORMAL,
    **{name: (name,) for name in WEIGHTS + ANGLES},
    COLOUR: tuple(f"{COLOUR}_{channel}" for channel in range(3)),
    "tensor_eigenvalues": TENSOR_EIGENVALUES,
}

# The eigen outputs of the lane solver, by position: the eigenvalues, then
# the eigenvectors of the largest and of the smallest eigenvalue.
_LARGEST_VECTOR, _SMALLEST_VECTOR = slice(3, 6), slice(9, 12)


def clamped(largest, middle, smallest):
    """λ1, λ2, λ3 in double, a negative residue as 0 (NaN stays NaN)."""
    return tuple(np.maximum(np.asarray(v, np.float64), 0.0) for v in (largest, middle, smallest))


def signed(x, y, z):
    """The vector (x, y, z), or its opposite, whichever has its component
    along axis 0 above 0; where that is 0, along axis 1; where both are 0,
    along axis 2: so that a direction and its opposite are one. No -0."""
    flip = (x < 0) | ((x == 0) & ((y < 0) | ((y == 0) & (z < 0))))
    return tuple(np.where(flip, -v, v) + v.dtype.type(0) for v in (x, y, z))


def anisotropy(name, l1, l2, l3):
    """One of WEIGHTS of clamped eigenvalues, in double, left to right as written:
    fractional_anisotropy sqrt(1/2) * sqrt((λ1−λ2)² + (λ2−λ3)² + (λ3−λ1)²) / sqrt(λ1² + λ2² + λ3²),
    layer_likeness (λ1−λ2)/λ1, fibre_likeness (λ2−λ3)/λ1, isotropy λ3/λ1."""
    with np.errstate(divide="ignore", invalid="ignore"):
        if name == "fractional_anisotropy":
            a, b, c = l1 - l2, l2 - l3, l3 - l1
            return math.sqrt(0.5) * np.sqrt(a * a + b * b + c * c) / np.sqrt(l1 * l1 + l2 * l2 + l3 * l3)
        if name == "layer_likeness":
            return (l1 - l2) / l1
        if name == "fibre_likeness":
            return (l2 - l3) / l1
        return l3 / l1


def angles(d0, d1, d2):
    """(inclination, azimuth) in degrees, in double, of signed unit
    directions: the angle from axis 0, degrees(arccos(d0)) in [0, 90], and
    of the projection on the plane of axes 1 and 2 from axis 1 towards axis
    2, degrees(arctan2(d2, d1)) in [-180, 180]."""
    d0, d1, d2 = (np.asarray(v, np.float64) for v in (d0, d1, d2))
    return np.degrees(np.arccos(np.clip(d0, -1.0, 1.0))), np.degrees(np.arctan2(d2, d1))


def colour_of(direction, weight=None):
    """The three channels of the direction-encoded colour map, red, green and
    blue for axes 0, 1 and 2: floor(255 * w * |d_a| + 0.5) in double, w the
    weight clipped to [0, 1] (1 where None), 0 where either is NaN. In
    place where it can: the colour was a third of a slab's measures."""
    if weight is None:
        scale = np.float64(255.0)
    else:
        scale = np.clip(np.asarray(weight, np.float64), 0.0, 1.0)
        np.copyto(scale, 0.0, where=np.isnan(scale))
        scale *= 255.0
    channels = []
    for d in direction:
        channel = np.multiply(scale, np.abs(d), dtype=np.float64)
        channel += 0.5
        np.floor(channel, out=channel)
        np.copyto(channel, 0.0, where=np.isnan(channel))
        channels.append(channel)
    return channels


def _measures_into(out, eigen, names, weight):
    """The planes of `names` (as PLANES lays them out) of one slab's twelve
    (or three) eigen outputs, written into `out`, one plane each."""
    l1, l2, l3 = clamped(*eigen[:3])
    flat = ~(l1 > 0)
    values = {}

    def measure(name):
        if name not in values:
            values[name] = anisotropy(name, l1, l2, l3)
        return values[name]

    def direction():
        if "direction" not in values:
            values["direction"] = signed(*eigen[_SMALLEST_VECTOR])
        return values["direction"]

    planes = []
    for name in names:
        if name == "direction":
            planes += list(direction())
        elif name == "normal":
            planes += list(signed(*eigen[_LARGEST_VECTOR]))
        elif name in WEIGHTS:
            planes.append(measure(name))
        elif name in ANGLES:
            planes.append(angles(*direction())[ANGLES.index(name)])
        elif name == COLOUR:
            channels = colour_of(direction(), None if weight is None else measure(weight))
            for channel in channels:
                np.copyto(channel, 0.0, where=flat)
            planes += channels
        else:
            planes += list(eigen[:3])
    # Each float plane but the colour's and the raw eigenvalues' is NaN where flat.
    position = 0
    for name in names:
        count = len(PLANES[name])
        for plane in planes[position : position + count]:
            out[position][...] = plane
            if name not in (COLOUR, "tensor_eigenvalues"):
                np.copyto(out[position], np.nan, where=flat)
            position += 1


def _orientation_block(block, block_info=None, *, names, weight, kept, slab_voxels, **options):
    """Of one margin-extended block, the planes of `names` at each integration
    width, stacked: the structure tensor, its eigen-decomposition by the lane
    solver (`kept` of the twelve outputs), then the measures slab by slab."""
    count = sum(len(PLANES[name]) for name in names)
    out = None
    for index, entries in enumerate(tensors(block, block_info, **options)):
        shape = entries.shape[1:]
        if out is None:
            out = np.empty((count * len(options["rhos"]),) + shape, np.float32)
        eigen = buffers.scratch("structure tensor eigen", (kept,) + shape)
        _engine.hessian(list(entries), list(eigen), "automatic")
        for slab in _slabs(shape, slab_voxels):
            _measures_into(out[index * count : (index + 1) * count, slab], eigen[:, slab], names, weight)
    return out


def _nan_outside_block(stacked, inside, colours):
    """A stacked block with NaN outside (0 in the colour planes `colours`),
    in place: the block is this task's alone, made by the one before it."""
    outside = ~inside[0]
    for index in range(stacked.shape[0]):
        stacked[index][outside] = 0 if index in colours else np.nan
    return stacked


def _checked_names(function, measures):
    try:
        names = list(dict.fromkeys(measures)) if not isinstance(measures, str) else [measures]
    except TypeError:
        names = []
    if not names or any(n not in ORIENTATION_MEASURES for n in names):
        raise ValueError(
            f"tarvex_dask.{function}(): measures must name some of {', '.join(ORIENTATION_MEASURES)}; "
            f"got {measures!r:.120}"
        )
    return names


def _checked_weight(function, weight):
    if weight is not None and weight not in WEIGHTS:
        raise ValueError(
            f"tarvex_dask.{function}(): weight must be one of {', '.join(WEIGHTS)} or None, the measure "
            f"that weights the colour map; got {weight!r:.80}"
        )
    return weight


def _checked_rhos(function, rhos):
    """(the integration widths, whether several were asked, as a list)."""
    several = isinstance(rhos, list)
    widths = rhos if several else [rhos]
    if not widths:
        raise ValueError(
            f"tarvex_dask.{function}(): rhos is an empty list; give one integration width, or a list of "
            f"one or more, e.g. [2.0, 4.0]"
        )
    return widths, several


def _margin_of(sigma, rhos, spacing, truncate, function):
    """The margin that cuts an in-memory volume, (0, 0, 0) where the widths
    are wrong: the call then refuses them in their own words."""
    try:
        return checked_widths(sigma, rhos, spacing, truncate, function)[0]
    except (ValueError, TypeError):
        return (0, 0, 0)


def lazy_measures(array, margin, options, names, several, inside=None, slab_voxels=THREADED_SLAB_VOXELS):
    """The lazy results of orientation_measures, by name, of a checked dask
    volume and `tensor_options`'s margin and options: one task per chunk
    for every measure of every integration width, `slab_voxels` at a time;
    NaN (the colour 0) where a boolean dask array `inside` is False."""
    options = dict(options, names=list(names), weight=options.get("weight"), kept=_vectors_kept(names))
    stacked = _stacked(array, margin, options, slab_voxels)
    planes = [p for name in names for p in PLANES[name]]
    count = len(options["rhos"])
    if inside is not None:
        colours = [i for i, p in enumerate(planes * count) if p.startswith(COLOUR + "_")]
        stacked = da.map_blocks(
            functools.partial(_nan_outside_block, colours=colours),
            stacked,
            inside.rechunk(stacked.chunks[1:])[None],
            dtype=np.float32,
            meta=_META4,
            name="tarvex-orientation-outside-" + tokenize(stacked, inside),
        )
    arrays = buffers.planes(stacked)
    results = {}
    for index in range(count):
        suffix = f"_{index}" if several else ""
        mine = dict(zip(planes, arrays[index * len(planes) : (index + 1) * len(planes)]))
        for name in names:
            if name == COLOUR:
                channels = [mine[p] for p in PLANES[COLOUR]]
                results[COLOUR + suffix] = da.stack(channels, axis=-1).astype(np.uint8)
            else:
                results.update({p + suffix: mine[p] for p in PLANES[name]})
    return results


def _stacked(array, margin, options, slab_voxels):
    """Every plane of every integration width, one lazy stacked array in the volume's chunks."""
    count = sum(len(PLANES[name]) for name in options["names"]) * len(options["rhos"])
    return stacked_blocks(
        _orientation_block, array, margin, count, "orientation", slab_voxels=slab_voxels, **options
    )


FUNCTION = "orientation_measures"


def orientation_measures(
    volume: np.ndarray | da.Array,
    sigma: PerAxis,
    rhos: PerAxis | list[PerAxis],
    measures: Sequence[str] = ("direction", "fractional_anisotropy"),
    spacing: PerAxis | None = None,
    weight: str | None = "fractional_anisotropy",
    mode: str = MODE,
    truncate: float = 4.0,
    *,
    mask: np.ndarray | da.Array | None = None,
    background_below: float | None = None,
) -> Results:
    """From a volume to the orientation of its structures, by the structure tensor, in one call.

    The structure tensor is ``structure_tensor``'s, of derivative width
    ``sigma`` and integration width ``rhos``: one, or a list of several
    computed in one pass that shares the gradient. Its eigen-decomposition
    is ``tarvex.hessian``'s, by the lane solver; λ1 ≥ λ2 ≥ λ3 are its
    eigenvalues with a negative rounding residue counted as 0. Returns a
    dict of arrays, NumPy for a NumPy volume (computed at the call on every
    core) and lazy dask arrays for a dask one, of these ``measures``:

    - ``"direction"``: ``direction_0``, ``direction_1``, ``direction_2``,
      the unit eigenvector of λ3, along which the intensity changes least:
      along a fibre. Component r is along axis r, in the physical frame
      where ``spacing`` is given. The sign: the component along axis 0 is
      positive; where it is 0, the one along axis 1; where both are 0, the
      one along axis 2, so that a direction and its opposite are one;
    - ``"normal"``: ``normal_0`` ... ``normal_2``, the unit eigenvector of
      λ1, across a layer or sheet, with the same sign rule;
    - ``"fractional_anisotropy"``: sqrt(1/2) · sqrt((λ1−λ2)² + (λ2−λ3)² +
      (λ3−λ1)²) / sqrt(λ1² + λ2² + λ3²), 0 where isotropic, 1 where only
      λ1 is not 0;
    - Westin's measures, which sum to 1: ``"layer_likeness"`` (λ1−λ2)/λ1,
      ``"fibre_likeness"`` (λ2−λ3)/λ1 and ``"isotropy"`` λ3/λ1;
    - ``"inclination"``: degrees(arccos(direction_0)), in [0, 90], the
      angle between the direction and axis 0;
    - ``"azimuth"``: degrees(arctan2(direction_2, direction_1)), in [-180,
      180], the angle of the direction's projection on the plane of axes
      1 and 2, from axis 1 towards axis 2; cyclic;
    - ``"colour"``: the direction-encoded colour map, uint8 of the
      volume's shape plus a last axis of 3 channels: red, green and blue
      for axes 0, 1 and 2, channel a = floor(255 · w · |direction_a| +
      0.5), w the measure ``weight`` clipped to [0, 1] (1 if None); 0
      where the direction is NaN;
    - ``"tensor_eigenvalues"``: ``tensor_eigenvalue_largest``,
      ``tensor_eigenvalue_middle``, ``tensor_eigenvalue_smallest``, as the
      solver gives them.

    The measures are computed in double from the float32 eigen outputs,
    left to right as written, and rounded once to float32 (the direction
    is the solver's, signed). They are NaN where λ1 is 0 (a flat
    neighbourhood, NaN too) and outside the mask; the eigenvalues only
    outside the mask, the colour 0. With several integration widths, every
    name gets the suffix ``_i``, i the width's place in ``rhos``.

    ``mask`` or ``background_below`` names the background, set to 0 before
    the gradient as ``hessian_measures`` sets it. The arguments are checked
    at the call; each refusal's message starts with
    ``tarvex_dask.orientation_measures():`` and says how to fix the call.

    Parameters
    ----------
    volume : numpy.ndarray or dask.array.Array
        The 3-D volume, read in its own dtype; a NumPy one is cut into
        chunks for every core.
    sigma : float or tuple of 3 floats
        The derivative width, about the noise's scale: in voxels, or in
        the unit of ``spacing``.
    rhos : float, tuple of 3 floats, or list of them
        The integration width, several times the structures' width, or a
        list of one or more, as ``sigma``.
    measures : sequence of str, default ("direction", "fractional_anisotropy")
        What to return, from those above; a name given twice counts once.
    spacing : float or sequence of 3 floats, optional
        The voxel size in the unit of ``sigma`` and ``rhos``: then the
        directions and angles are physical, also for anisotropic voxels.
    weight : str or None, default "fractional_anisotropy"
        The colour map's weight: ``"fractional_anisotropy"``,
        ``"layer_likeness"``, ``"fibre_likeness"``, ``"isotropy"``, or None.
    mode : str, default 'nearest'
        How the volume and the products extend past the edges, as for
        ``structure_tensor``.
    truncate : float, default 4.0
        Both kernels' radius in widths.
    mask : numpy.ndarray or dask.array.Array, optional
        A 3-D array of the volume's shape, non-zero inside, as for
        ``hessian_measures``.
    background_below : float, optional
        Instead of ``mask``, the voxels below this value, or NaN, are the
        background.

    Returns
    -------
    dict of str to array
        The planes of each measure named, by the names above.

    Raises
    ------
    ValueError
        If ``measures`` is empty or names anything else, ``weight`` is not
        one of those, or ``rhos`` is an empty list.
    ValueError
        ``structure_tensor``'s refusals of the widths, ``spacing``,
        ``truncate``, ``mode`` and ``volume``, and ``hessian_measures``'s of
        ``mask`` and ``background_below``, under this function's name.

    Warns
    -----
    WidthWarning
        Of ``sigma`` and each integration width as ``structure_tensor``
        warns of them.

    See Also
    --------
    structure_tensor : The six entries, for other uses.

    orientation_distribution : The distribution of the directions.

    hessian_measures : Tubes, sheets and blobs from the Hessian.

    Examples
    --------
    Layers stacked along axis 0, so that their normal is axis 0 and the
    intensity is constant along axes 1 and 2:

    >>> import numpy as np
    >>> import tarvex_dask
    >>> z = np.arange(24, dtype=np.float32)
    >>> volume = np.broadcast_to(np.sin(z / 2)[:, None, None], (24, 24, 24)).astype(np.float32)
    >>> results = tarvex_dask.orientation_measures(volume, 1.0, 3.0, measures=("normal", "layer_likeness"))
    >>> sorted(results)
    ['layer_likeness', 'normal_0', 'normal_1', 'normal_2']
    >>> [float(results[f"normal_{r}"][12, 12, 12]) for r in range(3)]
    [1.0, 0.0, 0.0]
    >>> float(results["layer_likeness"][12, 12, 12])
    1.0
    """
    names = _checked_names(FUNCTION, measures)
    weight = _checked_weight(FUNCTION, weight)
    rho_list, several = _checked_rhos(FUNCTION, rhos)
    in_memory = isinstance(volume, np.ndarray)
    lazy, inside = volume, None
    if mask is not None or background_below is not None:
        depth = _margin_of(sigma, rho_list, spacing, truncate, FUNCTION)
        inside, lazy = background.checked(FUNCTION, volume, mask, background_below, depth)
    array, margin, options = tensor_options(lazy, sigma, rho_list, spacing, mode, truncate, FUNCTION)
    options["weight"] = weight
    if in_memory:
        inside = None if inside is None else np.asarray(inside)
        zeroed = volume if inside is None else background.zeroed(volume, inside)
        return measures_in_memory(zeroed, options, names, several, inside)
    return lazy_measures(array, margin, options, names, several, inside)


def _vectors_kept(names):
    """How many of the solver's twelve outputs the measures need: the vectors, or the eigenvalues alone."""
    return 12 if any(n in ("direction", "normal", COLOUR, *ANGLES) for n in names) else 3


def measures_in_memory(volume, options, names, several, inside=None):
    """orientation_measures of an in-memory volume, by structure_in_memory's
    two stages on every core, each result allocated once and written slab by
    slab; NaN (the colour 0) where the NumPy booleans `inside` are False."""
    shape, rhos, kept = volume.shape, options["rhos"], _vectors_kept(names)
    products = products_of(volume, options["sigma"], options["truncate"], options["mode"], options["scales"])
    results, targets = {}, []
    for index in range(len(rhos)):
        suffix = f"_{index}" if several else ""
        planes = []
        for name in names:
            if name == COLOUR:
                colour = results[COLOUR + suffix] = np.empty(shape + (3,), np.uint8)
                planes += [colour[..., channel] for channel in range(3)]
            else:
                for plane in PLANES[name]:
                    planes.append(results.setdefault(plane + suffix, np.empty(shape, np.float32)))
        targets.append(planes)

    def use(slab, index, entries):
        eigen = buffers.scratch("structure tensor eigen", (kept,) + entries.shape[1:])
        _engine.hessian(list(entries), list(eigen), "automatic")
        written = [target[slab] for target in targets[index]]
        _measures_into(written, eigen, names, options["weight"])
        if inside is not None:
            outside = ~inside[slab]
            for target in written:
                target[outside] = 0 if target.dtype == np.uint8 else np.nan

    averaged(products, rhos, options["truncate"], options["mode"], use)
    return results


def single_threaded_measures(volume, sigma, rhos, measures, spacing, weight, mode, truncate):
    """orientation_measures's lazy results of a dask volume without a
    background (or with it zeroed already), for workers of one thread each,
    whose measures are fastest in slabs of SINGLE_THREAD_SLAB_VOXELS (see
    scales.py): the command's."""
    names = _checked_names(FUNCTION, measures)
    weight = _checked_weight(FUNCTION, weight)
    rho_list, several = _checked_rhos(FUNCTION, rhos)
    array, margin, options = tensor_options(volume, sigma, rho_list, spacing, mode, truncate, FUNCTION)
    options["weight"] = weight
    return lazy_measures(array, margin, options, names, several, slab_voxels=SINGLE_THREAD_SLAB_VOXELS)
