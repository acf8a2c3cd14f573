"""The command's lines: each refusal is one line with the prefix, which names
the option or argument at fault (the option a typo meant, a stray argument
as such, never the output for it), and touches nothing; the lines a run ends
with carry the prefix too."""

import errno
import os

import numpy as np
import pytest
import zarr
from doors import PREFIX, front_door

from on_disk import save_volume
from tarvex_dask.command import cli, run
from tarvex_dask.command.errors import Interrupted, Refused, Stopped
from tarvex_dask.command.formats.damaged_chunks import Decoded
from tarvex_dask.command.output.group import resume_differences

pytestmark = [pytest.mark.pipeline]


@pytest.fixture
def here(tmp_path, monkeypatch):
    """A folder with a small zarr array, in.zarr, and a plain file, notes.txt."""
    save_volume(str(tmp_path / "in.zarr"), np.ones((8, 8, 8), np.float32))
    (tmp_path / "notes.txt").write_text("not a volume")
    monkeypatch.chdir(tmp_path)
    return tmp_path


def listing(folder):
    return sorted((path, sorted(files)) for path, _, files in os.walk(folder))


@pytest.mark.parametrize(
    "argv, says",
    [
        # an option misspelt: the nearest option, and nothing blamed on the paths
        ("--hesian 1.5 in.zarr out.zarr", "unknown option --hesian; did you mean --hessian?"),
        ("-hessian 1.5 in.zarr out.zarr", "unknown option -hessian; did you mean --hessian?"),
        (
            "--hessian 1.5 --fliter average in.zarr out.zarr",
            "unknown option --fliter; did you mean --filter?",
        ),
        ("--hessian=1.5 --resmue in.zarr out.zarr", "unknown option --resmue; did you mean --resume?"),
        ("--xyzzy in.zarr out.zarr", "unknown option --xyzzy; tarvex-volume --help lists the options"),
        (
            "--h 1.5 in.zarr out.zarr",
            "ambiguous option --h: it may be --help, --hessian; give the option whole",
        ),
        # a stray argument: named, with what INPUT and OUTPUT were taken to be
        (
            "--hessian 2 cm in.zarr out.zarr",
            "stray argument 'cm' after --hessian 2: an option's value is one argument (quote it if it holds "
            "spaces), and tarvex-volume takes only two others, INPUT and OUTPUT (here in.zarr and out.zarr); "
            "remove 'cm' or join it to the value",
        ),
        ("in.zarr out.zarr --filter average variance", "stray argument 'variance' after --filter average: "),
        ("--hessian=2 cm in.zarr out.zarr", "stray argument 'cm' after --hessian=2: an option's value"),
        ("in.zarr out.zarr extra --hessian 2", "stray argument 'extra': besides its options tarvex-volume"),
        ("--hessian 2 -- in.zarr out.zarr extra", "stray argument 'extra': besides its options"),
        (
            "\u2014hessian 2 in.zarr out.zarr",
            "stray argument '\u2014hessian': it starts with a dash that is not '-'",
        ),
        # an option without its value
        ("in.zarr out.zarr --hessian", "--hessian needs a value: --hessian SIGMA"),
        ("--hessian -- in.zarr out.zarr", "--hessian needs a value (--hessian SIGMA), but -- (the end"),
        ("--=1 --hessian 1 in.zarr out.zarr", "unknown option --; tarvex-volume --help lists the options"),
        (
            "--hessian --filter average in.zarr out.zarr",
            "--hessian needs a value (--hessian SIGMA), but the option --filter follows it",
        ),
        (
            "--hessian 1 --background-below -1e3 in.zarr out.zarr",
            "--background-below needs a value (--background-below VALUE); a value that starts with '-' is "
            "written --background-below=-1e3",
        ),
        # arguments missing or empty (a variable unset in a script)
        ("--hessian 1 in.zarr", "the following arguments are required: OUTPUT"),
        ("--hessian 1 '' out.zarr", "argument INPUT: an empty value (''); give one"),
        ("--hessian 1 in.zarr ''", "argument OUTPUT: an empty value (''); give one"),
        ("--hessian 1 --mask '' in.zarr out.zarr", "argument --mask: an empty value (''); give one"),
        ("--hessian 1 --scheduler ' ' in.zarr out.zarr", "argument --scheduler: an empty value (' ')"),
        # a missing INPUT: --make-input only for a zarr array, which it writes
        (
            "--hessian 1 scan.zarr out.zarr",
            "INPUT scan.zarr does not exist; give an existing volume, or write a synthetic one there first "
            "with --make-input SHAPE",
        ),
        (
            "--hessian 1 scan.nii.gz out.zarr",
            "INPUT scan.nii.gz does not exist; give the path of an existing NIfTI file",
        ),
        (
            "--hessian 1 scan.TIF out.zarr",
            "INPUT scan.TIF does not exist; give the path of an existing TIFF file",
        ),
        (
            "--hessian 1 scan.h5:/raw out.zarr",
            "INPUT scan.h5:/raw does not exist; give the path of an existing HDF5",
        ),
        (
            "--make-input 8,8,8 --hessian 1 scan.nii.gz out.zarr",
            "--make-input writes a zarr array, but INPUT scan.nii.gz names a NIfTI file; give INPUT a path "
            "without that suffix, such as scan.zarr",
        ),
        (
            "--make-input 8,8,8 --hessian 1 s.h5:/raw out.zarr",
            "--make-input writes a zarr array, but INPUT s.h5:/raw names an HDF5 file; give INPUT a path "
            "without that suffix, such as s.zarr",
        ),
        # an OUTPUT that is a plain file: refused by the output's own check, with the prefix
        (
            "--hessian 1 in.zarr notes.txt",
            "OUTPUT notes.txt is a file, not a zarr group that a run wrote, so it is not replaced; choose an "
            "OUTPUT that does not exist yet",
        ),
        ("--hessian 1 --overwrite in.zarr notes.txt", "OUTPUT notes.txt is a file, not a zarr group"),
        # the structure tensor's options: each needs its analysis, and one unit for its widths
        ("--measure direction in.zarr out.zarr", "--measure direction needs --structure-tensor SIGMA"),
        (
            "--hessian 1 --measure blob,colour in.zarr o.zarr",
            "--measure colour needs --structure-tensor SIGMA",
        ),
        ("--structure-tensor 1 --measure vesselness in.zarr o.zarr", "--measure vesselness needs --hessian"),
        ("--integration 2 in.zarr out.zarr", "--integration needs --structure-tensor SIGMA"),
        ("--structure-tensor 1 in.zarr out.zarr", "--structure-tensor needs at least one --integration RHO"),
        (
            "--structure-tensor 1 --integration 2 --colour-weight isotropy in.zarr out.zarr",
            "--colour-weight weights the colour map, which --measure does not name; add colour to it",
        ),
        (
            "--structure-tensor 1 --integration 2 --measure colour --colour-weight bright in.zarr o.zarr",
            "argument --colour-weight: expected one of fractional_anisotropy, layer_likeness, "
            "fibre_likeness, isotropy, none; got 'bright'",
        ),
        (
            "--structure-tensor 1mm --integration 2 --voxel-size 1mm in.zarr out.zarr",
            "--structure-tensor and every --integration need the same unit, or none; got mm, voxels",
        ),
        (
            "--hessian 1mm --structure-tensor 1um --integration 3um --voxel-size 1mm in.zarr out.zarr",
            "--hessian is in mm and --structure-tensor is in um; give every width in one unit",
        ),
        (
            "--hessian 2 --structure-tensor 1mm --integration 3mm --voxel-size 1mm in.zarr out.zarr",
            "--hessian is in voxels and --structure-tensor is in mm; give every width in one unit",
        ),
        (
            "--structure-tensor 1 --structure-tensor 2 --integration 3 in.zarr out.zarr",
            "--structure-tensor is given more than once; give one derivative width, which every "
            "--integration width shares",
        ),
        (
            "--structure-tensor 1 --integration 2 --integration 2,2,2 in.zarr out.zarr",
            "an --integration width is given twice; give each width once",
        ),
        (
            "--structure-tensor 1mm --integration 2mm in.zarr out.zarr",
            "--structure-tensor in mm needs the voxel size; in.zarr records no voxel size",
        ),
        (
            "--structure-tensor 1um --integration 3um --voxel-size 1mm in.zarr out.zarr",
            "--structure-tensor 1um is 0.001 voxels along axis 0, narrower than the 0.7 voxels from which "
            "the sampled first derivative is one (below it a ramp's slope comes out short), so that scale's "
            "results are the kernel's more than the image's; did you mean --structure-tensor 1mm (1 voxels)?",
        ),
        (
            "--structure-tensor 1mm --integration 3000mm --voxel-size 1mm in.zarr out.zarr",
            "--integration 3000mm is 3000 voxels, wider than the volume (8 x 8 x 8 voxels) along every axis, "
            "so its average would be that of the volume's extension past its edges, not of the volume; "
            "did you mean --integration 3000um (3 voxels)?",
        ),
        (
            "--structure-tensor 1 --integration 20 in.zarr out.zarr",
            "--integration 20 is 20 voxels, wider than the volume (8 x 8 x 8 voxels) along every axis",
        ),
        # a line break in a path stays out of the line
        ("--hessian 1 'in\nzarr' out.zarr", "INPUT in\\nzarr does not exist;"),
        ("--hessian 1 'in\x1b[2Jzarr' out.zarr", "INPUT in\\x1b[2Jzarr does not exist;"),
    ],
)
def test_a_refusal_is_one_prefixed_line_that_names_what_is_wrong(here, argv, says):
    import shlex

    before = listing(here)
    run, line, _ = front_door(shlex.split(argv))
    assert run is None and line.startswith(PREFIX + says), line
    assert "\n" not in line and "\x1b" not in line
    assert listing(here) == before


