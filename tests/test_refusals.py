"""Arguments that would make a filter read or write outside the arrays it was
given, or write results nobody gets back, are refused before anything is written."""

import numpy as np
import pytest

import tarvex

pytestmark = [pytest.mark.portable]

f32 = np.float32
SENTINEL = f32(-7.25)


def volume(shape=(5, 5, 5)):
    return np.arange(np.prod(shape), dtype=f32).reshape(shape)


def output(shape=(5, 5, 5)):
    return np.full(shape, SENTINEL, f32)


KERNEL = np.ones((3, 3, 3), f32)


def readonly_output():
    return np.frombuffer(np.full(125, SENTINEL, f32).tobytes(), f32).reshape(5, 5, 5)


# (case, input, output, kernel, exception, message)
CASES = [
    (
        "2-D input",
        volume((5, 5)),
        output(),
        KERNEL,
        ValueError,
        "arg0 (input volume) must be a 3-dimensional array, but it has 2 dimension(s), shape (5, 5)",
    ),
    (
        "number as input",
        3.0,
        output(),
        KERNEL,
        ValueError,
        "arg0 (input volume) must be a 3-dimensional array, but it has 0 dimension(s)",
    ),
    (
        "4-D kernel",
        volume(),
        output(),
        np.ones((1, 3, 3, 3), f32),
        ValueError,
        "arg2 (kernel) must be a 3-dimensional array",
    ),
    (
        "even kernel",
        volume(),
        output(),
        np.ones((3, 2, 3), f32),
        ValueError,
        "arg2 (kernel) must have odd extents below 2**31 (1, 3, 5, ...) so that it is centred "
        "on each voxel, but its shape is (3, 2, 3)",
    ),
    (
        "empty kernel",
        volume(),
        output(),
        np.ones((3, 0, 3), f32),
        ValueError,
        "arg2 (kernel) must have odd extents",
    ),
    (
        "huge kernel",
        volume(),
        output(),
        np.broadcast_to(f32(1), (2**31 + 1, 1, 1)),
        ValueError,
        "arg2 (kernel) must have odd extents below 2**31",
    ),
    (
        "small output",
        volume(),
        np.full(124, SENTINEL, f32),
        KERNEL,
        ValueError,
        "arg1 (output volume) holds 124 elements (shape (124,)), fewer than the 125",
    ),
    (
        "read-only output",
        volume(),
        readonly_output(),
        KERNEL,
        ValueError,
        "arg1 (output volume) is read-only",
    ),
    (
        "sliced output",
        volume(),
        output((5, 5, 10))[:, :, ::2],
        KERNEL,
        ValueError,
        "arg1 (output volume) must be C-contiguous",
    ),
    (
        "Fortran float32 output",
        volume(),
        np.asfortranarray(output()),
        KERNEL,
        ValueError,
        "arg1 (output volume) must be C-contiguous",
    ),
    (
        "float64 output",
        volume(),
        output().astype(np.float64),
        KERNEL,
        TypeError,
        "arg1 (output volume) must be a numpy.ndarray of dtype float32 in native byte order",
    ),
    (
        "byte-swapped output",
        volume(),
        output().astype(">f4"),
        KERNEL,
        TypeError,
        "arg1 (output volume) must be a numpy.ndarray of dtype float32",
    ),
    (
        "list output",
        volume(),
        output().tolist(),
        KERNEL,
        TypeError,
        "would have received the results and been discarded",
    ),
    (
        "integer output",
        volume(),
        np.zeros((5, 5, 5), np.int32),
        KERNEL,
        TypeError,
        "allocate it with dtype=numpy.float32",
    ),
]


@pytest.mark.parametrize("name", ["average", "variance"])
@pytest.mark.parametrize("case, data, out, kernel, error, message", CASES, ids=[c[0] for c in CASES])
def test_refused_before_anything_is_written(name, case, data, out, kernel, error, message):
    before = np.array(out, copy=True)
    with pytest.raises(error) as raised:
        getattr(tarvex, name)(data, out, kernel)
    text = str(raised.value)
    assert text.startswith(f"{name}(): arg") and message in text
    assert np.array_equal(np.asarray(out), before)


