"""What the widgets compute, without napari: hessian_measures's and
orientation_measures's results named as tarvex-volume names them, and the
progress of dask's tasks meanwhile."""

import concurrent.futures
import re
import threading

import dask
import dask.array as da
import numpy as np

from ..in_memory import cores
from ..layout import scale_labels

EIGEN_OUTPUT = re.compile(r"(eigen\w+)_(\d+)")


def labels_of(scales, unit=None):
    """Each scale's suffix as tarvex-volume gives it, of one scale (a width or
    one per axis) or a list of several."""
    scales = scales if isinstance(scales, list) else [scales]
    return scale_labels([np.broadcast_to(np.asarray(s, np.float64), (3,)).tolist() for s in scales], unit)


def command_names(results, sigmas, unit=None):
    """hessian_measures's results under tarvex-volume's names, in its order:
    eigenvalue_largest_0 ... become eigenvalue_largest_1.5mm ... ."""
    labels = labels_of(sigmas, unit)
    named = {}
    for name, value in results.items():
        match = EIGEN_OUTPUT.fullmatch(name)
        if match:
            name = match[1] + labels[int(match[2])]
        named[name] = value
    return named


def orientation_names(results, rhos, unit=None):
    """orientation_measures's results under tarvex-volume's names: of several
    ρ, each name's index becomes its ρ's label (colour_1 becomes colour_4mm);
    of one, the names are plain already."""
    if not isinstance(rhos, list):
        return dict(results)
    labels = labels_of(rhos, unit)
    named = {}
    for name, value in results.items():
        plain, index = name.rsplit("_", 1)
        named[plain + labels[int(index)]] = value
    return named


def with_progress(work):
    """Runs `work()` on a thread of its own under a dask callback that counts
    the tasks it finishes: yields (done, total) about ten times a second
    until it returns, then returns its value. Only graphs that its thread
    computes count, not those of napari's own slicing meanwhile."""
    state = {"thread": None, "keys": set(), "done": 0}
    lock = threading.Lock()

    def started(dsk):
        if threading.get_ident() == state["thread"]:
            with lock:
                state["keys"] |= set(dsk)

    def finished(key, result, dsk, cache, worker_id):
        with lock:
            if key in state["keys"]:
                state["done"] += 1

    def run():
        state["thread"] = threading.get_ident()
        with dask.callbacks.Callback(start=started, posttask=finished):
            return work()

    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        future = pool.submit(run)
        while True:
            try:
                return future.result(timeout=0.1)
            except concurrent.futures.TimeoutError:
                with lock:
                    progress = (state["done"], len(state["keys"]))
                yield progress


def computed(results):
    """The results as NumPy arrays: lazy ones computed together, on dask's
    threads over every core, so that shared inputs are computed once."""
    lazy = [n for n, v in results.items() if isinstance(v, da.Array)]
    values = da.compute(*[results[n] for n in lazy], scheduler="threads", num_workers=cores())
    return {**results, **dict(zip(lazy, values))}
