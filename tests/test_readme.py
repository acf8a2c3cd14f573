"""Every fenced block of the README and of the user guide in docs/ runs as
pasted, with the install it names, or is listed in NOT_RUN with the reason."""

import ast
import importlib.metadata
import importlib.util
import os
import pathlib
import re
import shlex
import subprocess
import sys
import sysconfig

import numpy as np
import pytest
import tomli
import zarr

import tarvex
from display import display_problem, qt_environment
from on_disk import image_names
from processes import TARVEX_VOLUME

pytestmark = [pytest.mark.pipeline]

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
FENCE = re.compile(r"^```(\S*)\n(.*?)^```$", re.M | re.S)

OPEN_RESULT = "# a result, as a viewer opens it"
# By the start of the block's first line.
NOT_RUN = {
    "average, 5x5x5 Gaussian": "a run's output; tests/test_demo.py runs the demo and checks its steps",
    "make wheel   #": "the release build, minutes long; make test-wheel builds, installs and tests it",
    "make demo   #": "the first commands: test_the_first_commands_are_the_makefiles checks them",
    "python -m pip install ": "installs into your interpreter; the make targets install the same, pinned",
    "# 2026-12-17, shared VM (AMD EPYC": "the output of make bench-large, 20 minutes and 30 GB long",
    "# 2026-12-17, AMD EPYC": "the output of make bench, measured",
    "box    ": "the output of benchmarks/bench.py --box-sizes, measured",
    "# 2026-12-18, Intel(R) Xeon(R)": "the output of benchmarks/bench.py --lanes, measured",
    "(197, 233, 189) float32, sigmas": "the output of benchmarks/frangi.py, the end of make bench, measured",
    "# 2026-12-18, x86_64, 8 cores": "the output of make bench-large, 10 minutes and 30 GB long",
    "ValueError: average(): arg1": "a message: test_the_error_shown_is_the_modules makes the call",
    "# Two batch jobs of one worker": "needs SLURM: tests/command/test_slurm.py starts one, runs the same",
    "#!/bin/bash\n#SBATCH": "a job script: tests/command/test_slurm.py runs the command in a batch job",
    "distributed:\n  comm:": "a dask configuration: tests/command/test_cluster.py sets it by variables",
    "# A TLS cluster that lets": "a cluster: tests/command/test_cluster.py starts one, runs the command",
    "python -m pytest -p no:napari tests/test_napari.py": "the napari plugin's tests, which make test runs",
}


def blocks():
    for document in DOCUMENTS:
        text = document.read_text()
        # The prose alone, at the same offsets: a comment in a block is no heading.
        prose = FENCE.sub(lambda block: re.sub(r"[^\n]", " ", block.group(0)), text)
        for match in FENCE.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            # The section the block belongs to, from its heading (or the page's start).
            section = max(prose.rfind("\n## ", 0, match.start()), prose.rfind("\n# ", 0, match.start()), 0)
            yield pytest.param(
                match.group(1), match.group(2), text[section : match.start()], id=f"{document.name}:{line}"
            )


BLOCKS = list(blocks())
# The tutorial's steps build on each other, and other pages open its output:
# test_the_tutorial_runs_in_order runs them all, in that order.
TUTORIAL = [b for b in BLOCKS if b.id.startswith("tutorial.md:")]
OPEN_IN_NAPARI = 'viewer.open("out.zarr", plugin="tarvex")'
AFTER_THE_TUTORIAL = TUTORIAL + [
    b for b in BLOCKS if b not in TUTORIAL and b.values[0] == "python" and OPEN_IN_NAPARI in b.values[1]
]


def not_run(code):
    return next((reason for start, reason in NOT_RUN.items() if code.startswith(start)), None)


def test_every_block_has_a_language_and_is_run_or_says_why_not():
    for block in BLOCKS:
        language, code, _ = block.values
        assert language in ("python", "sh", "text"), block.id
        run = not_run(code) or code.startswith((RUN_SHELL, YOUR_SCAN)) or block in TUTORIAL
        assert language == "python" or run, block.id
        assert language != "python" or not not_run(code), block.id
    assert len([b for b in BLOCKS if b.values[0] == "python"]) >= 5


