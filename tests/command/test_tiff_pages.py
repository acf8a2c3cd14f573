"""TIFF stacks as they are written: in one call, or one tifffile.write call per
plane (each page then a series of its own), read as the stack where the pages
agree in shape and type, refused naming what differs where they do not."""

import numpy as np
import pytest

from tarvex_dask.command.errors import Refused
from tarvex_dask.command.formats.opening import open_input

pytestmark = [pytest.mark.pipeline]


def planes(specs):
    """A plane per (shape, dtype), each of other values."""
    return [np.arange(np.prod(s)).reshape(s).astype(d) + k for k, (s, d) in enumerate(specs)]


def write_pages(path, pages, metadata):
    import tifffile

    with tifffile.TiffWriter(path) as tiff:
        for page in pages:
            tiff.write(page, metadata=metadata)
    return str(path)


ALIKE = [((5, 6), "u2")] * 4


@pytest.mark.parametrize("metadata", [{}, None], ids=["tifffile's metadata", "none"])
@pytest.mark.parametrize("specs", [ALIKE, [((5, 6), "f4")] * 2], ids=["4 uint16 pages", "2 float32 pages"])
def test_a_stack_written_a_page_per_call_is_read_as_the_stack(tmp_path, specs, metadata):
    pages = planes(specs)
    source = open_input(write_pages(tmp_path / "stack.tif", pages, metadata))
    assert source.shape == (len(pages), 5, 6) and source.dtype == pages[0].dtype
    volume = source.volume((1, 5, 6)).compute(scheduler="synchronous")
    assert np.array_equal(volume, np.stack(pages))


@pytest.mark.parametrize("metadata", [{}, None], ids=["tifffile's metadata", "none"])
@pytest.mark.parametrize(
    "specs, message",
    [
        (
            [((5, 6), "u2"), ((5, 6), "u2"), ((5, 7), "u2")],
            "holds pages that differ in shape, which no one stack can hold: page 0 is (5, 6) uint16, "
            "page 2 (5, 7) uint16",
        ),
        (
            [((5, 6), "u2"), ((5, 6), "f4")],
            "holds pages that differ in type, which no one stack can hold: page 0 is (5, 6) uint16, "
            "page 1 (5, 6) float32",
        ),
        ([((5, 6), "u2"), ((4, 4), "u1")], "holds pages that differ in shape and type"),
    ],
)
def test_pages_that_differ_are_refused_naming_what_differs(tmp_path, specs, message, metadata):
    path = write_pages(tmp_path / "stack.tif", planes(specs), metadata)
    with pytest.raises(Refused) as refused:
        open_input(path)
    assert str(refused.value).startswith(f"{path} {message}"), refused.value
    assert "2-D data" not in str(refused.value)


def test_one_plane_is_still_refused_as_2_d(tmp_path):
    path = write_pages(tmp_path / "plane.tif", planes(ALIKE[:1]), {})
    with pytest.raises(Refused, match=r"holds 2-D data of shape \(5, 6\); a 3-D volume is needed"):
        open_input(path)


def test_a_garbled_description_is_one_short_line(tmp_path):
    """tifffile quotes the whole description it cannot parse (the fuzz found
    one of 406 characters): the line keeps to the front door's 400."""
    import tifffile

    path = tmp_path / "stack.tif"
    tifffile.imwrite(path, np.zeros((2, 5, 6), np.uint8), metadata={"axes": "ZYX", "note": "n" * 300})
    raw = bytearray(path.read_bytes())
    raw[raw.index(b"}", raw.index(b'"axes"'))] = ord("x")
    path.write_bytes(bytes(raw))
    if int(tifffile.__version__.split(".")[0]) >= 2027:
        # tifffile 2027 sets such a description aside, with a warning, and reads the pages.
        assert open_input(str(path)).shape == (2, 5, 6)
        return
    with pytest.raises(Refused) as refused:
        open_input(str(path))
    message = str(refused.value)
    assert message.startswith(f"{path} is not a TIFF file tifffile can read: ")
    # Short in its own words: the path is as long as the test's folder.
    shorn = message.replace(str(path), "P")
    assert len("tarvex-volume: error: " + shorn) <= 400 and message.endswith("..."), message


def test_pages_alike_but_stored_apart_are_refused_saying_so(tmp_path):
    import tifffile

    path = str(tmp_path / "stack.tif")
    with tifffile.TiffWriter(path) as tiff:
        for compression in (None, "zlib"):
            tiff.write(np.zeros((5, 6), np.uint16), compression=compression)
    with pytest.raises(Refused, match=r"holds 2 pages of one shape and type stored in different ways"):
        open_input(path)


def test_a_tiff_read_lazily_is_closed_once_the_cache_of_opened_files_lets_it_go(tmp_path):
    """Each process keeps a few files open to read them again; one let go
    is closed, not left to the collector (a ResourceWarning) or held open."""
    import gc
    import os

    import tifffile

    from tarvex_dask.command.formats import lazy

    path = str(tmp_path / "stack.tif")
    tifffile.imwrite(path, np.arange(120, dtype=np.float32).reshape(4, 5, 6), photometric="minisblack")

    def held():
        return [fd for fd in os.listdir("/proc/self/fd") if os.path.realpath(f"/proc/self/fd/{fd}") == path]

    lazy.opened.cache_clear()
    volume = lazy.Lazy("tiff", path, 0, (4, 5, 6), np.float32)
    assert volume[1, 2, 3] == 1 * 30 + 2 * 6 + 3 and held()
    lazy.opened.cache_clear()
    gc.collect()
    assert not held()