@pytest.mark.parametrize(
    "argv",
    [
        ["--hessian=1", "in.zarr", "out.zarr"],
        ["--hess", "1", "in.zarr", "out.zarr"],
        ["--hessian", "1", "--background-below=-1e3", "in.zarr", "out.zarr"],
        ["--hessian", "1", "--", "in.zarr", "out.zarr"],
        ["in.zarr", "--hessian", "1", "out.zarr"],
        ["--make-input", "8,8,8", "--hessian", "1", "new", "out.zarr"],
    ],
)
def test_what_argparse_takes_is_still_taken(here, argv):
    taken, line, _ = front_door(argv)
    assert line is None and taken.output.path == "out.zarr"


@pytest.fixture
def stored_output(here):
    """out.zarr with the record of an interrupted run of --hessian 1.5mm and
    the moving average, on voxels of 1 mm."""
    first = ["--hessian", "1.5mm", "--voxel-size", "1,1,1mm", "--filter", "average", "in.zarr", "out.zarr"]
    begun, _, _ = front_door(first)
    record = begun.plan.record("in.zarr", begun.input.source, begun.input.source.fingerprint())
    group = zarr.open_group("out.zarr", mode="w")
    group.attrs["tarvex"] = {
        **record,
        "compressor": begun.output.compressor,
        "chunks": [8, 8, 8],
        "complete": False,
    }
    return here


