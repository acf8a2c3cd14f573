"""Stored zarr chunks read safely: blosc frames checked whole before they are
decoded (frames.py), and a chunk or shard that does not decode named, with
how to mend it."""

import itertools
import os

from ..errors import Damaged, Refused, one_line
from .remote import remote_folder
from .zarr_nodes import nodes, stored_coords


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
        self.array = nodes.whole_frames(self.array)
        try:
            return self.array[index]
        except Refused as said:  # a URL's store that failed, said already
            # Without the client's error it was raised from: dask sends a
            # task's error to the scheduler with its context, and aiohttp's
            # (its headers) does not pickle.
            said.__context__ = None
            raise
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
            if isinstance(own, Refused):
                return own
            key = nodes.stored_key(array, stored_coords(array, coords))  # with the array's path
            store = remote_folder(array)
            what = f"array {array.path}" if array.path else "the zarr array"
            unit = "shard" if nodes.stored_shape(array) != tuple(array.chunks) else "chunk"
            # The chunk's file, which holds the array's path and the key: each said once.
            where = (
                f"{os.path.join(store, key)}: a {unit} of {what}"
                if store is not None
                else f"{unit} {key} of {what} {path}"
            )
            return Damaged(
                f"{where} cannot be decoded ({one_line(own)}); it is cut short or garbled: "
                f"{mend or INPUT_MENDED}"
            )
    return None
