import os
import sys

sys.path.insert(0, os.path.dirname(__file__))


def pytest_report_header(config):
    import tarvex

    return f"tarvex: {tarvex.__file__}"
