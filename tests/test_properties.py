"""Drawn calls of all three functions. Each call either computes what the
independent references compute, or is refused as the documentation says (and only
then), with every output untouched and no input changed.

The moving filters are compared bit for bit with tests/reference.py. hessian is
compared with LAPACK (numpy.linalg.eigh) within its float32 narrowing; then a
variant of the same call, with other dtypes, layouts, flat, longer or aliased
arrays, must give the plain call's bits or be refused.
"""

import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import tarvex
from reference import moving, moving_sequential

pytestmark = [pytest.mark.exactness, pytest.mark.portable, pytest.mark.contract]

f32 = np.float32
F32 = np.finfo(f32)
GUARD = -7.25  # fills memory around and beside the arrays passed

SPECIAL = [
    0.0,
    -0.0,
    np.nan,
    -np.nan,
    np.inf,
    -np.inf,
    float(F32.max),
    -float(F32.max),
    float(F32.max) / 3,
    float(F32.tiny),
    -float(F32.tiny),
    float(F32.smallest_subnormal),
    -float(F32.smallest_subnormal),
    float(F32.tiny - F32.smallest_subnormal),
    1.0,
    -1.0,
    2.0**24,
    0.1,
]
# float64 values whose conversion rounds, underflows or overflows float32
DOUBLE_ONLY = [0.1, 1e-50, -1e-320, 3.5e38, -1e39, 1e300]

# derandomize: the same examples on every run and machine, no database
PROPERTY = settings(
    deadline=None,
    derandomize=True,
    database=None,
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)


class Subclass(np.ndarray):
    pass


class Placed:
    """An argument as passed and the memory behind it: `storage` is what the
    test owns (an array, a list, any object), `recipe` makes the argument of it."""

    def __init__(self, storage, recipe=lambda s: s):
        self.storage, self.recipe = storage, recipe
        self.arg = recipe(storage)

    def snapshot(self):
        if isinstance(self.storage, np.ndarray):
            return self.storage.copy()
        return repr(self.storage)  # lists and objects: repr round-trips every float

    def __repr__(self):  # what a falsifying example shows
        a = self.arg
        if isinstance(a, np.ndarray):
            return (
                f"<{type(a).__name__} {a.dtype.str} shape={a.shape} strides={a.strides}"
                f"{'' if a.flags.writeable else ' read-only'}>"
            )
        return f"<{type(a).__name__} {a!r:.60}>"


def identical(a, b):
    """Same bytes (used for memory that must not change at all)."""
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()
    return a == b


def canonical(placed, storage):
    """A copy of `storage` in which every NaN that the argument covers is the
    same NaN: results may differ from the reference in NaN payloads only."""
    copy = storage.copy()
    view = np.asarray(placed.recipe(copy))
    if view.dtype.kind == "f" and view.flags.writeable:
        view[np.isnan(view)] = np.nan
    return copy


def same_bits_or_nan(a, b):
    """Every element the same bits, or both NaN (NaN payloads may differ)."""
    if not isinstance(a, np.ndarray) or a.dtype != b.dtype or a.shape != b.shape:
        return identical(a, b)
    if a.dtype.kind != "f":
        return identical(a, b)
    bits = f"u{a.dtype.itemsize}"
    same = a.view(bits) == b.view(bits)
    return bool(np.all(same | (np.isnan(a) & np.isnan(b))))


def converted(arg):
    """The float32 array NumPy's conversion makes of `arg`, keeping its layout
    as the module's conversion does; None if it cannot be converted."""
    try:
        return np.asarray(arg, f32)
    except Exception:  # includes RuntimeWarning raised as an error
        return None


def from_callers_memory(arg):
    return isinstance(arg, np.ndarray) and arg.dtype == f32 and arg.dtype.isnative


def guard_of(dtype):
    return {"b": True, "i": 77, "u": 77}.get(dtype.kind, GUARD)


# ---------------------------------------------------------------- drawing values


