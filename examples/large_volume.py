"""Filter a zarr volume chunk by chunk, within a memory budget.

Reads a 3-D zarr array, runs tarvex_dask.average and/or tarvex_dask.variance
over it with a kernel of ones, and writes each result as an array of a zarr
group (OUTPUT/average, OUTPUT/variance), showing dask's progress bar. The
chunk size is chosen from --memory-mib; the volume itself is never held in
memory whole. With --make-input SHAPE it first writes a synthetic noisy input
of that shape, also chunk by chunk.

Example:

    python examples/large_volume.py --make-input 512,512,512 --memory-mib 512 \\
        --filter average,variance input.zarr output.zarr

The results hold exactly the bits the in-memory tarvex calls would give; the
voxels within half a kernel of the volume's edge, which those calls leave
untouched, are zero.
"""

import argparse
import math
import os
import sys

import dask
import dask.array as da
import numpy as np
import zarr
from dask.diagnostics import ProgressBar

import tarvex_dask

# The memory model behind --memory-mib. It is an estimate that nothing
# enforces, calibrated with tracemalloc on dask 2024.8:
#
# - dask works through the blocks in index order, axis 0 slowest, and keeps an
#   input chunk loaded until every neighbour that takes a margin from it has
#   run; the margins are views, which keep their whole chunk alive. So a front
#   of FRONT_SLABS slabs is held, each as thick as a chunk with its margins
#   along axis 0 and as wide as the volume's whole cross-section (measured:
#   2.6 to 4.5).
# - Each block in flight holds its margin-extended input and, per filter, the
#   extended output, the trimmed result copied for the store and its
#   compressed form.
# - Each block costs about GRAPH_BYTES of task graph, which is why very small
#   chunks do not save memory.
FRONT_SLABS = 5
GRAPH_BYTES = 64 * 1024


def parse_shape(text):
    try:
        shape = tuple(int(n) for n in text.replace("x", ",").split(","))
    except ValueError:
        shape = ()
    if len(shape) != 3 or min(shape) < 1:
        raise argparse.ArgumentTypeError(f"expected three positive sizes such as 256,256,128; got {text!r}")
    return shape


def parse_kernel(text):
    shape = parse_shape(text)
    if any(n % 2 == 0 for n in shape):
        raise argparse.ArgumentTypeError(f"kernel extents must be odd (1, 3, 5, ...); got {text!r}")
    return shape


def parse_filters(text):
    names = text.split(",")
    if any(name not in ("average", "variance") for name in names):
        raise argparse.ArgumentTypeError(f"expected average, variance or average,variance; got {text!r}")
    return list(dict.fromkeys(names))


