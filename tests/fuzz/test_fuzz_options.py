"""Every value option of tarvex-volume given any text, on tiny inputs made in
tmp_path (a zarr array, an OME-Zarr image in mm, NIfTI files of a sound and
of a zero voxel size, and --make-input): the front door answers with a run
whose values are sane, or with one line that names an option or the input."""

import re

import numpy as np
import pytest
import zarr
from doors import FUZZ, front_door, sane_run
from hypothesis import given, settings
from hypothesis import strategies as st

from on_disk import FORMAT_2, array_in, save_volume

pytestmark = [pytest.mark.pipeline]

SHAPE = (9, 10, 11)
NUMBERS = ["1", "0.5", "2", "3.5", "0", "-1", "nan", "inf", "-inf", "1e9", "1e30", "1e-300", "1e-30", "10000"]
UNITS = ["", "mm", "um", "nm", "cm", "m", "furlong", " mm"]


def lengths():
    """Lengths as the options spell them: one number or three, and a unit, anywhere."""
    number = st.sampled_from(NUMBERS)
    unit = st.sampled_from(UNITS)
    one = st.tuples(number, unit).map("".join)
    three = st.tuples(number, number, number, unit).map(lambda t: ",".join(t[:3]) + t[3])
    misplaced = st.tuples(number, unit, number, unit).map(lambda t: f"{t[0]}{t[1]},{t[2]}{t[3]}")
    return st.one_of(one, three, misplaced, st.text(max_size=6))


def numbers():
    return st.one_of(st.sampled_from(NUMBERS), st.floats(allow_nan=True).map(repr), st.text(max_size=4))


def sound(*values):
    return st.sampled_from(values)


# Each option's (sound, wrong) values: the widths are in voxels or in mm, the
# voxel sizes in mm (the inputs' voxels are 0.5 to 2 mm).
OPTIONS = {
    "--hessian": (sound("1", "1.5", "2", "0.8,0.8,2", "3,1,1", "0.5"), lengths()),
    "--hessian in mm": (sound("1mm", "2mm", "1.5,1.5,3mm", "2000um", "0.3mm"), lengths()),
    "--voxel-size": (sound("1mm", "0.5,0.5,2mm", "1000um", "0.1cm"), lengths()),
    "--kernel": (
        st.tuples(*[sound("1", "3", "5", "9")] * 3).map(",".join),
        st.one_of(
            st.tuples(*[sound("1", "3", "11", "13", "99999", "2", "0", "-3", "x")] * 3).map(",".join),
            st.text(max_size=5),
        ),
    ),
    "--filter": (sound("average", "variance", "average,variance"), sound("median", "", "average,,")),
    "--mode": (sound("reflect", "wrap", "grid-constant"), sound("edge", "")),
    "--measure": (
        sound(
            "vesselness",
            "vesselness,tube",
            "eigenvalues,vectors,vesselness",
            "direction,colour",
            "colour,fractional_anisotropy,tensor_eigenvalues",
            "vesselness,normal,azimuth",
        ),
        sound("frangi", "", "direction,,"),
    ),
    "--structure-tensor": (sound("1", "0.8,0.8,2", "2", "0.5"), lengths()),
    "--structure-tensor in mm": (sound("1mm", "0.6mm", "1000um"), lengths()),
    "--integration": (sound("2", "3", "2,2,4", "1"), lengths()),
    "--integration in mm": (sound("2mm", "1.5,1.5,3mm", "0.5mm"), lengths()),
    "--colour-weight": (
        sound("fractional_anisotropy", "layer_likeness", "fibre_likeness", "isotropy", "none"),
        sound("bright", "", "FA", "none,isotropy"),
    ),
    "--alpha": (sound("0.5", "0.3", "2"), numbers()),
    "--beta": (sound("0.5", "1"), numbers()),
    "--c": (sound("0.1", "3"), numbers()),
    "--background-below": (sound("0.2", "-1", "0"), st.one_of(sound("nan", "x", ""), st.text(max_size=3))),
    "--chunk-edge": (sound("4", "8"), sound("0", "-2", "1e3", "x")),
    "--seed": (sound("0", "7", str(2**70)), sound("-1", "2**70", "1.5", "x")),
    # 0.5 is refused in one line where zarr 2 is all there is.
    "--format": (sound("0.4", "0.5"), sound("0.3", "0.50", "5", "")),
}
FLAGS = ["--normalize", "--dark", "--vectors"]


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    import nibabel

    folder = tmp_path_factory.mktemp("inputs")
    volume = np.random.default_rng(0).random(SHAPE, dtype=np.float32)
    save_volume(folder / "scan.zarr", volume)
    image = zarr.open_group(str(folder / "image.zarr"), mode="w", **FORMAT_2)
    array_in(image, "0", volume)
    scale = [{"type": "scale", "scale": [0.5, 1.0, 2.0]}]
    image.attrs["multiscales"] = [
        {
            "version": "0.4",
            "axes": [{"name": a, "type": "space", "unit": "millimeter"} for a in "zyx"],
            "datasets": [{"path": "0", "coordinateTransformations": scale}],
        }
    ]
    for name, pixdim in (("scan.nii", (1.0, 1.0, 1.0)), ("zero.nii", (0.0, 1.0, 1.0))):
        nifti = nibabel.Nifti1Image(volume, np.eye(4))
        nifti.header.set_xyzt_units("mm")
        nibabel.save(nifti, str(folder / name))
        with open(folder / name, "r+b") as header:
            header.seek(80)
            header.write(np.asarray(pixdim, np.float32).tobytes())
    return folder


