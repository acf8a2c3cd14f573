"""Results as OME-Zarr images (NGFF 0.4, or 0.5 in shards), which viewers
open at their voxel size: OUTPUT/<name>/0 at full resolution, coarser levels
beside it, and the multiscales metadata that names their axes, unit and scale."""

import itertools
import os
import warnings

import dask

from ...layout import NGFF_UNITS
from .compressors import DEFAULT_COMPRESSOR, compressor_named
from .images import FLOAT
from .zarr_writes import create_array, format_of, written_chunks

# A picture's channel axis, before the volume's three, which the levels keep whole.
CHANNEL_AXIS = "c"

# Coarser levels until the largest axis is this short, and at least two of them.
OVERVIEW_EDGE = 256
MIN_COARSER = 2


def level_shapes(shape):
    """Each level's shape: every axis halved, rounded up, from the one before."""
    shapes = [tuple(shape)]
    while len(shapes) < 1 + MIN_COARSER or max(shapes[-1]) > OVERVIEW_EDGE and max(shapes[-1]) > 1:
        shapes.append(tuple((n + 1) // 2 for n in shapes[-1]))
    return shapes


def ome_format(ngff_format):
    """ome-zarr-py's format of `ngff_format`, which writes and checks its metadata."""
    # Here, not at the top: the workers import this module for the coarser
    # levels, and the writer would bring scikit-image into each.
    import ome_zarr.format

    # FormatV05 only where zarr 3 is (ome-zarr-py 0.18), which alone writes it.
    return getattr(ome_zarr.format, {"0.4": "FormatV04", "0.5": "FormatV05"}[ngff_format])()


def multiscales(image, name, levels, voxel_size, axes, channels=False):
    """Writes the image's metadata by ome-zarr-py, which checks it against the
    format of the image's group; `voxel_size` is (sizes, unit or None) along
    `axes`, or None for voxels; `channels`: a channel axis "c" comes first."""
    with warnings.catch_warnings():
        # ome-zarr-py 0.18's writer makes a deprecated Scaler as it is imported.
        warnings.filterwarnings("ignore", "Call to deprecated class Scaler", DeprecationWarning)
        from ome_zarr.writer import write_multiscales_metadata

    sizes, unit = voxel_size or ((1.0, 1.0, 1.0), None)
    axes = [dict(name=a, type="space", **({"unit": NGFF_UNITS[unit]} if unit else {})) for a in axes]
    first = [1.0] if channels else []
    axes = ([dict(name=CHANNEL_AXIS, type="channel")] if channels else []) + axes
    datasets = [
        {
            "path": str(level),
            "coordinateTransformations": [{"type": "scale", "scale": first + [s * 2**level for s in sizes]}],
        }
        for level in range(levels)
    ]
    write_multiscales_metadata(image, datasets, fmt=ome_format(format_of(image)), axes=axes, name=name)


def halving(chunks):
    """Whether every second voxel of each full-resolution chunk makes one whole
    chunk of the first coarser level, whose chunks are then half as large: so
    it is written from each chunk as it is computed, not read back."""
    return all(c % 2 == 0 for c in chunks)


def level_chunks(chunks, level, level_shape):
    edges = [c // 2 for c in chunks] if level == 1 and halving(chunks) else chunks
    return tuple(max(1, min(c, n)) for c, n in zip(edges, level_shape))


def create_image(
    group, name, shape, chunks, voxel_size, axes=("z", "y", "x"), compressor="default", kind=FLOAT
):
    """The image's levels, empty: missing chunks of a float result read as
    NaN, never as plausible values. `compressor` is a numcodecs codec, None
    for none, or "default": --compressor's default (zarr 2's own); `kind`
    the result's Image (its dtype, and its channels, whole in each chunk)."""
    image = group.create_group(name)
    shapes = level_shapes(shape)
    compressor = compressor_named(DEFAULT_COMPRESSOR) if compressor == "default" else compressor
    arrays = [
        create_array(
            image,
            str(level),
            kind.shape(level_shape),
            kind.shape(level_chunks(chunks, level, level_shape)),
            kind.dtype,
            kind.fill,
            compressor,
        )
        for level, level_shape in enumerate(shapes)
    ]
    multiscales(image, name, len(shapes), voxel_size, axes, bool(kind.channels))
    return arrays


def multiscales_of(node):
    """The multiscales entries of a group's metadata, where its format keeps them
    (NGFF 0.5 under "ome", 0.4 at the top); [] where there are none."""
    attrs = node.attrs.asdict()
    return (attrs.get("ome", {}) if format_of(node) == "0.5" else attrs).get("multiscales", [])


# OUTPUT as NGFF's collection of images (bioformats2raw's layout): its
# images listed in this group's "series", and in the OME-XML file beside it,
# from which viewers that open such a collection take each image's path.
LAYOUT_KEY = "bioformats2raw.layout"
LAYOUT_VERSION = 3
SERIES = "OME"
SERIES_XML = "METADATA.ome.xml"
OME_TYPES = {"float32": "float", "uint8": "uint8"}


def series_xml(group, names):
    """The OME-XML of OUTPUT's images, each an Image whose ID, Image:NAME,
    gives its path; its Pixels say only their sizes and type (the voxel
    size is the image's multiscales', which readers take)."""
    from xml.sax.saxutils import quoteattr

    images = []
    for name in names:
        full = group[name]["0"]
        channels, (z, y, x) = (full.shape[0] if full.ndim == 4 else 1), full.shape[-3:]
        pixels = (
            f'<Pixels ID={quoteattr("Pixels:" + name)} DimensionOrder="XYZCT" '
            f'Type="{OME_TYPES[str(full.dtype)]}" SizeX="{x}" SizeY="{y}" SizeZ="{z}" '
            f'SizeC="{channels}" SizeT="1"><MetadataOnly/></Pixels>'
        )
        images.append(f"<Image ID={quoteattr('Image:' + name)} Name={quoteattr(name)}>{pixels}</Image>")
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<OME xmlns="http://www.openmicroscopy.org/Schemas/OME/2016-06" Creator="tarvex-volume">'
        + "".join(images)
        + "</OME>\n"
    ).encode()


def series_xml_bound(names):
    """The most bytes series_xml() writes for the images `names`: each Image
    names its image three times beside some 300 bytes of its own, whatever
    its sizes (at most 20 digits each)."""
    return 256 + sum(400 + 3 * len(name.encode()) for name in names)


def collection(group, names, folder):
    """OUTPUT, at `folder`, as a collection of the images of `names`: the
    series of bioformats2raw's layout, by which viewers of OME-Zarr open each
    image; and OUTPUT's own multiscales, one per image, its levels by their
    paths from the group, which a reader of single images opens at the first
    (NGFF's default). Each image keeps its own metadata, to be opened alone.
    Written where the images hold theirs: at the top (NGFF 0.4), or under
    "ome" with their version (0.5)."""
    from .files import replacing

    version = {"version": ome_format("0.5").version} if format_of(group) == "0.5" else None

    def put(node, values):
        if version is None:
            node.attrs.update(values)
        else:
            node.attrs["ome"] = {**dict(node.attrs).get("ome", {}), **version, **values}

    entries = []
    for name in names:
        (own,) = multiscales_of(group[name])
        datasets = [{**dataset, "path": f"{name}/{dataset['path']}"} for dataset in own["datasets"]]
        entries.append({**own, "datasets": datasets})
    put(group.create_group(SERIES), {"series": list(names)})
    with replacing(os.path.join(folder, SERIES, SERIES_XML)) as f:
        f.write(series_xml(group, names))
    put(group, {LAYOUT_KEY: LAYOUT_VERSION, "multiscales": entries})


def levels_of(image):
    return [image[dataset["path"]] for dataset in multiscales_of(image)[0]["datasets"]]


def regions(array):
    """Each unit that a task writes whole of a zarr `array` (a chunk, or a
    shard), by its index, as its (start, stop) along each axis."""
    edges = written_chunks(array)
    starts_of = [range(0, n, c) for n, c in zip(array.shape, edges)]
    return {
        tuple(start // c for start, c in zip(starts, edges)): [
            (start, min(start + c, n)) for start, c, n in zip(starts, edges, array.shape)
        ]
        for starts in itertools.product(*starts_of)
    }


def leading(array):
    """How many axes of `array` come before the volume's three (a picture's channels)."""
    return array.ndim - 3


def finer_region(region, channels):
    """The (start, stop, step) along each axis of the finer level that a
    coarser level's `region` takes: every second voxel, the first `channels` axes whole."""
    return [(a, b, 1) if axis < channels else (2 * a, 2 * b, 2) for axis, (a, b) in enumerate(region)]


def subsample(finer, region, *written):
    """Every second voxel of `finer` over twice `region`, once `written` are
    stored; a stored chunk that does not decode names its file."""
    from ..formats.damaged_chunks import RESULT_MENDED, Decoded

    read = Decoded(finer, getattr(finer.store, "path", "the output"), RESULT_MENDED)
    return read[tuple(slice(*taken) for taken in finer_region(region, leading(finer)))]


def write(array, region, block):
    array[tuple(slice(start, stop) for start, stop in region)] = block


def coarser_levels(image, first=1):
    """Writes the coarser levels of `image` from `first` on, lazily, from its
    stored level `first - 1`: each level every second voxel of the one
    before, read from the chunks of that one as they are stored. A subsample,
    not a mean, keeps every value one the result holds (an eigenvalue, a
    scale) and a NaN outside a mask a NaN. One task reads and writes each
    chunk, at every level."""
    levels = levels_of(image)[first - 1 :]
    written, before = [], {}
    for finer, level in zip(levels, levels[1:]):
        stored = {}
        for index, region in regions(level).items():
            # The chunks of the finer level that twice this region reads.
            taken = finer_region(region, leading(finer))
            edges = written_chunks(finer)
            reads = [range(a // c, -(-min(b, n) // c)) for (a, b, _), c, n in zip(taken, edges, finer.shape)]
            after = [before[finer_index] for finer_index in itertools.product(*reads)] if before else []
            block = dask.delayed(subsample)(finer, region, *after)
            stored[index] = dask.delayed(write)(level, region, block)
        written += stored.values()
        before = stored
    return written
