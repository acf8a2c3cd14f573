"""tarvex-volume --structure-tensor: its maps are the library's
orientation_measures bit for bit, the colour map one OME-Zarr image of
three channels, the distribution the library's orientation_distribution of
the stored directions; --resume keeps a complete run's and finishes an
incomplete one's; --mode gives each analysis its own default."""

import csv
import json

import numpy as np
import pytest
import zarr
from doors import front_door

import tarvex_dask
from on_disk import FORMAT_2, array_in, save_volume
from processes import run
from tarvex_dask.layout import COLOUR

pytestmark = [pytest.mark.pipeline]

SHAPE = (22, 20, 18)
SPACING = (0.5, 0.5, 1.0)
SIGMA, RHOS, LABELS = 0.8, [1.2, 2.5], ["_1.2mm", "_2.5mm"]
MEASURES = [
    "direction",
    "normal",
    "fractional_anisotropy",
    "inclination",
    "azimuth",
    COLOUR,
    "tensor_eigenvalues",
]
# The colour's weight, not among the measures: stored for the distribution only.
WEIGHT = "layer_likeness"
ARGS = [
    *("--workers", "2", "--chunk-edge", "8"),
    *("--structure-tensor", f"{SIGMA}mm", "--integration", f"{RHOS[0]}mm", "--integration", f"{RHOS[1]}mm"),
    *("--measure", ",".join(MEASURES), "--colour-weight", WEIGHT, "--mask", "mask.zarr"),
]


def volume_and_mask():
    rng = np.random.default_rng(21)
    z, y, x = np.meshgrid(*[np.arange(n, dtype=np.float32) for n in SHAPE], indexing="ij")
    # Layers across a tilted normal, and noise: directions that vary, a few flat voxels none.
    volume = np.sin(0.7 * z + 0.3 * y) + 0.3 * rng.standard_normal(SHAPE)
    mask = np.zeros(SHAPE, np.uint8)
    mask[2:20, 3:19, 1:16] = 1
    return volume.astype(np.float32), mask


@pytest.fixture(scope="module")
def finished(tmp_path_factory):
    """A run into out.zarr of an OME-Zarr input in mm, and the library's results of the same."""
    folder = tmp_path_factory.mktemp("structure")
    volume, mask = volume_and_mask()
    image = zarr.open_group(str(folder / "in.zarr"), mode="w", **FORMAT_2)
    array_in(image, "0", volume, (11, 10, 9))
    axes = [{"name": a, "type": "space", "unit": "millimeter"} for a in "zyx"]
    scale = [{"type": "scale", "scale": list(SPACING)}]
    image.attrs["multiscales"] = [
        {"version": "0.4", "axes": axes, "datasets": [{"path": "0", "coordinateTransformations": scale}]}
    ]
    save_volume(folder / "mask.zarr", mask)
    done = run(*ARGS, "in.zarr", "out.zarr", cwd=folder)
    assert done.returncode == 0, done.stderr
    expected = tarvex_dask.orientation_measures(
        volume, SIGMA, RHOS, [*MEASURES, WEIGHT], SPACING, WEIGHT, mask=mask
    )
    return folder, expected


def test_the_maps_are_the_librarys_bits_and_the_colour_one_image_of_three_channels(finished):
    folder, expected = finished
    group = zarr.open_group(str(folder / "out.zarr"), mode="r")
    for index, label in enumerate(LABELS):
        for name in [n for n in expected if n.endswith(f"_{index}") and not n.startswith(COLOUR)]:
            plain = name[: -len(f"_{index}")]
            if plain == WEIGHT:
                # The weight asked by --colour-weight only, removed once the distribution is made.
                assert plain + label not in group
                continue
            stored = group[plain + label]["0"]
            assert stored.dtype == np.float32
            np.testing.assert_array_equal(stored[...], expected[name], err_msg=name)
        colour = group[COLOUR + label]
        assert colour["0"].dtype == np.uint8 and colour["0"].shape == (3, *SHAPE)
        np.testing.assert_array_equal(np.moveaxis(colour["0"][...], 0, -1), expected[f"{COLOUR}_{index}"])
        # Each coarser level every second voxel of the one before, the channels whole.
        np.testing.assert_array_equal(colour["1"][...], colour["0"][:, ::2, ::2, ::2])
        (metadata,) = colour.attrs["multiscales"]
        assert [(a["name"], a["type"]) for a in metadata["axes"]] == [
            ("c", "channel"),
            *[(a, "space") for a in "zyx"],
        ]
        assert metadata["datasets"][1]["coordinateTransformations"][0]["scale"] == [1.0, 1.0, 1.0, 2.0]


