"""The input volume, read lazily: the file's array and the axes picked from
it, its fingerprint, and the volume with its background set to 0."""

import concurrent.futures
import hashlib
import os
from typing import NamedTuple, Optional

import dask.array as da
import numpy as np
import zarr

from ..units import VoxelSize
from .damaged_chunks import Decoded
from .zarr_nodes import nodes, stored_keys

# The whole input is read for its fingerprint, in pieces of a file or chunk
# by chunk, each piece hashed by one of this many threads: sha256 lets go of
# the interpreter's lock as it hashes, so they read and hash side by side.
FINGERPRINT_THREADS = 4
FINGERPRINT_PIECE = 1 << 22
# What a fingerprint of every byte begins with: those that runs recorded
# before, of a sample of the chunks, lack it and cannot be compared with one.
EVERY_BYTE = "sha256 of every byte:"


def digest_of(parts):
    """One sha256 over each part's own, in order: `parts` yields the bytes of
    each (or a callable that reads them), hashed in FINGERPRINT_THREADS threads."""
    with concurrent.futures.ThreadPoolExecutor(FINGERPRINT_THREADS) as pool:
        digests = pool.map(lambda read: hashlib.sha256(read()).digest(), parts)
        return EVERY_BYTE + hashlib.sha256(b"".join(digests)).hexdigest()[:32]


def chunk_reader(array, key):
    def read():
        stored = nodes.read_stored(array, key)
        return key.encode() + b"\0" + (b"(missing)" if stored is None else stored)

    return read


def metadata_reader(array, key):
    return lambda: nodes.read_stored(array, key) or b""


def piece_reader(path, offset):
    def read():
        with open(path, "rb") as f:
            return os.pread(f.fileno(), FINGERPRINT_PIECE, offset)

    return read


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
        """A digest of every stored byte of the input: of a zarr array its
        metadata (.zarray and .zattrs, or zarr.json) and each chunk or shard
        as stored (its key, and whether it is there), the same by either zarr,
        of any other file the whole file; so that no change to the input, in
        any voxel, goes unseen. One read of the input, at the disk's pace."""
        if isinstance(self.array, zarr.Array):
            array = self.array
            metadata = [metadata_reader(array, key) for key in nodes.metadata_keys(array)]
            return digest_of([*metadata, *(chunk_reader(array, key) for key in stored_keys(array))])
        path = self.array.path
        size = os.path.getsize(path)
        pieces = [piece_reader(path, offset) for offset in range(0, size, FINGERPRINT_PIECE)]
        return digest_of([lambda: str(size).encode(), *pieces])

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
