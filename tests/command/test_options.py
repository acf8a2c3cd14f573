"""The front door's refusals: each says how to fix it, and nothing is written."""

import os

import pytest
import zarr
from doors import front_door

from on_disk import SCAN_FILES, earlier_output, make_arrays
from processes import run
from tarvex_dask.command import cli

pytestmark = [pytest.mark.pipeline]


@pytest.mark.parametrize(
    "args, message",
    [
        (["--kernel", "3,2,3", "in.zarr", "out.zarr"], "kernel extents must be odd"),
        (["--hessian", "0", "in.zarr", "out.zarr"], "expected one positive Gaussian width"),
        (["--hessian", "1,2", "in.zarr", "out.zarr"], "expected one positive Gaussian width"),
        (["--hessian", "2furlong", "scan.zarr", "out.zarr"], "unknown unit 'furlong' in '2furlong'"),
        (["--hessian", "2mm", "scan.zarr", "out.zarr"], "--hessian in mm needs the voxel size"),
        (
            ["--hessian", "2", "--voxel-size", "1mm", "scan.zarr", "out.zarr"],
            "a width without one is in voxels",
        ),
        (["--vectors", "in.zarr", "out.zarr"], "--vectors needs --hessian SIGMA"),
        (["--nifti", "scan.zarr", "out.zarr"], "--nifti writes the results on a NIfTI INPUT's affine"),
        (
            ["in.zarr", "out.zarr"],
            "INPUT in.zarr does not exist; give an existing volume, or write a synthetic one there first "
            "with --make-input SHAPE",
        ),
        (["flat.zarr", "out.zarr"], "flat.zarr holds 2-D data of shape (4, 5); a 3-D volume is needed"),
        (["group.zarr", "out.zarr"], "group.zarr is a zarr group without OME-Zarr multiscales"),
        (["flat.zarr", "exists.zarr"], "exists.zarr already exists; pass --resume"),
        (
            ["--make-input", "8,8,8", "flat.zarr", "out.zarr"],
            "flat.zarr already exists; leave out --make-input",
        ),
        (["--overwrite", "scan.zarr", "scan.zarr"], "OUTPUT scan.zarr is INPUT scan.zarr"),
        (["--mask", "flat.zarr", "scan.zarr", "out.zarr"], "--mask: flat.zarr holds 2-D data"),
        (
            ["--hessian", "1mm", "--hessian", "2", "scan.zarr", "o.zarr"],
            "every --hessian needs the same unit",
        ),
        (["--hessian", "1", "--hessian", "1", "scan.zarr", "o.zarr"], "a --hessian width is given twice"),
        (["--measure", "blob", "scan.zarr", "out.zarr"], "--measure blob needs --hessian SIGMA"),
        (["--measure", "frangi", "scan.zarr", "out.zarr"], "expected a comma list of eigenvalues, vectors"),
        (["--hessian", "1", "--c", "2", "scan.zarr", "out.zarr"], "--c sets vesselness, which --measure"),
        (
            ["--hessian", "1", "--measure", "vesselness", "--alpha", "0", "scan.zarr", "o.zarr"],
            "must be positive",
        ),
        (["--mask", "scan.zarr", "--background-below", "1", "scan.zarr", "o.zarr"], "exclude each other"),
        (["--mask", "small.zarr", "scan.zarr", "out.zarr"], "holds a volume of shape (9, 9, 8), the input"),
        (["--mask", "small.zarr", "scan.zarr", "small.zarr"], "OUTPUT small.zarr is MASK small.zarr"),
        (["--overwrite", "scan.zarr", "link.zarr"], "OUTPUT link.zarr is INPUT scan.zarr"),
        (["--overwrite", "scan.zarr", "scan.zarr/out"], "OUTPUT scan.zarr/out lies inside INPUT"),
        (["--overwrite", "scan.zarr", "."], "OUTPUT . contains INPUT scan.zarr"),
        (["--compressor", "brotli", "scan.zarr", "out.zarr"], "unknown compressor 'brotli'; choose one of"),
        (["--compressor", "zstd:99", "scan.zarr", "out.zarr"], "zstd takes a level from -5 to 22, got '99'"),
        (["--compressor", "blosc-lz4:x", "scan.zarr", "out.zarr"], "blosc-lz4 takes a level from 0 to 9"),
        (
            ["--cluster", "slurm", "--scheduler", "tcp://10.0.0.5:8786", "scan.zarr", "out.zarr"],
            "--cluster slurm starts a scheduler of its own; leave out --scheduler",
        ),
        (["--cluster", "pbs", "--jobs", "0", "scan.zarr", "out.zarr"], "--jobs must be at least 1"),
        (
            ["--scheduler", "tls://10.0.0.5:8786", "scan.zarr", "out.zarr"],
            "--scheduler tls://10.0.0.5:8786: dask's configuration sets no distributed.comm.tls.ca-file",
        ),
        (
            ["--resume", "--filter", "average", "scan.zarr", "notes"],
            "notes was not written by tarvex-volume, so it cannot be resumed",
        ),
        (["--workers", "1000", "scan.zarr", "out.zarr"], "--workers 1000 is more than the"),
        (["--hessian", "1", "complex.zarr", "out.zarr"], "INPUT complex.zarr holds complex64 voxels"),
        (
            ["--hessian", "1", "empty.zarr", "out.zarr"],
            "INPUT empty.zarr holds an empty volume of shape (0, 9, 9)",
        ),
        (["--mask", "complex.zarr", "scan.zarr", "out.zarr"], "--mask complex.zarr holds complex64 voxels"),
        (
            ["--memory-mib", "1e9", "scan.zarr", "out.zarr"],
            "--memory-mib 1e+09 is more than this machine's memory",
        ),
        (
            ["--hessian", "1mm", "--voxel-size", "1e-300,1,1mm", "scan.zarr", "out.zarr"],
            "--voxel-size must be from 1e-12 to 1e+12 along every axis, in mm, got (1e-300, 1.0, 1.0)",
        ),
        (
            ["--hessian", "1mm", "--voxel-size", "1e-30mm", "scan.zarr", "out.zarr"],
            "--voxel-size must be from 1e-12 to 1e+12 along every axis",
        ),
        (
            ["--hessian", "1e9", "scan.zarr", "out.zarr"],
            "--hessian 1e+09 is 1e+09 voxels along axis 0, whose kernel (radius 4 widths) is beyond the "
            "1048576",
        ),
        (["--hessian", "1e30", "scan.zarr", "out.zarr"], "--hessian 1e+30 is 1e+30 voxels along axis 0"),
        (
            ["--hessian", "10000", "scan.zarr", "out.zarr"],
            "--hessian 10000 is 10000 voxels, wider than the volume (9 x 9 x 9 voxels) along every axis",
        ),
        (
            ["--filter", "average", "--kernel", "99999,1,1", "scan.zarr", "out.zarr"],
            "--kernel 99999 x 1 x 1 is longer than the volume (9 x 9 x 9 voxels) along axis 0, so no voxel "
            "has its whole window inside",
        ),
        (
            ["--hessian", "2cm,2cm", "scan.zarr", "out.zarr"],
            "'2cm,2cm' has a unit before its last number; the numbers take one unit, at the end: 2,2cm",
        ),
        (
            ["--hessian", "2,inf,1nm", "scan.zarr", "out.zarr"],
            "expected one positive Gaussian width, or one per axis, in voxels or with a unit, such as 1.5, "
            "1.5,1.5,3, 2mm or 0.8,0.8,2um; got '2,inf,1nm'",
        ),
        (
            ["--hessian", "2um", "--voxel-size", "1mm", "scan.zarr", "out.zarr"],
            "--hessian 2um is 0.002 voxels along axis 0, narrower than the 0.7 voxels from which the sampled "
            "second derivative is one (below it a constant volume already has curvature), so that scale's "
            "results are the kernel's more than the image's; did you mean --hessian 2mm (2 voxels)?",
        ),
        (
            ["--hessian", "2m", "--voxel-size", "1mm", "scan.zarr", "out.zarr"],
            "wider than the volume (9 x 9 x 9 voxels) along every axis, so its derivatives would be those "
            "of the volume's extension past its edges, not of the volume; did you mean --hessian 2mm (2 "
            "voxels)?",
        ),
        (
            ["--hessian", "1", "--measure", "vesselness", "--c", "-1", "scan.zarr", "o.zarr"],
            "--c must be positive and finite, got -1.0",
        ),
        (
            ["--hessian", "1", "--measure", "vesselness", "--beta", "nan", "scan.zarr", "o.zarr"],
            "--beta must be positive and finite, got nan",
        ),
        (
            ["--make-input", "8,8,8", "--seed", "-1", "--hessian", "1", "new.zarr", "out.zarr"],
            "--seed -1 cannot seed the synthetic input's noise",
        ),
    ],
    ids=[
        "even kernel",
        "zero sigma",
        "two sigmas",
        "unknown unit",
        "unit without voxel size",
        "voxel size without unit",
        "vectors alone",
        "NIfTI of a zarr input",
        "missing input",
        "2-D input",
        "input is a group",
        "output exists",
        "input to make exists",
        "output is input",
        "2-D mask",
        "scales in two units",
        "one scale twice",
        "measure without hessian",
        "unknown measure",
        "vesselness option without vesselness",
        "zero alpha",
        "two masks",
        "mask of another shape",
        "output is the mask",
        "output is a link to input",
        "output inside input",
        "output holds input",
        "unknown compressor",
        "compression level out of range",
        "compression level not a number",
        "batch cluster and scheduler",
        "no jobs",
        "TLS scheduler without certificates",
        "resume of a folder not written by the command",
        "more workers than cores",
        "complex input",
        "empty input",
        "complex mask",
        "more memory than the machine has",
        "voxel size beyond any scan along an axis",
        "voxel size beyond any scan",
        "width beyond memory",
        "width beyond a double",
        "width wider than the volume",
        "kernel longer than the volume",
        "a unit inside the numbers",
        "a word among the numbers",
        "a unit a thousand times too small",
        "a unit a thousand times too large",
        "negative c",
        "NaN beta",
        "negative seed",
    ],
)
def test_refusals_say_how_to_fix_and_write_nothing(tmp_path, monkeypatch, capsys, args, message):
    # In this interpreter: each refusal comes before any cluster starts, and a
    # new interpreter for each would cost more than the checks themselves.
    make_arrays(tmp_path)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit) as refused:
        cli.main(args)
    # Printed by argparse, or by the interpreter as it exits with the message.
    printed = capsys.readouterr().err + (refused.value.code if isinstance(refused.value.code, str) else "")
    assert refused.value.code != 0 and message in printed
    assert not (tmp_path / "out.zarr").exists()
    assert os.listdir(tmp_path / "exists.zarr") == []
    assert zarr.open_array(str(tmp_path / "flat.zarr"), mode="r").shape == (4, 5)
    assert (zarr.open_array(str(tmp_path / "scan.zarr"), mode="r")[...] == 1).all()
    assert sorted(os.listdir(tmp_path / "scan.zarr")) == SCAN_FILES
    assert os.listdir(tmp_path / "notes") == ["thesis.txt"]
    assert not (tmp_path / "new.zarr").exists()


