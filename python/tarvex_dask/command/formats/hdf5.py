"""HDF5: the dataset named after FILE.h5: (or the file's one volume), and its
voxel size from element_size_um."""

import os

from ..errors import Refused
from .lazy import Lazy


def _open_hdf5(path, file, key):
    import h5py

    if not os.path.isfile(file):
        raise Refused(f"{file} does not exist")
    try:
        with h5py.File(file, "r") as h5:
            datasets = []
            h5.visititems(
                lambda name, node: datasets.append("/" + name) if isinstance(node, h5py.Dataset) else None
            )
            if key is None:
                volumes = [d for d in datasets if h5[d].ndim >= 3]
                if len(volumes) != 1:
                    raise Refused(
                        f"{file} holds {len(volumes)} datasets of 3 or more dimensions; name the one to "
                        f"read as {file}:/DATASET" + (f", one of {', '.join(volumes)}" if volumes else "")
                    )
                key = volumes[0]
            if key not in h5 or not isinstance(h5[key], h5py.Dataset):
                raise Refused(
                    f"{file} has no dataset {key}; its datasets are {', '.join(datasets) or 'none'}"
                )
            dataset = h5[key]
            shape, dtype = dataset.shape, dataset.dtype
            chunks = dataset.chunks or (1,) * (len(shape) - 2) + shape[-2:]
            # The convention of several microscopy tools: the voxel size in micrometres, in axis order.
            size = dataset.attrs.get("element_size_um")
            voxel_size = None
            if size is not None and len(size) == len(shape):
                voxel_size = (tuple(float(s) for s in size), "um")
    except OSError as error:
        raise Refused(f"{file} is not an HDF5 file h5py can read: {error}") from None
    return file, [], None, chunks, voxel_size, Lazy("hdf5", file, key, shape, dtype, lock=True)
