"""--structure-tensor SIGMA with --integration RHO: the orientation of the
volume's structures from the structure tensor (the library's
orientation_measures), its measures (--measure) per integration width in
one pass, and, once they are stored, the distribution of the directions
over the volume (the library's orientation_distribution)."""

import argparse
import dataclasses
import sys
import warnings
from typing import Optional

import dask.array as da

from ... import checks
from ...directions import PLANES, single_threaded_measures
from ...distribution import orientation_distribution
from ...layout import COLOUR, DIRECTION, RECORD_KEY, UNITS, WEIGHTS, scale_labels, widths_text
from ...scales import SINGLE_THREAD_SLAB_VOXELS
from ...structure import MODE, checked_widths
from ..frozen import keyword_only
from ..output.distribution import NAME, write_distribution
from ..output.images import FLOAT, Image
from .measures import measures_of
from .settings import Settings
from .widths import TRUNCATE, check_width, each_once, one_unit, parse_sigma

TITLE = "the structure tensor and orientation"
# What it computes, for --help.
SUMMARY = """\
--structure-tensor SIGMA --integration RHO: the structure tensor of Gaussian
first derivatives of width SIGMA, averaged by a Gaussian of width RHO (give
--integration once per width), and from it the orientation of fibres and
layers (--measure): by default OUTPUT/direction_0, direction_1, direction_2
(the unit direction along a fibre, component r along axis r) and
fractional_anisotropy; with several RHO each name gets its width
(direction_0_4mm). Then OUTPUT/orientation_distribution.json and .csv: the
directions' histogram on the hemisphere in bins of equal area, their mean
tensor, principal direction and order parameter, per RHO."""

DEFAULT_MEASURES = ("direction", "fractional_anisotropy")
DEFAULT_WEIGHT = "fractional_anisotropy"
NO_WEIGHT = "none"

# The run's record: its entries, and what it found, the distribution.
SIGMA, RHOS, UNIT = "structure_tensor_sigma", "structure_tensor_integration", "structure_tensor_unit"
TENSOR_MODE, TENSOR_MEASURES, WEIGHT = "structure_tensor_mode", "structure_tensor_measures", "colour_weight"
DISTRIBUTION = NAME

# The colour map: red, green and blue, a channel axis before the volume's.
RGB = Image(dtype="uint8", channels=3)


def parse_weight(text):
    names = (*WEIGHTS, NO_WEIGHT)
    if text not in names:
        raise argparse.ArgumentTypeError(f"expected one of {', '.join(names)}; got {text!r}")
    return text


def add_options(parser):
    group = parser.add_argument_group(TITLE, SUMMARY)
    group.add_argument(
        "--structure-tensor",
        metavar="SIGMA",
        type=parse_sigma,
        action="append",
        help="the derivative width of the structure tensor, about the noise's scale: one number or one "
        "per axis, in voxels (1, or 1,1,2) or physical with a unit (0.5mm; units: "
        f"{', '.join(UNITS)}), which needs the voxel size; with a unit the directions are physical, also "
        "for anisotropic voxels",
    )
    group.add_argument(
        "--integration",
        metavar="RHO",
        type=parse_sigma,
        action="append",
        help="the width of the Gaussian average of the gradient's outer products, several times the "
        "structures' width, in the unit of --structure-tensor (or voxels); give it once per width, e.g. "
        "--integration 4 --integration 8: every width is computed in one pass",
    )
    group.add_argument(
        "--colour-weight",
        metavar="NAME",
        type=parse_weight,
        help=f"what weights the colour map (--measure colour) and the distribution's directions: "
        f"{', '.join(WEIGHTS)} or {NO_WEIGHT} (default: {DEFAULT_WEIGHT})",
    )


