"""Shape measures of a voxel's local curvature, from the Hessian's eigenvalues.

Each function takes the three eigenvalue arrays as ``tarvex.hessian`` and
``tarvex_dask.hessian`` give them (largest, middle and smallest, by signed
value), NumPy or dask arrays of one shape, and returns a float32 array of
that shape, lazily for dask arrays. The arithmetic is in double, from the
float32 eigenvalues, rounded once to float32 at the end. A voxel with a NaN
eigenvalue (outside a mask) gets NaN.
"""

from __future__ import annotations

import dask.array as da
import numpy as np

from . import checks
from ._typing import ArrayInput, ArrayResult

__all__ = ["vesselness", "tube", "sheet", "blob"]


def _swap_by_magnitude(x, y):
    """(x, y) ordered so that |first| <= |second|; ties keep their order."""
    keep = np.abs(x) <= np.abs(y)
    return np.where(keep, x, y), np.where(keep, y, x)


def eigenvalues_of(function, largest, middle, smallest):
    """The three eigenvalue arguments, each a dask array or a NumPy one of real
    numbers, all of one shape; refused in the function's name otherwise."""
    given = {"largest": largest, "middle": middle, "smallest": smallest}
    arrays = {}
    for name, value in given.items():
        array = value if isinstance(value, da.Array) else checks.as_array(function, name, value, np.asarray)
        checks.real(function, name, array.dtype)
        if isinstance(array, da.Array):
            checks.known_chunks(function, name, array)
        arrays[name] = array
    shapes = {name: tuple(a.shape) for name, a in arrays.items()}
    if len(set(shapes.values())) > 1:
        raise ValueError(
            f"tarvex_dask.{function}(): largest, middle and smallest must have one shape, got "
            + ", ".join(f"{name} {shape}" for name, shape in shapes.items())
            + "; pass the three eigenvalues of the same voxels, as hessian gives them"
        )
    return arrays["largest"], arrays["middle"], arrays["smallest"]


def by_magnitude(largest, middle, smallest):
    """The signed eigenvalues in double, ordered by magnitude: λ1, λ2, λ3 with |λ1| <= |λ2| <= |λ3|."""
    # Elementwise, so that dask arrays stay lazy.
    a, b, c = (
        (v if hasattr(v, "astype") else np.asarray(v)).astype(np.float64) for v in (largest, middle, smallest)
    )
    a, b = _swap_by_magnitude(a, b)
    b, c = _swap_by_magnitude(b, c)
    a, b = _swap_by_magnitude(a, b)
    return a, b, c


def _fractions(largest, middle, smallest):
    """The magnitudes a1 <= a2 <= a3 and the weight s / a3 (0 where a3 = 0)."""
    a1, a2, a3 = (np.abs(v) for v in by_magnitude(largest, middle, smallest))
    strength = np.sqrt(a1 * a1 + a2 * a2 + a3 * a3)
    scale = np.where(a3 > 0, strength / np.where(a3 > 0, a3, 1.0), 0.0)
    return a1, a2, a3, np.where(np.isnan(strength), np.nan, scale)


def tube(largest: ArrayInput, middle: ArrayInput, smallest: ArrayInput) -> ArrayResult:
    """(a2 - a1) s / a3, with the magnitudes a1 <= a2 <= a3 and s = sqrt(a1² + a2² + a3²); 0 where a3 = 0.

    Large for two large magnitudes and one small: a tube, bright or dark.

    Parameters
    ----------
    largest : array_like or dask.array.Array
        Each voxel's largest eigenvalue (by signed value), as
        ``tarvex.hessian`` and ``tarvex_dask.hessian`` give it: a NumPy or
        dask array, or anything ``numpy.asarray`` takes, of any shape;
        widened to float64.
    middle : array_like or dask.array.Array
        The middle eigenvalue, of the same shape.
    smallest : array_like or dask.array.Array
        The smallest eigenvalue, of the same shape.

    Returns
    -------
    numpy.ndarray or dask.array.Array
        A float32 array of the eigenvalues' shape, computed in double and
        rounded once; lazy if the eigenvalues are dask arrays. NaN where an
        eigenvalue is NaN.

    Raises
    ------
    ValueError
        If the three arrays do not have one shape, or an array is not one
        of real numbers (booleans, integers or floating point); the message
        starts with ``tarvex_dask.tube():``.

    See Also
    --------
    sheet, blob : The other two shapes' measures, of the same eigenvalues.

    vesselness : Frangi's measure of bright or dark tubes.

    hessian_measures : The measures at one scale or several, their maxima
        over the scales and the best scale, from a volume in one call.

    skimage.filters.sato : Sato's measure of tubes in an image in memory,
        the maximum over several scales.

    References
    ----------
    .. [1] Y. Sato, S. Nakajima, N. Shiraga, H. Atsumi, S. Yoshida,
       T. Koller, G. Gerig and R. Kikinis, "Three-dimensional multi-scale
       line filter for segmentation and visualization of curvilinear
       structures in medical images", Medical Image Analysis 2(2), 1998,
       pp. 143-168. <https://doi.org/10.1016/S1361-8415(98)80009-1>

    Examples
    --------
    Three voxels: a bright tube (one eigenvalue near 0, two strongly
    negative), a bright sheet (one strongly negative) and a bright blob
    (three):

    >>> import numpy as np
    >>> import tarvex_dask
    >>> largest = np.array([0.0, 0.0, -1.0], np.float32)
    >>> middle = np.array([-1.0, 0.0, -1.0], np.float32)
    >>> smallest = np.array([-1.0, -1.0, -1.0], np.float32)
    >>> tarvex_dask.tube(largest, middle, smallest)
    array([1.4142135, 0.       , 0.       ], dtype=float32)
    """
    return _tube(*eigenvalues_of("tube", largest, middle, smallest))


