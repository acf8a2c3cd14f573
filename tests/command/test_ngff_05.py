"""--format 0.5: NGFF 0.5 in zarr 3's format, each computed block one shard,
with every promise of the 0.4 output, and the same bits; refused where zarr 2
is all there is."""

import contextlib
import json
import os
import signal

import numpy as np
import pytest
import zarr
from doors import front_door

from on_disk import save_volume, stored_chunks, wait_for_chunks
from processes import run, start_command
from reference import same_bits
from tarvex_dask.command.formats.zarr_versions import ZARR3
from tarvex_dask.command.output.disk_space import OutputSize, occupied
from tarvex_dask.command.output.zarr_writes import INNER_CHUNK_EDGE

pytestmark = [pytest.mark.pipeline]
needs_zarr3 = pytest.mark.skipif(not ZARR3, reason="NGFF 0.5 is written by zarr 3, on CPython 3.11 and later")

SHAPE = (150, 70, 36)
# Along the first axis a whole shard and one cut at the volume's edge; a
# block of the whole axis, 70, in inner chunks of 35; a thin one, 36; and a
# picture with its channel axis (the colour map).
HESSIAN = ["--workers", "2", "--memory-mib", "4000", "--chunk-edge", "128", "--hessian", "1.0"]
ARGS = [*HESSIAN, "--structure-tensor", "1", "--integration", "2", "--measure", "eigenvalues,colour"]
RESULTS = ["eigenvalue_largest", "eigenvalue_middle", "eigenvalue_smallest", "colour"]


def write_input(folder):
    volume = np.random.default_rng(3).standard_normal(SHAPE).astype(np.float32)
    save_volume(folder / "in.zarr", volume, chunks=(50, 35, 36))


def levels(path, name):
    image = zarr.open_group(str(path / name), mode="r")
    return {key: image[key] for key in sorted(image.array_keys())}


@pytest.fixture(scope="module")
def both(tmp_path_factory):
    """The same run written in 0.4 and in 0.5."""
    if not ZARR3:
        pytest.skip("NGFF 0.5 is written by zarr 3, on CPython 3.11 and later")
    folder = tmp_path_factory.mktemp("formats")
    write_input(folder)
    for ngff_format in ("0.4", "0.5"):
        done = run(*ARGS, "--format", ngff_format, "in.zarr", f"out{ngff_format}.zarr", cwd=folder)
        assert done.returncode == 0, done.stderr
    return folder


@needs_zarr3
def test_every_level_of_every_result_has_the_bits_of_the_04_output(both):
    for name in RESULTS:
        old, new = levels(both / "out0.4.zarr", name), levels(both / "out0.5.zarr", name)
        assert list(old) == list(new) == ["0", "1", "2"], name
        for level in old:
            a, b = old[level][...], new[level][...]
            assert a.dtype == b.dtype and a.shape == b.shape, (name, level)
            assert np.array_equal(a.view(np.uint8), b.view(np.uint8)), (name, level)


@needs_zarr3
def test_each_block_is_one_shard_of_inner_chunks_a_viewer_reads(both):
    out = both / "out0.5.zarr"
    for name in RESULTS:
        for level, array in levels(out, name).items():
            assert array.metadata.zarr_format == 3 and array.shards is not None, (name, level)
            assert all(c <= INNER_CHUNK_EDGE for c in array.chunks), (name, level, array.chunks)
    full = zarr.open_array(str(out / "eigenvalue_largest" / "0"), mode="r")
    # The blocks of 128 (the last cut at 150), each whole axis beyond one shard.
    assert full.shards == (128, 70, 36) and full.chunks == (64, 35, 36)
    shards = {key for (name, key) in stored_chunks(out) if name == "eigenvalue_largest"}
    assert shards == {os.path.join("0", "0", "0"), os.path.join("1", "0", "0")}


