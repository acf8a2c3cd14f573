"""The zarr stores on disk that the command's tests start from and watch: the
inputs and the outputs of an earlier run that they point it at, and the
chunks that a run has stored so far."""

import contextlib
import os
import warnings

import numpy as np
import zarr

from tarvex_dask.command.formats.zarr_versions import ZARR3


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


# zarr 2's own format (.zarray, .zattrs), which either zarr writes when asked.
ZARR2_FORMAT = {"zarr_format": 2} if ZARR3 else {}


ZARRS_DEFAULT = object()


def zarr2_array(path, data, compressor=ZARRS_DEFAULT, **options):
    """`data` saved at `path` as a zarr 2 array, by whichever zarr is
    installed, with `compressor` (a numcodecs codec, or None) if given."""
    data = np.asarray(data)
    if ZARR3:
        if compressor is not ZARRS_DEFAULT:
            options["compressors"] = compressor
        array = zarr.create_array(
            str(path), shape=data.shape, dtype=data.dtype, zarr_format=2, overwrite=True, **options
        )
    else:
        if compressor is not ZARRS_DEFAULT:
            options["compressor"] = compressor
        array = zarr.open_array(str(path), mode="w", shape=data.shape, dtype=data.dtype, **options)
    array[...] = data
    return array


def zarr2_group(path):
    """An empty zarr 2 group at `path`."""
    return zarr.open_group(str(path), mode="w", **ZARR2_FORMAT)


def add_array(group, name, data, **options):
    """`data` as the array `name` of `group`, in the group's own format."""
    data = np.asarray(data)
    create = group.create_array if ZARR3 else group.create_dataset
    array = create(name, shape=data.shape, dtype=data.dtype, **options)
    array[...] = data
    return array


def ngff_image(path, data, version="0.4", levels=None, axes=None, scale=None, **options):
    """`data` as an OME-Zarr image of NGFF `version` (0.5 under zarr 3 only),
    written by ome-zarr-py's write_image with its defaults but for `levels`
    (how many; ome-zarr-py's default where None), `axes` (objects, with
    units), `scale` (level 0's voxel size by axis name; each level halves y
    and x) and `options` (storage_options, ...)."""
    with warnings.catch_warnings():
        # ome-zarr-py from 0.14 on deprecates its Scaler, and makes one as it loads.
        warnings.simplefilter("ignore", DeprecationWarning)
        from ome_zarr import format, writer
        from ome_zarr.io import parse_url
        from ome_zarr.scale import Scaler
    if axes is not None:
        options["axes"] = axes
    if ZARR3:
        fmt = format.FormatV05() if version == "0.5" else format.FormatV04()
        group = zarr.open_group(str(path), mode="w", zarr_format=3 if version == "0.5" else 2)
        if levels is not None:
            options["scale_factors"] = [2**i for i in range(1, levels)]
        # Units and sizes as ome-zarr-py takes them from 0.14 on.
        units = {a["name"]: a["unit"] for a in axes or () if "unit" in a}
        writer.write_image(data, group, fmt=fmt, scale=scale, axes_units=units or None, **options)
    else:
        assert version == "0.4", "zarr 2 writes NGFF 0.4 only"
        group = zarr.group(parse_url(str(path), mode="w").store)
        scaler = Scaler(max_layer=levels - 1) if levels and levels > 1 else None
        if scale is not None:
            names = [a["name"] for a in axes]
            options["coordinate_transformations"] = [
                [{"type": "scale", "scale": [scale.get(n, 1.0) * (2**i if n in "yx" else 1) for n in names]}]
                for i in range(levels or 5)
            ]
        writer.write_image(data, group, scaler=scaler if levels else Scaler(), **options)
    return zarr.open_group(str(path), mode="r")


def ngff_level(path, level):
    """The voxels of level `level` of the OME-Zarr image at `path`, found by
    its metadata (ome-zarr-py names its levels 0, 1, ... or s0, s1, ...)."""
    group = zarr.open_group(str(path), mode="r")
    attrs = group.attrs.asdict()
    datasets = attrs.get("ome", attrs)["multiscales"][0]["datasets"]
    return group[datasets[level]["path"]][...]
