"""--filter: tarvex's moving average and variance with a kernel of ones, the
results OUTPUT/average and OUTPUT/variance."""

import argparse
import dataclasses

import numpy as np

from ... import checks, moving
from ...layout import FILTERS
from ..arguments import parse_shape
from ..frozen import keyword_only
from .settings import Settings

TITLE = "the moving filters"
# What it computes, for --help.
SUMMARY = """\
--filter average,variance: tarvex_dask.average and/or tarvex_dask.variance
with a kernel of ones (arrays OUTPUT/average, OUTPUT/variance)."""


def parse_filters(text):
    names = text.split(",")
    if any(name not in FILTERS for name in names):
        raise argparse.ArgumentTypeError(f"expected average, variance or average,variance; got {text!r}")
    return list(dict.fromkeys(names))


def parse_kernel(text):
    shape = parse_shape(text)
    if any(n % 2 == 0 for n in shape):
        raise argparse.ArgumentTypeError(f"kernel extents must be odd (1, 3, 5, ...); got {text!r}")
    return shape


def add_options(parser):
    group = parser.add_argument_group(TITLE, SUMMARY)
    group.add_argument(
        "--filter",
        metavar="NAMES",
        type=parse_filters,
        help="average, variance or average,variance: the moving filters (this, --hessian or both is "
        "needed); all results share one read of the input",
    )
    group.add_argument(
        "--kernel",
        metavar="SHAPE",
        type=parse_kernel,
        default=(3, 3, 3),
        help="odd extents of the filters' kernel of ones (default: 3,3,3)",
    )


@keyword_only
@dataclasses.dataclass(frozen=True)
class Filters(Settings):
    """The moving filters a run computes (none: not asked) and their kernel's extents."""

    RECORDED = {"filters": "--filter", "kernel": "--kernel"}

    names: tuple = ()
    kernel: tuple = (3, 3, 3)

    @property
    def asked(self):
        return bool(self.names)

    def margin(self, spacing=None):
        """Half the kernel per axis: each voxel's whole window."""
        return tuple(k // 2 for k in self.kernel) if self.names else (0, 0, 0)

    def computed(self):
        return list(self.names)

    def record(self, spacing=None):
        return {"filters": list(self.names), "kernel": list(self.kernel)}

    def working_bytes(self, wide, core):
        """Beside the block's input and results: one filter's extended output."""
        return 4 * wide if self.names else 0

    def check_widths(self, spacing, shape, refuse):
        """A kernel longer than the volume leaves no voxel its window: the
        library warns of it, and a run of it would store nothing but zeros."""
        beyond = self.names and checks.kernel_beyond("--kernel", self.kernel, shape)
        if beyond:
            refuse(beyond.replace("(initial, or zero)", "(zero)"))

    def results(self, volume, spacing=None):
        """The lazy results, in the order of computed()."""
        kernel = np.ones(self.kernel, np.float32)
        return [getattr(moving, name)(volume, kernel) for name in self.names]


def settings_of(args, refuse):
    """The moving filters that the arguments ask for."""
    return Filters(names=tuple(args.filter or ()), kernel=tuple(args.kernel))
