"""Whole command lines through the front door: option names a letter off,
options repeated or without their value, stray and empty arguments, odd
unicode. Each ends in a sane run, or in one prefixed line that names an
argument it was given (or INPUT, OUTPUT), and nothing is written."""

import os

import numpy as np
import pytest
from doors import FUZZ, front_door, sane_run
from hypothesis import given, settings
from hypothesis import strategies as st

from on_disk import save_volume
from tarvex_dask.command.errors import printable
from tarvex_dask.command.grammar import make_parser

pytestmark = [pytest.mark.pipeline]

OPTIONS = sorted(o for o in make_parser()._option_string_actions if o.startswith("--") and o != "--help")
# A value that each option may take, and others it should refuse in its line.
VALUES = ["1", "1.5", "2mm", "3,3,3", "average", "direction,colour", "none", "-1", "0", "in.zarr", "x", ""]
# The valid command lines changed: the Hessian's with the filters, and the structure tensor's.
VALID = [
    ["--hessian", "1", "--filter", "average", "in.zarr", "out.zarr"],
    ["--structure-tensor", "1", "--integration", "1.5", "--measure", "colour", "in.zarr", "out.zarr"],
]
ODD = [
    "\u2014hessian",
    "\u00e9t\u00e9.zarr",
    "a\nb",
    "\x1b[31m",
    "\u202e",
    "\udcff",
    " ",
    "--",
    "-",
    "=",
    "--=",
]
LETTERS = "abcdefghijklmnopqrstuvwxyz-"


@st.composite
def misspelt(draw, option):
    """`option` with one letter left out, added, changed or swapped with the next."""
    body = option[2:]
    at = draw(st.integers(0, len(body) - 1))
    letter = draw(st.sampled_from(LETTERS))
    how = draw(st.sampled_from(["drop", "add", "change", "swap"]))
    if how == "drop":
        body = body[:at] + body[at + 1 :]
    elif how == "add":
        body = body[:at] + letter + body[at:]
    elif how == "change":
        body = body[:at] + letter + body[at + 1 :]
    else:
        body = body[:at] + body[at + 1 : at + 2] + body[at] + body[at + 2 :]
    return "--" + body


@st.composite
def command_lines(draw):
    """A valid command line, then a few changes to it."""
    argv = list(draw(st.sampled_from(VALID)))
    for _ in range(draw(st.integers(0, 3))):
        at = draw(st.integers(0, len(argv)))
        change = draw(st.sampled_from(["misspell", "repeat", "stray", "drop", "option", "empty", "odd"]))
        if change == "misspell":
            token = draw(misspelt(draw(st.sampled_from(OPTIONS))))
        elif change == "repeat":
            token = draw(st.sampled_from(argv))
        elif change == "stray":
            token = draw(st.sampled_from(VALUES))
        elif change == "drop" and argv:
            del argv[min(at, len(argv) - 1)]
            continue
        elif change == "option":
            token = draw(st.sampled_from(OPTIONS))
            if draw(st.booleans()):
                token = f"{token}={draw(st.sampled_from(VALUES))}"
        elif change == "empty":
            token = ""
        else:
            token = draw(st.sampled_from(ODD) | st.text(max_size=4))
        argv.insert(at, token)
    return argv


@pytest.fixture
def here(tmp_path, monkeypatch):
    save_volume(tmp_path / "in.zarr", np.ones((6, 6, 6), np.float32))
    monkeypatch.chdir(tmp_path)
    return tmp_path


def listing(folder):
    return sorted((path, sorted(files)) for path, _, files in os.walk(folder))


# 5000 examples, 12.6 s on one core here (the call's time that --durations=1 shows):
# .venv/bin/python -m pytest tests/fuzz/test_fuzz_argv.py -p no:cacheprovider --durations=1
@settings(FUZZ, max_examples=5000)
@given(argv=command_lines())
def test_any_command_line_runs_sanely_or_is_refused_in_a_line_naming_an_argument(here, argv):
    argv = [token for token in argv if "\x00" not in token]  # no argv holds a NUL
    before = listing(here)
    run, line, _ = front_door(argv)
    if run is not None:
        sane_run(run)
    else:
        names = [token.split("=", 1)[0] for token in argv]
        named = [printable(name) for name in names if name.strip()] + ["INPUT", "OUTPUT"]
        assert any(name in line for name in named), (argv, line)
    assert listing(here) == before, argv