@st.composite
def float32_values(draw, shape):
    """A random field of a drawn magnitude spread, a few elements replaced by
    special or arbitrary float32 values (NaN, infinities, subnormals, limits)."""
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    field = draw(st.sampled_from(["unit", "integers", "spread 6", "spread 37"]))
    if field == "integers":  # sums stay exact
        values = rng.integers(-8, 9, shape).astype(f32)
    else:
        spread = {"unit": 0, "spread 6": 6, "spread 37": 37}[field]
        values = rng.standard_normal(shape) * 10.0 ** rng.uniform(-spread, spread, shape)
        values = values.astype(f32)
    values = np.array(values, f32, ndmin=len(shape))  # 0-d too, not a scalar
    if values.size:
        flat = values.reshape(-1)
        picks = draw(
            st.lists(
                st.tuples(st.integers(0, values.size - 1), st.sampled_from(SPECIAL) | st.floats(width=32)),
                max_size=4,
            )
        )
        for i, v in picks:
            flat[i] = v
    return values


@st.composite
def contents(draw, shape, dtype):
    """Values of `shape` in `dtype`; floats as wide as float32 hold float32 values
    exactly, float64 sometimes values of its own."""
    dt = np.dtype(dtype)
    if dt.kind == "f":
        values = draw(float32_values(shape))
        with np.errstate(all="ignore"):
            values = values.astype(dt)
        if dt.itemsize == 8 and values.size and draw(st.booleans()):
            for i, v in draw(
                st.lists(st.tuples(st.integers(0, values.size - 1), st.sampled_from(DOUBLE_ONLY)), max_size=2)
            ):
                values.reshape(-1)[i] = v
        return values
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    if dt.kind == "b":
        return np.array(rng.random(shape) < 0.5, ndmin=len(shape))
    info = np.iinfo(dt)
    low, high = draw(st.sampled_from([(-3, 4), (info.min, info.max)]))
    values = rng.integers(max(low, info.min), min(high, info.max), shape, dtype=dt, endpoint=True)
    return np.array(values, ndmin=len(shape))


# float32 arrays are passed as they are, so their layouts count most
INPUT_DTYPES = ["float32"] * 4 + [
    "float64",
    ">f4",
    ">f8",
    "float16",
    "int8",
    "int32",
    "int64",
    "uint16",
    "bool",
]
# the layouts a read array may come in; "broadcast" has stride 0
READ_LAYOUTS = [
    "c",
    "offset",
    "misaligned",
    "fortran",
    "strided",
    "reversed",
    "transposed",
    "readonly",
    "broadcast",
    "list",
]
OUTPUT_LAYOUTS = [
    "c",
    "offset",
    "misaligned",
    "subclass",
    "fortran",
    "strided",
    "reversed",
    "transposed",
    "readonly",
    "list",
]
UNCONVERTIBLE = ["not a number", [[[1.0, 2.0], [3.0]]], object()]


@st.composite
def placed(draw, values, layouts):
    """`values` placed in memory in one of `layouts`."""
    layout = draw(st.sampled_from(layouts))
    shape, dtype, ndim = values.shape, values.dtype, values.ndim
    if layout in ("strided", "reversed", "transposed", "broadcast") and not values.size:
        layout = "c"
    if layout == "c":
        return Placed(values.copy())
    if layout == "list":
        return Placed(values.tolist())
    if layout == "readonly":
        storage = values.copy()
        storage.flags.writeable = False
        return Placed(storage)
    if layout == "subclass":
        return Placed(values.copy(), lambda s: s.view(Subclass))
    if layout == "fortran":
        return Placed(np.asfortranarray(values))
    if layout == "offset":  # C-contiguous, inside a larger buffer at an odd element
        n, pad = values.size, draw(st.integers(1, 5))
        storage = np.full(n + 2 * pad, guard_of(dtype), dtype)
        storage[pad : pad + n] = values.reshape(-1)
        return Placed(storage, lambda s: s[pad : pad + n].reshape(shape))
    if layout == "misaligned":  # at an address that is no multiple of the element size
        placed_values = Placed(
            np.zeros(values.nbytes + 1, np.uint8), lambda s: s[1:].view(dtype).reshape(shape)
        )
        placed_values.arg[...] = values
        return placed_values
    if layout == "broadcast":  # the first value repeated with stride 0
        return Placed(values.reshape(-1)[:1].copy(), lambda s: np.broadcast_to(s.reshape(()), shape))
    if ndim == 0:
        return Placed(values.copy())
    if layout == "transposed":
        order = draw(st.permutations(range(ndim)))
        back = tuple(int(a) for a in np.argsort(order))
        return Placed(np.ascontiguousarray(values.transpose(order)), lambda s: s.transpose(back))
    axis = draw(st.integers(0, ndim - 1))
    step = -1 if layout == "reversed" else draw(st.sampled_from([2, 3, -2]))
    wide = list(shape)
    wide[axis] *= abs(step)
    storage = np.full(wide, guard_of(dtype), dtype)
    index = tuple(slice(None, None, step) if a == axis else slice(None) for a in range(ndim))
    storage[index] = values
    return Placed(storage, lambda s: s[index])


