"""A picture of each result, to look at before opening a viewer: its three
middle slices and a maximum-intensity projection, at the voxel aspect, with a
colour bar, drawn from a coarse level so that it costs little.

A NIfTI input's results are drawn as anatomy is read, whatever order the
file stores its axes in: turned by the affine to the nearest RAS axes, then
axial (seen from above), coronal (from behind) and sagittal (from the
patient's right), in the neurological convention: the patient's left on the
picture's left, anterior and superior up. Every other input's are drawn in
array order, each panel naming the array axes along its edges."""

import numpy as np

from .output.files import replacing
from .output.ngff import levels_of

# The finest level drawn holds at most this many voxels (64 MiB of float32).
DRAWN_VOXELS = 2**24
CONVENTION = (
    "neurological convention: the patient's left on the picture's left; axial seen from above, "
    "coronal from behind, sagittal from the patient's right"
)
# RAS axis -> the letters at its low and high ends.
ENDS = (("L", "R"), ("P", "A"), ("I", "S"))


def drawn_level(image):
    """The finest level small enough to draw, and its index."""
    levels = levels_of(image)
    for index, level in enumerate(levels):
        if np.prod(level.shape) <= DRAWN_VOXELS:
            return index, level
    return len(levels) - 1, levels[-1]


def input_affine(request):
    """The affine that orients a NIfTI input's results; None where the input
    is no NIfTI file, its volume is not the file's first three axes, or its
    header records no orientation (qform and sform codes 0: nibabel's affine
    is then a guess)."""
    source = request.source
    if source is None or not source.kind.startswith("NIfTI"):
        return None
    if not all(isinstance(s, slice) for s in source.select[:3]):
        return None
    import nibabel

    header = nibabel.load(request.path).header
    if int(header["qform_code"]) == 0 and int(header["sform_code"]) == 0:
        return None
    return header.get_best_affine()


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
        dict(picture=p, aspect=scale[r] / scale[c], title=t, ylabel=label[r], xlabel=label[c], ends=None)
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
            picture=plane.T[::-1],
            aspect=spacing[rows] / spacing[columns],
            title=title,
            xlabel=None,
            ylabel=None,
            # At the top, bottom, left and right edges.
            ends=(ENDS[rows][1], ENDS[rows][0], ENDS[columns][0], ENDS[columns][1]),
        )

    panels = [
        panel(ras[:, :, middle[2]], 1, 0, "axial, middle slice"),
        panel(ras[:, middle[1], :], 2, 0, "coronal, middle slice"),
        panel(ras[middle[0]], 2, 1, "sagittal, middle slice"),
        panel(np.fmax.reduce(ras, axis=2), 1, 0, "maximum from above (axial)"),
    ]
    return panels, spacing


def colour_range(volume):
    """The 1st and 99th percentiles of the finite values, centred on 0 where they straddle it."""
    finite = volume[np.isfinite(volume)]
    low, high = np.percentile(finite, [1, 99]) if finite.size else (0.0, 1.0)
    signed = low < 0 < high
    if signed:  # a diverging map, centred on 0
        low, high = -max(-low, high), max(-low, high)
    if not low < high:
        low, high = low - 0.5, high + 0.5
    return low, high, signed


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


def quicklook_figure(image, affine=None):
    """The picture of the OME-Zarr `image`, as a matplotlib figure: oriented
    by `affine` (a NIfTI input's), or in array order without one."""
    from matplotlib.figure import Figure

    index, level = drawn_level(image)
    volume = level[...]
    metadata = image.attrs["multiscales"][0]
    scale = metadata["datasets"][index]["coordinateTransformations"][0]["scale"]
    names = [a.get("name") for a in metadata.get("axes", [{}] * 3)]
    unit = metadata.get("axes", [{}])[0].get("unit", "voxel")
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
    low, high, signed = colour_range(volume)
    figure = Figure(figsize=(16, 4.8), constrained_layout=True)
    plots = figure.subplots(1, 4)
    for plot, panel in zip(plots, panels):
        shown = plot.imshow(
            panel["picture"],
            cmap="coolwarm" if signed else "magma",
            vmin=low,
            vmax=high,
            aspect=panel["aspect"],
            interpolation="nearest",
        )
        plot.set_title(panel["title"])
        if panel["ends"]:
            plot.set_xticks([])
            plot.set_yticks([])
            mark_ends(plot, panel["ends"])
        else:
            plot.set_ylabel(panel["ylabel"])
            plot.set_xlabel(panel["xlabel"])
    figure.colorbar(shown, ax=list(plots), shrink=0.8)
    figure.suptitle(f"{metadata['name']}: level {index}, {caption}")
    return figure


def write_quicklook(image, path, affine=None):
    with replacing(path) as f:
        quicklook_figure(image, affine).savefig(f, dpi=80, format="png")
