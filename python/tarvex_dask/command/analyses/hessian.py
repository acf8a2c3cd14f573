"""--hessian: the Hessian's eigenvalues (and with --vectors its eigenvectors)
at each Gaussian width from SciPy's second derivatives, and the shape
measures over the scales (--measure), computed second from the stored
eigenvalues, since vesselness's c needs the largest S over the whole volume."""

import dataclasses
import math
import warnings
from typing import Optional

import dask

from ... import checks
from ... import scales as scale_space
from ...checks import SMALLEST_WIDTH_VOXELS
from ...entries import MODES, margin
from ...layout import (
    BEST_SCALE,
    EIGENVALUES,
    EIGENVECTORS,
    MEASURES_WRITTEN,
    RECORD_KEY,
    SCALES,
    SCALES_UNIT,
    UNITS,
    VESSELNESS_PARAMETERS,
    scale_labels,
)
from ...structure import MODE as TENSOR_MODE
from ..frozen import keyword_only
from .measures import add_measure_option, measures_of
from .settings import Settings
from .widths import TRUNCATE, check_width, each_once, one_unit, parse_sigma

TITLE = "the Hessian and its measures"
# What it computes, for --help.
SUMMARY = """\
--hessian SIGMA: the Hessian's eigenvalues from Gaussian second derivatives
of width SIGMA (OUTPUT/eigenvalue_largest, eigenvalue_middle,
eigenvalue_smallest), and with --vectors also their unit eigenvectors
(OUTPUT/eigenvector_largest_0 ... eigenvector_smallest_2, component r along
axis r). SIGMA is in voxels, or physical with a unit (--hessian 2mm): then
the Hessian is the physical one, its eigenvalues per unit squared and its
eigenvectors directions in space."""


# How the derivatives extend the volume past its edge where --mode is not given.
MODE = "reflect"

# Each measure's double temporaries, computed slab by slab in the workers'
# one thread (scales.SINGLE_THREAD_SLAB_VOXELS).
MEASURE_SLAB_BYTES = 8 * 2**20


def add_options(parser):
    group = parser.add_argument_group(TITLE, SUMMARY)
    group.add_argument(
        "--hessian",
        metavar="SIGMA",
        type=parse_sigma,
        action="append",
        help="compute the Hessian at this Gaussian width; give it again for each further scale, e.g. "
        "--hessian 1mm --hessian 2mm. One number or one per axis: "
        "in voxels (1.5, or 1.5,1.5,3), or physical with a unit (2mm, 0.8,0.8,2um; units: "
        f"{', '.join(UNITS)}), which needs the voxel size (from the file, or --voxel-size). A physical width "
        "gives the physical Hessian, per unit squared, also for anisotropic voxels; widths per axis in "
        "voxels do not: their derivatives stay per voxel squared. The smallest sensible width is "
        f"{SMALLEST_WIDTH_VOXELS} voxels along every axis, below which the sampled second derivative is "
        "none (a warning says so)",
    )
    group.add_argument(
        "--mode",
        choices=MODES,
        help="how the Gaussian derivatives extend the volume past its edge, as scipy.ndimage's "
        f"filters do (default: {MODE} for --hessian, {TENSOR_MODE} for --structure-tensor)",
    )
    group.add_argument(
        "--vectors", action="store_true", help="with --hessian, also write the nine eigenvector components"
    )
    add_measure_options(group)


def add_measure_options(group):
    """--measure and the options of its measures."""
    add_measure_option(group)
    group.add_argument(
        "--normalize",
        action="store_true",
        help="multiply each scale's Hessian by sigma squared (sigma in its unit), so that scales compare",
    )
    group.add_argument(
        "--alpha",
        type=float,
        default=0.5,
        help="vesselness: the weight of the plate-line ratio (default: 0.5)",
    )
    group.add_argument(
        "--beta", type=float, default=0.5, help="vesselness: the weight of the blob ratio (default: 0.5)"
    )
    group.add_argument(
        "--c",
        type=float,
        help="vesselness: the weight of the structure (default: half the largest S = sqrt(l1²+l2²+l3²) "
        "over the volume, inside the mask, at each scale); the c used at each scale is recorded in "
        "OUTPUT's attributes as tarvex.vesselness_parameters",
    )
    group.add_argument("--dark", action="store_true", help="vesselness: dark tubes on a bright background")


@keyword_only
@dataclasses.dataclass(frozen=True)
class Vesselness:
    """The options of vesselness; `c` None: half the largest S over the volume at each scale."""

    alpha: float = 0.5
    beta: float = 0.5
    c: Optional[float] = None
    dark: bool = False

    def record(self):
        return dataclasses.asdict(self)


