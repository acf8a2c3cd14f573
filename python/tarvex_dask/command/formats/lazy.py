"""Every reader but zarr's holds a file handle, which does not travel to a
worker: a volume is read through `Lazy`, which pickles as the file's path and
opens it once in each process that reads it."""

import functools
import os
import weakref

import numpy as np

from ..errors import Damaged, one_line


class Lazy:
    """A file's array, opened in each process on first use; it pickles as its path."""

    def __init__(self, opener, path, key, shape, dtype, lock=False):
        # Absolute, for workers whose working directory is another.
        self.opener, self.path, self.key = opener, os.path.abspath(path), key
        self.shape, self.dtype, self.ndim = tuple(shape), np.dtype(dtype), len(shape)
        # h5py's and tifffile's readers are not safe across threads.
        self.lock = lock

    def __getitem__(self, index):
        try:
            return np.asarray(opened(self.opener, self.path, self.key)[index], self.dtype)
        except Exception as error:
            # What the readers raise on a file cut short or changed since it
            # was opened ("Whoops, not enough data in file") names no file.
            if isinstance(error, MemoryError):
                raise
            raise Damaged(
                f"{self.path}: reading its voxels {region_of(index, self.shape)} failed "
                f"({one_line(error)}); the file may be cut short or damaged: restore it from a copy, or "
                f"write it again, and run the same command with --overwrite"
            ) from None

    def __reduce__(self):
        return Lazy, (self.opener, self.path, self.key, self.shape, self.dtype, self.lock)


def region_of(index, shape):
    index = index if isinstance(index, tuple) else (index,)
    index += (slice(None),) * (len(shape) - len(index))
    parts = [
        ":".join(map(str, s.indices(n)[:2])) if isinstance(s, slice) else str(s) for s, n in zip(index, shape)
    ]
    return f"[{', '.join(parts)}]"


@functools.lru_cache(maxsize=8)
def opened(opener, path, key):
    return OPENERS[opener](path, key)


def _nifti(path, key):
    from .nifti import nifti_proxy

    # Kept open, so that slabs read one after another from a .nii.gz
    # decompress the file once, not once per slab.
    return nifti_proxy(path, keep_file_open=True)


def _tiff(path, key):
    import tifffile

    from .tiff import READS
    from .zarr_nodes import nodes

    store = tifffile.imread(path, aszarr=True, series=0, **READS[key])
    node = nodes.open_node(store)
    # The store holds the file open: it is closed with the node, once the
    # cache of opened files lets the node go.
    weakref.finalize(node, store.close)
    return node


def _hdf5(path, key):
    import h5py

    return h5py.File(path, "r")[key]


OPENERS = {"nifti": _nifti, "tiff": _tiff, "hdf5": _hdf5}
