"""What tarvex-volume's OUTPUT holds, as its writer (the command) and its
readers (the napari plugin, a user's script) both take it: the results'
names and each scale's label, the record of the run that wrote it, the
length units and NGFF's names for them, and the NIfTI files beside the images.

OUTPUT is a zarr group; each result is an OME-Zarr image OUTPUT/NAME, its
full resolution at OUTPUT/NAME/0; the group's attribute RECORD_KEY holds the
run's record; a result's NIfTI copy is OUTPUT/NAME.nii (or .nii.gz).

Plain data and small functions: the napari reader imports this module to
tell, cheaply, whether a path is an output.
"""

# The results, by analysis: the moving filters, the Hessian's eigenvalues and
# eigenvectors (component r along axis r), in the order of tarvex.hessian's
# outputs, and the shape measures with the width at which the first was largest.
FILTERS = ("average", "variance")
EIGENVALUES = ("eigenvalue_largest", "eigenvalue_middle", "eigenvalue_smallest")
EIGENVECTORS = tuple(
    f"eigenvector_{which}_{r}" for which in ("largest", "middle", "smallest") for r in range(3)
)
MEASURES = ("vesselness", "tube", "sheet", "blob")
BEST_SCALE = "best_scale"

# The structure tensor's measures: its direction (along a fibre) and normal
# (of a layer), three components each, component r along axis r; its
# anisotropy and shape measures, in [0, 1]; the direction's angles in
# degrees; the direction-encoded colour map, one uint8 image of three
# channels; and the tensor's eigenvalues, largest first.
DIRECTION = tuple(f"direction_{r}" for r in range(3))
NORMAL = tuple(f"normal_{r}" for r in range(3))
WEIGHTS = ("fractional_anisotropy", "layer_likeness", "fibre_likeness", "isotropy")
ANGLES = ("inclination", "azimuth")
COLOUR = "colour"
TENSOR_EIGENVALUES = tuple(f"tensor_{name}" for name in EIGENVALUES)
ORIENTATION_MEASURES = ("direction", "normal", *WEIGHTS, *ANGLES, COLOUR, "tensor_eigenvalues")


def widths_text(scale, separator="x"):
    """A scale's widths as written: one where every axis has it, else one per axis."""
    return separator.join(f"{w:g}" for w in (scale[:1] if len(set(scale)) == 1 else scale))


def scale_label(scale, unit=None):
    """The suffix of one scale's results among several: its width (or its
    widths per axis) and unit, as in eigenvalue_largest_1.5mm or
    eigenvalue_largest_1x1x2."""
    return f"_{widths_text(scale)}{unit or ''}"


def scale_labels(scales, unit=None):
    """Each scale's suffix: none for a single scale, whose results keep their plain names."""
    return [""] if len(scales) == 1 else [scale_label(tuple(scale), unit) for scale in scales]


# The run's record, a JSON object under this attribute of OUTPUT's group: what
# --resume compares, and what readers take the scales from.
RECORD_KEY = "tarvex"
# Its entries that readers use: whether every chunk of every result is
# stored, each scale's widths per axis and their unit (None: voxels), the
# measures written, and the parameters vesselness used at each scale.
COMPLETE = "complete"
SCALES = "hessian_sigma"
SCALES_UNIT = "hessian_unit"
MEASURES_WRITTEN = "measures"
VESSELNESS_PARAMETERS = "vesselness_parameters"


def record_of(attrs):
    """The record in a group's attributes (a mapping), or None where it holds none."""
    record = attrs.get(RECORD_KEY) if isinstance(attrs, dict) else None
    return record if isinstance(record, dict) else None


def scale_widths(record):
    """Each recorded scale's width along the first axis, as best_scale holds them."""
    scales = record.get(SCALES) or []
    if scales and not isinstance(scales[0], (list, tuple)):
        scales = [scales]
    return [float(s[0]) for s in scales]


# Lengths as powers of ten of a metre, by the short names that users give
# (µm is um), and NGFF's names for them, as UDUNITS-2 spells them out.
UNITS = {"m": 0, "cm": -2, "mm": -3, "um": -6, "µm": -6, "μm": -6, "nm": -9}
NGFF_UNITS = {"m": "meter", "cm": "centimeter", "mm": "millimeter", "um": "micrometer", "nm": "nanometer"}
# The other names that files and viewers give them: NGFF's, NIfTI's (as
# nibabel spells them) and napari's (pint's).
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
    """The short name of a length unit as files and viewers spell it, or None
    if it is not one (pixels, say, or NIfTI's "unknown")."""
    if not isinstance(name, str):
        return None
    name = name.strip()
    short = UNIT_NAMES.get(name.lower(), UNIT_NAMES.get(name, name))
    return short if short in UNITS and short not in ("µm", "μm") else None


def nifti_unit(name):
    """The short name of the unit of a NIfTI header's zooms (nibabel's name of
    it): mm where the header names no length unit, as tarvex-volume takes it."""
    return unit_of(name) or "mm"


def ngff_unit(name):
    """NGFF's name of a length unit given by any of its names, or None."""
    return NGFF_UNITS.get(unit_of(name))


# A NIfTI input's results are NIfTI too: compressed where it is.
NIFTI_SUFFIXES = (".nii", ".nii.gz")


def nifti_suffix(input_path):
    """A compressed NIfTI input gives compressed results, any other input plain ones."""
    return ".nii.gz" if input_path.lower().endswith(".nii.gz") else ".nii"


def nifti_name(path):
    """NAME of a file NAME.nii or NAME.nii.gz, or None."""
    for suffix in NIFTI_SUFFIXES[::-1]:
        if path.endswith(suffix) and len(path) > len(suffix):
            return path[: -len(suffix)]
    return None
