"""A picture of each result, to look at before opening a viewer: its three
middle slices and a maximum-intensity projection, at the voxel aspect, with a
colour bar, drawn from a coarse level so that it costs little.

A NIfTI input's results are drawn as anatomy is read, whatever order the
file stores its axes in: turned by the affine to the nearest RAS axes, then
axial (seen from above), coronal (from behind) and sagittal (from the
patient's right), in the neurological convention: the patient's left on the
picture's left, anterior and superior up. Every other input's are drawn in
array order, each panel naming the array axes along its edges.

The picture says what it shows: each colour bar's limits, the percentiles
they come from and how much of the result lies beyond them, clipped to the
end colours; and what NaN, drawn white, stands for. The slices share one
colour scale and the projection, whose values are the rays' maxima, has its
own. best_scale holds a few widths, not a quantity: one flat colour per
width with a legend in the widths' unit, and, since the largest width along
a ray says nothing, a bar of the voxels at each width in place of the
projection. The same statements go into the PNG's text entries."""

import dataclasses

import numpy as np
import zarr

from ..layout import BEST_SCALE, MEASURES_WRITTEN, SCALES_UNIT, record_of, scale_widths
from .output.files import replacing
from .output.ngff import levels_of, multiscales_of

# The finest level drawn holds at most this many voxels (64 MiB of float32).
DRAWN_VOXELS = 2**24
CONVENTION = (
    "neurological convention: the patient's left on the picture's left; axial seen from above, "
    "coronal from behind, sagittal from the patient's right"
)
# RAS axis -> the letters at its low and high ends.
ENDS = (("L", "R"), ("P", "A"), ("I", "S"))
# A result's colours span these percentiles of its finite values: a few
# bright voxels would otherwise leave the rest of the picture dark.
PERCENTILES = (1, 99)


def drawn_level(image):
    """The finest level small enough to draw, and its index."""
    levels = levels_of(image)
    for index, level in enumerate(levels):
        if np.prod(level.shape) <= DRAWN_VOXELS:
            return index, level
    return len(levels) - 1, levels[-1]


def input_affine(request):
    """The affine that orients a NIfTI input's results: the one its reader
    found sound (formats/nifti.py); None where the input is no NIfTI file or
    its header records no sound orientation."""
    source = request.source
    return None if source is None else source.orientation