@keyword_only
@dataclasses.dataclass(frozen=True)
class StructureTensor(Settings):
    """The structure tensor that a run computes (no sigma: not asked).
    `sigma` and each of `rhos` are widths per axis in `unit`, or else in
    voxels; `measures` are written per integration width; `weight` weights
    the colour map and the distribution (None: every voxel 1)."""

    RECORDED = {
        SIGMA: "--structure-tensor",
        RHOS: "--integration",
        UNIT: "the unit of --structure-tensor",
        TENSOR_MODE: "--mode",
        TENSOR_MEASURES: "--measure",
        WEIGHT: "--colour-weight",
    }
    FOUND = (DISTRIBUTION,)
    WIDTHS = "--structure-tensor"
    WIDTH_ENTRIES = {SIGMA: UNIT, RHOS: UNIT}

    sigma: tuple = ()
    rhos: tuple = ()
    unit: Optional[str] = None
    mode: str = MODE
    measures: tuple = DEFAULT_MEASURES
    weight: Optional[str] = DEFAULT_WEIGHT

    @property
    def asked(self):
        return bool(self.sigma)

    def margin(self, spacing=None):
        """The derivative's radius plus the widest integration's, per axis, in voxels."""
        if not self.asked:
            return (0, 0, 0)
        return checked_widths(self.sigma, list(self.rhos), spacing, TRUNCATE)[0]

    def stored_measures(self):
        """The measures computed: those asked, and the direction and weight that the distribution reads."""
        return tuple(dict.fromkeys([*self.measures, "direction", *([self.weight] if self.weight else [])]))

    def names(self, measures, label):
        return [name + label for m in measures for name in ((COLOUR,) if m == COLOUR else PLANES[m])]

    def labels(self):
        return scale_labels(self.rhos, self.unit)

    def computed(self):
        return [name for label in self.labels() for name in self.names(self.stored_measures(), label)]

    def outputs(self):
        return [name for label in self.labels() for name in self.names(self.measures, label)]

    def image(self, name):
        if name not in [COLOUR + label for label in self.labels()]:
            return FLOAT
        by = f"weighted by {self.weight}" if self.weight else "at full brightness"
        said = (
            f"the direction's colour: red its component along axis 0, green along axis 1, blue along "
            f"axis 2, {by}; black where it has none (flat, or outside the mask)"
        )
        return dataclasses.replace(RGB, said=said)

    def record(self, spacing=None):
        """Nothing where not asked, so that the record of a run without it
        is what it was before this analysis (an earlier output resumes)."""
        if not self.asked:
            return {}
        return {
            SIGMA: list(self.sigma),
            RHOS: [list(rho) for rho in self.rhos],
            UNIT: self.unit,
            TENSOR_MODE: self.mode,
            TENSOR_MEASURES: list(self.measures),
            WEIGHT: self.weight or NO_WEIGHT,
        }

    def working_bytes(self, wide, core):
        """Beside the block's input and results: the three gradients, their
        six products and the passes between (each at most the extended
        block), the six entries and twelve eigen outputs of the chunk, the
        stacked planes of every width, and one slab's double temporaries."""
        if not self.asked:
            return 0
        # The library's float32 planes of one width (the colour's three among them).
        per_width = sum(len(PLANES[m]) for m in self.stored_measures())
        planes = per_width * len(self.rhos)
        # The measures of a slab in double, one width at a time: each plane
        # and about a dozen temporaries (the eigenvalues, the signed vectors).
        slab = min(core, SINGLE_THREAD_SLAB_VOXELS) * 8 * (per_width + 12)
        # A narrower width's copy of the products it reads, and each colour
        # map's three planes stacked in float32 and cast to uint8: without
        # them a worker of 400³ at four widths peaked 5% above its share.
        colours = len(self.rhos) if COLOUR in self.stored_measures() else 0
        transient = 4 * wide + 16 * colours * core
        return 4 * (13 * wide + (18 + planes) * core) + slab + transient

    def measuring_bytes(self, core):
        """The distribution's pass over the stored maps: a chunk's direction
        and weight read back, and some twenty double temporaries of its sums."""
        return (4 * 4 + 8 * 20) * core if self.asked else 0

    def results(self, volume, spacing=None):
        """The library's orientation_measures of `volume`, lazily, in the order of computed()."""
        if not self.asked:
            return []
        with warnings.catch_warnings():
            # The front door has said them already, in the options' words.
            warnings.simplefilter("ignore", checks.WidthWarning)
            found = single_threaded_measures(
                volume,
                self.sigma,
                list(self.rhos),
                self.stored_measures(),
                spacing,
                self.weight,
                self.mode,
                TRUNCATE,
            )
        results = []
        for index in range(len(self.rhos)):
            for name in self.names(self.stored_measures(), ""):
                result = found[f"{name}_{index}"]
                # The channels first, as OME-Zarr orders an image's axes.
                results.append(da.moveaxis(result, -1, 0) if name == COLOUR else result)
        return results

    def summary_files(self, quicklook):
        return [f"{DISTRIBUTION}.json", f"{DISTRIBUTION}.csv"] + (
            [f"{DISTRIBUTION}.png"] if quicklook else []
        )

    def summarise(self, stored, group, path, quicklook):
        """The distribution of the stored directions, weighted by the colour
        weight, per integration width: NaN voxels (outside the mask, flat) left out."""
        if not self.asked:
            return
        print(f"measuring the {DISTRIBUTION.replace('_', ' ')}", flush=True)
        found = []
        for label, rho in zip(self.labels(), self.rhos):
            direction = [stored(name + label) for name in DIRECTION]
            weight = stored(self.weight + label) if self.weight else None
            distribution = orientation_distribution(direction, weight)
            found.append({"integration": list(rho), "unit": self.unit, **distribution})
        said = write_distribution(found, path, self.weight, quicklook)
        group.attrs[RECORD_KEY] = {**group.attrs[RECORD_KEY], DISTRIBUTION: said}

    def check_widths(self, spacing, shape, refuse):
        """SIGMA and each RHO in voxels as the library checks them
        (widths.py), and each RHO narrower than SIGMA warned of."""
        if not self.asked:
            return
        check_width("--structure-tensor", self.sigma, self.unit, spacing, shape, refuse, order=1)
        for rho in self.rhos:
            check_width("--integration", rho, self.unit, spacing, shape, refuse, order=0)
        unit = self.unit or ""
        for rho in self.rhos:
            if any(r < s for r, s in zip(rho, self.sigma)):
                print(
                    f"warning: --integration {widths_text(rho, ',')}{unit} is narrower than "
                    f"--structure-tensor {widths_text(self.sigma, ',')}{unit} along an axis, so the tensor "
                    f"averages the gradient over less than the gradient's own width and its orientation "
                    f"follows the noise; give an integration width of at least the derivative's",
                    file=sys.stderr,
                    flush=True,
                )