@pytest.mark.parametrize(
    "flags, output, message",
    [
        (["--overwrite"], "notes", "notes holds files that tarvex-volume did not write"),
        ([], "notes", "notes holds files that tarvex-volume did not write"),
        (["--overwrite"], "mixed.zarr", "it also holds thesis.txt, which tarvex-volume did not write"),
        (
            ["--resume", "--filter", "average"],
            "notes",
            "notes was not written by tarvex-volume, so it cannot be resumed",
        ),
    ],
    ids=[
        "a folder of the user's",
        "the same without a flag",
        "an output holding a file of the user's",
        "resume",
    ],
)
def test_only_what_a_run_wrote_is_ever_replaced(tmp_path, monkeypatch, capsys, flags, output, message):
    make_arrays(tmp_path)
    earlier_output(tmp_path / "mixed.zarr")
    (tmp_path / "mixed.zarr" / "thesis.txt").write_text("mine")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit) as refused:
        cli.main([*flags, "scan.zarr", output])
    printed = capsys.readouterr().err + (refused.value.code if isinstance(refused.value.code, str) else "")
    assert refused.value.code != 0 and message in printed and "--overwrite" not in printed
    assert (tmp_path / output / "thesis.txt").read_text() == "mine"
    assert sorted(os.listdir(tmp_path / "mixed.zarr")) == [".zattrs", ".zgroup", "old", "thesis.txt"]


