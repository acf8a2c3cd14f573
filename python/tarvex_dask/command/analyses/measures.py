"""--measure NAMES, which the analyses share: one comma list of the names of
every analysis that has measures, each name its analysis's alone, so that
the list routes each to the analysis that computes it."""

import argparse

from ...layout import MEASURES, ORIENTATION_MEASURES

# By the analysis's option, the names it takes, in their order in --help.
OWNERS = {
    "--hessian": ("eigenvalues", "vectors", *MEASURES),
    "--structure-tensor": ORIENTATION_MEASURES,
}
NAMES = tuple(name for names in OWNERS.values() for name in names)


def parse_measures(text):
    names = [name.strip() for name in text.split(",")]
    if not names or any(name not in NAMES for name in names):
        raise argparse.ArgumentTypeError(f"expected a comma list of {', '.join(NAMES)}; got {text!r}")
    return list(dict.fromkeys(names))


def add_measure_option(group):
    group.add_argument(
        "--measure",
        metavar="NAMES",
        type=parse_measures,
        # Given again, its names add to the others': taking the last list
        # alone would drop measures asked for from a run reported complete.
        action="append",
        help="what the analyses give, one comma list for both (given again, the lists add up): "
        "of --hessian, eigenvalues (its default), "
        "vectors (as --vectors), vesselness, tube, sheet, blob. With several scales, eigenvalues and "
        "vectors are written per scale (eigenvalue_largest_1mm, ...), each measure is its largest value "
        "over the scales, and best_scale holds the width (along the first axis) at which the first "
        "measure listed was largest, NaN where it is 0 at every scale. Of --structure-tensor: "
        f"{', '.join(ORIENTATION_MEASURES)} (default: direction,fractional_anisotropy), per "
        "integration width",
    )


def measures_of(args, option, refuse):
    """The names of --measure that the analysis of `option` computes, in the
    order given; refused where the arguments do not ask for that analysis."""
    given = dict.fromkeys(name for names in args.measure or () for name in names)
    names = [name for name in given if name in OWNERS[option]]
    if names and not getattr(args, option[2:].replace("-", "_")):
        refuse(f"--measure {names[0]} needs {option} SIGMA")
    return names
