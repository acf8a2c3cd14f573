import numpy as np
import pytest

import tarvex
from reference import same_bits

pytestmark = [pytest.mark.portable, pytest.mark.contract]

f32 = np.float32
SENTINEL = f32(-7.25)
# (row, column) of arguments 0 to 8
ENTRIES = [(r, c) for r in range(3) for c in range(3)]


def arguments(h, upper=None):
    """The nine input arrays of matrices h (shape (3, 3, *volume)); the upper
    entries mirror the lower ones unless `upper` gives arguments 1, 2 and 5."""
    h = np.asarray(h, f32)
    inputs = [np.ascontiguousarray(h[max(r, c), min(r, c)]) for r, c in ENTRIES]
    if upper is not None:
        inputs[1], inputs[2], inputs[5] = upper
    return inputs


def decompose(h, upper=None, outputs=None):
    inputs = arguments(h, upper)
    if outputs is None:
        outputs = [np.full(inputs[0].shape, SENTINEL, f32) for _ in range(12)]
    assert tarvex.hessian(*inputs, *outputs) is None
    return np.array(outputs)


def matrices(*diagonals_and_offdiagonals):
    """Volumes of one voxel each, from (h00, h11, h22, h10, h20, h21) tuples."""
    h = np.zeros((3, 3, len(diagonals_and_offdiagonals), 1, 1), f32)
    for n, (a, b, c, d, e, f) in enumerate(diagonals_and_offdiagonals):
        h[:, :, n, 0, 0] = [[a, d, e], [d, b, f], [e, f, c]]
    return h


@pytest.mark.parametrize(
    "diagonal, expected",
    [
        ((0, 0, 0), [0, 0, 0, 0, 0, 1, 0, 1, 0, 1, 0, 0]),
        ((3, 1, 2), [3, 2, 1, 1, 0, 0, 0, 0, 1, 0, 1, 0]),
        ((-1, -2, -3), [-1, -2, -3, 1, 0, 0, 0, 1, 0, 0, 0, 1]),
        ((5, 5, 5), [5, 5, 5, 0, 0, 1, 0, 1, 0, 1, 0, 0]),
    ],
)
def test_diagonal_matrices(diagonal, expected):
    out = decompose(matrices(diagonal + (0, 0, 0)))
    assert same_bits(out.ravel(), np.array(expected, f32))


def hard_matrices(rng):
    """Stacks of symmetric double matrices that are hard for a solver."""
    q, _ = np.linalg.qr(rng.standard_normal((6, 3, 3)))
    u = rng.standard_normal((6, 3))
    cases = {
        "random": rng.standard_normal((6, 3, 3)),
        "rank one": u[:, :, None] * u[:, None, :],
        "repeated": q @ np.diag([2.0, 2.0, -1.0]) @ q.transpose(0, 2, 1),
        "triple": np.broadcast_to(np.eye(3) * -4.0, (6, 3, 3)),
        "tiny": rng.standard_normal((6, 3, 3)) * 1e-30,
        "huge": rng.standard_normal((6, 3, 3)) * 1e30,
        "nearly diagonal": np.diag([1.0, 2.0, 3.0]) + rng.standard_normal((6, 3, 3)) * 1e-7,
        "mixed scales": rng.standard_normal((6, 3, 3)) * 10.0 ** rng.uniform(-8, 8, (6, 1, 1)),
    }
    return np.concatenate([m + m.transpose(0, 2, 1) for m in cases.values()])


def test_against_lapack_and_eigen_equations():
    rng = np.random.default_rng(7)
    m = np.concatenate([hard_matrices(rng), rng.standard_normal((504, 3, 3))]).astype(f32)
    m = np.tril(m) + np.swapaxes(np.tril(m, -1), 1, 2)  # symmetric as the module reads it
    h = m.reshape(-1, 4, 2, 3, 3).transpose(3, 4, 0, 1, 2)  # volume of shape (n, 4, 2)
    out = decompose(h).reshape(12, -1)
    m = m.astype(np.float64)  # exactly the values the module widened
    scale = np.abs(np.linalg.eigvalsh(m, UPLO="L")).max(axis=1) + 1e-300

    lam = out[:3].astype(np.float64)
    expected = np.linalg.eigvalsh(m, UPLO="L")[:, ::-1].T
    # decomposed in double: off by the final rounding to float32 and little more
    ulp = np.spacing(np.abs(expected).astype(f32)).astype(np.float64)
    assert (np.abs(lam - expected) <= ulp + 1e-12 * scale).all()
    assert (lam[0] >= lam[1]).all() and (lam[1] >= lam[2]).all()

    for e in range(3):
        v = out[3 + 3 * e : 6 + 3 * e].astype(np.float64).T
        assert np.allclose(np.linalg.norm(v, axis=1), 1.0, rtol=0, atol=1e-6)
        residual = np.einsum("nij,nj->ni", m, v) - lam[e][:, None] * v
        assert (np.linalg.norm(residual, axis=1) <= 1e-6 * scale).all()


def test_empty_volume():
    assert decompose(np.zeros((3, 3, 0, 4, 4))).shape == (12, 0, 4, 4)