@pytest.mark.parametrize(
    "args, warned",
    [
        (["--hessian", "0.5"], "--hessian 0.5 is 0.5 voxels along axis 0"),
        (["--hessian", "1mm", "--voxel-size", "1,1,4mm"], "--hessian 1mm is 0.25 voxels along axis 2"),
        (["--hessian", "0.7"], None),
        (["--hessian", "2.8mm", "--voxel-size", "1,1,4mm"], None),
    ],
    ids=["in voxels", "physical, along the coarse axis", "the smallest", "physical, the smallest"],
)
def test_a_width_narrower_than_the_kernel_represents_is_warned_of_in_a_line(
    tmp_path, monkeypatch, capsys, args, warned
):
    from tarvex_dask.command import options

    make_arrays(tmp_path)
    monkeypatch.chdir(tmp_path)
    options.parse([*args, "scan.zarr", "out.zarr"])
    lines = capsys.readouterr().err.splitlines()
    if warned is None:
        assert lines == []
    else:
        assert len(lines) == 1 and lines[0].startswith(f"warning: {warned}, narrower than the 0.7 voxels")


def test_an_output_where_nothing_may_be_written_is_refused_in_a_line(tmp_path, monkeypatch, capsys):
    import subprocess

    make_arrays(tmp_path)
    (tmp_path / "ro").mkdir()
    if os.geteuid() != 0:
        pytest.skip("mounting a read-only tmpfs needs root")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=1m", "tmpfs", str(tmp_path / "ro")])
    if mounted.returncode != 0:
        pytest.skip("mounting a read-only tmpfs was not permitted")
    try:
        monkeypatch.chdir(tmp_path)
        with pytest.raises(SystemExit) as refused:
            cli.main(["scan.zarr", "ro/sub/out.zarr"])
        assert refused.value.code == 2
        assert (
            f"OUTPUT ro/sub/out.zarr cannot be written: {tmp_path / 'ro'} does not let you"
            in capsys.readouterr().err
        )
    finally:
        subprocess.run(["umount", str(tmp_path / "ro")], check=True)


