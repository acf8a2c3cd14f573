"""The command's input: one 3-D volume of a zarr array, an OME-Zarr image,
NIfTI, a TIFF stack or HDF5, read lazily, with the voxel size its file records.

Every reader but zarr's holds a file handle, which does not travel to a
worker: a volume is read through `Lazy`, which pickles as the file's path and
opens it once in each process that reads it.
"""

import functools
import hashlib
import itertools
import logging
import math
import numbers
import os
import re
import xml.etree.ElementTree as ElementTree
from typing import NamedTuple, Optional

import dask.array as da
import numcodecs
import numcodecs.abc
import numpy as np
import zarr

from ..layout import UNITS, unit_of
from .errors import Damaged, Refused, one_line
from .units import VoxelSize

# What a fingerprint reads: this many chunks of a zarr array, or samples of
# this many bytes of a file, evenly spread.
FINGERPRINT_SAMPLES = 8
FINGERPRINT_BYTES = 1 << 16


def spread(count, samples):
    """Up to `samples` of range(count), evenly spread, the first and last among them."""
    if count <= samples:
        return range(count)
    return sorted({round(i * (count - 1) / (samples - 1)) for i in range(samples)})


class Input(NamedTuple):
    """A 3-D volume, lazily: `array` holds the file's axes, `select` picks three."""

    path: str
    kind: str
    array: object  # a zarr array, or Lazy
    select: tuple  # per file axis: slice(None) for the volume's, an index for the others
    chunks: tuple  # the file's own chunks along the volume's axes
    voxel_size: Optional[VoxelSize]  # along the volume's axes, or None where the file has none
    compressed: bool = False  # read at random only at great cost (a .nii.gz)
    axes: tuple = ("z", "y", "x")  # the volume's axes by the names the file gives them

    @property
    def shape(self):
        return tuple(n for n, s in zip(self.array.shape, self.select) if isinstance(s, slice))

    @property
    def dtype(self):
        return np.dtype(self.array.dtype)

    def describe(self):
        size = f", {self.voxel_size.describe()}" if self.voxel_size else ""
        return f"{self.path}: {self.kind}, {self.shape} {self.dtype}{size}"

    def fingerprint(self):
        """A digest of what identifies the input's data beyond its shape and
        dtype: its metadata and samples of its stored bytes spread over it, so
        that a file replaced by another of the same shape is told apart."""
        digest = hashlib.sha256()
        if isinstance(self.array, zarr.Array):
            array = self.array
            prefix = f"{array.path}/" if array.path else ""
            for key in (".zarray", ".zattrs"):
                digest.update(bytes(array.store.get(prefix + key, b"")))
            grid = array.cdata_shape
            for index in spread(math.prod(grid), FINGERPRINT_SAMPLES):
                key = array._chunk_key(np.unravel_index(index, grid))  # zarr 2's store key
                digest.update(key.encode() + bytes(array.chunk_store.get(key, b"(missing)")))
        else:
            path = self.array.path
            size = os.path.getsize(path)
            digest.update(str(size).encode())
            with open(path, "rb") as f:
                for offset in spread(max(1, size - FINGERPRINT_BYTES + 1), FINGERPRINT_SAMPLES):
                    f.seek(offset)
                    digest.update(f.read(FINGERPRINT_BYTES))
        return digest.hexdigest()[:32]

    def selected(self):
        """The file's volume read, as --resume compares it."""
        picks = [f"axis {a}={s}" for a, s in enumerate(self.select) if not isinstance(s, slice)]
        return "; ".join([self.kind, *picks])

    def volume(self, chunks):
        """The volume as a dask array in `chunks`."""
        axes = iter(chunks)
        full = tuple(next(axes) if isinstance(s, slice) else 1 for s in self.select)
        meta = np.empty((0,) * len(full), self.dtype)
        if isinstance(self.array, zarr.Array):
            array = da.from_array(Decoded(self.array, self.path), chunks=full, meta=meta, name=False)
        else:
            array = da.from_array(self.array, chunks=full, lock=self.array.lock, meta=meta, name=False)
        return array[self.select] if any(not isinstance(s, slice) for s in self.select) else array

    def regions(self, chunks):
        """The volume as a dask array in `chunks` that reads any region from the
        file at once (see Regions), so that a block reads its margin-extended
        region itself instead of gathering its margins from neighbouring
        chunks held in memory for it."""
        lock = bool(getattr(self.array, "lock", False))
        meta = np.empty((0, 0, 0), self.dtype)
        return da.from_array(Regions(self), chunks=chunks, lock=lock, meta=meta, name=False)

    def region(self, index):
        """A region of the volume, `index` a slice per axis, read from the file."""
        slices = iter(index)
        full = tuple(next(slices) if isinstance(s, slice) else s for s in self.select)
        array = Decoded(self.array, self.path) if isinstance(self.array, zarr.Array) else self.array
        return np.asarray(array[full], self.dtype)


