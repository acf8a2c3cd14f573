"""zarr nodes as zarr 3 reads them (CPython 3.11 and later), zarr 2's and
zarr 3's alike: their store keys, their stored bytes (a chunk, or a shard of
chunks) read through the store. zarr_nodes.py chooses this module or
zarr2_nodes.py, which give the same functions."""

import copy
import os

import numcodecs
import zarr
from zarr.codecs import BloscCodec, ShardingCodec
from zarr.core.array import AsyncArray
from zarr.core.buffer import default_buffer_prototype
from zarr.core.sync import sync

from .frames import frame_fault

# The files that hold an array's shape and chunks, as this zarr reads them.
ARRAY_FILES = (".zarray", "zarr.json")


def open_node(where):
    """The array or group at `where`, a path or a store; a path made
    absolute, as zarr 2's DirectoryStore makes it, for workers whose working
    directory is another (the array pickles as its store)."""
    return zarr.open(os.path.abspath(where) if isinstance(where, str) else where, mode="r")


def member(group, name, path):
    """The node `name` of `group`, whose path is `path`."""
    return group[name]


def array_names(group):
    """The names of the arrays in `group`, those whose metadata zarr cannot
    parse among them: zarr 3 parses each to tell, and fails on such a one."""
    try:
        return sorted(group.array_keys())
    except Exception:  # metadata of another writer's making: zarr raises anything
        prefix = f"{group.path}/" if group.path else ""

        async def members():
            return [name async for name in group.store.list_dir(group.path)]

        def is_array(name):
            return any(sync(group.store.exists(f"{prefix}{name}/{key}")) for key in (".zarray", "zarr.json"))

        return sorted(name for name in sync(members()) if is_array(name))


def node_format(node):
    """2 for a node of .zarray, .zgroup and .zattrs, 3 for one of zarr.json."""
    return node.metadata.zarr_format


def stored_shape(array):
    """The shape of what the store holds under one key: a shard, or a chunk."""
    return tuple(array.shards or array.chunks)


def stored_key(array, coords):
    """The store key, with the array's path, of the chunk or shard at grid `coords`."""
    prefix = f"{array.path}/" if array.path else ""
    return prefix + array.metadata.encode_chunk_key(tuple(coords))


def metadata_keys(array):
    prefix = f"{array.path}/" if array.path else ""
    return [prefix + key for key in ((".zarray", ".zattrs") if node_format(array) == 2 else ("zarr.json",))]


def read_stored(array, key):
    """The bytes stored under `key` in the array's store, None where there are none."""
    value = sync(array.store.get(key, prototype=default_buffer_prototype()))
    return None if value is None else value.to_bytes()


def store_folder(array):
    """The folder of the array's store on this file system, None for another store."""
    root = getattr(array.store, "root", None)
    return None if root is None else str(root)


def whole_frames(array):
    """`array`, its blosc frames checked whole as they are read, those of a
    zarr 2 array's compressor and of a zarr 3 array's codecs, within shards
    too: numcodecs before 0.18 decodes a frame cut short, reading past its end."""
    metadata = copy.copy(array.metadata)
    if metadata.zarr_format == 2:
        if type(metadata.compressor) is not numcodecs.Blosc:
            return array
        config = {k: v for k, v in metadata.compressor.get_config().items() if k != "id"}
        object.__setattr__(metadata, "compressor", WholeBlosc(**config))
    else:
        codecs = tuple(map(checked, metadata.codecs))
        if codecs == metadata.codecs:
            return array
        object.__setattr__(metadata, "codecs", codecs)
    return zarr.Array(AsyncArray(metadata, array.store_path, array.async_array.config))


def checked(codec):
    """`codec`, blosc's as WholeBloscCodec, a shard's blosc within it too."""
    if type(codec) is BloscCodec:
        whole = copy.copy(codec)
        object.__setattr__(whole, "__class__", WholeBloscCodec)
        return whole
    if isinstance(codec, ShardingCodec):
        inner = tuple(map(checked, codec.codecs))
        if inner == codec.codecs:
            return codec
        whole = copy.copy(codec)
        object.__setattr__(whole, "codecs", inner)
        return whole
    return codec


def refuse_cut(buf):
    fault = frame_fault(buf)
    if fault:
        raise ValueError(fault)


class WholeBlosc(numcodecs.Blosc):
    """zarr 2's blosc compressor, a frame checked whole before it is decoded."""

    def decode(self, buf, out=None):
        refuse_cut(buf)
        return super().decode(buf, out)


class WholeBloscCodec(BloscCodec):
    """zarr 3's blosc codec, a frame checked whole before it is decoded."""

    async def _decode_single(self, chunk_bytes, chunk_spec):
        refuse_cut(chunk_bytes.as_numpy_array())
        return await super()._decode_single(chunk_bytes, chunk_spec)

    def _decode_sync(self, chunk_bytes, chunk_spec):  # zarr 3.5's synchronous path
        refuse_cut(chunk_bytes.as_numpy_array())
        return super()._decode_sync(chunk_bytes, chunk_spec)


def new_array(path, **options):
    """A zarr 2 array written at `path`, which either zarr reads."""
    return zarr.open_array(os.path.abspath(path), mode="w", zarr_format=2, **options)
