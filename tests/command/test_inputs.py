"""The volumes users have, as their own libraries write them: a real MRI
template (nilearn's MNI152) as a zarr array, an OME-Zarr image, NIfTI, TIFF
and HDF5, read lazily with the voxel size each file records, in memory and
through the tarvex-volume command on a cluster."""

import json
import os
import pickle

import numpy as np
import pytest
import zarr

from expected import gaussian_entries_in_memory, hessian_in_memory, physical_entries
from on_disk import FORMAT_2, array_in, ngff_image, ngff_level, ngff_paths, save_volume
from processes import TARVEX_VOLUME, command_line_cluster
from reference import same_bits
from tarvex_dask.command.errors import Refused
from tarvex_dask.command.formats.opening import open_input
from tarvex_dask.command.formats.zarr_versions import ZARR3
from tarvex_dask.layout import EIGENVALUES

pytestmark = [pytest.mark.pipeline]

SPACE = [{"name": a, "type": "space", "unit": "micrometer"} for a in "zyx"]


@pytest.fixture(scope="module")
def mni():
    """A block of the 2 mm template, axes of three different lengths."""
    from nilearn import datasets

    template = datasets.load_mni152_template(resolution=2)
    return np.asarray(template.dataobj[20:60, 30:78, 25:61], np.float32)


@pytest.fixture(scope="module")
def files(tmp_path_factory, mni):
    """INPUT for each route, as the user's library writes it, with the volume
    and the voxel size that reading it must give."""
    import h5py
    import nibabel
    import tifffile

    d = tmp_path_factory.mktemp("inputs")
    anisotropic = np.diag([0.5, 0.5, 2.0, 1.0])
    routes = {}

    def route(name, path, volume, voxel_size, **options):
        routes[name] = (str(path), volume, voxel_size, options)

    save_volume(d / "scan.zarr", mni, chunks=(16, 16, 16))
    route("zarr array", d / "scan.zarr", mni, None)

    image = dict(axes=SPACE, scale={"z": 2.0, "y": 0.5, "x": 0.5}, storage_options={"chunks": (16, 16, 16)})
    ngff_image(d / "scan.ome.zarr", mni, levels=2, **image)
    route("OME-Zarr", d / "scan.ome.zarr", mni, ((2.0, 0.5, 0.5), "um"))
    coarser = ngff_level(d / "scan.ome.zarr", 1)
    route("OME-Zarr level 1", d / "scan.ome.zarr", coarser, ((2.0, 1.0, 1.0), "um"), level=1)
    # time and channel of one each, as microscopes write them
    five = [{"name": "t", "type": "time"}, {"name": "c", "type": "channel"}, *SPACE]
    ngff_image(d / "tczyx.ome.zarr", mni[None, None], levels=1, axes=five)
    route("OME-Zarr 5-D of one time and channel", d / "tczyx.ome.zarr", mni, ((1.0, 1.0, 1.0), "um"))
    if ZARR3:
        zarr3_inputs(d, route, mni, image)

    nibabel.save(nibabel.Nifti1Image(mni, anisotropic), str(d / "scan.nii"))
    route("NIfTI", d / "scan.nii", mni, ((0.5, 0.5, 2.0), "mm"))
    nibabel.save(nibabel.Nifti1Image(mni, anisotropic), str(d / "scan.nii.gz"))
    route("NIfTI gzip", d / "scan.nii.gz", mni, ((0.5, 0.5, 2.0), "mm"))
    micron = nibabel.Nifti1Image(mni, anisotropic)
    micron.header.set_xyzt_units("micron")
    nibabel.save(micron, str(d / "micron.nii"))
    route("NIfTI in micrometres", d / "micron.nii", mni, ((0.5, 0.5, 2.0), "um"))
    series = nibabel.Nifti1Image(np.stack([mni, -mni], axis=-1), np.eye(4))
    nibabel.save(series, str(d / "series.nii"))
    route("NIfTI 4-D, one time point", d / "series.nii", -mni, ((1.0, 1.0, 1.0), "mm"), select=[("t", 1)])

    tifffile.imwrite(
        d / "imagej.tif",
        mni,
        imagej=True,
        resolution=(2.0, 2.0),
        metadata={"axes": "ZYX", "spacing": 2.0, "unit": "micron"},
    )
    route("TIFF ImageJ", d / "imagej.tif", mni, ((2.0, 0.5, 0.5), "um"))
    tifffile.imwrite(
        d / "scan.ome.tif",
        mni,
        ome=True,
        metadata={"axes": "ZYX", "PhysicalSizeZ": 2.0, "PhysicalSizeY": 0.5, "PhysicalSizeX": 0.5},
    )
    route("OME-TIFF", d / "scan.ome.tif", mni, ((2.0, 0.5, 0.5), "um"))
    tifffile.imwrite(d / "plain.tif", mni)
    route("TIFF without metadata", d / "plain.tif", mni, None)

    with h5py.File(d / "scan.h5", "w") as h5:
        dataset = h5.create_dataset("scan/raw", data=mni, chunks=(8, 16, 12), compression="gzip")
        dataset.attrs["element_size_um"] = [2.0, 0.5, 0.5]
    route("HDF5", f"{d / 'scan.h5'}:/scan/raw", mni, ((2.0, 0.5, 0.5), "um"))
    route("HDF5, its only dataset", d / "scan.h5", mni, ((2.0, 0.5, 0.5), "um"))
    with h5py.File(d / "two.h5", "w") as h5:
        h5["a"], h5["b"] = mni, mni
    save_volume(d / "four.zarr", np.stack([mni, mni + 1]), chunks=(1, 16, 16, 16))
    return d, routes


