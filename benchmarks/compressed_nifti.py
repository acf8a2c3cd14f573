"""What reading a .nii.gz in chunks costs, against one sequential pass: the
measurement behind tarvex-volume's one-pass copy of a compressed NIfTI.

    .venv/bin/python benchmarks/compressed_nifti.py

The volume is nilearn's 1 mm MNI152 template tiled twice along each axis
(394×466×378 float32), saved compressed and uncompressed in a temporary folder.
"""

import itertools
import os
import tempfile
import time

import nibabel
import numpy as np
from nilearn import datasets

CHUNK = 128


def one_pass(path, depth=32):
    """Slabs along the last axis, contiguous in the file, from one open file."""
    image = nibabel.load(path, keep_file_open=True)
    start = time.perf_counter()
    for k in range(0, image.shape[2], depth):
        np.array(image.dataobj[:, :, k : k + depth])  # a copy: a memory map reads nothing
    return time.perf_counter() - start


def in_chunks(path):
    """Each chunk read on its own, as a worker reads its block."""
    shape = nibabel.load(path).shape
    start = time.perf_counter()
    corners = list(itertools.product(*(range(0, n, CHUNK) for n in shape)))
    for i, j, k in corners:
        np.array(nibabel.load(path).dataobj[i : i + CHUNK, j : j + CHUNK, k : k + CHUNK])
    return time.perf_counter() - start, len(corners)


def main():
    template = datasets.load_mni152_template(resolution=1)
    volume = np.tile(np.asarray(template.dataobj, np.float32), (2, 2, 2))
    with tempfile.TemporaryDirectory() as folder:
        for name in ("scan.nii.gz", "scan.nii"):
            path = os.path.join(folder, name)
            nibabel.save(nibabel.Nifti1Image(volume, template.affine), path)
            size = os.path.getsize(path) / 2**20
            sequential = one_pass(path)
            chunked, count = in_chunks(path)
            print(
                f"{name}: {volume.shape} float32, {size:.1f} MiB on disk; one pass {sequential:.2f} s, "
                f"{count} chunks of {CHUNK}³ {chunked:.2f} s ({chunked / sequential:.0f}× the pass)"
            )


if __name__ == "__main__":
    main()
