"""HDF5: the dataset named after FILE.h5: (or the file's one volume), and its
voxel size from element_size_um."""

import os

import numpy as np

from ..errors import Refused, one_line
from .foreign import read_by
from .lazy import Lazy
from .volume import Opened


def _open_hdf5(path, file, key):
    import h5py

    if not os.path.isfile(file):
        raise Refused(f"{file} does not exist")
    with read_by(file, "an HDF5 file h5py"), h5py.File(file, "r") as h5:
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
        try:
            dataset = h5[key] if key in h5 else None
        except KeyError:  # a link to nothing
            dataset = None
        if not isinstance(dataset, h5py.Dataset):
            raise Refused(f"{file} has no dataset {key}; its datasets are {', '.join(datasets) or 'none'}")
        shape, dtype = dataset.shape, dataset.dtype
        if shape is None:
            raise Refused(f"{file}:{key} is an empty dataset (no shape); name one that holds a volume")
        chunks = dataset.chunks or (1,) * (len(shape) - 2) + shape[-2:]
        voxel_size, notes = element_size(f"{file}:{key}", dataset, len(shape))
    array = Lazy("hdf5", file, key, shape, dtype, lock=True)
    return Opened("HDF5", [], None, chunks, voxel_size, array, notes=notes)


def element_size(where, dataset, ndim):
    """The voxel size in micrometres, in axis order, as several microscopy
    tools record it (element_size_um), and a note where the attribute is there
    but no number per axis; None where it gives none."""
    if "element_size_um" not in dataset.attrs:
        return None, ()
    try:
        size = np.asarray(dataset.attrs["element_size_um"])
    except Exception as error:  # a type h5py does not read
        size, error_text = None, one_line(error)
    else:
        error_text = None
    if size is not None and size.dtype.kind in "iuf" and size.shape == (ndim,):
        return (tuple(float(s) for s in size), "um"), ()
    shown = error_text or f"{size.dtype} of shape {size.shape}"
    return None, (
        f"note: {where}: its element_size_um attribute is {shown}, not {ndim} numbers, one per axis, "
        f"so it gives no voxel size; a width in a unit needs --voxel-size",
    )