@pytest.fixture
def volume_of_matrices():
    rng = np.random.default_rng(8)
    m = rng.standard_normal((3, 3, 3, 4, 5)).astype(f32)
    return m + m.transpose(1, 0, 2, 3, 4)


def test_upper_entries_are_never_read(volume_of_matrices):
    expected = decompose(volume_of_matrices)
    shape = volume_of_matrices.shape[2:]
    readonly = np.zeros(shape, f32)
    readonly.flags.writeable = False
    for upper in [
        [np.full(shape, np.nan, f32), np.full(shape, 1e30, f32), -volume_of_matrices[1, 2]],
        [np.zeros(0, f32), np.zeros((1, 1), f32), [1.0, 2.0]],
        [np.zeros((3, 8, 10), f32)[:, ::2, ::2], readonly, "7"],
    ]:
        assert same_bits(decompose(volume_of_matrices, upper), expected)


def test_inputs_passed_as_outputs(volume_of_matrices):
    expected = decompose(volume_of_matrices)
    inputs = arguments(volume_of_matrices)
    outputs = [np.full(inputs[0].shape, SENTINEL, f32) for _ in range(12)]
    outputs[0], outputs[7], outputs[11] = inputs[0], inputs[4], inputs[8]  # arg9, arg16, arg20
    tarvex.hessian(*inputs, *outputs)
    assert same_bits(np.array(outputs), expected)


def test_one_array_for_two_outputs_keeps_the_later(volume_of_matrices):
    expected = decompose(volume_of_matrices)
    inputs = arguments(volume_of_matrices)
    outputs = [np.full(inputs[0].shape, SENTINEL, f32) for _ in range(12)]
    outputs[4] = outputs[1]  # arg13 and arg10
    tarvex.hessian(*inputs, *outputs)
    assert same_bits(outputs[1], expected[4])


def test_flat_arrays_follow_the_voxel_order_of_arg0(volume_of_matrices):
    expected = decompose(volume_of_matrices)
    inputs = arguments(volume_of_matrices)
    n = inputs[0].size
    inputs = [inputs[0]] + [a.ravel() for a in inputs[1:]]
    outputs = [np.full(n + 2, SENTINEL, f32) for _ in range(12)]
    tarvex.hessian(*inputs, *outputs)
    assert same_bits(np.array(outputs)[:, :n], expected.reshape(12, n))
    assert (np.array(outputs)[:, n:] == SENTINEL).all()


def test_nan_stays_in_its_voxel(volume_of_matrices):
    expected = decompose(volume_of_matrices)
    poisoned = volume_of_matrices.copy()
    poisoned[2, 1, 1, 2, 3] = np.nan
    out = decompose(poisoned)
    others = np.ones(out.shape[1:], bool)
    others[1, 2, 3] = False
    assert same_bits(out[:, others], expected[:, others])


def test_computes_on_float32_conversions(volume_of_matrices):
    expected = decompose(volume_of_matrices)
    inputs = [a.astype(np.float64) for a in arguments(volume_of_matrices)]
    inputs[3] = inputs[3].tolist()
    outputs = [np.zeros(inputs[0].shape, f32) for _ in range(12)]
    tarvex.hessian(*inputs, *outputs)
    assert same_bits(np.array(outputs), expected)


def readonly(a):
    a = a.copy()
    a.flags.writeable = False
    return a


def strided(a):
    wide = np.zeros(a.shape[:-1] + (2 * a.shape[-1],), f32)
    return wide[..., ::2]


# (argument index, replacement, exception, message)
REFUSALS = [
    (0, lambda a: a[0], ValueError, "arg0 (H(0,0)) must be a 3-dimensional array"),
    (
        3,
        lambda a: a.ravel()[:-1].copy(),
        ValueError,
        "arg3 (H(1,0)) holds 59 elements (shape (59,)), fewer than the 60 of arg0",
    ),
    (11, lambda a: np.zeros(59, f32), ValueError, "arg11 (smallest eigenvalue) holds 59"),
    (15, readonly, ValueError, "arg15 (eigenvector 1, component 0) is read-only"),
    (18, strided, ValueError, "arg18 (eigenvector 0, component 0) must be C-contiguous"),
    (
        20,
        lambda a: a.astype(np.float64),
        TypeError,
        "arg20 (eigenvector 0, component 2) must be a numpy.ndarray of dtype float32",
    ),
    (12, lambda a: a.astype(">f4"), TypeError, "arg12 (eigenvector 2, component 0) must be"),
    (9, lambda a: a.tolist(), TypeError, "arg9 (largest eigenvalue) must be"),
]


@pytest.mark.parametrize(
    "index, replace, error, message",
    REFUSALS,
    ids=[f"arg{r[0]}-{r[3].split(') ')[1][:20]}" for r in REFUSALS],
)
def test_refused_before_anything_is_written(volume_of_matrices, index, replace, error, message):
    args = arguments(volume_of_matrices) + [np.full((3, 4, 5), SENTINEL, f32) for _ in range(12)]
    args[index] = replace(args[index])
    before = [np.array(a, copy=True) for a in args[9:]]
    with pytest.raises(error) as raised:
        tarvex.hessian(*args)
    assert str(raised.value).startswith(f"hessian(): {message}")
    assert all(np.array_equal(np.asarray(a), b) for a, b in zip(args[9:], before))