def _tube(largest, middle, smallest):
    a1, a2, _, scale = _fractions(largest, middle, smallest)
    return ((a2 - a1) * scale).astype(np.float32)


def sheet(largest: ArrayInput, middle: ArrayInput, smallest: ArrayInput) -> ArrayResult:
    """(a3 - a2) s / a3, as for ``tube``: one large magnitude.

    With the magnitudes a1 <= a2 <= a3 of the eigenvalues and
    s = sqrt(a1² + a2² + a3²); 0 where a3 = 0.

    Parameters
    ----------
    largest : array_like or dask.array.Array
        Each voxel's largest eigenvalue (by signed value), as
        ``tarvex.hessian`` and ``tarvex_dask.hessian`` give it: a NumPy or
        dask array, or anything ``numpy.asarray`` takes, of any shape;
        widened to float64.
    middle : array_like or dask.array.Array
        The middle eigenvalue, of the same shape.
    smallest : array_like or dask.array.Array
        The smallest eigenvalue, of the same shape.

    Returns
    -------
    numpy.ndarray or dask.array.Array
        A float32 array of the eigenvalues' shape, computed in double and
        rounded once; lazy if the eigenvalues are dask arrays. NaN where an
        eigenvalue is NaN.

    Raises
    ------
    ValueError
        If the three arrays do not have one shape, or an array is not one
        of real numbers (booleans, integers or floating point); the message
        starts with ``tarvex_dask.sheet():``.

    See Also
    --------
    tube, blob : The other two shapes' measures, of the same eigenvalues.

    vesselness : Frangi's measure of bright or dark tubes.

    hessian_measures : The measures at one scale or several, their maxima
        over the scales and the best scale, from a volume in one call.

    References
    ----------
    .. [1] Y. Sato, S. Nakajima, N. Shiraga, H. Atsumi, S. Yoshida,
       T. Koller, G. Gerig and R. Kikinis, "Three-dimensional multi-scale
       line filter for segmentation and visualization of curvilinear
       structures in medical images", Medical Image Analysis 2(2), 1998,
       pp. 143-168. <https://doi.org/10.1016/S1361-8415(98)80009-1>

    Examples
    --------
    Three voxels: a bright tube (one eigenvalue near 0, two strongly
    negative), a bright sheet (one strongly negative) and a bright blob
    (three):

    >>> import numpy as np
    >>> import tarvex_dask
    >>> largest = np.array([0.0, 0.0, -1.0], np.float32)
    >>> middle = np.array([-1.0, 0.0, -1.0], np.float32)
    >>> smallest = np.array([-1.0, -1.0, -1.0], np.float32)
    >>> tarvex_dask.sheet(largest, middle, smallest)
    array([0., 1., 0.], dtype=float32)
    """
    return _sheet(*eigenvalues_of("sheet", largest, middle, smallest))


def _sheet(largest, middle, smallest):
    _, a2, a3, scale = _fractions(largest, middle, smallest)
    return ((a3 - a2) * scale).astype(np.float32)