def test_the_distribution_is_the_librarys_of_the_stored_directions_in_the_record_json_and_csv(finished):
    folder, expected = finished
    group = zarr.open_group(str(folder / "out.zarr"), mode="r")
    recorded = group.attrs["tarvex"]["orientation_distribution"]
    assert recorded == json.loads((folder / "out.zarr" / "orientation_distribution.json").read_text())
    with open(folder / "out.zarr" / "orientation_distribution.csv", newline="") as f:
        rows = list(csv.reader(f))
    bins = rows[1 : rows.index([])]
    for index, (said, rho) in enumerate(zip(recorded, RHOS)):
        direction = [expected[f"direction_{r}_{index}"] for r in range(3)]
        reference = tarvex_dask.orientation_distribution(direction, expected[f"{WEIGHT}_{index}"])
        assert said["integration"] == [rho] * 3 and said["unit"] == "mm" and said["weight"] == WEIGHT
        # Chunk by chunk in the output's chunks against the library's own: float64 sums in another order.
        assert said["voxels"] == reference["voxels"] > 0
        for key in ("histogram", "tensor", "principal_direction", "order_parameter", "weight_sum"):
            np.testing.assert_allclose(said[key], reference[key], rtol=1e-10, atol=1e-15, err_msg=key)
        mine = [row for row in bins if row[0] == f"{rho:g}mm"]
        assert len(mine) == reference["histogram"].size
        assert sum(float(row[-1]) for row in mine) == pytest.approx(1.0)
        edges = reference["inclination_edges"]
        assert [float(v) for v in mine[-1][1:5]] == [edges[-2], edges[-1], 170.0, 180.0]


def test_resume_keeps_a_complete_run_and_finishes_an_incomplete_one(tmp_path):
    volume, _ = volume_and_mask()
    save_volume(tmp_path / "in.zarr", volume)
    args = ["--workers", "1", "--chunk-edge", "8", "--structure-tensor", "1", "--integration", "2"]
    args += ["--measure", f"direction,{COLOUR},fractional_anisotropy", "in.zarr", "out.zarr"]
    assert run(*args, cwd=tmp_path).returncode == 0
    output = tmp_path / "out.zarr"
    names = ("orientation_distribution.json", "orientation_distribution.csv")
    files = {name: (output / name).read_bytes() for name in names}
    again = run(*args, "--resume", cwd=tmp_path)
    assert again.returncode == 0 and "already complete" in again.stdout, again.stderr
    assert {name: (output / name).read_bytes() for name in names} == files

    group = zarr.open_group(str(output), mode="r+")
    record = group.attrs["tarvex"]
    before = {name: group[name]["0"][...] for name in (COLOUR, "direction_0")}
    # Stopped before its last chunks, one of the colour (keys C/Z/Y/X) and one of a
    # direction missing, with a distribution of a run that saw part of them.
    group.attrs["tarvex"] = {**record, "complete": False, "orientation_distribution": []}
    (output / COLOUR / "0" / "0" / "1" / "1" / "1").unlink()
    (output / "direction_0" / "0" / "1" / "1" / "1").unlink()
    (output / names[0]).write_text("[]")
    resumed = run(*args, "--resume", cwd=tmp_path)
    assert resumed.returncode == 0, resumed.stderr
    assert "resuming: 2 of " in resumed.stdout
    assert all(np.array_equal(group[name]["0"][...], values) for name, values in before.items())
    assert zarr.open_group(str(output), mode="r").attrs["tarvex"] == record
    assert {name: (output / name).read_bytes() for name in names} == files


@pytest.mark.parametrize(
    "options, hessian, tensor",
    [
        (["--hessian", "1"], "reflect", None),
        (["--structure-tensor", "1", "--integration", "2"], None, "nearest"),
        (["--hessian", "1", "--structure-tensor", "1", "--integration", "2"], "reflect", "nearest"),
        (
            ["--hessian", "1", "--structure-tensor", "1", "--integration", "2", "--mode", "wrap"],
            "wrap",
            "wrap",
        ),
    ],
)
def test_each_analysis_takes_its_own_mode_unless_mode_is_given(tmp_path, options, hessian, tensor):
    save_volume(tmp_path / "in.zarr", np.ones((12, 12, 12), np.float32))
    ran, refusal, _ = front_door([*options, str(tmp_path / "in.zarr"), str(tmp_path / "out.zarr")])
    assert refusal is None, refusal
    record = ran.plan.record(str(tmp_path / "in.zarr"), ran.input.source, "")
    assert record["mode"] == hessian and record.get("structure_tensor_mode") == tensor
    # A run without the structure tensor records what it recorded before it existed.
    assert ("structure_tensor_sigma" in record) == (tensor is not None)