def expect_refusal(errors, name, raised):
    """`raised` is one of the exceptions in `errors`, raised by pybind11 for an
    argument it could not convert or by `name` with its own message."""
    assert errors, f"a call the documentation accepts raised {raised!r}"
    assert raised is not None, f"a call the documentation refuses ({errors}) was accepted"
    event(f"refused: {type(raised).__name__}")
    assert type(raised) in errors, f"{raised!r} is none of {errors}"
    text = str(raised)
    if "incompatible" in errors:
        assert text.startswith(f"{name}(): incompatible function arguments"), text
    else:
        assert text.startswith(f"{name}(): arg"), text


def call(function, args, as_errors):
    """Calls `function`; returns the exception it raised, or None."""
    with warnings.catch_warnings():
        warnings.simplefilter("error" if as_errors else "ignore")
        try:
            function(*args)
        except Exception as error:  # the property decides which are allowed
            return error
    return None


def conversion_of(args, as_errors):
    with warnings.catch_warnings():
        warnings.simplefilter("error" if as_errors else "ignore")
        return [converted(a) for a in args]


# ---------------------------------------------------------------- moving filters


def moving_refusals(args, conv):
    """The exceptions the documentation gives for the call; empty if it is accepted."""
    if any(c is None for c in conv):
        return {TypeError, "incompatible"}
    inp, kernel, out = conv[0], conv[2], conv[1]
    errors = set()
    # An input or kernel in another memory order is read from a C-ordered copy.
    if inp.ndim != 3:
        errors.add(ValueError)
    if kernel.ndim != 3 or any(k % 2 == 0 or k >= 2**31 for k in kernel.shape):
        errors.add(ValueError)
    if not from_callers_memory(args[1]):
        errors.add(TypeError)
    if not out.flags.writeable or not out.flags.c_contiguous or out.size < inp.size:
        errors.add(ValueError)
    return errors


NDIMS = [3, 3, 0, 1, 2, 4]
KERNEL_EXTENTS = [1, 3, 5, 7, 0, 2, 4]
OUTPUT_DTYPES = ["float32", "float32", "float64", ">f4", "int32"]


@st.composite
def moving_calls(draw):
    """Each aspect of each argument (its extents, its dtype and layout) as a
    plain call has it (3-D, odd kernel extents, float32, C-contiguous, an output
    like the input) or, one time in four, drawn from all there are."""
    kind = draw(st.sampled_from(["average", "variance"]))

    def varied():
        return draw(st.integers(0, 3)) == 3

    def array(shape, dtypes, layouts):
        if varied():
            return draw(placed(draw(contents(shape, draw(st.sampled_from(dtypes)))), layouts))
        return Placed(draw(float32_values(shape)))

    if varied():
        kshape = tuple(draw(st.sampled_from(KERNEL_EXTENTS)) for _ in range(draw(st.sampled_from(NDIMS))))
    else:
        kshape = tuple(draw(st.sampled_from([1, 3, 3, 5])) for _ in range(3))
    kernel = array(kshape, INPUT_DTYPES, READ_LAYOUTS)
    if draw(st.integers(0, 40)) == 0:  # an extent of 2**31 or more, without the memory
        kernel = Placed(np.ones(1, f32), lambda s: np.broadcast_to(s.reshape(()), (2**31 + 1, 1, 1)))

    if varied():  # any extents, among them zero and shorter than the kernel
        shape = tuple(draw(st.integers(0, 8)) for _ in range(draw(st.sampled_from(NDIMS))))
    else:  # at least as long as the kernel
        shape = tuple(k + draw(st.integers(0, 6)) for k in kshape[:3]) + (1,) * (3 - len(kshape))
    inp = array(shape, INPUT_DTYPES, READ_LAYOUTS)

    n = int(np.prod(shape))
    out_shape = shape
    if varied():  # another size or shape
        count = max(0, n + draw(st.sampled_from([0, 3, -1])))
        out_shape = draw(
            st.sampled_from([shape if count == n else (count,), (count,), (1, count), (count, 1, 1, 1)])
        )
    out = array(out_shape, OUTPUT_DTYPES, OUTPUT_LAYOUTS)

    args = [inp, out, kernel]
    if draw(st.integers(0, 20)) == 0:
        args[draw(st.integers(0, 2))] = Placed(draw(st.sampled_from(UNCONVERTIBLE)))
    return kind, args, draw(st.booleans())