def test_messages_say_how_to_fix_it():
    fixes = {
        "2-D input": "numpy.reshape",
        "sliced input": "numpy.ascontiguousarray",
        "even kernel": "odd extents",
        "small output": "numpy.zeros_like(input, dtype=numpy.float32)",
        "read-only output": "writable",
        "float64 output": "dtype=numpy.float32",
    }
    for case, data, out, kernel, error, _ in CASES:
        if case in fixes:
            with pytest.raises(error, match=fixes[case].replace("(", r"\(").replace(")", r"\)")):
                tarvex.average(data, out, kernel)


def test_output_passed_only_through_the_argument_tuple_is_accepted():
    args = (volume(), output(), KERNEL)
    tarvex.average(*args)  # the tuple is the only other holder of the output
    assert args[1][2, 2, 2] == f32(62)


# One refusal of each kind, word for word: the function, the argument and its
# role, what was expected, what was given, and how to fix it.
FULL_MESSAGES = [
    (
        lambda: tarvex.average(volume((5, 5)), output(), KERNEL),
        ValueError,
        "average(): arg0 (input volume) must be a 3-dimensional array, but it has 2 dimension(s), "
        "shape (5, 5); reshape it to 3 dimensions, e.g. with numpy.reshape or numpy.atleast_3d",
    ),
    (
        lambda: tarvex.variance(volume(), output((5, 5, 10))[:, :, ::2], KERNEL),
        ValueError,
        "variance(): arg1 (output volume) must be C-contiguous (row-major without gaps), but its "
        "float32 array of shape (5, 5, 5) has byte strides (200, 40, 8), a strided or "
        "Fortran-ordered view; pass numpy.ascontiguousarray(...) of it",
    ),
    (
        lambda: tarvex.average(volume(), output(), np.ones((3, 2, 3), f32)),
        ValueError,
        "average(): arg2 (kernel) must have odd extents below 2**31 (1, 3, 5, ...) so that it is "
        "centred on each voxel, but its shape is (3, 2, 3); pad or crop it to odd extents",
    ),
    (
        lambda: tarvex.average(volume(), output((124,)), KERNEL),
        ValueError,
        "average(): arg1 (output volume) holds 124 elements (shape (124,)), fewer than the 125 of "
        "the input volume; allocate it with the same shape, e.g. "
        "numpy.zeros_like(input, dtype=numpy.float32)",
    ),
    (
        lambda: tarvex.variance(volume(), readonly_output(), KERNEL),
        ValueError,
        "variance(): arg1 (output volume) is read-only, so the results cannot be written into it; "
        "pass a writable array, e.g. a copy made with numpy.array(...)",
    ),
    (
        lambda: tarvex.average(volume(), np.zeros((5, 5, 5)), KERNEL),
        TypeError,
        "average(): arg1 (output volume) must be a numpy.ndarray of dtype float32 in native byte "
        "order, so that the results are written into it; the object passed had to be converted to "
        "a temporary copy, which would have received the results and been discarded; allocate it "
        "with dtype=numpy.float32, e.g. numpy.zeros(shape, dtype=numpy.float32)",
    ),
    (
        lambda: tarvex.hessian(*[volume()] * 9, output((3,)), *[output() for _ in range(11)]),
        ValueError,
        "hessian(): arg9 (largest eigenvalue) holds 3 elements (shape (3,)), fewer than the 125 of "
        "arg0; allocate it with the same shape, e.g. numpy.zeros_like(arg0, dtype=numpy.float32)",
    ),
]


@pytest.mark.parametrize("call, error, message", FULL_MESSAGES)
def test_one_full_message_per_kind(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == message