def array_panels(volume, scale, names):
    """The middle slices and the projection along the first axis, in array
    order: rows the lower axis, columns the higher, each labelled by number
    and by the name the image's metadata gives it."""
    label = [f"axis {a} ({n})" if n else f"axis {a}" for a, n in enumerate(names)]
    middle = [n // 2 for n in volume.shape]
    # NaN (outside a mask) is left out of the maximum unless a whole ray is NaN.
    planes = [
        (volume[middle[0]], 1, 2, f"{label[0]} = {middle[0]} (middle)"),
        (volume[:, middle[1]], 0, 2, f"{label[1]} = {middle[1]} (middle)"),
        (volume[:, :, middle[2]], 0, 1, f"{label[2]} = {middle[2]} (middle)"),
        (np.fmax.reduce(volume, axis=0), 1, 2, f"maximum along {label[0]}"),
    ]
    return [
        dict(
            picture=p,
            aspect=scale[r] / scale[c],
            title=t,
            ylabel=label[r],
            xlabel=label[c],
            ends=None,
            projection=t.startswith("maximum"),
        )
        for p, r, c, t in planes
    ]


def anatomical_panels(volume, scale, affine):
    """Axial, coronal and sagittal middle slices and the projection from
    above, of the volume turned to the RAS axes nearest the affine's; with the
    anatomical direction at each edge, and the voxel size along R, A and S."""
    from nibabel.orientations import apply_orientation, io_orientation

    turn = io_orientation(affine)
    ras = apply_orientation(volume, turn)
    spacing = [0.0] * 3
    for axis, (to, _) in enumerate(turn):
        spacing[int(to)] = scale[axis]
    middle = [n // 2 for n in ras.shape]

    def panel(plane, rows, columns, title):
        # The plane's first index runs along `columns`, the second along
        # `rows`: transposed, and turned upside down so that its high end is up.
        return dict(
            picture=np.swapaxes(plane, 0, 1)[::-1],
            aspect=spacing[rows] / spacing[columns],
            title=title,
            xlabel=None,
            ylabel=None,
            # At the top, bottom, left and right edges.
            ends=(ENDS[rows][1], ENDS[rows][0], ENDS[columns][0], ENDS[columns][1]),
            projection=title.startswith("maximum"),
        )

    panels = [
        panel(ras[:, :, middle[2]], 1, 0, "axial, middle slice"),
        panel(ras[:, middle[1], :], 2, 0, "coronal, middle slice"),
        panel(ras[middle[0]], 2, 1, "sagittal, middle slice"),
        panel(np.fmax.reduce(ras, axis=2), 1, 0, "maximum from above (axial)"),
    ]
    return panels, spacing


def mark_ends(plot, ends):
    """The anatomical directions at the middle of each edge, inside the panel."""
    places = ((0.5, 0.98, "center", "top"), (0.5, 0.02, "center", "bottom"))
    places += ((0.02, 0.5, "left", "center"), (0.98, 0.5, "right", "center"))
    for letter, (x, y, across, up) in zip(ends, places):
        plot.text(
            x,
            y,
            letter,
            transform=plot.transAxes,
            ha=across,
            va=up,
            color="white",
            fontweight="bold",
            bbox=dict(facecolor="black", alpha=0.6, edgecolor="none", pad=1.5),
        )


def ordinal(n):
    return f"{n}{'th' if 10 <= n % 100 <= 20 else {1: 'st', 2: 'nd', 3: 'rd'}.get(n % 10, 'th')}"


@dataclasses.dataclass(frozen=True)
class ColourScale:
    """The colour limits of a picture's values, where they come from, and
    the shares of the finite values beyond each, with the values' extremes."""

    low: float
    high: float
    signed: bool
    source: str
    below: float = 0.0
    above: float = 0.0
    least: float = float("nan")
    most: float = float("nan")


def colour_scale(values, of):
    """The PERCENTILES of the finite values, centred on 0 where they straddle
    it; `of` names what the values are, as the picture says it. An infinity
    counts among the values clipped."""
    present = np.asarray(values, np.float64)
    present = present[~np.isnan(present)]
    finite = present[np.isfinite(present)]
    if not finite.size:
        return ColourScale(0.0, 1.0, False, f"{of} values holding no finite one")
    first, last = PERCENTILES
    low, high = (float(v) for v in np.percentile(finite, PERCENTILES))
    percentiles = f"{ordinal(first)} to {ordinal(last)} percentiles of {of} finite values"
    source = f"the {percentiles}"
    signed = low < 0 < high
    if signed:  # a diverging map, centred on 0
        low, high = -max(-low, high), max(-low, high)
        source = f"± the larger magnitude of the {percentiles}"
    if not low < high:
        low, high = low - 0.5, high + 0.5
        source = f"around {of} one finite value"
    below, above = float(np.mean(present < low)), float(np.mean(present > high))
    return ColourScale(low, high, signed, source, below, above, float(present.min()), float(present.max()))


def scale_text(scale, where):
    """What one colour bar spans and what it clips, as the picture says it."""
    text = f"{where}: colours {scale.low:.3g} to {scale.high:.3g}, {scale.source}"
    clipped = [
        # Two significant digits: a few voxels beyond are not 0.0%.
        f"{share * 100:.2g}% of them {side}, {to} {extreme:.3g}"
        for share, side, to, extreme in (
            (scale.below, "below", "down to", scale.least),
            (scale.above, "above", "up to", scale.most),
        )
        if share
    ]
    if not clipped:
        return text + "; nothing clipped"
    return text + f"; clipped to the end colours: {' and '.join(clipped)}"


def clipped_ends(scale):
    """The colour bar's `extend`: an arrow at each end beyond which values were clipped."""
    return {(False, False): "neither", (True, False): "min", (False, True): "max"}.get(
        (scale.below > 0, scale.above > 0), "both"
    )


def output_record(image):
    """The record of the output that holds `image`, or None (an image of no
    output)."""
    parent = image.path.rpartition("/")[0]
    try:
        group = zarr.open_group(store=image.store, path=parent, mode="r")
    except (KeyError, ValueError, zarr.errors.GroupNotFoundError):
        return None
    return record_of(group.attrs.asdict())


def nan_meaning(name, record):
    """What a NaN of the result `name` stands for, by the run's record."""
    background = (record or {}).get("mask") or {}
    if "background_below" in background:
        where = f"the background: the input below {background['background_below']:g} (--background-below)"
    elif "mask" in background:
        where = "outside the mask (--mask)"
    else:
        where = "a NaN of the input, spread by the filters"
    if name != BEST_SCALE:
        return f"NaN (white): {where}"
    measure = ((record or {}).get(MEASURES_WRITTEN) or ["the measure"])[0]
    return f"NaN (white): no width is best, {measure} being 0 at every width; or {where}"


def width_colours(widths):
    """A flat colour per width, and the norm that sends each width to its
    own: each colour's bin reaches halfway to its neighbours."""
    from matplotlib import colormaps
    from matplotlib.colors import BoundaryNorm, ListedColormap

    palette = colormaps["tab10"].colors
    colours = ListedColormap([palette[i % len(palette)] for i in range(len(widths))]).with_extremes(
        bad="white"
    )
    middles = [(a + b) / 2 for a, b in zip(widths, widths[1:])]
    reach = (widths[-1] - widths[0]) / 2 or widths[0] / 2 or 0.5
    bounds = [widths[0] - reach, *middles, widths[-1] + reach]
    return colours, BoundaryNorm(bounds, len(widths))


def scales_of(volume, record):
    """best_scale's widths, as the record gives them (and any other the
    volume holds), and their unit (voxels where the record names none)."""
    recorded = scale_widths(record) if record else []
    held = np.unique(volume[np.isfinite(volume)]).tolist()
    widths = sorted({float(w) for w in (*recorded, *held)}) or [1.0]
    unit = (record or {}).get(SCALES_UNIT) or ("voxels" if record else "")
    return widths, unit


def draw_shares(plot, volume, widths, colours, unit):
    """The share of the level's voxels at each width, and at NaN."""
    counts = [np.count_nonzero(volume == w) for w in widths] + [np.count_nonzero(np.isnan(volume))]
    shares = np.asarray(counts, np.float64) / max(volume.size, 1)
    plot.bar(
        range(len(counts)),
        shares,
        color=[colours(i) for i in range(len(widths))] + ["white"],
        edgecolor="black",
    )
    plot.set_xticks(range(len(counts)), [f"{w:g} {unit}".strip() for w in widths] + ["NaN"])
    plot.set_ylabel("share of the voxels")
    plot.set_title("voxels at each width, in place of a projection")


def quicklook_picture(image, affine=None, said=""):
    """The picture of the OME-Zarr `image`, as a matplotlib figure, oriented
    by `affine` (a NIfTI input's) or in array order without one; and what it
    states (its title, colour scales and legend) as the PNG's text entries.
    An image of channels is drawn in RGB, `said` what its colours stand for."""
    from matplotlib.figure import Figure
    from matplotlib.patches import Patch

    index, level = drawn_level(image)
    # A picture's channels (the colour map's RGB) go last, as images take them.
    channels = level.ndim - 3
    volume = np.moveaxis(level[...], 0, -1) if channels else level[...]
    metadata = multiscales_of(image)[0]
    name = metadata["name"]
    scale = metadata["datasets"][index]["coordinateTransformations"][0]["scale"][channels:]
    names = [a.get("name") for a in metadata.get("axes", [{}] * level.ndim)][channels:]
    unit = metadata.get("axes", [{}] * level.ndim)[channels].get("unit", "voxel")
    if affine is not None:
        panels, spacing = anatomical_panels(volume, scale, affine)
        size = " x ".join(f"{s:g} ({low}-{high})" for s, (low, high) in zip(spacing, ENDS))
        # An oblique scan is shown along the axes nearest its own.
        cosines = np.abs(np.asarray(affine)[:3, :3])
        oblique = np.count_nonzero(cosines > 1e-6 * cosines.max()) > 3
        caption = f"voxels of {size} {unit}" + (", the nearest axes of an oblique scan" if oblique else "")
        caption += f"\n{CONVENTION}"
    else:
        panels = array_panels(volume, scale, names)
        caption = f"voxels of {' x '.join(f'{s:g}' for s in scale)} {unit}, in array order"
    record = output_record(image)
    discrete = name == BEST_SCALE
    figure = Figure(figsize=(16, 5.4), constrained_layout=True)
    plots = figure.subplots(1, 4)
    slices = [(plot, panel) for plot, panel in zip(plots, panels) if not panel["projection"]]
    projected = [(plot, panel) for plot, panel in zip(plots, panels) if panel["projection"]]
    statements, legend = [], []
    if discrete:
        widths, width_unit = scales_of(volume, record)
        colours, norm = width_colours(widths)
        looks = [(slices, dict(cmap=colours, norm=norm), None)]
        legend = [(colours(i), f"{w:g} {width_unit}".strip()) for i, w in enumerate(widths)]
        measure = ((record or {}).get(MEASURES_WRITTEN) or ["its measure"])[0]
        statements.append(f"best_scale: the width at which {measure} is largest, one colour per width")
        draw_shares(projected[0][0], volume, widths, colours, width_unit)
        projected = []
    elif channels:
        looks = [(slices + projected, {}, None)]
        statements.append(
            f"{said or 'its channels as red, green and blue'}; the projection takes each channel's maximum"
        )
    else:
        looks = []
        for group, where in ((slices, "slices"), (projected, "projection")):
            if not group:
                continue
            values = np.stack([panel["picture"] for _, panel in group]) if where == "projection" else volume
            shown = colour_scale(values, "the projection's" if where == "projection" else "the volume's")
            statements.append(scale_text(shown, where))
            limits = dict(cmap="coolwarm" if shown.signed else "magma", vmin=shown.low, vmax=shown.high)
            looks.append((group, limits, (shown, where)))
    if not channels and np.isnan(volume).any():
        legend.append(("white", nan_meaning(name, record)))
    for group, limits, bar in looks:
        for plot, panel in group:
            drawn = plot.imshow(panel["picture"], aspect=panel["aspect"], interpolation="nearest", **limits)
            plot.set_title(panel["title"])
            if panel["ends"]:
                plot.set_xticks([])
                plot.set_yticks([])
                mark_ends(plot, panel["ends"])
            else:
                plot.set_ylabel(panel["ylabel"])
                plot.set_xlabel(panel["xlabel"])
        if bar is not None:
            shown, where = bar
            colour_bar = figure.colorbar(
                drawn, ax=[plot for plot, _ in group], shrink=0.8, extend=clipped_ends(shown)
            )
            colour_bar.set_label(
                f"{where}: {shown.low:.3g} to {shown.high:.3g}"
                + (", clipped" if shown.below or shown.above else "")
            )
    # Below the panels: what the colours are, then what each flat colour stands for.
    figure.legend(
        handles=[Patch(facecolor=colour, edgecolor="black", label=label) for colour, label in legend],
        loc="outside lower center",
        ncols=max(min(len(legend), 6), 1),
        title="\n".join(statements),
        frameon=False,
    )
    title = f"{name}: level {index}, {caption}"
    figure.suptitle(title)
    text = {"Title": title, "Colour scale": "\n".join(statements)}
    if legend:
        text["Legend"] = "\n".join(label for _, label in legend)
    return figure, text


def quicklook_figure(image, affine=None):
    """The picture of `image` alone (see quicklook_picture)."""
    return quicklook_picture(image, affine)[0]


def write_quicklook(image, path, affine=None, said=""):
    figure, text = quicklook_picture(image, affine, said)
    with replacing(path) as f:
        figure.savefig(f, dpi=80, format="png", metadata=text)


def equal_area_radius(inclination):
    """The radius, 0 to 1, of an inclination in degrees on the equal-area
    (Lambert) projection of the hemisphere about axis 0: sqrt(1 - cos)."""
    return np.sqrt(1.0 - np.cos(np.radians(inclination)))


def distribution_picture(found):
    """The histogram of each integration width's distribution of directions
    (the JSON values of output/distribution.py), on the equal-area
    projection of the hemisphere about axis 0, so that its bins, equal in
    area, are equal on the picture; each bin's colour its weight against
    directions spread evenly (1). And what it states, as the PNG's text."""
    from matplotlib.figure import Figure

    figure = Figure(figsize=(5.6 * len(found), 6.2), constrained_layout=True)
    plots = figure.subplots(1, len(found), subplot_kw=dict(projection="polar"), squeeze=False)[0]
    titles = []
    for plot, one in zip(plots, found):
        histogram = np.array(one["histogram"], np.float64)
        relative = np.nan_to_num(histogram * histogram.size, nan=0.0)
        theta = np.radians(one["azimuth_edges"])
        radius = equal_area_radius(np.asarray(one["inclination_edges"], np.float64))
        drawn = plot.pcolormesh(theta, radius, relative, cmap="magma", vmin=0, shading="flat")
        ticks = [0, 30, 60, 90]
        plot.set_yticks(equal_area_radius(np.asarray(ticks, np.float64)), [f"{t}°" for t in ticks])
        plot.set_rlabel_position(-22.5)
        plot.tick_params(axis="y", colors="white")
        plot.set_ylim(0, 1)
        angles = [0, 45, 90, 135, 180, 225, 270, 315]
        shown = ["0° axis 1", "45°", "90° axis 2", "135°", "±180°", "-135°", "-90°", "-45°"]
        plot.set_thetagrids(angles, shown)
        width = ",".join(
            f"{w:g}" for w in one["integration"][: 1 if len(set(one["integration"])) == 1 else 3]
        )
        order = one["order_parameter"]
        principal = ", ".join(f"{c:.3f}" for c in one["principal_direction"] if c is not None)
        title = (
            f"integration {width}{one['unit'] or ''}: order parameter "
            + ("none" if order is None else f"{order:.3f}")
            + f",\nprincipal direction ({principal or 'none'})"
        )
        plot.set_title(title, fontsize=9)
        titles.append(title)
        figure.colorbar(
            drawn, ax=plot, shrink=0.6, location="bottom", label="weight against directions spread evenly (1)"
        )
    weight = found[0]["weight"]
    statement = (
        f"the directions' distribution {f'weighted by {weight}' if weight else 'unweighted'}, on the "
        f"equal-area projection\n"
        f"of the hemisphere about axis 0 (d and -d are one): inclination from axis 0 outwards,\n"
        f"azimuth from axis 1 towards axis 2"
    )
    figure.suptitle(statement, fontsize=10)
    return figure, {"Title": statement, "Distributions": "\n".join(titles)}


def write_distribution_picture(found, path):
    figure, text = distribution_picture(found)
    with replacing(path) as f:
        figure.savefig(f, dpi=80, format="png", metadata=text)
