"""An OME-Zarr image's multiscales metadata of another writer's making: each
field the reader uses checked in one place, each breach one line that names
the image and the field; what it may read, read as the image means it. And a
zarr array's .zarray, which zarr opens without checking its shape."""

import math

import numpy as np
import pytest
import zarr

from on_disk import FORMAT_2, array_in, save_volume
from tarvex_dask.command.errors import Refused
from tarvex_dask.command.formats.opening import open_input
from tarvex_dask.command.formats.zarr_versions import ZARR3

pytestmark = [pytest.mark.pipeline]


def image(path, version="0.4", **changes):
    """A 3-D OME-Zarr image of two levels, NGFF `version` (0.4 in .zattrs,
    0.5 under "ome" in zarr.json), its first multiscales entry with
    `changes` (None drops a key)."""
    layout = FORMAT_2 if version == "0.4" else {"zarr_format": 3}
    group = zarr.open_group(str(path), mode="w", **layout)
    array_in(group, "0", np.ones((4, 6, 8), np.float32))
    array_in(group, "1", np.ones((2, 3, 4), np.float32))
    group.create_group("labels")
    entry = {
        "version": "0.4",
        "axes": [{"name": a, "type": "space", "unit": "micrometer"} for a in "zyx"],
        "datasets": [
            {
                "path": str(i),
                "coordinateTransformations": [{"type": "scale", "scale": [2.0 * 2**i, 2**i, 2**i]}],
            }
            for i in range(2)
        ],
    }
    entry.update(changes)
    multiscales = [{k: v for k, v in entry.items() if v is not None}]
    if version == "0.4":
        group.attrs["multiscales"] = multiscales
    else:
        del multiscales[0]["version"]
        group.attrs["ome"] = {"version": version, "multiscales": multiscales}
    return str(path)


@pytest.fixture(
    params=["0.4", pytest.param("0.5", marks=pytest.mark.skipif(not ZARR3, reason="zarr 3 reads it"))]
)
def version(request):
    """The NGFF version of `image`: each holds its metadata in its own place."""
    return request.param


SCALE = [{"type": "scale", "scale": [1.0, 1.0, 1.0]}]