def third_party_imports(code):
    names = set()
    for node in ast.walk(ast.parse(code)):
        if isinstance(node, ast.Import):
            names.update(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            names.add(node.module.split(".")[0])
    stdlib = sysconfig.get_paths()["stdlib"]
    return {
        name
        for name in names
        # A module not installed here (napari, say) is no standard one.
        if (spec := importlib.util.find_spec(name)) is None
        or (origin := spec.origin) not in ("built-in", "frozen")
        and not (origin.startswith(stdlib) and "-packages" not in origin)
    }


def installed_by(arguments):
    """The modules that `python -m pip install ARGUMENTS` makes importable."""
    extras = tomli.loads((ROOT / "pyproject.toml").read_text())["project"]["optional-dependencies"]
    modules = set()
    for argument in shlex.split(arguments):
        if argument == "." or argument.startswith(".[") or argument.endswith(".whl"):
            modules |= {"tarvex", "tarvex_dask", "numpy"}
            for extra in re.findall(r"\[(.*)\]", argument)[:1]:
                requirements = [r for name in extra.split(",") for r in extras[name]]
                modules |= {re.split(r"[\[=<>]", r)[0].replace("-", "_") for r in requirements}
        else:
            modules.add(re.split(r"[\[=<>]", argument)[0].replace("-", "_"))
    return modules


@pytest.mark.parametrize("language, code, section", [b for b in BLOCKS if b.values[0] == "python"])
def test_python_blocks_import_only_what_an_install_named_before_them_provides(language, code, section):
    # The module itself, installed as the Install section shows, and whatever
    # the block's own section names before it.
    provided = installed_by(".")
    for arguments in re.findall(r"python -m pip install ([^`#\n]+)", section):
        provided |= installed_by(arguments)
    assert third_party_imports(code) <= provided


@pytest.mark.parametrize("language, code, section", [b for b in BLOCKS if b.values[0] == "python"])
def test_python_blocks_run(language, code, section, tmp_path, monkeypatch):
    if code.startswith(OPEN_RESULT):
        pytest.skip("it reads the command's results: test_the_large_volume_command_lines_run runs it on them")
    if code in {b.values[1] for b in AFTER_THE_TUTORIAL}:
        pytest.skip(
            "it reads the tutorial's files: test_the_tutorial_runs_in_order runs it in the tutorial's order"
        )
    monkeypatch.chdir(tmp_path)
    if 'if __name__ == "__main__":' in code:
        # A script, run as one: worker processes import it afresh.
        script = tmp_path / "script.py"
        script.write_text(code)
        done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
    else:
        exec(compile(code, "documentation", "exec"), {})


RUN_SHELL = "# a synthetic 128³ volume"


def run_command_line(line, directory):
    """A documented command line, from a directory of its own so that its
    relative paths land there; what it said on stderr."""
    done = subprocess.run(
        [TARVEX_VOLUME, *shlex.split(line.replace("\\\n", " "))[1:]],
        cwd=directory,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    return done.stderr


def test_the_large_volume_command_lines_run(tmp_path):
    # The README shows the same block as the guide.
    (code,) = {b.values[1] for b in BLOCKS if b.values[1].startswith(RUN_SHELL)}
    commands = [line for line in code.splitlines() if line and not line.startswith("#")]
    assert all(line.startswith("tarvex-volume ") for line in commands)
    for line in commands:
        run_command_line(line, tmp_path)
    eigen = zarr.open_group(str(tmp_path / "hessian.zarr"), mode="r")
    assert eigen.attrs["tarvex"]["complete"] is True and len(list(eigen.group_keys())) == 12 + 1  # and OME
    (opening,) = {b.values[1] for b in BLOCKS if b.values[1].startswith(OPEN_RESULT)}
    done = subprocess.run([sys.executable, "-c", opening], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


def napari_finds_the_plugin(directory):
    """The directory to put on PYTHONPATH so that napari finds the plugin, by the
    napari.manifest entry point that an installed distribution declares: a
    tarvex_dask taken from the source tree has none, so it gets one there."""
    declared = [
        point
        for distribution in importlib.metadata.distributions()
        for point in distribution.entry_points
        if point.group == "napari.manifest" and point.name == "tarvex"
    ]
    if not declared:
        metadata = directory / "tarvex-0.1.0.dist-info"
        metadata.mkdir(parents=True)
        (metadata / "METADATA").write_text("Metadata-Version: 2.1\nName: tarvex\nVersion: 0.1.0\n")
        point = "[napari.manifest]\ntarvex = tarvex_dask.napari:napari.yaml\n"
        (metadata / "entry_points.txt").write_text(point)
    return str(directory)


def test_the_tutorial_runs_in_order(tmp_path):
    """docs/tutorial.md as a reader follows it: its blocks in order, from one
    directory, each Python one in an interpreter of its own and printing what
    its closing comments show, the command lines as the shell runs them, and
    napari unseen (on an Xvfb's display where there is one, as its canvas
    wants OpenGL); then the other pages' blocks that open its output."""
    steps = tmp_path / "tutorial"
    steps.mkdir()
    path = [napari_finds_the_plugin(tmp_path / "plugin"), *os.environ.get("PYTHONPATH", "").split(os.pathsep)]
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, path)))
    environment.update(qt_environment())
    assert [b.values[0] for b in TUTORIAL].count("python") >= 4
    for block in AFTER_THE_TUTORIAL:
        language, code, _ = block.values
        if not_run(code):
            continue
        if language == "sh":
            lines = code.replace("\\\n", " ").splitlines()
            commands = [line for line in lines if line and not line.startswith("#")]
            assert commands and all(line.startswith("tarvex-volume ") for line in commands), block.id
            for line in commands:
                run_command_line(line, steps)
            continue
        if "import napari" in code and importlib.util.find_spec("napari") is None:
            pytest.skip(f"the blocks before {block.id} ran; it needs napari, which is not installed here")
        if "import napari" in code and display_problem():
            pytest.skip(f"the blocks before {block.id} ran; it needs napari's Qt: {display_problem()}")
        done = subprocess.run(
            [sys.executable, "-c", code],
            cwd=steps,
            env=environment,
            capture_output=True,
            text=True,
            timeout=300,
        )
        assert done.returncode == 0, (block.id, done.stderr)
        if block in TUTORIAL:
            shown = [line[2:] for line in code.splitlines() if line.startswith("# ")]
            assert done.stdout.splitlines() == shown, block.id


