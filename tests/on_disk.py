"""The zarr stores on disk that the command's tests start from and watch: the
inputs and the outputs of an earlier run that they point it at, and the
chunks that a run has stored so far."""

import contextlib
import os

import numpy as np
import zarr


def stored_chunks(group_path):
    """The full-resolution chunks stored so far in an output group, by image
    name and Z/Y/X key, with their inodes. A chunk is written to a temporary
    file, whose name ends in .partial, and renamed into place."""
    found = {}
    if not os.path.isdir(group_path):
        return found
    for name in os.listdir(group_path):
        level = os.path.join(group_path, name, "0")
        for root, _, files in os.walk(level):
            for file in files:
                key = os.path.relpath(os.path.join(root, file), level)
                if file.isdigit() and key.count(os.sep) == 2:
                    with contextlib.suppress(FileNotFoundError):
                        found[(name, key)] = os.stat(os.path.join(root, file)).st_ino
    return found


def make_arrays(tmp_path):
    zarr.save_array(str(tmp_path / "flat.zarr"), np.zeros((4, 5), np.float32))
    zarr.save_array(str(tmp_path / "scan.zarr"), np.ones((9, 9, 9), np.float32))
    zarr.save_array(str(tmp_path / "small.zarr"), np.ones((9, 9, 8), np.float32))
    zarr.open_group(str(tmp_path / "group.zarr"), mode="w")
    (tmp_path / "exists.zarr").mkdir()
    (tmp_path / "link.zarr").symlink_to("scan.zarr")
    zarr.save_array(str(tmp_path / "complex.zarr"), np.ones((9, 9, 9), np.complex64))
    zarr.save_array(str(tmp_path / "empty.zarr"), np.ones((0, 9, 9), np.float32))
    (tmp_path / "notes").mkdir()
    (tmp_path / "notes" / "thesis.txt").write_text("mine")


def earlier_output(path, name="old"):
    """What a run stopped early leaves: the group with its record, and one image."""
    group = zarr.open_group(str(path), mode="w")
    group.attrs["tarvex"] = {"chunks": [4, 4, 4], "written": [".zgroup", ".zattrs", name], "complete": False}
    image = group.create_group(name)
    image.create_dataset("0", data=np.zeros((3, 3, 3), np.float32))
    image.attrs["multiscales"] = [{"version": "0.4", "name": name, "datasets": [{"path": "0"}]}]
    return group
