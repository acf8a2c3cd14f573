import array
import zlib

import numpy as np
import pytest

import tarvex
from reference import moving, moving_sequential, same_bits

pytestmark = [pytest.mark.exactness, pytest.mark.portable, pytest.mark.contract]

FILTERS = {"average": tarvex.average, "variance": tarvex.variance}
f32 = np.float32


def run(kind, volume, kernel, previous=None):
    volume = np.asarray(volume, f32)
    out = np.full(volume.shape, -7.25, f32) if previous is None else np.array(previous, f32)
    assert FILTERS[kind](volume, out, np.asarray(kernel, f32)) is None
    return out


def row(values):
    return np.array(values, f32).reshape(1, 1, -1)


def random_case(seed, shape, kshape, magnitude):
    rng = np.random.default_rng(seed)
    scale = 10.0 ** rng.uniform(-magnitude, magnitude, shape)
    volume = (rng.standard_normal(shape) * scale).astype(f32)
    kernel = rng.uniform(-1, 2, kshape).astype(f32)  # negative weights included
    previous = rng.standard_normal(shape).astype(f32)
    return volume, kernel, previous


@pytest.mark.parametrize("kind", FILTERS)
@pytest.mark.parametrize(
    "shape, kshape, magnitude",
    [
        ((9, 10, 11), (3, 3, 3), 0),
        ((12, 9, 14), (3, 5, 1), 3),
        ((6, 13, 17), (1, 3, 7), 6),
        ((11, 11, 11), (5, 5, 5), 2),
        ((13, 8, 9), (7, 3, 5), 1),
        ((3, 40, 1), (1, 9, 1), 4),
        # thin volumes and rows that no vector width divides
        ((1, 1, 5), (1, 1, 3), 1),
        ((7, 9, 11), (3, 3, 3), 1),
        ((2, 300, 17), (1, 3, 3), 1),
        ((300, 17, 2), (3, 3, 1), 1),
        ((3, 4, 300), (3, 3, 3), 1),
        ((2, 3, 263), (1, 1, 5), 1),
    ],
)
def test_bit_exact_against_float32_reference(kind, shape, kshape, magnitude):
    seed = zlib.crc32(repr((shape, kshape)).encode()) & 0xFFFF
    volume, kernel, previous = random_case(seed, shape, kshape, magnitude)
    expected = moving(kind, volume, kernel, previous)
    assert same_bits(run(kind, volume, kernel, previous), expected)


SPECIAL_BITS = [
    0x7F800001,  # signalling NaNs of either sign, with payloads
    0xFF812345,
    0x7FC00042,  # quiet NaNs of either sign
    0xFFC01234,
    0x7F800000,  # infinities
    0xFF800000,
    0x80000000,  # -0.0
    0x00000001,  # subnormals
    0x807FFFFF,
    0x7F7FFFFF,  # FLT_MAX, whose square and sums overflow
]


@pytest.mark.parametrize("kind", FILTERS)
@pytest.mark.parametrize("kshape", [(3, 3, 3), (5, 5, 5), (7, 7, 7), (3, 3, 1), (1, 3, 9), (1, 1, 5)])
def test_kernels_of_ones_keep_every_bit_of_special_values(kind, kshape):
    # Kernels of ones skip their multiplications; the bits must not show it.
    # Which of two NaNs a sum keeps depends on the order a compiler gives the
    # operands, so the special values lie a window apart: then every result,
    # NaN payload and sign included, has one possible value.
    rng = np.random.default_rng(sum(kshape))
    shape = (17, 19, 90)
    volume = rng.standard_normal(shape).astype(f32)
    grid = np.ix_(*(np.arange(1 + i % 2, n, k + 1) for i, (n, k) in enumerate(zip(shape, kshape))))
    spots = volume[grid]
    spots.reshape(-1).view(np.uint32)[:] = np.resize(np.array(SPECIAL_BITS, np.uint32), spots.size)
    volume[grid] = spots
    kernel = np.ones(kshape, f32)
    previous = np.full(shape, -7.25, f32)
    expected = moving(kind, volume, kernel, previous)
    assert np.isnan(expected).any() and (kind == "variance" or np.isinf(expected).any())
    assert np.array_equal(run(kind, volume, kernel, previous).view(np.uint32), expected.view(np.uint32))


@pytest.mark.parametrize("kind", FILTERS)
@pytest.mark.parametrize("weights", ["random", "ones", "one NaN weight"])
def test_nan_results_are_nan_wherever_the_reference_is(kind, weights):
    # Where two NaNs meet in one operation, the result carries one of them,
    # which one depending on the operand order of the path: only "NaN" is
    # promised then. Every other result keeps its bits.
    rng = np.random.default_rng(11)
    shape, kshape = (9, 14, 70), (3, 5, 3)
    volume = rng.standard_normal(shape).astype(f32)
    nans = rng.random(shape) < 0.02
    volume[nans] = np.resize(
        np.array([0x7FC00001, 0xFFC00002, 0x7F800003, 0xFF800004], np.uint32), nans.sum()
    ).view(f32)
    kernel = np.ones(kshape, f32) if weights == "ones" else rng.uniform(-1, 2, kshape).astype(f32)
    if weights == "one NaN weight":
        kernel[1, 2, 0] = np.uint32(0xFFC00005).view(f32)
    previous = np.full(shape, -7.25, f32)
    expected = moving(kind, volume, kernel, previous)
    got = run(kind, volume, kernel, previous)
    assert np.isnan(expected).sum() > 50
    assert np.array_equal(np.isnan(got), np.isnan(expected))
    kept = ~np.isnan(expected)
    assert np.array_equal(got[kept].view(np.uint32), expected[kept].view(np.uint32))


