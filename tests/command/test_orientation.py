"""A NIfTI input's orientation: its sform, else its qform, where finite and
invertible; otherwise none, said in one line, and the quick-look picture in
array order and the --nifti files without one, never a crash at the end."""

import math
import os
import subprocess

import numpy as np
import pytest

from processes import TARVEX_VOLUME
from tarvex_dask.command.formats.opening import open_input

pytestmark = [pytest.mark.pipeline]

# Flipped and permuted axes with a shift: nibabel's default would not give it.
SFORM = np.array([[0.0, 0.0, -2.0, 30.0], [-0.5, 0.0, 0.0, 12.5], [0.0, 0.75, 0.0, -40.0], [0, 0, 0, 1]])
NAN, INF = math.nan, math.inf


def scan(path, shape=(5, 6, 7), **fields):
    """A NIfTI file on SFORM (as sform and qform), its header's `fields` then
    set as a damaged or foreign writer leaves them."""
    import nibabel

    volume = np.arange(np.prod(shape), dtype=np.float32).reshape(shape)
    nibabel.save(nibabel.Nifti1Image(volume, SFORM), str(path))
    with open(path, "rb") as f:
        header = nibabel.Nifti1Header.from_fileobj(f)
    # nibabel writes the qform's code 0 for an affine of its own; a scanner's is 1.
    for key, value in {"qform_code": 1, **fields}.items():
        header[key] = value
    with open(path, "r+b") as f:
        f.write(header.binaryblock)
    return str(path)


ZERO_ROWS = dict(srow_x=[0.0] * 4, srow_y=[0.0] * 4, srow_z=[0.0] * 4)


@pytest.mark.parametrize(
    "fields, oriented, note",
    [
        ({}, True, None),
        # The header's own choice: the sform, where its code gives one.
        (dict(qform_code=0), True, None),
        (dict(sform_code=0, qform_code=0), False, None),
        # The cases that ended --quicklook in LinAlgError and OrientationError.
        (
            dict(srow_x=[NAN] * 4, srow_y=[NAN] * 4, srow_z=[NAN] * 4, qform_code=0),
            False,
            "its sform holds NaN",
        ),
        (dict(**ZERO_ROWS, qform_code=0), False, "its sform is not invertible"),
        (dict(srow_x=[INF, 0, 0, 0], qform_code=0), False, "its sform holds infinity"),
        # Two axes along one direction: a plane.
        (dict(srow_y=list(SFORM[0]), qform_code=0), False, "its sform is not invertible"),
        # A quaternion beyond the unit sphere, which nibabel.load refuses the whole file for.
        (dict(sform_code=0, quatern_b=3.0), False, "its qform cannot be computed"),
        # A broken sform beside a sound qform: the qform orients it.
        (dict(srow_x=[NAN] * 4), True, "its sform holds NaN; its qform orients it"),
    ],
    ids=[
        "sform",
        "sform alone",
        "no codes",
        "NaN sform",
        "zero sform",
        "infinite sform",
        "flat sform",
        "broken quaternion",
        "NaN sform, sound qform",
    ],
)
def test_only_a_finite_invertible_affine_orients_the_volume(tmp_path, fields, oriented, note):
    from nibabel.orientations import io_orientation

    source = open_input(scan(tmp_path / "scan.nii", **fields))
    assert (source.orientation is not None) == oriented
    if oriented:
        assert np.allclose(source.orientation, SFORM)
        assert io_orientation(source.orientation).shape == (3, 2)
    if note is None:
        assert source.notes == ()
    else:
        (line,) = source.notes
        assert line.startswith(f"note: {tmp_path / 'scan.nii'}: ") and note in line, line
    # The volume is read whatever its orientation.
    assert source.shape == (5, 6, 7)


@pytest.mark.parametrize(
    "fields",
    [
        dict(srow_x=[NAN] * 4, srow_y=[NAN] * 4, srow_z=[NAN] * 4, qform_code=0),
        dict(**ZERO_ROWS, qform_code=0),
    ],
    ids=["NaN sform", "zero sform"],
)
def test_the_command_ends_in_array_order_and_one_note(tmp_path, fields):
    import nibabel

    path = scan(tmp_path / "scan.nii", **fields)
    done = subprocess.run(
        [TARVEX_VOLUME, "--workers", "1", "--filter", "average", "--quicklook", "--nifti", path, "out.zarr"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    notes = [line for line in done.stderr.splitlines() if line.startswith("note: ")]
    assert len(notes) == 1 and "orientation is unknown" in notes[0], done.stderr
    assert os.path.getsize(tmp_path / "out.zarr" / "average.png") > 0
    written = nibabel.load(str(tmp_path / "out.zarr" / "average.nii"))
    assert int(written.header["sform_code"]) == 0 and int(written.header["qform_code"]) == 0
    assert np.isfinite(written.affine).all()
