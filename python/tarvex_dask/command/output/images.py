"""What one result's arrays in OUTPUT hold, as its analysis declares it:
a float32 volume, or a picture of a few uint8 channels."""

import dataclasses
from typing import Optional


@dataclasses.dataclass(frozen=True)
class Image:
    """What one result's arrays hold: their dtype and, for a picture, a first
    axis of `channels` (RGB: 3) before the volume's axes, and what its
    colours stand for, as its picture says (`said`); missing chunks read as
    `fill` (NaN in a float result: never a plausible value)."""

    dtype: str = "float32"
    channels: Optional[int] = None
    said: str = ""

    @property
    def fill(self):
        return float("nan") if self.dtype.startswith("float") else 0

    def shape(self, shape):
        """The array's shape for a volume of `shape`."""
        return ((self.channels,) if self.channels else ()) + tuple(shape)


FLOAT = Image()