class Regions:
    """An input's volume as an array whose every region is read from the file."""

    def __init__(self, source):
        self.source, self.shape, self.dtype, self.ndim = source, source.shape, source.dtype, 3

    def __getitem__(self, index):
        return self.source.region(index)


class Lazy:
    """A file's array, opened in each process on first use; it pickles as its path."""

    def __init__(self, opener, path, key, shape, dtype, lock=False):
        # Absolute, for workers whose working directory is another.
        self.opener, self.path, self.key = opener, os.path.abspath(path), key
        self.shape, self.dtype, self.ndim = tuple(shape), np.dtype(dtype), len(shape)
        # h5py's and tifffile's readers are not safe across threads.
        self.lock = lock

    def __getitem__(self, index):
        try:
            return np.asarray(opened(self.opener, self.path, self.key)[index], self.dtype)
        except Exception as error:
            # What the readers raise on a file cut short or changed since it
            # was opened ("Whoops, not enough data in file") names no file.
            if isinstance(error, MemoryError):
                raise
            raise Damaged(
                f"{self.path}: reading its voxels {region_of(index, self.shape)} failed "
                f"({one_line(error)}); the file may be cut short or damaged: restore it from a copy, or "
                f"write it again, and run the same command with --overwrite"
            ) from None

    def __reduce__(self):
        return Lazy, (self.opener, self.path, self.key, self.shape, self.dtype, self.lock)


class WholeFrames(numcodecs.abc.Codec):
    """Blosc, but a frame whose length is not the one its header gives is
    refused before it is decoded: blosc reads a frame cut short past its
    end, so that it fails only at times and may decode to garbage."""

    codec_id = "tarvex-whole-blosc"  # never stored: the config is blosc's

    def __init__(self, blosc):
        self.blosc = blosc

    def decode(self, buf, out=None):
        frame = memoryview(buf).cast("B")
        # The header's bytes 12 to 15: the frame's whole length, little-endian.
        held = int.from_bytes(frame[12:16], "little") if frame.nbytes >= BLOSC_HEADER_BYTES else None
        length = frame.nbytes
        if held != length:
            raise ValueError(f"its blosc frame is {length} bytes long, but its header gives {held}")
        return self.blosc.decode(buf, out)

    def encode(self, buf):
        return self.blosc.encode(buf)

    def get_config(self):
        return self.blosc.get_config()


BLOSC_HEADER_BYTES = 16


def whole_frames(array):
    """`array`, its blosc frames checked whole as they are read (WholeFrames)."""
    if isinstance(array._compressor, numcodecs.Blosc):  # zarr 2's codec of the chunks
        array._compressor = WholeFrames(array._compressor)
    return array


class Decoded:
    """A zarr array read as it is, but a chunk that does not decode names
    itself: the codec's own error (blosc's "error during blosc decompression:
    -1") names neither the chunk nor its file."""

    def __init__(self, array, path, mend=None):
        self.array, self.path, self.mend = array, path, mend
        self.shape, self.dtype, self.ndim = array.shape, array.dtype, array.ndim

    def __getitem__(self, index):
        # Checked here, in the process that reads: a zarr array is pickled
        # as its store and opened afresh, with blosc itself.
        whole_frames(self.array)
        try:
            return self.array[index]
        except Exception as error:
            damaged = damaged_chunk(self.array, self.path, index, self.mend)
            if damaged is None:
                raise
            raise damaged from error