@settings(PROPERTY, max_examples=1000)
@given(moving_calls())
def test_moving_filters_match_the_reference_or_refuse(drawn):
    kind, placed_args, as_errors = drawn
    args = [p.arg for p in placed_args]
    before = [p.snapshot() for p in placed_args]
    conv = conversion_of(args, as_errors)
    errors = moving_refusals(args, conv)

    raised = call(getattr(tarvex, kind), args, as_errors)

    inp, out, kernel = placed_args
    assert identical(inp.snapshot(), before[0]) and identical(kernel.snapshot(), before[2])
    if raised is not None or errors:
        expect_refusal(errors, kind, raised)
        assert identical(out.snapshot(), before[1])
        return
    # accepted: the first input-size elements of the output, in its memory order,
    # hold the reference's results; nothing else in its memory changed
    volume, kernel_values = conv[0], conv[2]
    expected = before[1].copy()
    target = np.asarray(out.recipe(expected))
    results = target.reshape(-1).copy()
    n = volume.size
    results[:n] = moving(kind, volume, kernel_values, results[:n].reshape(volume.shape)).ravel()
    np.copyto(target, results.reshape(target.shape))
    writes = all(np.array(volume.shape) >= np.array(kernel_values.shape))
    event("accepted, writes the interior" if writes else "accepted, writes nothing")
    assert identical(canonical(out, out.storage), canonical(out, expected))


@st.composite
def shared_buffers(draw):
    """Input, output and kernel as pieces of one float32 buffer, overlapping or not."""
    kind = draw(st.sampled_from(["average", "variance"]))
    shape = tuple(draw(st.integers(1, 6)) for _ in range(3))
    kshape = tuple(draw(st.sampled_from([1, 3, 3, 5])) for _ in range(3))
    n, m = int(np.prod(shape)), int(np.prod(kshape))
    size = n + m + draw(st.integers(0, 2 * n))
    offsets = [draw(st.integers(0, size - k)) for k in (n, n, m)]
    if draw(st.booleans()):
        offsets[1] = offsets[0]  # in place
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    buffer = rng.uniform(0.5, 1.5, size).astype(f32)
    for i, v in draw(st.lists(st.tuples(st.integers(0, size - 1), st.sampled_from(SPECIAL)), max_size=2)):
        buffer[i] = v
    return kind, shape, kshape, offsets, buffer


@settings(PROPERTY, max_examples=200)
@given(shared_buffers())
def test_arrays_sharing_memory_follow_the_sweep_order(drawn):
    kind, shape, kshape, (i, o, k), buffer = drawn
    n, m = int(np.prod(shape)), int(np.prod(kshape))
    expected = moving_sequential(kind, buffer.copy(), shape, kshape, i, o, k)
    with np.errstate(all="ignore"):
        getattr(tarvex, kind)(
            buffer[i : i + n].reshape(shape),
            buffer[o : o + n].reshape(shape),
            buffer[k : k + m].reshape(kshape),
        )
    assert same_bits_or_nan(buffer, expected)


# ---------------------------------------------------------------- hessian

READ = (0, 3, 4, 6, 7, 8)
UPPER = {1: 3, 2: 6, 5: 7}  # never read; the plain call passes the mirror entry
OUTPUTS = tuple(range(9, 21))
ENTRY = {0: (0, 0), 3: (1, 0), 4: (1, 1), 6: (2, 0), 7: (2, 1), 8: (2, 2)}


