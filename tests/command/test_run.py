"""tarvex-volume end to end on small zarr volumes, on its own local cluster: its results
are the in-memory calls' bits, and --resume finishes only what an interrupted run left."""

import os
import re
import signal
import subprocess

import numcodecs
import numpy as np
import pytest
import zarr

import tarvex_dask
from expected import (
    assert_complete_and_exact,
    assert_overviews,
    expected_results,
    gaussian_entries_in_memory,
    hessian_in_memory,
    physical_entries,
)
from on_disk import compressor_of, save_volume, stored_chunks, wait_for_chunks
from processes import TARVEX_VOLUME, run
from reference import same_bits
from tarvex_dask.command.output.ngff import SERIES
from tarvex_dask.layout import EIGENVALUES, EIGENVECTORS

pytestmark = [pytest.mark.pipeline]


@pytest.mark.contract
def test_results_match_the_in_memory_calls_bit_for_bit(tmp_path):
    # Chunks smaller than the volume, so that the margins between them count.
    done = run(
        "--make-input",
        "40,36,44",
        "--chunk-edge",
        "16",
        "--memory-mib",
        "1024",
        "--workers",
        "2",
        "--kernel",
        "3,1,5",
        "--filter",
        "average,variance",
        "--hessian",
        "1.5,1,1.2",
        "--vectors",
        "in.zarr",
        "out.zarr",
        cwd=tmp_path,
    )
    assert done.returncode == 0, done.stderr
    # Output to a pipe or a log file gets plain lines, not a bar redrawn in one line.
    assert "\r" not in done.stdout
    progress = [line for line in done.stdout.splitlines() if "% Completed" in line]
    assert all(re.match(r"^ *\d+% Completed \| \S", line) for line in progress), progress
    # One line every 5% at most, for the input's writing, the results and their coarser levels.
    assert progress[-1].startswith("100% Completed") and len(progress) <= 3 * (100 // 5 + 1)

    source = zarr.open_array(str(tmp_path / "in.zarr"), mode="r")
    assert source.shape == (40, 36, 44) and source.dtype == np.float32 and source.nchunks > 1
    assert_complete_and_exact(
        tmp_path / "out.zarr",
        source[...],
        np.ones((3, 1, 5), np.float32),
        (1.5, 1, 1.2),
        ["average", "variance", *EIGENVALUES, *EIGENVECTORS],
    )


def test_a_physical_width_gives_the_physical_hessian_on_blocks_for_every_worker(tmp_path):
    """1 mm on 0.5 x 0.5 x 1 mm voxels: SciPy's entries at widths (2, 2, 1) voxels, scaled to mm."""
    volume = np.random.default_rng(6).standard_normal((40, 36, 30)).astype(np.float32)
    save_volume(tmp_path / "in.zarr", volume, chunks=(40, 36, 30))
    args = ["--workers", "2", "--memory-mib", "1024", "--hessian", "1mm", "--voxel-size", "500,500,1000um"]
    done = run(*args, "--vectors", "in.zarr", "out.zarr", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    blocks, estimate = re.search(r": (\d+) blocks, .* about (\d+) MiB per worker", done.stdout).groups()
    assert int(blocks) >= 2 * 2 and int(estimate) <= 1024

    physical = physical_entries(volume, 1.0, (0.5, 0.5, 1.0))
    expected = dict(zip(EIGENVALUES + EIGENVECTORS, hessian_in_memory(physical)))
    results = zarr.open_group(str(tmp_path / "out.zarr"), mode="r")
    assert results.attrs["tarvex"]["complete"] is True and results.attrs["tarvex"]["hessian_unit"] == "mm"
    for name in EIGENVALUES + EIGENVECTORS:
        assert same_bits(results[name]["0"][...], expected[name]), name

    # What a viewer's OME-Zarr reader finds: the pyramid at the voxel size, in mm.
    from ome_zarr.io import parse_url
    from ome_zarr.reader import Reader

    image = next(iter(Reader(parse_url(str(tmp_path / "out.zarr" / "eigenvalue_smallest")))()))
    assert [level.shape for level in image.data] == [(40, 36, 30), (20, 18, 15), (10, 9, 8)]
    assert [axis["unit"] for axis in image.metadata["axes"]] == ["millimeter"] * 3
    scales = [t[0]["scale"] for t in image.metadata["coordinateTransformations"]]
    assert scales == [[0.5 * 2**k, 0.5 * 2**k, 1.0 * 2**k] for k in range(3)]
    assert_overviews(results["eigenvalue_smallest"])
    # The output itself opens as an image: its first result, the others by name.
    (whole,) = Reader(parse_url(str(tmp_path / "out.zarr")))()
    assert same_bits(np.asarray(whole.data[0]), expected["eigenvalue_largest"])
    assert [level.shape for level in whole.data] == [(40, 36, 30), (20, 18, 15), (10, 9, 8)]
    assert whole.metadata["name"] == "eigenvalue_largest"
    named = [entry["name"] for entry in results.attrs["multiscales"]]
    assert named == list(EIGENVALUES + EIGENVECTORS)


@pytest.mark.parametrize("how", ["--mask", "--background-below"])
def test_the_background_is_zero_for_the_derivatives_and_nan_in_every_result(tmp_path, how):
    """A scan whose background holds NaN and low values: no NaN reaches the
    inside, which gets the in-memory bits of the volume with its background set
    to 0; outside, every result is NaN."""
    rng = np.random.default_rng(8)
    volume = rng.uniform(1, 2, (30, 28, 26)).astype(np.float32)
    inside = np.zeros(volume.shape, bool)
    inside[5:25, 4:24, 6:22] = True
    volume[~inside] = rng.uniform(-1, 0.5, (~inside).sum())
    volume[0, :3, :3] = np.nan
    save_volume(tmp_path / "in.zarr", volume, chunks=(10, 10, 10))
    save_volume(tmp_path / "mask.zarr", inside.astype(np.uint8), chunks=(7, 7, 7))
    given = ["--mask", "mask.zarr"] if how == "--mask" else ["--background-below", "0.75"]
    args = ["--workers", "2", "--chunk-edge", "10", "--filter", "average", "--hessian", "1.0"]
    args += ["--measure", "eigenvalues,vesselness"]
    done = run(*args, *given, "in.zarr", "out.zarr", cwd=tmp_path)
    assert done.returncode == 0, done.stderr

    zeroed = np.where(inside, volume, np.float32(0))
    expected = expected_results(zeroed, np.ones((3, 3, 3), np.float32), 1.0)
    results = zarr.open_group(str(tmp_path / "out.zarr"), mode="r")
    assert results.attrs["tarvex"]["mask"] == (
        {"mask": str(tmp_path / "mask.zarr")} if how == "--mask" else {"background_below": 0.75}
    )
    # vesselness's c: half the largest S inside the mask, where the eigenvalues are.
    inside_only = [np.where(inside, expected[name], np.float32(np.nan)) for name in EIGENVALUES]
    expected["vesselness"] = tarvex_dask.vesselness(*inside_only)
    for name in ["average", *EIGENVALUES, "vesselness"]:
        got = results[name]["0"][...]
        assert np.isnan(got[~inside]).all() and not np.isnan(got[inside]).any(), name
        assert same_bits(got[inside], expected[name][inside]), name
        assert_overviews(results[name])


def half_the_largest_strength(group, label, inside=None):
    """0.5 max sqrt(l1² + l2² + l3²) of a scale's stored eigenvalues, in
    double, over the voxels `inside` (all by default)."""
    values = [group[f"{name}_{label}" if label else name]["0"][...] for name in EIGENVALUES]
    largest, middle, smallest = (v.astype(np.float64) for v in values)
    strength = np.sqrt(largest * largest + middle * middle + smallest * smallest)
    return 0.5 * float(strength[inside if inside is not None else ...].max())


def background_scan(tmp_path):
    """test_the_background_is_zero_for_the_derivatives_and_nan_in_every_result's
    scan and mask, saved as in.zarr and mask.zarr."""
    rng = np.random.default_rng(8)
    volume = rng.uniform(1, 2, (30, 28, 26)).astype(np.float32)
    inside = np.zeros(volume.shape, bool)
    inside[5:25, 4:24, 6:22] = True
    volume[~inside] = rng.uniform(-1, 0.5, (~inside).sum())
    volume[0, :3, :3] = np.nan
    save_volume(tmp_path / "in.zarr", volume, chunks=(10, 10, 10))
    save_volume(tmp_path / "mask.zarr", inside.astype(np.uint8), chunks=(7, 7, 7))
    return volume, inside


def forms_of_the_call(tmp_path, volume, inside, how):
    """The library's arguments of one background as a user may hold them: in
    memory; dask arrays read straight from zarr, region by region; and dask
    arrays computed from them, whose chunks dask gathers."""
    import dask.array as da

    stored, mask = da.from_zarr(str(tmp_path / "in.zarr")), da.from_zarr(str(tmp_path / "mask.zarr"))
    forms = {"numpy": (volume, inside), "zarr": (stored, mask), "computed": (stored * 1, mask > 0)}
    return {
        name: (v, dict(mask=m) if how == "--mask" else dict(background_below=0.75))
        for name, (v, m) in forms.items()
    }


@pytest.mark.parametrize("how", ["--mask", "--background-below"])
def test_the_one_calls_background_gives_the_commands_bits(tmp_path, how):
    """hessian_measures with mask= or background_below= over two scales, in
    each form of the arguments, gives the bits that the command's run with
    --mask or --background-below stores; its eigenvalues are those of the
    volume zeroed outside, and NaN there."""
    import dask

    volume, inside = background_scan(tmp_path)
    given = ["--mask", "mask.zarr"] if how == "--mask" else ["--background-below", "0.75"]
    args = ["--workers", "2", "--chunk-edge", "10", "--hessian", "1.0", "--hessian", "1.5"]
    done = run(*args, "--measure", "eigenvalues,vesselness,tube", *given, "in.zarr", "out.zarr", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    stored = zarr.open_group(str(tmp_path / "out.zarr"), mode="r")
    names = {"vesselness": "vesselness", "tube": "tube", "best_scale": "best_scale"}
    names.update({f"{n}_{i}": f"{n}_{w}" for n in EIGENVALUES for i, w in enumerate(["1", "1.5"])})

    # vesselness's c at each scale: half the largest S of the stored eigenvalues inside.
    recorded = stored.attrs["tarvex"]["vesselness_parameters"]
    expected_cs = [half_the_largest_strength(stored, ["1", "1.5"][i], inside) for i in range(2)]
    assert recorded == {"alpha": 0.5, "beta": 0.5, "c": expected_cs, "dark": False}
    assert stored.attrs["tarvex"]["vesselness"]["c"] is None

    zeroed = np.where(inside, volume, np.float32(0))
    for form, (source, background) in forms_of_the_call(tmp_path, volume, inside, how).items():
        got, used = tarvex_dask.hessian_measures(
            source, [1.0, 1.5], ("eigenvalues", "vesselness", "tube"), **background, return_parameters=True
        )
        assert sorted(got) == sorted(names), form
        got, used = dask.compute(got, used)
        assert used == recorded, form
        for name, written in names.items():
            assert same_bits(got[name], stored[written]["0"][...]), (form, name)
            assert np.isnan(got[name][~inside]).all(), (form, name)
    for index, sigma in enumerate([1.0, 1.5]):
        eigenvalues = hessian_in_memory(gaussian_entries_in_memory(zeroed, sigma))[:3]
        for name, values in zip(EIGENVALUES, eigenvalues):
            assert same_bits(got[f"{name}_{index}"], np.where(inside, values, np.float32(np.nan)))


@pytest.mark.parametrize(
    "given, change, refused",
    [
        ([], "none", None),
        ([], "record lost", None),
        (["--c", "0.25"], "none", None),
        ([], "record garbled", "its record of vesselness_parameters is not what a run writes"),
    ],
    ids=["c found", "c found, its record lost", "--c given", "record garbled"],
)
def test_the_vesselness_parameters_used_are_recorded_and_kept_on_resume(tmp_path, given, change, refused):
    """Every run records the alpha, beta and c per scale that vesselness used;
    a resumed run measures its missing chunks with the recorded c (or finds it
    again where a run stopped before recording it) and keeps the record."""
    volume = np.random.default_rng(13).standard_normal((20, 18, 16)).astype(np.float32)
    save_volume(tmp_path / "in.zarr", volume, chunks=(10, 9, 8))
    args = ["--workers", "1", "--chunk-edge", "10", "--hessian", "1", "--hessian", "2", *given]
    args += ["--measure", "eigenvalues,vesselness", "in.zarr", "out.zarr"]
    assert run(*args, cwd=tmp_path).returncode == 0
    group = zarr.open_group(str(tmp_path / "out.zarr"), mode="r+")
    record = group.attrs["tarvex"]
    cs = [0.25, 0.25] if given else [half_the_largest_strength(group, label) for label in ("1", "2")]
    assert record["vesselness_parameters"] == {"alpha": 0.5, "beta": 0.5, "c": cs, "dark": False}
    before = {name: group[name]["0"][...] for name in ("vesselness", "best_scale")}

    # A run stopped while measuring: the measures' last chunks missing.
    kept = {k: v for k, v in record.items() if not (change == "record lost" and k == "vesselness_parameters")}
    if change == "record garbled":
        kept["vesselness_parameters"] = {**record["vesselness_parameters"], "c": [0.25]}
    group.attrs["tarvex"] = {**kept, "complete": False}
    for name in ("vesselness", "best_scale"):
        (tmp_path / "out.zarr" / name / "0" / "1" / "1" / "1").unlink()
    resumed = run(*args, "--resume", cwd=tmp_path)
    if refused:
        assert resumed.returncode == 1 and len(resumed.stderr.splitlines()) == 1, resumed.stderr
        assert refused in resumed.stderr and "--overwrite" in resumed.stderr
        return
    assert resumed.returncode == 0, resumed.stderr
    assert "resuming: 2 of" in resumed.stdout
    group = zarr.open_group(str(tmp_path / "out.zarr"), mode="r")
    assert group.attrs["tarvex"] == {**record, "complete": True}
    for name, values in before.items():
        assert same_bits(group[name]["0"][...], values), name


@pytest.mark.parametrize(
    "measures, edge",
    [("vesselness,tube", 9), ("eigenvalues,vesselness,tube", 12)],
    # Even chunks give the first coarser level from each chunk as it is
    # computed, odd ones by reading the full resolution back.
    ids=["odd chunks", "even chunks"],
)
def test_measures_over_several_scales_are_the_one_calls(tmp_path, measures, edge):
    volume = np.random.default_rng(10).standard_normal((36, 30, 32)).astype(np.float32)
    save_volume(tmp_path / "in.zarr", volume, chunks=(12, 10, 16) if edge % 2 == 0 else (9, 9, 9))
    args = ["--workers", "2", "--chunk-edge", str(edge), "--voxel-size", "0.5,0.5,1mm", "--normalize"]
    scales = ["--hessian", "1mm", "--hessian", "1.5mm", "--measure", measures]
    done = run(*args, *scales, "in.zarr", "out.zarr", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    # Not even the scheduler's warning of one key given two tasks by the two graphs of the measures.
    assert "WARNING" not in done.stderr, done.stderr

    expected = tarvex_dask.hessian_measures(
        volume, [1.0, 1.5], ("vesselness", "tube", "eigenvalues"), spacing=(0.5, 0.5, 1.0), normalize=True
    )
    results = zarr.open_group(str(tmp_path / "out.zarr"), mode="r")
    names = ["vesselness", "tube", "best_scale"]
    per_scale = {f"{n}_{w}mm": f"{n}_{i}" for n in EIGENVALUES for i, w in enumerate(["1", "1.5"])}
    if measures.startswith("eigenvalues"):
        names += list(per_scale)
    # The eigenvalues that only the measures needed are gone.
    assert sorted(results.group_keys()) == sorted([*names, SERIES])
    for name in names:
        assert same_bits(results[name]["0"][...], expected[per_scale.get(name, name)]), name
        assert_overviews(results[name])
        full, first = results[name]["0"].chunks, results[name]["1"].chunks
        assert first == (tuple(c // 2 for c in full) if edge % 2 == 0 else full), (name, full, first)
        assert edge % 2 == 0 or full == (9, 9, 9)
    best, first = results["best_scale"]["0"][...], results["vesselness"]["0"][...]
    assert set(np.unique(best[np.isfinite(best)])) == {1.0, 1.5}
    # No best scale where vesselness is 0 at both.
    assert np.array_equal(np.isnan(best), first == 0) and (first == 0).any()


def test_an_interrupted_run_says_so_and_resume_finishes_only_what_is_missing(tmp_path):
    volume = np.random.default_rng(3).standard_normal((24, 40, 40)).astype(np.float32)
    save_volume(tmp_path / "in.zarr", volume, chunks=(8, 8, 8))
    args = [
        TARVEX_VOLUME,
        "--chunk-edge",
        "8",
        "--memory-mib",
        "1024",
        "--workers",
        "2",
        "--filter",
        "average",
        "--hessian",
        "1.0",
        "--compressor",
        "zstd:3",
        "in.zarr",
        "out.zarr",
    ]
    interrupted = subprocess.Popen(
        args, cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True
    )
    try:
        wait_for_chunks(
            interrupted, tmp_path / "out.zarr", 20, lambda: os.path.isdir(tmp_path / "out.zarr" / "average")
        )
        assert interrupted.poll() is None, "the run ended before it could be interrupted"
    finally:
        # The script, its local cluster and its workers, all at once.
        os.killpg(interrupted.pid, signal.SIGKILL)
        interrupted.wait()

    total = 4 * 3 * 5 * 5
    stored = zarr.open_group(str(tmp_path / "out.zarr"), mode="r")
    assert stored.attrs["tarvex"]["complete"] is False
    before = stored_chunks(tmp_path / "out.zarr")
    assert 0 < len(before) < total
    # A missing chunk reads as NaN, never as plausible values.
    assert np.isnan(stored["eigenvalue_smallest/0"][...]).any() or np.isnan(stored["average/0"][...]).any()

    refused = run(*args[1:], cwd=tmp_path)
    assert refused.returncode != 0 and "out.zarr already exists; pass --resume" in refused.stderr
    # The stored chunks keep their size, so a budget too small for them is refused.
    # Each of the two workers gets 160 MiB, a worker's own size, and nothing for its chunks.
    short = run(*args[1:], "--resume", "--memory-mib", "480", cwd=tmp_path)
    assert (
        short.returncode != 0 and "more than --memory-mib 480 gives each; pass --memory-mib" in short.stderr
    )
    assert "Traceback" not in short.stderr
    tiny = run(*args[1:], "--resume", "--memory-mib", "150", cwd=tmp_path)
    assert tiny.returncode != 0 and "--memory-mib 150 is too small" in tiny.stderr, tiny.stderr
    assert "Traceback" not in tiny.stderr
    assert stored_chunks(tmp_path / "out.zarr") == before

    resumed = run(*args[1:], "--resume", cwd=tmp_path)
    assert resumed.returncode == 0, resumed.stderr
    assert f"resuming: {total - len(before)} of {total} output chunks are missing" in resumed.stdout
    after = stored_chunks(tmp_path / "out.zarr")
    assert len(after) == total
    # The chunks that were there were neither recomputed nor rewritten.
    assert all(after[key] == inode for key, inode in before.items())

    volume = zarr.open_array(str(tmp_path / "in.zarr"), mode="r")[...]
    assert_complete_and_exact(
        tmp_path / "out.zarr", volume, np.ones((3, 3, 3), np.float32), 1.0, ["average", *EIGENVALUES]
    )
    again = run(*args[1:], "--resume", cwd=tmp_path)
    assert again.returncode == 0 and "already complete; nothing to do" in again.stdout

    other = run(*args[1:-2], "--kernel", "5,5,5", "in.zarr", "out.zarr", "--resume", cwd=tmp_path)
    assert other.returncode != 0 and "cannot be resumed with these arguments" in other.stderr
    assert (
        "arguments: --kernel was 3,3,3, now 5,5,5. Give" in other.stderr and "--hessian" not in other.stderr
    )
    # Every level of every result in the codec asked for; resumed chunks too.
    for name in ["average", *EIGENVALUES]:
        for level in zarr.open_group(str(tmp_path / "out.zarr" / name), mode="r").arrays():
            assert compressor_of(level[1]) == numcodecs.Zstd(level=3), (name, level[0])
    plain = run(*args[1:-4], "in.zarr", "out.zarr", "--resume", cwd=tmp_path)
    assert (
        plain.returncode != 0 and "arguments: --compressor was zstd:3, now blosc-lz4:5. Give" in plain.stderr
    )


@pytest.mark.parametrize("change", ["input replaced", "record edited"])
def test_resume_refuses_an_output_whose_input_or_record_changed(tmp_path, change):
    rng = np.random.default_rng(11)
    save_volume(tmp_path / "in.zarr", rng.standard_normal((16, 12, 10)).astype(np.float32))
    args = ["--workers", "1", "--chunk-edge", "8", "--hessian", "1.0", "in.zarr", "out.zarr"]
    assert run(*args, cwd=tmp_path).returncode == 0
    group = zarr.open_group(str(tmp_path / "out.zarr"), mode="r+")
    if change == "input replaced":
        # Other data of the same path, shape and dtype.
        save_volume(tmp_path / "in.zarr", rng.standard_normal((16, 12, 10)).astype(np.float32))
        expected = "INPUT " + str(tmp_path / "in.zarr") + " holds other data than when it was begun"
    else:
        group.attrs["tarvex"] = {**group.attrs["tarvex"], "chunks": [4, 4, 4], "complete": False}
        expected = "its record does not match its arrays (eigenvalue_largest/0 is (16, 12, 10) float32"
    before = {name: group[name]["0"][...] for name in EIGENVALUES}
    resumed = run(*args, "--resume", cwd=tmp_path)
    assert resumed.returncode == 1 and expected in resumed.stderr and "--overwrite" in resumed.stderr
    assert all(same_bits(group[name]["0"][...], values) for name, values in before.items())


@pytest.mark.parametrize(
    "damage",
    [
        lambda data: b"garbled",
        # blosc decodes a frame that lost its last bytes to other values, without an error
        lambda data: data[:-4],
    ],
    ids=["garbled", "last bytes lost"],
)
def test_a_damaged_result_chunk_is_named_with_how_to_compute_it_again(tmp_path, damage):
    volume = np.random.default_rng(12).standard_normal((16, 12, 10)).astype(np.float32)
    save_volume(tmp_path / "in.zarr", volume)
    args = ["--workers", "1", "--chunk-edge", "8", "--hessian", "1.0", "in.zarr", "out.zarr"]
    assert run(*args, cwd=tmp_path).returncode == 0
    group = zarr.open_group(str(tmp_path / "out.zarr"), mode="r+")
    group.attrs["tarvex"] = {**group.attrs["tarvex"], "complete": False}
    chunk = tmp_path / "out.zarr" / "eigenvalue_largest" / "0" / "1" / "0" / "0"
    chunk.write_bytes(damage(chunk.read_bytes()))
    damaged = run(*args, "--resume", cwd=tmp_path)
    assert damaged.returncode == 1 and len(damaged.stderr.splitlines()) == 1, damaged.stderr
    assert damaged.stderr.startswith(
        f"tarvex-volume: error: {chunk}: a chunk of array eigenvalue_largest/0 cannot"
    )
    assert damaged.stderr.count(str(tmp_path)) == 1, damaged.stderr
    assert "delete that file and run the same command with --resume" in damaged.stderr
    chunk.unlink()
    assert run(*args, "--resume", cwd=tmp_path).returncode == 0
    assert_complete_and_exact(tmp_path / "out.zarr", volume, np.ones((3, 3, 3), np.float32), 1.0, EIGENVALUES)


def test_resume_of_an_output_whose_metadata_is_garbled_is_refused_in_a_line(tmp_path):
    save_volume(tmp_path / "in.zarr", np.ones((9, 9, 9), np.float32))
    args = ["--workers", "1", "--hessian", "1.0", "in.zarr", "out.zarr"]
    assert run(*args, cwd=tmp_path).returncode == 0
    (tmp_path / "out.zarr" / ".zattrs").write_text("garbled")
    for flag in ("--resume", "--overwrite"):
        refused = run(*args, flag, cwd=tmp_path)
        assert refused.returncode != 0 and len(refused.stderr.splitlines()) == 1, refused.stderr
        assert "out.zarr" in refused.stderr and "Traceback" not in refused.stderr
    assert (tmp_path / "out.zarr" / ".zattrs").read_text() == "garbled"
