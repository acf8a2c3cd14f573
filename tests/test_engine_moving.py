"""The engine's moving filters against tarvex.average and tarvex.variance, the
reference: bit for bit, NaN payloads and the untouched border included; their
refusals; and their computing without the interpreter lock."""

import sys
import threading
import time

import numpy as np
import pytest

import tarvex
from tarvex_dask import _engine

pytestmark = [pytest.mark.contract]

F32 = np.finfo(np.float32)
FUNCTIONS = ("average", "variance")
SPECIAL = [np.nan, -np.nan, np.inf, -np.inf, -0.0, F32.smallest_subnormal, -F32.tiny / 3, F32.tiny, F32.max]
PAYLOADS = np.array([0x7FC12345, 0xFFC00001, 0x7F800001], np.uint32).view(np.float32)


def values(shape, seed, special=True):
    """Magnitudes over twelve decades, so that any change in the order of the
    float32 operations shows in the last bits; special values scattered."""
    rng = np.random.default_rng(seed)
    v = (rng.standard_normal(shape) * 10.0 ** rng.uniform(-6, 6, shape)).astype(np.float32)
    if special and v.size:
        flat = v.reshape(-1)
        for s in [*SPECIAL, *PAYLOADS]:
            flat[rng.integers(0, flat.size)] = s
    return v


def kernel(shape, kind, seed):
    if kind == "ones":  # tarvex's path for unweighted windows
        return np.ones(shape, np.float32)
    rng = np.random.default_rng(seed)
    weights = rng.uniform(-1, 2, shape).astype(np.float32)
    if kind == "special":
        weights.reshape(-1)[0] = F32.smallest_subnormal
        weights.reshape(-1)[-1] = 0.0
    return weights


CASES = {
    # id: (volume shape, kernel shape, kernel kind, special values in the volume)
    "rows no vector width divides": ((7, 9, 37), (3, 3, 3), "random", True),
    "long rows with a tail": ((4, 5, 70), (1, 3, 5), "random", True),
    "one-voxel rows": ((9, 8, 1), (3, 3, 1), "random", True),
    "unweighted window": ((6, 7, 33), (3, 5, 7), "ones", True),
    "subnormal and zero weights": ((5, 6, 19), (3, 1, 3), "special", False),
    "kernel as long as an axis": ((9, 8, 7), (9, 1, 3), "random", True),
    "kernel longer than an axis": ((3, 40, 40), (5, 3, 3), "random", True),
    "kernel longer than every axis": ((2, 2, 2), (3, 3, 3), "random", True),
    "1x1x1 kernel": ((3, 4, 17), (1, 1, 1), "random", True),
    "single voxel": ((1, 1, 1), (1, 1, 1), "random", False),
    "empty volume": ((0, 5, 6), (3, 3, 3), "random", False),
}


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("shape, kshape, kind, special", CASES.values(), ids=CASES.keys())
def test_the_engine_writes_tarvex_bits(function, shape, kshape, kind, special):
    volume = values(shape, 1, special)
    weights = kernel(kshape, kind, 2)
    # Outputs that start with other values: the border must keep them.
    expected = values(shape, 3, special=False)
    got = expected.copy()
    getattr(tarvex, function)(volume, expected, weights)
    getattr(_engine, function)(volume, got, weights)
    assert np.array_equal(got.view(np.uint32), expected.view(np.uint32))


def misaligned(shape):
    buffer = bytearray(4 * int(np.prod(shape)) + 1)
    return np.frombuffer(buffer, np.float32, offset=1).reshape(shape)


def readonly(array):
    array.flags.writeable = False
    return array


def sharing_the_kernel(i, o, k):
    flat = np.zeros(o.size + 20, np.float32)
    return i, flat[20:].reshape(o.shape), flat[:27].reshape(3, 3, 3)


