"""How long the command's reader takes to read a 512³ float32 volume (512 MiB,
64 chunks of 128³) from a zarr 2 array, by whichever zarr this Python has,
and, under zarr 3, from the same volume as NGFF 0.5 images (zarr 3's default
codec, zstd, and in shards of 256³):

    .venv/bin/python benchmarks/zarr_reads.py write FOLDER          # zarr 2's array (any Python)
    build/venv-3.13/bin/python benchmarks/zarr_reads.py write FOLDER  # and, under zarr 3, the NGFF 0.5 images
    .venv/bin/python benchmarks/zarr_reads.py read FOLDER            # each zarr reads what it can
    build/venv-3.13/bin/python benchmarks/zarr_reads.py read FOLDER

The volume is smooth noise (Gaussian noise blurred by a 3³ average) rounded
to 1/64, so that the codecs have something to compress, as in a scan.
"""

import os
import sys
import time

import numpy as np
import zarr

from tarvex_dask.command.formats.opening import open_input
from tarvex_dask.command.formats.zarr_versions import ZARR3

EDGE, CHUNK, SHARD, RUNS = 512, 128, 256, 3


def volume():
    from scipy.ndimage import uniform_filter

    noise = np.random.default_rng(0).standard_normal((EDGE,) * 3, dtype=np.float32)
    return np.round(uniform_filter(noise, 3) * 64) / 64


def write(folder):
    data = volume()
    path = os.path.join(folder, "zarr2.zarr")
    if not os.path.exists(path):
        # zarr 2's own array, its default codec (blosc lz4), as zarr 2 writes it.
        layout = {"zarr_format": 2} if ZARR3 else {}
        array = zarr.open_array(path, mode="w", shape=data.shape, dtype=data.dtype, chunks=CHUNK, **layout)
        array[...] = data
    if ZARR3:
        from ome_zarr.writer import write_image

        for name, storage in (
            ("ngff05.ome.zarr", {"chunks": (CHUNK,) * 3}),
            ("sharded.ome.zarr", {"chunks": (CHUNK,) * 3, "shards": (SHARD,) * 3}),
        ):
            write_image(
                data, os.path.join(folder, name), axes="zyx", scale_factors=[], storage_options=storage
            )


def read(folder):
    names = ["zarr2.zarr", *(["ngff05.ome.zarr", "sharded.ome.zarr"] if ZARR3 else [])]
    print(f"zarr {zarr.__version__}, CPython {sys.version.split()[0]}")
    for name in names:
        source = open_input(os.path.join(folder, name))
        times = []
        for _ in range(RUNS):
            start = time.perf_counter()
            read = source.region((slice(None),) * 3)
            times.append(time.perf_counter() - start)
        assert read.shape == (EDGE,) * 3
        print(f"{name}: best {min(times):.2f} s of {RUNS} ({', '.join(f'{t:.2f}' for t in times)})")


if __name__ == "__main__":
    {"write": write, "read": read}[sys.argv[1]](sys.argv[2])
