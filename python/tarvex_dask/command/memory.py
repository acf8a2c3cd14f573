"""The memory a run's workers need, and the chunks that fit their budget.

The memory model behind --memory-mib, per worker process, is an estimate
that nothing enforces, checked against workers' peak resident memory on
dask 2024.8 (benchmarks/large.py prints it):

- BASELINE_BYTES: an idle worker with NumPy, SciPy, zarr and tarvex loaded.
- Each block reads its margin-extended region from the files itself (a
  masked one too), so no input chunk is held for its neighbours: the blocks
  in flight are what counts. One holds its extended input (and with a mask
  the mask's region and every output's masked copy), every output of the
  chunk until it is stored, and meanwhile one filter's extended output or
  one scale's Gaussian passes over the extended block and its six entries.
  The measures' pass holds each scale's eigenvalues of a chunk, the
  measures and their temporaries, slab by slab.
- A finished block's results wait, in memory, for their store tasks; the
  scheduler runs a second block meanwhile, so two count. Storing one
  result's block holds its encoded copy: one block's worth of bytes in NGFF
  0.4, two in 0.5, whose shard is its inner chunks encoded and then joined
  (benchmarks/shard_memory.py measures it: ENCODED_COPIES).
- Each block costs about GRAPH_BYTES of task graph.
"""

import dataclasses
import math

from .frozen import keyword_only
from .output.zarr_writes import DEFAULT_FORMAT, ENCODED_COPIES, grain

BASELINE_BYTES = 160 * 2**20


BLOCKS_IN_FLIGHT = 2


GRAPH_BYTES = 64 * 1024


def estimated_bytes(chunks, shape, plan, ngff_format=DEFAULT_FORMAT):
    """One worker's memory when computing in chunks of this shape, into an
    output of `ngff_format` (--format)."""
    chunks = [min(c, n) for c, n in zip(chunks, shape)]
    extended = [min(c + 2 * m, n) for c, m, n in zip(chunks, plan.margin, shape)]
    core, wide = math.prod(chunks), math.prod(extended)
    outputs = len(plan.computed_names())
    # The extended input; with a mask, the mask's region, the input zeroed
    # outside, and a NaN-filled copy of every output.
    masked = plan.mask is not None
    reading = wide * plan.itemsize + (wide * (1 + plan.itemsize) + 4 * outputs * core if masked else 0)
    # Held until stored: every output of the block, and one's encoded copies.
    held = 4 * (outputs + ENCODED_COPIES[ngff_format]) * core
    # Meanwhile the largest working set of an analysis's pass over the block.
    passing = max((settings.working_bytes(wide, core) for settings in plan.analyses), default=0)
    derivatives = reading + held + passing
    # The second pass: an analysis's results of the first pass read back, its
    # own and their temporaries, and the mask's chunk.
    measuring = max((settings.measuring_bytes(core) for settings in plan.analyses), default=0)
    if measuring and masked:
        measuring += core * (1 + plan.itemsize)
    blocks = blocks_of(chunks, shape)
    in_flight = min(BLOCKS_IN_FLIGHT, blocks)
    return BASELINE_BYTES + in_flight * max(derivatives, measuring) + GRAPH_BYTES * blocks


