"""The checks of the functions' arguments, which name the function that
refuses. tarvex-volume makes the same checks of its options' values by
calling these with no function, so that its messages name the option."""

import math
import numbers
import sys
import warnings

import dask.array as da
import numpy as np

from . import in_memory
from .layout import widths_text

# The voxel sizes taken, in the unit of the widths: a picometre to a million
# kilometres in millimetres, beyond every scan. Within them every width in
# voxels and every factor 1 / (s_r * s_c) of the physical entries (1e-24 to
# 1e24) is a finite, normal float32.
SPACING_RANGE = (1e-12, 1e12)

# Below this width in voxels SciPy's sampled second-derivative kernel is no
# longer a second derivative: on x²/2 it gives 1.017 at 0.7 voxels, 1.106 at
# 0.6 and 1.34 at 0.5, and on a constant -0.005, -0.065 and -0.56
# (benchmarks/kernel_widths.py prints the table).
SMALLEST_WIDTH_VOXELS = 0.7

# The largest Gaussian width, and kernel radius, in voxels: 2**20. A kernel of
# that radius is 16 MiB of double weights, and every line it filters is
# extended by it on both sides; no scan is that long along an axis.
LARGEST_RADIUS_VOXELS = 1 << 20


class WidthWarning(UserWarning):
    """A width or kernel that the call computes with, though its results are
    more the kernel's, or the volume's extension past its edges, than the volume's."""


def said(function, name):
    """How a refusal names the argument: `tarvex_dask.function(): name`, or
    `name` alone where the command checks its option (no function)."""
    return f"tarvex_dask.{function}(): {name}" if function else name


def known_chunks(function, name, array):
    if any(math.isnan(size) for sizes in array.chunks for size in sizes):
        raise ValueError(
            f"tarvex_dask.{function}(): {name} has unknown chunk sizes (shape "
            f"{array.shape}), as a dask array has after boolean indexing; call "
            f"{name}.compute_chunk_sizes() first, which computes them in place"
        )


def as_array(function, name, value, asarray=da.asarray):
    """`asarray(value)`, or a refusal naming the function where nothing makes an array of it."""
    try:
        return asarray(value)
    except (ValueError, TypeError) as wrong:
        raise ValueError(
            f"tarvex_dask.{function}(): {name} is no array of numbers ({type(value).__name__}: "
            f"{first_line(wrong)}); give a NumPy or dask array, or nested lists of one shape"
        ) from None


def first_line(error):
    return str(error).strip().splitlines()[0][:120] if str(error).strip() else type(error).__name__


def volume(function, name, value, dtype=np.float32, depth=(0, 0, 0)):
    """`value` as a 3-D dask array; a NumPy one cut for every core, with
    chunks at least four times `depth` thick along each axis that is cut."""
    if isinstance(value, np.ndarray) and value.ndim == 3:
        array = in_memory.from_numpy(value, depth)
    else:
        array = as_array(function, name, value)
    if array.ndim != 3:
        raise ValueError(
            f"tarvex_dask.{function}(): {name} must be a 3-D array, got a "
            f"{array.ndim}-D array of shape {array.shape}; reshape it to 3-D, "
            f"e.g. with numpy.reshape or by adding axes of length 1"
        )
    known_chunks(function, name, array)
    real(function, name, array.dtype)
    return array if dtype is None else array.astype(dtype)


# Booleans, integers and floating point: the dtypes whose values are intensities.
REAL_KINDS = "biuf"


def real(function, name, dtype):
    """Refuses a dtype that has no meaning as intensities: complex (whose
    cast would keep the real part alone), compound, strings, times, objects."""
    dtype = np.dtype(dtype)
    if dtype.kind not in REAL_KINDS:
        hint = ", e.g. numpy.abs(volume) or volume.real of a complex one" if dtype.kind == "c" else ""
        raise ValueError(
            f"tarvex_dask.{function}(): {name} has dtype {dtype}, whose values are no intensities; "
            f"give a volume of integers or floating-point numbers{hint}"
        )


def kernel(function, value):
    """The moving filters' kernel as a C-ordered float32 array of odd extents."""
    if isinstance(value, da.Array):
        value = value.compute()
    given = as_array(function, "kernel", value, np.asarray)
    real(function, "kernel", given.dtype)
    value = np.ascontiguousarray(given, dtype=np.float32)
    if value.ndim != 3 or any(n % 2 == 0 for n in value.shape):
        raise ValueError(
            f"tarvex_dask.{function}(): kernel must be a 3-D array with odd "
            f"extents (1, 3, 5, ...), got shape {value.shape}; use an odd "
            f"extent along every axis, e.g. pad the kernel with zero weights"
        )
    return value