def estimated_bytes(chunks, shape, margin, workers, filters):
    """Memory for filtering in chunks of this shape, margins included.

    The overlap counts against the budget twice: each block in flight is
    filtered with its margins, (c + 2h)^3 voxels rather than c^3, and the
    front of held input is as thick as a chunk with its margins.
    """
    chunks = [min(c, n) for c, n in zip(chunks, shape)]
    extended = [c + 2 * h for c, h in zip(chunks, margin)]
    front = FRONT_SLABS * extended[0] * shape[1] * shape[2]
    in_flight = workers * (1 + 3 * filters) * math.prod(extended)
    blocks = math.prod(-(-n // c) for n, c in zip(shape, chunks))
    return 4 * (front + in_flight) + GRAPH_BYTES * blocks


def chunk_edge(memory_mib, shape, margin, workers, filters):
    """The largest cubic chunk edge whose estimate fits the budget."""
    # A chunk thinner than the margin would be merged with its neighbour anyway.
    edges = range(max(1, *margin), max(1, *shape) + 1)
    estimates = {edge: estimated_bytes((edge,) * 3, shape, margin, workers, filters) for edge in edges}
    fitting = [edge for edge, need in estimates.items() if need <= memory_mib * 2**20]
    if not fitting:
        raise SystemExit(f"--memory-mib {memory_mib:g} is too small for a {shape} volume with this "
                         f"kernel on {workers} worker thread(s): give at least "
                         f"{min(estimates.values()) / 2**20:.2f}, or fewer --workers")
    return max(fitting)


def store_aligned(edge, shape, store_chunks):
    """Per axis, the edge rounded down to whole store chunks where one fits.

    A block that cuts through a store chunk decompresses all of it, and its
    neighbour decompresses it again.
    """
    return tuple(min(n, edge // s * s if s <= edge else edge) for n, s in zip(shape, store_chunks))


def synthetic_block(block_info=None, seed=0):
    """Smooth blobs plus Gaussian noise, seeded by the block's position."""
    location = block_info[None]["array-location"]
    shape = block_info[None]["chunk-shape"]
    z, y, x = np.meshgrid(*(np.arange(a, b, dtype=np.float32) for a, b in location), indexing="ij")
    signal = np.sin(z / 9.0) * np.cos(y / 13.0) + np.sin((x + z) / 17.0)
    rng = np.random.default_rng([seed, *(a for a, _ in location)])
    return (signal + 0.3 * rng.standard_normal(shape, dtype=np.float32)).astype(np.float32)


def make_input(path, shape, edge, seed):
    chunks = tuple(min(edge, n) for n in shape)
    volume = da.map_blocks(synthetic_block, chunks=da.core.normalize_chunks(chunks, shape),
                           dtype=np.float32, meta=np.empty((0, 0, 0), np.float32), seed=seed)
    print(f"writing a synthetic {shape} input to {path} in chunks of {chunks}", flush=True)
    with ProgressBar():
        volume.to_zarr(path, overwrite=True)


def main(argv=None):
    parser = argparse.ArgumentParser(
        description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("input", help="zarr array to read (created first with --make-input)")
    parser.add_argument("output", help="zarr group to write; its arrays average and/or variance are replaced")
    parser.add_argument("--make-input", metavar="SHAPE", type=parse_shape,
                        help="first write a synthetic noisy float32 volume of this shape, e.g. 512,512,512")
    parser.add_argument("--filter", metavar="NAMES", type=parse_filters, default=["average"],
                        help="average, variance or average,variance (default: average); "
                             "several share one read of the input")
    parser.add_argument("--kernel", metavar="SHAPE", type=parse_kernel, default=(3, 3, 3),
                        help="odd extents of the kernel of ones (default: 3,3,3)")
    parser.add_argument("--memory-mib", metavar="MIB", type=float, default=1024,
                        help="memory budget for the blocks in flight, in MiB (default: 1024); "
                             "the chunk size is chosen from it")
    parser.add_argument("--workers", metavar="N", type=int, default=os.cpu_count() or 1,
                        help="worker threads (default: the number of cores); tarvex holds the "
                             "interpreter lock, so they overlap reading, compressing and writing "
                             "with the filtering rather than filter in parallel")
    parser.add_argument("--seed", type=int, default=0, help="seed of the synthetic input (default: 0)")
    args = parser.parse_args(argv)
    if args.workers < 1:
        parser.error("--workers must be at least 1")

    margin = tuple(k // 2 for k in args.kernel)
    filters = len(args.filter)
    if args.make_input:
        edge = chunk_edge(args.memory_mib, args.make_input, margin, args.workers, filters)
        make_input(args.input, args.make_input, edge, args.seed)
    elif not os.path.exists(args.input):
        parser.error(f"{args.input} does not exist; create it with --make-input SHAPE")

    source = zarr.open_array(args.input, mode="r")
    if source.ndim != 3:
        parser.error(f"{args.input} holds a {source.ndim}-D array; a 3-D volume is needed")
    edge = chunk_edge(args.memory_mib, source.shape, margin, args.workers, filters)
    chunks = store_aligned(edge, source.shape, source.chunks)
    volume = da.from_zarr(source, chunks=chunks)
    kernel = np.ones(args.kernel, np.float32)

    # Each block is read with h voxels of its neighbours on both sides per axis.
    extra = math.prod(c + 2 * h for c, h in zip(chunks, margin)) / math.prod(chunks) - 1
    estimate = estimated_bytes(chunks, source.shape, margin, args.workers, filters) / 2**20
    print(f"filtering {source.shape} in chunks of {chunks} with a {args.kernel} kernel on "
          f"{args.workers} thread(s): {volume.npartitions} blocks, the overlap reads {extra:.1%} "
          f"extra, about {estimate:.1f} MiB in memory", flush=True)

    results = [getattr(tarvex_dask, name)(volume, kernel) for name in args.filter]
    group = zarr.open_group(args.output, mode="a")
    targets = [group.create_dataset(name, shape=r.shape, chunks=r.chunksize, dtype=np.float32,
                                    overwrite=True)
               for name, r in zip(args.filter, results)]
    # One store call for all filters, so that they share each read of an input
    # chunk: separate to_zarr calls optimise their graphs one by one and can
    # read some chunks twice. The blocks are the store's chunks, so no two
    # writers touch one chunk and no lock is needed.
    with ProgressBar(), dask.config.set(scheduler="threads", num_workers=args.workers):
        da.store(results, targets, lock=False)
    print(f"wrote {', '.join(f'{args.output}/{name}' for name in args.filter)}")


if __name__ == "__main__":
    sys.exit(main())
