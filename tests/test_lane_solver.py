"""The engine's lane solver against tarvex.hessian, the reference: every output
bit for bit, NaN payloads included, on every vector unit the processor has,
over random matrices of many kinds, a table of special ones and a real scan's
Hessian."""

import itertools

import numpy as np
import pytest

import tarvex
from tarvex_dask import _engine

pytestmark = [pytest.mark.contract]

F32 = np.finfo(np.float32)
LOWER = ((0, 0), (1, 0), (1, 1), (2, 0), (2, 1), (2, 2))


def supported(path):
    one = [np.zeros(1, np.float32) for _ in range(6)]
    try:
        _engine.hessian(one, [np.zeros(1, np.float32) for _ in range(3)], path)
    except ValueError as refused:
        assert "lacks" in str(refused)
        return False
    return True


PATHS = [path for path in ("baseline", "avx2", "avx512") if supported(path)]


def reference(lower):
    """tarvex.hessian's twelve outputs for the lower triangles `lower` (six flat arrays)."""
    h00, h10, h11, h20, h21, h22 = (np.ascontiguousarray(e).reshape(1, 1, -1) for e in lower)
    out = [np.full_like(h00, -7.0) for _ in range(12)]
    tarvex.hessian(h00, h10, h20, h10, h11, h21, h20, h21, h22, *out)
    return [o.reshape(-1) for o in out]


def lanes(lower, path, kept):
    out = [np.full(lower[0].size, -7.0, np.float32) for _ in range(kept)]
    _engine.hessian([np.ascontiguousarray(e).reshape(-1) for e in lower], out, path)
    return out


def assert_same_bits(lower, path, expected=None):
    expected = reference(lower) if expected is None else expected
    for kept in (12, 3):
        got = lanes(lower, path, kept)
        for o in range(kept):
            differ = np.nonzero(got[o].view(np.uint32) != expected[o].view(np.uint32))[0]
            if differ.size:
                i = differ[0]
                matrix = [float(e[i]) for e in lower]
                pytest.fail(
                    f"{path}, {kept} outputs: output {o} differs at {differ.size} voxels; first at "
                    f"voxel {i}, lower triangle {matrix}: {got[o][i]!r} against {expected[o][i]!r}"
                )


def lower_of(matrices):
    return [np.ascontiguousarray(matrices[:, r, c].astype(np.float32)) for r, c in LOWER]


def symmetric(a):
    return np.tril(a) + np.swapaxes(np.tril(a, -1), 1, 2)


def distributions(n, seed=3):
    """Random symmetric matrices of the kinds that stress the solver's branches."""
    rng = np.random.default_rng(seed)
    q = np.linalg.qr(rng.standard_normal((n, 3, 3)))[0]

    def with_eigenvalues(values):
        return np.einsum("nij,nj,nkj->nik", q, values, q)

    spread = rng.standard_normal((n, 3))
    near = spread.copy()
    near[:, 1] = near[:, 0] * (1 + rng.choice([0, 1e-7, 1e-12, 1e-15], n))
    exponents = rng.integers(-149, 128, (n, 3, 3)).astype(float)
    return {
        "uniform": symmetric(rng.uniform(-1, 1, (n, 3, 3))),
        "gaussian": symmetric(rng.standard_normal((n, 3, 3))),
        "nearly diagonal": symmetric(
            np.eye(3) * rng.standard_normal((n, 1, 3)) + 1e-6 * rng.standard_normal((n, 3, 3))
        ),
        "rank one": with_eigenvalues(spread * [1, 0, 0]),
        "rank two": with_eigenvalues(spread * [1, 1, 0]),
        "near repeated": with_eigenvalues(near),
        "exactly repeated": with_eigenvalues(np.repeat(spread[:, :1], 3, 1) * [1, 1, rng.choice([1, -1])]),
        "every exponent": symmetric(rng.choice([-1, 1], (n, 3, 3)) * np.exp2(np.minimum(exponents, 127))),
        "sparse small integers": symmetric(rng.integers(-3, 4, (n, 3, 3)) * (rng.random((n, 3, 3)) < 0.4)),
    }


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("kind", list(distributions(1)))
def test_random_matrices_get_tarvex_bits(path, kind):
    # An odd count: the last pack is short.
    assert_same_bits(lower_of(distributions(20001)[kind]), path)


