"""What a run trusts on disk, and only that: the input's fingerprint of every
stored byte (which --resume and the reuse of a decompressed copy rest on),
the record's list of what runs wrote (all that --overwrite removes), no file
written through a link, and an OUTPUT that is still the run's own."""

import json
import os
import shutil
import socket
import time

import numpy as np
import pytest
import zarr
from doors import front_door

from expected import gaussian_entries_in_memory, hessian_in_memory
from on_disk import array_in, earlier_output, save_volume, stored_chunks
from processes import run, start_command, stop
from reference import same_bits
from tarvex_dask.command import options
from tarvex_dask.command.formats.nifti import decompressed
from tarvex_dask.command.formats.opening import open_input
from tarvex_dask.command.output.ngff import SERIES
from tarvex_dask.layout import EIGENVALUES

pytestmark = [pytest.mark.pipeline]

HESSIAN = ["--workers", "1", "--chunk-edge", "8", "--hessian", "1.0"]


def eigenvalues(volume, sigma=1.0):
    return dict(zip(EIGENVALUES, hessian_in_memory(gaussian_entries_in_memory(volume, sigma))))


def save_nifti(path, volume):
    import nibabel

    nibabel.save(nibabel.Nifti1Image(volume, np.eye(4)), str(path))


def save_zarr(path, volume):
    save_volume(path, volume, chunks=(4, 4, 4))


def save_tiff(path, volume):
    import tifffile

    tifffile.imwrite(str(path), volume)


