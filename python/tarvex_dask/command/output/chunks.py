"""The chunks of the results: which of them OUTPUT holds, the stores of
those it lacks, and a result read back for the second pass."""

import math
import os

import dask.array as da
import numpy as np

from ..errors import Refused
from ..formats.damaged_chunks import RESULT_MENDED, Decoded
from .lock import gone
from .zarr_writes import NOT_FOUND, chunk_folder, is_whole, open_array, store_root, written_chunks


class Target:
    """A result's array in OUTPUT as the target of a store, opened by each
    task that writes into it: zarr reads an array's metadata as it unpickles
    it, so an array whose OUTPUT was removed mid-run would fail in the
    worker's connection to the scheduler, task after task, instead of in the
    task, which then says so."""

    def __init__(self, array):
        self.root, self.path = store_root(array), array.path

    def __setitem__(self, index, block):
        try:
            if not os.path.isdir(self.root):
                raise FileNotFoundError(self.root)
            array = open_array(self.root, self.path)
        except NOT_FOUND:
            # Its metadata, or a folder above it, gone as it was read.
            raise Refused(gone(self.root)) from None
        array[index] = block

    def __dask_tokenize__(self):
        return (Target.__name__, self.root, self.path)


def stored_files(array):
    """Each file of the array's chunks (the shards, in NGFF 0.5) in its store,
    by its index, with whether it is whole; the keys nest as Z/Y/X (C/Z/Y/X
    for a picture's channels), and the temporary files of those being
    written, which end in .partial, are none of them."""
    root = chunk_folder(array)

    def numbered(path, directories):
        with os.scandir(path) as entries:
            return [
                (int(e.name), e.path)
                for e in entries
                if e.name.isdigit() and e.is_dir(follow_symlinks=False) == directories
            ]

    def below(path, axes):
        if axes == 1:
            return {(i,): stored for i, stored in numbered(path, False)}
        return {
            (i, *rest): stored
            for i, inner in numbered(path, True)
            for rest, stored in below(inner, axes - 1).items()
        }

    found = below(root, array.ndim) if os.path.isdir(root) else {}
    return {index: (path, is_whole(array, path)) for index, path in found.items()}


def stored_chunks(array):
    """The indices of the chunks (the shards) that the array holds whole."""
    return {index for index, (_, whole) in stored_files(array).items() if whole}


def remove_torn(array):
    """Removes the array's shards that are not whole, which a resumed run
    writes again: zarr would read one to merge a block at the volume's edge
    into it, and fail on it."""
    for path, whole in stored_files(array).values():
        if not whole:
            os.remove(path)


def stored_result(group, name):
    """A result's full resolution as stored, lazily; a chunk that does not
    decode names its file and how to compute it again."""
    array = group[name]["0"]
    meta = np.empty((0,) * array.ndim, array.dtype)
    read = Decoded(array, group.store.path, RESULT_MENDED)
    return da.from_array(read, chunks=written_chunks(array), meta=meta, name=False)


def chunk_counts(targets, chunks):
    """How many chunks `targets` lack, and how many they have in all (`chunks`
    is the run's, which each target's own are, cut at its edges)."""
    total = sum(math.prod(-(-n // c) for n, c in zip(t.shape, written_chunks(t))) for t in targets)
    return total - sum(len(stored_chunks(target)) for target in targets), total


def missing_chunks(results, targets, chunks):
    """The arguments of da.store for the chunks of `results` that `targets` lack."""
    sources, destinations, regions = [], [], []
    for result, target in zip(results, targets):
        have = stored_chunks(target)
        if not have:
            sources.append(result)
            destinations.append(Target(target))
            regions.append(None)
            continue
        for block in np.ndindex(*result.numblocks):
            if block not in have:
                sources.append(result.blocks[block])
                destinations.append(Target(target))
                regions.append(
                    tuple(
                        slice(i * c, i * c + n)
                        for i, c, n in zip(block, written_chunks(target), sources[-1].shape)
                    )
                )
    return sources, destinations, regions


def missing_stores(results, names, group, chunks, first_levels=()):
    """One delayed da.store of the chunks of `results` that their arrays in
    `group` (NAME/0 of each of `names`) lack, or None where they hold them
    all; and of each result named in `first_levels` every second voxel into
    NAME/1, chunk for chunk (a fresh run's first coarser level, whose chunks
    are half as large: ngff.halving), from each chunk in memory."""
    targets = [group[name]["0"] for name in names]
    # Each result cut as the output's chunks (a no-op for results in the
    # volume's own; a picture's channels whole): no two blocks then write
    # into one stored chunk, at either level, which the stores, without a
    # lock, rely on.
    results = [result.rechunk(written_chunks(target)) for result, target in zip(results, targets)]
    sources, destinations, regions = missing_chunks(results, targets, chunks)
    for result, name in zip(results, names):
        if name in first_levels:
            sources.append(result[(slice(None),) * (result.ndim - 3) + (slice(None, None, 2),) * 3])
            destinations.append(Target(group[name]["1"]))
            regions.append(None)
    if not sources:
        return None
    return da.store(sources, destinations, regions=regions, lock=False, compute=False)
