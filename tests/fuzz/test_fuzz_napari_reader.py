"""The napari reader over an output whose metadata JSON is mutated at random:
napari asks it about every path a user opens, so it must decline (None), give
layers at sane scales, or refuse in one ValueError that names a path of the
output; it never ends in another exception, and never opens a file outside
OUTPUT, whatever names and paths the metadata give."""

import json
import os
import shutil
import subprocess
import sys

import pytest
from doors import FUZZ
from hypothesis import event, given, settings
from hypothesis import strategies as st

from processes import TARVEX_VOLUME

pytest.importorskip("dask.array")
pytest.importorskip("zarr")
pytest.importorskip("nibabel")

from tarvex_dask.napari import reader  # noqa: E402

pytestmark = [pytest.mark.pipeline]

# The metadata files mutated: OUTPUT's, a result's, two of its levels'
# arrays, and the colour map's, whose channel axis the reader moves.
FILES = [".zattrs", "vesselness/.zattrs", "vesselness/0/.zarray", "best_scale/2/.zarray", "colour/.zattrs"]
OPENED = ["", "vesselness", "best_scale", "colour"]
# Strings that metadata holds, and those that would lead out of OUTPUT.
WORDS = ["0", "1", "2", "vesselness", "best_scale", "colour", "scale", "translation", "channel", "space"]
WORDS += ["../outside", "/", "..", ""]

values = st.recursive(
    st.none()
    | st.booleans()
    | st.integers(-3, 2**40)
    | st.floats(allow_nan=True, allow_infinity=True)
    | st.sampled_from(WORDS)
    | st.text(max_size=6),
    lambda inner: (
        st.lists(inner, max_size=4)
        | st.dictionaries(st.sampled_from(WORDS) | st.text(max_size=4), inner, max_size=4)
    ),
    max_leaves=8,
)


@pytest.fixture(scope="module")
def output(tmp_path_factory):
    """A small output of three results, and beside it a valid image that no metadata of it may reach."""
    folder = tmp_path_factory.mktemp("fuzz-reader")
    arguments = [
        "--make-input",
        "12,12,12",
        "--hessian",
        "1",
        "--hessian",
        "2",
        "--measure",
        "vesselness,colour",
    ]
    # The colour map, of the structure tensor's, beside them.
    arguments += ["--structure-tensor", "1", "--integration", "2"]
    done = subprocess.run(
        [TARVEX_VOLUME, *arguments, "--workers", "1", "in.zarr", "out.zarr"],
        cwd=folder,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    shutil.copytree(folder / "out.zarr" / "vesselness", folder / "outside")
    return folder


# Every file opened while a read is watched: an audit hook cannot be removed,
# so it records only while the list holds its marker.
OPENED_FILES = []


def _watch(event, arguments):
    if OPENED_FILES and event == "open" and isinstance(arguments[0], (str, bytes, os.PathLike)):
        OPENED_FILES.append(os.fsdecode(arguments[0]))


sys.addaudithook(_watch)


def nodes(value, at=()):
    """Every place in a JSON value: (its container's path, its key)."""
    items = value.items() if isinstance(value, dict) else enumerate(value) if isinstance(value, list) else ()
    for key, inner in items:
        yield at, key
        yield from nodes(inner, (*at, key))


def mutated(document, data):
    """`document` with one of its places replaced, removed, or given a new key."""
    places = list(nodes(document))
    if not places:
        return data.draw(values)
    at, key = data.draw(st.sampled_from(places))
    container = document
    for step in at:
        container = container[step]
    action = data.draw(st.sampled_from(["replace", "remove", "add"]))
    if action == "remove":
        del container[key]
    elif action == "add" and isinstance(container, dict):
        container[data.draw(st.sampled_from(WORDS))] = data.draw(values)
    else:
        container[key] = data.draw(values)
    return document


# 400 examples: 10 to 21 s on one core here with the colour map among the
# results (the machine shared, load 20 to 26 on 15 cores; 11 s without it,
# at the same load), and 4 s for the output they mutate
# (pytest -p no:xdist --durations=2 tests/fuzz/test_fuzz_napari_reader.py).
@settings(FUZZ, max_examples=400)
@given(data=st.data())
def test_the_reader_declines_reads_or_names_a_path_of_the_output(output, tmp_path_factory, data):
    copy = tmp_path_factory.mktemp("copy") / "out.zarr"
    shutil.copytree(output / "out.zarr", copy)
    for _ in range(data.draw(st.integers(1, 3))):
        name = copy / data.draw(st.sampled_from(FILES))
        with open(name) as f:
            document = json.load(f)
        with open(name, "w") as f:
            json.dump(mutated(document, data), f)
    path = str(copy / data.draw(st.sampled_from(OPENED)))
    OPENED_FILES[:] = ["watching"]
    try:
        answer = reader.get_reader(path)
        layers = answer(path) if answer else None
    except ValueError as refused:
        message = str(refused)
        assert message.startswith(f"{reader.REFUSER}: {copy}"), message
        assert "\n" not in message and len(message) < 2 * len(str(copy)) + 250, message
        layers = None
        event(message.split(": ", 2)[-1][:30])
    finally:
        opened, OPENED_FILES[:] = OPENED_FILES[1:], []
    event("declined" if answer is None else f"{len(layers)} layers" if layers is not None else "refused")
    outside = str(output / "outside")
    assert not [f for f in opened if os.path.realpath(f).startswith(outside)], opened
    for array, options, kind in layers or []:
        assert kind == "image" and os.path.realpath(options["metadata"]["path"]).startswith(str(copy))
        levels = array if options.get("multiscale") else [array]
        # An RGB layer's RGB along its last axis, its scale that of the others.
        rgb = bool(options.get("rgb"))
        assert not rgb or levels[0].shape[-1] in (3, 4)
        for scale in ("scale", "translate"):
            given_ = options.get(scale, [])
            assert len(given_) in (0, levels[0].ndim - rgb) and all(abs(v) < float("inf") for v in given_)
        assert all(v > 0 for v in options.get("scale", []))
    shutil.rmtree(copy.parent)