def zarr3_inputs(d, route, mni, image):
    """What zarr 3 writes: arrays by its defaults (zstd) and with other
    codecs, and NGFF 0.5 images by ome-zarr-py's defaults (levels s0 to s4)
    and sharded."""
    from zarr.codecs import BloscCodec, GzipCodec

    for name, codecs in (
        ("zstd", {}),
        ("blosc", {"compressors": BloscCodec()}),
        ("gzip", {"compressors": GzipCodec()}),
    ):
        array = zarr.create_array(
            d / f"{name}.zarr", shape=mni.shape, dtype=mni.dtype, chunks=(16, 16, 16), **codecs
        )
        array[...] = mni
        route(f"zarr 3 array, {name}", d / f"{name}.zarr", mni, None)
    ngff_image(d / "default.ome.zarr", mni, version="0.5", axes=SPACE)
    route("NGFF 0.5 by ome-zarr-py's defaults", d / "default.ome.zarr", mni, ((1.0, 1.0, 1.0), "um"))
    coarser = ngff_level(d / "default.ome.zarr", 1)
    route("NGFF 0.5 level s1", d / "default.ome.zarr", coarser, ((1.0, 2.0, 2.0), "um"), level=1)
    sharded = {**image, "storage_options": {"chunks": (8, 8, 8), "shards": (16, 16, 16)}}
    ngff_image(d / "sharded.ome.zarr", mni, version="0.5", levels=2, **sharded)
    route("NGFF 0.5 sharded", d / "sharded.ome.zarr", mni, ((2.0, 0.5, 0.5), "um"))


ZARR3_ROUTES = [
    "zarr 3 array, zstd",
    "zarr 3 array, blosc",
    "zarr 3 array, gzip",
    "NGFF 0.5 by ome-zarr-py's defaults",
    "NGFF 0.5 level s1",
    "NGFF 0.5 sharded",
]
ROUTES = [
    "zarr array",
    "OME-Zarr",
    "OME-Zarr level 1",
    "OME-Zarr 5-D of one time and channel",
    *(
        pytest.param(name, marks=pytest.mark.skipif(not ZARR3, reason="zarr 3 reads it"))
        for name in ZARR3_ROUTES
    ),
    "NIfTI",
    "NIfTI gzip",
    "NIfTI in micrometres",
    "NIfTI 4-D, one time point",
    "TIFF ImageJ",
    "OME-TIFF",
    "TIFF without metadata",
    "HDF5",
    "HDF5, its only dataset",
]


@pytest.mark.parametrize("name", ROUTES)
def test_each_format_reads_its_volume_and_voxel_size_in_chunks_that_travel(files, name):
    path, volume, voxel_size, options = files[1][name]
    source = open_input(path, **options)
    assert source.shape == volume.shape and source.dtype == np.float32, source.describe()
    assert source.voxel_size == voxel_size
    # What a worker gets: the graph pickled, each reader opened where it runs.
    lazy = pickle.loads(pickle.dumps(source.volume((16, 20, 12))))
    assert lazy.chunks[0][0] == 16 and same_bits(lazy.compute(scheduler="synchronous"), volume)


