"""The readers' doors under any file: NIfTI headers, TIFF page sets, OME-Zarr
and zarr metadata, HDF5 datasets and attributes, each written by its own
library and then mutated, and read by the front door in this process. Each
example ends in a sane run or in one refusal line that names the file; an
orientation the front door passes on is one the quick-look picture draws."""

import copy
import json
import math
import os
import tempfile

import numpy as np
import pytest
from doors import FUZZ, front_door, sane_run
from hypothesis import event, given, settings
from hypothesis import strategies as st

from on_disk import FORMAT_2, array_in
from tarvex_dask.command.formats.zarr_versions import ZARR3

pytestmark = [pytest.mark.pipeline]

# Values that break readers: the special floats, zero, the huge and the tiny.
FLOATS = st.sampled_from([0.0, 1.0, -1.0, 0.5, 2.0, math.nan, math.inf, -math.inf, 1e-30, 1e30, 3e38])
ODD = st.sampled_from(
    [None, True, 0, -1, 2, 1.5, math.nan, "x", "", "../0", "/abs", [], {}, [1], [1, 2, 3], {"a": 1}, [[1]]]
)


def fresh(tmp_path):
    return tempfile.mkdtemp(dir=tmp_path)


def answered(path, argv):
    """The front door's answer to `argv` on INPUT `path`: a sane run, or one
    line that names the file; the run's source for the caller's checks."""
    run, line, _ = front_door(argv)
    if run is None:
        assert os.path.basename(path.split(":")[0]) in line, line
        event(f"refused: {line.replace(os.path.dirname(path.split(':')[0]), '')[22:90]}")
        return None
    event("a run")
    sane_run(run)
    return run.input.source


def command(path, *options):
    return ["--hessian", "1", *options, path, os.path.join(os.path.dirname(path.split(":")[0]), "out.zarr")]


def drawn(source):
    """The quick-look picture's turn of a volume by the orientation that the
    front door passed on (it is used after the front door, on the results)."""
    from tarvex_dask.command.quicklook import anatomical_panels

    if source is not None and source.orientation is not None:
        volume = np.zeros(source.shape, np.float32)
        panels, spacing = anatomical_panels(volume, [1.0, 1.0, 1.0], source.orientation)
        assert len(panels) == 4 and len(spacing) == 3


NIFTI_FIELDS = st.fixed_dictionaries(
    {},
    optional={
        "pixdim": st.lists(FLOATS, min_size=8, max_size=8),
        "sform_code": st.sampled_from([0, 1, 2, 4, 7, -3]),
        "qform_code": st.sampled_from([0, 1, 2, 4, 7, -3]),
        "srow_x": st.lists(FLOATS, min_size=4, max_size=4),
        "srow_y": st.lists(FLOATS, min_size=4, max_size=4),
        "srow_z": st.lists(FLOATS, min_size=4, max_size=4),
        "quatern_b": FLOATS,
        "quatern_c": FLOATS,
        "quatern_d": FLOATS,
        "qoffset_x": FLOATS,
        "xyzt_units": st.integers(0, 255),
        "datatype": st.sampled_from([2, 4, 8, 16, 32, 64, 128, 256, 512, 768, 1024, 0, 3, 999]),
        "bitpix": st.sampled_from([8, 16, 32, 0]),
        "scl_slope": FLOATS,
        "scl_inter": FLOATS,
        "vox_offset": st.sampled_from([352.0, 0.0, -4.0, 353.0, 1e9, math.nan]),
        "dim": st.lists(st.integers(-2, 5), min_size=8, max_size=8),
    },
)


def mutated_header(path, fields, flips):
    """The header of the NIfTI file at `path` with `fields` set and then
    bytes of its first 352 replaced, as a damaged or foreign writer leaves it."""
    import nibabel

    with open(path, "rb") as f:
        header = nibabel.Nifti1Header.from_fileobj(f, check=False)
    for key, value in fields.items():
        with np.errstate(all="ignore"):
            header[key] = value
    with open(path, "r+b") as f:
        f.write(header.binaryblock)  # as it is: write_to would mend a vox_offset below 352
        for offset, byte in flips:
            f.seek(offset)
            f.write(bytes([byte]))