@st.composite
def symmetric_volumes(draw):
    """The six read entries (float32 volumes of one shape) of symmetric matrices
    of a drawn family, with a few entries replaced by special values."""
    shape = tuple(draw(st.integers(0, 5)) for _ in range(3))
    n = int(np.prod(shape))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    family = draw(
        st.sampled_from(
            ["random", "rank one", "repeated", "triple", "diagonal", "mixed scales", "subnormal", "huge"]
        )
    )
    g = rng.standard_normal((n, 3, 3))
    q, _ = np.linalg.qr(g)
    u = rng.standard_normal((n, 3))
    m = {
        "random": g,
        "rank one": u[:, :, None] * u[:, None, :],
        "repeated": q @ np.diag([2.0, 2.0, -1.0]) @ np.swapaxes(q, 1, 2),
        "triple": np.broadcast_to(np.eye(3) * rng.standard_normal(), (n, 3, 3)),
        "diagonal": g * np.eye(3),
        "mixed scales": g * 10.0 ** rng.uniform(-8, 8, (n, 1, 1)),
        "subnormal": g * 1e-42,
        "huge": g * 1e37,
    }[family]
    m = (m + np.swapaxes(m, 1, 2)) / 2
    entries = {a: np.ascontiguousarray(m[:, r, c].astype(f32).reshape(shape)) for a, (r, c) in ENTRY.items()}
    if n:
        for voxel, a, v in draw(
            st.lists(
                st.tuples(st.integers(0, n - 1), st.sampled_from(READ), st.sampled_from(SPECIAL)), max_size=3
            )
        ):
            entries[a].reshape(-1)[voxel] = v
    return entries


def matrices_of(entries):
    """The double matrices the module decomposes (lower triangle mirrored)."""
    h = np.zeros(entries[0].shape + (3, 3))
    for a, (r, c) in ENTRY.items():
        h[..., r, c] = h[..., c, r] = entries[a]
    return h.reshape(-1, 3, 3)


def plain_call(entries, shape):
    args = [entries[a] if a in ENTRY else entries[UPPER[a]] for a in range(9)]
    outputs = [np.full(shape, GUARD, f32) for _ in OUTPUTS]
    assert tarvex.hessian(*[np.ascontiguousarray(a).reshape(shape) for a in args], *outputs) is None
    return np.array(outputs).reshape(12, int(np.prod(shape)))


def check_against_lapack(h, out):
    """Eigenvalues within the float32 narrowing of LAPACK's, largest first;
    eigenvectors of unit length that satisfy H v = λ v."""
    expected, _ = np.linalg.eigh(h)
    expected = expected[:, ::-1].T  # largest first
    scale = np.abs(expected).max(axis=0)
    top = float(F32.max)
    lam = out[:3].astype(np.float64)
    with np.errstate(all="ignore"):  # eigenvalues beyond float32 narrow to ±inf
        ulp = np.spacing(np.abs(np.clip(expected, -top, top)).astype(f32)).astype(np.float64)
        error = np.abs(np.clip(lam, -top, top) - np.clip(expected, -top, top))
    assert (error <= ulp + 1e-12 * scale).all(), (h[(error > ulp + 1e-12 * scale).any(0)], lam)
    assert (lam[0] >= lam[1]).all() and (lam[1] >= lam[2]).all()
    for e in range(3):
        v = out[3 + 3 * e : 6 + 3 * e].astype(np.float64).T
        assert (np.abs(np.linalg.norm(v, axis=1) - 1) <= 1e-6).all()
        residual = np.einsum("nij,nj->ni", h, v) - expected[e][:, None] * v
        assert (np.linalg.norm(residual, axis=1) <= 1e-6 * scale + 1e-300).all()


READ_VARIANTS = [
    "float64",
    ">f4",
    "list",
    "offset",
    "misaligned",
    "flat",
    "longer",
    "fortran",
    "strided",
    "transposed",
    "readonly",
    "short",
    "unconvertible",
]
FIRST_VARIANTS = [
    "float64",
    ">f4",
    "list",
    "offset",
    "misaligned",
    "fortran",
    "strided",
    "transposed",
    "readonly",
    "reshaped",
    "2-D",
    "4-D",
    "unconvertible",
]
UPPER_VARIANTS = ["junk", "text", "empty", "strided", "readonly", "unconvertible"]
OUTPUT_VARIANTS = [
    "offset",
    "misaligned",
    "flat",
    "longer",
    "other shape",
    "subclass",
    "fortran",
    "strided",
    "reversed",
    "transposed",
    "readonly",
    "short",
    "float64",
    ">f4",
    "int32",
    "list",
    "alias",
]