# 1000 examples, 4.4 s on one core here (--durations=1, as for the argv door).
@settings(FUZZ, max_examples=1000)
@given(
    data=st.data(),
    analyses=st.sampled_from(
        ["hessian", "hessian in mm", "filter", "both", "structure tensor", "structure tensor in mm", "all"]
    ),
    extras=st.lists(
        st.sampled_from(
            ["--mode", "--measure", "--background-below", "--chunk-edge", "--colour-weight", "--format"]
        ),
        unique=True,
    ),
    vesselness=st.lists(st.sampled_from(["--alpha", "--beta", "--c"]), unique=True),
    flags=st.lists(st.sampled_from(FLAGS), max_size=2, unique=True),
    source=st.sampled_from(["scan.zarr", "image.zarr", "scan.nii", "zero.nii", "make"]),
)
def test_fuzz_options(inputs, data, analyses, extras, vesselness, flags, source):
    chosen = {
        "hessian": ["--hessian", "--hessian"],
        "hessian in mm": ["--hessian in mm", "--voxel-size"],
        "filter": ["--filter", "--kernel"],
        "both": ["--hessian", "--filter", "--kernel"],
        "structure tensor": ["--structure-tensor", "--integration", "--integration"],
        "structure tensor in mm": ["--structure-tensor in mm", "--integration in mm", "--voxel-size"],
        "all": ["--hessian", "--filter", "--structure-tensor", "--integration"],
    }[analyses]
    chosen += extras + vesselness + (["--measure"] if vesselness and "--measure" not in extras else [])
    chosen += ["--seed"] if source == "make" else []
    # Every value sound but at most one.
    wrong = data.draw(st.one_of(st.none(), st.sampled_from(chosen)), label="wrong")
    argv = []
    for option in chosen:
        value = data.draw(OPTIONS[option][option == wrong], label=option)
        # OPTION=VALUE, as a value may start with "-".
        argv.append(f"{option.split()[0]}={value}")
    argv += flags
    if source == "make":
        argv += ["--make-input", ",".join(map(str, SHAPE)), str(inputs / "new.zarr")]
    else:
        argv += [str(inputs / source)]
    run, refusal, said = front_door([*argv, str(inputs / "out.zarr")])
    if run is not None:
        sane_run(run)
        assert all(line.startswith("warning: ") for line in said if "pixdim" not in line), said
    else:
        # The option that was wrong, the one missing, or the input.
        assert re.search(r"--[a-z]", refusal) or str(inputs) in refusal or "INPUT" in refusal, refusal
    assert not (inputs / "out.zarr").exists() and not (inputs / "new.zarr").exists()
