"""zarr nodes as zarr 2 reads them (CPython 3.9 and 3.10): its store keys,
its stored bytes and its codec of the chunks. zarr_nodes.py chooses this
module or zarr3_nodes.py, which give the same functions."""

import json
import os

import numcodecs
import zarr

from ..errors import Refused
from .frames import WholeFrames

FORMAT = 2


# The files that hold an array's shape and chunks, as this zarr reads them.
ARRAY_FILES = (".zarray",)


def open_node(where):
    """The array or group at `where`, a path or a store; a zarr 3 node,
    which zarr 2 would call nothing at all, refused as what it is."""
    if isinstance(where, str):
        zarr3_only(where, "INPUT")
    return zarr.open(where, mode="r")


def member(group, name, path):
    """The node `name` of `group`, whose path is `path`."""
    zarr3_only(os.path.join(path, name), f"the level {name} of")
    return group[name]


def zarr3_only(path, what):
    """Refuses a folder that holds zarr.json: a zarr 3 array or group."""
    try:
        with open(os.path.join(path, "zarr.json"), "rb") as f:
            meta = json.loads(f.read(1 << 20))
    except (OSError, ValueError):
        return
    attributes = meta.get("attributes") if isinstance(meta, dict) else None
    ome = attributes.get("ome") if isinstance(attributes, dict) else None
    version = ome.get("version") if isinstance(ome, dict) else None
    kind = (
        f"an NGFF {version:.10} image (zarr 3)"
        if isinstance(version, str)
        else "a zarr 3 "
        + ("array" if isinstance(meta, dict) and meta.get("node_type") == "array" else "group")
    )
    raise Refused(
        f"{what} {path} is {kind}, which this tarvex-volume's zarr 2 cannot read; run it under "
        f"CPython 3.11 or later, where it has zarr 3"
    )


def array_names(group):
    """The names of the arrays in `group`."""
    return sorted(group.array_keys())


def node_format(node):
    return FORMAT


def stored_shape(array):
    """The shape of what the store holds under one key: a chunk."""
    return tuple(array.chunks)


def stored_key(array, coords):
    """The store key, with the array's path, of the chunk at grid `coords`."""
    return array._chunk_key(tuple(coords))


def metadata_keys(array):
    prefix = f"{array.path}/" if array.path else ""
    return [prefix + ".zarray", prefix + ".zattrs"]


def read_stored(array, key):
    """The bytes stored under `key` in the array's store, None where there are none."""
    value = array.chunk_store.get(key)
    return None if value is None else bytes(value)


def store_folder(array):
    """The folder of the array's store on this file system, None for another store."""
    folder = getattr(array.chunk_store, "path", None)
    return folder if isinstance(folder, str) else None


def whole_frames(array):
    """`array`, its blosc frames checked whole as they are read (WholeFrames):
    numcodecs before 0.18 decodes a frame cut short, reading past its end."""
    if isinstance(array._compressor, numcodecs.Blosc):  # zarr 2's codec of the chunks
        array._compressor = WholeFrames(array._compressor)
    return array


def fill_value_recorded(array):
    return array.fill_value is not None


def new_array(path, **options):
    """A zarr 2 array written at `path`, which either zarr reads."""
    return zarr.open_array(path, mode="w", **options)