def test_a_nifti_input_gives_the_float_maps_as_nifti_and_overwrite_replaces_the_whole_run(tmp_path):
    """On the input's affine in mm, as the Hessian's; the colour map stays an
    OME-Zarr image only. A second run with --overwrite and --quicklook
    replaces what the first wrote, its distribution files among it."""
    import nibabel

    volume, _ = volume_and_mask()
    scan = nibabel.Nifti1Image(volume, np.diag([*SPACING, 1.0]))
    scan.header.set_xyzt_units("mm")
    nibabel.save(scan, str(tmp_path / "scan.nii.gz"))
    args = ["--workers", "1", "--structure-tensor", "1mm", "--integration", "2mm"]
    args += ["--measure", f"direction,{COLOUR}", "--nifti", "scan.nii.gz", "out.zarr"]
    done = run(*args, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    output = tmp_path / "out.zarr"
    expected = tarvex_dask.orientation_measures(volume, 1.0, 2.0, ["direction", COLOUR], SPACING)
    for r in range(3):
        written = nibabel.load(str(output / f"direction_{r}.nii.gz"))
        np.testing.assert_array_equal(written.get_fdata(dtype=np.float32), expected[f"direction_{r}"])
    assert not list(output.glob(f"{COLOUR}.nii*"))
    again = run(*args, "--overwrite", "--quicklook", cwd=tmp_path)
    assert again.returncode == 0, again.stderr
    pictures = sorted(p.name for p in output.glob("*.png"))
    assert pictures == sorted(
        [f"{COLOUR}.png", *[f"direction_{r}.png" for r in range(3)], "orientation_distribution.png"]
    )
    # The record lists the distribution's files, which a third --overwrite may then replace.
    listed = zarr.open_group(str(output), mode="r").attrs["tarvex"]["written"]
    assert {
        "orientation_distribution.json",
        "orientation_distribution.csv",
        "orientation_distribution.png",
    } <= set(listed)


def tiff(folder, volume):
    import tifffile

    tifffile.imwrite(str(folder / "scan.tif"), volume)
    return "scan.tif"


def hdf5(folder, volume):
    import h5py

    with h5py.File(folder / "scan.h5", "w") as f:
        f.create_dataset("raw", data=volume, chunks=(11, 10, 9))
    return "scan.h5:/raw"


@pytest.mark.parametrize("write", [tiff, hdf5])
def test_tiff_and_hdf5_inputs_with_background_below_give_the_librarys_bits(tmp_path, write):
    volume, _ = volume_and_mask()
    given = write(tmp_path, volume)
    args = ["--workers", "1", "--chunk-edge", "8", "--structure-tensor", "1", "--integration", "2"]
    args += ["--measure", f"direction,{COLOUR}", "--colour-weight", "none", "--background-below", "0"]
    done = run(*args, "--quicklook", given, "out.zarr", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    group = zarr.open_group(str(tmp_path / "out.zarr"), mode="r")
    expected = tarvex_dask.orientation_measures(
        volume, 1.0, 2.0, ["direction", COLOUR], weight=None, background_below=0.0
    )
    for r in range(3):
        np.testing.assert_array_equal(group[f"direction_{r}"]["0"][...], expected[f"direction_{r}"])
    np.testing.assert_array_equal(np.moveaxis(group[COLOUR]["0"][...], 0, -1), expected[COLOUR])
    # Unweighted: every voxel with a direction counts once.
    (said,) = group.attrs["tarvex"]["orientation_distribution"]
    assert said["weight"] is None and said["voxels"] == said["weight_sum"]
    assert said["voxels"] == np.count_nonzero(np.isfinite(expected["direction_0"]))
    # The pictures say what their colours stand for.
    from PIL import Image

    colour = Image.open(tmp_path / "out.zarr" / f"{COLOUR}.png").text["Colour scale"]
    assert "red its component along axis 0" in colour and "at full brightness" in colour
    distribution = Image.open(tmp_path / "out.zarr" / "orientation_distribution.png").text
    assert "distribution unweighted, on the equal-area projection" in distribution["Title"]
    assert distribution["Distributions"].startswith("integration 2: order parameter ")
