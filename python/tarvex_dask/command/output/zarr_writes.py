"""How OUTPUT's groups and arrays are written by the zarr installed: zarr 2's
DirectoryStore on CPython 3.9 and 3.10, zarr 3's LocalStore from 3.11 on.
Every difference between the two in writing, and the NGFF formats that each
writes, is here; the rest of output/ calls these functions."""

import contextlib
import math
import os
import re
import uuid
from typing import Any

import numpy as np
import zarr

from ..errors import Refused
from ..formats.zarr_nodes import nodes
from ..formats.zarr_versions import ZARR3
from .lock import gone

# --format: NGFF 0.4 on zarr's format 2 (either zarr writes it), 0.5 on its
# format 3 with each compute block one shard (zarr 3 only).
FORMATS = ("0.4", "0.5")
DEFAULT_FORMAT = "0.4"
ZARR_FORMAT = {"0.4": 2, "0.5": 3}

# The block-sized buffers that storing one block holds beside it: its
# compressed copy in 0.4; in 0.5 its inner chunks encoded and the shard they
# are joined into (benchmarks/shard_memory.py).
ENCODED_COPIES = {"0.4": 1, "0.5": 2}

# The inner chunks of a shard, what a viewer reads at once: small enough to
# browse, large enough to compress well.
INNER_CHUNK_EDGE = 64
# A shard's index: an offset and a length of 8 bytes each per inner chunk,
# and its crc32c.
INDEX_BYTES_PER_CHUNK = 16
INDEX_CHECKSUM_BYTES = 4
# The offset and length of an inner chunk that the shard does not hold.
EMPTY = 2**64 - 1


# Each chunk or shard (and each metadata file) is written to NAME.<32 hex>.partial
# beside it and renamed into place; a process killed before the rename, or
# while removing it after a failed write, leaves it behind.
PARTIAL = re.compile(r"\.[0-9a-f]{32}\.partial$")


def partial_name(path):
    """A new name beside `path` to write it under before the rename, as zarr names its own."""
    return f"{path}.{uuid.uuid4().hex}.partial"


def array_metadata_files(ngff_format):
    """How many files of metadata an array's folder holds: zarr.json in zarr
    3's format; .zarray in zarr 2's, and .zattrs as zarr 3 writes it."""
    return 1 if ZARR_FORMAT[ngff_format] == 3 else 1 + ZARR3


def format_refusal(ngff_format):
    """Why this interpreter cannot write `ngff_format`, or None where it can."""
    if ZARR_FORMAT[ngff_format] == 3 and not ZARR3:
        return (
            f"--format {ngff_format} needs zarr 3, which installs on CPython 3.11 and later; "
            f"run tarvex-volume with Python 3.11 or later, or give --format 0.4"
        )
    return None


def write_whole(root, key, data):
    """`data` stored at `key` under the folder `root`: written to a file beside
    it and renamed into place, so that no reader ever sees it cut short; the
    key's folders made one by one inside `root`, never `root` itself (an
    output removed or moved while the run writes it stays gone), and a
    failure the filesystem's own error, which a worker sends back whole."""
    folder = root
    try:
        for part in key.split("/")[:-1]:
            folder = os.path.join(folder, part)
            with contextlib.suppress(FileExistsError):
                os.mkdir(folder)
        path = os.path.join(root, key)
        partial = partial_name(path)
        try:
            with open(partial, "wb") as f:
                f.write(data)
            os.replace(partial, path)
        finally:
            with contextlib.suppress(FileNotFoundError):
                os.remove(partial)
    except FileNotFoundError:
        raise Refused(gone(root)) from None


def inner_edge(edge):
    """The inner chunk of a shard `edge` long (see shard_edge)."""
    if edge <= INNER_CHUNK_EDGE:
        return edge
    divisor = max(d for d in range(1, INNER_CHUNK_EDGE + 1) if edge % d == 0)
    return divisor if 2 * divisor >= INNER_CHUNK_EDGE else INNER_CHUNK_EDGE


