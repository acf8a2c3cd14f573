"""What the widget computes, without napari: hessian_measures on a layer's
volume inside a mask or above a background, the results named as
tarvex-volume names them, and the progress of dask's tasks meanwhile."""

import concurrent.futures
import re
import threading

import dask
import dask.array as da
import numpy as np

from .. import blocks, hessian_measures, scales

# Length units as tarvex-volume spells them in its results' names.
SHORT_UNITS = {
    "meter": "m",
    "centimeter": "cm",
    "millimeter": "mm",
    "micrometer": "um",
    "micron": "um",
    "nanometer": "nm",
}
EIGEN_OUTPUT = re.compile(r"(eigen\w+)_(\d+)")


def inside_of(volume, mask=None, background_below=None):
    """Where the voxels are inside, NumPy or dask as the arrays are: where
    `mask` is non-zero, or else where the volume is at least
    `background_below` (NaN outside); None for everywhere."""
    if mask is not None:
        return mask != 0
    if background_below is not None:
        return volume >= background_below
    return None


def measured_inside(volume, sigmas, inside, **options):
    """hessian_measures's results of `volume` inside only, tarvex-volume's
    --mask and --background-below: the volume set to 0 outside, so that
    nothing outside spreads through the derivatives; every result NaN
    outside, and vesselness's c by default half the largest S inside.
    Lazy dask arrays; with inside None, hessian_measures's own results."""
    if inside is None:
        return hessian_measures(volume, sigmas, **options)
    names = list(dict.fromkeys(options.pop("measures", ("vesselness",))))
    alpha, beta = options.pop("alpha", 0.5), options.pop("beta", 0.5)
    c, dark = options.pop("c", None), options.pop("dark", False)
    if isinstance(volume, da.Array) or isinstance(inside, da.Array):
        volume = da.asarray(volume)
        inside = da.asarray(inside).rechunk(volume.chunks)
        zeroed = da.where(inside, volume, volume.dtype.type(0))
    else:
        # Cut as hessian_measures cuts an in-memory volume.
        every = sigmas if isinstance(sigmas, list) else [sigmas]
        margin = scales._radius(every, options.get("spacing"), options.get("truncate", 4.0))
        zeroed = blocks.from_numpy(np.where(inside, volume, volume.dtype.type(0)), margin)
        inside = da.from_array(np.asarray(inside), chunks=zeroed.chunks)
    eigen = [n for n in ("eigenvalues", "vectors") if n in names] or ["eigenvalues"]
    computed = hessian_measures(zeroed, sigmas, measures=eigen, **options)
    computed = {n: da.where(inside, v, np.float32(np.nan)) for n, v in computed.items()}
    results = {n: v for n, v in computed.items() if n.startswith("eigenvector_") or "eigenvalues" in names}
    wanted = [n for n in names if n in scales.MEASURES]
    if wanted:
        widths = [float(np.atleast_1d(s)[0]) for s in (sigmas if isinstance(sigmas, list) else [sigmas])]
        eigenvalues = [
            [computed[f"{n}_{i}"] for n in ("eigenvalue_largest", "eigenvalue_middle", "eigenvalue_smallest")]
            for i in range(len(widths))
        ]
        default_c = c is None and "vesselness" in wanted
        cs = [0.5 * scales.largest_strength(v) if default_c else c for v in eigenvalues]
        *values, best = scales.measured(eigenvalues, wanted, widths, cs, alpha, beta, dark, inside=inside)
        results.update(zip(wanted, values))
        results["best_scale"] = best
    return results


def short_unit(unit):
    """tarvex-volume's short name of a length unit (napari's, as pint names
    it), or None for pixels and other units, in which widths are voxels."""
    return SHORT_UNITS.get(str(unit)) if unit is not None else None


def scale_label(sigmas, index, unit=None):
    """The suffix of a scale's eigen outputs as tarvex-volume writes it:
    none for a single scale, else its width (or widths, per axis) and unit."""
    if not isinstance(sigmas, list) or len(sigmas) == 1:
        return ""
    scale = tuple(float(w) for w in np.broadcast_to(np.asarray(sigmas[index], np.float64), (3,)))
    widths = "x".join(f"{w:g}" for w in (scale[:1] if len(set(scale)) == 1 else scale))
    return f"_{widths}{unit or ''}"


def command_names(results, sigmas, unit=None):
    """hessian_measures's results under tarvex-volume's names, in its order:
    eigenvalue_largest_0 ... become eigenvalue_largest_1.5mm ... ."""
    named = {}
    for name, value in results.items():
        match = EIGEN_OUTPUT.fullmatch(name)
        if match:
            name = match[1] + scale_label(sigmas, int(match[2]), unit)
        named[name] = value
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
    values = da.compute(*[results[n] for n in lazy], scheduler="threads", num_workers=blocks.cores())
    return {**results, **dict(zip(lazy, values))}
