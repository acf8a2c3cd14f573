"""Blosc frames checked whole before they are decoded: blosc reads a frame
cut short past its end, so that it fails only at times and may decode to
garbage."""

import numcodecs.abc

BLOSC_HEADER_BYTES = 16


def frame_fault(buf):
    """What is wrong with the blosc frame `buf`, None where its length is the
    one its header gives."""
    frame = memoryview(buf).cast("B")
    # The header's bytes 12 to 15: the frame's whole length, little-endian.
    held = int.from_bytes(frame[12:16], "little") if frame.nbytes >= BLOSC_HEADER_BYTES else None
    if held == frame.nbytes:
        return None
    return f"its blosc frame is {frame.nbytes} bytes long, but its header gives {held}"


class WholeFrames(numcodecs.abc.Codec):
    """Blosc, but a frame whose length is not the one its header gives is
    refused before it is decoded."""

    codec_id = "tarvex-whole-blosc"  # never stored: the config is blosc's

    def __init__(self, blosc):
        self.blosc = blosc

    def decode(self, buf, out=None):
        fault = frame_fault(buf)
        if fault:
            raise ValueError(fault)
        return self.blosc.decode(buf, out)

    def encode(self, buf):
        return self.blosc.encode(buf)

    def get_config(self):
        return self.blosc.get_config()
