"""Where one block of the whole-organ structure tensor job spends its time,
on one core: a 160³ chunk with its 38-voxel margins (σ = 1.5, ρ = 2, 4, 6
and 8 voxels), its tensors at the four widths, then with their
decomposition and measures (direction, fractional anisotropy, colour), and
one averaging pass of 33 taps (ρ = 4) along each axis of a 160³ volume and
of a slab of the in-memory route, on each vector path the processor has.

    taskset -c 3 python benchmarks/structure_block.py
"""

import time

import numpy as np

from tarvex_dask import directions, structure
from tarvex_dask.entries import gaussian_pass

CORE = 160
SIGMA = (1.5,) * 3
RHOS = [(r,) * 3 for r in (2.0, 4.0, 6.0, 8.0)]


def best(call, repeats=3):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def block():
    margin = structure.tensor_margin(SIGMA, RHOS, 4.0)
    values = np.random.default_rng(0).random(tuple(CORE + 2 * m for m in margin), dtype=np.float32)
    info = [{"chunk-location": (1, 1, 1), "num-chunks": (3, 3, 3)}]
    options = dict(sigma=SIGMA, rhos=RHOS, truncate=4.0, mode="nearest", scales=None)
    options.update(depth=margin, periodic=(False,) * 3)
    names = ["direction", "fractional_anisotropy", "colour"]

    def tensors():
        for _ in structure.tensors(values, info, **options):
            pass

    def measured():
        directions._orientation_block(
            values, block_info=info, names=names, weight=names[1], kept=12, slab_voxels=1 << 14, **options
        )

    voxels = CORE**3
    print(f"one {CORE}³ chunk with margins of {margin[0]} voxels, 4 widths, ns per voxel of the chunk:")
    print(f"  the tensors: {best(tensors) / voxels * 1e9:.0f}")
    print(f"  with their decomposition and measures: {best(measured) / voxels * 1e9:.0f}")


def passes():
    rng = np.random.default_rng(1)
    whole = rng.random((160, 160, 160), dtype=np.float32)
    slab = rng.random((37, 160, 160), dtype=np.float32)
    print("one averaging pass of 33 taps, ns per voxel written:")
    for path in ("automatic", "avx2", "baseline"):
        found = []
        for name, values, axis, kept in (
            ("160³ axis 0", whole, 0, slice(0, 160)),
            ("160³ axis 1", whole, 1, slice(0, 160)),
            ("160³ axis 2", whole, 2, slice(0, 160)),
            ("37 planes into 5, axis 0", slab, 0, slice(16, 21)),
        ):
            shape = list(values.shape)
            shape[axis] = kept.stop - kept.start
            into = np.empty(shape, np.float32)
            try:
                seconds = best(
                    lambda: gaussian_pass(values, 4.0, axis, 0, "nearest", 4.0, kept, into, path), 5
                )
            except ValueError:
                break
            found.append(f"{name} {seconds / into.size * 1e9:.2f}")
        if found:
            print(f"  {path}: " + "; ".join(found))


if __name__ == "__main__":
    passes()
    block()
