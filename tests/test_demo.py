"""`make demo`'s script runs on the real volume and writes its figure."""

import os
import subprocess
import sys

import pytest

pytestmark = [pytest.mark.pipeline]

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_demo_writes_figure_and_reports_each_step(tmp_path):
    figure = tmp_path / "demo.png"
    result = subprocess.run(
        [sys.executable, os.path.join(ROOT, "examples", "demo.py"), "--crop", "96", "--output", str(figure)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "mni_icbm152_t1" in out and "96x96x96 float32" in out
    for step in [
        "average, 5x5x5 Gaussian",
        "variance, 3x3x3 ones",
        "hessian, eigenvalues + vectors",
        "tube / sheet / blob measures",
        f"wrote {figure}",
    ]:
        assert step in out
    assert figure.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert result.stderr == ""