@pytest.mark.parametrize(
    "given, options, message",
    [
        (
            "four.zarr",
            {},
            "holds a 4-D volume of shape (2, 40, 48, 36) (axes 0 (2), 1 (40), 2 (48), 3 (36)); "
            "tarvex-volume reads one 3-D volume: pick one index of each other axis with --select AXIS=INDEX",
        ),
        ("series.nii", {}, "(axes x (40), y (48), z (36), t (2)); tarvex-volume reads one 3-D volume"),
        ("series.nii", {"select": [("t", 2)]}, "--select t=2 is outside"),
        ("series.nii", {"select": [("c", 0)]}, "has no axis 'c'; its axes are x, y, z, t"),
        ("two.h5", {}, "holds 2 datasets of 3 or more dimensions; name the one to read as"),
        ("scan.h5:/nothing", {}, "has no dataset /nothing; its datasets are /scan/raw"),
        ("scan.nii", {"level": 1}, "--level picks a resolution level of an OME-Zarr image"),
        ("scan.ome.zarr", {"level": 2}, "--level 2: "),
        ("scan.ome.zarr/0/.zarray", {}, "is not a volume that tarvex-volume reads"),
    ],
)
def test_what_cannot_be_read_as_one_volume_is_refused_with_what_to_give(files, given, options, message):
    directory = files[0]
    with pytest.raises(Refused) as refused:
        open_input(str(directory / given), **options)
    assert message in str(refused.value)


def test_a_zarr_group_without_multiscales_names_its_arrays(tmp_path):
    array_in(
        zarr.open_group(str(tmp_path / "group.zarr"), mode="w", **FORMAT_2), "volume", np.zeros((4, 4, 4))
    )
    with pytest.raises(
        Refused, match="without OME-Zarr multiscales; give one of its arrays: .*group.zarr/volume"
    ):
        open_input(str(tmp_path / "group.zarr"))


@pytest.fixture(scope="module")
def scheduler(tmp_path_factory):
    with command_line_cluster(tmp_path_factory.mktemp("cluster"), workers=2) as (_, address):
        yield address


@pytest.mark.parametrize(
    "name, sigma, spacing",
    [
        ("NIfTI gzip", "1mm", (0.5, 0.5, 2.0)),
        ("OME-Zarr", "1.5um", (2.0, 0.5, 0.5)),
        ("TIFF ImageJ", "1.2", None),
        ("HDF5", "1.2", None),
        ("NIfTI 4-D, one time point", "1.5", None),
        ("NIfTI", "1mm", (1.0, 1.0, 1.0)),
    ],
)
def test_the_command_gives_the_in_memory_bits_from_each_format(
    files, scheduler, tmp_path, name, sigma, spacing
):
    import subprocess

    path, volume, _, options = files[1][name]
    select = [f"--select={axis}={index}" for axis, index in options.get("select", [])]
    extra = {
        "NIfTI gzip": ["--nifti", "--quicklook"],
        "TIFF ImageJ": ["--mode", "nearest"],
        "NIfTI": ["--voxel-size", "1000,1000,1000um"],  # over the header's 0.5 x 0.5 x 2 mm
        "NIfTI 4-D, one time point": ["--nifti"],
    }.get(name, [])
    done = subprocess.run(
        [
            TARVEX_VOLUME,
            "--scheduler",
            scheduler,
            "--chunk-edge",
            "16",
            "--hessian",
            sigma,
            *select,
            *extra,
            path,
            "out.zarr",
        ],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    if spacing:
        width = float(sigma.rstrip("mu"))
        entries = physical_entries(volume, width, spacing)
    else:
        entries = gaussian_entries_in_memory(
            volume, float(sigma), mode=extra[1] if "--mode" in extra else "reflect"
        )
    expected = hessian_in_memory(entries)
    results = zarr.open_group(str(tmp_path / "out.zarr"), mode="r")
    assert results.attrs["tarvex"]["complete"] is True
    for index, result in enumerate(EIGENVALUES):
        assert same_bits(results[result]["0"][...], expected[index]), result
    # A compressed input's one-pass copy goes once the run is complete.
    assert sorted(os.listdir(tmp_path)) == ["out.zarr"]
    if "--nifti" in extra:
        import nibabel

        given = nibabel.load(path)
        # A compressed input gives compressed results, an uncompressed one plain ones.
        suffix, other = (".nii.gz", ".nii") if path.endswith(".gz") else (".nii", ".nii.gz")
        assert not any(entry.endswith(other) for entry in os.listdir(tmp_path / "out.zarr"))
        for index, result in enumerate(EIGENVALUES):
            written = nibabel.load(str(tmp_path / "out.zarr" / f"{result}{suffix}"))
            magic = (tmp_path / "out.zarr" / f"{result}{suffix}").read_bytes()[:2]
            assert (magic == b"\x1f\x8b") == (suffix == ".nii.gz")
            assert np.array_equal(written.affine, given.affine)
            assert written.header.get_zooms() == given.header.get_zooms()[:3]
            assert same_bits(np.asarray(written.dataobj), expected[index]), result
    if "--quicklook" in extra:
        for result in EIGENVALUES:
            # A PNG, four panels side by side: its width and height from the header.
            picture = (tmp_path / "out.zarr" / f"{result}.png").read_bytes()
            width, height = int.from_bytes(picture[16:20], "big"), int.from_bytes(picture[20:24], "big")
            assert picture[:8] == b"\x89PNG\r\n\x1a\n" and width > 2 * height > 0


def cut_short(path):
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 2])


