"""The input volume, read lazily: the file's array and the axes picked from
it, its fingerprint, and the volume with its background set to 0."""

import hashlib
import math
import os
from typing import NamedTuple, Optional

import dask.array as da
import numpy as np
import zarr

from ..units import VoxelSize
from .damaged_chunks import Decoded

# What a fingerprint reads: this many chunks of a zarr array, or samples of
# this many bytes of a file, evenly spread.
FINGERPRINT_SAMPLES = 8
FINGERPRINT_BYTES = 1 << 16


def spread(count, samples):
    """Up to `samples` of range(count), evenly spread, the first and last among them."""
    if count <= samples:
        return range(count)
    return sorted({round(i * (count - 1) / (samples - 1)) for i in range(samples)})


class Opened(NamedTuple):
    """What a reader finds in a file: its array and what its metadata say of it."""

    kind: str  # the format, as `describe` names it
    names: list  # the file's names of its axes, [] where it has none
    roles: Optional[tuple]  # per axis SPACE, OTHER or EITHER (axes.py); None: any may be space
    chunks: tuple  # the file's own chunks, per axis
    voxel_size: Optional[tuple]  # (size per axis, unit or None) as recorded, or None
    array: object  # a zarr array, or Lazy
    orientation: Optional[np.ndarray] = None  # a 4x4 affine, finite and invertible
    notes: tuple = ()  # lines on what of the metadata goes unused, and why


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
    # What the file records where it is no voxel size (0, NaN, ...), which voxel_size leaves out.
    unusable_voxel_size: Optional[VoxelSize] = None
    orientation: Optional[np.ndarray] = None  # the file's affine to scanner space, where sound
    notes: tuple = ()  # what the front door says of the file's metadata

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
        reader = Regions(self)
        meta = np.empty((0, 0, 0), self.dtype)
        return da.from_array(reader, chunks=chunks, lock=reader.lock, meta=meta, name=False)

    def region(self, index):
        """A region of the volume, `index` a slice per axis, read from the file."""
        slices = iter(index)
        full = tuple(next(slices) if isinstance(s, slice) else s for s in self.select)
        array = Decoded(self.array, self.path) if isinstance(self.array, zarr.Array) else self.array
        return np.asarray(array[full], self.dtype)


class Regions:
    """An input's volume as an array whose every region is read from the file;
    `lock` where its reader is not safe across threads."""

    def __init__(self, source):
        self.source, self.shape, self.dtype, self.ndim = source, source.shape, source.dtype, 3
        self.lock = bool(getattr(source.array, "lock", False))

    def __getitem__(self, index):
        return self.source.region(index)
