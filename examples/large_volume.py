"""Filter a zarr volume chunk by chunk, within a memory budget, on a dask cluster.

Reads a 3-D zarr array and writes into a zarr group, chunk by chunk, without
ever holding the volume in memory whole:

- --filter average,variance: tarvex_dask.average and/or tarvex_dask.variance
  with a kernel of ones (arrays OUTPUT/average, OUTPUT/variance);
- --hessian SIGMA: the Hessian's eigenvalues from Gaussian second derivatives
  of width SIGMA voxels (OUTPUT/eigenvalue_largest, eigenvalue_middle,
  eigenvalue_smallest), and with --vectors also their unit eigenvectors
  (OUTPUT/eigenvector_largest_0 ... eigenvector_smallest_2, component r along
  axis r).

It runs on the dask cluster at --scheduler ADDRESS, or else on a local cluster
of --workers single-threaded worker processes (tarvex holds the interpreter
lock, so processes, not threads, compute in parallel). The chunk size is
chosen so that each worker's estimated memory stays within --memory-mib. With
--make-input SHAPE it first writes a synthetic input of that shape (tubes,
sheets and blobs with noise), also chunk by chunk, where no input exists yet.
Progress goes to a terminal as a bar, and elsewhere (a log file) as a line
every 5%.

Example:

    python examples/large_volume.py --make-input 512,512,512 --memory-mib 1024 \\
        --filter average,variance --hessian 1.5 input.zarr output.zarr

The results hold exactly the bits the in-memory calls would give (tarvex's
filters, and SciPy's Gaussian derivatives for the Hessian). The voxels within
half a kernel of the volume's edge, which the moving filters leave untouched,
are zero.

An interrupted run leaves OUTPUT marked incomplete (its attribute
tarvex.complete is false, and missing chunks read as NaN). Run the same
command with --resume to compute only the missing chunks; --overwrite starts
afresh.
"""

import argparse
import contextlib
import math
import os
import re
import shutil
import sys

import dask
import dask.array as da
import distributed
import numpy as np
import zarr
from dask.utils import format_time
from distributed.diagnostics.progressbar import TextProgressBar, progress

import tarvex_dask

# The memory model behind --memory-mib, per worker process. It is an estimate
# that nothing enforces, checked against workers' peak resident memory on
# dask 2024.8 (benchmarks/large.py prints it):
#
# - BASELINE_BYTES: an idle worker with NumPy, SciPy, zarr and tarvex loaded.
# - Each block reads its margin-extended region from the zarr store itself,
#   so no input chunk is held for its neighbours: the blocks in flight are
#   what counts. One holds its extended input, per moving filter the extended
#   output, the trimmed result and its compressed form, and for the Hessian
#   the Gaussian passes over the extended block, the six distinct entries and
#   the twelve eigen outputs of the chunk.
# - A finished block's results wait, in memory, for their store tasks; the
#   scheduler runs a second block meanwhile, so two count.
# - Each block costs about GRAPH_BYTES of task graph.
BASELINE_BYTES = 160 * 2**20
BLOCKS_IN_FLIGHT = 2
GRAPH_BYTES = 64 * 1024

EIGENVALUES = ("eigenvalue_largest", "eigenvalue_middle", "eigenvalue_smallest")
EIGENVECTORS = tuple(
    f"eigenvector_{which}_{r}" for which in ("largest", "middle", "smallest") for r in range(3)
)


def parse_numbers(text, what, count, kind):
    try:
        values = tuple(kind(n) for n in text.replace("x", ",").split(","))
    except ValueError:
        values = ()
    if len(values) not in count or not all(math.isfinite(v) and v > 0 for v in values):
        raise argparse.ArgumentTypeError(f"expected {what}; got {text!r}")
    return values


def parse_shape(text):
    return parse_numbers(text, "three positive sizes such as 256,256,128", (3,), int)


def parse_kernel(text):
    shape = parse_shape(text)
    if any(n % 2 == 0 for n in shape):
        raise argparse.ArgumentTypeError(f"kernel extents must be odd (1, 3, 5, ...); got {text!r}")
    return shape