@needs_zarr3
def test_the_metadata_is_ngff_05_and_the_record_lists_zarr_json(both):
    out = both / "out0.5.zarr"
    with open(out / "zarr.json") as f:
        top = json.load(f)
    record = top["attributes"]["tarvex"]
    assert record["format"] == "0.5" and record["complete"] is True
    assert "zarr.json" in record["written"] and ".zgroup" not in record["written"]
    assert top["attributes"]["ome"]["version"] == "0.5"
    assert [m["name"] for m in top["attributes"]["ome"]["multiscales"]] == RESULTS
    with open(out / "eigenvalue_largest" / "zarr.json") as f:
        image = json.load(f)["attributes"]
    assert image["ome"]["version"] == "0.5"
    assert [d["path"] for d in image["ome"]["multiscales"][0]["datasets"]] == ["0", "1", "2"]
    assert not (out / ".zgroup").exists() and not (out / ".zattrs").exists()


def shard_file(out, level):
    """The last shard along the first axis: at the volume's edge, where zarr
    merges a block into what is stored."""
    last = {"0": "1", "1": "0"}[level]
    return out / "eigenvalue_largest" / level / "c" / last / "0" / "0"


def cut_short(path):
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 2])


def left_partial(path):
    """As a writer killed before its rename leaves it: the shard's bytes beside its name, none at it."""
    data = path.read_bytes()
    path.unlink()
    (path.parent / f"{path.name}.{'0' * 32}.partial").write_bytes(data[:100])


def index_garbled(path):
    data = bytearray(path.read_bytes())
    data[-20] ^= 0xFF
    path.write_bytes(bytes(data))


@needs_zarr3
@pytest.mark.parametrize(
    "damage, level",
    [(cut_short, "0"), (left_partial, "0"), (index_garbled, "0"), (cut_short, "1")],
    ids=[
        "a shard cut short",
        "a shard left as a partial file",
        "a shard's index garbled",
        "a coarser level's shard cut short",
    ],
)
def test_resume_writes_again_a_shard_that_is_not_whole_and_gives_the_same_bits(tmp_path, damage, level):
    write_input(tmp_path)
    args = [*HESSIAN, "--format", "0.5", "in.zarr"]
    assert run(*args, "whole.zarr", cwd=tmp_path).returncode == 0
    assert run(*args, "out.zarr", cwd=tmp_path).returncode == 0
    out = tmp_path / "out.zarr"
    # As a run stopped before it was marked complete leaves it.
    group = zarr.open_group(str(out), mode="r+")
    group.attrs["tarvex"] = {**group.attrs["tarvex"], "complete": False}
    damage(shard_file(out, level))
    resumed = run(*args, "out.zarr", "--resume", cwd=tmp_path)
    assert resumed.returncode == 0, resumed.stderr
    assert f"resuming: {int(level == '0')} of" in resumed.stdout, resumed.stdout
    assert not any(name.endswith(".partial") for _, _, files in os.walk(out) for name in files)
    for name in RESULTS[:3]:
        for level, array in levels(out, name).items():
            assert same_bits(array[...], levels(tmp_path / "whole.zarr", name)[level][...]), (name, level)


@needs_zarr3
def test_a_run_interrupted_mid_way_resumes_to_the_bits_of_one_uninterrupted(tmp_path):
    volume = np.random.default_rng(4).standard_normal((48, 40, 40)).astype(np.float32)
    save_volume(tmp_path / "in.zarr", volume, chunks=(8, 8, 8))
    args = ["--chunk-edge", "8", "--workers", "2", "--hessian", "1.0", "--format", "0.5", "in.zarr"]
    command = start_command(*args, "out.zarr", cwd=tmp_path)
    try:
        wait_for_chunks(command, tmp_path / "out.zarr", 10)
        assert command.poll() is None, "the run ended before it could be interrupted"
        os.killpg(command.pid, signal.SIGINT)
        command.communicate(timeout=60)
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(command.pid, signal.SIGKILL)
    assert command.returncode == 130
    assert zarr.open_group(str(tmp_path / "out.zarr"), mode="r").attrs["tarvex"]["complete"] is False
    resumed = run(*args, "out.zarr", "--resume", cwd=tmp_path)
    assert resumed.returncode == 0, resumed.stderr
    assert run(*args, "whole.zarr", cwd=tmp_path).returncode == 0
    for name in ["eigenvalue_largest", "eigenvalue_middle", "eigenvalue_smallest"]:
        for level in "012":
            a = zarr.open_array(str(tmp_path / "out.zarr" / name / level), mode="r")[...]
            b = zarr.open_array(str(tmp_path / "whole.zarr" / name / level), mode="r")[...]
            assert same_bits(a, b), (name, level)