# What runs recorded of the input before every byte was fingerprinted: a
# sample's digest, or nothing; neither can tell a change to the input.
@pytest.mark.parametrize("recorded", ["0123456789abcdef0123456789abcdef", None], ids=["a sample", "nothing"])
def test_an_output_begun_without_a_fingerprint_of_every_byte_is_not_resumed(stored_output, recorded):
    group = zarr.open_group("out.zarr", mode="r+")
    record = dict(group.attrs["tarvex"])
    record.pop("input_data")
    group.attrs["tarvex"] = {**record, **({"input_data": recorded} if recorded else {})}
    argv = [
        "--resume",
        "--hessian",
        "1.5mm",
        "--voxel-size",
        "1,1,1mm",
        "--filter",
        "average",
        "in.zarr",
        "out.zarr",
    ]
    taken, line, _ = front_door(argv)
    assert taken is None and "out.zarr cannot be resumed: an older tarvex-volume began it" in line, line
    assert group.attrs["tarvex"].get("input_data") == recorded


@pytest.mark.parametrize(
    "argv, differences",
    [
        (
            ["--hessian", "2mm", "--voxel-size", "1,1,2mm", "--filter", "average", "--kernel", "5,5,5"],
            "--kernel was 3,3,3, now 5,5,5; --hessian was 1.5mm, now 2mm; the voxel size in that unit was "
            "1,1,1, now 1,1,2",
        ),
        (
            [
                "--hessian",
                "1.5mm",
                "--hessian",
                "1.5,1.5,3mm",
                "--voxel-size",
                "1,1,1mm",
                "--filter",
                "average",
            ],
            "--hessian was 1.5mm, now 1.5mm and 1.5,1.5,3mm",
        ),
        (
            ["--hessian", "1500um", "--voxel-size", "1,1,1mm", "--filter", "average,variance"],
            "--filter was average, now average,variance; --hessian was 1.5mm, now 1500um; the voxel size in "
            "that unit was 1,1,1, now 1000,1000,1000",
        ),
        (
            [
                *("--hessian", "1.5mm", "--voxel-size", "1,1,1mm", "--filter", "average"),
                *("--structure-tensor", "1mm", "--integration", "2mm", "--integration", "2,2,4mm"),
            ],
            "--structure-tensor was none, now 1mm; --integration was none, now 2mm and 2,2,4mm; --mode was "
            "none, now nearest; --measure was none, now direction,fractional_anisotropy; --colour-weight was "
            "none, now fractional_anisotropy",
        ),
        (
            ["--hessian", "1.5mm", "--voxel-size", "1,1,1mm", "--vectors", "--compressor", "zstd:3"],
            "--filter was average, now none; --vectors was not given, now given; --compressor was "
            "blosc-lz4:5, now zstd:3",
        ),
    ],
)
def test_a_resume_with_other_arguments_names_each_difference_once_as_the_option_is_written(
    stored_output, argv, differences
):
    before = listing(stored_output)
    _, line, _ = front_door([*argv, "--resume", "in.zarr", "out.zarr"])
    assert line == (
        f"{PREFIX}out.zarr cannot be resumed with these arguments: {differences}. Give the arguments it "
        f"was written with, or pass --overwrite to replace it"
    )
    assert listing(stored_output) == before


