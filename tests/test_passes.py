"""The native 1-D passes of the Hessian's entries against SciPy itself:
scipy.ndimage's correlate1d and gaussian_filter1d with output=numpy.float32,
bit for bit, NaN payloads included."""

import itertools

import numpy as np
import pytest
from scipy import ndimage
from scipy.ndimage._ni_support import _extend_mode_to_code

from tarvex_dask import _engine
from tarvex_dask.entries import MODES, gaussian_pass

pytestmark = [pytest.mark.contract]

F32 = np.finfo(np.float32)
SPECIAL = [np.nan, -np.nan, np.inf, -np.inf, 0.0, -0.0, F32.smallest_subnormal, F32.tiny, F32.max, -F32.max]
# Axes shorter than the radius, of one voxel, and longer than a block of
# AVX-512 vectors (32 voxels) with a tail.
SHAPES = [(7, 9, 37), (1, 3, 2), (2, 1, 35), (37, 4, 5)]


def supported(path):
    try:
        _engine.correlate1d(
            np.ones((1, 1, 1), np.float32), np.ones((1, 1, 1), np.float32), np.ones(1), 0, 2, 0.0, 0, path
        )
    except ValueError as refused:
        assert "lacks" in str(refused)
        return False
    return True


# Every vector unit the processor has, each of which a call may take.
PATHS = [path for path in ("baseline", "avx2", "avx512") if supported(path)]


def same_bits(a, b):
    return a.shape == b.shape and np.array_equal(a.view(np.uint32), b.view(np.uint32))


def volume(shape, seed):
    """Values over many magnitudes, with special values and NaNs of other payloads."""
    rng = np.random.default_rng(seed)
    values = rng.standard_normal(shape) * 10.0 ** rng.uniform(-6, 6, shape)
    values = values.astype(np.float32)
    flat = values.reshape(-1)
    payloads = np.array([0x7FC12345, 0xFFC00001, 0x7F800001], np.uint32).view(np.float32)
    for v in [*SPECIAL, *payloads]:
        flat[rng.integers(0, flat.size)] = v
    return values


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("mode", MODES)
def test_gaussian_passes_are_scipys_bits(mode, path):
    for shape, axis, order, sigma in itertools.product(SHAPES, range(3), range(4), (0.5, 1.5, 3.0)):
        values = volume(shape, 7)
        expected = ndimage.gaussian_filter1d(values, sigma, axis, order, output=np.float32, mode=mode)
        n = shape[axis]
        # All of the axis, and the part of it past a margin that later passes keep.
        for kept in (slice(0, n), slice(min(1, n), max(min(1, n), n - 2))):
            where = tuple(kept if a == axis else slice(None) for a in range(3))
            got = gaussian_pass(values, sigma, axis, order, mode, 4.0, kept, path=path)
            assert same_bits(got, expected[where]), (shape, axis, order, sigma, kept)


# Strided lines of wide windows whose rows are many positions' (65 taps over
# 70 or 134 positions, rows of 780 voxels: tiles of 256 and a tail), which
# the pass widens to doubles once per tile rather than once per tap.
WIDE_WINDOWS = [((70, 3, 260), 0), ((2, 134, 390), 1)]


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("mode", MODES)
def test_wide_windows_widened_once_are_scipys_bits(mode, path):
    for (shape, axis), order in itertools.product(WIDE_WINDOWS, range(3)):
        values = volume(shape, 13)
        expected = ndimage.gaussian_filter1d(values, 8.0, axis, order, output=np.float32, mode=mode)
        n = shape[axis]
        for kept in (slice(0, n), slice(3, n - 1)):
            where = tuple(kept if a == axis else slice(None) for a in range(3))
            got = gaussian_pass(values, 8.0, axis, order, mode, 4.0, kept, path=path)
            assert same_bits(got, expected[where]), (shape, axis, order, kept)


@pytest.mark.parametrize(
    "weights",
    [[1.0, 2.0, 1.0], [-1.0, 0.0, 1.0], [0.25, -3.0, 0.5, 7.0, 1e-300], [1.0, -2.0], [3.0]],
    ids=["symmetric", "antisymmetric", "general", "even", "one"],
)
@pytest.mark.parametrize("path", PATHS)
def test_each_kind_of_kernel_is_folded_as_scipy_folds_it(weights, path):
    weights = np.array(weights)
    for shape, axis, mode in itertools.product(SHAPES, range(3), ["reflect", "constant", "wrap"]):
        values = volume(shape, 11)
        for cval in (0.0, -2.5):
            expected = ndimage.correlate1d(values, weights, axis, np.float32, mode, cval)
            got = np.full(shape, 9.0, np.float32)
            _engine.correlate1d(values, got, weights, axis, _extend_mode_to_code(mode), cval, 0, path)
            assert same_bits(got, expected), (shape, axis, mode, cval)


def test_a_float32_dtype_of_its_own_is_float32():
    """As a reader's header may make one: equal to numpy.float32, not the same object."""
    values = volume((5, 6, 7), 3)
    own = values.view(np.dtype(np.float32, metadata={"from": "a file header"}))
    for axis in range(3):
        expected = ndimage.gaussian_filter1d(values, 1.5, axis, 2, output=np.float32)
        assert same_bits(
            gaussian_pass(own, 1.5, axis, 2, "reflect", 4.0, slice(0, values.shape[axis])), expected
        )


def test_a_pass_leaves_the_callers_floating_point_mode_alone():
    """Subnormals are kept although the pass runs in the default mode."""
    values = np.full((3, 3, 20), F32.smallest_subnormal, np.float32)
    got = gaussian_pass(values, 1.0, 2, 0, "nearest", 4.0, slice(0, 20))
    assert same_bits(got, ndimage.gaussian_filter1d(values, 1.0, 2, 0, output=np.float32, mode="nearest"))


def test_refusals_name_the_argument_and_what_to_pass():
    def call(position, value):
        args = [np.zeros((4, 5, 6), np.float32), np.zeros((4, 5, 6), np.float32), np.ones(3), 0, 2, 0.0, 0]
        args.append("automatic")
        args[position] = value(args) if callable(value) else value
        return args

    readonly = np.zeros((4, 5, 6), np.float32)
    readonly.flags.writeable = False
    cases = [
        (0, np.zeros((4, 5, 6)), "arg0 must be a float32 array"),
        (1, np.zeros((4, 5, 6, 1), np.float32), "arg1 must be a 3-D C-contiguous"),
        (1, np.zeros((4, 5, 12), np.float32)[:, :, ::2], "arg1 must be a 3-D C-contiguous"),
        (1, np.zeros((4, 5, 7), np.float32), "arg1 must have the shape of arg0"),
        (1, lambda args: args[0], "arg1 must not share memory with arg0"),
        (1, readonly, "arg1 must be writable"),
        (2, np.ones((3, 1)), "arg2 must be a contiguous 1-D float64"),
        (2, np.ones(0), "arg2 must be a contiguous 1-D float64"),
        (3, 3, "arg3 must be an axis"),
        (4, 7, "arg4 must be SciPy's extension code"),
        (5, 0.1, "arg5 must be a float32 value"),
        (6, 1, "arg6 and arg1's extent"),
        (7, "sse9", 'arg7 must be "automatic", "baseline", "avx2" or "avx512"'),
    ]
    cases += [
        (7, path, "arg7 names a vector unit that this processor")
        for path in ("avx2", "avx512")
        if path not in PATHS
    ]
    for position, value, message in cases:
        with pytest.raises(ValueError, match=f"^correlate1d\\(\\): {message}"):
            _engine.correlate1d(*call(position, value))