@pytest.mark.parametrize(
    "changes, field, what",
    [
        # The cases that ended in AttributeError and IndexError.
        (dict(axes=[0, 1, 2]), "multiscales[0].axes[0]", "is 0, neither a name nor an object with one"),
        (
            dict(
                datasets=[
                    {"path": "0", "coordinateTransformations": [{"type": "scale", "scale": [1.0, 1.0]}]}
                ]
            ),
            "multiscales[0].datasets[0].coordinateTransformations[0].scale",
            "is [1.0, 1.0], not 3 numbers, one per axis",
        ),
        (
            dict(axes=[{"name": "y"}, {"name": "x"}]),
            "multiscales[0].axes",
            "is 2 axes for an array of 3 dimensions",
        ),
        (dict(axes={"z": "space"}), "multiscales[0].axes", "for an array of 3 dimensions"),
        # Paths that lead outside the image, or to nothing in it.
        (
            dict(datasets=[{"path": "../elsewhere"}]),
            "multiscales[0].datasets[0].path",
            "leads outside the image",
        ),
        (dict(datasets=[{"path": "/etc"}]), "multiscales[0].datasets[0].path", "leads outside the image"),
        (
            dict(datasets=[{"path": "0/../../x"}]),
            "multiscales[0].datasets[0].path",
            "leads outside the image",
        ),
        (dict(datasets=[{"path": "9"}]), "multiscales[0].datasets[0].path", "names no array zarr can open"),
        (
            dict(datasets=[{"path": "labels"}]),
            "multiscales[0].datasets[0].path",
            "names a group, not an array",
        ),
        (dict(datasets=[{"path": 0}]), "multiscales[0].datasets[0].path", "is 0, not the name of an array"),
        (dict(datasets=[{"path": "0"}, "1"]), "multiscales[0].datasets[1]", "is no object"),
        (dict(datasets=[]), "multiscales[0].datasets", "is no list of levels"),
        (dict(datasets=None), "multiscales[0].datasets", "is no list of levels"),
        # Axes' names, types and units.
        (
            dict(axes=[{"name": "z", "type": 3}, {"name": "y"}, {"name": "x"}]),
            "multiscales[0].axes[0].type",
            "is 3, not a string",
        ),
        (
            dict(axes=[{"name": "z", "unit": ["um"]}, {"name": "y"}, {"name": "x"}]),
            "multiscales[0].axes[0].unit",
            "not a string",
        ),
        (dict(axes=["z", "Z", "x"]), "multiscales[0].axes", "name an axis twice (z, Z, x)"),
        # Transformations: numbers, one per axis, of a kind the reader knows.
        (
            dict(coordinateTransformations=[{"type": "translation", "translation": [0, "1", 0]}]),
            "multiscales[0].coordinateTransformations[0].translation",
            "not 3 numbers",
        ),
        (
            dict(coordinateTransformations=[{"type": "scale", "scale": [1, True, 1]}]),
            "multiscales[0].coordinateTransformations[0].scale",
            "not 3 numbers",
        ),
        (
            dict(coordinateTransformations=[{"type": "scale", "scale": [1, 10**400, 1]}]),
            "multiscales[0].coordinateTransformations[0].scale",
            "not 3 numbers",
        ),
        (
            dict(coordinateTransformations=[{"type": "scale", "path": "scale.bin"}]),
            "multiscales[0].coordinateTransformations[0]",
            "gives its scale in a file",
        ),
        (
            dict(coordinateTransformations=[{"type": "affine"}]),
            "multiscales[0].coordinateTransformations[0]",
            "not a scale, translation or identity",
        ),
        (
            dict(coordinateTransformations={"type": "scale"}),
            "multiscales[0].coordinateTransformations",
            "is no list",
        ),
    ],
)
def test_a_breach_of_the_metadata_is_one_line_naming_the_image_and_the_field(
    tmp_path, version, changes, field, what
):
    path = image(tmp_path / "image.zarr", version, **changes)
    with pytest.raises(Refused) as refused:
        open_input(path)
    message = str(refused.value)
    field, file = (field, ".zattrs") if version == "0.4" else (f"ome.{field}", "zarr.json")
    assert message.startswith(f"{path}: its OME-Zarr multiscales metadata cannot be read: {field} "), message
    assert f"; mend its {file}, or give one of its levels' arrays" in message
    # Short in its own words: the path is as long as the test's folder.
    assert what in message and "\n" not in message and len(message.replace(str(path), "P")) < 400, message


@pytest.mark.parametrize(
    "attrs, message",
    [
        ({"multiscales": "image"}, "multiscales is no list of objects"),
        ({"multiscales": [3]}, "multiscales is no list of objects"),
        ({"multiscales": []}, "is a zarr group without OME-Zarr multiscales; give one of its arrays"),
    ],
)
def test_multiscales_that_are_no_images_are_refused(tmp_path, attrs, message):
    path = image(tmp_path / "image.zarr")
    zarr.open_group(path).attrs.put(attrs)
    with pytest.raises(Refused, match=message):
        open_input(path)


@pytest.mark.parametrize(
    "changes, level, names, voxel_size",
    [
        ({}, 1, ("z", "y", "x"), ((4.0, 2.0, 2.0), "um")),
        # NGFF 0.3 names its axes by strings, without units; before it, none at all.
        (dict(axes=["z", "y", "x"]), 0, ("z", "y", "x"), ((2.0, 1.0, 1.0), None)),
        (dict(axes=None), 0, ("z", "y", "x"), ((2.0, 1.0, 1.0), None)),
        # The image's own scale multiplies the level's; identity and translation scale nothing.
        (
            dict(
                coordinateTransformations=[
                    {"type": "identity"},
                    {"type": "scale", "scale": [0.5, 3.0, 1.0]},
                    {"type": "translation", "translation": [1, 2, 3]},
                ]
            ),
            0,
            ("z", "y", "x"),
            ((1.0, 3.0, 1.0), "um"),
        ),
    ],
)
def test_metadata_within_the_schema_is_read_as_the_image_means_it(
    tmp_path, version, changes, level, names, voxel_size
):
    source = open_input(image(tmp_path / "image.zarr", version, **changes), level=level)
    assert source.axes == names
    assert (tuple(source.voxel_size.sizes), source.voxel_size.unit) == voxel_size