@pytest.mark.parametrize(
    "stored, now, said",
    [
        ({"x": 0.1 + 0.2}, {"x": 0.3}, ["X was 0.30000000000000004, now 0.3"]),
        ({"x": 1e-7}, {"x": 1.0000001e-7}, ["X was 1e-07, now 1.0000001e-07"]),
        ({"x": None}, {"x": [1, 2]}, ["X was none, now 1,2"]),
        ({}, {"y": "zstd"}, ["y was none, now zstd"]),
        (
            {"x": {"alpha": 0.5, "dark": False}},
            {"x": {"alpha": 0.5, "dark": True}},
            ["X was alpha 0.5, dark not given, now alpha 0.5, dark given"],
        ),
        ({"hessian_sigma": [[1.0, 1.0, 1.0]]}, {"hessian_sigma": [[1.0, 1.0, 1.0]]}, []),
        (
            {"hessian_sigma": [[2.0, 2.0, 2.0]], "hessian_unit": "mm"},
            {"hessian_sigma": [[2.0, 2.0, 2.0]], "hessian_unit": "um"},
            ["the unit of --hessian was mm, now um"],
        ),
        (
            {"hessian_sigma": [[2.0, 2.0, 2.0]], "hessian_unit": "mm"},
            {"hessian_sigma": [[1.0, 1.0, 2.5]], "hessian_unit": None},
            ["--hessian was 2mm, now 1,1,2.5"],
        ),
    ],
)
def test_a_recorded_value_is_spelt_exactly_and_each_entry_once(stored, now, said):
    recorded = {"hessian_sigma": "--hessian", "hessian_unit": "the unit of --hessian", "x": "X"}
    assert resume_differences(stored, now, recorded) == said