@pytest.mark.parametrize("kind", FILTERS)
def test_border_keeps_previous_values(kind):
    rng = np.random.default_rng(1)
    volume = rng.standard_normal((5, 5, 5)).astype(f32)
    previous = rng.standard_normal((5, 5, 5)).astype(f32)
    out = run(kind, volume, np.ones((3, 3, 3), f32), previous)
    interior = np.zeros((5, 5, 5), bool)
    interior[1:4, 1:4, 1:4] = True
    assert same_bits(out[~interior], previous[~interior])  # the 98 border voxels
    if kind == "average":
        sums = sum(volume[i : i + 3, j : j + 3, k : k + 3] for i, j, k in np.ndindex(3, 3, 3))
        np.testing.assert_allclose(out[1:4, 1:4, 1:4], sums / 27, rtol=1e-5)
    assert same_bits(out, moving(kind, volume, np.ones((3, 3, 3), f32), previous))


@pytest.mark.parametrize(
    "kind, volume, kernel, expected",
    [
        # float32 accumulation: 0.1 loses two units in the last place, 2.0 is exact
        ("average", np.full((5, 5, 5), 0.1, f32), np.ones((3, 3, 3)), f32(0.09999999)),
        ("average", np.full((5, 5, 5), 2.0, f32), np.ones((3, 3, 3)), f32(2.0)),
        ("variance", np.full((5, 5, 5), 2.0, f32), np.ones((3, 3, 3)), f32(0.0)),
        ("variance", np.full((5, 5, 5), 0.3, f32), np.ones((3, 3, 3)), f32(-5.2981907e-08)),
        # the weight enters the variance squared
        ("variance", np.ones((1, 1, 6), f32), row([2, 2, 2]), f32(1.0)),
        ("variance", np.ones((1, 1, 6), f32), row([0.5, 0.5, 0.5]), f32(-0.5)),
    ],
)
def test_constant_volumes(kind, volume, kernel, expected):
    out = run(kind, volume, kernel)
    h = [k // 2 for k in np.shape(kernel)]
    inner = out[h[0] : out.shape[0] - h[0], h[1] : out.shape[1] - h[1], h[2] : out.shape[2] - h[2]]
    assert inner.size and same_bits(inner, np.full(inner.shape, expected, f32))


def test_point_one_is_two_ulps_below():
    below = np.nextafter(np.nextafter(f32(0.1), f32(0)), f32(0))
    assert run("average", np.full((3, 3, 3), 0.1, f32), np.ones((3, 3, 3)))[1, 1, 1] == below


def test_correlation_orientation_and_untouched_ends():
    out = run("average", row([10, 20, 30, 40, 50]), row([1, 0, 0]))
    assert out.ravel().tolist() == [-7.25, 10, 20, 30, -7.25]


def test_variance_of_a_ramp():
    out = run("variance", row([1, 2, 3, 4, 5]), row([1, 1, 1]))
    assert out.ravel().tolist() == [-7.25] + [f32(0.6666667)] * 3 + [-7.25]


@pytest.mark.parametrize(
    "kind, kernel, volume, expected",
    [
        # 2**24 swallows the 1, so the kernel sum is 0
        ("average", [2**24, 1, -(2**24)], [1, 1, 1, 1], [np.nan, np.nan]),
        ("average", [1, 0, -1], [10, 20, 30, 40], [-np.inf, -np.inf]),
        ("average", [1, 0, -1], [5, 5, 5, 5], [np.nan, np.nan]),
        ("variance", [1, 0, -1], [10, 20, 30, 40], [-np.inf, -np.inf]),
        ("variance", [1, 0, -1], [5, 5, 5, 5], [np.nan, np.nan]),
    ],
)
def test_zero_kernel_sum_is_not_checked(kind, kernel, volume, expected):
    out = run(kind, row(volume), row(kernel))
    np.testing.assert_array_equal(out.ravel()[1:3], expected)


@pytest.mark.parametrize("kind", FILTERS)
def test_unit_kernel_writes_every_voxel(kind):
    volume = np.array([[[-0.0, 1.5], [-3.0, 1e18]]], f32)
    out = run(kind, volume, np.ones((1, 1, 1)))
    if kind == "average":
        assert same_bits(out, volume + f32(0))  # -0 comes out as +0
    else:
        assert same_bits(out, np.zeros_like(volume))


@pytest.mark.parametrize("kind", FILTERS)
@pytest.mark.parametrize(
    "kshape, written",
    [((5, 5, 5), [(2, 2, 2)]), ((7, 7, 7), []), ((1, 1, 7), []), ((3, 9, 1), [])],
)
def test_kernel_as_long_as_or_longer_than_the_volume(kind, kshape, written):
    volume = np.random.default_rng(2).standard_normal((5, 5, 5)).astype(f32)
    out = run(kind, volume, np.ones(kshape))
    assert list(zip(*np.nonzero(out != f32(-7.25)))) == written


@pytest.mark.parametrize("kind", FILTERS)
@pytest.mark.parametrize("shape", [(0, 4, 4), (4, 0, 4), (3, 3, 0)])
def test_empty_volume(kind, shape):
    out = run(kind, np.zeros(shape, f32), np.ones((1, 1, 1)))
    assert out.shape == shape


@pytest.mark.parametrize("kind", FILTERS)
@pytest.mark.parametrize(
    "shape, kshape, inp, out, ker",
    [
        ((4, 5, 40), (3, 3, 3), 0, 0, 800),  # output is the input
        ((4, 5, 40), (3, 3, 3), 0, 7, 900),  # output starts inside the input
        ((3, 4, 37), (3, 1, 3), 0, 1, 1000),  # a row of 37 is not a multiple of a vector
        ((4, 5, 40), (3, 3, 3), 0, 800, 1100),  # kernel lies in what the output overwrites
    ],
)
def test_overlapping_output_is_read_in_sweep_order(kind, shape, kshape, inp, out, ker):
    rng = np.random.default_rng(3)
    buffer = rng.uniform(0.5, 1.5, 2000).astype(f32)
    n, m = int(np.prod(shape)), int(np.prod(kshape))
    expected = moving_sequential(kind, buffer.copy(), shape, kshape, inp, out, ker)
    independent = moving(
        kind,
        buffer[inp : inp + n].reshape(shape),
        buffer[ker : ker + m].reshape(kshape),
        buffer[out : out + n].reshape(shape),
    )
    assert not same_bits(expected[out : out + n], independent.ravel())
    FILTERS[kind](
        buffer[inp : inp + n].reshape(shape),
        buffer[out : out + n].reshape(shape),
        buffer[ker : ker + m].reshape(kshape),
    )
    assert same_bits(buffer, expected)


@pytest.mark.parametrize("kind", FILTERS)
def test_output_of_another_shape_with_enough_elements(kind):
    rng = np.random.default_rng(4)
    volume = rng.standard_normal((4, 5, 6)).astype(f32)
    kernel = np.ones((3, 1, 3), f32)
    expected = moving(kind, volume, kernel, np.zeros_like(volume)).ravel()
    flat = np.zeros(volume.size + 3, f32)
    FILTERS[kind](volume, flat, kernel)
    assert same_bits(flat[:-3], expected) and not flat[-3:].any()
    wide = np.zeros((2, 60), f32)
    FILTERS[kind](volume, wide, kernel)
    assert same_bits(wide.ravel(), expected)


@pytest.mark.parametrize("kind", FILTERS)
def test_inputs_are_converted_to_float32(kind):
    rng = np.random.default_rng(5)
    volume64 = rng.standard_normal((4, 4, 5))
    kernel64 = rng.uniform(0, 1, (3, 3, 1))
    expected = moving(kind, volume64.astype(f32), kernel64.astype(f32), np.zeros((4, 4, 5)))
    readonly = volume64.astype(f32)
    readonly.flags.writeable = False
    for volume, kernel in [
        (volume64, kernel64),
        (volume64.astype(f32).tolist(), kernel64.astype(f32).tolist()),
        (readonly, kernel64.astype(">f4")),
    ]:
        out = np.zeros((4, 4, 5), f32)
        FILTERS[kind](volume, out, kernel)
        assert same_bits(out, expected)
    ints = np.arange(80).reshape(4, 4, 5)
    out = np.zeros((4, 4, 5), f32)
    FILTERS[kind](ints, out, np.ones((3, 3, 3), np.int64))
    assert same_bits(out, moving(kind, ints, np.ones((3, 3, 3)), np.zeros((4, 4, 5))))


class Subclass(np.ndarray):
    pass


@pytest.mark.parametrize("kind", FILTERS)
def test_outputs_that_share_the_callers_memory_receive_results(kind):
    volume = np.random.default_rng(6).standard_normal((3, 3, 4)).astype(f32)
    kernel = np.ones((3, 3, 3), f32)
    expected = moving(kind, volume, kernel, np.zeros((3, 3, 4))).ravel()

    sub = np.zeros((3, 3, 4), f32).view(Subclass)
    FILTERS[kind](volume, sub, kernel)
    assert same_bits(sub.ravel(), expected)

    buffer = array.array("f", [0.0] * 36)
    FILTERS[kind](volume, buffer, kernel)
    assert same_bits(np.frombuffer(buffer, f32), expected)

    class Interface:
        def __init__(self, target):
            self.__array_interface__ = target.__array_interface__

    target = np.zeros(36, f32)
    FILTERS[kind](volume, Interface(target), kernel)
    assert same_bits(target, expected)
