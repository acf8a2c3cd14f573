"""The Gaussian widths of the analyses that take them (--hessian,
--structure-tensor, --integration): their grammar, and their checks in
voxels as the library makes them, each refusal or warning in the option's
words, with the unit a thousand times off named where it would be sound."""

import sys

from ... import checks
from ...layout import UNITS, widths_text
from ..arguments import parse_length
from ..units import VoxelSize

# The kernels are cut at this many widths, as SciPy's are by default.
TRUNCATE = 4.0


def parse_sigma(text):
    return parse_length(
        text,
        "one positive Gaussian width, or one per axis, in voxels or with a unit, such as 1.5, "
        "1.5,1.5,3, 2mm or 0.8,0.8,2um",
    )


def one_unit(given, who, refuse):
    """The one unit of widths given as (widths, unit) pairs (None: voxels);
    refused in a line that starts with `who` where they are in several."""
    units = {unit for _, unit in given}
    if len(units) > 1:
        refuse(f"{who} the same unit, or none; got " + ", ".join(sorted(u or "voxels" for u in units)))
    return units.pop() if units else None


def each_once(widths, refusal, refuse):
    """`widths` (each per axis), refused with `refusal` where one is given twice."""
    if len(set(widths)) < len(widths):
        refuse(refusal)
    return widths


def check_width(option, scale, unit, spacing, shape, refuse, order=2):
    """The widths `scale` of `option` in `unit` (None: voxels) in voxels, as
    the library checks those of a Gaussian derivative of `order`: refused
    where the library refuses them, and where the unit is off by a thousand
    (a width of one voxel's kernel, or one beyond the volume, that the next
    unit would make sound); each warning one line on stderr."""
    subject = f"{option} {widths_text(scale, ',')}{unit or ''}"
    refusal, said, widths = width_findings(subject, scale, spacing, shape, order)
    meant = meant_widths(option, scale, unit, spacing, shape, order) if refusal or one_voxel(widths) else None
    if meant:
        what = (refusal or said[0]).split("; ")[0]
        refuse(f"{what}; did you mean {meant}?")
    if refusal:
        refuse(refusal)
    for text in said:
        print(f"warning: {text}", file=sys.stderr, flush=True)


def meant_widths(option, scale, unit, spacing, shape, order=2):
    """The same numbers in the unit a thousand times larger or smaller
    where they make widths that are sound, such as "--hessian 2mm (2 voxels)"; else None."""
    if not unit:
        return None
    for other, power in UNITS.items():
        step = power - UNITS[unit]
        if abs(step) != 3 or other in ("µm", "μm"):
            continue
        sizes = VoxelSize(scale, other).in_unit(unit)
        text = f"{option} {widths_text(scale, ',')}{other}"
        refusal, said, widths = width_findings(text, sizes, spacing, shape, order)
        if not refusal and not said:
            return f"{text} ({widths_text(tuple(round(w, 3) for w in widths), ',')} voxels)"
    return None


def width_findings(subject, scale, spacing, shape, order=2):
    """(the library's refusal or None, its warnings, the widths in voxels) of
    one scale of widths in the unit of `spacing` (or voxels) on a volume of
    `shape`, of a Gaussian derivative of `order`."""
    try:
        widths = checks.voxel_widths(None, subject, scale, spacing, TRUNCATE)[2]
    except ValueError as refused:
        return str(refused), [], None
    refusal = checks.wider_than_the_volume(subject, widths, shape, order)
    return refusal, [] if refusal else checks.width_warnings(subject, widths, shape, order), widths


def one_voxel(widths):
    """Whether the kernel is one voxel long along an axis: no derivative or average at all."""
    return widths is not None and any(int(TRUNCATE * w + 0.5) == 0 for w in widths)
