"""A zarr array or group opened, and its stored bytes read by key, by the zarr
the command has (zarr_versions.ZARR3): zarr2_nodes.py and zarr3_nodes.py give
the same functions, each in the terms of its own zarr. Everything that reads
zarr's stores or its internals does so through `nodes`."""

import json
import os

import numpy as np

from ..errors import Refused
from .zarr_versions import ZARR3

if ZARR3:
    from . import zarr3_nodes as nodes
else:
    from . import zarr2_nodes as nodes  # type: ignore[no-redef]

__all__ = ["nodes", "stored_keys", "stored_coords", "sound_grid", "unsound_grid"]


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


def sound_grid(what, folder):
    """Refuses the array metadata in `folder` where its shape or chunks are
    no grid, before zarr opens it: zarr 2 opens them unchecked, and zarr 3
    refuses or mends them each in its own words."""
    unsound_grid(what, *grid_as_written(folder))


def unsound_grid(what, file, shape, chunks):
    """Refuses a shape of other than whole numbers, or chunks of other than
    positive ones, that `file` of `what` gives; None where it gives none."""
    if file is None:
        return
    shape, chunks = ([*v] if isinstance(v, (list, tuple)) else [v] for v in (shape, chunks))
    whole = all(isinstance(n, int) and not isinstance(n, bool) for n in (*shape, *chunks))
    if not whole or len(shape) != len(chunks) or min(shape, default=0) < 0 or min(chunks, default=1) < 1:
        raise Refused(
            f"{what}: its {file} gives a shape {shape!r:.60} and chunks {chunks!r:.60}, not "
            f"a whole number of voxels per axis and a positive one per axis; mend its {file}"
        )


def grid_as_written(path):
    """The file, shape and chunks that the array metadata in folder `path`
    give as JSON, of a file this zarr reads (nodes.ARRAY_FILES): (None, None,
    None) where it holds none."""
    for file in nodes.ARRAY_FILES:
        try:
            with open(os.path.join(path, file), "rb") as f:
                meta = json.loads(f.read(1 << 20))
        except (OSError, ValueError):
            continue
        if not isinstance(meta, dict):
            continue
        if file == ".zarray":
            return file, meta.get("shape"), meta.get("chunks")
        grid = meta.get("chunk_grid")
        if meta.get("node_type") == "array" and isinstance(grid, dict) and grid.get("name") == "regular":
            configuration = grid.get("configuration")
            chunks = configuration.get("chunk_shape") if isinstance(configuration, dict) else None
            return file, meta.get("shape"), chunks
    return None, None, None
