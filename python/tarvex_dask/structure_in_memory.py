"""The structure tensor of an in-memory volume on every core: slabs of whole
planes on a pool of threads, in two stages whose results are written in
place. The first writes the six products of the gradient over the whole
volume; the second averages them slab by slab, and decomposes and measures
each slab as it goes. Each stage reads its slab's neighbours up to its own
kernel's radius, as views of the whole: no gradient is computed twice and
no margin copied, so that the slabs can be as thin as balance asks. (Blocks
extended by both radii at once compute most of their gradient for their
margins when they are thin, and thick ones leave cores idle.)"""

from __future__ import annotations

import math
import os
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from . import buffers
from .entries import LOWER_ENTRIES, WRAPPING, kernel_radius
from .in_memory import cores
from .structure import averages, gradients, readable

# The voxels of a slab: two slabs per core, within these bounds. A slab
# reads its neighbours' planes up to the integration radius: below the
# smaller bound those margins, read from memory again by every pass along
# axis 0, cost more than the cores gain (on 15 cores a 160³ volume's tensor
# took 10.9 ns per voxel in slabs of 2**18, 16.5 in 2**17: its 16 planes
# of margin beside 10 planes, or 5). Above the larger, a thread's working
# arrays pass 48 MiB. On one core, slabs of 2**20 voxels took 69 ns per
# voxel for the tensor, against 75 in 2**17.
SLAB_VOXELS = (1 << 18, 1 << 20)


def slabs(shape, reach, mode):
    """Slices along axis 0 of whole planes, about two per core within
    SLAB_VOXELS; the whole axis at once where a wrapping mode's margin of
    `reach` planes would be as long as the axis, which SciPy then wraps itself."""
    if mode in WRAPPING and 2 * reach >= shape[0]:
        return [slice(0, shape[0])]
    smallest, largest = SLAB_VOXELS
    voxels = min(max(math.prod(shape) // (2 * cores()), smallest), largest)
    step = max(1, voxels // max(1, math.prod(shape[1:])))
    return [slice(start, min(start + step, shape[0])) for start in range(0, shape[0], step)]


def extended(values, slab, reach, mode, axis=0):
    """(`values` of a slab of `axis` and up to `reach` positions on each side
    of it, the slab's positions within them): a view up to the volume's
    edge, where SciPy's pass applies the mode itself, or beyond it for a
    wrapping mode, a copy of the positions taken from the other end."""
    length = values.shape[axis]
    start, stop = slab.start - reach, slab.stop + reach
    before = (slice(None),) * axis
    whole = slab.start == 0 and slab.stop == length
    if mode in WRAPPING and not whole and (start < 0 or stop > length):
        taken = np.take(values, np.arange(start, stop) % length, axis=axis)
        return taken, slice(reach, reach + slab.stop - slab.start)
    start, stop = max(start, 0), min(stop, length)
    return values[before + (slice(start, stop),)], slice(slab.start - start, slab.stop - start)


# One pool of threads for the process, so that each thread's working arrays
# (buffers.scratch) serve call after call: a pool made afresh for each call
# made and faulted in its threads' arrays again, and a volume of 160³ took
# its gradient's products little faster on 15 cores than on one.
_pool: list = []
_pool_lock = threading.Lock()


def _forget_pool():
    # A forked child has none of its parent's threads.
    _pool.clear()


os.register_at_fork(after_in_child=_forget_pool)


def pool():
    """The process's pool of one thread per core it may run on."""
    with _pool_lock:
        if not _pool or _pool[0][0] != cores():
            _pool[:] = [(cores(), ThreadPoolExecutor(cores(), thread_name_prefix="tarvex-slabs"))]
        return _pool[0][1]


def each(jobs):
    """Runs every job on the machine's cores, raising the first failure."""
    running = [pool().submit(job) for job in jobs]
    for done in running:
        done.result()


def products_of(volume, sigma, truncate, mode, scales=None):
    """The six products g_a g_b of the gradient, (6, ...) float32 in
    LOWER_ENTRIES's order, of the whole volume: each slab's gradient from
    the slab and the derivative's radius of planes beside it."""
    reach = kernel_radius(sigma[0], truncate)
    products = buffers.empty((6,) + volume.shape)
    shape = volume.shape

    def job(slab):
        block, kept = extended(volume, slab, reach, mode)
        region = (kept, slice(0, shape[1]), slice(0, shape[2]))
        g = gradients(readable(block), sigma, region, mode, truncate, scales)
        for index, (a, b) in enumerate(LOWER_ENTRIES):
            np.multiply(g[a], g[b], out=products[index, slab])

    each([lambda slab=slab: job(slab) for slab in slabs(shape, reach, mode)])
    return products


def averaged(products, rhos, truncate, mode, use):
    """Calls ``use(slab, index, entries)`` for each slab and each integration
    width of `rhos` (its place in them), with the six entries of the
    structure tensor there (a working array of the thread), from the
    products and the widest integration radius of planes beside the slab."""
    shape = products.shape[1:]
    reach = max(kernel_radius(rho[0], truncate) for rho in rhos)

    def job(slab):
        block, kept = extended(products, slab, reach, mode, axis=1)
        core = (kept, slice(0, shape[1]), slice(0, shape[2]))
        for index, entries in enumerate(averages(block, core, rhos, truncate, mode)):
            use(slab, index, entries)

    each([lambda slab=slab: job(slab) for slab in slabs(shape, reach, mode)])


def structure_tensor_of(volume, sigma, rho, truncate, mode, scales=None):
    """The six entries of the structure tensor of an in-memory volume, (6, ...) float32."""
    products = products_of(volume, sigma, truncate, mode, scales)
    out = buffers.empty(products.shape)

    def use(slab, index, entries):
        out[:, slab] = entries

    averaged(products, [rho], truncate, mode, use)
    return out
