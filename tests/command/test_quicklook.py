"""--quicklook's pictures: a NIfTI scan drawn as anatomy is read, whatever
order its file stores the axes in, with the directions at the panels' edges;
any other volume in array order, its axes named."""

import os
import subprocess
import warnings

import numpy as np
import pytest
import zarr

from processes import TARVEX_VOLUME
from tarvex_dask.command.formats.opening import open_input
from tarvex_dask.command.output.ngff import create_image
from tarvex_dask.command.request import InputRequest

# matplotlib 3.9 calls, as it is first imported, names that pyparsing 3.3
# deprecates: a warning of theirs, an error where the tests run with -W error.
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import matplotlib.image

    from tarvex_dask.command.quicklook import input_affine, quicklook_figure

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
    group = zarr.open_group(str(tmp_path / "out.zarr"), mode="w")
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
            "average",
            "average.png",
        ]
        pictures.append(matplotlib.image.imread(str(tmp_path / f"{name}.zarr" / "average.png")))
    assert pictures[0].shape[1] > 2 * pictures[0].shape[0] > 0
    assert np.array_equal(pictures[0], pictures[1])
