import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

# What the Makefile selects tests by; what files share is in this folder's other modules but the test_ ones.
MARKERS = {
    "exactness": "the moving filters' bits against the reference: run over every pinned build of the sweep",
    "valgrind": "memcheck over a script of calls: run over every pinned build of the sweep",
    "portable": "needs only NumPy, SciPy, pytest and hypothesis: runs on other systems and processors",
    "spawns": "starts another interpreter, which qemu's user-mode emulation cannot follow",
    "pipeline": "goes through dask, the command-line tool, the demo or the documentation's examples, "
    "which repeat the module's own calls: left out of the sanitizer runs",
    "serial": "timing-sensitive: runs alone, after the tests that share the cores",
    "contract": "the bits that the module, the engine and the command give, and the wheel's contents: "
    "run on every interpreter's wheel",
}


def pytest_configure(config):
    for name, meaning in MARKERS.items():
        config.addinivalue_line("markers", f"{name}: {meaning}")
    # A run meant for one installed build must not test another by accident.
    expected = os.environ.get("TARVEX_EXPECT_MODULE")
    if expected:
        import tarvex

        found = os.path.dirname(tarvex.__file__)
        if os.path.realpath(found) != os.path.realpath(expected):
            raise SystemExit(f"tarvex comes from {found}, not from {expected}")


def pytest_report_header(config):
    import tarvex

    return f"tarvex: {tarvex.__file__}"


@pytest.fixture(scope="module")
def client():
    """A client of a local cluster of two single-threaded worker processes,
    listening on the loopback, its health pages on a port of their own."""
    import distributed

    with distributed.LocalCluster(
        n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1", dashboard_address="127.0.0.1:0"
    ) as cluster:
        with distributed.Client(cluster, set_as_default=False) as client:
            yield client
