"""Lengths: the units that files and users name, and a voxel size in one of them."""

from typing import NamedTuple, Optional

# Lengths as powers of ten of a metre, by the names that files and users give them.
UNITS = {"m": 0, "cm": -2, "mm": -3, "um": -6, "µm": -6, "μm": -6, "nm": -9}
UNIT_NAMES = {
    "meter": "m",
    "metre": "m",
    "centimeter": "cm",
    "millimeter": "mm",
    "micrometer": "um",
    "micron": "um",
    "microns": "um",
    "µm": "um",
    "μm": "um",
    "nanometer": "nm",
}


def unit_of(name):
    """The short name of a length unit as files spell it, or None if it is not one."""
    if not isinstance(name, str):
        return None
    name = name.strip()
    short = UNIT_NAMES.get(name.lower(), UNIT_NAMES.get(name, name))
    return short if short in UNITS and short not in ("µm", "μm") else None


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
