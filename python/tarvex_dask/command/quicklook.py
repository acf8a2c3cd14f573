"""A picture of each result, to look at before opening a viewer: its three
middle slices and a maximum-intensity projection, at the voxel aspect, with a
colour bar, drawn from a coarse level so that it costs little."""

import numpy as np

from .ngff import levels_of

# The finest level drawn holds at most this many voxels (64 MiB of float32).
DRAWN_VOXELS = 2**24


def drawn_level(image):
    """The finest level small enough to draw, and its index."""
    levels = levels_of(image)
    for index, level in enumerate(levels):
        if np.prod(level.shape) <= DRAWN_VOXELS:
            return index, level
    return len(levels) - 1, levels[-1]


def write_quicklook(image, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    index, level = drawn_level(image)
    volume = level[...]
    metadata = image.attrs["multiscales"][0]
    scale = metadata["datasets"][index]["coordinateTransformations"][0]["scale"]
    axes = [a["name"] for a in metadata["axes"]]
    unit = metadata["axes"][0].get("unit", "voxel")
    finite = volume[np.isfinite(volume)]
    low, high = np.percentile(finite, [1, 99]) if finite.size else (0.0, 1.0)
    signed = low < 0 < high
    if signed:  # a diverging map, centred on 0
        low, high = -max(-low, high), max(-low, high)
    if not low < high:
        low, high = low - 0.5, high + 0.5
    middle = [n // 2 for n in volume.shape]
    panels = [
        (volume[middle[0]], 1, 2, f"{axes[0]} = {middle[0]} (middle)"),
        (volume[:, middle[1]], 0, 2, f"{axes[1]} = {middle[1]} (middle)"),
        (volume[:, :, middle[2]], 0, 1, f"{axes[2]} = {middle[2]} (middle)"),
        # NaN (outside a mask) is left out of the maximum unless a whole ray is NaN.
        (np.fmax.reduce(volume, axis=0), 1, 2, f"maximum along {axes[0]}"),
    ]
    figure, plots = plt.subplots(1, 4, figsize=(16, 4.6), constrained_layout=True)
    for plot, (plane, rows, columns, title) in zip(plots, panels):
        shown = plot.imshow(
            plane,
            cmap="coolwarm" if signed else "magma",
            vmin=low,
            vmax=high,
            aspect=scale[rows] / scale[columns],
            interpolation="nearest",
        )
        plot.set_title(title)
        plot.set_ylabel(axes[rows])
        plot.set_xlabel(axes[columns])
    figure.colorbar(shown, ax=list(plots), shrink=0.8)
    spacing = " x ".join(f"{s:g}" for s in scale)
    figure.suptitle(f"{metadata['name']}: level {index}, voxels of {spacing} {unit}")
    figure.savefig(path, dpi=80)
    plt.close(figure)
