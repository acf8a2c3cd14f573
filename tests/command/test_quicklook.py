"""--quicklook's pictures: a NIfTI scan drawn as anatomy is read, whatever
order its file stores the axes in, with the directions at the panels' edges;
any other volume in array order, its axes named; each colour scale's limits
and what they clip, and best_scale's widths and NaN, said on the picture and
in its PNG's text."""

import os
import re
import subprocess
import warnings

import numpy as np
import pytest
import zarr

from on_disk import FORMAT_2
from processes import TARVEX_VOLUME
from tarvex_dask.command.formats.opening import open_input
from tarvex_dask.command.output.ngff import SERIES, create_image
from tarvex_dask.command.request import InputRequest
from tarvex_dask.layout import RECORD_KEY

# matplotlib 3.9 calls, as it is first imported, names that pyparsing 3.3
# deprecates: a warning of theirs, an error where the tests run with -W error.
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import matplotlib.image

    from tarvex_dask.command.quicklook import (
        input_affine,
        quicklook_figure,
        quicklook_picture,
        write_quicklook,
    )

pytestmark = [pytest.mark.pipeline]

# Along R, A and S: three lengths and three voxel sizes, so that no axis passes for another.
SHAPE, ZOOMS = (20, 24, 16), (1.0, 1.5, 2.0)
RAS = np.array([[1.0, 0, 0, -10], [0, 1.5, 0, -18], [0, 0, 2.0, -16], [0, 0, 0, 1]])
# Where the pictures must show each marker, in the neurological convention:
# (panel, marker value, top or bottom, left or right).
PLACES = [
    ("axial", 3.0, "top", "left"),  # left anterior: L on the left, A up
    ("coronal", 5.0, "top", "left"),  # left superior: L on the left, S up
    ("sagittal", 7.0, "top", "right"),  # anterior superior: A on the right, S up
]
ENDS = {"axial": "APLR", "coronal": "SILR", "sagittal": "SIPA", "maximum": "APLR"}


