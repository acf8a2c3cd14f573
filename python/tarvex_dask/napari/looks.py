"""How each result is shown: its colormap and contrast limits (the colour
map: RGB), from its name, whatever its scale's suffix, and a coarse view of
its values. Plain data, so that the reader and the widgets show a result alike."""

import re

import numpy as np

from .. import layout
from ..layout import BEST_SCALE, MEASURES

# Qualitative colours, one per scale, told apart at a glance.
SCALE_COLOURS = [
    (0.12, 0.47, 0.71),
    (1.00, 0.50, 0.05),
    (0.17, 0.63, 0.17),
    (0.84, 0.15, 0.16),
    (0.58, 0.40, 0.74),
    (0.55, 0.34, 0.29),
    (0.89, 0.47, 0.76),
    (0.74, 0.74, 0.13),
    (0.09, 0.75, 0.81),
    (0.50, 0.50, 0.50),
]


def _largest(values):
    """The largest finite value, NaN and infinities left out; None if there is none."""
    values = np.asarray(values, np.float64)
    finite = values[np.isfinite(values)]
    return float(finite.max()) if finite.size else None


def scale_colormap(widths):
    """A colormap of one flat colour per scale for best_scale over limits
    (smallest, largest width): each colour's bin reaches halfway to its
    neighbours, so that every width falls in the middle of its own."""
    widths = sorted(set(float(w) for w in widths))
    low, high = widths[0], widths[-1]
    if high == low:
        positions = [0.5]
    else:
        positions = [(w - low) / (high - low) for w in widths]
    middles = [(a + b) / 2 for a, b in zip(positions, positions[1:])]
    colours = [(*SCALE_COLOURS[i % len(SCALE_COLOURS)], 1.0) for i in range(len(widths))]
    name = "tarvex scales " + ", ".join(f"{w:g}" for w in widths)
    if len(colours) == 1:
        # The one colour twice: the canvas's colormaps take two at least.
        colours, middles = colours * 2, [0.5]
    return {"colors": colours, "controls": [0.0, *middles, 1.0], "interpolation": "zero", "name": name}


def scale_limits(widths):
    """best_scale's contrast limits: the smallest to the largest width, or
    around the one width there is (napari needs two different limits)."""
    low, high = min(widths), max(widths)
    return (float(low), float(high)) if high > low else (0.5 * low, 1.5 * low)


# A result's name and the suffix that layout.scale_label gives each of
# several scales' results (_4mm, _1x1x2, _0.5um): the last one.
SUFFIXED = re.compile(
    r"(.+)_[0-9.e+-]+(?:x[0-9.e+-]+)*(?:" + "|".join(sorted(layout.UNITS, key=len, reverse=True)) + r")?"
)
# The structure tensor's maps by name: (colormap, contrast limits) fixed by
# what they measure, so that maps of several runs or widths compare at a glance.
ORIENTATION_LOOKS = {
    **{name: ("bwr", (-1.0, 1.0)) for name in (*layout.DIRECTION, *layout.NORMAL)},
    **{name: ("viridis", (0.0, 1.0)) for name in layout.WEIGHTS},
    "inclination": ("plasma", (0.0, 90.0)),
    # Cyclic: -180 and 180 degrees are one direction, and look it.
    "azimuth": ("twilight", (-180.0, 180.0)),
}
# The direction-encoded colours: uint8 RGB, as they are.
COLOUR_LOOKS = {"rgb": True, "contrast_limits": (0, 255)}
KNOWN = (*ORIENTATION_LOOKS, *layout.TENSOR_EIGENVALUES, layout.COLOUR)


def plain_name(name):
    """The name of a result without the scale suffix that it has among
    several scales' results: fractional_anisotropy_4mm and direction_0_2
    are fractional_anisotropy and direction_0; a name known as it is
    (direction_0) stays whole."""
    if name in KNOWN:
        return name
    suffixed = SUFFIXED.fullmatch(name)
    return suffixed[1] if suffixed and suffixed[1] in KNOWN else name


def appearance(name, coarse, widths=()):
    """The layer options of the result `name` (colormap and contrast_limits,
    or rgb for the colour map), from `coarse`, its values or a coarse level
    of them (NaN left out), and for best_scale the scales' widths along the
    first axis."""
    plain = plain_name(name)
    if plain == layout.COLOUR:
        return dict(COLOUR_LOOKS)
    if plain in ORIENTATION_LOOKS:
        colormap, limits = ORIENTATION_LOOKS[plain]
        return {"colormap": colormap, "contrast_limits": limits}
    if plain in layout.TENSOR_EIGENVALUES:
        # The structure tensor is positive semi-definite: 0 to the largest.
        largest = _largest(coarse)
        return {"colormap": "magma", "contrast_limits": (0.0, largest if largest and largest > 0 else 1.0)}
    if name.startswith("eigenvalue_"):
        largest = _largest(np.abs(np.asarray(coarse, np.float64)))
        bound = largest if largest else 1.0
        return {"colormap": "bwr", "contrast_limits": (-bound, bound)}
    if name.startswith("eigenvector_"):
        # Components of unit vectors.
        return {"colormap": "bwr", "contrast_limits": (-1.0, 1.0)}
    if name in MEASURES:
        largest = _largest(coarse)
        return {"colormap": "magma", "contrast_limits": (0.0, largest if largest and largest > 0 else 1.0)}
    if name == BEST_SCALE and len(widths):
        return {"colormap": scale_colormap(widths), "contrast_limits": scale_limits(widths)}
    values = np.asarray(coarse, np.float64)
    finite = values[np.isfinite(values)]
    if not finite.size or finite.min() == finite.max():
        low = float(finite.min()) if finite.size else 0.0
        return {"colormap": "gray", "contrast_limits": (low, low + 1.0)}
    return {"colormap": "gray", "contrast_limits": (float(finite.min()), float(finite.max()))}
