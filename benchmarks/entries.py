"""The six Hessian entries of a 192³ float32 volume at σ = 1.5 in 96³ chunks,
in dask's synchronous scheduler (one core): through tarvex_dask's native
Gaussian passes and through SciPy's, side by side, the same bits."""

import time

import dask
import dask.array as da
import numpy as np
from scipy import ndimage

import tarvex_dask
from tarvex_dask import entries

NATIVE = entries.gaussian_pass


def through_scipy(values, sigma, axis, order, mode, truncate, kept, into=None, path="automatic"):
    done = ndimage.gaussian_filter1d(
        values, sigma, axis, order, output=np.float32, mode=mode, truncate=truncate
    )
    done = done[tuple(kept if a == axis else slice(None) for a in range(3))]
    if into is None:
        return done
    into[...] = done
    return into


def main():
    volume = np.random.default_rng(2).standard_normal((192, 192, 192)).astype(np.float32)
    lazy = tarvex_dask.hessian_entries(da.from_array(volume, chunks=(96, 96, 96)), 1.5)
    distinct = [lazy[i] for i in (0, 1, 2, 4, 5, 8)]
    best, results = {"native": np.inf, "scipy": np.inf}, {}
    with dask.config.set(scheduler="synchronous"):
        for _ in range(3):
            for name, passes in (("native", NATIVE), ("scipy", through_scipy)):
                entries.gaussian_pass = passes
                start = time.perf_counter()
                results[name] = np.stack(da.compute(*distinct))
                best[name] = min(best[name], time.perf_counter() - start)
    entries.gaussian_pass = NATIVE
    assert np.array_equal(results["native"].view(np.uint32), results["scipy"].view(np.uint32))
    per_voxel = {name: seconds * 1e9 / volume.size for name, seconds in best.items()}
    print(
        f"six entries, ns per voxel: native passes {per_voxel['native']:.1f}, SciPy's "
        f"{per_voxel['scipy']:.1f}, ratio {best['scipy'] / best['native']:.2f}, the same bits"
    )


if __name__ == "__main__":
    main()
