"""Vesselness of a real scan beside scikit-image's frangi, on the same
scales and weights: their agreement (their Hessians differ, so it is
reported, not asserted) and their times, side by side in one run.

    .venv/bin/python benchmarks/frangi.py

The scan is nilearn's 1 mm MNI152 template (197×233×189); the agreement is
taken over the voxels above 0.1, the brain.
"""

import time

import numpy as np
from nilearn import datasets
from skimage.filters import frangi

import tarvex_dask

SIGMAS = [1.0, 2.0, 3.0]


def ranks(values):
    return np.argsort(np.argsort(values)).astype(float)


def main():
    volume = np.asarray(datasets.load_mni152_template(resolution=1).dataobj, np.float32)
    start = time.perf_counter()
    ours = tarvex_dask.hessian_measures(volume, SIGMAS, measures=("vesselness",), normalize=True)[
        "vesselness"
    ]
    ours_seconds = time.perf_counter() - start
    start = time.perf_counter()
    theirs = frangi(volume, sigmas=SIGMAS, alpha=0.5, beta=0.5, black_ridges=False)
    theirs_seconds = time.perf_counter() - start

    inside = volume > 0.1
    a, b = ours[inside].astype(float), theirs[inside].astype(float)
    print(f"{volume.shape} float32, sigmas {SIGMAS} voxels, alpha = beta = 0.5, c the default")
    print(
        f"tarvex_dask.hessian_measures {ours_seconds:.1f} s, skimage.filters.frangi {theirs_seconds:.1f} s "
        f"({theirs_seconds / ours_seconds:.2f}x)"
    )
    pearson, spearman = np.corrcoef(a, b)[0, 1], np.corrcoef(ranks(a), ranks(b))[0, 1]
    print(f"inside the brain: Pearson {pearson:.3f}, Spearman {spearman:.3f}")
    for share in (0.10, 0.01):
        top_a, top_b = a >= np.quantile(a, 1 - share), b >= np.quantile(b, 1 - share)
        jaccard = (top_a & top_b).sum() / (top_a | top_b).sum()
        print(f"the top {share:.0%} of each: Jaccard overlap {jaccard:.3f}")


if __name__ == "__main__":
    main()