# Each call from valid arguments (input, output, kernel), and the refusal's message.
REFUSALS = {
    "float64 input": (
        lambda i, o, k: (i.astype(np.float64), o, k),
        "input must be a float32 array; convert it",
    ),
    "list input": (lambda i, o, k: (i.tolist(), o, k), "input must be a float32 array"),
    "byte-swapped input": (lambda i, o, k: (i.astype(">f4"), o, k), "input must be a float32 array"),
    "2-D input": (lambda i, o, k: (i[0], o, k), r"input must be 3-D, but its shape is \(5, 6\)"),
    "strided input": (
        lambda i, o, k: (np.zeros((4, 5, 12), np.float32)[:, :, ::2], o, k),
        "input must be C-cont",
    ),
    "misaligned input": (
        lambda i, o, k: (misaligned(i.shape), o, k),
        "input must be C-contiguous and aligned",
    ),
    "float64 output": (lambda i, o, k: (i, o.astype(np.float64), k), "output must be a float32 array"),
    "Fortran output": (lambda i, o, k: (i, np.asfortranarray(o), k), "output must be C-contiguous"),
    "misaligned output": (
        lambda i, o, k: (i, misaligned(o.shape), k),
        "output must be C-contiguous and aligned",
    ),
    "read-only output": (lambda i, o, k: (i, readonly(o), k), "output must be writable"),
    "output too long": (
        lambda i, o, k: (i, np.full((4, 5, 7), 3.0, np.float32), k),
        "output must have the input's",
    ),
    "output as many voxels, another shape": (
        lambda i, o, k: (i, o.reshape(5, 4, 6), k),
        "output must have the in",
    ),
    "output is the input": (lambda i, o, k: (o, o, k), "output must not share memory with the input"),
    "output shares the kernel": (sharing_the_kernel, "output must not share memory with the kernel"),
    "even kernel": (
        lambda i, o, k: (i, o, np.ones((3, 2, 3), np.float32)),
        r"kernel must have odd .* \(3, 2, 3\)",
    ),
    "2-D kernel": (lambda i, o, k: (i, o, k[0]), "kernel must be 3-D"),
    "float64 kernel": (lambda i, o, k: (i, o, k.astype(np.float64)), "kernel must be a float32 array"),
    "strided kernel": (
        lambda i, o, k: (i, o, np.ones((3, 3, 6), np.float32)[:, :, ::2]),
        "kernel must be C-cont",
    ),
}


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("change, message", REFUSALS.values(), ids=REFUSALS.keys())
def test_refusals_name_the_argument_and_the_fix_and_write_nothing(function, change, message):
    volume = values((4, 5, 6), 4, special=False)
    args = change(volume, np.full((4, 5, 6), 3.0, np.float32), kernel((3, 3, 3), "random", 5))
    before = [np.asarray(a).tobytes() for a in args]
    with pytest.raises(ValueError, match=f"^{function}\\(\\): {message}"):
        getattr(_engine, function)(*args)
    assert [np.asarray(a).tobytes() for a in args] == before


def test_another_thread_runs_while_the_engine_computes():
    """A thread that counts while the main thread makes calls of a few
    milliseconds each (seconds under the sanitizers). With the switch
    interval far longer than the test, the interpreter never takes the lock
    from the main thread: the count can advance during the calls only if the
    calls themselves release the lock. On a loaded machine one call may end
    before the counter is scheduled again, so the calls repeat until it has
    counted or for ten seconds."""
    volume = values((64, 64, 64), 6, special=False)
    weights = kernel((9, 9, 9), "random", 7)
    out = np.zeros_like(volume)
    count, started, stop = [0], threading.Event(), threading.Event()

    def counting():
        while not stop.is_set():
            count[0] += 1
            started.set()
            time.sleep(0.001)  # hands the lock back, so that the main thread resumes

    interval = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    counter = threading.Thread(target=counting)
    counter.start()
    try:
        started.wait()
        before = count[0]
        deadline = time.monotonic() + 10.0
        while count[0] == before and time.monotonic() < deadline:
            _engine.variance(volume, out, weights)
        after = count[0]
    finally:
        stop.set()
        counter.join()
        sys.setswitchinterval(interval)
    assert after > before