YOUR_SCAN = "tarvex-volume --hessian 1mm --hessian 2mm --hessian 3mm"


def test_your_scan_in_vesselness_out(tmp_path):
    """The front page's command on the 1 mm MNI152 template saved as NIfTI, as
    its picture shows: widths the command finds sensible there (it warns of
    none), and pictures that name their colour limits and best_scale's widths."""
    import nibabel
    from nilearn import datasets
    from PIL import Image

    (code,) = {b.values[1] for b in BLOCKS if b.values[1].startswith(YOUR_SCAN)}
    nibabel.save(datasets.load_mni152_template(resolution=1), str(tmp_path / "scan.nii.gz"))
    said = run_command_line(code, tmp_path)
    assert "warning" not in said, said
    vessels = zarr.open_group(str(tmp_path / "vessels.zarr"), mode="r")
    assert vessels.attrs["tarvex"]["complete"] is True
    assert image_names(tmp_path / "vessels.zarr") == ["OME", "best_scale", "vesselness"]
    scales = vessels["best_scale"]["0"][...]
    assert set(np.unique(scales[np.isfinite(scales)])) <= {1.0, 2.0, 3.0}
    with Image.open(tmp_path / "vessels.zarr" / "vesselness.png") as picture:
        vesselness = vessels["vesselness"]["0"][...]
        assert f"up to {np.nanmax(vesselness):.3g}" in picture.text["Colour scale"]
    with Image.open(tmp_path / "vessels.zarr" / "best_scale.png") as picture:
        assert picture.text["Legend"].splitlines()[:3] == ["1 mm", "2 mm", "3 mm"]


def makefile_targets():
    rules = "\n".join(path.read_text() for path in [ROOT / "Makefile", *sorted((ROOT / "make").glob("*.mk"))])
    return set(re.findall(r"^([a-z][a-z0-9-]*):", rules, re.M))


