"""TIFF stacks: the first series, what tifffile finds damaged, and the voxel
size from OME or ImageJ metadata."""

import logging
import os
import xml.etree.ElementTree as ElementTree

import zarr

from ...layout import unit_of
from ..errors import Damaged, Refused, one_line
from .axes import roles_of_names
from .foreign import Reported, read_by
from .lazy import Lazy
from .volume import Opened
from .zarr_nodes import nodes


def _open_tiff(path):
    import tifffile

    # tifffile logs what it finds damaged (a page beyond the file's end) and
    # reads on with the pages before it: a smaller volume, or a plane.
    reported = Reported()
    log = logging.getLogger("tifffile")
    log.addHandler(reported)
    try:
        with read_by(path, "a TIFF file tifffile"), tifffile.TiffFile(path) as tiff:
            key = one_series(path, tiff.series)
        with read_by(path, "a TIFF file tifffile"), tifffile.TiffFile(path, **READS[key]) as tiff:
            series = tiff.series[0]
            if key == PAGES and len(tiff.series) > 1:
                # Pages of one shape and type that tifffile still keeps apart.
                raise Refused(
                    f"{path} holds {len(tiff.pages)} pages of one shape and type stored in different "
                    f"ways (compression, colour or tiling), which tifffile reads as {len(tiff.series)} "
                    f"stacks; write it again as one stack"
                )
            shape, axes, dtype = series.shape, series.axes, series.dtype
            voxel_size, notes = voxel_size_of(path, tiff, axes)
            store = nodes.open_node(series.aszarr())
            chunks = store.chunks if isinstance(store, zarr.Array) else store["0"].chunks
            end = end_of(series)
    finally:
        log.removeHandler(reported)
    size = os.path.getsize(path)
    if reported.messages or size < end:
        found = reported.messages[0] if reported.messages else f"its data end at byte {end}, past its {size}"
        raise Damaged(f"{path} is cut short or damaged ({found}); restore it from a copy, or write it again")
    names = list(axes.lower())
    # A plain stack of pages is a volume: its pages are planes along z.
    roles = roles_of_names(names, space="zyx", either="qi")
    array = Lazy("tiff", path, key, shape, dtype, lock=True)
    return Opened("TIFF", names, roles, chunks, voxel_size, array, notes=notes)


# How tifffile reads the file's first series: as its pages, one plane each,
# where tifffile's own metadata make each page a series of its own (a stack
# written one tifffile.write call per plane), else as its metadata say.
PAGES = "pages"
READS = {PAGES: {"is_shaped": False}, 0: {}}


def one_series(path, series):
    """How the file is read: its first series, or PAGES where it holds
    planes that tifffile's metadata keep apart; refused where pages that
    would be one stack differ in shape or type."""
    planes = len(series) > 1 and all(s.ndim == 2 for s in series)
    if len(series) > 1 and (planes or series[0].kind == "generic"):
        first = series[0]
        for other in series[1:]:
            if (other.shape[-2:], other.dtype) != (first.shape[-2:], first.dtype):
                differ = " and ".join(
                    what
                    for what, a, b in (
                        ("shape", other.shape[-2:], first.shape[-2:]),
                        ("type", other.dtype, first.dtype),
                    )
                    if a != b
                )
                raise Refused(
                    f"{path} holds pages that differ in {differ}, which no one stack can hold: page "
                    f"{page_of(first)} is {first.shape[-2:]} {first.dtype}, page {page_of(other)} "
                    f"{other.shape[-2:]} {other.dtype}; write the volume again as one stack of its planes"
                )
        return PAGES if planes else 0
    return 0


def page_of(series):
    return getattr(series.pages[0], "index", "?") if series.pages else "?"


def end_of(series):
    """The byte at which the series' data end."""
    if series.dataoffset is not None:
        return series.dataoffset + series.nbytes
    pages = [page for page in series.pages if page is not None]
    segments = [o + n for page in pages for o, n in zip(page.dataoffsets, page.databytecounts)]
    return max(segments, default=0)


def voxel_size_of(path, tiff, axes):
    """The voxel size the file's metadata record, and a note where they are
    of a shape or type that gives none."""
    try:
        return _tiff_voxel_size(tiff, axes), ()
    except (
        ValueError,
        TypeError,
        KeyError,
        AttributeError,
        ZeroDivisionError,
        ElementTree.ParseError,
    ) as error:
        return None, (
            f"note: {path}: its OME or ImageJ metadata give no voxel size that can be read "
            f"({one_line(error)}); a width in a unit needs --voxel-size",
        )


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
