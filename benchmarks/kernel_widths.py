"""Where SciPy's sampled Gaussian derivative kernels stop representing a
derivative: per width in voxels, what the second derivative gives on a
constant (0 is right) and on x²/2 (1 is right), and the first derivative on
x (1 is right). tarvex-volume warns below the width where these stay within
2%, which is the smallest it calls sensible."""

import numpy as np
from scipy.ndimage._filters import _gaussian_kernel1d

print("sigma (voxels)   d2 of 1   d2 of x^2/2   d1 of x")
for sigma in (0.25, 0.3, 0.4, 0.5, 0.6, 0.65, 0.7, 0.75, 0.8, 1.0, 1.5, 2.0):
    radius = int(4.0 * sigma + 0.5)
    x = np.arange(-radius, radius + 1)
    # Correlation weights, as scipy.ndimage.correlate1d applies them.
    second = _gaussian_kernel1d(sigma, 2, radius)[::-1]
    first = _gaussian_kernel1d(sigma, 1, radius)[::-1]
    curvature, slope = (second * x**2 / 2).sum(), (first * x).sum()
    print(f"{sigma:14.2f}   {second.sum():+7.4f}   {curvature:11.4f}   {slope:7.4f}")