def test_a_damaged_chunk_is_named_by_its_file_once(tmp_path):
    image = tmp_path.joinpath(*["lab-volumes-2024"] * 6, "scan.ome.zarr")
    level = str(image / "0")
    save_volume(level, np.ones((16, 16, 16), np.float32), chunks=(8, 8, 8))
    chunk = os.path.join(level, "0.1.0")
    with open(chunk, "rb") as stored:
        whole = stored.read()
    with open(chunk, "wb") as stored:
        stored.write(whole[: len(whole) // 2])  # cut short, whichever codec zarr chose
    with pytest.raises(Refused) as damaged:
        Decoded(zarr.open_array(level, mode="r"), str(image))[:, :, :]
    line = str(damaged.value)
    assert line.startswith(f"{chunk}: a chunk of the zarr array cannot be decoded (")
    assert line.count(str(image)) == 1 and line.count("0.1.0") == 1 and "\n" not in line
    assert line.endswith(
        "run the same command with --resume, or write the array again and run it with --overwrite"
    )


def full_disk():
    raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), "in.zarr/0.0.0")


def scheduler_refused():
    raise SystemExit("the scheduler at tcp://10.0.0.5:8786 refused the computation: ...")


def damaged_mid_run():
    raise Refused("in.zarr/0.0.0: a chunk of the zarr array cannot be decoded (...)")


def interrupted():
    raise Interrupted(15, 3, 10)


def interrupted_at_start():
    raise Stopped(2)


@pytest.mark.parametrize(
    "ends, status, line",
    [
        (
            full_disk,
            1,
            f"{PREFIX}the run failed: OSError: [Errno 28] No space left on device: 'in.zarr/0.0.0'; free "
            "space there and rerun it",
        ),
        (scheduler_refused, 1, f"{PREFIX}the scheduler at tcp://10.0.0.5:8786 refused the computation: ..."),
        (damaged_mid_run, 1, f"{PREFIX}in.zarr/0.0.0: a chunk of the zarr array cannot be decoded (...)"),
        (
            interrupted,
            143,
            "tarvex-volume: interrupted: 3 of 10 chunks stored; run the same command with --resume",
        ),
        (interrupted_at_start, 130, "tarvex-volume: interrupted before any chunk was stored"),
    ],
)
def test_a_run_that_fails_or_is_stopped_ends_with_one_line_of_the_program(
    here, monkeypatch, capsys, ends, status, line
):
    monkeypatch.setattr(run, "compute", lambda request: ends())
    try:
        code = cli.main(["--hessian", "1", "in.zarr", "out.zarr"])
        printed = capsys.readouterr().err
    except SystemExit as exit:
        # Python prints the message of a SystemExit as it is, with status 1.
        code, printed = 1, exit.code
    assert (code, printed.splitlines()) == (status, [line])


@pytest.mark.parametrize(
    "message, line",
    [
        ("out.zarr is being written by another run", f"{PREFIX}out.zarr is being written by another run"),
        (f"{PREFIX}said once", f"{PREFIX}said once"),
        # a part of the command that names the program itself gets the word, not a second prefix
        ("tarvex-volume: --scheduler 1: ValueError: ...", f"{PREFIX}--scheduler 1: ValueError: ..."),
        ("INPUT a\nb.zarr\r", f"{PREFIX}INPUT a\\nb.zarr\\r"),
        ("INPUT \udcff\u202e.zarr", f"{PREFIX}INPUT \\udcff\\u202e.zarr"),
        ("INPUT \u00e9t\u00e9.zarr", f"{PREFIX}INPUT \u00e9t\u00e9.zarr"),
    ],
)
def test_a_refusal_line_has_the_prefix_once_and_no_break(message, line):
    from tarvex_dask.command.errors import refusal

    assert refusal(message) == line


def test_the_front_door_alone_reads_the_settings_of_a_cluster(here):
    """As the fuzz tests call it, without the run's modules (and dask's
    distributed with them) imported first."""
    import subprocess
    import sys

    script = (
        "from tarvex_dask.command import options\n"
        "run = options.parse(['--scheduler=10.0.0.5:8786', '--hessian', '1', 'in.zarr', 'out.zarr'])\n"
        "print(run.cluster.scheduler)\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", script], cwd=here, capture_output=True, text=True, timeout=120
    )
    assert (done.returncode, done.stdout, done.stderr) == (0, "10.0.0.5:8786\n", "")