# What mends a damaged chunk of an input; a result's says so itself (RESULT_MENDED).
INPUT_MENDED = (
    "restore it from a copy of the array and run the same command with --resume, or write the array "
    "again and run it with --overwrite"
)
RESULT_MENDED = (
    "it holds results that a run wrote: delete that file and run the same command with --resume, "
    "which computes it again"
)


def damaged_chunk(array, path, index, mend=None):
    """The first chunk within `index` that fails to read on its own, as
    Damaged that says how to `mend` it; None if each reads."""
    index = index if isinstance(index, tuple) else (index,)
    ranges = []
    for axis, (n, c) in enumerate(zip(array.shape, array.chunks)):
        part = index[axis] if axis < len(index) else slice(None)
        start, stop, _ = part.indices(n) if isinstance(part, slice) else (part % n, part % n + 1, 1)
        ranges.append(range(start // c, -(-stop // c)))
    for coords in itertools.product(*ranges):
        try:
            array.get_block_selection(coords)
        except Exception as own:
            key = array._chunk_key(coords)  # zarr 2's store key, with the array's path
            store = getattr(array.chunk_store, "path", None)
            where = f"{os.path.join(store, key)}: chunk" if isinstance(store, str) else "chunk"
            what = f"array {array.path} of {path}" if array.path else f"the zarr array {path}"
            return Damaged(
                f"{where} {key} of {what} cannot be decoded ({one_line(own)}); it is cut short or garbled: "
                f"{mend or INPUT_MENDED}"
            )
    return None


def region_of(index, shape):
    index = index if isinstance(index, tuple) else (index,)
    index += (slice(None),) * (len(shape) - len(index))
    parts = [
        ":".join(map(str, s.indices(n)[:2])) if isinstance(s, slice) else str(s) for s, n in zip(index, shape)
    ]
    return f"[{', '.join(parts)}]"


@functools.lru_cache(maxsize=8)
def opened(opener, path, key):
    return OPENERS[opener](path, key)


def _nifti(path, key):
    import nibabel

    # Kept open, so that slabs read one after another from a .nii.gz
    # decompress the file once, not once per slab.
    return nibabel.load(path, keep_file_open=True).dataobj


def _tiff(path, key):
    import tifffile

    return zarr.open(tifffile.imread(path, aszarr=True, series=key), mode="r")


def _hdf5(path, key):
    import h5py

    return h5py.File(path, "r")[key]


OPENERS = {"nifti": _nifti, "tiff": _tiff, "hdf5": _hdf5}


def file_of(path):
    """The file or folder that INPUT names (FILE.h5:/DATASET names FILE.h5)."""
    hdf5 = HDF5_PATH.match(path)
    return hdf5.group(1) if hdf5 and not os.path.exists(path) else path


HDF5_PATH = re.compile(r"^(.*\.(?:h5|hdf5|hdf|he5))(?::(.*))?$", re.IGNORECASE)


def open_input(path, level=None, select=()):
    """The volume at `path`; `level` picks an OME-Zarr resolution level and
    `select` the index of each axis beyond the volume's, as (axis, index)
    pairs, the axis by number or, where the file names them, by name."""
    hdf5 = HDF5_PATH.match(path)
    lower = path.lower()
    if level is not None and not os.path.isdir(path):
        raise Refused(f"--level picks a resolution level of an OME-Zarr image; {path} is not one")
    if hdf5 and not os.path.exists(path) or hdf5 and os.path.isfile(path):
        file, names, axes, chunks, voxel_size, array = _open_hdf5(path, *hdf5.groups())
        kind = "HDF5"
    elif lower.endswith((".nii", ".nii.gz")):
        names, axes, chunks, voxel_size, array = _open_nifti(path)
        kind = "NIfTI" + (", gzip-compressed" if lower.endswith(".gz") else "")
    elif lower.endswith((".tif", ".tiff")):
        names, axes, chunks, voxel_size, array = _open_tiff(path)
        kind = "TIFF"
    elif os.path.isdir(path):
        try:
            kind, names, axes, chunks, voxel_size, array = _open_zarr(path, level)
        except (KeyError, TypeError, ValueError, IndexError, AttributeError) as error:
            # Metadata of another writer's making: a path to nothing, a scale
            # that is no list of numbers, axes that are no names.
            raise Refused(
                f"{path}: its OME-Zarr multiscales metadata cannot be read ({one_line(error)}); "
                f"give one of its levels' arrays, e.g. {os.path.join(path, '0')}, or mend the metadata"
            ) from None
    else:
        raise Refused(
            f"{path} is not a volume that tarvex-volume reads; give a zarr array, an OME-Zarr "
            f"image, a NIfTI file (.nii, .nii.gz), a TIFF stack (.tif) or HDF5 as FILE.h5:/DATASET"
        )
    chosen = _selection(path, array.shape, names, axes, select)
    volume_axes = [a for a, s in enumerate(chosen) if isinstance(s, slice)]
    return Input(
        path,
        kind,
        array,
        chosen,
        tuple(chunks[a] for a in volume_axes),
        usable(voxel_size, volume_axes),
        compressed=lower.endswith(".nii.gz"),
        axes=space_names([names[a] for a in volume_axes] if names else []),
    )


def usable(voxel_size, axes):
    """The file's voxel size along the volume's `axes`; None where it has none,
    or records sizes that are no positive finite numbers (0, NaN), which no
    size would be right to stand in for: a width in a unit then needs
    --voxel-size, as for a file without one."""
    if not voxel_size:
        return None
    sizes = tuple(voxel_size[0][a] for a in axes)
    if not all(isinstance(v, numbers.Real) and math.isfinite(v) and v > 0 for v in sizes):
        return None
    return VoxelSize(sizes, voxel_size[1])


def space_names(names):
    """The file's names of the volume's axes where they are x, y and z in some
    order, else z, y, x: the names viewers show."""
    names = [n.lower() for n in names]
    return tuple(names) if sorted(names) == ["x", "y", "z"] else ("z", "y", "x")


def _selection(path, shape, names, space, select):
    """Per axis slice(None) or the index chosen; `space` lists the axes that
    are the volume's where the file says so (None: any may be)."""
    chosen = [slice(None)] * len(shape)
    for given, index in select:
        axis = given
        if isinstance(axis, str) and not axis.isdigit():
            if axis.lower() not in [n.lower() for n in names]:
                raise Refused(
                    f"--select {given}={index}: {path} has no axis {axis!r}; its axes are "
                    f"{', '.join(names) if names else 'unnamed'} (numbers 0 to {len(shape) - 1})"
                )
            axis = [n.lower() for n in names].index(axis.lower())
        axis = int(axis)
        if not 0 <= axis < len(shape) or not -shape[axis] <= index < shape[axis]:
            raise Refused(
                f"--select {given}={index} is outside {path}'s shape {tuple(shape)}; axes are "
                f"numbered from 0, and an index runs from 0 to the axis's length minus 1"
            )
        chosen[axis] = index % shape[axis]
    # Axes of length 1 that are not space (a single time point or channel) go.
    for axis, n in enumerate(shape):
        if isinstance(chosen[axis], slice) and n == 1 and space is not None and axis not in space:
            chosen[axis] = 0
    left = [a for a, s in enumerate(chosen) if isinstance(s, slice)]
    if len(left) > 3 and space is None:
        left_ones = [a for a in left if shape[a] == 1]
        for axis in left_ones[: len(left) - 3]:
            chosen[axis] = 0
        left = [a for a, s in enumerate(chosen) if isinstance(s, slice)]
    kept = tuple(shape[a] for a in left)
    if len(left) < 3:
        raise Refused(f"{path} holds {len(left)}-D data of shape {kept}; a 3-D volume is needed")
    if len(left) > 3:
        named = ", ".join(f"{names[a] if names else a} ({shape[a]})" for a in left)
        extra = [a for a in left if space is None or a not in space] or left
        example = names[extra[0]] if names else extra[0]
        raise Refused(
            f"{path} holds a {len(left)}-D volume of shape {kept} (axes {named}); tarvex-volume reads "
            f"one 3-D volume: pick one index of each other axis with --select AXIS=INDEX, such as "
            f"--select {example}=0"
        )
    return tuple(chosen)


def _open_zarr(path, level):
    try:
        node = zarr.open(path, mode="r")
    except (zarr.errors.PathNotFoundError, ValueError) as error:
        raise Refused(f"{path} is not a zarr array or group ({error}); give a 3-D volume") from None
    if isinstance(node, zarr.Array):
        if level is not None:
            raise Refused(f"--level picks a resolution level of an OME-Zarr image; {path} is a zarr array")
        no_fill_value(path, node)
        return "zarr array", [], None, node.chunks, None, node
    multiscales = node.attrs.get("multiscales")
    if not multiscales:
        arrays = sorted(node.array_keys())
        raise Refused(
            f"{path} is a zarr group without OME-Zarr multiscales; give one of its arrays"
            + (f": {', '.join(os.path.join(path, a) for a in arrays)}" if arrays else "")
        )
    image = multiscales[0]
    datasets = image["datasets"]
    level = level or 0
    if not 0 <= level < len(datasets):
        raise Refused(f"--level {level}: {path} has levels 0 to {len(datasets) - 1}")
    array = node[datasets[level]["path"]]
    no_fill_value(path, array)
    axes = [a if isinstance(a, dict) else {"name": a} for a in image.get("axes", [])]
    if len(axes) != array.ndim:
        axes = [{"name": n} for n in "tczyx"[-array.ndim :]]
    names = [a["name"] for a in axes]
    space = [i for i, a in enumerate(axes) if a.get("type") == "space" or a["name"] in ("x", "y", "z")]
    scale = [1.0] * array.ndim
    for transforms in (
        datasets[level].get("coordinateTransformations", []),
        image.get("coordinateTransformations", []),
    ):
        for transform in transforms:
            if transform.get("type") == "scale":
                scale = [a * b for a, b in zip(scale, transform["scale"])]
    units = [unit_of(axes[i].get("unit")) for i in space]
    if None in units or not units:
        voxel_size = (tuple(scale), None)
    else:
        # One unit for all axes: the smallest of theirs.
        unit = min(units, key=UNITS.get)
        factors = {i: 10.0 ** (UNITS[u] - UNITS[unit]) for i, u in zip(space, units)}
        voxel_size = (tuple(s * factors.get(i, 1.0) for i, s in enumerate(scale)), unit)
    kind = f"OME-Zarr image, level {level} of {len(datasets)}"
    return kind, names, space, array.chunks, voxel_size, array


def no_fill_value(path, array):
    """Refuses an array with chunks missing and no fill value, which zarr reads
    as whatever memory held; with one, they read as it, as zarr means them to."""
    if array.fill_value is None and array.nchunks_initialized < array.nchunks:
        what = f"array {array.path} of {path}" if array.path else f"the zarr array {path}"
        raise Damaged(
            f"{array.nchunks - array.nchunks_initialized} of the {array.nchunks} chunks of {what} are "
            f"missing and it has no fill value, so zarr would read them as whatever memory held; restore "
            f'the missing chunk files, or set the value they stand for as "fill_value" in its .zarray'
        )


def _open_nifti(path):
    import nibabel

    try:
        image = nibabel.load(path)
    except Exception as error:
        raise Refused(f"{path} is not a NIfTI file nibabel can read: {error}") from None
    proxy = image.dataobj
    dtype = proxy.dtype
    if not (np.isnan(proxy.slope) or (proxy.slope == 1 and proxy.inter == 0)):
        dtype = np.float64  # scaled on reading, as nibabel does
    shape = image.shape
    end = proxy.offset + int(np.prod(shape)) * proxy.dtype.itemsize
    # A .nii.gz says nothing of its length until it is decompressed, which
    # its one-pass copy does first.
    if not path.lower().endswith(".gz") and os.path.getsize(path) < end:
        raise Damaged(
            f"{path} is cut short: its header describes {shape} {proxy.dtype} voxels from byte "
            f"{proxy.offset}, {end} bytes in all, but the file holds {os.path.getsize(path)}; restore it "
            f"from a copy, or write it again"
        )
    zooms = image.header.get_zooms()
    unit = unit_of(image.header.get_xyzt_units()[0]) or "mm"
    voxel_size = (tuple(float(z) for z in zooms[:3]) + (1.0,) * (len(shape) - 3), unit)
    names = ["x", "y", "z", "t", "u", "v", "w"][: len(shape)]
    # The data lie in Fortran order: slabs along the third axis are contiguous.
    chunks = (shape[0], shape[1], 1) + (1,) * (len(shape) - 3)
    return names, [0, 1, 2], chunks, voxel_size, Lazy("nifti", path, None, shape, dtype)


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


def _open_hdf5(path, file, key):
    import h5py

    if not os.path.isfile(file):
        raise Refused(f"{file} does not exist")
    try:
        with h5py.File(file, "r") as h5:
            datasets = []
            h5.visititems(
                lambda name, node: datasets.append("/" + name) if isinstance(node, h5py.Dataset) else None
            )
            if key is None:
                volumes = [d for d in datasets if h5[d].ndim >= 3]
                if len(volumes) != 1:
                    raise Refused(
                        f"{file} holds {len(volumes)} datasets of 3 or more dimensions; name the one to "
                        f"read as {file}:/DATASET" + (f", one of {', '.join(volumes)}" if volumes else "")
                    )
                key = volumes[0]
            if key not in h5 or not isinstance(h5[key], h5py.Dataset):
                raise Refused(
                    f"{file} has no dataset {key}; its datasets are {', '.join(datasets) or 'none'}"
                )
            dataset = h5[key]
            shape, dtype = dataset.shape, dataset.dtype
            chunks = dataset.chunks or (1,) * (len(shape) - 2) + shape[-2:]
            # The convention of several microscopy tools: the voxel size in micrometres, in axis order.
            size = dataset.attrs.get("element_size_um")
            voxel_size = None
            if size is not None and len(size) == len(shape):
                voxel_size = (tuple(float(s) for s in size), "um")
    except OSError as error:
        raise Refused(f"{file} is not an HDF5 file h5py can read: {error}") from None
    return file, [], None, chunks, voxel_size, Lazy("hdf5", file, key, shape, dtype, lock=True)


def earlier_copy(source, path):
    """The copy of `source` that an earlier run made at `path`, complete or
    not; None where nothing stands there. Refused where anything else does,
    which the copy must not replace."""
    if not os.path.lexists(path):
        return None
    try:
        copy = zarr.open_array(path, mode="r")
    except Exception:
        copy = None
    if copy is None or copy.attrs.get("copy_of") != os.path.abspath(source.path):
        raise Refused(
            f"{path} exists, and it is no copy of {source.path} that tarvex-volume made, so the "
            f"decompressed copy of it cannot go there; move {path} away, or choose another OUTPUT "
            f"(the copy is made beside it)"
        )
    return copy


def decompressed(source, path, budget_bytes):
    """A compressed NIfTI, copied in one sequential pass into a zarr array at
    `path`, which is reused when a complete copy is there already."""
    copy = earlier_copy(source, path)
    if copy is not None and copy.attrs.get("complete"):
        return source._replace(array=copy, select=(slice(None),) * 3, chunks=copy.chunks, compressed=False)
    n0, n1, n2 = source.shape
    plane = n0 * n1 * max(source.dtype.itemsize, 4)
    # Slabs along the last axis are contiguous in the file; each slab held
    # twice (as read and as written) within a quarter of the budget.
    depth = int(max(1, min(n2, 64, budget_bytes // (8 * plane))))
    copy = zarr.open_array(
        path, mode="w", shape=source.shape, dtype=source.dtype, chunks=(min(n0, 128), min(n1, 128), depth)
    )
    copy.attrs["copy_of"] = os.path.abspath(source.path)
    for k in range(0, n2, depth):
        index = tuple(slice(k, k + depth) if a == 2 else s for a, s in enumerate(source.select))
        copy[:, :, k : k + depth] = source.array[index]
    copy.attrs["complete"] = True
    return source._replace(array=copy, select=(slice(None),) * 3, chunks=copy.chunks, compressed=False)