def is_number(value):
    """A real number that is not a boolean (True is no width)."""
    return isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_))


def per_axis(function, name, value, what, fix=None):
    """One positive finite number per axis, from one number or three; a
    refusal ends with `fix`, by default to give each axis `what`."""
    if is_number(value):
        values = (value,) * 3
    else:
        try:
            values = tuple(value)
        except TypeError:
            values = (value,)
        if len(values) != 3 or not all(is_number(v) for v in values):
            raise ValueError(
                f"{said(function, name)} must be one number or one "
                f"number per axis (3), got {value!r:.200}; pass e.g. 1.5 or (1.5, 1.5, 3.0)"
            )
    values = tuple(float(v) for v in values)
    if not all(math.isfinite(v) and v > 0 for v in values):
        raise ValueError(
            f"{said(function, name)} must be positive and finite along "
            f"every axis, got {values}; {fix or 'give each axis ' + what}"
        )
    return values


def spacing(function, value, name="spacing", unit="the unit of the widths", fix=None):
    """The voxel size, one positive number per axis within SPACING_RANGE; a
    refusal ends with `fix`, by default to give the voxel size in `unit`."""
    fix = fix or f"give each axis its voxel size in {unit}, e.g. 0.5"
    values = per_axis(function, name, value, "", fix)
    low, high = SPACING_RANGE
    if not all(low <= v <= high for v in values):
        raise ValueError(
            f"{said(function, name)} must be from {low:g} to {high:g} along every axis, in {unit}, "
            f"got {values}: no scan has voxels outside that range, within which every width in "
            f"voxels is finite; {fix}"
        )
    return values


def truncate(function, value):
    if not (is_number(value) and math.isfinite(value) and value >= 0):
        raise ValueError(
            f"{said(function, 'truncate')} must be a non-negative finite "
            f"number of standard deviations, got {value!r:.80}; the default is 4.0"
        )
    return float(value)


def voxel_widths(function, name, sigma, spacing_given, truncate_given):
    """(the widths as given, the voxel size or None, the widths in voxels,
    truncate) of a Gaussian, each checked; a width or kernel radius beyond
    LARGEST_RADIUS_VOXELS along an axis is refused, before any kernel is made."""
    sigmas = per_axis(function, name, sigma, "a Gaussian width, e.g. 1.5")
    voxel = None if spacing_given is None else spacing(function, spacing_given)
    cut = truncate(function, truncate_given)
    widths = sigmas if voxel is None else tuple(s / d for s, d in zip(sigmas, voxel))
    for axis, width in enumerate(widths):
        if max(width, cut * width) > LARGEST_RADIUS_VOXELS:
            raise ValueError(
                f"{said(function, name)} is {width:.4g} voxels along axis {axis}, whose kernel "
                f"(radius {cut:g} widths) is beyond the {LARGEST_RADIUS_VOXELS} voxels that any "
                f"volume could need and memory would hold; give a width of at most "
                f"{LARGEST_RADIUS_VOXELS / max(cut, 1):.0f} voxels"
            )
    return sigmas, voxel, widths, cut


def wider_than_the_volume(subject, widths, shape, order=2):
    """The refusal of widths in voxels wider than the volume along every
    axis, whose derivatives (or, of `order` 0, whose average) are of the
    volume's extension past its edges rather than of the volume; None where
    some axis holds the Gaussian."""
    shape = tuple(shape)
    if 0 in shape or not all(w > n for w, n in zip(widths, shape)):
        return None
    what = "its average would be that" if order == 0 else "its derivatives would be those"
    return (
        f"{subject} is {widths_text(widths, ',')} voxels, wider than the volume ({shape_text(shape)} "
        f"voxels) along every axis, so {what} of the volume's "
        f"extension past its edges, not of the volume; give at most {max(shape)} voxels along "
        f"axis {shape.index(max(shape))}"
    )


# Why a Gaussian narrower than SMALLEST_WIDTH_VOXELS is warned of, by the
# order of the derivative it samples: the second's kernel no longer sums to
# 0, and the first's sampled variance falls short of sigma², so that a ramp's
# slope comes out 14% short at 0.5 voxels (0.3% at 0.7).
NARROW = {
    2: "from which the sampled second derivative is one (below it a constant volume already has curvature)",
    1: "from which the sampled first derivative is one (below it a ramp's slope comes out short)",
}