def blob(largest: ArrayInput, middle: ArrayInput, smallest: ArrayInput) -> ArrayResult:
    """a1 s / a3, as for ``tube``: three large magnitudes.

    With the magnitudes a1 <= a2 <= a3 of the eigenvalues and
    s = sqrt(a1² + a2² + a3²); 0 where a3 = 0.

    Parameters
    ----------
    largest : array_like or dask.array.Array
        Each voxel's largest eigenvalue (by signed value), as
        ``tarvex.hessian`` and ``tarvex_dask.hessian`` give it: a NumPy or
        dask array, or anything ``numpy.asarray`` takes, of any shape;
        widened to float64.
    middle : array_like or dask.array.Array
        The middle eigenvalue, of the same shape.
    smallest : array_like or dask.array.Array
        The smallest eigenvalue, of the same shape.

    Returns
    -------
    numpy.ndarray or dask.array.Array
        A float32 array of the eigenvalues' shape, computed in double and
        rounded once; lazy if the eigenvalues are dask arrays. NaN where an
        eigenvalue is NaN.

    Raises
    ------
    ValueError
        If the three arrays do not have one shape, or an array is not one
        of real numbers (booleans, integers or floating point); the message
        starts with ``tarvex_dask.blob():``.

    See Also
    --------
    tube, sheet : The other two shapes' measures, of the same eigenvalues.

    vesselness : Frangi's measure of bright or dark tubes.

    hessian_measures : The measures at one scale or several, their maxima
        over the scales and the best scale, from a volume in one call.

    skimage.feature.hessian_matrix_det : The determinant of an image's
        Hessian in memory, another measure of blobs.

    References
    ----------
    .. [1] Y. Sato, S. Nakajima, N. Shiraga, H. Atsumi, S. Yoshida,
       T. Koller, G. Gerig and R. Kikinis, "Three-dimensional multi-scale
       line filter for segmentation and visualization of curvilinear
       structures in medical images", Medical Image Analysis 2(2), 1998,
       pp. 143-168. <https://doi.org/10.1016/S1361-8415(98)80009-1>

    Examples
    --------
    Three voxels: a bright tube (one eigenvalue near 0, two strongly
    negative), a bright sheet (one strongly negative) and a bright blob
    (three):

    >>> import numpy as np
    >>> import tarvex_dask
    >>> largest = np.array([0.0, 0.0, -1.0], np.float32)
    >>> middle = np.array([-1.0, 0.0, -1.0], np.float32)
    >>> smallest = np.array([-1.0, -1.0, -1.0], np.float32)
    >>> tarvex_dask.blob(largest, middle, smallest)
    array([0.       , 0.       , 1.7320508], dtype=float32)
    """
    return _blob(*eigenvalues_of("blob", largest, middle, smallest))


def _blob(largest, middle, smallest):
    a1, _, _, scale = _fractions(largest, middle, smallest)
    return (a1 * scale).astype(np.float32)


# The shape measures of eigenvalues already checked, by name.
SHAPES = {"tube": _tube, "sheet": _sheet, "blob": _blob}


def _ratio(numerator, denominator):
    """numerator / denominator, and 0 where the denominator is 0."""
    return np.where(denominator != 0, numerator / np.where(denominator != 0, denominator, 1.0), 0.0)


