"""Whether Qt can start where the napari tests have it draw, told without
ending the test process: Qt aborts the process that tries where its
platform plugin cannot load."""

import shutil

import pytest

from display import display_problem, qt_environment

pytestmark = [pytest.mark.spawns]
pytest.importorskip("qtpy")


@pytest.mark.parametrize(
    "environment, said",
    [
        ({"QT_QPA_PLATFORM": "nowhere"}, 'Could not find the Qt platform plugin "nowhere"'),
        # Qt aborts alike where a library of the xcb plugin is missing.
        ({"QT_QPA_PLATFORM": "xcb", "DISPLAY": ":4093"}, "could not connect to display"),
    ],
)
def test_a_display_where_qt_cannot_start_is_told_not_fatal(environment, said):
    problem = display_problem(environment)
    assert problem is not None and said in problem, problem
    assert "killed by signal 6" in problem and problem.endswith(
        "make display-packages installs what Qt needs"
    )


@pytest.mark.skipif(shutil.which("Xvfb") is None, reason="Xvfb is not installed: make display-packages")
def test_a_library_of_qts_xcb_plugin_missing_on_the_tests_xvfb_is_told_not_fatal(tmp_path):
    """As on a machine with Xvfb but not libxcb-icccm4: here the loader finds a
    file of that name that is no library."""
    (tmp_path / "libxcb-icccm.so.4").write_bytes(b"")
    environment = dict(qt_environment(), LD_LIBRARY_PATH=str(tmp_path))
    problem = display_problem(environment)
    assert problem is not None and 'Could not load the Qt platform plugin "xcb"' in problem, problem
    assert "killed by signal 6" in problem


@pytest.mark.skipif(shutil.which("Xvfb") is None, reason="Xvfb is not installed: make display-packages")
def test_qt_starts_on_the_tests_xvfb_with_opengl():
    environment = qt_environment()
    assert environment["QT_QPA_PLATFORM"] == "xcb"
    assert display_problem(environment) is None
