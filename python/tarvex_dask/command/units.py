"""A voxel size in a length unit."""

from typing import NamedTuple, Optional

from ..layout import UNITS


class VoxelSize(NamedTuple):
    """A voxel's size along each axis of a volume, in `unit` (None: a file
    that records sizes without naming their unit)."""

    sizes: tuple
    unit: Optional[str]

    def in_unit(self, unit):
        """The sizes in `unit`; sizes without a unit are taken to be in it."""
        # By a power of ten, which doubles hold exactly: each size is then the
        # double nearest its decimal value in the new unit (500 um is 0.5 mm).
        shift = UNITS[self.unit] - UNITS[unit] if self.unit else 0
        return tuple(v * 10**shift if shift >= 0 else v / 10**-shift for v in self.sizes)

    def describe(self):
        return f"voxels of {' x '.join(f'{v:g}' for v in self.sizes)} {self.unit or '(no unit)'}"