def vesselness(
    largest: ArrayInput,
    middle: ArrayInput,
    smallest: ArrayInput,
    alpha: float = 0.5,
    beta: float = 0.5,
    c: float | None = None,
    dark: bool = False,
) -> ArrayResult:
    """Frangi's (1998) vesselness, for bright tubes on a dark background (dark=True: dark tubes).

    With λ1, λ2, λ3 ordered by magnitude, V is 0 where λ2 > 0 or λ3 > 0 (for
    dark tubes, where λ2 < 0 or λ3 < 0), and elsewhere
    (1 - exp(-R_A² / (2 α²))) exp(-R_B² / (2 β²)) (1 - exp(-S² / (2 c²))),
    with R_A = |λ2| / |λ3|, R_B = |λ1| / sqrt(|λ2 λ3|) and
    S = sqrt(λ1² + λ2² + λ3²). Where a denominator is 0, V is 0. ``c`` is by
    default half the largest S over the arrays; NaN eigenvalues (outside a
    mask) are left out of that maximum and give NaN.

    Parameters
    ----------
    largest : array_like or dask.array.Array
        Each voxel's largest eigenvalue (by signed value), as
        ``tarvex.hessian`` and ``tarvex_dask.hessian`` give it: a NumPy or
        dask array, or anything ``numpy.asarray`` takes, of any shape;
        widened to float64.
    middle : array_like or dask.array.Array
        The middle eigenvalue, of the same shape.
    smallest : array_like or dask.array.Array
        The smallest eigenvalue, of the same shape.
    alpha : float, default 0.5
        α, the width of the term in R_A, which tells a tube from a sheet.
    beta : float, default 0.5
        β, the width of the term in R_B, which tells a tube from a blob.
    c : float, optional
        c, the width of the term in S, the structure's strength. By default
        half the largest S over the arrays, NaN left out: for dask arrays a
        lazy reduction over all of them, computed with the result.
    dark : bool, default False
        False for bright tubes on a dark background (V is 0 where λ2 > 0 or
        λ3 > 0), True for dark tubes on a bright one (V is 0 where λ2 < 0 or
        λ3 < 0).

    Returns
    -------
    numpy.ndarray or dask.array.Array
        V, a float32 array of the eigenvalues' shape, computed in double and
        rounded once; lazy if the eigenvalues are dask arrays. NaN where an
        eigenvalue is NaN.

    Raises
    ------
    ValueError
        If the three arrays do not have one shape, or an array is not one
        of real numbers (booleans, integers or floating point); the message
        starts with ``tarvex_dask.vesselness():``.
    ValueError
        If ``alpha`` or ``beta`` is not a positive finite number, or ``c``
        is neither None nor one; if ``dark`` is not True or False.

    See Also
    --------
    tube, sheet, blob : The three shapes' measures, of the same eigenvalues,
        with no widths to choose.

    hessian_measures : Vesselness at one scale or several, its maximum over
        the scales and the best scale, from a volume in one call.

    skimage.filters.frangi : Frangi's vesselness of an image in memory, the
        maximum over several scales; for dark tubes by default.

    References
    ----------
    .. [1] A. F. Frangi, W. J. Niessen, K. L. Vincken and M. A. Viergever,
       "Multiscale vessel enhancement filtering", Medical Image Computing
       and Computer-Assisted Intervention (MICCAI'98), Lecture Notes in
       Computer Science 1496, Springer, 1998, pp. 130-137.
       <https://doi.org/10.1007/BFb0056195>

    Examples
    --------
    Three voxels: a bright tube (one eigenvalue near 0, two strongly
    negative), a bright sheet (one strongly negative) and a bright blob
    (three):

    >>> import dask.array as da
    >>> import numpy as np
    >>> import tarvex_dask
    >>> largest = np.array([0.0, 0.0, -1.0], np.float32)
    >>> middle = np.array([-1.0, 0.0, -1.0], np.float32)
    >>> smallest = np.array([-1.0, -1.0, -1.0], np.float32)
    >>> tarvex_dask.vesselness(largest, middle, smallest)
    array([0.6367416 , 0.        , 0.10118276], dtype=float32)
    >>> tarvex_dask.vesselness(largest, middle, smallest, c=1.0)
    array([0.5465723 , 0.        , 0.09090903], dtype=float32)

    Of dask arrays, lazily, with the same values:

    >>> eigenvalues = [da.from_array(v) for v in (largest, middle, smallest)]
    >>> lazy = tarvex_dask.vesselness(*eigenvalues)
    >>> lazy.dtype, lazy.shape
    (dtype('float32'), (3,))
    >>> lazy.compute()
    array([0.6367416 , 0.        , 0.10118276], dtype=float32)
    """
    alpha, beta, c = checks.vesselness_options("vesselness", alpha, beta, c)
    dark = checks.flag("vesselness", "dark", dark)
    largest, middle, smallest = eigenvalues_of("vesselness", largest, middle, smallest)
    return vesselness_of(largest, middle, smallest, alpha, beta, c, dark)


def vesselness_of(largest, middle, smallest, alpha=0.5, beta=0.5, c=None, dark=False):
    """vesselness of checked arguments; c may also be 0 or NaN, as its default can be."""
    l1, l2, l3 = by_magnitude(largest, middle, smallest)
    strength = np.sqrt(l1 * l1 + l2 * l2 + l3 * l3)
    if c is None:
        c = 0.5 * np.nanmax(strength)
    ra = _ratio(np.abs(l2), np.abs(l3))
    rb = _ratio(np.abs(l1), np.sqrt(np.abs(l2 * l3)))
    structure = _ratio(strength * strength, 2.0 * c * c)
    v = (1 - np.exp(-ra * ra / (2.0 * alpha * alpha))) * np.exp(-rb * rb / (2.0 * beta * beta))
    v = v * (1 - np.exp(-structure))
    wrong_sign = (l2 < 0) | (l3 < 0) if dark else (l2 > 0) | (l3 > 0)
    # |λ3| >= |λ2|, so every denominator is 0 where λ2 is, or c.
    defined = (l2 != 0) & (c != 0)
    v = np.where(wrong_sign | ~defined, 0.0, v)
    v = np.where(np.isnan(strength), np.nan, v)
    return v.astype(np.float32)
