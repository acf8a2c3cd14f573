"""What the blockwise results must equal: the module's and SciPy's calls over
the whole volume in memory, and the checks of a finished output against
them."""

import numpy as np
import zarr

import tarvex
from reference import same_bits
from tarvex_dask.command.output.ngff import SERIES
from tarvex_dask.layout import EIGENVALUES, EIGENVECTORS

f32 = np.float32


def hessian_in_memory(entries):
    outputs = [np.zeros(entries[0].shape, f32) for _ in range(12)]
    tarvex.hessian(*entries, *outputs)
    return outputs


def physical_entries(volume, sigma, spacing, **options):
    """The Hessian of a width in physical units: SciPy's entries at the widths in
    voxels, each times float32(1 / (s_r s_c)), the product rounded in float32."""
    sigmas = np.broadcast_to(np.asarray(sigma, float), 3)
    sizes = np.broadcast_to(np.asarray(spacing, float), 3)
    voxel_entries = gaussian_entries_in_memory(volume, [s / d for s, d in zip(sigmas, sizes)], **options)
    return [voxel_entries[3 * r + c] * f32(1.0 / (sizes[r] * sizes[c])) for r in range(3) for c in range(3)]


def gaussian_entries_in_memory(volume, sigma, truncate=4.0, mode="reflect"):
    """SciPy's Gaussian second derivatives of the whole volume, H(r, c) row by row."""
    from scipy import ndimage

    return [
        ndimage.gaussian_filter(
            volume,
            sigma,
            order=[int(a == r) + int(a == c) for a in range(3)],
            mode=mode,
            truncate=truncate,
            output=f32,
        )
        for r in range(3)
        for c in range(3)
    ]


def expected_results(volume, kernel, sigma):
    results = {}
    for name in ("average", "variance"):
        results[name] = np.zeros_like(volume)
        getattr(tarvex, name)(volume, results[name], kernel)
    eigen = hessian_in_memory(gaussian_entries_in_memory(volume, sigma))
    results.update(zip(EIGENVALUES + EIGENVECTORS, eigen))
    return results


def assert_complete_and_exact(path, volume, kernel, sigma, names):
    results = zarr.open_group(str(path), mode="r")
    assert results.attrs["tarvex"]["complete"] is True
    assert sorted(results.group_keys()) == sorted([*names, SERIES])
    expected = expected_results(volume, kernel, sigma)
    for name in names:
        assert results[name]["0"].dtype == np.float32
        assert same_bits(results[name]["0"][...], expected[name]), name
        assert_overviews(results[name])


def assert_overviews(image):
    """At least two coarser levels, each every second voxel of the one before."""
    levels = [image[d["path"]][...] for d in image.attrs["multiscales"][0]["datasets"]]
    assert len(levels) >= 3
    for finer, coarser in zip(levels, levels[1:]):
        assert same_bits(coarser, finer[::2, ::2, ::2])
