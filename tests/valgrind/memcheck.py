"""A short run of all three functions, for valgrind's memcheck: good calls over
the sweep's edge cases (partial vector blocks, rows at the volume's very end,
overlapping arrays, conversions) and every kind of refused call. Exits non-zero
if a result differs from the reference or a refusal does not happen. valgrind
emulates no AVX-512, so the automatic choice must fall back to the AVX2 sweep
here (a pinned build takes its own), and the scalar one for the overlapping
arrays.

    PYTHONMALLOC=malloc valgrind --tool=memcheck --error-exitcode=99 \\
        --suppressions=tests/valgrind/python.supp python tests/valgrind/memcheck.py
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import tarvex  # noqa: E402
from reference import moving, moving_sequential, same_bits  # noqa: E402

f32 = np.float32
rng = np.random.default_rng(11)
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def refused(function, args, error, outputs):
    """True if the call raises `error` and leaves args[outputs] as they were."""
    before = [np.array(a, copy=True) for a in args[outputs]]
    try:
        function(*args)
    except error:
        return all(np.array_equal(b, np.asarray(a)) for b, a in zip(before, args[outputs]))
    except Exception as other:
        return f"raised {other!r}"
    return False


# ---- moving filters: rows no vector width divides, thin volumes, conversions
MOVING = [
    ((5, 6, 37), (3, 3, 3)),
    ((3, 4, 300), (3, 3, 3)),
    ((1, 1, 5), (1, 1, 3)),
    ((2, 300, 17), (1, 3, 3)),
    ((9, 10, 11), (3, 5, 1)),
    ((4, 5, 23), (1, 1, 7)),
    ((3, 3, 3), (5, 5, 5)),  # kernel longer than the volume
    ((0, 4, 4), (1, 1, 1)),
]
for kind, function in [("average", tarvex.average), ("variance", tarvex.variance)]:
    for shape, kshape in MOVING:
        volume = rng.standard_normal(shape).astype(f32)
        kernel = rng.uniform(-1, 2, kshape).astype(f32)
        expected = moving(kind, volume, kernel, np.full(shape, -7.25, f32))
        for given, weights in [
            (volume, kernel),
            (volume.astype(np.float64), kernel.tolist()),
            (volume.astype(">f4"), np.asfortranarray(kernel[:1, :1, :1])),
        ]:
            out = np.full(shape, -7.25, f32)
            function(given, out, weights)
            check(
                same_bits(out, moving(kind, volume, weights, np.full(shape, -7.25, f32))),
                f"{kind} {shape} {kshape} {given.dtype.str}",
            )
        flat = np.full(volume.size + 5, -7.25, f32)  # a longer flat output
        function(volume, flat, kernel)
        check(same_bits(flat[: volume.size], expected.ravel()), f"{kind} flat output")

    # arrays sharing one buffer: in place, output inside input, kernel overwritten
    for inp, out, ker in [(0, 0, 800), (0, 7, 900), (0, 800, 1100)]:
        buffer = rng.uniform(0.5, 1.5, 2000).astype(f32)
        shape, kshape = (4, 5, 40), (3, 3, 3)
        expected = moving_sequential(kind, buffer.copy(), shape, kshape, inp, out, ker)
        function(
            buffer[inp : inp + 800].reshape(shape),
            buffer[out : out + 800].reshape(shape),
            buffer[ker : ker + 27].reshape(kshape),
        )
        check(same_bits(buffer, expected), f"{kind} shared buffer {inp} {out} {ker}")

    volume, out, kernel = np.ones((5, 5, 5), f32), np.zeros((5, 5, 5), f32), np.ones((3, 3, 3), f32)
    readonly = np.frombuffer(np.zeros(125, f32).tobytes(), f32).reshape(5, 5, 5)
    for args, error in [
        ((volume[0], out, kernel), ValueError),
        ((volume, out, np.ones((3, 2, 3), f32)), ValueError),
        ((volume, out, np.broadcast_to(f32(1), (2**31 + 1, 1, 1))), ValueError),
        ((volume, np.zeros(124, f32), kernel), ValueError),
        ((volume, readonly, kernel), ValueError),
        ((volume, np.asfortranarray(np.zeros((5, 5, 5), f32)), kernel), ValueError),
        ((volume, np.zeros((5, 5, 5)), kernel), TypeError),
        ((volume, np.zeros((5, 5, 5), ">f4"), kernel), TypeError),
        ((volume, out.tolist(), kernel), TypeError),
        (("abc", out, kernel), TypeError),
        ((volume, out), TypeError),
    ]:
        result = refused(function, args, error, slice(1, 2))
        check(result is True, f"{kind} refusal {error.__name__}: {result}")

    # Inputs in another memory order are read from a C-ordered copy.
    values = rng.standard_normal((6, 7, 8)).astype(f32)
    weights = rng.standard_normal((3, 1, 5)).astype(f32)
    expected, got = np.zeros_like(values), np.zeros_like(values)
    function(values, expected, weights)
    reversed_weights = weights[:, :, ::-1].copy()[:, :, ::-1]  # the same values, a negative stride
    function(np.asfortranarray(values), got, reversed_weights)
    check(same_bits(got, expected), f"{kind} of strided inputs")

# ---- hessian: flat and longer arrays, an input passed as an output, refusals
m = rng.standard_normal((3, 3, 4, 5, 6)).astype(f32)
m = m + m.transpose(1, 0, 2, 3, 4)
inputs = [np.ascontiguousarray(m[max(r, c), min(r, c)]) for r in range(3) for c in range(3)]
outputs = [np.full((4, 5, 6), -7.25, f32) for _ in range(12)]
tarvex.hessian(*inputs, *outputs)
lam = np.array(outputs[:3])
check((lam[0] >= lam[1]).all() and (lam[1] >= lam[2]).all(), "hessian order")
lapack = np.linalg.eigvalsh(m.transpose(2, 3, 4, 0, 1).astype(np.float64))[..., ::-1]
check(np.allclose(lam.transpose(1, 2, 3, 0), lapack, rtol=1e-5, atol=1e-5), "hessian values")

longer = [np.full(125, -7.25, f32) for _ in range(12)]
tarvex.hessian(*inputs[:1], *[a.ravel() for a in inputs[1:]], *longer)
check(same_bits(np.array(longer)[:, :120], np.array(outputs).reshape(12, 120)), "hessian flat")
check((np.array(longer)[:, 120:] == f32(-7.25)).all(), "hessian past N")

aliased = [a.copy() for a in inputs]
alias_outputs = [np.full((4, 5, 6), -7.25, f32) for _ in range(12)]
alias_outputs[0], alias_outputs[11] = aliased[0], aliased[8]
tarvex.hessian(*aliased, *alias_outputs)
check(same_bits(np.array(alias_outputs), np.array(outputs)), "hessian aliased")


def hessian_with(index, replacement):
    args = list(inputs) + [np.full((4, 5, 6), -7.25, f32) for _ in range(12)]
    args[index] = replacement
    return args


readonly = np.zeros((4, 5, 6), f32)
readonly.flags.writeable = False
for args, error in [
    (hessian_with(0, inputs[0][0]), ValueError),
    (hessian_with(3, inputs[3].ravel()[:-1].copy()), ValueError),
    (hessian_with(11, np.zeros(119, f32)), ValueError),
    (hessian_with(15, readonly), ValueError),
    (hessian_with(20, np.zeros((4, 5, 6))), TypeError),
    (hessian_with(12, np.zeros((4, 5, 6), ">f4")), TypeError),
    (hessian_with(9, np.zeros((4, 5, 6)).tolist()), TypeError),
    (hessian_with(5, "abc"), TypeError),
    (inputs, TypeError),
]:
    result = refused(tarvex.hessian, args, error, slice(9, None))
    check(result is True, f"hessian refusal {error.__name__}: {result}")

args = hessian_with(7, np.asfortranarray(inputs[7]))
tarvex.hessian(*args)
check(all(same_bits(a, b) for a, b in zip(args[9:], outputs)), "hessian of a Fortran-ordered input")


# ---- the engine of tarvex_dask, where it is installed: the lane solver's short
# last pack and a voxel it leaves to Eigen, and the moving filters
# Loaded by itself: the package would import dask, which under LeakSanitizer's
# full stacks takes many minutes.
def engine_module():
    import importlib.machinery
    import importlib.util

    package = importlib.util.find_spec("tarvex_dask")
    found = [
        os.path.join(folder, name)
        for folder in (package.submodule_search_locations if package else [])
        for name in os.listdir(folder)
        if name.startswith("_engine.") and name.endswith(".so")
    ]
    if not found:
        return None
    loader = importlib.machinery.ExtensionFileLoader("tarvex_dask._engine", found[0])
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


_engine = engine_module()
if _engine is not None:
    lower = [inputs[a].ravel()[:37].copy() for a in (0, 3, 4, 6, 7, 8)]
    lower[2][5] = np.nan
    reference = [np.full((1, 1, 37), -7.25, f32) for _ in range(12)]
    h = [
        e.reshape(1, 1, 37)
        for e in (lower[0], lower[1], lower[3], lower[1], lower[2], lower[4], lower[3], lower[4], lower[5])
    ]
    tarvex.hessian(*h, *reference)
    for kept in (12, 3):
        lanes = [np.full(37, -7.25, f32) for _ in range(kept)]
        _engine.hessian(lower, lanes, "automatic")
        check(
            all(same_bits(a, b.ravel()) for a, b in zip(lanes, reference)), f"engine hessian, {kept} outputs"
        )
    volume = rng.standard_normal((5, 6, 37)).astype(f32)
    kernel = rng.uniform(-1, 2, (3, 3, 3)).astype(f32)
    for kind in ("average", "variance"):
        ours, theirs = np.full_like(volume, -7.25), np.full_like(volume, -7.25)
        getattr(_engine, kind)(volume, ours, kernel)
        getattr(tarvex, kind)(volume, theirs, kernel)
        check(same_bits(ours, theirs), f"engine {kind}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("memcheck script: all results and refusals as expected")