def widths_of(args, refuse):
    """SIGMA and each RHO, per axis, and their one unit (None: voxels)."""
    if args.structure_tensor and len(args.structure_tensor) > 1:
        refuse(
            "--structure-tensor is given more than once; give one derivative width, which every "
            "--integration width shares"
        )
    given = list(args.structure_tensor or []) + list(args.integration or [])
    if args.integration and not args.structure_tensor:
        refuse("--integration needs --structure-tensor SIGMA")
    if args.structure_tensor and not args.integration:
        refuse(
            "--structure-tensor needs at least one --integration RHO, the width over which the gradient "
            "is averaged, several times the structures' width, e.g. --integration 4"
        )
    unit = one_unit(given, "--structure-tensor and every --integration need", refuse)
    rhos = tuple(tuple(rho) for rho, _ in args.integration or [])
    each_once(rhos, "an --integration width is given twice; give each width once", refuse)
    sigma = tuple(args.structure_tensor[0][0]) if args.structure_tensor else ()
    return sigma, rhos, unit


def settings_of(args, refuse):
    """The structure tensor that the arguments ask for, its options checked together."""
    sigma, rhos, unit = widths_of(args, refuse)
    measures = measures_of(args, "--structure-tensor", refuse) or list(DEFAULT_MEASURES)
    if args.colour_weight is not None and COLOUR not in measures:
        refuse(f"--colour-weight weights the colour map, which --measure does not name; add {COLOUR} to it")
    weight = args.colour_weight or DEFAULT_WEIGHT
    return StructureTensor(
        sigma=sigma,
        rhos=rhos,
        unit=unit,
        mode=args.mode or MODE,
        measures=tuple(measures),
        weight=None if weight == NO_WEIGHT else weight,
    )
