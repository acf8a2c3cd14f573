"""Calls keep no memory and no reference: resident memory stays flat over tens
of thousands of good and refused calls; after each kind of call every
argument's reference count (and NumPy's dtypes') is back where it was, and no
memory that Python or NumPy allocated for it is still held."""

import gc
import os
import sys
import tracemalloc

import numpy as np
import pytest

import tarvex
from processes import under_address_sanitizer

f32 = np.float32
MiB = 1 << 20


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def hessian_args(shape=(6, 6, 6), **replace):
    rng = np.random.default_rng(1)
    args = [rng.standard_normal(shape).astype(f32) for _ in range(9)]
    args += [np.zeros(shape, f32) for _ in range(12)]
    for index, value in replace.items():
        args[int(index[3:])] = value
    return tuple(args)


volume = np.random.default_rng(0).standard_normal((16, 16, 16)).astype(f32)
# (case, function, arguments, exception or None). The float64 arrays are
# converted to float32 copies of 16 KiB on every call, kept or not. Calls that
# pybind11 rejects get small arrays: its message shows the repr of each.
CALLS = [
    ("average", tarvex.average, (volume, np.zeros_like(volume), np.ones((3, 3, 3), f32)), None),
    (
        "variance of a converted input",
        tarvex.variance,
        (volume.astype(np.float64), np.zeros_like(volume), np.ones((3, 1, 3))),
        None,
    ),
    (
        "average of lists",
        tarvex.average,
        (volume[:3, :3].tolist(), np.zeros((3, 3, 16), f32), [[[1.0, 1.0, 1.0]]]),
        None,
    ),
    ("float64 output", tarvex.average, (volume, np.zeros((16, 16, 16)), np.ones((3, 3, 3), f32)), TypeError),
    (
        "list output",
        tarvex.variance,
        (volume, np.zeros((4, 4, 4)).tolist(), np.ones((1, 1, 1), f32)),
        TypeError,
    ),
    (
        "even kernel",
        tarvex.average,
        (volume.astype(np.float64), np.zeros_like(volume), np.ones((3, 2, 3))),
        ValueError,
    ),
    (
        "sliced input, read from a copy",
        tarvex.variance,
        (volume[:, :, ::2], np.zeros_like(volume), np.ones((3, 3, 3), f32)),
        None,
    ),
    ("short output", tarvex.average, (volume, np.zeros(100, f32), np.ones((3, 3, 3))), ValueError),
    ("unconvertible", tarvex.average, ("abc", np.zeros((2, 2, 2)), np.ones((3, 3, 3))), TypeError),
    ("two arguments", tarvex.variance, (np.ones((2, 2, 1)), np.zeros((2, 2, 1))), TypeError),
    ("hessian", tarvex.hessian, hessian_args(), None),
    (
        "hessian of converted inputs",
        tarvex.hessian,
        tuple(a.astype(np.float64) if i < 9 else a for i, a in enumerate(hessian_args())),
        None,
    ),
    ("hessian 2-D arg0", tarvex.hessian, hessian_args(arg0=np.zeros((6, 36), f32)), ValueError),
    ("hessian float64 output", tarvex.hessian, hessian_args(arg20=np.zeros((6, 6, 6))), TypeError),
    ("hessian short input", tarvex.hessian, hessian_args(arg7=np.zeros(5, f32)), ValueError),
    (
        "hessian unconvertible",
        tarvex.hessian,
        hessian_args((1, 1, 2), arg2=object(), arg12=np.zeros((1, 1, 2))),
        TypeError,
    ),
]


def call(function, args, error):
    """One call; the exception it raises is dropped here with its traceback."""
    try:
        function(*args)
    except Exception as raised:  # checked against the expected kind, then released
        if error is None or not isinstance(raised, error):
            raise
    else:
        assert error is None, "the call was accepted"


def run_all(times):
    for _ in range(times):
        for _, function, args, error in CALLS:
            call(function, args, error)


@pytest.mark.skipif(under_address_sanitizer(), reason="ASan's quarantine holds freed memory")
def test_resident_memory_stays_flat():
    run_all(300)  # warm-up: NumPy's caches, the allocator's arenas
    gc.collect()
    start = resident_bytes()
    run_all(3000)  # 48000 calls, most taking or converting 16 KiB or more
    gc.collect()
    assert resident_bytes() - start < 4 * MiB


@pytest.mark.parametrize("case, function, args, error", CALLS, ids=[c[0] for c in CALLS])
def test_every_reference_is_released(case, function, args, error):
    watched = list(args) + [np.dtype(f32), np.dtype(np.float64)]
    call(function, args, error)  # first-call caches
    gc.collect()
    gc.disable()  # collect only the garbage of these calls (pybind11's message uses repr)
    try:
        before = [sys.getrefcount(a) for a in watched]
        for _ in range(100):
            call(function, args, error)
        gc.collect()
        after = [sys.getrefcount(a) for a in watched]
    finally:
        gc.enable()
    assert after == before


@pytest.mark.parametrize("case, function, args, error", CALLS, ids=[c[0] for c in CALLS])
def test_no_allocation_outlives_the_call(case, function, args, error):
    call(function, args, error)
    gc.collect()
    gc.disable()
    tracemalloc.start()  # NumPy reports its array data to tracemalloc too
    try:
        call(function, args, error)
        start = tracemalloc.get_traced_memory()[0]
        for _ in range(500):
            call(function, args, error)
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - start
    finally:
        tracemalloc.stop()
        gc.enable()
    assert grown < 16 * 1024  # one array object kept per call would be 50 KiB or more
