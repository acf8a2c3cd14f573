"""--select and the volume's axes: three space axes are left, an index of a
space axis is refused, and an axis that a file says is no space axis is never
taken for one."""

import numpy as np
import pytest
import zarr

from on_disk import FORMAT_2, array_in, save_volume
from tarvex_dask.command.errors import Refused
from tarvex_dask.command.formats.opening import open_input

pytestmark = [pytest.mark.pipeline]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    import nibabel
    import tifffile

    d = tmp_path_factory.mktemp("axes")
    series = np.arange(2 * 3 * 4 * 5, dtype=np.float32).reshape(2, 3, 4, 5).transpose(1, 2, 3, 0)
    nibabel.save(nibabel.Nifti1Image(np.ascontiguousarray(series), np.eye(4)), str(d / "series.nii"))
    nibabel.save(nibabel.Nifti1Image(np.zeros((3, 4, 5), np.float32), np.eye(4)), str(d / "scan.nii"))
    # A time series of planes, as ImageJ writes it: time is no space axis.
    tifffile.imwrite(d / "movie.tif", np.zeros((6, 4, 5), np.uint8), imagej=True, metadata={"axes": "TYX"})
    save_volume(d / "four.zarr", np.zeros((2, 3, 4, 5), np.float32))
    group = zarr.open_group(str(d / "tzyx.ome.zarr"), mode="w", **FORMAT_2)
    array_in(group, "0", np.zeros((2, 3, 4, 5), np.float32))
    group.attrs["multiscales"] = [
        {
            "version": "0.4",
            "axes": [{"name": "t", "type": "time"}] + [{"name": n, "type": "space"} for n in "zyx"],
            "datasets": [{"path": "0"}],
        }
    ]
    return d, series


@pytest.mark.parametrize(
    "name, select, message",
    [
        # The case that ran with time as a space axis.
        ("series.nii", [("x", 0)], "--select x=0: axis x (3) is a space axis of"),
        ("series.nii", [(0, 1)], "--select 0=1: axis x (3) is a space axis of"),
        ("series.nii", [("z", 0), ("t", 0)], "picks an index of the other axes: t (2)"),
        ("scan.nii", [("y", 0)], "picks an index of the other axes, and it has none"),
        ("tzyx.ome.zarr", [("z", 0)], "axis z (3) is a space axis"),
        ("movie.tif", [], "has 2 space axes (y (4), x (5)) beside t (6), which it records as no space axis"),
        ("movie.tif", [("t", 0)], "holds 2-D data of shape (4, 5)"),
        ("four.zarr", [], "holds a 4-D volume of shape (2, 3, 4, 5)"),
    ],
)
def test_what_leaves_no_three_space_axes_is_refused(files, name, select, message):
    with pytest.raises(Refused, match=message.replace("(", r"\(").replace(")", r"\)")):
        open_input(str(files[0] / name), select=select)


@pytest.mark.parametrize(
    "name, select, shape, index",
    [
        ("series.nii", [("t", 1)], (3, 4, 5), (slice(None),) * 3 + (1,)),
        ("series.nii", [(3, -1)], (3, 4, 5), (slice(None),) * 3 + (1,)),
        ("tzyx.ome.zarr", [("t", 1)], (3, 4, 5), (1,)),
        # An array's axes may each be space: any one may be picked.
        ("four.zarr", [(1, 2)], (2, 4, 5), (slice(None), 2)),
    ],
)
def test_an_index_of_each_other_axis_leaves_the_space_axes(files, name, select, shape, index):
    source = open_input(str(files[0] / name), select=select)
    assert source.shape == shape
    if name == "series.nii":
        volume = np.asarray(source.volume(shape).compute(scheduler="synchronous"))
        assert np.array_equal(volume, files[1][index])