# 600 examples: 3.7 s on one core here (each test's time: pytest -p no:xdist --durations=6).
@settings(FUZZ, max_examples=600)
@given(
    shape=st.lists(st.integers(1, 4), min_size=3, max_size=5),
    fields=NIFTI_FIELDS,
    flips=st.lists(st.tuples(st.integers(0, 351), st.integers(0, 255)), max_size=3),
    quicklook=st.booleans(),
)
def test_any_nifti_header_ends_in_a_sane_run_or_one_line(tmp_path, shape, fields, flips, quicklook):
    import nibabel

    path = os.path.join(fresh(tmp_path), "scan.nii")
    nibabel.save(nibabel.Nifti1Image(np.zeros(shape, np.float32), np.eye(4)), path)
    mutated_header(path, fields, flips)
    select = ["--select", "t=0"] if len(shape) > 3 else []
    source = answered(path, command(path, *select, *(["--quicklook"] if quicklook else [])))
    drawn(source)


def tiff_pages(path, pages, mode, kind, value):
    """The pages written to `path`: one tifffile.write call each (with
    tifffile's metadata or none), or one call for their stack, with metadata
    of `kind` that record `value`."""
    import tifffile

    if mode == "one call":
        options = {
            "plain": {},
            "imagej": dict(imagej=True, metadata={"spacing": value, "unit": "micron"}),
            "ome": dict(ome=True, metadata={"axes": "ZYX", "PhysicalSizeZ": value}),
            "resolution": dict(resolution=(value, 1.0)),
        }[kind]
        # Planes, never samples of a colour: a (3, 4)-shaped stack's last axis is no RGB.
        tifffile.imwrite(path, np.stack(pages), photometric="minisblack", **options)
    else:
        with tifffile.TiffWriter(path) as tiff:
            for page in pages:
                tiff.write(page, metadata=None if mode == "bare pages" else {})


# 400 examples: 1.6 s on one core here.
@settings(FUZZ, max_examples=400)
@given(
    page=st.tuples(st.sampled_from([(3, 4), (3, 5), (4, 4)]), st.sampled_from(["u1", "u2", "f4", "i2"])),
    count=st.integers(1, 4),
    odd=st.one_of(st.none(), st.tuples(st.sampled_from([(3, 4), (4, 5)]), st.sampled_from(["u1", "f4"]))),
    mode=st.sampled_from(["one call", "a call per page", "bare pages"]),
    kind=st.sampled_from(["plain", "imagej", "ome", "resolution"]),
    value=FLOATS,
    flips=st.lists(st.tuples(st.integers(0, 400), st.integers(0, 255)), max_size=2),
)
def test_any_tiff_page_set_ends_in_a_sane_run_or_one_line(
    tmp_path, page, count, odd, mode, kind, value, flips
):
    path = os.path.join(fresh(tmp_path), "stack.tif")
    # Pages alike, but for one page that may differ from the others.
    pages = [page] * count + ([odd] if odd else [])
    planes = [np.arange(np.prod(s)).reshape(s).astype(d) for s, d in pages]
    if mode == "one call" and len({(p.shape, p.dtype) for p in planes}) > 1:
        mode = "a call per page"
    try:
        tiff_pages(path, planes, mode, kind, value)
    except Exception:
        # Metadata that tifffile itself will not write (an infinite or
        # negative resolution, ...), each version refusing it its own way.
        return
    with open(path, "r+b") as f:
        size = os.path.getsize(path)
        for offset, byte in flips:
            f.seek(offset % size)
            f.write(bytes([byte]))
    answered(path, command(path))