def shard_edge(edge):
    """The shard that holds a block `edge` long whole: the block itself, in
    inner chunks that divide it; or, where none near INNER_CHUNK_EDGE does,
    rounded up to whole inner chunks. Only a block that spans its whole axis
    is cut so (the chunks chosen are whole inner chunks otherwise:
    memory.chunks_within's grain), so no shard holds two blocks."""
    inner = inner_edge(edge)
    return edge if edge % inner == 0 else -(-edge // inner) * inner


def grain(ngff_format):
    """What a run's chunk edges are whole multiples of, where longer: one inner chunk in 0.5."""
    return INNER_CHUNK_EDGE if ZARR_FORMAT[ngff_format] == 3 else 1


def written_chunks(array):
    """What one task writes whole of the array (a chunk in zarr's format 2, a
    shard in 3), each edge cut at the array's own."""
    return tuple(min(s, n) for s, n in zip(nodes.stored_shape(array), array.shape))


def chunk_folder(array):
    """The folder under which the array's stored keys nest, Z/Y/X (C/Z/Y/X of
    a picture's channels): the array's own in format 2, its c/ in 3."""
    root = os.path.join(store_root(array), array.path)
    return os.path.join(root, "c") if ZARR_FORMAT[format_of(array)] == 3 else root


def is_whole(array, path):
    """Whether the stored file at `path` of `array` is whole: a chunk, renamed
    into place once written, always is; a shard must end in its index, whose
    checksum holds and whose inner chunks all lie before it, which a shard
    cut short (a copy broken off, a crash before the disk had it) does not."""
    if ZARR_FORMAT[format_of(array)] == 2:
        return True
    inner = math.prod(s // c for s, c in zip(array.metadata.chunk_grid.chunk_shape, array.chunks))
    size = INDEX_BYTES_PER_CHUNK * inner + INDEX_CHECKSUM_BYTES
    with open(path, "rb") as f:
        length = f.seek(0, os.SEEK_END)
        if length < size:
            return False
        f.seek(length - size)
        tail = f.read()
    index, checksum = tail[:-INDEX_CHECKSUM_BYTES], tail[-INDEX_CHECKSUM_BYTES:]
    if google_crc32c.value(index).to_bytes(INDEX_CHECKSUM_BYTES, "little") != checksum:
        return False
    offsets, lengths = np.frombuffer(index, "<u8").reshape(-1, 2).T
    stored = offsets != EMPTY
    return bool(np.all(offsets[stored] + lengths[stored] <= length - size))


def format_of(node):
    """The NGFF format that a group or array of OUTPUT is written in."""
    return "0.5" if nodes.node_format(node) == 3 else "0.4"


def store_root(node):
    """The folder of the store that holds a group or array of OUTPUT."""
    return nodes.store_folder(node)


def metadata_names(ngff_format):
    """The files of zarr's metadata in each group's folder."""
    return ("zarr.json",) if ZARR_FORMAT[ngff_format] == 3 else (".zgroup", ".zattrs")


# What opening a group or an array that is not there raises.
NOT_FOUND = (
    zarr.errors.ArrayNotFoundError,
    zarr.errors.GroupNotFoundError,
    FileNotFoundError,
    NotADirectoryError,
    # zarr 2's store says so of a root that is gone since; by name, as zarr 3 has none.
    *(() if ZARR3 else (vars(zarr.errors)["FSPathExistNotDir"],)),
)


if ZARR3:
    import google_crc32c
    import numcodecs
    from zarr.codecs import BloscCodec, ZstdCodec
    from zarr.codecs.numcodecs import Zlib
    from zarr.storage import LocalStore

    class OutputStore(LocalStore):
        """zarr's local store, whose writes are write_whole's (zarr's own would
        make OUTPUT again, folders and all, had it been removed mid-run) and
        which never creates its root (a reader finds none: FileNotFoundError;
        a writer's is gone mid-run); `path` names its folder, as zarr 2's
        stores do, for what reports a stored file."""

        def __init__(self, root, *, read_only=False):
            # Absolute, as zarr 2's store makes it: a file it reports is found from anywhere.
            super().__init__(os.path.abspath(root), read_only=read_only)

        @property
        def path(self):
            return str(self.root)

        def _opened(self):
            if not self.root.is_dir():
                if self.read_only:
                    raise FileNotFoundError(str(self.root))
                raise Refused(gone(str(self.root)))
            self._is_open = True

        async def _open(self, *, mode=None):
            self._opened()

        async def _ensure_open(self):
            self._opened()

        def _ensure_open_sync(self):
            self._opened()

        async def _set(self, key, value, exclusive=False):
            self._check_writable()
            if exclusive and os.path.exists(os.path.join(self.root, key)):
                return
            write_whole(str(self.root), key, value.as_buffer_like())

        def set_sync(self, key, value):
            self._check_writable()
            write_whole(str(self.root), key, value.as_buffer_like())

        def with_read_only(self, read_only=False):
            return type(self)(self.root, read_only=read_only)

    def v3_codec(codec):
        """zarr 3's codec of a numcodecs one, of the same bytes."""
        if codec is None:
            return None
        if isinstance(codec, numcodecs.Blosc):
            shuffle = {0: "noshuffle", 1: "shuffle", 2: "bitshuffle"}[codec.shuffle]
            return BloscCodec(cname=codec.cname, clevel=codec.clevel, shuffle=shuffle, typesize=4)
        if isinstance(codec, numcodecs.Zstd):
            return ZstdCodec(level=codec.level)
        return Zlib(level=codec.level)

    def open_group(path, mode, ngff_format=None):
        """OUTPUT's group at `path`: read ("r"), written ("r+"), or made in
        `ngff_format` ("w-"), refused where a group or array is there already."""
        store = OutputStore(path, read_only=mode == "r")
        if mode == "w-":
            # zarr 3's "w-" refuses a folder that holds anything, the lock among it.
            return zarr.create_group(store, zarr_format=ZARR_FORMAT[ngff_format], overwrite=False)
        return zarr.open_group(store, mode=mode)

    def open_array(root, path):
        return zarr.open_array(OutputStore(root), mode="r+", path=path, config={"write_empty_chunks": True})

    def create_array(group, name, shape, chunks, dtype, fill, compressor):
        """An empty array of the group, in `chunks` (each one shard of
        inner chunks in format 3), compressed by the numcodecs `compressor`
        (None: not compressed)."""
        common = dict(shape=shape, dtype=dtype, fill_value=fill, config={"write_empty_chunks": True})
        if ZARR_FORMAT[format_of(group)] == 2:
            return group.create_array(
                name,
                chunks=chunks,
                compressors=compressor,
                chunk_key_encoding={"name": "v2", "separator": "/"},
                **common,
            )
        return group.create_array(
            name,
            chunks=tuple(inner_edge(c) for c in chunks),
            shards=tuple(shard_edge(c) for c in chunks),
            compressors=v3_codec(compressor),
            **common,
        )

else:
    from zarr.util import ensure_contiguous_ndarray_like

    # By name, as zarr 3 has no DirectoryStore for its types to find.
    DirectoryStore: Any = vars(zarr.storage)["DirectoryStore"]

    class OutputStore(DirectoryStore):  # type: ignore[no-redef]
        """zarr's directory store, whose writes are write_whole's: zarr's
        reports a chunk's folder that it could not make (on a full
        filesystem, say) as a KeyError of the chunk, and would make OUTPUT
        again, had it been removed mid-run."""

        def __setitem__(self, key, value):
            key = self._normalize_key(key)
            write_whole(self.path, key, ensure_contiguous_ndarray_like(value))

    def open_group(path, mode, ngff_format=None):
        return zarr.open_group(OutputStore(path), mode=mode)

    def open_array(root, path):
        return zarr.open_array(OutputStore(root), mode="r+", path=path, write_empty_chunks=True)

    def create_array(group, name, shape, chunks, dtype, fill, compressor):
        return group.create_dataset(
            name,
            shape=shape,
            chunks=chunks,
            dtype=dtype,
            fill_value=fill,
            write_empty_chunks=True,
            dimension_separator="/",
            compressor=compressor,
        )
