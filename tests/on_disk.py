"""The zarr stores on disk that the command's tests start from and watch: the
inputs and the outputs of an earlier run that they point it at, and the
chunks that a run has stored so far."""

import contextlib
import os
import time
import warnings

import numpy as np
import zarr

from tarvex_dask.command.formats.zarr_versions import ZARR3

# zarr 2's format, which both zarrs write (zarr 3 writes its own by default).
FORMAT_2 = {"zarr_format": 2} if ZARR3 else {}


def save_volume(path, volume, chunks=None):
    """`volume` as a zarr array at `path` in zarr 2's format, by calls that
    both zarrs take (zarr 3's save_array takes no chunks); zarr's own
    chunks unless `chunks`."""
    volume = np.asarray(volume)
    given = {} if chunks is None else {"chunks": chunks}
    stored = zarr.open_array(str(path), mode="w", shape=volume.shape, dtype=volume.dtype, **given, **FORMAT_2)
    stored[...] = volume
    return stored


def image_names(path):
    """The names of the groups in the zarr group at `path`: zarr 3 warns of each
    file there that is no zarr node (the lock, a picture), which zarr 2 passes over."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "Object at .* is not recognized", UserWarning)
        return sorted(zarr.open_group(str(path), mode="r").group_keys())


def compressor_of(array):
    """The numcodecs codec of an array in zarr 2's format, by either zarr (None: none)."""
    if not ZARR3:
        return array.compressor
    return array.compressors[0] if array.compressors else None


def array_in(group, name, data, chunks=None):
    """An array `name` of `group` holding `data`, by either zarr; zarr's own chunks unless `chunks`."""
    made = group.create_array if ZARR3 else group.create_dataset
    stored = made(name, shape=data.shape, dtype=data.dtype, **({} if chunks is None else {"chunks": chunks}))
    stored[...] = data
    return stored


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
                # zarr 3's format keeps the chunks' keys under c/.
                key = key[2:] if key.startswith("c" + os.sep) else key
                if file.isdigit() and key.count(os.sep) == 2:
                    with contextlib.suppress(FileNotFoundError):
                        found[(name, key)] = os.stat(os.path.join(root, file)).st_ino
    return found


# What make_arrays' scan.zarr holds: zarr 3 writes an array's .zattrs, empty, too.
SCAN_FILES = sorted([".zarray", "0.0.0", *([".zattrs"] if ZARR3 else [])])


def make_arrays(tmp_path):
    save_volume(tmp_path / "flat.zarr", np.zeros((4, 5), np.float32))
    save_volume(tmp_path / "scan.zarr", np.ones((9, 9, 9), np.float32))
    save_volume(tmp_path / "small.zarr", np.ones((9, 9, 8), np.float32))
    zarr.open_group(str(tmp_path / "group.zarr"), mode="w", **FORMAT_2)
    (tmp_path / "exists.zarr").mkdir()
    (tmp_path / "link.zarr").symlink_to("scan.zarr")
    save_volume(tmp_path / "complex.zarr", np.ones((9, 9, 9), np.complex64))
    save_volume(tmp_path / "empty.zarr", np.ones((0, 9, 9), np.float32))
    (tmp_path / "notes").mkdir()
    (tmp_path / "notes" / "thesis.txt").write_text("mine")


def earlier_output(path, name="old"):
    """What a run stopped early leaves: the group with its record, and one image."""
    group = zarr.open_group(str(path), mode="w", **FORMAT_2)
    group.attrs["tarvex"] = {"chunks": [4, 4, 4], "written": [".zgroup", ".zattrs", name], "complete": False}
    image = group.create_group(name)
    array_in(image, "0", np.zeros((3, 3, 3), np.float32))
    image.attrs["multiscales"] = [{"version": "0.4", "name": name, "datasets": [{"path": "0"}]}]
    return group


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


def ngff_paths(path):
    """The paths of the levels of the OME-Zarr image at `path`, by its
    metadata (ome-zarr-py names its levels 0, 1, ... or s0, s1, ...)."""
    attrs = zarr.open_group(str(path), mode="r").attrs.asdict()
    return [d["path"] for d in attrs.get("ome", attrs)["multiscales"][0]["datasets"]]


def ngff_level(path, level):
    """The voxels of level `level` of the OME-Zarr image at `path`."""
    return zarr.open_group(str(path), mode="r")[ngff_paths(path)[level]][...]


def wait_for_chunks(process, output, count, ready=lambda: True):
    """Returns once the running `process` has stored `count` full-resolution
    chunks of `output` (stored_chunks) while `ready()` holds, once it has
    ended, or after two minutes, whichever comes first."""
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and process.poll() is None:
        if ready() and len(stored_chunks(output)) >= count:
            return
        time.sleep(0.01)
