"""A zarr array or group opened, and its stored bytes read by key, by the zarr
the command has (zarr_versions.ZARR3): zarr2_nodes.py and zarr3_nodes.py give
the same functions, each in the terms of its own zarr. Everything that reads
zarr's stores or its internals does so through `nodes`."""

import numpy as np

from .zarr_versions import ZARR3

if ZARR3:
    from . import zarr3_nodes as nodes
else:
    from . import zarr2_nodes as nodes  # type: ignore[no-redef]

__all__ = ["nodes", "stored_keys", "stored_coords"]


def stored_grid(array):
    """How many chunks (or shards) the store holds along each axis, at most."""
    return tuple(-(-n // s) for n, s in zip(array.shape, nodes.stored_shape(array)))


def stored_keys(array):
    """The store key of every chunk (or shard) of `array`, in C order."""
    return [nodes.stored_key(array, coords) for coords in np.ndindex(*stored_grid(array))]


def stored_coords(array, block):
    """The grid coordinates of the chunk or shard that holds chunk `block`."""
    return tuple(b * c // s for b, c, s in zip(block, array.chunks, nodes.stored_shape(array)))


def attributes_file(node):
    """The file that holds a node's attributes: .zattrs, or zarr.json."""
    return ".zattrs" if nodes.node_format(node) == 2 else "zarr.json"


def array_file(array):
    """The file that holds an array's shape, chunks and codecs: .zarray, or zarr.json."""
    return ".zarray" if nodes.node_format(array) == 2 else "zarr.json"
