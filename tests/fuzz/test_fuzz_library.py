"""Every public function of tarvex_dask given any values on a tiny volume:
it returns float32 results of the volume's shape, finite where the volume is
and its widths are sound (NaN only where documented: outside the mask, and
the best scale where no scale responds), or refuses in one line that names
it. Each example draws every argument sound but at most one, so that the
calls that compute are as many as those refused; the widths drawn are
bounded, so that no example computes for long."""

import math
import warnings

import dask
import dask.array as da
import numpy as np
import pytest
from doors import FUZZ, library_call
from hypothesis import given, settings
from hypothesis import strategies as st

import tarvex_dask
from tarvex_dask import WidthWarning
from tarvex_dask.entries import MODES
from tarvex_dask.layout import ORIENTATION_MEASURES

pytestmark = [pytest.mark.pipeline]

SHAPE = (6, 7, 8)
JUNK = st.sampled_from([None, "1.5", True, [], (1.0, 2.0), {"a": 1}, np.array([1.0, 2.0])])
WIDTH = st.floats(0.05, 12.0)
ABSURD = st.sampled_from([0.0, -1.0, math.nan, math.inf, -math.inf, 1e-300, 1e300, 1e6, 2**20 + 1.0])
SOUND_PER_AXIS = st.one_of(WIDTH, st.tuples(WIDTH, WIDTH, WIDTH))
WRONG_PER_AXIS = st.one_of(ABSURD, st.tuples(WIDTH, ABSURD, WIDTH), st.lists(WIDTH, max_size=4), JUNK)
SOUND_SPACING = st.one_of(
    st.none(), st.floats(1e-3, 10.0), st.tuples(st.floats(1e-3, 10.0), st.floats(0.1, 10.0), WIDTH)
)
WRONG_SPACING = st.one_of(
    st.sampled_from([0.0, -1.0, math.nan, math.inf, 1e-13, 1e13, 1e-300, (1.0, 0.0, 1.0), (1.0, 1e12, 1.0)]),
    JUNK,
)
SOUND_NUMBER = st.floats(0.01, 5.0)
WRONG_NUMBER = st.one_of(st.sampled_from([0.0, -1.0, math.nan, math.inf, -math.inf]), JUNK)
WRONG_FLAG = st.one_of(JUNK, st.sampled_from([0, 1, "no", np.float32(1)]))
SOUND_DTYPE = st.sampled_from(["float32", "float64", "int16", "uint8", "bool"])
WRONG_DTYPE = st.sampled_from(["complex64", "U1"])


def array(dtype, shape=SHAPE, seed=0):
    values = np.random.default_rng(seed).random(shape)
    return values.astype(dtype) if dtype != "U1" else np.full(shape, "1")


def volumes(dtypes):
    """A 6x7x8 volume of one of `dtypes`, NumPy or dask."""
    shaped = st.tuples(dtypes, st.integers(0, 3)).map(lambda d: array(*d[:1], SHAPE, d[1]))
    chunked = st.tuples(shaped, st.sampled_from([3, 4, -1])).map(lambda v: da.from_array(v[0], chunks=v[1]))
    return st.one_of(shaped, chunked)


WRONG_VOLUME = st.one_of(volumes(WRONG_DTYPE), JUNK, st.just(np.ones(SHAPE[:2], np.float32)))


def drawn(data, arguments):
    """The arguments, each from its (sound, wrong) strategies: all sound, or
    all but one that is wrong, half the time each."""
    names = list(arguments)
    wrong = data.draw(st.one_of(st.none(), st.sampled_from(names)), label="wrong")
    return {n: data.draw(arguments[n][n == wrong], label=n) for n in names}


def outputs(result):
    """The arrays a call returned, computed."""
    if isinstance(result, dict):
        result = list(result.values())
    arrays = list(result) if isinstance(result, (tuple, list)) else [result]
    return dask.compute(*arrays, scheduler="synchronous")


def sound(volume, got, warned, outside=None):
    """Float32 of the volume's shape; finite where the volume is and no width
    was warned of, but NaN outside the mask."""
    shape = np.shape(volume)
    for values in got:
        assert values.dtype == np.float32 and values.shape == shape
        if outside is not None:
            assert np.isnan(values[outside]).all()
        if not warned:
            inside = np.ones(shape, bool) if outside is None else ~outside
            assert np.isfinite(values[inside]).all()