def test_a_scale_of_nan_is_passed_on_for_the_voxel_size_checks(tmp_path):
    scale = [{"type": "scale", "scale": [math.nan, 1.0, 1.0]}]
    source = open_input(
        image(tmp_path / "image.zarr", datasets=[{"path": "0", "coordinateTransformations": scale}])
    )
    # No voxel size rather than a wrong one, as for a scale of 0.
    assert source.shape == (4, 6, 8) and source.voxel_size is None


@pytest.mark.parametrize(
    "changes, message",
    [
        # What the fuzz found zarr to open, and the chunks' arithmetic to fail on.
        (dict(shape=[4, -1, 8]), "its .zarray gives a shape [4, -1, 8] and chunks [2, 2, 2], not a whole"),
        (dict(chunks=[2, [[1]], 2]), "its .zarray gives a shape [4, 6, 8] and chunks [2, [[1]], 2]"),
        (dict(chunks=[2, 2]), "and chunks [2, 2], not a whole number of voxels per axis"),
        (dict(chunks=[2, 0, 2]), "and chunks [2, 0, 2], not a whole number"),
        (dict(shape=[4, 1.5, 8]), "its .zarray gives a shape [4, 1.5, 8]"),
        # What zarr opens none of, by either zarr (the fuzz found them).
        (dict(chunks=True), "its .zarray gives a shape [4, 6, 8] and chunks [True], not a whole"),
        (dict(shape=None), "its .zarray gives a shape [None] and chunks [2, 2, 2], not a whole"),
        # Each zarr in its own words.
        (
            dict(zarr_format=None),
            "is not a zarr array or group zarr can open ("
            + ("GroupNotFoundError: " if ZARR3 else "MetadataError: "),
        ),
        # numcodecs says so by a ValueError, or (since 0.16) its UnknownCodecError.
        (
            dict(compressor={"id": "nothing"}),
            "UnknownCodecError: An implementation for codec 'nothing' is not available"
            if ZARR3
            else "Error: codec not available: ",
        ),
    ],
)
def test_a_zarray_of_another_writers_making_is_refused(tmp_path, changes, message):
    import json

    path = tmp_path / "array.zarr"
    save_volume(path, np.ones((4, 6, 8), np.float32), chunks=(2, 2, 2))
    meta = json.loads((path / ".zarray").read_text())
    (path / ".zarray").write_text(json.dumps({**meta, **changes}))
    with pytest.raises(Refused) as refused:
        open_input(str(path))
    assert str(path) in str(refused.value) and message in str(refused.value), refused.value


def regular(chunks):
    return {"chunk_grid": {"name": "regular", "configuration": {"chunk_shape": chunks}}}


@pytest.mark.skipif(not ZARR3, reason="zarr 3 reads zarr.json")
@pytest.mark.parametrize(
    "changes, message",
    [
        # zarr 3 refuses or mends these itself, each in its own words: refused as a .zarray's are.
        (dict(shape=[4, -1, 8]), "its zarr.json gives a shape [4, -1, 8] and chunks [2, 2, 2], not a whole"),
        (regular([2, 0, 2]), "its zarr.json gives a shape [4, 6, 8] and chunks [2, 0, 2], not a whole"),
        (regular([2, 2]), "and chunks [2, 2], not a whole number of voxels per axis"),
        (regular([2, 1.5, 2]), "and chunks [2, 1.5, 2], not a whole number"),
    ],
)
def test_a_zarr_json_of_another_writers_making_is_refused(tmp_path, changes, message):
    import json

    path = tmp_path / "array.zarr"
    zarr.create_array(str(path), shape=(4, 6, 8), dtype="f4", chunks=(2, 2, 2))[...] = 1
    meta = json.loads((path / "zarr.json").read_text())
    (path / "zarr.json").write_text(json.dumps({**meta, **changes}))
    with pytest.raises(Refused) as refused:
        open_input(str(path))
    assert str(path) in str(refused.value) and message in str(refused.value), refused.value