def ome_zarr_metadata(ndim):
    axes = [{"name": n, "type": "space", "unit": "micrometer"} for n in "tczyx"[-ndim:]]
    if ndim > 3:
        axes[0]["type"] = "time"
    return {
        "multiscales": [
            {
                "version": "0.4",
                "axes": axes,
                "datasets": [
                    {"path": "0", "coordinateTransformations": [{"type": "scale", "scale": [1.0] * ndim}]}
                ],
                "coordinateTransformations": [{"type": "translation", "translation": [0.0] * ndim}],
            }
        ]
    }


def mutations(data, tree, count):
    """`tree` (JSON) with `count` changes drawn by `data`: a value swapped for
    an odd one, a key dropped, a list shortened."""
    for _ in range(count):
        parent, key = data.draw(st.sampled_from(places(tree) or [(None, None)]))
        if parent is None:
            return odd(data)
        change = data.draw(st.sampled_from(["swap", "drop", "shorten"]))
        if change == "swap" or isinstance(parent, list) and change == "drop":
            parent[key] = odd(data)
        elif change == "drop":
            del parent[key]
        elif isinstance(parent[key], list) and parent[key]:
            parent[key] = parent[key][:-1]
    return tree


def odd(data):
    # A copy: the strategy's own lists must not change under later mutations.
    return copy.deepcopy(data.draw(ODD))


def places(tree):
    """Every (container, key) of a JSON tree."""
    found = []
    items = tree.items() if isinstance(tree, dict) else enumerate(tree) if isinstance(tree, list) else ()
    for key, value in items:
        found.append((tree, key))
        found.extend(places(value))
    return found


# 600 examples: 3.4 s on one core here.
@settings(FUZZ, max_examples=600)
@given(
    ndim=st.integers(2, 5),
    what=st.sampled_from([".zattrs", ".zarray", "both"]),
    count=st.integers(1, 3),
    data=st.data(),
)
def test_any_zarr_metadata_ends_in_a_sane_run_or_one_line(tmp_path, ndim, what, count, data):
    import zarr

    path = os.path.join(fresh(tmp_path), "image.zarr")
    group = zarr.open_group(str(path), mode="w", **FORMAT_2)
    array_in(group, "0", np.ones((2, 3, 4, 3, 2)[:ndim], np.float32), chunks=(2,) * ndim)
    group.attrs.put(ome_zarr_metadata(ndim))
    if what in (".zattrs", "both"):
        attrs = mutations(data, ome_zarr_metadata(ndim), count)
        with open(os.path.join(path, ".zattrs"), "w") as f:
            json.dump(attrs, f)
    if what in (".zarray", "both"):
        with open(os.path.join(path, "0", ".zarray")) as f:
            meta = json.load(f)
        with open(os.path.join(path, "0", ".zarray"), "w") as f:
            json.dump(mutations(data, meta, count), f)
    select = ["--select", "t=0"] if ndim > 3 else []
    answered(path, command(path, *select))
    # The level's array by itself, as a zarr array.
    answered(os.path.join(path, "0"), command(os.path.join(path, "0")))


