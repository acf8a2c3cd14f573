"""The codecs that zarr offers, on float32 Hessian results: speed and ratio.

    python benchmarks/compressors.py OUTPUT [--chunks 4] [--repeat 5]

OUTPUT is what tarvex-volume wrote, e.g. with --hessian 1.5 --measure
eigenvalues,vesselness (make bench-large leaves one in DIR/output.zarr).
From each result's full resolution it reads a few chunks spread over the
volume, then, on one core, compresses and decompresses them with each codec
and level that tarvex-volume's --compressor offers, and prints MB/s of raw
float32 each way, the ratio of raw to compressed size, and compressing's
cost per voxel against the bare solver's (tarvex.hessian on the Hessian of
one chunk of the synthetic input).
"""

import argparse
import os
import platform
import time

import numpy as np
import zarr
from scipy import ndimage

import tarvex
from tarvex_dask.command import synthetic
from tarvex_dask.command.output.compressors import COMPRESSORS, compressor_named


def sample_chunks(array, count):
    """`count` whole chunks of `array` along its diagonal."""
    grid = [-(-n // c) for n, c in zip(array.shape, array.chunks)]
    picks = sorted({tuple(int(i * (g - 1) / max(count - 1, 1)) for g in grid) for i in range(count)})
    return [
        np.ascontiguousarray(array[tuple(slice(i * c, (i + 1) * c) for i, c in zip(index, array.chunks))])
        for index in picks
    ]


def solver_seconds_per_voxel(edge=128):
    location = [(100, 100 + edge), (200, 200 + edge), (300, 300 + edge)]
    volume = synthetic.synthetic_block({None: {"array-location": location, "chunk-shape": (edge,) * 3}})
    entries = {}
    for r in range(3):
        for c in range(r + 1):
            order = [int(a == r) + int(a == c) for a in range(3)]
            entries[r, c] = ndimage.gaussian_filter(volume, 1.5, order=order, output=np.float32)
    outputs = [np.empty_like(volume) for _ in range(12)]
    lower = [entries[max(r, c), min(r, c)] for r in range(3) for c in range(3)]
    tarvex.hessian(*lower, *outputs)
    start = time.perf_counter()
    tarvex.hessian(*lower, *outputs)
    return (time.perf_counter() - start) / volume.size


def best_seconds(function, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("output")
    parser.add_argument("--chunks", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    import numcodecs

    numcodecs.blosc.set_nthreads(1)
    group = zarr.open_group(args.output, mode="r")
    results = {name: sample_chunks(group[name]["0"], args.chunks) for name in sorted(group.group_keys())}
    solver = solver_seconds_per_voxel()
    print(
        f"# {time.strftime('%Y-%m-%d')}, {platform.processor() or platform.machine()}, one core, "
        f"numcodecs {numcodecs.__version__}; {args.chunks} chunks of "
        f"{group[next(iter(results))]['0'].chunks} "
        f"per result; bare solver {solver * 1e9:.0f} ns per voxel"
    )
    print(
        f"{'result':22} {'--compressor':16} {'MB/s in':>8} {'MB/s out':>8} {'ratio':>6} "
        f"{'ns/voxel':>8}  of the solver"
    )
    for name, chunks in results.items():
        for compressor in COMPRESSORS:
            codec = compressor_named(compressor)
            if codec is None:
                print(f"{name:22} {compressor:16} {'':>8} {'':>8} {1.0:6.2f} {0.0:8.1f}  {0.0:.1%}")
                continue
            encoded = [codec.encode(chunk) for chunk in chunks]
            for chunk, data in zip(chunks, encoded):
                decoded = np.frombuffer(codec.decode(data), np.float32)
                assert np.array_equal(decoded.view(np.uint32), chunk.ravel().view(np.uint32))
            raw = sum(chunk.nbytes for chunk in chunks)
            put = best_seconds(lambda: [codec.encode(chunk) for chunk in chunks], args.repeat)
            get = best_seconds(lambda: [codec.decode(data) for data in encoded], args.repeat)
            per_voxel = put / (raw / 4)
            print(
                f"{name:22} {compressor:16} {raw / put / 1e6:8.0f} {raw / get / 1e6:8.0f} "
                f"{raw / sum(len(d) for d in encoded):6.2f} {per_voxel * 1e9:8.1f}  {per_voxel / solver:.1%}",
                flush=True,
            )


if __name__ == "__main__":
    main()