def one_per_chunk(shape):
    return [tuple(4 * i for i in index) for index in np.ndindex(*(n // 4 for n in shape))]


def one_per_plane(axis):
    """A voxel in each plane along the file's slowest axis."""
    return lambda shape: [tuple(k if a == axis else 0 for a in range(3)) for k in range(shape[axis])]


@pytest.mark.parametrize(
    "name, save, shape, voxels",
    [
        # 27 chunks: the 8 that a sample of them would read leave 19 unread.
        ("in.zarr", save_zarr, (12, 12, 12), one_per_chunk),
        # 1 MiB, its planes along the last axis: eight samples of 64 KiB would leave half unread.
        ("in.nii", save_nifti, (64, 64, 64), one_per_plane(2)),
        ("in.nii.gz", save_nifti, (64, 64, 16), one_per_plane(2)),
        ("in.tif", save_tiff, (64, 64, 64), one_per_plane(0)),
    ],
)
def test_the_fingerprint_tells_a_change_to_any_one_voxel(tmp_path, name, save, shape, voxels):
    volume = np.random.default_rng(1).standard_normal(shape).astype(np.float32)
    path = str(tmp_path / name)
    save(path, volume)
    original = open_input(path).fingerprint()
    assert open_input(path).fingerprint() == original
    for voxel in voxels(shape):
        changed = volume.copy()
        changed[voxel] += np.float32(1)
        if name.endswith(".zarr"):
            shutil.rmtree(path)
        save(path, changed)
        assert open_input(path).fingerprint() != original, voxel
    save(path, volume)
    assert open_input(path).fingerprint() == original


def test_resume_refuses_an_input_changed_in_a_chunk_that_a_sample_would_miss(tmp_path):
    volume = np.random.default_rng(2).standard_normal((24, 24, 24)).astype(np.float32)
    save_volume(tmp_path / "in.zarr", volume, chunks=(8, 8, 8))
    args = [*HESSIAN, "in.zarr", "out.zarr"]
    assert run(*args, cwd=tmp_path).returncode == 0
    group = zarr.open_group(str(tmp_path / "out.zarr"), mode="r+")
    group.attrs["tarvex"] = {**group.attrs["tarvex"], "complete": False}
    (tmp_path / "out.zarr" / "eigenvalue_largest" / "0" / "2" / "2" / "2").unlink()
    before = stored_chunks(tmp_path / "out.zarr")
    # Chunk (0, 0, 1) of 27: no evenly spread sample of eight holds it.
    stored = zarr.open_array(str(tmp_path / "in.zarr"), mode="r+")
    stored[0, 0, 8] += np.float32(1)
    resumed = run(*args, "--resume", cwd=tmp_path)
    assert resumed.returncode != 0 and len(resumed.stderr.splitlines()) == 1, resumed.stderr
    assert "holds other data than when it was begun" in resumed.stderr and "--overwrite" in resumed.stderr
    assert stored_chunks(tmp_path / "out.zarr") == before


@pytest.mark.parametrize(
    "copied, flags",
    [
        ("the scan then replaced", ["--overwrite"]),
        ("the scan then replaced", []),
        ("by a tarvex-volume that did not record its input's data", ["--overwrite"]),
    ],
)
def test_a_decompressed_copy_is_reused_only_for_the_very_input(tmp_path, copied, flags):
    """What an interrupted run of a .nii.gz leaves beside OUTPUT: a complete
    copy of the scan then at INPUT's path, and OUTPUT itself for --overwrite."""
    rng = np.random.default_rng(3)
    old, new = (rng.standard_normal((14, 12, 10)).astype(np.float32) for _ in range(2))
    save_nifti(tmp_path / "scan.nii.gz", old)
    source = open_input(str(tmp_path / "scan.nii.gz"))
    copy_path = str(tmp_path / "out.zarr.decompressed.zarr")
    decompressed(source, copy_path, 2**30, source.fingerprint())
    if copied.startswith("by a tarvex-volume"):
        del zarr.open_array(copy_path, mode="r+").attrs["input_data"]
        new = old
    else:
        save_nifti(tmp_path / "scan.nii.gz", new)
    if flags:
        earlier_output(tmp_path / "out.zarr")
    done = run(*HESSIAN, *flags, "scan.nii.gz", "out.zarr", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    results = zarr.open_group(str(tmp_path / "out.zarr"), mode="r")
    for name, values in eigenvalues(new).items():
        assert same_bits(results[name]["0"][...], values), name
    assert not os.path.lexists(copy_path)


def user_image(output):
    """An image of the user's inside an output, as a viewer saves annotations."""
    image = zarr.open_group(str(output), mode="r+").create_group("annotations")
    array_in(image, "0", np.ones((3, 3, 3), np.uint8))
    image.attrs["multiscales"] = [{"version": "0.4", "name": "annotations", "datasets": [{"path": "0"}]}]


def older_record(output):
    group = zarr.open_group(str(output), mode="r+")
    group.attrs["tarvex"] = {k: v for k, v in group.attrs["tarvex"].items() if k != "written"}


def record_naming_outside(output):
    group = zarr.open_group(str(output), mode="r+")
    written = group.attrs["tarvex"]["written"]
    group.attrs["tarvex"] = {**group.attrs["tarvex"], "written": [*written, "../notes", "/", ".."]}
    os.mkdir(output / "mine")


@pytest.mark.parametrize(
    "given, refusal",
    [
        (user_image, "it also holds annotations, which tarvex-volume did not write"),
        (older_record, "out.zarr's record of a run does not list what the run wrote"),
        # Only names of the folder's own entries count, whatever the record holds.
        (record_naming_outside, "it also holds mine, which tarvex-volume did not write"),
    ],
    ids=["an image of the user's", "a record from before the list", "a record naming paths outside"],
)
def test_overwrite_removes_only_what_the_record_lists_as_written(tmp_path, monkeypatch, given, refusal):
    (tmp_path / "notes").mkdir()
    (tmp_path / "notes" / "thesis.txt").write_text("mine")
    save_volume(tmp_path / "scan.zarr", np.ones((9, 9, 9), np.float32))
    earlier_output(tmp_path / "out.zarr")
    given(tmp_path / "out.zarr")
    entries = sorted(os.listdir(tmp_path / "out.zarr"))
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit) as refused:
        options.parse(["--overwrite", "--filter", "average", "scan.zarr", "out.zarr"])
    assert refusal in str(refused.value.code) and len(str(refused.value.code).splitlines()) == 1
    assert sorted(os.listdir(tmp_path / "out.zarr")) == entries
    assert (tmp_path / "notes" / "thesis.txt").read_text() == "mine"


def test_overwrite_replaces_what_the_runs_listed_pictures_added_on_resume_among_them(tmp_path):
    volume = np.random.default_rng(4).standard_normal((16, 12, 10)).astype(np.float32)
    save_volume(tmp_path / "in.zarr", volume, chunks=(8, 8, 8))
    args = [*HESSIAN, "in.zarr", "out.zarr"]
    assert run(*args, cwd=tmp_path).returncode == 0
    group = zarr.open_group(str(tmp_path / "out.zarr"), mode="r+")
    group.attrs["tarvex"] = {**group.attrs["tarvex"], "complete": False}
    resumed = run(*args, "--resume", "--quicklook", cwd=tmp_path)
    assert resumed.returncode == 0, resumed.stderr
    written = zarr.open_group(str(tmp_path / "out.zarr"), mode="r").attrs["tarvex"]["written"]
    assert {f"{name}.png" for name in EIGENVALUES} <= set(written)
    # The pictures, which the first run did not write, are the runs' too.
    again = run(*args, "--overwrite", cwd=tmp_path)
    assert again.returncode == 0, again.stderr
    assert sorted(os.listdir(tmp_path / "out.zarr")) == sorted([".zattrs", ".zgroup", SERIES, *EIGENVALUES])


@pytest.mark.parametrize(
    "flag, suffix",
    [("--quicklook", ".png"), ("--nifti", ".nii")],
)
def test_no_file_is_written_through_a_link_at_its_name(tmp_path, flag, suffix):
    """A link left at a file's name (by the user, or by anyone who may write
    into OUTPUT) is replaced by the file; what it points to is untouched."""
    volume = np.random.default_rng(5).standard_normal((16, 12, 10)).astype(np.float32)
    save_nifti(tmp_path / "scan.nii", volume)
    args = [*HESSIAN, "scan.nii", "out.zarr"]
    assert run(*args, cwd=tmp_path).returncode == 0
    group = zarr.open_group(str(tmp_path / "out.zarr"), mode="r+")
    group.attrs["tarvex"] = {**group.attrs["tarvex"], "complete": False}
    (tmp_path / "thesis.txt").write_text("mine")
    link = tmp_path / "out.zarr" / f"eigenvalue_largest{suffix}"
    link.symlink_to(tmp_path / "thesis.txt")
    resumed = run(*args, "--resume", flag, cwd=tmp_path)
    assert resumed.returncode == 0, resumed.stderr
    assert (tmp_path / "thesis.txt").read_text() == "mine"
    assert not link.is_symlink() and link.stat().st_size > 0
    assert not [name for name in os.listdir(tmp_path / "out.zarr") if name.endswith(".partial")]


@pytest.mark.parametrize("linked", ["eigenvalue_largest", "eigenvalue_largest/0"])
def test_resume_refuses_a_result_folder_that_is_a_link(tmp_path, monkeypatch, linked):
    save_volume(tmp_path / "scan.zarr", np.ones((16, 12, 10), np.float32))
    args = [*HESSIAN, "scan.zarr", "out.zarr"]
    assert run(*args, cwd=tmp_path).returncode == 0
    group = zarr.open_group(str(tmp_path / "out.zarr"), mode="r+")
    group.attrs["tarvex"] = {**group.attrs["tarvex"], "complete": False}
    folder = tmp_path / "out.zarr" / linked
    os.rename(folder, tmp_path / "elsewhere")
    folder.symlink_to(tmp_path / "elsewhere")
    before = {path: path.stat().st_mtime_ns for path in (tmp_path / "elsewhere").rglob("*")}
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit) as refused:
        options.parse([*args, "--resume"])
    assert f"out.zarr/{linked} is a link to {tmp_path / 'elsewhere'}" in str(refused.value.code)
    assert {path: path.stat().st_mtime_ns for path in (tmp_path / "elsewhere").rglob("*")} == before


def test_a_link_at_the_decompressed_copys_name_is_refused(tmp_path, monkeypatch):
    save_nifti(tmp_path / "scan.nii.gz", np.ones((9, 9, 9), np.float32))
    (tmp_path / "elsewhere.zarr").mkdir()
    (tmp_path / "out.zarr.decompressed.zarr").symlink_to(tmp_path / "elsewhere.zarr")
    monkeypatch.chdir(tmp_path)
    ran, refused, _ = front_door(["--hessian", "1.0", "scan.nii.gz", "out.zarr"])
    assert ran is None and "out.zarr.decompressed.zarr exists, and it is no copy of scan.nii.gz" in refused
    assert os.listdir(tmp_path / "elsewhere.zarr") == []


def moved(output):
    os.rename(output, output.with_name("moved.zarr"))


def removed(output):
    # Workers may be renaming chunks into it meanwhile.
    while os.path.lexists(output):
        shutil.rmtree(output, ignore_errors=True)


def taken_over(output):
    other = {"host": socket.gethostname(), "pid": 1, "taken": "2027-01-04T00:00:00+00:00", "command": ["x"]}
    lock = output / ".tarvex-lock"
    lock.with_name("new-lock").write_text(json.dumps(other))
    os.replace(lock.with_name("new-lock"), lock)


@pytest.mark.parametrize(
    "change, said",
    [
        (moved, "out.zarr disappeared while the run wrote it"),
        (removed, "out.zarr disappeared while the run wrote it"),
        (taken_over, "out.zarr: this run's lock was taken over by process 1 on this host"),
    ],
    ids=["moved", "removed", "its lock taken over"],
)
def test_a_run_whose_output_is_no_longer_its_own_stops_in_one_line(tmp_path, change, said):
    save_volume(
        tmp_path / "in.zarr",
        np.random.default_rng(6).standard_normal((96, 96, 96)).astype(np.float32),
        chunks=(16, 16, 16),
    )
    command = start_command(
        "--workers", "2", "--chunk-edge", "16", "--hessian", "2", "in.zarr", "out.zarr", cwd=tmp_path
    )
    try:
        while len(stored_chunks(tmp_path / "out.zarr")) < 20 and command.poll() is None:
            time.sleep(0.01)
        assert command.poll() is None, "the run ended before its output changed"
        change(tmp_path / "out.zarr")
        # A hang guard only: the run reads its lock back every second.
        _, errors = command.communicate(timeout=120)
    finally:
        stop(command)
    assert command.returncode == 1 and len(errors.splitlines()) == 1, errors
    assert said in errors and "Traceback" not in errors
    if change is not taken_over:
        # Not made again by a worker's late write.
        assert not os.path.lexists(tmp_path / "out.zarr"), list(os.walk(tmp_path / "out.zarr"))