# 250 examples: 11.8 s on one core here (a machine shared with other work).
@pytest.mark.skipif(not ZARR3, reason="zarr 3 reads zarr.json")
@settings(FUZZ, max_examples=250)
@given(
    ndim=st.integers(2, 5),
    what=st.sampled_from(["image", "level", "both"]),
    count=st.integers(1, 3),
    data=st.data(),
)
def test_any_zarr_json_ends_in_a_sane_run_or_one_line(tmp_path, ndim, what, count, data):
    """An NGFF 0.5 image's zarr.json, and its level's, mutated as the zarr 2
    metadata above are: the "ome" attribute of the group, the level's
    shape, chunk grid and codecs (sharded, so that the shard's too)."""
    import zarr

    path = os.path.join(fresh(tmp_path), "image.zarr")
    group = zarr.open_group(path, mode="w", zarr_format=3)
    level = group.create_array(
        "s0", shape=(2, 3, 4, 3, 2)[:ndim], dtype="f4", chunks=(1,) * ndim, shards=(2,) * ndim
    )
    level[...] = 1
    ngff = ome_zarr_metadata(ndim)
    ngff["multiscales"][0]["datasets"][0]["path"] = "s0"
    group.attrs["ome"] = {"version": "0.5", "multiscales": ngff["multiscales"]}
    for file in [os.path.join(path, "zarr.json")] * (what != "level") + [
        os.path.join(path, "s0", "zarr.json")
    ] * (what != "image"):
        with open(file) as f:
            meta = json.load(f)
        with open(file, "w") as f:
            json.dump(mutations(data, meta, count), f)
    select = ["--select", "t=0"] if ndim > 3 else []
    answered(path, command(path, *select))
    answered(os.path.join(path, "s0"), command(os.path.join(path, "s0")))


HDF5_DATA = st.sampled_from(
    [
        ("f4", (3, 4, 5)),
        ("u2", (2, 3, 4, 5)),
        ("f8", (3, 4)),
        ("f4", ()),
        ("S3", (2, 2, 2)),
        ("c8", (2, 2, 2)),
        ("compound", (2, 2, 2)),
        ("empty", None),
        ("f4", (0, 3, 3)),
    ]
)
ELEMENT_SIZES = st.sampled_from(
    [
        None,
        [1.0, 2.0, 3.0],
        [1.0, 2.0],
        [1, 2, 3, 4],
        2.0,
        "1,1,1",
        [[1.0, 1.0, 1.0]],
        [math.nan, 0.0, -1.0],
        np.array([b"a", b"b", b"c"]),
        [True, False, True],
        np.zeros(3, [("a", "f4")]),
    ]
)


# 300 examples: 1.7 s on one core here.
@settings(FUZZ, max_examples=300)
@given(
    datasets=st.lists(HDF5_DATA, min_size=1, max_size=2),
    size=ELEMENT_SIZES,
    named=st.sampled_from([None, "/d0", "/d1", "/nothing", "/g", ""]),
    link=st.booleans(),
)
def test_any_hdf5_dataset_and_attribute_ends_in_a_sane_run_or_one_line(tmp_path, datasets, size, named, link):
    import h5py

    file = os.path.join(fresh(tmp_path), "scan.h5")
    with h5py.File(file, "w") as h5:
        h5.create_group("g")
        for index, (dtype, shape) in enumerate(datasets):
            name = f"d{index}"
            if dtype == "empty":
                h5.create_dataset(name, data=h5py.Empty("f4"))
            elif dtype == "compound":
                h5.create_dataset(name, shape=shape, dtype=[("a", "f4"), ("b", "i2")])
            else:
                h5.create_dataset(name, shape=shape, dtype=dtype)
            if size is not None:
                h5[name].attrs["element_size_um"] = size
        if link:
            h5["lost"] = h5py.SoftLink("/nowhere")
            h5["far"] = h5py.ExternalLink("elsewhere.h5", "/x")
    path = file if named is None else f"{file}:{named}"
    answered(path, command(path))


def test_the_header_mutation_reaches_the_file(tmp_path):
    """The fuzz's mutations land in the file nibabel reads (a fuzz that wrote
    nothing would pass every example)."""
    import nibabel

    path = os.path.join(tmp_path, "scan.nii")
    nibabel.save(nibabel.Nifti1Image(np.zeros((2, 2, 2), np.float32), np.eye(4)), path)
    mutated_header(path, {"srow_x": [math.nan] * 4, "sform_code": 2}, [(0, 0)])
    with open(path, "rb") as f:
        raw = f.read(4)
        f.seek(0)
        header = nibabel.Nifti1Header.from_fileobj(f, check=False)
    assert np.isnan(header["srow_x"]).all() and int(header["sform_code"]) == 2 and raw[0] == 0