def called(name, call):
    """library_call's answer and whether the call warned of a width, in one line naming it."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = library_call(name, call)
    for w in caught:
        assert issubclass(w.category, WidthWarning), str(w.message)
        assert str(w.message).startswith(f"tarvex_dask.{name}(): ") and "\n" not in str(w.message)
    return result, bool(caught)


ENTRIES = {
    "volume": (volumes(SOUND_DTYPE), WRONG_VOLUME),
    "sigma": (SOUND_PER_AXIS, WRONG_PER_AXIS),
    "truncate": (st.floats(0.0, 6.0), st.one_of(st.sampled_from([-1.0, math.nan, math.inf, 1e7]), JUNK)),
    "mode": (st.sampled_from(MODES), st.one_of(st.sampled_from(["edge", "", 3]), JUNK)),
    "spacing": (SOUND_SPACING, WRONG_SPACING),
}


# 300 examples.
@settings(FUZZ, max_examples=300)
@given(data=st.data())
def test_fuzz_hessian_entries(data):
    a = drawn(data, ENTRIES)
    entries, warned = called("hessian_entries", lambda: tarvex_dask.hessian_entries(**a))
    if entries is not None:
        sound(a["volume"], outputs(entries), warned)


NAMES = ["eigenvalues", "vectors", "vesselness", "tube", "sheet", "blob"]
INSIDE = np.random.default_rng(1).random(SHAPE) > 0.3
MEASURES = {
    **{name: ENTRIES[name] for name in ("volume", "mode", "truncate", "spacing")},
    "sigmas": (
        st.one_of(SOUND_PER_AXIS, st.lists(st.floats(0.5, 4.0), min_size=1, max_size=3)),
        st.one_of(WRONG_PER_AXIS, st.lists(WRONG_PER_AXIS, max_size=2)),
    ),
    "measures": (
        st.lists(st.sampled_from(NAMES), min_size=1, max_size=3),
        st.one_of(st.sampled_from([[], ["frangi"], "vesselness"]), JUNK),
    ),
    "normalize": (st.booleans(), WRONG_FLAG),
    "dark": (st.booleans(), WRONG_FLAG),
    "alpha": (SOUND_NUMBER, WRONG_NUMBER),
    "beta": (SOUND_NUMBER, WRONG_NUMBER),
    "c": (st.one_of(st.none(), SOUND_NUMBER), WRONG_NUMBER.filter(lambda c: c is not None)),
    "background": (
        st.sampled_from([{}, {"mask": INSIDE}, {"background_below": 0.3}]),
        st.sampled_from(
            [{"mask": INSIDE, "background_below": 0.3}, {"mask": INSIDE[:3]}, {"background_below": math.nan}]
        ),
    ),
}


# 300 examples.
@settings(FUZZ, max_examples=300)
@given(data=st.data())
def test_fuzz_hessian_measures(data):
    a = drawn(data, MEASURES)
    background = a.pop("background")
    results, warned = called("hessian_measures", lambda: tarvex_dask.hessian_measures(**a, **background))
    if results is None:
        return
    computed = dict(zip(results, outputs(results)))
    best = computed.pop("best_scale", None)
    outside = None
    if "mask" in background:
        outside = ~INSIDE
    elif "background_below" in background:
        outside = ~(np.asarray(a["volume"]) >= background["background_below"])
    sound(a["volume"], computed.values(), warned, outside)
    for name in ("vesselness", "tube", "sheet", "blob"):
        if name in computed:
            assert not (computed[name] < 0).any()
    if best is not None:
        # NaN where no scale responds: elsewhere one of the widths given.
        scales = a["sigmas"] if isinstance(a["sigmas"], list) else [a["sigmas"]]
        widths = {np.float32(np.atleast_1d(s)[0]) for s in scales}
        assert set(np.unique(best[np.isfinite(best)])) <= widths


ODD = st.sampled_from([1, 3, 5, 7, 9])
MOVING = {
    "volume": (volumes(SOUND_DTYPE), WRONG_VOLUME),
    "kernel": (
        st.tuples(ODD, ODD, ODD).map(lambda s: np.ones(s, np.float32)),
        st.one_of(
            st.tuples(st.integers(1, 4), st.integers(1, 4), st.integers(1, 4)).map(lambda s: np.ones(s)),
            st.sampled_from([np.ones((3, 3)), np.full((3, 3, 3), "a"), [[[1.0, 2.0], [3.0]]]]),
            JUNK,
        ),
    ),
    "initial": (
        st.sampled_from([None, np.zeros(SHAPE, np.float32)]),
        st.sampled_from([np.zeros((2, 2, 2)), np.full(SHAPE, "0"), "0"]),
    ),
}


# 300 examples.
@settings(FUZZ, max_examples=300)
@given(function=st.sampled_from(["average", "variance"]), data=st.data())
def test_fuzz_moving_filters(function, data):
    a = drawn(data, MOVING)
    result, warned = called(function, lambda: getattr(tarvex_dask, function)(**a))
    if result is not None:
        sound(a["volume"], outputs(result), warned)


EIGEN = {
    "shapes": (
        st.just([SHAPE] * 9),
        st.lists(st.sampled_from([(2, 7, 8), (), (6, 7)]), min_size=9, max_size=9),
    ),
    "dtype": (st.sampled_from(["float32", "float64", "int16", "bool"]), WRONG_DTYPE),
    "lazy": (st.booleans(), st.booleans()),
    "alpha": (SOUND_NUMBER, WRONG_NUMBER),
    "beta": (SOUND_NUMBER, WRONG_NUMBER),
    "c": (st.one_of(st.none(), SOUND_NUMBER), WRONG_NUMBER.filter(lambda c: c is not None)),
    "dark": (st.booleans(), WRONG_FLAG),
}


# 300 examples.
@settings(FUZZ, max_examples=300)
@given(function=st.sampled_from(["vesselness", "tube", "sheet", "blob", "hessian"]), data=st.data())
def test_fuzz_eigen_and_measures(function, data):
    a = drawn(data, EIGEN)
    arrays = [array(a["dtype"], shape, seed) for seed, shape in enumerate(a["shapes"])]
    if a["dtype"] == "float32":
        arrays = [v - np.float32(0.5) for v in arrays]
    if a["lazy"]:
        arrays = [da.from_array(v) for v in arrays]
    options = {k: a[k] for k in ("alpha", "beta", "c", "dark")}
    if function == "hessian":
        result, warned = called(function, lambda: tarvex_dask.hessian(*arrays))
    elif function == "vesselness":
        result, warned = called(function, lambda: tarvex_dask.vesselness(*arrays[:3], **options))
    else:
        result, warned = called(function, lambda: getattr(tarvex_dask, function)(*arrays[:3]))
    if result is not None:
        sound(arrays[0], outputs(result), warned)


ORIENTATION_NAMES = list(ORIENTATION_MEASURES)
ORIENTATION = {
    **{name: ENTRIES[name] for name in ("volume", "sigma", "mode", "truncate", "spacing")},
    "rhos": (
        st.one_of(SOUND_PER_AXIS, st.lists(st.floats(0.5, 4.0), min_size=1, max_size=3)),
        st.one_of(WRONG_PER_AXIS, st.just([])),
    ),
    "measures": (
        st.lists(st.sampled_from(ORIENTATION_NAMES), min_size=1, max_size=4).map(
            lambda m: m + ["tensor_eigenvalues"]
        ),
        st.one_of(st.sampled_from([[], ["vesselness"], "colours"]), JUNK),
    ),
    "weight": (
        st.sampled_from([None, "fractional_anisotropy", "layer_likeness", "fibre_likeness", "isotropy"]),
        st.one_of(st.sampled_from(["colour", "", "vesselness"]), st.sampled_from([1, True, ["isotropy"]])),
    ),
    "background": MEASURES["background"],
}
RANGES = {"inclination": (0, 90), "azimuth": (-180, 180), "fractional_anisotropy": (0, 1), "isotropy": (0, 1)}


# 300 examples.
@settings(FUZZ, max_examples=300)
@given(data=st.data())
def test_fuzz_orientation_measures(data):
    """float32 maps (the colour uint8, with its three channels last), finite
    wherever the tensor's largest eigenvalue is above 0 inside the mask, and
    every measure within its range."""
    a = drawn(data, ORIENTATION)
    background = a.pop("background")
    results, warned = called(
        "orientation_measures", lambda: tarvex_dask.orientation_measures(**a, **background)
    )
    if results is None:
        return
    computed = dict(zip(results, outputs(results)))
    shape = np.shape(a["volume"])
    outside = np.zeros(shape, bool)
    if "mask" in background:
        outside = ~INSIDE
    elif "background_below" in background:
        outside = ~(np.asarray(a["volume"]) >= background["background_below"])
    largest = [v for k, v in computed.items() if k.startswith("tensor_eigenvalue_largest")]
    for name, values in computed.items():
        if name.startswith("colour"):
            assert values.dtype == np.uint8 and values.shape == shape + (3,)
            assert not values[outside].any()
            continue
        assert values.dtype == np.float32 and values.shape == shape
        assert np.isnan(values[outside]).all()
        responding = ~outside & (largest[0] > 0)
        if not warned and not name.startswith("tensor_"):
            assert np.isfinite(values[responding]).all(), name
        low, high = RANGES.get(name.rsplit("_", 1)[0] if name[-1].isdigit() else name, (-np.inf, np.inf))
        finite = values[np.isfinite(values)]
        assert ((finite >= low - 1e-5) & (finite <= high + 1e-5)).all(), name


# 200 examples.
@settings(FUZZ, max_examples=200)
@given(data=st.data())
def test_fuzz_structure_tensor_and_distribution(data):
    a = drawn(data, {**ENTRIES, "rho": ENTRIES["sigma"]})
    entries, warned = called("structure_tensor", lambda: tarvex_dask.structure_tensor(**a))
    if entries is None:
        return
    computed = outputs(entries)
    sound(a["volume"], computed, warned)
    bins = data.draw(st.one_of(st.tuples(st.integers(1, 12), st.integers(1, 40)), JUNK), label="bins")
    found, _ = called(
        "orientation_distribution", lambda: tarvex_dask.orientation_distribution(computed[:3], bins=bins)
    )
    if found is not None:
        total = found["histogram"].sum()
        assert found["weight_sum"] == 0 or abs(total - 1) < 1e-9
