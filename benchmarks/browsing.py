"""How fast a viewer browses a whole-organ result, by the layout it is stored in.

    build/venv-3.13/bin/python benchmarks/browsing.py DIR [--shape 828,882,871] [--block 196] [--repeats 7]
        [--readers napari,shards,zarr] [--scheduler threads|synchronous]

Needs zarr 3 (CPython 3.11 and later): `make bench-browse DIR=...` runs it in
build/venv-3.13. Prepares in DIR, once (each step is skipped when its store
is there, so that a rerun only reads):

- input.zarr: the synthetic organ as benchmarks/large.py writes it (zarr 2,
  64³ chunks, zarr 2's default compressor), or large.py's own if DIR is
  large.py's;
- the result: the σ = 1.5 Hessian's largest eigenvalue of the input, by the
  library call that `tarvex-volume --hessian 1.5` makes for
  OUTPUT/eigenvalue_largest, in blocks of --block³, held in memory;
- that result in each layout of layouts() (a store each, written from memory
  by one writer per chunk or shard, in a thread pool of --threads), with the
  time it took, its files and its bytes in DIR/written.json.

Then it reads from each layout as napari does with an OME-Zarr image (the
napari-ome-zarr reader's `dask.array.from_zarr(group[path])`, a dask array
in the zarr array's chunks, which for a sharded array are its inner chunks;
napari's slicing takes `numpy.asarray(data[slices])` with dask's task fusion
off, on dask's threaded scheduler, or --scheduler's), from a dask array in
the shards instead, and by a direct zarr slice: the middle plane along each
axis, a 256×256 viewport of the middle z plane and a 64³ cube, both at the
centre. Each read opens the array afresh; cold ones
start with the kernel's page cache dropped (/proc/sys/vm/drop_caches as
root, else each store file's pages by posix_fadvise), warm ones follow a
read of the same region. Prints the median wall and CPU time of --repeats
of each, and its ratio to layout (a); the MiB each read decodes; and each
layout's write cost, files and compression ratio.
"""

import argparse
import concurrent.futures
import dataclasses
import functools
import itertools
import json
import os
import platform
import shutil
import statistics
import sys
import time
from typing import Optional

import numcodecs
import numpy as np
import zarr

from tarvex_dask.command.formats.zarr_versions import ZARR3

if not ZARR3:
    sys.exit(
        f"benchmarks/browsing.py: needs zarr 3 (CPython 3.11 or later), not {zarr.__version__}: "
        "run it by make bench-browse"
    )

import dask  # noqa: E402
import dask.array as da  # noqa: E402
import zarr.codecs  # noqa: E402

from tarvex_dask.command import synthetic  # noqa: E402
from tarvex_dask.command.output.compressors import DEFAULT_COMPRESSOR, compressor_named  # noqa: E402
from tarvex_dask.scales import eigen_at  # noqa: E402

# As large.py stores its input.
INPUT_CHUNK = 64
SIGMA = 1.5
VIEWPORT, CUBE = 256, 64
# What written.json holds of each layout's writing.
RECORDED = ("seconds", "cpu", "synced", "files", "bytes", "threads")


@dataclasses.dataclass(frozen=True)
class Layout:
    name: str
    what: str
    zarr_format: int
    chunks: int
    shards: Optional[int] = None

    @property
    def unit(self):
        """The edge of what one writer writes whole: a shard, or else a chunk."""
        return self.shards or self.chunks


