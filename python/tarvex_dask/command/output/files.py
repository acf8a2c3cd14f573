"""The files that a run writes beside its zarr stores, the pictures and the
NIfTI files: each written to a new file beside its name and renamed over it
once whole, as zarr writes its chunks. So no file is written through a link
that stands at its name (the link is replaced, its target left as it is),
and no half-written file stands where a finished one is expected."""

import contextlib
import os

from .zarr_writes import partial_name


@contextlib.contextmanager
def replacing(path):
    """A binary file to write, which takes the place of `path` once the
    block ends without an exception; removed however it ends otherwise.
    Its name is zarr_writes' partial_name, as zarr's temporary files are."""
    partial = partial_name(path)
    # A new file, never one that a link at that name points to.
    fd = os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o666)
    try:
        with os.fdopen(fd, "wb") as f:
            yield f
        os.replace(partial, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(partial)
        raise
