"""The grammar of the options' values: positive numbers, shapes, and lengths
with an optional unit. Each parser raises argparse's ArgumentTypeError, so
that the refusal names the option."""

import argparse
import math
import re

from ..layout import UNITS, unit_of
from .output.compressors import parse_compressor
from .units import VoxelSize


def parse_numbers(text, what, count, kind):
    try:
        values = tuple(kind(n) for n in text.replace("x", ",").split(","))
    except ValueError:
        values = ()
    if len(values) not in count or not all(math.isfinite(v) and v > 0 for v in values):
        raise argparse.ArgumentTypeError(f"expected {what}; got {text!r}")
    return values


def parse_shape(text):
    return parse_numbers(text, "three positive sizes such as 256,256,128", (3,), int)


def parse_length(text, what):
    """Numbers, one or one per axis, and the unit after them (None: voxels)."""
    text = text.strip()
    parts = re.split(r"[,x]", text)
    inside = [re.sub(r"^[0-9eE.+-]*", "", part).strip() for part in parts[:-1]]
    misplaced = [unit for unit in inside if unit in UNITS]
    if misplaced:
        numbers = ",".join(re.match(r"^[0-9eE.+-]*", part.strip()).group() for part in parts)
        unit = re.sub(r"^[0-9eE.+-]*", "", parts[-1]).strip() or misplaced[0]
        raise argparse.ArgumentTypeError(
            f"{text!r} has a unit before its last number; the numbers take one unit, at the end: "
            f"{numbers}{unit}"
        )
    number = re.match(r"^[0-9eE.,x+-]*[0-9.]", text)
    unit = text[number.end() :].strip() if number else ""
    if unit and re.search(r"[0-9,]", unit):
        raise argparse.ArgumentTypeError(f"expected {what}; got {text!r}")
    if unit and unit not in UNITS:
        raise argparse.ArgumentTypeError(
            f"unknown unit {unit!r} in {text!r}; use one of {', '.join(UNITS)}, or none for voxels"
        )
    values = parse_numbers(number.group() if number else text, what, (1, 3), float)
    return (values * 3 if len(values) == 1 else values), unit_of(unit) if unit else None


def parse_voxel_size(text):
    return VoxelSize(*parse_length(text, "one positive voxel size, or one per axis, such as 0.5,0.5,2mm"))


def compressor_option(text):
    try:
        return parse_compressor(text)
    except ValueError as wrong:
        raise argparse.ArgumentTypeError(str(wrong)) from None


def parse_select(text):
    axis, _, index = text.partition("=")
    try:
        return axis.strip(), int(index)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected AXIS=INDEX, such as t=0 or 3=1; got {text!r}") from None
