"""The output's size against the free space of its filesystem: the check
before a run writes anything, and what a run that fills the filesystem says."""

import errno
import math
import os

from .ngff import level_chunks, level_shapes, series_xml_bound
from .zarr_writes import (
    DEFAULT_FORMAT,
    INDEX_BYTES_PER_CHUNK,
    INDEX_CHECKSUM_BYTES,
    PARTIAL,
    ZARR_FORMAT,
    array_metadata_files,
    inner_edge,
    metadata_names,
    shard_edge,
)

# A full filesystem, or the user's quota: either way, freeing space and
# resuming finishes the run.
FULL = (errno.ENOSPC, errno.EDQUOT)
MIB = 2**20


def is_full(error):
    """Whether `error` is of a full filesystem, or of the user's quota."""
    return isinstance(error, OSError) and error.errno in FULL


def reports_full(message):
    """Whether a worker's log message is of a task that failed on a full filesystem."""
    return message.startswith("Compute Failed") and any(os.strerror(e) in message for e in FULL)


def stored_bound(nbytes):
    """The most that any codec of --compressor stores of a chunk of `nbytes`:
    incompressible data is kept as it is, behind a header (zstd's bound, the
    largest of them, adds 1/256 and 64 bytes)."""
    return nbytes + nbytes // 256 + 128


def unit_bound(chunks, ngff_format):
    """The most that one stored chunk of float32 `chunks` takes, or in NGFF 0.5
    its shard: each inner chunk at its bound, and the shard's index."""
    if ZARR_FORMAT[ngff_format] == 2:
        return stored_bound(math.prod(chunks) * 4)
    inner = [inner_edge(c) for c in chunks]
    count = math.prod(shard_edge(c) // i for c, i in zip(chunks, inner))
    return count * (stored_bound(math.prod(inner) * 4) + INDEX_BYTES_PER_CHUNK) + INDEX_CHECKSUM_BYTES


def existing(path):
    """`path`, or its nearest ancestor that exists."""
    path = os.path.abspath(path)
    while not os.path.exists(path):
        path = os.path.dirname(path)
    return path


def free_space(path):
    """Bytes that an unprivileged writer may still take on the filesystem of
    `path` (which need not exist yet), and its block size."""
    stat = os.statvfs(existing(path))
    return stat.f_bavail * stat.f_frsize, stat.f_frsize


def occupied(path):
    """Bytes that the files and directories under `path` hold on its filesystem."""
    total = 0
    for root, directories, files in os.walk(path):
        for name in directories + files:
            try:
                total += os.lstat(os.path.join(root, name)).st_blocks * 512
            except FileNotFoundError:
                pass
    return total


def stored_count(root):
    """How many chunks a zarr array at `root` holds: files named by a number
    (its chunks nest as Z/Y/X), never a temporary one."""
    return sum(name.isdigit() for _, _, files in os.walk(root) for name in files)


def remove_partial(output):
    """Removes the temporary files of chunks whose write never finished."""
    for root, _, files in os.walk(output):
        for name in files:
            if PARTIAL.search(name):
                try:
                    os.remove(os.path.join(root, name))
                except FileNotFoundError:
                    pass


def mib(nbytes):
    return f"{nbytes / MIB:.1f} MiB" if nbytes < 1024 * MIB else f"{nbytes / 1024 / MIB:.2f} GiB"


class OutputSize:
    """What OUTPUT takes once written: each level of each result `names` of
    shape `shape` in `chunks`, every chunk at its uncompressed size (zarr
    stores the chunks at the volume's edge whole too), each file and
    directory rounded up to the filesystem's block, in NGFF `ngff_format`
    (0.5: each chunk a shard); and `files`, the further files of these sizes
    in OUTPUT (the --nifti volumes)."""

    def __init__(self, output, names, shape, chunks, files=(), ngff_format=DEFAULT_FORMAT):
        self.output, self.names, self.files = output, names, dict(files)
        self.format = ngff_format
        self.arrays = [
            (os.path.join(name, str(level)), level_shape, level_chunks(chunks, level, level_shape))
            for name in names
            for level, level_shape in enumerate(level_shapes(shape))
        ]

    def sizes(self):
        """The whole output's size and what of it is still to be written, net
        of the chunks and files stored (rewritten ones take their own room)."""
        _, block = free_space(self.output)

        def blocks(nbytes):
            return -(-nbytes // block) * block

        whole = rest = 0
        for path, shape, chunks in self.arrays:
            grid = [-(-n // c) for n, c in zip(shape, chunks)]
            chunk = blocks(unit_bound(chunks, self.format))
            # Its folder and metadata, and the Z and Z/Y directories of the
            # nested chunks (in zarr 3's format under a folder c/ of their own).
            sharded = ZARR_FORMAT[self.format] == 3
            folders = 1 + sharded + grid[0] + grid[0] * grid[1]
            other = (array_metadata_files(self.format) + folders) * block
            root = os.path.join(self.output, path, *(["c"] if sharded else []))
            whole += math.prod(grid) * chunk + other
            if os.path.isdir(root):
                rest += (math.prod(grid) - stored_count(root)) * chunk
            else:
                rest += math.prod(grid) * chunk + other
        for name, nbytes in self.files.items():
            whole += blocks(nbytes)
            rest += 0 if os.path.exists(os.path.join(self.output, name)) else blocks(nbytes)
        # The groups' metadata, OUTPUT's and each image's, and the images' folders.
        groups = (len(metadata_names(self.format)) * (1 + len(self.names)) + len(self.names)) * block
        # The series that lists them for viewers (ngff.collection): its folder, metadata and OME-XML.
        groups += (1 + len(metadata_names(self.format))) * block + blocks(series_xml_bound(self.names))
        whole += groups
        # (OUTPUT's folder may exist already, holding only the run's lock.)
        made = any(os.path.exists(os.path.join(self.output, name)) for name in (".zgroup", "zarr.json"))
        rest += 0 if made else groups
        return whole, rest

    def check(self, force, replaced=False):
        """Refuses a run whose output cannot fit: the free space is less than
        what is still to be written. `replaced`: the existing OUTPUT is
        removed first, and its room counts as free."""
        whole, rest = self.sizes()
        free, _ = free_space(self.output)
        if replaced:
            free += occupied(self.output)
        if rest <= free or force:
            return
        part = "" if rest == whole else f" of the whole output's {mib(whole)}"
        raise SystemExit(
            f"{self.output} needs up to {mib(rest)}{part} (the uncompressed size of every level of "
            f"each result still to be written), but its filesystem has {mib(free)} free; free space "
            f"there or choose an OUTPUT on a filesystem with more, or pass --force to run anyway "
            f"(compressed chunks take less: see --compressor)"
        )

    def full_disk_report(self, error):
        """What a run that filled the output's filesystem says, once its
        workers are stopped and their unfinished writes removed."""
        whole, rest = self.sizes()
        free, _ = free_space(self.output)
        # A filesystem can also run out of files before bytes.
        stat = os.statvfs(existing(self.output))
        files = " but not one more file (no inode)" if stat.f_files and not stat.f_favail else ""
        return (
            f"no space left on the filesystem of {self.output} ({os.strerror(error.errno)}): the whole "
            f"output takes up to {mib(whole)} uncompressed, {mib(rest)} of it still to be written, and "
            f"{mib(free)} is free{files}. {self.output} stays marked incomplete and every chunk stored is "
            f"whole; free {f'at least {mib(rest - free)}' if rest > free else 'space'} there and run the "
            f"same command with --resume"
        )