@pytest.mark.parametrize(
    "args",
    [
        ["scan.zarr", "out.zarr"],
        ["--kernel", "5,5,5", "--quicklook", "scan.zarr", "out.zarr"],
        ["--make-input", "8,8,8", "new.zarr", "out.zarr"],
    ],
    ids=["no options", "only the kernel and a picture", "a synthetic input"],
)
def test_a_run_that_asks_for_nothing_is_refused_in_a_line_naming_both_options(tmp_path, args):
    make_arrays(tmp_path)
    before = sorted(os.listdir(tmp_path))
    refused = run(*args, cwd=tmp_path)
    assert refused.returncode == 2 and refused.stdout == ""
    (line,) = refused.stderr.splitlines()
    assert line.startswith("tarvex-volume: error: nothing to compute: give --filter average")
    assert "--hessian SIGMA" in line
    assert sorted(os.listdir(tmp_path)) == before


@pytest.mark.parametrize(
    "measures, computed",
    [
        (
            ["--measure", "direction", "--measure", "colour"],
            ["direction_0", "direction_1", "direction_2", "colour"],
        ),
        (
            ["--measure", "direction,colour", "--measure", "colour"],
            ["direction_0", "direction_1", "direction_2", "colour"],
        ),
    ],
)
def test_measure_given_again_adds_its_names_to_the_run(tmp_path, monkeypatch, measures, computed):
    """Taking the last --measure alone would drop what the first asked for
    from a run that then says it is complete."""
    make_arrays(tmp_path)
    monkeypatch.chdir(tmp_path)
    found, refusal, _ = front_door(
        ["--structure-tensor", "1", "--integration", "2", *measures, "scan.zarr", "o.zarr"]
    )
    # The colour weight is stored beside them, for the distribution.
    assert refusal is None and found.plan.computed_names() == computed + ["fractional_anisotropy"]
