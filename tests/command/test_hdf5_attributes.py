"""HDF5 datasets and their element_size_um of any type or shape: a voxel size
where it is a number per axis, else none and a note, and datasets that hold no
volume refused in one line; the reader never crashes on them."""

import numpy as np
import pytest

from tarvex_dask.command.errors import Refused
from tarvex_dask.command.formats.opening import open_input

pytestmark = [pytest.mark.pipeline]


def h5_file(path, size=None, **datasets):
    import h5py

    with h5py.File(path, "w") as h5:
        h5.create_dataset("volume", data=np.zeros((3, 4, 5), np.float32))
        if size is not None:
            h5["volume"].attrs["element_size_um"] = size
        for name, make in datasets.items():
            make(h5, name)
    return str(path)


@pytest.mark.parametrize(
    "size, expected",
    [
        ([2.0, 0.5, 0.25], (2.0, 0.5, 0.25)),
        (np.array([2, 1, 1], np.uint8), (2.0, 1.0, 1.0)),
        # Within the types: values are the voxel size's checks to judge, passed on as recorded.
        ([np.nan, 1.0, 1.0], None),
    ],
)
def test_a_number_per_axis_is_the_voxel_size(tmp_path, size, expected):
    source = open_input(h5_file(tmp_path / "scan.h5", size) + ":/volume")
    assert (source.voxel_size.sizes if source.voxel_size else None) == expected
    assert source.notes == ()


@pytest.mark.parametrize(
    "size, shown",
    [
        (2.0, "float64 of shape ()"),
        ([1.0, 2.0], "float64 of shape (2,)"),
        ([[1.0, 2.0, 3.0]], "float64 of shape (1, 3)"),
        ("1,1,1", "of shape ()"),
        (np.array([b"a", b"b", b"c"]), "|S1 of shape (3,)"),
        ([True, False, True], "bool of shape (3,)"),
        (np.zeros(3, [("a", "f4"), ("b", "i2")]), "of shape (3,)"),
    ],
)
def test_an_element_size_of_another_type_or_shape_is_no_voxel_size_and_a_note(tmp_path, size, shown):
    path = h5_file(tmp_path / "scan.h5", size) + ":/volume"
    source = open_input(path)
    assert source.voxel_size is None and source.shape == (3, 4, 5)
    (note,) = source.notes
    assert note.startswith(f"note: {path}: its element_size_um attribute is ") and shown in note, note


def empty(h5, name):
    import h5py

    h5.create_dataset(name, data=h5py.Empty("f4"))


def soft_link(h5, name):
    import h5py

    h5[name] = h5py.SoftLink("/nowhere")


@pytest.mark.parametrize(
    "datasets, key, message",
    [
        (dict(nothing=empty), "/nothing", "is an empty dataset (no shape); name one that holds a volume"),
        (dict(lost=soft_link), "/lost", "has no dataset /lost; its datasets are /volume"),
        (dict(lost=soft_link), "", "has no dataset ; its datasets are /volume"),
    ],
)
def test_a_dataset_that_holds_no_volume_is_refused(tmp_path, datasets, key, message):
    path = h5_file(tmp_path / "scan.h5", **datasets)
    with pytest.raises(Refused) as refused:
        open_input(f"{path}:{key}")
    assert message in str(refused.value) and "\n" not in str(refused.value)


def test_a_link_to_nothing_beside_the_volume_leaves_it_the_files_one(tmp_path):
    source = open_input(h5_file(tmp_path / "scan.h5", lost=soft_link))
    assert source.shape == (3, 4, 5)
