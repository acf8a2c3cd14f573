"""NIfTI headers of a damaged or foreign writer's making: the volume read
where the header describes one, else one line that names the file."""

import math

import numpy as np
import pytest

from tarvex_dask.command.errors import Refused
from tarvex_dask.command.formats.opening import open_input

pytestmark = [pytest.mark.pipeline]


def scan(path, **fields):
    """A 3-D float32 NIfTI file, its header's `fields` then set as they are
    (nibabel's writer would mend some of them)."""
    import nibabel

    nibabel.save(nibabel.Nifti1Image(np.zeros((3, 4, 5), np.float32), np.eye(4)), str(path))
    with open(path, "rb") as f:
        header = nibabel.Nifti1Header.from_fileobj(f)
    for key, value in fields.items():
        header[key] = value
    with open(path, "r+b") as f:
        f.write(header.binaryblock)
    return str(path)


@pytest.mark.parametrize(
    "fields, unit",
    [
        ({}, "mm"),
        (dict(xyzt_units=3), "um"),
        # Codes that name no unit (the fuzz's first find: nibabel's lookup raised KeyError).
        (dict(xyzt_units=66), "mm"),
        (dict(xyzt_units=7), "mm"),
    ],
)
def test_the_unit_code_gives_the_voxel_sizes_unit_or_none(tmp_path, fields, unit):
    source = open_input(scan(tmp_path / "scan.nii", **fields))
    assert source.shape == (3, 4, 5) and source.voxel_size.unit == unit


@pytest.mark.parametrize(
    "fields, message",
    [
        (
            dict(dim=[3, 3, -4, 5, 1, 1, 1, 1]),
            "its header is damaged: it describes voxels of shape (3, -4, 5)",
        ),
        (dict(vox_offset=-4.0), "nibabel can read: HeaderDataError: vox offset -4 too low"),
        (dict(vox_offset=math.nan), "is not a NIfTI file nibabel can read: "),
        (dict(datatype=999), "is not a NIfTI file nibabel can read: "),
        (
            dict(dim=[3, 30, 40, 50, 1, 1, 1, 1]),
            "is cut short: its header describes (30, 40, 50) float32 voxels",
        ),
    ],
)
def test_a_header_that_describes_no_volume_in_the_file_is_refused(tmp_path, fields, message):
    path = scan(tmp_path / "scan.nii", **fields)
    with pytest.raises(Refused) as refused:
        open_input(path)
    assert str(refused.value).startswith(path) and message in str(refused.value), refused.value
    assert "\n" not in str(refused.value)


@pytest.mark.parametrize("suffix", [".nii", ".nii.gz"])
def test_a_nifti_2_file_is_read_with_its_orientation(tmp_path, suffix):
    import nibabel

    volume = np.random.default_rng(2).standard_normal((3, 4, 5)).astype(np.float32)
    affine = np.diag([2.0, -1.0, 0.5, 1.0])
    nibabel.save(nibabel.Nifti2Image(volume, affine), str(tmp_path / f"scan{suffix}"))
    source = open_input(str(tmp_path / f"scan{suffix}"))
    assert source.voxel_size.sizes == (2.0, 1.0, 0.5) and np.array_equal(source.orientation, affine)
    assert np.array_equal(source.volume((3, 4, 5)).compute(scheduler="synchronous"), volume)


@pytest.mark.parametrize(
    "fields, mended",
    [
        (dict(sizeof_hdr=12), "sizeof_hdr should be 348; set sizeof_hdr to 348"),
    ],
)
def test_what_nibabel_mends_is_a_note_not_its_own_print(tmp_path, capfd, fields, mended):
    path = scan(tmp_path / "scan.nii", **fields)
    source = open_input(path)
    assert source.shape == (3, 4, 5)
    (note,) = source.notes
    assert note.startswith(f"note: {path}: nibabel mended its header as it read it: ") and mended in note, (
        note
    )
    # nibabel's handler writes to the stderr it found at import: the process's own.
    assert capfd.readouterr().err == ""


def test_pixdims_nibabel_would_mend_are_no_voxel_size_and_no_note_of_a_mend(tmp_path, capfd):
    # Read as written: a mended -1 would pass for a voxel size of 1.
    path = scan(tmp_path / "scan.nii", pixdim=[1, -1, 2, 3, 1, 1, 1, 1])
    source = open_input(path)
    assert source.voxel_size is None and source.unusable_voxel_size.sizes == (-1.0, 2.0, 3.0)
    assert source.notes == () and capfd.readouterr().err == ""