def garbled(path):
    path.write_bytes(np.random.default_rng(1).bytes(path.stat().st_size))


def last_bytes_lost(path):
    # blosc decodes such a frame to other values, without an error
    path.write_bytes(path.read_bytes()[:-4])


def without_fill_value(array):
    """A chunk gone, and nothing said of what it stands for."""
    (array / "1.1.0").unlink()
    meta = json.loads((array / ".zarray").read_text())
    (array / ".zarray").write_text(json.dumps({**meta, "fill_value": None}))


@pytest.mark.parametrize(
    "name, damaged, damage, status, says",
    [
        # found as the chunk is decoded, on a worker: the run stops, its output incomplete
        (
            "zarr array",
            "0.1.0",
            cut_short,
            1,
            "scan.zarr/0.1.0: a chunk of the zarr array cannot be decoded (",
        ),
        # {0}: the first level's path, 0 or s0 as ome-zarr-py names it
        (
            "OME-Zarr",
            "{0}/1/1/0",
            garbled,
            1,
            "scan.ome.zarr/{0}/1/1/0: a chunk of array {0} cannot be decoded (",
        ),
        (
            "zarr array",
            "1.0.1",
            last_bytes_lost,
            1,
            "scan.zarr/1.0.1: a chunk of the zarr array cannot be decoded (",
        ),
        # found as the one-pass copy decompresses it, before any chunk is computed
        ("NIfTI gzip", "", cut_short, 1, "scan.nii.gz: reading its voxels [0:40, 0:48, 0:"),
        # found as the file is opened, before anything is written
        ("zarr array", "", without_fill_value, 2, "1 of the 27 chunks of the zarr array "),
        ("NIfTI", "", cut_short, 2, "scan.nii is cut short: its header describes (40, 48, 36) float32"),
        ("TIFF without metadata", "", cut_short, 2, "plain.tif is cut short or damaged ("),
        ("TIFF ImageJ", "", cut_short, 2, "imagej.tif is cut short or damaged ("),
    ],
)
def test_a_damaged_input_stops_the_run_naming_the_file_and_how_to_mend_it(
    files, tmp_path, name, damaged, damage, status, says
):
    import shutil
    import subprocess

    given = files[1][name][0]
    copy = tmp_path / os.path.basename(given)
    (shutil.copytree if os.path.isdir(given) else shutil.copy)(given, copy)
    if "{0}" in damaged:
        damaged, says = (text.format(ngff_paths(given)[0]) for text in (damaged, says))
    damage(copy / damaged)
    # A local cluster, whose workers' logs are the command's own.
    done = subprocess.run(
        [TARVEX_VOLUME, "--workers", "2", "--chunk-edge", "16", "--hessian", "1.2", copy.name, "out.zarr"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )
    last = done.stderr.strip().splitlines()[-1]
    assert done.returncode == status and "Traceback" not in done.stdout + done.stderr, done.stderr
    assert last.startswith("tarvex-volume: error: ") and says in last, done.stderr
    assert "restore " in last and (status == 2 or "run the same command with --" in last), last
    if status == 2:
        assert not (tmp_path / "out.zarr").exists()
    else:
        assert zarr.open_group(str(tmp_path / "out.zarr"), mode="r").attrs["tarvex"]["complete"] is False


def test_a_missing_zarr_chunk_reads_as_the_fill_value(mni, scheduler, tmp_path):
    import subprocess

    scan = str(tmp_path / "scan.zarr")
    array = zarr.open_array(scan, mode="w", shape=mni.shape, chunks=16, fill_value=-3.5, **FORMAT_2)
    array[...] = mni
    (tmp_path / "scan.zarr" / "1.2.0").unlink()
    volume = mni.copy()
    volume[16:32, 32:48, 0:16] = -3.5
    options = ["--scheduler", scheduler, "--chunk-edge", "16", "--hessian", "1.2"]
    done = subprocess.run(
        [TARVEX_VOLUME, *options, "scan.zarr", "out.zarr"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    expected = hessian_in_memory(gaussian_entries_in_memory(volume, 1.2))
    results = zarr.open_group(str(tmp_path / "out.zarr"), mode="r")
    assert results.attrs["tarvex"]["complete"] is True
    for index, result in enumerate(EIGENVALUES):
        assert same_bits(results[result]["0"][...], expected[index]), result


def test_the_copy_of_a_compressed_file_goes_only_where_nothing_stands(
    files, scheduler, tmp_path, monkeypatch, capsys
):
    import subprocess

    from tarvex_dask.command import cli

    path, volume, _, _ = files[1]["NIfTI gzip"]
    theirs = np.arange(8.0)
    save_volume(tmp_path / "out.zarr.decompressed.zarr", theirs)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit) as refused:
        cli.main(["--hessian", "1mm", path, "out.zarr"])
    assert refused.value.code == 2
    assert "out.zarr.decompressed.zarr exists, and it is no copy of" in capsys.readouterr().err
    assert np.array_equal(
        zarr.open_array(str(tmp_path / "out.zarr.decompressed.zarr"), mode="r")[...], theirs
    )
    assert not (tmp_path / "out.zarr").exists()

    # A mask read as it is needs no copy: what stands where its copy would go stays.
    save_volume(tmp_path / "scan.zarr", volume)
    save_volume(tmp_path / "mask.zarr", np.ones(volume.shape, np.uint8))
    save_volume(tmp_path / "masked.zarr.mask.decompressed.zarr", theirs)
    done = subprocess.run(
        [TARVEX_VOLUME, "--scheduler", scheduler, "--chunk-edge", "16", "--hessian", "1.2"]
        + ["--mask", "mask.zarr", "scan.zarr", "masked.zarr"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    kept = zarr.open_array(str(tmp_path / "masked.zarr.mask.decompressed.zarr"), mode="r")[...]
    assert np.array_equal(kept, theirs)


def ome_zarr_image(path, datasets, axes=("z", "y", "x")):
    group = zarr.open_group(str(path), mode="w", **FORMAT_2)
    array_in(group, "0", np.ones((6, 6, 6), np.float32))
    group.attrs["multiscales"] = [
        {
            "version": "0.4",
            "axes": [{"name": a, "type": "space", "unit": "millimeter"} for a in axes],
            "datasets": datasets,
        }
    ]
    return str(path)


@pytest.mark.parametrize(
    "datasets, message",
    [
        ([{"path": "9"}], "its OME-Zarr multiscales metadata cannot be read"),
        (
            [{"path": "0", "coordinateTransformations": [{"type": "scale", "scale": "1,1,1"}]}],
            "cannot be read",
        ),
        ([{"path": "0", "coordinateTransformations": [{"type": "scale", "scale": [0, 1, 1]}]}], None),
        (
            [{"path": "0", "coordinateTransformations": [{"type": "scale", "scale": [1, "2", 1]}]}],
            "cannot be read",
        ),
        ([{"path": "0", "coordinateTransformations": [{"type": "scale", "scale": [1, -2, 1]}]}], None),
    ],
    ids=[
        "a path to nothing",
        "a scale that is no list",
        "a zero scale",
        "a scale that is no number",
        "a negative scale",
    ],
)
def test_metadata_of_another_writers_making_is_refused_or_left_unused(tmp_path, datasets, message):
    path = ome_zarr_image(tmp_path / "image.zarr", datasets)
    if message:
        with pytest.raises(Refused, match=message):
            open_input(path)
    else:
        # No voxel size rather than a wrong one: a width in a unit then asks for --voxel-size.
        assert open_input(path).voxel_size is None
