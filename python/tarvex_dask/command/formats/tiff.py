"""TIFF stacks: the first series, what tifffile finds damaged, and the voxel
size from OME or ImageJ metadata."""

import logging
import os
import xml.etree.ElementTree as ElementTree

import zarr

from ...layout import unit_of
from ..errors import Damaged, Refused
from .lazy import Lazy


def _open_tiff(path):
    import tifffile

    # tifffile logs what it finds damaged (a page beyond the file's end) and
    # reads on with the pages before it: a smaller volume, or a plane.
    reported = Reported()
    log = logging.getLogger("tifffile")
    log.addHandler(reported)
    try:
        with tifffile.TiffFile(path) as tiff:
            series = tiff.series[0]
            shape, axes, dtype = series.shape, series.axes, series.dtype
            voxel_size = _tiff_voxel_size(tiff, axes)
            store = zarr.open(series.aszarr(), mode="r")
            chunks = store.chunks if isinstance(store, zarr.Array) else store["0"].chunks
            if series.dataoffset is not None:
                end = series.dataoffset + series.nbytes
            else:
                pages = [page for page in series.pages if page is not None]
                segments = [o + n for page in pages for o, n in zip(page.dataoffsets, page.databytecounts)]
                end = max(segments, default=0)
    except (tifffile.TiffFileError, OSError, IndexError) as error:
        raise Refused(f"{path} is not a TIFF file tifffile can read: {error}") from None
    finally:
        log.removeHandler(reported)
    size = os.path.getsize(path)
    if reported.messages or size < end:
        found = reported.messages[0] if reported.messages else f"its data end at byte {end}, past its {size}"
        raise Damaged(f"{path} is cut short or damaged ({found}); restore it from a copy, or write it again")
    names = list(axes.lower())
    # A plain stack of pages is a volume: its pages are planes along z.
    space = [i for i, a in enumerate(axes) if a in "ZYXQI"]
    return names, space, chunks, voxel_size, Lazy("tiff", path, 0, shape, dtype, lock=True)


class Reported(logging.Handler):
    """The errors a library logs, kept."""

    def __init__(self):
        super().__init__(logging.ERROR)
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())


def _tiff_voxel_size(tiff, axes):
    """From OME metadata, else from ImageJ's (z spacing, unit) and the x and y resolution tags."""
    sizes = {}
    unit = None
    if tiff.is_ome:
        pixels = next(
            (e for e in ElementTree.fromstring(tiff.ome_metadata).iter() if e.tag.endswith("Pixels")), None
        )
        if pixels is not None:
            for axis in "XYZ":
                if pixels.get(f"PhysicalSize{axis}"):
                    sizes[axis] = float(pixels.get(f"PhysicalSize{axis}"))
            unit = unit_of(pixels.get("PhysicalSizeXUnit", "µm"))
    elif tiff.is_imagej:
        metadata = tiff.imagej_metadata or {}
        unit = unit_of(metadata.get("unit"))
        if "spacing" in metadata:
            sizes["Z"] = float(metadata["spacing"])
        tags = tiff.pages[0].tags
        for axis, tag in (("X", "XResolution"), ("Y", "YResolution")):
            if tag in tags:
                numerator, denominator = tags[tag].value
                if numerator:
                    sizes[axis] = denominator / numerator
    if not sizes:
        return None
    return tuple(sizes.get({"Q": "Z", "I": "Z"}.get(a, a), 1.0) for a in axes), unit