def anatomy():
    """A volume on RAS axes, 1 inside a box, and a marker on each middle plane
    in the patient's left, anterior and superior corner of that plane."""
    volume = np.zeros(SHAPE, np.float32)
    volume[3:-3, 3:-3, 3:-3] = 1.0
    x, y, z = (n // 2 for n in SHAPE)
    volume[4:7, 17:20, z] = 3.0  # axial plane: left (low x), anterior (high y)
    volume[4:7, y, 11:13] = 5.0  # coronal plane: left, superior (high z)
    volume[x, 17:20, 11:13] = 7.0  # sagittal plane: anterior, superior
    return volume


def stored_as(volume, affine, axes, flipped):
    """The same anatomy as a file would store it with its axes in another
    order: file axis a is volume axis axes[a], reversed where flipped[a]; and
    the affine that keeps every voxel where it was."""
    stored = np.transpose(volume, axes)
    index = np.zeros((4, 4))
    index[3, 3] = 1
    for a, (old, flip) in enumerate(zip(axes, flipped)):
        if flip:
            stored = np.flip(stored, a)
        index[old, a] = -1.0 if flip else 1.0
        index[old, 3] = volume.shape[old] - 1 if flip else 0
    return np.ascontiguousarray(stored), affine @ index


def image_of(volume, zooms, tmp_path, axes=("x", "y", "z")):
    """An OME-Zarr image of `volume`, as the command writes its results."""
    group = zarr.open_group(str(tmp_path / "out.zarr"), mode="w", **FORMAT_2)
    levels = create_image(group, "result", volume.shape, volume.shape, (zooms, "mm"), axes)
    levels[0][...] = volume
    return group["result"]


def panels(figure):
    return [plot for plot in figure.axes if plot.images]


def oblique(affine):
    turn = np.radians(12)
    rotation = np.eye(4)
    rotation[:2, :2] = [[np.cos(turn), -np.sin(turn)], [np.sin(turn), np.cos(turn)]]
    return rotation @ affine


STORAGES = {
    "RAS": ((0, 1, 2), (False, False, False), None),
    "LPS, as DICOM": ((0, 1, 2), (True, True, False), None),
    "LAS, flipped x": ((0, 1, 2), (True, False, False), None),
    "IRP, every axis moved": ((2, 0, 1), (True, False, True), None),
    "SPL": ((2, 1, 0), (False, True, True), None),
    "RAS, turned 12 degrees": ((0, 1, 2), (False, False, False), oblique),
}


@pytest.mark.parametrize("storage", STORAGES)
def test_a_scan_is_drawn_the_same_however_its_file_orders_the_axes(tmp_path, storage):
    axes, flipped, turn = STORAGES[storage]
    reference = quicklook_figure(image_of(anatomy(), ZOOMS, tmp_path / "ras"), RAS)
    volume, affine = stored_as(anatomy(), RAS, axes, flipped)
    affine = turn(affine) if turn else affine
    zooms = tuple(ZOOMS[a] for a in axes)
    figure = quicklook_figure(image_of(volume, zooms, tmp_path), affine)

    for drawn, expected in zip(panels(figure), panels(reference)):
        picture = drawn.images[0].get_array()
        assert np.array_equal(picture, expected.images[0].get_array()), drawn.get_title()
        assert drawn.get_aspect() == expected.get_aspect()
        assert drawn.get_title() == expected.get_title()
    # Each marker where the convention puts it, the directions at the edges,
    # and the picture saying which convention it is.
    by_name = {plot.get_title().split(",")[0].split()[0]: plot for plot in panels(figure)}
    assert sorted(by_name) == sorted(ENDS)
    for name, value, up, side in PLACES:
        rows, columns = np.nonzero(by_name[name].images[0].get_array() == value)
        height, width = by_name[name].images[0].get_array().shape
        assert rows.size and (rows.max() < height / 2 if up == "top" else rows.min() > height / 2), name
        assert columns.max() < width / 2 if side == "left" else columns.min() > width / 2, name
    for name, plot in by_name.items():
        assert "".join(text.get_text() for text in plot.texts) == ENDS[name], name
    title = " ".join(text.get_text() for text in figure.texts)
    assert "neurological convention: the patient's left on the picture's left" in title
    assert "voxels of 1 (L-R) x 1.5 (P-A) x 2 (I-S) millimeter" in title
    assert ("oblique" in title) == (turn is not None)
    # The physical aspect: a pixel of the axial panel is 1.5 mm high (A) and 1 mm wide (R).
    assert by_name["axial"].get_aspect() == 1.5 and by_name["sagittal"].get_aspect() == 2.0 / 1.5


def test_any_other_volume_is_drawn_in_array_order_with_its_axes_named(tmp_path):
    volume = anatomy()
    figure = quicklook_figure(image_of(volume, ZOOMS, tmp_path, axes=("z", "y", "x")))
    drawn = panels(figure)
    middle = [n // 2 for n in SHAPE]
    expected = [volume[middle[0]], volume[:, middle[1]], volume[:, :, middle[2]], volume.max(axis=0)]
    for plot, picture in zip(drawn, expected):
        assert np.array_equal(plot.images[0].get_array(), picture)
        assert len(plot.texts) == 0
    assert [p.get_title() for p in drawn] == [
        "axis 0 (z) = 10 (middle)",
        "axis 1 (y) = 12 (middle)",
        "axis 2 (x) = 8 (middle)",
        "maximum along axis 0 (z)",
    ]
    assert [(p.get_ylabel(), p.get_xlabel()) for p in drawn[:3]] == [
        ("axis 1 (y)", "axis 2 (x)"),
        ("axis 0 (z)", "axis 2 (x)"),
        ("axis 0 (z)", "axis 1 (y)"),
    ]
    assert drawn[0].get_aspect() == 1.5 / 2.0 and drawn[2].get_aspect() == 1.0 / 1.5
    assert "in array order" in " ".join(text.get_text() for text in figure.texts)


def test_only_a_nifti_scan_that_records_its_orientation_is_turned(tmp_path):
    import nibabel
    import tifffile

    volume = anatomy()
    cases = {}
    nibabel.save(nibabel.Nifti1Image(volume, RAS), str(tmp_path / "scan.nii.gz"))
    cases["scan.nii.gz"] = ((), RAS)
    unknown = nibabel.Nifti1Image(volume, RAS)
    unknown.set_sform(None, 0)
    unknown.set_qform(None, 0)
    nibabel.save(unknown, str(tmp_path / "unknown.nii"))
    cases["unknown.nii"] = ((), None)
    nibabel.save(nibabel.Nifti1Image(np.stack([volume, volume], -1), RAS), str(tmp_path / "series.nii"))
    cases["series.nii"] = ((("t", 1),), RAS)
    tifffile.imwrite(tmp_path / "scan.tif", volume)
    cases["scan.tif"] = ((), None)
    for name, (select, expected) in cases.items():
        path = str(tmp_path / name)
        request = InputRequest(path=path, select=select, source=open_input(path, select=select))
        affine = input_affine(request)
        assert (affine is None) == (expected is None), name
        assert expected is None or np.allclose(affine, expected), name
    synthetic = InputRequest(path=str(tmp_path / "new.zarr"), make_shape=(8, 8, 8))
    assert input_affine(synthetic) is None


def test_the_command_draws_one_picture_of_a_scan_stored_either_way(tmp_path):
    import nibabel

    # Integers, whose 3³ averages are exact in any order of summing.
    pictures = []
    for name, (axes, flipped) in {
        "ras": ((0, 1, 2), (False,) * 3),
        "irp": ((2, 0, 1), (True, False, True)),
    }.items():
        volume, affine = stored_as(anatomy(), RAS, axes, flipped)
        nibabel.save(nibabel.Nifti1Image(volume, affine), str(tmp_path / f"{name}.nii"))
        done = subprocess.run(
            [
                TARVEX_VOLUME,
                "--workers",
                "1",
                "--filter",
                "average",
                "--quicklook",
                f"{name}.nii",
                f"{name}.zarr",
            ],
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=300,
        )
        assert done.returncode == 0, done.stderr
        assert sorted(os.listdir(tmp_path / f"{name}.zarr")) == [
            ".zattrs",
            ".zgroup",
            SERIES,
            "average",
            "average.png",
        ]
        pictures.append(matplotlib.image.imread(str(tmp_path / f"{name}.zarr" / "average.png")))
    assert pictures[0].shape[1] > 2 * pictures[0].shape[0] > 0
    assert np.array_equal(pictures[0], pictures[1])


def output_of(volume, name, tmp_path, record=None):
    """An output holding `volume` as the result `name`, with the run's record."""
    group = zarr.open_group(str(tmp_path / "out.zarr"), mode="w", **FORMAT_2)
    levels = create_image(group, name, volume.shape, volume.shape, ((1.0, 1.0, 1.0), "mm"), ("z", "y", "x"))
    levels[0][...] = volume
    if record is not None:
        group.attrs[RECORD_KEY] = record
    return group[name]


def png_text(image, tmp_path):
    path = tmp_path / "picture.png"
    write_quicklook(image, str(path))
    from PIL import Image

    with Image.open(path) as picture:
        return picture.text


def skewed(rng):
    """Mostly small values and a few far brighter ones: a colour scale to
    their maximum would leave the picture dark."""
    volume = rng.random((20, 24, 16)).astype(np.float32) * 0.2
    volume[rng.random(volume.shape) < 0.005] = 0.6
    return volume


def background(rng):
    volume = skewed(rng)
    volume[:, :6] = np.nan
    return volume


# Each volume with the record's background, and what its NaN must be said to be.
VOLUMES = {
    "few bright voxels": (skewed, None, None),
    "signed": (lambda rng: rng.standard_normal((20, 24, 16)).astype(np.float32) - 0.5, None, None),
    "constant": (lambda rng: np.full((20, 24, 16), 0.25, np.float32), None, None),
    "background below": (background, {"background_below": 0.1}, "the input below 0.1 (--background-below)"),
    "outside a mask": (background, {"mask": "/data/mask.nii"}, "outside the mask (--mask)"),
    "NaN input": (background, None, "a NaN of the input"),
    "infinities": (lambda rng: np.where(rng.random((20, 24, 16)) < 0.1, np.inf, skewed(rng)), None, None),
}


@pytest.mark.parametrize("case", VOLUMES)
def test_each_colour_scale_states_its_limits_and_what_it_clips(tmp_path, case):
    make, mask, meaning = VOLUMES[case]
    volume = make(np.random.default_rng(7))
    image = output_of(volume, "vesselness", tmp_path, {"mask": mask})
    figure, text = quicklook_picture(image)
    drawn = panels(figure)
    projection = np.fmax.reduce(volume, axis=0)
    statements = text["Colour scale"].splitlines()
    assert [s.split(":")[0] for s in statements] == ["slices", "projection"]
    for plots, values, statement in (
        (drawn[:3], volume, statements[0]),
        (drawn[3:], projection, statements[1]),
    ):
        finite = values[np.isfinite(values)].astype(np.float64)
        low, high = np.percentile(finite, [1, 99])
        if low < 0 < high:
            low, high = -max(-low, high), max(-low, high)
        if low == high:
            low, high = low - 0.5, high + 0.5
        for plot in plots:
            assert plot.images[0].get_clim() == pytest.approx((low, high), rel=1e-12)
        assert f"colours {low:.3g} to {high:.3g}" in statement
        # Of the values drawn in colour, infinities among them.
        present = values[~np.isnan(values)]
        below, above = np.mean(present < low), np.mean(present > high)
        clipped = [f"{below * 100:.2g}% of them below, down to {present.min():.3g}"] * bool(below)
        clipped += [f"{above * 100:.2g}% of them above, up to {present.max():.3g}"] * bool(above)
        assert statement.endswith(
            f"clipped to the end colours: {' and '.join(clipped)}" if clipped else "nothing clipped"
        )
        # One bar for the panels that share the scale, with an arrow at each end that clips.
        (bar,) = [plot.images[0].colorbar for plot in plots if plot.images[0].colorbar]
        arrows = {(False, False): "neither", (True, False): "min", (False, True): "max", (True, True): "both"}
        assert bar.extend == arrows[bool(below), bool(above)]
        assert not re.search(r"\b0(\.0+)?% of them", statement)
        assert bar.ax.get_ylabel().startswith(f"{statement.split(':')[0]}: {low:.3g} to {high:.3g}")
    # NaN, drawn white, named by what it stands for; nothing named where there is none.
    legend = [t.get_text() for t in figure.legends[0].get_texts()]
    assert len(legend) == int(meaning is not None)
    assert not legend or legend[0].startswith("NaN (white): ") and meaning in legend[0]
    assert text.get("Legend", "") == "\n".join(legend)
    # The PNG says what the picture says.
    saved = png_text(image, tmp_path)
    assert {key: saved.get(key) for key in text} == text


def sizes(widths_found):
    """best_scale over a volume: a slab per width found, and NaN (no width
    best, or background) in the last."""
    volume = np.full((20, 24, 16), np.nan, np.float32)
    for index, width in enumerate(widths_found):
        volume[:, :, 3 * index : 3 * index + 3] = width
    volume[::2, ::3, :6] = widths_found[-1]
    return volume


# The widths the record gives, their unit, and those best somewhere.
WIDTHS = {
    "three widths in mm": ([1.0, 2.0, 4.0], "mm", [1.0, 2.0, 4.0]),
    "a width best nowhere": ([1.0, 2.0, 4.0], "mm", [1.0, 4.0]),
    "one width, in voxels": ([1.5], None, [1.5]),
}


@pytest.mark.parametrize("case", WIDTHS)
def test_best_scale_is_one_flat_colour_per_width_with_its_legend_and_no_projection(tmp_path, case):
    widths, unit, found = WIDTHS[case]
    volume = sizes(found)
    record = {
        "hessian_sigma": [[w] * 3 for w in widths],
        "hessian_unit": unit,
        "measures": ["tube", "vesselness"],
        "mask": {"background_below": 0.1},
    }
    figure, text = quicklook_picture(output_of(volume, "best_scale", tmp_path, record))
    (legend,) = figure.legends
    labels = [t.get_text() for t in legend.get_texts()]
    assert labels[:-1] == [f"{w:g} {unit or 'voxels'}" for w in widths]
    assert labels[-1].startswith(
        "NaN (white): no width is best, tube being 0 at every width; or the background"
    )
    swatches = [tuple(patch.get_facecolor()) for patch in legend.get_patches()]
    assert len(set(swatches)) == len(swatches) and swatches[-1] == (1.0, 1.0, 1.0, 1.0)
    # Every voxel in its width's swatch, NaN white; a slice in place of each projection.
    drawn = panels(figure)
    assert len(drawn) == 3 and not any(plot.get_title().startswith("maximum") for plot in drawn)
    for plot in drawn:
        picture = plot.images[0].get_array()
        colours = plot.images[0].to_rgba(picture)
        values = np.ma.filled(picture.astype(np.float64), np.nan)
        for width, swatch in zip([*widths, np.nan], swatches):
            at = np.isnan(values) if np.isnan(width) else values == width
            assert np.array_equal(colours[at], np.tile(swatch, (np.count_nonzero(at), 1))), (
                width,
                plot.get_title(),
            )
    # The bars: each width's share of the voxels, and NaN's.
    (bars,) = [plot for plot in figure.axes if plot.patches]
    shares = [np.mean(volume == w) for w in widths] + [np.mean(np.isnan(volume))]
    assert [bar.get_height() for bar in bars.patches] == pytest.approx(shares, abs=0)
    assert [t.get_text() for t in bars.get_xticklabels()] == labels[:-1] + ["NaN"]
    assert text["Legend"] == "\n".join(labels)
    assert "best_scale: the width at which tube is largest" in text["Colour scale"]


@pytest.mark.parametrize("name", ["vesselness", "best_scale"])
def test_a_result_without_a_finite_value_is_drawn_and_says_so(tmp_path, name):
    # A mask that leaves nothing, say: every voxel NaN.
    volume = np.full((8, 8, 8), np.nan, np.float32)
    record = {"hessian_sigma": [[2.0] * 3], "hessian_unit": "um", "measures": ["blob"], "mask": None}
    text = png_text(output_of(volume, name, tmp_path, record), tmp_path)
    assert text["Legend"].splitlines()[-1].startswith("NaN (white): ")
    if name == "best_scale":
        assert text["Legend"].splitlines()[0] == "2 um"
    else:
        assert text["Colour scale"].splitlines() == [
            "slices: colours 0 to 1, the volume's values holding no finite one; nothing clipped",
            "projection: colours 0 to 1, the projection's values holding no finite one; nothing clipped",
        ]