@needs_zarr3
@pytest.mark.parametrize("first, then", [("0.4", "0.5"), ("0.5", "0.4")])
def test_resume_refuses_another_format_and_overwrite_replaces_the_runs_own(tmp_path, first, then):
    volume = np.random.default_rng(6).standard_normal((12, 10, 9)).astype(np.float32)
    save_volume(tmp_path / "in.zarr", volume)
    args = ["--workers", "1", "--hessian", "1.0", "in.zarr", "out.zarr"]
    assert run(*args, "--format", first, cwd=tmp_path).returncode == 0
    group = zarr.open_group(str(tmp_path / "out.zarr"), mode="r+")
    group.attrs["tarvex"] = {**group.attrs["tarvex"], "complete": False}
    refused = run(*args, "--format", then, "--resume", cwd=tmp_path)
    assert refused.returncode != 0
    assert f"--format was {first}, now {then}. Give" in refused.stderr, refused.stderr
    replaced = run(*args, "--format", then, "--overwrite", cwd=tmp_path)
    assert replaced.returncode == 0, replaced.stderr
    metadata = {"0.4": ".zgroup", "0.5": "zarr.json"}
    names = set(os.listdir(tmp_path / "out.zarr"))
    assert metadata[then] in names and metadata[first] not in names, names


@needs_zarr3
def test_overwrite_of_a_05_output_keeps_a_file_of_the_users(tmp_path):
    save_volume(tmp_path / "in.zarr", np.ones((9, 9, 9), np.float32))
    args = ["--workers", "1", "--filter", "average", "--format", "0.5", "in.zarr", "out.zarr"]
    assert run(*args, cwd=tmp_path).returncode == 0
    (tmp_path / "out.zarr" / "notes.txt").write_text("mine")
    refused = run(*args, "--overwrite", cwd=tmp_path)
    assert refused.returncode == 1 and "also holds notes.txt" in refused.stderr, refused.stderr
    assert (tmp_path / "out.zarr" / "notes.txt").read_text() == "mine"
    assert (tmp_path / "out.zarr" / "zarr.json").exists()


@needs_zarr3
@pytest.mark.parametrize("ngff_format", ["0.4", "0.5"])
def test_the_free_space_check_bounds_what_a_run_writes(tmp_path, ngff_format):
    """Noise stored uncompressed: every chunk, or shard and its index, and
    every folder within the size that the run checks against the free space."""
    volume = np.random.default_rng(8).standard_normal((100, 70, 36)).astype(np.float32)
    save_volume(tmp_path / "in.zarr", volume)
    args = ["--workers", "1", "--chunk-edge", "64", "--compressor", "none", "--hessian", "1.0"]
    assert run(*args, "--format", ngff_format, "in.zarr", "out.zarr", cwd=tmp_path).returncode == 0
    out = tmp_path / "out.zarr"
    chunks = zarr.open_group(str(out), mode="r").attrs["tarvex"]["chunks"]
    names = ["eigenvalue_largest", "eigenvalue_middle", "eigenvalue_smallest"]
    whole, rest = OutputSize(str(out), names, volume.shape, chunks, ngff_format=ngff_format).sizes()
    assert rest == 0 and occupied(out) <= whole, (occupied(out), whole)


@pytest.mark.skipif(ZARR3, reason="zarr 3 writes NGFF 0.5")
def test_format_05_is_refused_in_one_line_that_names_the_python_that_writes_it(tmp_path):
    save_volume(tmp_path / "in.zarr", np.ones((9, 9, 9), np.float32))
    run_, refusal, _ = front_door(
        ["--filter", "average", "--format", "0.5", str(tmp_path / "in.zarr"), str(tmp_path / "out.zarr")]
    )
    assert run_ is None and "--format 0.5 needs zarr 3" in refusal and "Python 3.11" in refusal, refusal
    assert not (tmp_path / "out.zarr").exists()
