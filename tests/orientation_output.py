"""The structure tensor's results laid out as tarvex-volume's OUTPUT holds
them, by its own OME-Zarr writer (command/output/ngff.py): each result an
image of halved levels, the colour map's RGB along a channel axis first. The
napari reader's tests and its fuzz open them."""

import numpy as np
import zarr

from tarvex_dask import layout
from tarvex_dask.command.output import ngff


def write_results(group, results, spacing, unit="mm"):
    """`results` (name: NumPy array, RGB last where it has four axes) as
    images in the zarr `group`, at `spacing` in `unit` (None: no unit)."""
    from ome_zarr.format import FormatV04
    from ome_zarr.writer import write_multiscales_metadata

    for name, value in results.items():
        space = value.shape[:3]
        cuts = [(slice(None, None, 2**level),) * 3 for level in range(len(ngff.level_shapes(space)))]
        if value.ndim == 3:
            for cut, array in zip(cuts, ngff.create_image(group, name, space, (8, 8, 8), (spacing, unit))):
                array[...] = value[cut]
            continue
        image = group.create_group(name)
        channels_first = np.moveaxis(value, -1, 0)
        for level, cut in enumerate(cuts):
            image.create_dataset(
                str(level), data=channels_first[(slice(None), *cut)], dimension_separator="/"
            )
        axes = [dict(name="c", type="channel")]
        axes += [
            dict(name=a, type="space", **({"unit": layout.ngff_unit(unit)} if unit else {})) for a in "zyx"
        ]
        datasets = [
            {
                "path": str(level),
                "coordinateTransformations": [
                    {"type": "scale", "scale": [1.0, *[w * 2**level for w in spacing]]}
                ],
            }
            for level in range(len(cuts))
        ]
        write_multiscales_metadata(image, datasets, fmt=FormatV04(), axes=axes, name=name)


def write_output(folder, results, spacing, unit="mm"):
    """An OUTPUT at `folder` of `results`, listed, with a record of the measures."""
    group = zarr.open_group(str(folder), mode="w")
    write_results(group, results, spacing, unit)
    ngff.collection(group, list(results))
    group.attrs[layout.RECORD_KEY] = {"complete": True, "measures": list(layout.ORIENTATION_MEASURES)}
    return str(folder)
