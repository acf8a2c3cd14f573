"""Independent float32 references for the moving filters.

Every operation is a NumPy float32 operation, so each product and sum is
rounded to float32 as it is formed, and each voxel's sums are built offset by
offset in the kernel's memory order. The arithmetic runs over all voxels at
once, one offset at a time, which is a different loop structure from the
module's own.
"""

import numpy as np


def kernel_sum(kernel):
    total = np.float32(0)
    for w in np.asarray(kernel, np.float32).ravel():
        total = np.float32(total + w)
    return total


def moving(kind, volume, kernel, previous):
    """What `kind` ("average" or "variance") leaves in an output holding `previous`."""
    v = np.asarray(volume, np.float32)
    w = np.asarray(kernel, np.float32)
    out = np.array(previous, np.float32)
    half = [k // 2 for k in w.shape]
    inner = [n - 2 * h for n, h in zip(v.shape, half)]
    if min(inner) <= 0:
        return out
    s1 = np.zeros(inner, np.float32)
    s2 = np.zeros(inner, np.float32)
    with np.errstate(all="ignore"):
        for i, j, k in np.ndindex(*w.shape):
            p = v[i : i + inner[0], j : j + inner[1], k : k + inner[2]] * w[i, j, k]
            s1 = s1 + p
            s2 = s2 + p * p
        S = kernel_sum(w)
        if kind == "average":
            result = s1 / S
        else:
            t = (s1 * s1) / S
            result = (s2 - t) / S
    out[half[0] : half[0] + inner[0], half[1] : half[1] + inner[1], half[2] : half[2] + inner[2]] = result
    return out


def moving_sequential(kind, buffer, shape, kshape, inp=0, out=0, ker=0):
    """The filter over arrays that share one flat float32 `buffer` (changed in
    place), starting at element offsets `inp`, `out` and `ker`: voxel by voxel
    in ascending index order, every read seeing the values already written."""
    n0, n1, n2 = shape
    h = [k // 2 for k in kshape]
    S = kernel_sum(buffer[ker : ker + int(np.prod(kshape))])
    with np.errstate(all="ignore"):
        for x in range(h[0], n0 - h[0]):
            for y in range(h[1], n1 - h[1]):
                for z in range(h[2], n2 - h[2]):
                    s1 = s2 = np.float32(0)
                    for r, (i, j, k) in enumerate(np.ndindex(*kshape)):
                        v = buffer[inp + ((x + i - h[0]) * n1 + y + j - h[1]) * n2 + z + k - h[2]]
                        p = np.float32(v * buffer[ker + r])
                        s1 = np.float32(s1 + p)
                        s2 = np.float32(s2 + np.float32(p * p))
                    if kind == "average":
                        result = s1 / S
                    else:
                        result = (s2 - (s1 * s1) / S) / S
                    buffer[out + (x * n1 + y) * n2 + z] = result
    return buffer


def same_bits(a, b):
    a = np.ascontiguousarray(a, np.float32)
    b = np.ascontiguousarray(b, np.float32)
    return a.shape == b.shape and np.array_equal(a.view(np.uint32), b.view(np.uint32))