@keyword_only
@dataclasses.dataclass(frozen=True)
class Hessian(Settings):
    """The Hessian that a run computes (no scales: not asked). `scales` holds
    each Gaussian width per axis, in `unit`, or else in voxels; `mode` is
    SciPy's boundary mode for the derivatives; `measures` are the shape
    measures written, maxima over the scales, and `eigenvalues` whether the
    eigenvalues are kept beside them."""

    RECORDED = {
        SCALES: "--hessian",
        SCALES_UNIT: "the unit of --hessian",
        "spacing": "the voxel size in that unit",
        "vectors": "--vectors",
        "mode": "--mode",
        MEASURES_WRITTEN: "--measure",
        "eigenvalues": "eigenvalues in --measure",
        "normalize": "--normalize",
        "vesselness": "--alpha, --beta, --c or --dark",
    }
    # It records the c that vesselness used at each scale.
    FOUND = (VESSELNESS_PARAMETERS,)
    WIDTHS = "--hessian"
    WIDTH_ENTRIES = {SCALES: SCALES_UNIT}

    scales: tuple = ()
    unit: Optional[str] = None
    vectors: bool = False
    mode: str = MODE
    measures: tuple = ()
    eigenvalues: bool = True
    normalize: bool = False
    vesselness: Vesselness = Vesselness()

    @property
    def asked(self):
        return bool(self.scales)

    def margin(self, spacing=None):
        """The widest scale's kernel radius per axis, in voxels."""
        return margin(self.scales, TRUNCATE, spacing)

    def eigen_names(self, index):
        """The eigen results of a scale, in the order of tarvex.hessian's outputs, as far as computed."""
        names = EIGENVALUES + (EIGENVECTORS if self.vectors else ())
        label = scale_labels(self.scales, self.unit)[index]
        return [name + label for name in names]

    def computed(self):
        """Each scale's eigen results, which the derivatives' pass stores."""
        return [name for index in range(len(self.scales)) for name in self.eigen_names(index)]

    def measured(self):
        """What the second pass computes from the stored eigenvalues."""
        return list(self.measures) + ([BEST_SCALE] if self.measures else [])

    def outputs(self):
        kept = [n for n in self.computed() if self.eigenvalues or not n.startswith("eigenvalue_")]
        return kept + self.measured()

    def record(self, spacing=None):
        return {
            SCALES: [list(s) for s in self.scales] if self.scales else None,
            SCALES_UNIT: self.unit,
            "spacing": list(spacing) if spacing else None,
            "vectors": bool(self.vectors),
            "mode": self.mode if self.scales else None,
            MEASURES_WRITTEN: list(self.measures),
            "eigenvalues": self.eigenvalues,
            "normalize": bool(self.normalize),
            "vesselness": self.vesselness.record() if "vesselness" in self.measures else None,
        }

    def working_bytes(self, wide, core):
        """Beside the block's input and results: one scale's three passes over
        the extended block and its six entries."""
        return 4 * (3 * wide + 6 * core) if self.scales else 0

    def measuring_bytes(self, core):
        """The second pass: each scale's three eigenvalues, the stacked measures
        with the best scale, and their temporaries."""
        if not self.measures:
            return 0
        return 4 * (3 * len(self.scales) + 2 * (len(self.measures) + 1)) * core + MEASURE_SLAB_BYTES

    def results(self, volume, spacing=None):
        """The lazy results of the derivatives' pass, in the order of computed()."""
        results = []
        with warnings.catch_warnings():
            # The front door has said them already, in the options' words.
            warnings.simplefilter("ignore", checks.WidthWarning)
            for index, sigma in enumerate(self.scales):
                kept = len(self.eigen_names(index))
                results += scale_space.eigen_at(volume, sigma, spacing, self.normalize, self.mode, kept=kept)
        return results

    def measures_of(self, stored, group, inside=None):
        """The lazy measures of the second pass, in the order of measured(),
        from each scale's eigenvalues as `stored(name)` reads them back; NaN
        where `inside` is False."""

        def eigenvalues():
            # Read afresh for each graph: the scheduler may still hold the keys
            # of one computed before, and warns of the same key with another task.
            scales = range(len(self.scales))
            return [[stored(name) for name in self.eigen_names(index)[:3]] for index in scales]

        # The local and batch workers are single-threaded.
        slab = scale_space.SINGLE_THREAD_SLAB_VOXELS
        cs = [self.vesselness.c] * len(self.scales)
        if "vesselness" in self.measures:
            cs = self.used_cs(group, eigenvalues(), slab)
        widths = [scale[0] for scale in self.scales]
        options = dict(alpha=self.vesselness.alpha, beta=self.vesselness.beta, dark=self.vesselness.dark)
        return scale_space.measured(
            eigenvalues(), self.measures, widths, cs, inside=inside, slab_voxels=slab, **options
        )

    def used_cs(self, group, eigenvalues, slab):
        """Vesselness's c at each scale, recorded in the output's record as
        `vesselness_parameters` before any measure is stored: --c, or half the
        largest S at each scale over the volume (NaN outside a mask left out),
        of the stored `eigenvalues`, `slab` voxels at a time. A resumed run
        takes the c that the run before it recorded, so that the chunks both
        measured share it."""
        record = group.attrs[RECORD_KEY]
        used = record.get(VESSELNESS_PARAMETERS)
        if used is not None:
            return [math.nan if c is None else c for c in used["c"]]
        cs = [self.vesselness.c] * len(self.scales)
        if self.vesselness.c is None:
            largest = dask.compute(*[scale_space.largest_strength(values, slab) for values in eigenvalues])
            cs = [0.5 * float(s) for s in largest]
        # JSON has no NaN: no voxel with a finite S (none inside) records null.
        said = [c if math.isfinite(c) else None for c in cs]
        options = self.vesselness
        used = dict(alpha=options.alpha, beta=options.beta, c=said, dark=options.dark)
        group.attrs[RECORD_KEY] = {**record, VESSELNESS_PARAMETERS: used}
        return cs

    def check_widths(self, spacing, shape, refuse):
        """Each scale's widths in voxels as the library checks them (widths.py)."""
        for scale in self.scales:
            check_width("--hessian", scale, self.unit, spacing, shape, refuse)

    def check_found(self, found, record, path):
        used = found.get(VESSELNESS_PARAMETERS)
        if used is not None and not has_sound_parameters(used, len(record[SCALES] or ())):
            raise SystemExit(
                f"{path} cannot be resumed: its record of vesselness_parameters is not what a run writes "
                f"(alpha, beta, dark and a c, number or null, per scale), so the c its stored chunks were "
                f"measured with is unknown; pass --overwrite to compute it afresh"
            )


