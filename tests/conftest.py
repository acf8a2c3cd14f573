import os
import sys

sys.path.insert(0, os.path.dirname(__file__))


def pytest_configure(config):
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
