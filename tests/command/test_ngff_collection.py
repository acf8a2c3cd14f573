"""ngff.collection(): OUTPUT as NGFF's collection of its images, its
metadata where the images hold theirs (NGFF 0.4 at the top, 0.5 under "ome")."""

import xml.etree.ElementTree as ET

import numpy as np
import pytest

from tarvex_dask.command.formats.zarr_versions import ZARR3
from tarvex_dask.command.output.images import FLOAT
from tarvex_dask.command.output.ngff import SERIES, SERIES_XML, collection, create_image
from tarvex_dask.command.output.zarr_writes import open_group

NAMES = ["vesselness", "best_scale"]


def images(tmp_path, version):
    # OUTPUT's folder is made first, as the run makes it before it writes.
    (tmp_path / "out.zarr").mkdir()
    group = open_group(str(tmp_path / "out.zarr"), "w-", version)
    for name in NAMES:
        create_image(group, name, (6, 5, 4), (4, 4, 4), ((0.5, 0.5, 1.0), "mm"), kind=FLOAT)
    return group


@pytest.mark.parametrize("version", ["0.4", "0.5"])
def test_the_collection_lists_every_image_where_the_images_hold_their_metadata(tmp_path, version):
    if version == "0.5" and not ZARR3:
        pytest.skip("NGFF 0.5 is written by zarr 3")
    group = images(tmp_path, version)
    collection(group, NAMES, str(tmp_path / "out.zarr"))
    top, series = dict(group.attrs), dict(group[SERIES].attrs)
    if version == "0.5":
        assert set(top) == {"ome"} and set(series) == {"ome"}
        top, series = top["ome"], series["ome"]
        assert top["version"] == series["version"] == "0.5"
    assert top["bioformats2raw.layout"] == 3 and series["series"] == NAMES
    assert [m["name"] for m in top["multiscales"]] == NAMES
    # Each entry's levels by their paths from OUTPUT, at the image's own scales.
    for entry in top["multiscales"]:
        for level, dataset in enumerate(entry["datasets"]):
            assert dataset["path"] == f"{entry['name']}/{level}"
            assert group[dataset["path"]].shape == tuple(-(-n // 2**level) for n in (6, 5, 4))
            (scale,) = dataset["coordinateTransformations"]
            assert np.allclose(scale["scale"], [0.5 * 2**level, 0.5 * 2**level, 2**level])
    xml = ET.parse(tmp_path / "out.zarr" / SERIES / SERIES_XML).getroot()
    pixels = [image[0] for image in xml]
    assert [image.get("ID") for image in xml] == ["Image:vesselness", "Image:best_scale"]
    assert [(p.get("SizeZ"), p.get("SizeY"), p.get("SizeX"), p.get("SizeC")) for p in pixels] == [
        ("6", "5", "4", "1")
    ] * 2
