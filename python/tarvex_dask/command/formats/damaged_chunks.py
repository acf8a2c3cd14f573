"""Stored zarr chunks read safely: blosc frames checked whole before they are
decoded, and a chunk that does not decode named, with how to mend it."""

import itertools
import os

import numcodecs
import numcodecs.abc

from ..errors import Damaged, one_line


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
            what = f"array {array.path}" if array.path else "the zarr array"
            # The chunk's file, which holds the array's path and the key: each said once.
            where = (
                f"{os.path.join(store, key)}: a chunk of {what}"
                if isinstance(store, str)
                else f"chunk {key} of {what} {path}"
            )
            return Damaged(
                f"{where} cannot be decoded ({one_line(own)}); it is cut short or garbled: "
                f"{mend or INPUT_MENDED}"
            )
    return None
