"""The values the front door takes from the options and from the input's
header: a voxel size that is none refused where the widths need it and
recorded nowhere, and each width warned of as the library warns of it."""

import numpy as np
import pytest
import zarr
from doors import front_door

from on_disk import FORMAT_2, array_in

pytestmark = [pytest.mark.pipeline]

SHAPE = (24, 25, 26)


def nifti(path, pixdim):
    """A NIfTI file of SHAPE in mm whose header holds `pixdim`, as nibabel's
    save would not write a 0 or negative one."""
    import nibabel

    image = nibabel.Nifti1Image(np.ones(SHAPE, np.float32), np.eye(4))
    image.header.set_xyzt_units("mm")
    nibabel.save(image, str(path))
    with open(path, "r+b") as header:
        header.seek(80)  # pixdim[1:4]
        header.write(np.asarray(pixdim, np.float32).tobytes())
    return str(path)


def ome_zarr(path, scale):
    group = zarr.open_group(str(path), mode="w", **FORMAT_2)
    array_in(group, "0", np.ones(SHAPE, np.float32))
    group.attrs["multiscales"] = [
        {
            "version": "0.4",
            "axes": [{"name": a, "type": "space", "unit": "millimeter"} for a in "zyx"],
            "datasets": [{"path": "0", "coordinateTransformations": [{"type": "scale", "scale": scale}]}],
        }
    ]
    return str(path)


NO_VOXEL_SIZE = {
    "NIfTI pixdim 0": ("nifti", (0.0, 1.0, 1.0)),
    "NIfTI pixdim negative": ("nifti", (1.0, -1.0, 1.0)),
    "NIfTI pixdim NaN": ("nifti", (1.0, 1.0, np.nan)),
    "NIfTI pixdim below any scan": ("nifti", (1e-30, 1.0, 1.0)),
    "OME-Zarr scale 0": ("zarr", [0.0, 1.0, 1.0]),
    "OME-Zarr scale beyond any scan": ("zarr", [1.0, 1e20, 1.0]),
}


@pytest.fixture
def make_input(tmp_path):
    def make(kind, sizes):
        return nifti(tmp_path / "in.nii", sizes) if kind == "nifti" else ome_zarr(tmp_path / "in.zarr", sizes)

    return make


@pytest.mark.parametrize("kind, sizes", NO_VOXEL_SIZE.values(), ids=NO_VOXEL_SIZE.keys())
def test_a_header_without_a_voxel_size_asks_for_one_and_records_none(tmp_path, make_input, kind, sizes):
    path = make_input(kind, sizes)
    out = str(tmp_path / "out.zarr")
    recorded = f"{path} records voxels of {' x '.join(f'{v:g}' for v in sizes)} mm, which is no voxel size"
    run, refusal, _ = front_door(["--hessian", "1mm", path, out])
    assert run is None and f"--hessian in mm needs the voxel size; {recorded}" in refusal
    assert "give it with --voxel-size Z,Y,X[UNIT]" in refusal
    given, _, said = front_door(["--hessian", "1mm", "--voxel-size", "0.5mm", path, out])
    assert given.plan.spacing == (0.5, 0.5, 0.5) and given.voxel_size.sizes == (0.5, 0.5, 0.5)
    assert not [line for line in said if line.startswith("warning")]
    # Widths in voxels need none; the results' metadata then records none, and a line says so.
    for options in (["--hessian", "1"], ["--filter", "average"]):
        in_voxels, _, said = front_door([*options, path, out])
        assert in_voxels.voxel_size is None
        warned = [line for line in said if line.startswith("warning")]
        assert warned == [
            f"warning: {recorded} (each must be a positive number from 1e-12 to 1e+12); the "
            "results' metadata records none"
        ]


@pytest.mark.parametrize("kind", ["nifti", "zarr"])
def test_a_sound_header_gives_its_voxel_size(tmp_path, make_input, kind):
    path = make_input(kind, [0.5, 1.0, 2.0])
    run, _, _ = front_door(["--hessian", "1", path, str(tmp_path / "out.zarr")])
    assert run.voxel_size.sizes == (0.5, 1.0, 2.0) and run.voxel_size.unit == "mm"


WARNED = {
    # id: (options, each line on stderr)
    "wider than the volume along one axis": (
        ["--hessian", "30,1,1"],
        ["--hessian 30,1,1 is 30 voxels along axis 0, wider than the volume's 24 voxels along it"],
    ),
    "physical, wider along one axis": (
        ["--hessian", "3mm", "--voxel-size", "0.1,1,1mm"],
        ["--hessian 3mm is 30 voxels along axis 0, wider than the volume's 24 voxels along it"],
    ),
    "narrow and wide at once": (
        ["--hessian", "0.5,30,1"],
        ["--hessian 0.5,30,1 is 0.5 voxels along axis 0, narrower", "is 30 voxels along axis 1, wider"],
    ),
    "narrow by 10, no unit to mean": (
        ["--hessian", "0.05mm", "--voxel-size", "1mm"],
        ["--hessian 0.05mm is 0.05 voxels along axis 0, narrower"],
    ),
    "a thousand times the width is beyond the volume": (
        ["--hessian", "0.1mm", "--voxel-size", "1mm"],
        ["--hessian 0.1mm is 0.1 voxels along axis 0, narrower"],
    ),
    "an integration narrower than the derivative": (
        ["--structure-tensor", "2", "--integration", "1,3,3"],
        ["--integration 1,3,3 is narrower than --structure-tensor 2 along an axis"],
    ),
    "a derivative narrow, an integration as narrow not": (
        ["--structure-tensor", "0.5", "--integration", "0.5"],
        [
            "--structure-tensor 0.5 is 0.5 voxels along axis 0, narrower than the 0.7 voxels from which the "
            "sampled first derivative is one"
        ],
    ),
    "an integration wider than the volume along one axis": (
        ["--structure-tensor", "1", "--integration", "30,1,1"],
        ["--integration 30,1,1 is 30 voxels along axis 0, wider than the volume's 24 voxels along it"],
    ),
    "as wide as the volume": (["--hessian", "24,25,26"], []),
    "a kernel as long as the volume": (["--filter", "average", "--kernel", "23,25,3"], []),
}


@pytest.mark.parametrize("options, lines", WARNED.values(), ids=WARNED.keys())
def test_each_width_is_warned_of_in_a_line_as_the_library_warns_of_it(tmp_path, make_input, options, lines):
    path = make_input("zarr", [1.0, 1.0, 1.0])
    run, refusal, said = front_door([*options, path, str(tmp_path / "out.zarr")])
    assert refusal is None, refusal
    assert len(said) == len(lines) and all(line.startswith("warning: ") for line in said)
    assert all(part in line for part, line in zip(lines, said)), said