def width_warnings(subject, widths, shape, order=2):
    """The warnings of a Gaussian's widths in voxels on a volume of `shape`,
    one per kind: narrower along an axis than the sampled derivative of
    `order` represents, wider than the volume along an axis."""
    said_of = []
    narrow = [(axis, w) for axis, w in enumerate(widths) if w < SMALLEST_WIDTH_VOXELS]
    if narrow and order in NARROW:
        axis, width = narrow[0]
        said_of.append(
            f"{subject} is {width:.3g} voxels along axis {axis}, narrower than the "
            f"{SMALLEST_WIDTH_VOXELS} voxels {NARROW[order]}, so that scale's results are the kernel's more "
            f"than the image's; give at least {SMALLEST_WIDTH_VOXELS} voxels along every axis"
        )
    wide = [(axis, w) for axis, (w, n) in enumerate(zip(widths, shape)) if w > n]
    if wide and 0 not in shape:
        axis, width = wide[0]
        said_of.append(
            f"{subject} is {width:.4g} voxels along axis {axis}, wider than the volume's "
            f"{shape[axis]} voxels along it, so the derivatives along it are mostly of the volume's "
            f"extension past its edges (mode); give at most {shape[axis]} voxels along axis {axis}"
        )
    return said_of


def widths_on(function, name, sigma, widths, shape, order=2):
    """A Gaussian's widths in voxels against the volume's shape: refused where
    wider along every axis, and each warning given as a WidthWarning."""
    subject = f"{said(function, name)} {widths_text(sigma, ',')}"
    refusal = wider_than_the_volume(subject, widths, shape, order)
    if refusal:
        raise ValueError(refusal)
    for text in width_warnings(subject, widths, shape, order):
        warn(text)


def warn(text):
    """A WidthWarning attributed to the caller's line outside this package."""
    frame, level = sys._getframe(1), 2
    while frame is not None and frame.f_globals.get("__name__", "").startswith(__package__ + "."):
        frame, level = frame.f_back, level + 1
    warnings.warn(text, WidthWarning, stacklevel=level)


def kernel_beyond(subject, kernel_shape, shape):
    """The warning of a moving kernel longer than a non-empty volume along an
    axis, which leaves no voxel with its whole window inside; None where it fits."""
    longer = [axis for axis, (k, n) in enumerate(zip(kernel_shape, shape)) if k > n]
    if not longer or 0 in shape:
        return None
    axis = longer[0]
    fitting = shape[axis] - (shape[axis] + 1) % 2
    return (
        f"{subject} {shape_text(kernel_shape)} is longer than the volume ({shape_text(shape)} voxels) "
        f"along axis {axis}, so no voxel has its whole window inside and every voxel of the result "
        f"is border (initial, or zero); give at most {fitting} along axis {axis}"
    )


def shape_text(shape):
    return " x ".join(str(n) for n in shape)


def positive(function, name, value, default):
    """A positive finite number, as vesselness's alpha, beta and c are."""
    if not (is_number(value) and math.isfinite(value) and value > 0):
        raise ValueError(
            f"{said(function, name)} must be positive and finite, got {value!r:.80}; the default is {default}"
        )
    return float(value)


def vesselness_options(function, alpha, beta, c, prefix=""):
    """Vesselness's α, β and c (None: its default) checked, each positive and
    finite; the command names them with the prefix "--"."""
    return (
        positive(function, prefix + "alpha", alpha, 0.5),
        positive(function, prefix + "beta", beta, 0.5),
        None if c is None else positive(function, prefix + "c", c, "half the largest S"),
    )


def flag(function, name, value):
    """A boolean argument: True or False (NumPy's too), never a string or a number."""
    if not isinstance(value, (bool, np.bool_)):
        raise ValueError(f"tarvex_dask.{function}(): {name} must be True or False, got {value!r:.80}")
    return bool(value)


def mask(function, value, shape):
    """`value` once it is a 3-D NumPy or dask array of numbers of `shape`."""
    said_mask = f"tarvex_dask.{function}(): mask"
    if not isinstance(value, (np.ndarray, da.Array)) or value.ndim != 3:
        got = f"a {value.ndim}-D array" if hasattr(value, "ndim") else f"a {type(value).__name__}"
        raise ValueError(
            f"{said_mask} must be a 3-D NumPy or dask array of the volume's shape {shape}, non-zero "
            f"inside, got {got}; build it with e.g. numpy.asarray(labels > 0)"
        )
    if isinstance(value, da.Array):
        known_chunks(function, "mask", value)
    if tuple(value.shape) != tuple(shape):
        raise ValueError(
            f"{said_mask} has shape {tuple(value.shape)}, the volume {tuple(shape)}; the mask needs one "
            f"value per voxel of the volume, non-zero inside"
        )
    if value.dtype.kind not in REAL_KINDS:
        raise ValueError(
            f"{said_mask} has dtype {value.dtype}; give booleans or numbers, non-zero inside, e.g. labels > 0"
        )
    return value