@st.composite
def variant(draw, index, values, placed_args):
    """Argument `index` of a variant of the plain call whose value is `values`."""
    n = values.size
    choices = (
        FIRST_VARIANTS
        if index == 0
        else READ_VARIANTS
        if index in ENTRY
        else UPPER_VARIANTS
        if index in UPPER
        else OUTPUT_VARIANTS
    )
    kind = draw(st.sampled_from(choices))
    rng = np.random.default_rng(index)
    if kind == "unconvertible":
        return Placed(draw(st.sampled_from(UNCONVERTIBLE)))
    if kind in ("float64", ">f4", "int32"):  # the value kept exactly, but for "int32"
        return Placed(values.astype(kind))
    if kind == "list":
        return Placed(values.tolist())
    if kind == "alias":  # an input array passed again as this output, as one output only
        free = [a for a in range(9) if all(placed_args[k] is not placed_args[a] for k in OUTPUTS)]
        return placed_args[draw(st.sampled_from(free))]
    if kind in ("flat", "longer", "short", "other shape", "reshaped", "2-D", "4-D"):
        count = n + {"longer": 3, "short": -1}.get(kind, 0)
        flat = np.full(max(count, 0), GUARD, f32)
        flat[: min(n, count)] = values.reshape(-1)[:count]
        new_shape = {
            "other shape": (1, count),
            "reshaped": (count, 1, 1),
            "2-D": (1, count),
            "4-D": (count, 1, 1, 1),
        }.get(kind, (flat.size,))
        return Placed(flat.reshape(new_shape))
    if kind == "junk":
        return Placed(rng.standard_normal(rng.integers(0, 3, 2)).astype(f32))
    if kind == "text":
        return Placed("7")
    if kind == "empty":
        return Placed(np.zeros((0, 2), f32))
    return draw(placed(values, [kind]))


@st.composite
def hessian_calls(draw):
    entries = draw(symmetric_volumes())
    changes = draw(st.lists(st.integers(0, 20), unique=True, max_size=3))
    return entries, changes, draw(st.data()), draw(st.booleans())


@settings(PROPERTY, max_examples=500)
@given(hessian_calls())
def test_hessian_matches_lapack_and_every_variant_matches_or_refuses(drawn):
    entries, changes, data, as_errors = drawn
    shape = entries[0].shape
    plain = plain_call(entries, shape)

    # finite voxels against LAPACK; each voxel's results depend on that voxel alone
    h = matrices_of(entries)
    finite = np.isfinite(h).all(axis=(1, 2))
    check_against_lapack(h[finite], plain[:, finite])
    alone = plain_call({a: v.reshape(-1)[finite] for a, v in entries.items()}, (int(finite.sum()), 1, 1))
    assert same_bits_or_nan(alone, plain[:, finite])

    # the variant: plain arguments but for the changed ones
    values = [
        entries[a] if a in ENTRY else entries[UPPER[a]] if a in UPPER else np.full(shape, GUARD, f32)
        for a in range(21)
    ]
    placed_args = [Placed(v.copy()) for v in values]
    for index in sorted(changes):
        placed_args[index] = data.draw(variant(index, values[index], placed_args), label=f"arg{index}")
    args = [p.arg for p in placed_args]
    storages = {id(p.storage): p for p in placed_args}
    before = {key: p.snapshot() for key, p in storages.items()}

    conv = conversion_of(args, as_errors)
    errors = set()
    if any(c is None for c in conv):
        errors = {TypeError, "incompatible"}
    else:
        n = conv[0].size
        if conv[0].ndim != 3:
            errors.add(ValueError)
        for a in READ + OUTPUTS:
            if conv[a].size < n:
                errors.add(ValueError)
        for a in OUTPUTS:
            if not from_callers_memory(args[a]):
                errors.add(TypeError)
            if not conv[a].flags.writeable or not conv[a].flags.c_contiguous:
                errors.add(ValueError)

    raised = call(tarvex.hessian, args, as_errors)

    if raised is not None or errors:
        expect_refusal(errors, "hessian", raised)
        assert all(identical(p.snapshot(), before[key]) for key, p in storages.items())
        return
    # accepted: output k holds the plain call's results in its first N elements,
    # written into whatever memory it shares (an input it aliases included)
    expected = {key: s.copy() if isinstance(s, np.ndarray) else s for key, s in before.items()}
    n = plain.shape[1]
    for k in OUTPUTS:
        target = np.asarray(placed_args[k].recipe(expected[id(placed_args[k].storage)]))
        flat = target.reshape(-1).copy()
        flat[:n] = plain[k - 9]
        np.copyto(target, flat.reshape(target.shape))
    event("variant accepted")
    for key, p in storages.items():
        if isinstance(p.storage, np.ndarray):
            assert identical(canonical(p, p.storage), canonical(p, expected[key])), p
        else:
            assert identical(p.snapshot(), expected[key]), p
