"""Smooth a generated volume with tarvex.average and map its local contrast
with tarvex.variance, next to the same work done with SciPy."""

import time

import numpy as np
from scipy import ndimage

import tarvex


def phantom(n=128, seed=0):
    """Bright blobs on a dim background, with noise."""
    rng = np.random.default_rng(seed)
    z, y, x = np.mgrid[0:n, 0:n, 0:n].astype(np.float32) / n
    volume = np.zeros((n, n, n), np.float32)
    for cz, cy, cx, r in rng.uniform([0.2, 0.2, 0.2, 0.04], [0.8, 0.8, 0.8, 0.12], (12, 4)):
        volume += np.exp(-((z - cz) ** 2 + (y - cy) ** 2 + (x - cx) ** 2) / (2 * r * r))
    return (volume + rng.normal(0, 0.1, volume.shape)).astype(np.float32)


def timed(step):
    start = time.perf_counter()
    step()
    return time.perf_counter() - start


def main():
    volume = phantom()
    print(f"volume: {volume.shape} float32, values {volume.min():.3f} .. {volume.max():.3f}")

    g = np.exp(-0.5 * (np.arange(-2, 3) / 1.2) ** 2)
    kernel = np.einsum("i,j,k->ijk", g, g, g).astype(np.float32)
    smooth = np.zeros_like(volume)
    t_ours = timed(lambda: tarvex.average(volume, smooth, kernel))
    t_scipy = timed(lambda: ndimage.correlate(volume, kernel, output=np.float32,
                                              mode="constant") / kernel.sum())
    noise = lambda v: float(np.std(v[40:60, 40:60, 2:12]))  # a patch of background
    print(f"average  5x5x5 Gaussian kernel: {t_ours * 1e3:7.1f} ms (scipy {t_scipy * 1e3:7.1f} ms); "
          f"background noise {noise(volume):.4f} -> {noise(smooth):.4f}")

    ones = np.ones((3, 3, 3), np.float32)
    contrast = np.zeros_like(volume)
    t_ours = timed(lambda: tarvex.variance(volume, contrast, ones))
    s = ones.sum()
    t_scipy = timed(lambda: (ndimage.correlate(volume * volume, ones, mode="constant")
                             - ndimage.correlate(volume, ones, mode="constant") ** 2 / s) / s)
    inner = contrast[1:-1, 1:-1, 1:-1]
    print(f"variance 3x3x3 ones:            {t_ours * 1e3:7.1f} ms (scipy {t_scipy * 1e3:7.1f} ms); "
          f"local variance {inner.min():.4f} .. {inner.max():.4f}, mean {inner.mean():.4f}")
    print("The border voxels, whose window would leave the volume, keep the zeros they held.")


if __name__ == "__main__":
    main()
