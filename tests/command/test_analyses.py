"""An analysis is one module and one line in the registry: CONTRIBUTING's
example, added so and run through the whole command."""

import importlib.util
import pathlib

import numpy as np
import pytest
import zarr
from scipy import ndimage

from on_disk import save_volume
from processes import command_line_cluster
from reference import same_bits
from tarvex_dask.command import analyses, cli

pytestmark = [pytest.mark.pipeline]

CONTRIBUTING = pathlib.Path(__file__).parents[2] / "CONTRIBUTING.md"


@pytest.fixture(scope="module")
def scheduler(tmp_path_factory):
    with command_line_cluster(tmp_path_factory.mktemp("cluster"), workers=2) as (_, address):
        yield address


@pytest.fixture
def with_smoothing(tmp_path, monkeypatch):
    """CONTRIBUTING's smoothing module, imported as one of the analyses, and
    its line in the registry."""
    text = CONTRIBUTING.read_text().split("## Adding an analysis", 1)[1]
    source = tmp_path / "smoothing.py"
    source.write_text(text.split("```python\n", 1)[1].split("```", 1)[0])
    name = "tarvex_dask.command.analyses.smoothing"
    spec = importlib.util.spec_from_file_location(name, source)
    smoothing = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(smoothing)
    monkeypatch.setattr(analyses, "ANALYSES", (*analyses.ANALYSES, smoothing))
    return smoothing


def test_a_new_analysis_runs_through_the_whole_command(
    with_smoothing, scheduler, tmp_path, monkeypatch, capsys
):
    rng = np.random.default_rng(5)
    volume = rng.random((40, 36, 33), dtype=np.float32)
    save_volume(tmp_path / "scan.zarr", volume, chunks=(16, 16, 16))
    monkeypatch.chdir(tmp_path)
    common = ["--scheduler", scheduler, "--chunk-edge", "16"]
    assert cli.main([*common, "--smooth", "1.5", "--hessian", "1", "scan.zarr", "out.zarr"]) == 0
    assert "computing eigenvalue_largest, eigenvalue_middle, eigenvalue_smallest, smoothed" in (
        capsys.readouterr().out
    )

    out = zarr.open_group(str(tmp_path / "out.zarr"), mode="r")
    record = out.attrs["tarvex"]
    assert record["complete"] is True and record["smooth"] == 1.5
    expected = ndimage.gaussian_filter(volume, 1.5, output=np.float32)
    assert same_bits(out["smoothed"]["0"][...], expected)
    # Its result is an image with coarser levels, listed with the others.
    assert "1" in out["smoothed"]
    names = [m["name"] for m in out.attrs["multiscales"]]
    assert names == ["eigenvalue_largest", "eigenvalue_middle", "eigenvalue_smallest", "smoothed"]

    # --resume compares its record entry, and names its option.
    with pytest.raises(SystemExit) as refused:
        cli.main([*common, "--resume", "--smooth", "2", "--hessian", "1", "scan.zarr", "out.zarr"])
    assert "arguments: --smooth was 1.5, now 2. Give" in str(refused.value)
    # Its refusal is the front door's: one line, status 2, nothing written.
    with pytest.raises(SystemExit) as refused:
        cli.main([*common, "--smooth", "-1", "scan.zarr", "other.zarr"])
    assert refused.value.code == 2 and "--smooth must be a positive width" in capsys.readouterr().err
    assert not (tmp_path / "other.zarr").exists()