def parse_sigma(text):
    sigma = parse_numbers(
        text,
        "one positive Gaussian width in voxels, or one per axis, such as 1.5 or 1.5,1.5,3",
        (1, 3),
        float,
    )
    return sigma * 3 if len(sigma) == 1 else sigma


def parse_filters(text):
    names = text.split(",")
    if any(name not in ("average", "variance") for name in names):
        raise argparse.ArgumentTypeError(f"expected average, variance or average,variance; got {text!r}")
    return list(dict.fromkeys(names))


class Plan:
    """What a run computes, and the margins its blocks need."""

    def __init__(self, filters, kernel, sigma, vectors, itemsize):
        self.filters = filters
        self.kernel = kernel
        self.sigma = sigma
        self.vectors = vectors
        self.itemsize = itemsize
        half = tuple(k // 2 for k in kernel) if filters else (0, 0, 0)
        radius = tuple(int(4.0 * s + 0.5) for s in sigma) if sigma else (0, 0, 0)
        self.margin = tuple(max(h, r) for h, r in zip(half, radius))

    def outputs(self):
        names = list(self.filters)
        if self.sigma:
            names += EIGENVALUES + (EIGENVECTORS if self.vectors else ())
        return names

    def record(self, source_path, source):
        """What --resume compares with the stored run's."""
        return {
            "input": os.path.abspath(source_path),
            "input_shape": list(source.shape),
            "input_dtype": str(source.dtype),
            "filters": list(self.filters),
            "kernel": list(self.kernel),
            "hessian_sigma": list(self.sigma) if self.sigma else None,
            "vectors": bool(self.vectors),
        }


def estimated_bytes(chunks, shape, plan):
    """One worker's memory when computing in chunks of this shape."""
    chunks = [min(c, n) for c, n in zip(chunks, shape)]
    extended = [min(c + 2 * m, n) for c, m, n in zip(chunks, plan.margin, shape)]
    core, wide = math.prod(chunks), math.prod(extended)
    # Each filter's extended output, trimmed copy and compressed form.
    moving = (wide * plan.itemsize + 4 * 3 * wide * len(plan.filters)) if plan.filters else 0
    # The extended input and three passes over it, the six entries, the twelve
    # outputs and one stored output's compressed copy.
    hessian = (wide * plan.itemsize + 4 * (3 * wide + 19 * core)) if plan.sigma else 0
    blocks = math.prod(-(-n // c) for n, c in zip(shape, chunks))
    in_flight = min(BLOCKS_IN_FLIGHT, blocks)
    return BASELINE_BYTES + in_flight * max(moving, hessian) + GRAPH_BYTES * blocks


def chunk_edge(memory_mib, shape, plan, edge=None):
    """The largest cubic chunk edge whose estimate fits the budget, or the given one if it fits."""
    # A chunk thinner than the margin would be merged with its neighbour anyway.
    edges = range(max(1, *plan.margin), max(1, *shape) + 1)
    if edge is not None:
        edges = [min(max(edge, edges.start), edges.stop - 1)]
    estimates = {edge: estimated_bytes((edge,) * 3, shape, plan) for edge in edges}
    fitting = [edge for edge, need in estimates.items() if need <= memory_mib * 2**20]
    if not fitting:
        smallest = min(estimates, key=estimates.get)
        need = math.ceil(estimates[smallest] / 2**20)
        raise SystemExit(
            f"--memory-mib {memory_mib:g} is too small for a {shape} volume with this "
            f"work per worker: each needs at least {need} MiB, of which "
            f"{BASELINE_BYTES // 2**20} MiB are the worker process itself (Python with NumPy, "
            f"SciPy, zarr and tarvex loaded) and the rest its chunks of {smallest} voxels a "
            f"side in flight; pass --memory-mib {need} or more"
            + ("" if edge is None else ", or leave out --chunk-edge to let the script choose")
        )
    return max(fitting)


def store_aligned(edge, shape, store_chunks):
    """Per axis, the edge rounded down to whole store chunks where that costs little.

    A block that cuts through a store chunk decompresses all of it, and its
    neighbour decompresses it again; rounding a chunk down by more than a
    quarter would cost more in blocks than it saves.
    """
    aligned = []
    for n, s in zip(shape, store_chunks):
        whole = edge // s * s
        aligned.append(min(n, whole if whole >= 0.75 * edge else edge))
    return tuple(aligned)


def synthetic_block(block_info=None, seed=0):
    """Tubes, sheets and blobs over a smooth background, plus Gaussian noise.

    Every structure is a closed form of the global coordinates, so blocks
    agree where they meet; the noise is seeded by the block's position.
    """
    location = block_info[None]["array-location"]
    shape = block_info[None]["chunk-shape"]
    z, y, x = np.meshgrid(*(np.arange(a, b, dtype=np.float32) for a, b in location), indexing="ij")
    period = np.float32(48)
    # Tubes along axis 0, sheets normal to axis 1, blobs on a lattice.
    tz, ty, tx = (np.mod(c, period) - period / 2 for c in (z, y, x))
    tubes = np.exp(-(ty * ty + tx * tx) / np.float32(2 * 2.0**2))
    sheets = np.exp(-((np.mod(y + z / 3, np.float32(37)) - np.float32(18)) ** 2) / np.float32(2 * 1.5**2))
    blobs = np.exp(-(tz * tz + (ty - 12) ** 2 + (tx - 12) ** 2) / np.float32(2 * 3.0**2))
    background = np.float32(0.2) * np.sin(z / np.float32(60)) * np.cos(x / np.float32(75))
    rng = np.random.default_rng([seed, *(a for a, _ in location)])
    noise = np.float32(0.1) * rng.standard_normal(shape, dtype=np.float32)
    return (tubes + sheets + blobs + background + noise).astype(np.float32)


def make_input(path, shape, edge, seed):
    chunks = tuple(min(edge, n) for n in shape)
    volume = da.map_blocks(
        synthetic_block,
        chunks=da.core.normalize_chunks(chunks, shape),
        dtype=np.float32,
        meta=np.empty((0, 0, 0), np.float32),
        seed=seed,
    )
    print(f"writing a synthetic {shape} input to {path} in chunks of {chunks}", flush=True)
    run_with_progress(volume.to_zarr(path, compute=False))


class LineProgress(TextProgressBar):
    """A line every STEP percent, for a log file: the bar's carriage-return
    updates, ten a second, would make one endless line of it."""

    STEP = 5

    def __init__(self, keys, **kwargs):
        self.shown = -1  # the bar starts listening within its constructor
        super().__init__(keys, **kwargs)

    def _draw_bar(self, remaining, all, **kwargs):
        percent = int(100 * (1 - remaining / all)) if all else 100
        if percent // self.STEP * self.STEP > self.shown:
            self.shown = percent // self.STEP * self.STEP
            print(f"{percent:3d}% Completed | {format_time(self.elapsed)}", flush=True)

    def _draw_stop(self, **kwargs):
        pass


def run_with_progress(delayed):
    future = distributed.get_client().compute(delayed)
    if sys.stdout.isatty():
        progress(future)
        print(flush=True)
    else:
        LineProgress([future])
    future.result()


def results_of(plan, volume):
    """The lazy results, in the order of plan.outputs()."""
    kernel = np.ones(plan.kernel, np.float32)
    results = [getattr(tarvex_dask, name)(volume, kernel) for name in plan.filters]
    if plan.sigma:
        eigen = tarvex_dask.hessian(*tarvex_dask.hessian_entries(volume, plan.sigma))
        results += eigen[: 12 if plan.vectors else 3]
    return results


def stored_chunks(array):
    """The chunk indices that the array holds in its store."""
    pattern = re.compile(r"^(\d+)\.(\d+)\.(\d+)$")
    names = zarr.storage.listdir(array.store, array.path)
    return {tuple(int(i) for i in match.groups()) for match in map(pattern.match, names) if match}


def open_output(args, plan, source, chunks):
    """The output group and its arrays, created afresh or reopened for --resume."""
    record = plan.record(args.input, source)
    if args.resume and os.path.exists(args.output):
        group = zarr.open_group(args.output, mode="r+")
        stored = dict(group.attrs.get("tarvex", {}))
        chunks = tuple(stored.pop("chunks", ()))
        complete = stored.pop("complete", None)
        if stored != record or complete is None:
            raise SystemExit(
                f"{args.output} was not written by this command with these arguments "
                f"and input, so it cannot be resumed; pass --overwrite to replace it"
            )
        return group, [group[name] for name in plan.outputs()], chunks
    if os.path.exists(args.output):
        shutil.rmtree(args.output)
    group = zarr.open_group(args.output, mode="w")
    # Marked incomplete before the first chunk is written; missing chunks
    # read as NaN, never as plausible values.
    group.attrs["tarvex"] = {**record, "chunks": list(chunks), "complete": False}
    targets = [
        group.create_dataset(
            name,
            shape=source.shape,
            chunks=chunks,
            dtype=np.float32,
            fill_value=np.nan,
            write_empty_chunks=True,
        )
        for name in plan.outputs()
    ]
    return group, targets, chunks


def open_source(parser, path):
    try:
        source = zarr.open_array(path, mode="r")
    except (zarr.errors.ArrayNotFoundError, zarr.errors.ContainsGroupError, ValueError):
        parser.error(f"{path} is not a zarr array; give the path of a 3-D zarr array")
    if source.ndim != 3:
        parser.error(f"{path} holds a {source.ndim}-D array; a 3-D volume is needed")
    return source


def cluster(args):
    if args.scheduler:
        return distributed.Client(args.scheduler)
    # Workers are sized by the chunk choice: let them use their budget
    # rather than spill, pause or be restarted short of it.
    with dask.config.set(
        {
            "distributed.worker.memory.target": False,
            "distributed.worker.memory.spill": False,
            "distributed.worker.memory.pause": False,
            "distributed.worker.memory.terminate": False,
        }
    ):
        local = distributed.LocalCluster(
            n_workers=args.workers,
            threads_per_worker=1,
            processes=True,
            memory_limit=int(args.memory_mib * 2**20),
            host="127.0.0.1",
            dashboard_address=None,
        )
    return distributed.Client(local)


def main(argv=None):
    parser = argparse.ArgumentParser(
        description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("input", help="zarr array to read (created first with --make-input)")
    parser.add_argument(
        "output", help="zarr group to write; it must not exist, unless --resume or --overwrite"
    )
    parser.add_argument(
        "--make-input",
        metavar="SHAPE",
        type=parse_shape,
        help="first write a synthetic float32 volume of this shape, e.g. 512,512,512, into INPUT, "
        "which must not exist",
    )
    parser.add_argument(
        "--filter",
        metavar="NAMES",
        type=parse_filters,
        help="average, variance or average,variance (default: average, unless "
        "--hessian is given); all results share one read of the input",
    )
    parser.add_argument(
        "--kernel",
        metavar="SHAPE",
        type=parse_kernel,
        default=(3, 3, 3),
        help="odd extents of the filters' kernel of ones (default: 3,3,3)",
    )
    parser.add_argument(
        "--hessian",
        metavar="SIGMA",
        type=parse_sigma,
        help="write the Hessian's eigenvalues at this Gaussian width in voxels, "
        "one number or one per axis, e.g. 1.5 or 1.5,1.5,3",
    )
    parser.add_argument(
        "--vectors", action="store_true", help="with --hessian, also write the nine eigenvector components"
    )
    parser.add_argument(
        "--memory-mib",
        metavar="MIB",
        type=float,
        default=1024,
        help="memory budget of each worker process, in MiB (default: 1024); the chunk size is chosen from it",
    )
    parser.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="run on the dask cluster at this address, e.g. tcp://10.0.0.5:8786 "
        "(its workers need tarvex installed); default: a local cluster",
    )
    parser.add_argument(
        "--workers",
        metavar="N",
        type=int,
        default=os.cpu_count() or 1,
        help="worker processes of the local cluster, each single-threaded (default: the number of cores)",
    )
    parser.add_argument(
        "--chunk-edge",
        metavar="N",
        type=int,
        help="chunk edge in voxels instead of the largest that fits the budget (it must fit too)",
    )
    parser.add_argument(
        "--resume",
        action="store_true",
        help="finish an interrupted run: compute only the chunks OUTPUT lacks",
    )
    parser.add_argument("--overwrite", action="store_true", help="replace an existing OUTPUT")
    parser.add_argument("--seed", type=int, default=0, help="seed of the synthetic input (default: 0)")
    args = parser.parse_args(argv)
    if args.workers < 1:
        parser.error("--workers must be at least 1")
    if args.vectors and not args.hessian:
        parser.error("--vectors needs --hessian SIGMA")
    if args.resume and args.overwrite:
        parser.error("--resume and --overwrite exclude each other")
    if args.filter is None:
        args.filter = [] if args.hessian else ["average"]
    if args.chunk_edge is not None and args.chunk_edge < 1:
        parser.error("--chunk-edge must be at least 1")
    if not args.make_input and not os.path.exists(args.input):
        parser.error(f"{args.input} does not exist; create it with --make-input SHAPE")
    if args.make_input and os.path.exists(args.input):
        parser.error(
            f"{args.input} already exists; leave out --make-input to read it, or remove it "
            f"first to write a new synthetic input there"
        )
    if os.path.exists(args.output) and not (args.resume or args.overwrite):
        parser.error(
            f"{args.output} already exists; pass --resume to finish an interrupted "
            f"run into it, or --overwrite to replace it"
        )

    if not args.make_input:
        open_source(parser, args.input)

    with contextlib.ExitStack() as stack:
        client = stack.enter_context(cluster(args))
        workers = len(client.scheduler_info()["workers"]) or 1
        if args.make_input:
            plan = Plan(args.filter, args.kernel, args.hessian, args.vectors, 4)
            edge = chunk_edge(args.memory_mib, args.make_input, plan, args.chunk_edge)
            make_input(args.input, args.make_input, edge, args.seed)
        source = open_source(parser, args.input)
        plan = Plan(args.filter, args.kernel, args.hessian, args.vectors, source.dtype.itemsize)
        edge = chunk_edge(args.memory_mib, source.shape, plan, args.chunk_edge)
        chunks = store_aligned(edge, source.shape, source.chunks)
        group, targets, chunks = open_output(args, plan, source, chunks)
        if group.attrs["tarvex"]["complete"]:
            print(f"{args.output} is already complete; nothing to do")
            return 0

        volume = da.from_zarr(source, chunks=chunks)
        results = results_of(plan, volume)
        extra = math.prod(c + 2 * m for c, m in zip(chunks, plan.margin)) / math.prod(chunks) - 1
        estimate = estimated_bytes(chunks, source.shape, plan) / 2**20
        print(
            f"computing {', '.join(plan.outputs())} of {source.shape} in chunks of {chunks} on "
            f"{workers} worker(s): {volume.npartitions} blocks, the margins read {extra:.1%} extra, "
            f"about {estimate:.0f} MiB per worker",
            flush=True,
        )

        # One store for all results, so that they share each read of an input
        # chunk and each chunk's Hessian; the blocks are the store's chunks, so
        # no two writers touch one chunk and no lock is needed.
        sources, destinations, regions = [], [], []
        missing = total = 0
        for result, target in zip(results, targets):
            have = stored_chunks(target) if args.resume else set()
            total += math.prod(result.numblocks)
            missing += math.prod(result.numblocks) - len(have)
            if not have:
                sources.append(result)
                destinations.append(target)
                regions.append(None)
                continue
            for index in np.ndindex(*result.numblocks):
                if index not in have:
                    sources.append(result.blocks[index])
                    destinations.append(target)
                    regions.append(
                        tuple(slice(i * c, i * c + n) for i, c, n in zip(index, chunks, sources[-1].shape))
                    )
        if args.resume:
            print(f"resuming: {missing} of {total} output chunks are missing", flush=True)
        if sources:
            run_with_progress(da.store(sources, destinations, regions=regions, lock=False, compute=False))
        group.attrs["tarvex"] = {**group.attrs["tarvex"], "complete": True}
    print(f"wrote {', '.join(f'{args.output}/{name}' for name in plan.outputs())}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
