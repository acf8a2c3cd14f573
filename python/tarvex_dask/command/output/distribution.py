"""The orientation distribution of a run as files of OUTPUT: all of it as
JSON (as the run's record holds it), and as CSV for a spreadsheet, one row
per bin with its ranges of inclination and azimuth and its weight, then the
mean tensor, the principal direction and the order parameter."""

import csv
import io
import json
import math
import os

import numpy as np

from ...layout import widths_text
from .files import replacing

NAME = "orientation_distribution"


def plain(value):
    """`value` as JSON holds it: lists of numbers, null for NaN (JSON has none)."""
    if isinstance(value, dict):
        return {key: plain(v) for key, v in value.items()}
    if isinstance(value, (list, tuple, np.ndarray)):
        return [plain(v) for v in value]
    if isinstance(value, (np.integer, int)) and not isinstance(value, bool):
        return int(value)
    if isinstance(value, (np.floating, float)):
        return float(value) if math.isfinite(value) else None
    return value


def csv_text(found):
    """The CSV of each integration width's distribution in `found` (JSON values)."""
    text = io.StringIO()
    rows = csv.writer(text, lineterminator="\n")
    rows.writerow(
        ["integration", "inclination_from", "inclination_to", "azimuth_from", "azimuth_to", "weight"]
    )
    for one in found:
        width = widths_text(one["integration"], ",") + (one["unit"] or "")
        inclination, azimuth = one["inclination_edges"], one["azimuth_edges"]
        for row, shares in enumerate(one["histogram"]):
            for column, share in enumerate(shares):
                ranges = [inclination[row], inclination[row + 1], azimuth[column], azimuth[column + 1]]
                rows.writerow([width, *ranges, share])
    rows.writerow([])
    rows.writerow(["integration", "quantity", "axis_0", "axis_1", "axis_2"])
    for one in found:
        width = widths_text(one["integration"], ",") + (one["unit"] or "")
        for axis, row in enumerate(one["tensor"]):
            rows.writerow([width, f"tensor_row_{axis}", *row])
        rows.writerow([width, "principal_direction", *one["principal_direction"]])
        for quantity in ("order_parameter", "weight_sum", "voxels"):
            rows.writerow([width, quantity, one[quantity]])
    # A NaN (no voxel counted) stays empty, as JSON's null.
    return text.getvalue()


def write_distribution(found, path, weight, quicklook):
    """Writes NAME.json and NAME.csv (and with `quicklook` NAME.png) into
    OUTPUT at `path`, each beside its name and renamed over it; returns the
    distributions, weighted by the measure `weight` (None: unweighted), as
    the record holds them."""
    said = [plain({**one, "weight": weight}) for one in found]
    with replacing(os.path.join(path, f"{NAME}.json")) as f:
        f.write(json.dumps(said, indent=1).encode())
    with replacing(os.path.join(path, f"{NAME}.csv")) as f:
        f.write(csv_text(said).encode())
    if quicklook:
        from ..quicklook import write_distribution_picture

        write_distribution_picture(said, os.path.join(path, f"{NAME}.png"))
    return said
