"""The moving filters over a volume of more than 2**32 elements, whose
interior lies past element 2**31.

The volume is K planes of one row of M voxels and the kernel spans all K
planes, so that the only interior voxels are the middle plane's row, at
element (K // 2) * M = 2**31 and on, and every window reads up to element
2**32 + M. numpy.zeros leaves the 16 GiB of each array as untouched zero
pages: only the handful of voxels set below, the written row (4 MiB) and the
kernel take memory, about 40 MiB resident in all.
"""

import numpy as np
import pytest

import tarvex
from reference import moving, same_bits

pytestmark = [pytest.mark.portable]

f32 = np.float32
M = 2**20
K = 2**12 + 1
MIDDLE = K // 2
assert MIDDLE * M == 2**31 and K * M > 2**32


@pytest.fixture(scope="module")
def volume():
    try:
        v = np.zeros((K, 1, M), f32)
    except MemoryError:
        pytest.skip("this machine refuses to reserve 16 GiB of address space for the volume")
    rng = np.random.default_rng(31)
    # Values in the first, middle and last planes, at both ends of the row.
    for plane in (0, 1, MIDDLE, K - 2, K - 1):
        v[plane, 0, :8] = rng.standard_normal(8)
        v[plane, 0, -8:] = rng.standard_normal(8)
    return v


@pytest.mark.parametrize("kind, width", [("average", 3), ("variance", 1)])
def test_interior_past_element_2_to_the_31(volume, kind, width):
    kernel = np.random.default_rng(width).uniform(0.5, 2, (K, 1, width)).astype(f32)
    try:
        out = np.zeros(volume.shape, f32)  # calloc: zero pages, unlike zeros_like
    except MemoryError:
        pytest.skip("this machine refuses to reserve 16 GiB of address space for the output")
    h = width // 2
    # The border beside the written row: the ends of the planes before and
    # after it, and the row's own ends that the kernel's width leaves out.
    border = [(MIDDLE - 1, slice(M - 4, M)), (MIDDLE + 1, slice(0, 4)), (MIDDLE, slice(0, h))]
    border.append((MIDDLE, slice(M - h, M)))
    for plane, part in border:
        out[plane, 0, part] = -7
    getattr(tarvex, kind)(volume, out, kernel)

    # Each end of the row against the reference over a slice of the volume
    # that holds the windows of its first and last eight interior voxels.
    for ends in (slice(0, 8 + h), slice(M - 8 - h, M)):
        part = np.ascontiguousarray(volume[:, :, ends])
        expected = moving(kind, part, kernel, np.zeros_like(part))[MIDDLE, 0, h : part.shape[2] - h]
        written = out[MIDDLE, 0, ends][h : part.shape[2] - h]
        assert same_bits(written, expected), ends
        assert np.count_nonzero(expected) > 0
    # Windows over zeros only.
    assert not out[MIDDLE, 0, 8 + h : M - 8 - h].any()
    assert all((out[plane, 0, part] == -7).all() for plane, part in border)