def has_sound_parameters(used, scales):
    """Whether `used` is the record of vesselness_parameters of a run of `scales` scales."""
    if not (isinstance(used, dict) and isinstance(used.get("c"), list) and len(used["c"]) == scales):
        return False
    number = (int, float)
    return all(c is None or (isinstance(c, number) and not isinstance(c, bool)) for c in used["c"])


def scales_of(args, refuse):
    """The widths of --hessian, each per axis, and their one unit (None: voxels)."""
    unit = one_unit(args.hessian or [], "every --hessian needs", refuse)
    scales = tuple(tuple(s) for s, _ in args.hessian or [])
    each_once(scales, "a --hessian width is given twice; give each scale once", refuse)
    if args.vectors and not args.hessian:
        refuse("--vectors needs --hessian SIGMA")
    return scales, unit


def vesselness_of(args, measures, refuse):
    given = [o for o in ("alpha", "beta", "c", "dark") if getattr(args, o) not in (0.5, None, False)]
    if given and "vesselness" not in measures:
        refuse(f"--{given[0]} sets vesselness, which --measure does not name")
    try:
        checks.vesselness_options(None, args.alpha, args.beta, args.c, prefix="--")
    except ValueError as wrong:
        refuse(str(wrong))
    return Vesselness(alpha=args.alpha, beta=args.beta, c=args.c, dark=args.dark)


def settings_of(args, refuse):
    """The Hessian that the arguments ask for, its options checked together."""
    scales, unit = scales_of(args, refuse)
    measures = measures_of(args, "--hessian", refuse)
    if args.vectors and "vectors" not in measures:
        measures = (measures or ["eigenvalues"]) + ["vectors"]
    vesselness = vesselness_of(args, measures, refuse)
    if args.normalize and not args.hessian:
        refuse("--normalize needs --hessian SIGMA")
    return Hessian(
        scales=scales,
        unit=unit,
        vectors="vectors" in measures,
        mode=args.mode or MODE,
        measures=tuple(m for m in measures if m not in ("eigenvalues", "vectors")),
        eigenvalues=not measures or "eigenvalues" in measures,
        normalize=args.normalize,
        vesselness=vesselness,
    )