def dry_run(target):
    done = subprocess.run(["make", "-n", "-C", str(ROOT), target], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return " ".join(done.stdout.replace("\\\n", " ").split())


def test_the_first_commands_are_the_makefiles():
    """The README's first block: the two make targets that set everything up
    and run the demo and the tests, as the Makefile's own first lines name
    them; and the venvs, the interpreter and the pinned sets the README says
    they use are the ones the Makefile uses."""
    readme = (ROOT / "README.md").read_text()
    first = next(b for b in BLOCKS if b.id.startswith("README.md:"))
    language, code, section = first.values
    assert language == "sh" and section.startswith("\n## The first two commands")
    commands = [line.split("#")[0].split() for line in code.splitlines()]
    assert commands == [["make", "demo"], ["make", "test"]]
    makefile = (ROOT / "Makefile").read_text()
    assert makefile.startswith("# Quick start: `make demo`, `make test`")
    assert {"demo", "test"} <= makefile_targets()
    for venv in (r"^VENV := \.venv$", r"^VENV_DEMO := \.venv-demo$"):
        assert re.search(venv, makefile, re.M), venv
    start = readme.index("## The first two commands")
    told = readme[start : readme.index("\n## ", start)]
    assert '"$(PYTHON39)" -m venv' in makefile and "python3.9 -m venv" in told
    assert "$(VENV_DEMO)/.deps-installed: requirements-demo.txt" in makefile
    assert "$(DEPS): requirements.txt" in makefile
    for said in (".venv-demo", ".venv", "requirements-demo.txt", "requirements.txt", "PYTHON39=", "demo.png"):
        assert said in told, said
    # The demo as the target runs it writes its picture where the README says.
    assert "examples/demo.py" in dry_run("demo") and "demo.png here" in code
    assert start < readme.index("## Install")


FIGURE = re.compile(r"^!\[[^\]]*\]\(([^)]+\.png)\)\n\n\*(.+?)\*\n", re.M | re.S)
FIGURES = [
    pytest.param(document, picture, caption, id=f"{document.name}:{picture}")
    for document in DOCUMENTS
    for picture, caption in FIGURE.findall(document.read_text())
]


def test_every_figure_has_a_caption():
    shown = [(d, p) for d in DOCUMENTS for p in re.findall(r"!\[[^\]]*\]\(([^)]+)\)", d.read_text())]
    assert len(shown) == len(FIGURES) >= 3


@pytest.mark.parametrize("document, picture, caption", FIGURES)
def test_each_figure_is_dated_and_drawn_by_a_command_that_exists(document, picture, caption):
    caption = " ".join(caption.split())
    assert re.search(r"\b20\d\d-\d\d-\d\d\b", caption), "the caption says when it was drawn"
    assert (document.parent / picture).is_file()
    name = pathlib.Path(picture).name
    targets = re.findall(r"`make ([a-z][a-z0-9-]*)`", caption)
    scripts = re.findall(r"`python ((?:examples|benchmarks)/\S+\.py)([^`]*)`", caption)
    assert targets or scripts, "the caption names the command that draws the figure"
    for target in targets:
        assert target in makefile_targets(), target
    for script, _ in scripts:
        assert (ROOT / script).is_file(), script
    # The command named writes this very file.
    drawn = [dry_run(target) for target in targets] + [arguments for _, arguments in scripts]
    assert any(name in command for command in drawn), name


def test_the_front_page_picture_is_drawn_by_the_front_page_command():
    (code,) = {b.values[1] for b in BLOCKS if b.values[1].startswith(YOUR_SCAN)}
    assert " ".join(code.replace("\\\n", " ").split()) in dry_run("figures")


def test_the_error_shown_is_the_modules():
    shown = next(b.values[1] for b in BLOCKS if b.values[1].startswith("ValueError: average(): arg1"))
    strided = np.zeros((5, 5, 10), np.float32)[:, :, ::2]
    with pytest.raises(ValueError) as raised:
        tarvex.average(np.zeros((5, 5, 5), np.float32), strided, np.ones((3, 3, 3), np.float32))
    assert f"ValueError: {raised.value}" == shown.strip()