def special_matrices():
    """Zeros of either sign in every pattern; NaN, infinities, the extremes and
    subnormals in every position and every pair of positions."""
    specials = np.array(
        [
            0.0,
            -0.0,
            1.0,
            -1.0,
            3.0,
            F32.max,
            -F32.max,
            F32.tiny,
            F32.smallest_subnormal,
            -F32.smallest_subnormal,
            np.nan,
            np.inf,
            -np.inf,
        ],
        np.float32,
    )
    payloads = np.array([0xFFC00000, 0x7FC12345, 0x7F800001], np.uint32).view(np.float32)
    values = np.concatenate([specials, payloads])
    rows = []
    for signs in itertools.product((0.0, -0.0), repeat=6):
        rows.append(signs)
    base = np.array([2.0, 0.5, -1.0, 0.25, 0.75, 3.0], np.float32)
    for position, value in itertools.product(range(6), values):
        for start in (base, np.zeros(6, np.float32)):
            row = start.copy()
            row[position] = value
            rows.append(row)
    for (p, q), (u, v) in itertools.product(
        itertools.combinations(range(6), 2), itertools.product(values, values)
    ):
        row = base.copy()
        row[p], row[q] = u, v
        rows.append(row)
    # Diagonal, repeated and nearly repeated eigenvalues, the edge cases of the docs.
    rows += [
        (3, 0, 1, 0, 0, 2),
        (-1, 0, -2, 0, 0, -3),
        (5, 0, 5, 0, 0, 5),
        (1, 1, 1, 1, 1, 1),
        (1, 1e-30, 1, 0, 1e-30, 1),
    ]
    rows += [
        (F32.max, F32.max, F32.max, F32.max, F32.max, F32.max),
        (F32.max, -F32.max, F32.max, 0, 0, -F32.max),
    ]
    table = np.array(rows, np.float32)
    # Every row once per lane position, so that each sits beside others in a pack.
    return [
        np.ascontiguousarray(np.concatenate([np.roll(table[:, e], shift) for shift in range(3)]))
        for e in range(6)
    ]


@pytest.mark.parametrize("path", PATHS)
def test_special_matrices_get_tarvex_bits(path):
    assert_same_bits(special_matrices(), path)


@pytest.fixture(scope="module")
def scan_entries():
    """The six distinct Hessian entries of nilearn's 2 mm MNI152 template at
    σ = 2 voxels, at its brain's voxels, and tarvex.hessian's outputs of them."""
    from nilearn import datasets

    from tarvex_dask import hessian_entries

    volume = np.asarray(datasets.load_mni152_template(resolution=2).get_fdata(), np.float32)
    entries = hessian_entries(volume, 2.0)
    brain = volume > 0.1 * volume.max()
    lower = [np.ascontiguousarray(np.asarray(entries[3 * r + c])[brain]) for r, c in LOWER]
    return lower, reference(lower)


@pytest.mark.parametrize("path", PATHS)
def test_a_real_scans_hessian_gets_tarvex_bits(scan_entries, path):
    lower, expected = scan_entries
    assert_same_bits(lower, path, expected)


def test_every_size_of_a_short_last_pack():
    lower = lower_of(distributions(40)["gaussian"])
    for count, path in itertools.product(range(34), PATHS):
        assert_same_bits([e[:count] for e in lower], path)


@pytest.mark.parametrize(
    "entries, outputs, path, message",
    [
        (lambda z: [z] * 5, lambda z: [z.copy() for _ in range(3)], "automatic", "entries must be the six"),
        (lambda z: [z] * 6, lambda z: [z.copy() for _ in range(4)], "automatic", "outputs must be the three"),
        (lambda z: [z] * 6, lambda z: [z.copy() for _ in range(3)], "sse9", 'path must be "automatic"'),
        (
            lambda z: [z.astype(np.float64)] * 6,
            lambda z: [z.copy() for _ in range(3)],
            "automatic",
            "float32",
        ),
        (lambda z: [z] * 6, lambda z: [z[:4].copy()] * 3, "automatic", "as many elements"),
        (lambda z: [z] * 6, lambda z: [z, z.copy(), z.copy()], "automatic", "share memory with an entry"),
        (lambda z: [z.copy()] * 6, lambda z: [z] * 3, "automatic", "must not share memory"),
        (
            lambda z: [z] * 6,
            lambda z: [z[::2].copy(), z[1::2].copy(), z.copy()[::2]],
            "automatic",
            "C-contiguous",
        ),
    ],
)
def test_refusals_name_the_fix_and_write_nothing(entries, outputs, path, message):
    z = np.zeros(8, np.float32)
    outs = outputs(z)
    before = [o.copy() for o in outs]
    with pytest.raises(ValueError, match=message):
        _engine.hessian(entries(z), outs, path)
    assert all(np.array_equal(a, b) for a, b in zip(before, outs))