def layouts(block):
    """(a) as the command's NGFF 0.4 output stores a result; (b) NGFF 0.5
    shards of one block each, whose edge zarr wants a multiple of the inner
    chunk's: the block rounded down to one, but for 128³, where that would
    leave a single chunk per shard (plain 128³ chunks), rounded up; (c) the
    input's own chunks."""
    down = [(inner, block // inner * inner) for inner in (32, 64)]
    return [
        Layout("a", f"NGFF 0.4: zarr 2, {block}³ chunks", 2, block),
        *(
            Layout(f"b{inner}", f"NGFF 0.5: {shard}³ shards of {inner}³", 3, inner, shard)
            for inner, shard in [*down, (128, -(-block // 128) * 128)]
        ),
        Layout("c", f"the input's: zarr 2, {INPUT_CHUNK}³ chunks", 2, INPUT_CHUNK),
    ]


def zarr3_codec(codec):
    """The zarr 3 codec of a numcodecs Blosc codec, with its settings."""
    shuffles = {0: "noshuffle", 1: "shuffle", 2: "bitshuffle"}
    return zarr.codecs.BloscCodec(
        cname=codec.cname, clevel=codec.clevel, shuffle=shuffles[codec.shuffle], typesize=4
    )


def create(path, layout, shape):
    """An empty float32 store of `layout`: NaN where unwritten, and every
    chunk written even if empty, as the command's results are."""
    codec = compressor_named(DEFAULT_COMPRESSOR)
    common = dict(shape=shape, dtype="float32", fill_value=np.nan, config={"write_empty_chunks": True})
    if layout.zarr_format == 2:
        return zarr.create_array(
            path,
            **common,
            chunks=(layout.chunks,) * 3,
            zarr_format=2,
            compressors=codec,
            chunk_key_encoding={"name": "v2", "separator": "/"},
        )
    return zarr.create_array(
        path,
        **common,
        chunks=(layout.chunks,) * 3,
        shards=(layout.shards,) * 3,
        compressors=zarr3_codec(codec),
        dimension_names=("z", "y", "x"),
    )


def pieces(shape, edge):
    """The slices of `shape` in cubes of `edge`."""
    return [
        tuple(slice(a, min(a + edge, n)) for a, n in zip(start, shape))
        for start in itertools.product(*(range(0, n, edge) for n in shape))
    ]


def write(path, layout, volume, threads):
    """`volume` stored at `path` in `layout`, one writer per shard or chunk:
    the seconds until every writer is done, the CPU seconds of the process's
    threads until then, and the seconds until its files are on disk too
    (each fsync'd). Written beside and renamed, so that a store at `path` is
    a whole one."""
    partial = path + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    start, start_cpu = time.perf_counter(), time.process_time()
    array = create(partial, layout, volume.shape)

    def store(index):
        array[index] = volume[index]

    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        list(pool.map(store, pieces(volume.shape, layout.unit)))
        written, cpu = time.perf_counter() - start, time.process_time() - start_cpu
        list(pool.map(fsync, store_files(partial)))
    synced = time.perf_counter() - start
    os.rename(partial, path)
    return written, cpu, synced


def store_files(path):
    return [os.path.join(d, f) for d, _, files in os.walk(path) for f in files]


def fsync(name):
    fd = os.open(name, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def files_and_bytes(path):
    sizes = [os.path.getsize(name) for name in store_files(path)]
    return len(sizes), sum(sizes)


def make_input(path, shape, threads):
    """The synthetic organ in large.py's layout: its synthetic blocks, stored
    by zarr 2's format and default compressor, which zarr 3 does not default to."""
    chunks = tuple(min(INPUT_CHUNK, n) for n in shape)
    volume = da.map_blocks(
        synthetic.synthetic_block,
        chunks=da.core.normalize_chunks(chunks, shape),
        dtype=np.float32,
        meta=np.empty((0, 0, 0), np.float32),
        seed=0,
    )
    partial = path + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    target = zarr.create_array(
        partial, shape=shape, dtype="float32", chunks=chunks, zarr_format=2, compressors=numcodecs.Blosc()
    )
    with dask.config.set(scheduler="threads", num_workers=threads):
        da.store(volume, target, lock=False)
    os.rename(partial, path)


def compute_result(input_path, block, threads):
    volume = da.from_zarr(zarr.open_array(input_path, mode="r")).rechunk((block,) * 3)
    largest = eigen_at(volume, SIGMA, kept=3)[0]
    with dask.config.set(scheduler="threads", num_workers=threads):
        return largest.compute()


def prepare(directory, shape, block, threads):
    """Every store of layouts(block) in `directory`, made if missing; what
    each one's writing measured, by layout name."""
    input_path = os.path.join(directory, "input.zarr")
    if not os.path.exists(input_path):
        print(f"writing the synthetic {shape} input to {input_path}", flush=True)
        make_input(input_path, shape, threads)
    shape = zarr.open_array(input_path, mode="r").shape
    record_path = os.path.join(directory, "written.json")
    written = {}
    if os.path.exists(record_path):
        with open(record_path) as f:
            written = json.load(f)
    volume = None
    for layout in layouts(block):
        path = store_path(directory, layout)
        # A record of an older run of this script may lack a measurement.
        if os.path.exists(path) and set(RECORDED) <= set(written.get(layout.name, ())):
            continue
        if volume is None:
            print(
                f"computing the σ = {SIGMA} largest eigenvalue of {input_path} in {block}³ blocks", flush=True
            )
            began = time.perf_counter()
            volume = compute_result(input_path, block, threads)
            print(f"  {time.perf_counter() - began:.1f} s", flush=True)
        shutil.rmtree(path, ignore_errors=True)
        seconds, cpu, synced = write(path, layout, volume, threads)
        files, stored = files_and_bytes(path)
        written[layout.name] = dict(zip(RECORDED, (seconds, cpu, synced, files, stored, threads)))
        print(f"wrote ({layout.name}) {layout.what} in {seconds:.1f} s, {synced:.1f} s to disk", flush=True)
        with open(record_path, "w") as f:
            json.dump(written, f, indent=1)
    return shape, written


def store_path(directory, layout):
    return os.path.join(directory, f"result-{layout.name}.zarr")


def regions(shape):
    """The regions read, each as an index of a volume of `shape`."""
    middle = [n // 2 for n in shape]
    whole = slice(None)

    def centred(axis, edge):
        return slice(max(middle[axis] - edge // 2, 0), middle[axis] - edge // 2 + edge)

    return {
        "plane z": (middle[0], whole, whole),
        "plane y": (whole, middle[1], whole),
        "plane x": (whole, whole, middle[2]),
        f"viewport {VIEWPORT}²": (middle[0], centred(1, VIEWPORT), centred(2, VIEWPORT)),
        f"cube {CUBE}³": tuple(centred(axis, CUBE) for axis in range(3)),
    }


def decoded_mib(shape, edge, index):
    """The MiB of float32 that decoding every chunk of `edge`³ that `index`
    crosses gives: zarr decodes a chunk whole, whatever part it reads."""
    voxels = 1
    for n, i in zip(shape, index):
        first, stop = (i, i + 1) if isinstance(i, int) else (i.start or 0, min(i.stop or n, n))
        voxels *= min(-(-stop // edge) * edge, n) - first // edge * edge
    return voxels * 4 / 2**20


def read_as_napari(path, index, by_shards=False):
    """As napari-ome-zarr opens a level (a dask array in the zarr array's
    chunks, the inner ones of a sharded array) and napari slices it; or,
    `by_shards`, in its shards."""
    array = zarr.open_array(path, mode="r")
    data = da.from_zarr(array, chunks=(array.shards or array.chunks) if by_shards else None)
    with dask.config.set({"optimization.fuse.active": False}):
        return np.asarray(data[index])


def read_by_zarr(path, index):
    return zarr.open_array(path, mode="r")[index]


READERS = {
    "napari": (read_as_napari, "as napari reads (a dask array in the store's chunks, fusion off)"),
    "shards": (
        functools.partial(read_as_napari, by_shards=True),
        "as napari would from a dask array in the store's shards (its chunks unsharded)",
    ),
    "zarr": (read_by_zarr, "by a direct zarr slice"),
}


def can_drop_caches():
    return os.access("/proc/sys/vm/drop_caches", os.W_OK)


def drop_cache(path):
    """The kernel's cached pages of the store at `path` gone: all of them as
    root, else those of its files."""
    if can_drop_caches():
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return
    for name in store_files(path):
        fd = os.open(name, os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def timed(read, path, index, cold, repeats, expected):
    """The median wall and CPU seconds (of all the process's threads) of
    `repeats` reads of `index`, each checked against `expected`."""
    wall, cpu = [], []
    if not cold:
        read(path, index)
    for _ in range(repeats):
        if cold:
            drop_cache(path)
        began, began_cpu = time.perf_counter(), time.process_time()
        values = read(path, index)
        wall.append(time.perf_counter() - began)
        cpu.append(time.process_time() - began_cpu)
        np.testing.assert_array_equal(values, expected)
    return statistics.median(wall), statistics.median(cpu)


def print_table(title, layouts, rows, width=15):
    """Rows of cells, one column per layout, under a legend of the layouts."""
    print(f"\n{title}")
    print(f"{'':26}" + "".join(f"{'(' + layout.name + ')':>{width}}" for layout in layouts))
    for name, cells in rows:
        print(f"{name:26}" + "".join(f"{c:>{width}}" for c in cells))


def with_ratios(values, text):
    """Each value as `text` gives it, with its ratio to the first."""
    return [f"{text(v)} {v / values[0]:5.2f}x" for v in values]


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("dir")
    parser.add_argument("--shape", default="828,882,871", help="of the input, when DIR holds none")
    parser.add_argument("--block", type=int, default=196, help="the command's compute block's edge")
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--readers", default=",".join(READERS), help=f"comma-separated: {', '.join(READERS)}")
    parser.add_argument(
        "--scheduler",
        default="threads",
        choices=("threads", "synchronous"),
        help="dask's, for the dask arrays: napari's default, threads, or one thread",
    )
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    shape, written = prepare(args.dir, tuple(int(n) for n in args.shape.split(",")), args.block, args.threads)
    all_layouts = layouts(args.block)
    voxels = int(np.prod(shape))

    with open("/proc/cpuinfo") as f:
        processor = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), "")
    print(
        f"# {time.strftime('%Y-%m-%d')}, {processor or platform.machine()}, "
        f"{len(os.sched_getaffinity(0))} cores, "
        f"Python {platform.python_version()}, zarr {zarr.__version__}, dask {dask.__version__}, "
        f"load average {' '.join(f'{n:.1f}' for n in os.getloadavg())}"
    )
    cold_by = "/proc/sys/vm/drop_caches" if can_drop_caches() else "posix_fadvise of each store file"
    print(
        f"# result {shape} float32 ({voxels * 4 / 2**30:.2f} GiB), compressor {DEFAULT_COMPRESSOR}; "
        f"cold: page cache dropped by {cold_by}"
    )
    for layout in all_layouts:
        print(f"# ({layout.name}) {layout.what}")

    writes = [written[layout.name] for layout in all_layouts]
    print_table(
        f"writing the whole result from memory, {writes[0]['threads']} threads, "
        "one writer per shard or chunk (ratio to (a))",
        all_layouts,
        [
            ("seconds", with_ratios([w["seconds"] for w in writes], lambda t: f"{t:.1f}")),
            ("CPU seconds", with_ratios([w["cpu"] for w in writes], lambda t: f"{t:.1f}")),
            ("seconds, fsync'd", with_ratios([w["synced"] for w in writes], lambda t: f"{t:.1f}")),
            ("files", [str(w["files"]) for w in writes]),
            ("GiB stored", [f"{w['bytes'] / 2**30:.2f}" for w in writes]),
            ("raw / stored", [f"{voxels * 4 / w['bytes']:.3f}" for w in writes]),
        ],
    )

    index_of = regions(shape)
    print_table(
        "MiB decoded by a read: every chunk it crosses (the inner ones of a shard), whole",
        all_layouts,
        [
            (region, [f"{decoded_mib(shape, layout.chunks, index):.0f}" for layout in all_layouts])
            for region, index in index_of.items()
        ],
    )
    reference = zarr.open_array(store_path(args.dir, all_layouts[0]), mode="r")
    for reader in args.readers.split(","):
        read, how = READERS[reader]
        if reader != "zarr":
            how += f", dask's {args.scheduler} scheduler"
        walls, cpus = [], []
        for (region, index), cold in itertools.product(index_of.items(), (True, False)):
            expected = reference[index]
            with dask.config.set(scheduler=args.scheduler):
                wall, cpu = zip(
                    *(
                        timed(read, store_path(args.dir, layout), index, cold, args.repeats, expected)
                        for layout in all_layouts
                    )
                )
            name = f"{region} {'cold' if cold else 'warm'}"
            walls.append((name, with_ratios(wall, lambda t: f"{t * 1e3:.1f}")))
            cpus.append((name, with_ratios(cpu, lambda t: f"{t * 1e3:.0f}")))
        median = f"median of {args.repeats}, ratio to (a)"
        print_table(f"reading {how}: wall ms, {median}", all_layouts, walls)
        print_table(f"reading {how}: CPU ms of all threads, {median}", all_layouts, cpus)
    print(f"# load average {' '.join(f'{n:.1f}' for n in os.getloadavg())} at the end")


if __name__ == "__main__":
    main()