def blocks_of(chunks, shape):
    return math.prod(-(-n // c) for n, c in zip(shape, chunks))


class TooSmall(Exception):
    """No chunk fits a worker's budget: the smallest needs `need_mib`, in chunks of `edge` a side."""

    def __init__(self, need_mib, edge):
        super().__init__(f"each worker needs at least {need_mib} MiB, in chunks of {edge} voxels a side")
        self.need_mib, self.edge = need_mib, edge


def choose_chunks(worker_mib, shape, plan, store_chunks, workers=1, edge=None, ngff_format=DEFAULT_FORMAT):
    """The chunks of a run: the largest cubic edge, aligned to the store's chunks,
    whose estimate fits each worker's budget and that gives each worker at
    least two blocks where the volume allows; or the given edge, if it fits.
    Each edge is a whole number of the format's grain where longer (a
    shard's inner chunks), or spans its axis. Raises TooSmall where none fits."""
    # A chunk thinner than the margin would be merged with its neighbour
    # anyway; a volume thinner than it is one chunk.
    longest = max(1, *shape)
    edges = range(min(max(1, *plan.margin), longest), longest + 1)
    if edge is not None:
        edges = [min(max(edge, edges.start), edges.stop - 1)]
    whole = grain(ngff_format)
    candidates = {
        edge: on_grain(store_aligned(edge, shape, store_chunks), shape, whole, edge) for edge in edges
    }
    estimates = {
        edge: estimated_bytes(chunks, shape, plan, ngff_format) for edge, chunks in candidates.items()
    }
    fitting = [edge for edge, need in estimates.items() if need <= worker_mib * 2**20]
    if not fitting:
        smallest = min(estimates, key=estimates.get)
        raise TooSmall(math.ceil(estimates[smallest] / 2**20), smallest)
    # Fewer blocks than workers would leave some idle; two each let a worker
    # start its next block while the last one's results are stored.
    busy = [edge for edge in fitting if blocks_of(candidates[edge], shape) >= 2 * workers]
    return candidates[max(busy) if busy else min(fitting)]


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


def on_grain(chunks, shape, grain, edge):
    """`chunks` (the cubic `edge` aligned to the store's chunks), each edge
    longer than `grain` and shorter than its axis a whole number of grains:
    where the alignment left one off the grain, `edge` rounded down to it."""
    return tuple(
        c if c >= n or c <= grain or c % grain == 0 else min(n, max(grain, edge // grain * grain))
        for c, n in zip(chunks, shape)
    )


# An idle worker process: Python with NumPy, SciPy, zarr and tarvex loaded.
WORKER_OWN_MIB = BASELINE_BYTES // 2**20
# The command's own process beside its local workers: Python with dask's
# scheduler and the run's task graph, about an idle worker's size.
DRIVER_MIB = WORKER_OWN_MIB


@keyword_only
@dataclasses.dataclass(frozen=True)
class Budget:
    """--memory-mib, and whether it is this machine's whole budget, which the
    command's process and its local workers share; a batch job's budget is
    its own, and so is each worker's of a cluster at --scheduler."""

    mib: float
    shared: bool

    def per_worker(self, workers):
        """Each worker's share."""
        return (self.mib - DRIVER_MIB) / workers if self.shared else self.mib

    def giving(self, need_mib, workers):
        """The --memory-mib that gives each worker `need_mib`."""
        return need_mib * workers + DRIVER_MIB if self.shared else need_mib


def chunks_within(budget, shape, plan, store_chunks, workers, edge=None, ngff_format=DEFAULT_FORMAT):
    """choose_chunks within each worker's share; a budget too small for any
    chunk ends the command with a line that says what would do."""
    try:
        return choose_chunks(
            budget.per_worker(workers), shape, plan, store_chunks, workers, edge, ngff_format
        )
    except TooSmall as small:
        share = (
            f"this process ({DRIVER_MIB} MiB) and {workers} worker(s), each of which"
            if budget.shared
            else "each worker, which"
        )
        raise SystemExit(
            f"--memory-mib {budget.mib:g} is too small for a {shape} volume with this work: it "
            f"holds {share} needs at least {small.need_mib} MiB, of which "
            f"{WORKER_OWN_MIB} MiB are the worker process itself (Python with NumPy, SciPy, "
            f"zarr and tarvex loaded) and the rest its chunks of {small.edge} voxels a side in "
            f"flight; pass --memory-mib {budget.giving(small.need_mib, workers)} or more"
            + ("" if edge is None else ", or leave out --chunk-edge to let the command choose")
        ) from None
