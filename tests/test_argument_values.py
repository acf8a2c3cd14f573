"""The values every public function takes: refused at the call in one line
that names it, or warned of where the call computes with them, and within
the bounds SciPy's bits all the same."""

import warnings

import dask.array as da
import numpy as np
import pytest

import tarvex_dask
from expected import gaussian_entries_in_memory, physical_entries
from reference import same_bits
from tarvex_dask import WidthWarning

pytestmark = [pytest.mark.pipeline]

f32 = np.float32
SHAPE = (6, 7, 8)


def volume():
    return np.random.default_rng(5).random(SHAPE, dtype=f32)


def planes(shape=SHAPE, value=-1.0):
    return [np.full(shape, value, f32) for _ in range(3)]


T = tarvex_dask
REFUSED = {
    # id: (function, call of a 6x7x8 volume, what the message says after the function's name)
    "spacing below a picometre in mm": (
        "hessian_entries",
        lambda v: T.hessian_entries(v, 1.0, spacing=1e-300),
        r"spacing must be from 1e-12 to 1e\+12 along every axis",
    ),
    "spacing beyond any scan": (
        "hessian_entries",
        lambda v: T.hessian_entries(v, 1.0, spacing=(1.0, 1e13, 1.0)),
        r"spacing must be from 1e-12 to 1e\+12 along every axis, in the unit of the widths, got",
    ),
    "spacing of the one call": (
        "hessian_measures",
        lambda v: T.hessian_measures(v, 1.0, spacing=(1.0, 1e-13, 1.0)),
        "spacing must be from 1e-12",
    ),
    "a width that is infinite in voxels": (
        "hessian_entries",
        lambda v: T.hessian_entries(v, 1e300, spacing=1e-12),
        "sigma is inf voxels along axis 0, whose kernel .* is beyond the 1048576 voxels",
    ),
    "a width beyond memory": (
        "hessian_entries",
        lambda v: T.hessian_entries(v, 1e6),
        r"sigma is 1e\+06 voxels along axis 0, whose kernel .* give a width of at most 262144 voxels",
    ),
    "a radius beyond memory by truncate": (
        "hessian_entries",
        lambda v: T.hessian_entries(v, (1.0, 1.0, 0.5), truncate=1e7),
        "sigma is 1 voxels along axis 0, whose kernel",
    ),
    "wider than the volume along every axis": (
        "hessian_entries",
        lambda v: T.hessian_entries(v, 9.0),
        r"sigma 9 is 9 voxels, wider than the volume \(6 x 7 x 8 voxels\) along every axis",
    ),
    "a dask volume's widths, before anything is computed": (
        "hessian_entries",
        lambda v: T.hessian_entries(da.from_array(v, chunks=3), (7.0, 8.0, 9.0)),
        "sigma 7,8,9 is 7,8,9 voxels, wider than the volume .* give at most 8 voxels along axis 2",
    ),
    "the one call's second scale wider than the volume": (
        "hessian_measures",
        lambda v: T.hessian_measures(v, [1.0, 1e4]),
        "each of sigmas 10000 is 10000 voxels, wider than the volume",
    ),
    "the one call's scale beyond memory": (
        "hessian_measures",
        lambda v: T.hessian_measures(v, [1.0, 1e6], measures=("eigenvalues",)),
        r"each of sigmas is 1e\+06 voxels along axis 0",
    ),
    "no scales": ("hessian_measures", lambda v: T.hessian_measures(v, []), "sigmas is an empty list"),
    "a boolean width": ("hessian_entries", lambda v: T.hessian_entries(v, True), "sigma must be one number"),
    "a boolean truncate": (
        "hessian_entries",
        lambda v: T.hessian_entries(v, 1.0, truncate=True),
        "truncate must be a non-negative finite number",
    ),
    "a mode that is no string": (
        "hessian_entries",
        lambda v: T.hessian_entries(v, 1.0, mode=np.array(["reflect", "wrap"])),
        "mode must be one of 'reflect'",
    ),
    "a ragged volume": (
        "hessian_entries",
        lambda v: T.hessian_entries([[[1.0, 2.0], [3.0]]], 1.0),
        "volume is no array of numbers",
    ),
    "alpha of zero": (
        "hessian_measures",
        lambda v: T.hessian_measures(v, 1.0, alpha=0),
        "alpha must be positive",
    ),
    "beta infinite": (
        "hessian_measures",
        lambda v: T.hessian_measures(v, 1.0, beta=float("inf")),
        "beta must be positive and finite, got inf",
    ),
    "c negative": ("hessian_measures", lambda v: T.hessian_measures(v, 1.0, c=-1), "c must be positive"),
    "c NaN without vesselness": (
        "hessian_measures",
        lambda v: T.hessian_measures(v, 1.0, measures=("tube",), c=float("nan")),
        "c must be positive and finite, got nan",
    ),
    "measures of nothing iterable": (
        "hessian_measures",
        lambda v: T.hessian_measures(v, 1.0, measures=None),
        "measures must name some of",
    ),
    "normalize as a string": (
        "hessian_measures",
        lambda v: T.hessian_measures(v, 1.0, normalize="no"),
        "normalize must be True or False, got 'no'",
    ),
    "a boolean background": (
        "hessian_measures",
        lambda v: T.hessian_measures(v, 1.0, background_below=True),
        "background_below must be a number",
    ),
    "vesselness's beta NaN": (
        "vesselness",
        lambda v: T.vesselness(*planes(), beta=float("nan")),
        "beta must be positive and finite, got nan",
    ),
    "vesselness's alpha of zero": (
        "vesselness",
        lambda v: T.vesselness(*planes(), alpha=0.0),
        "alpha must be positive and finite, got 0.0; the default is 0.5",
    ),
    "vesselness's c of zero": ("vesselness", lambda v: T.vesselness(*planes(), c=0.0), "c must be positive"),
    "vesselness's c as a string": (
        "vesselness",
        lambda v: T.vesselness(*planes(), c="1"),
        "c must be positive",
    ),
    "vesselness's dark as a string": (
        "vesselness",
        lambda v: T.vesselness(*planes(), dark="yes"),
        "dark must be True or False",
    ),
    "eigenvalues of different shapes": (
        "vesselness",
        lambda v: T.vesselness(*planes()[:2], np.zeros((2, 7, 8), f32)),
        r"largest, middle and smallest must have one shape, got largest \(6, 7, 8\), middle \(6, 7, 8\), "
        r"smallest \(2, 7, 8\)",
    ),
    "tube's eigenvalues of different shapes, dask": (
        "tube",
        lambda v: T.tube(*[da.zeros(s) for s in ((4,), (4,), (5,))]),
        "largest, middle and smallest must have one shape",
    ),
    "sheet's eigenvalues of strings": (
        "sheet",
        lambda v: T.sheet(np.array(["1"]), np.array([1.0]), np.array([1.0])),
        "largest has dtype <U1, whose values are no intensities",
    ),
    "blob's ragged eigenvalues": (
        "blob",
        lambda v: T.blob([1.0], [[1.0], [2.0, 3.0]], [1.0]),
        "middle is no array of numbers",
    ),
    "a kernel of strings": (
        "average",
        lambda v: T.average(v, np.full((3, 3, 3), "a")),
        "kernel has dtype <U1, whose values are no intensities",
    ),
    "a ragged kernel": (
        "variance",
        lambda v: T.variance(v, [[[1.0, 2.0], [3.0]]]),
        "kernel is no array of numbers",
    ),
    "an initial of strings": (
        "average",
        lambda v: T.average(v, np.ones((3, 3, 3)), np.full(SHAPE, "0")),
        "initial has dtype <U1",
    ),
    "entries of strings": (
        "hessian",
        lambda v: T.hessian(*[np.full(SHAPE, "x")] * 9),
        "h00 has dtype <U1",
    ),
}


@pytest.mark.parametrize("function, call, says", REFUSED.values(), ids=REFUSED.keys())
def test_a_wrong_value_is_refused_at_the_call_in_one_line_naming_the_function(function, call, says):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match=f"^tarvex_dask\\.{function}\\(\\): {says}") as refused:
            call(volume())
    assert "\n" not in str(refused.value)


WARNED = {
    # id: (call of a 6x7x8 volume, the warning, None for none)
    "narrower than the kernel represents": (
        lambda v: T.hessian_entries(v, 0.5),
        "tarvex_dask.hessian_entries(): sigma 0.5 is 0.5 voxels along axis 0, narrower than the 0.7 voxels",
    ),
    "narrower along the coarse axis, physical": (
        lambda v: T.hessian_entries(v, 2.0, spacing=(1.0, 1.0, 4.0)),
        "sigma 2 is 0.5 voxels along axis 2, narrower",
    ),
    "the one call's narrow scale": (
        lambda v: T.hessian_measures(v, [1.0, 0.5]),
        "tarvex_dask.hessian_measures(): each of sigmas 0.5 is 0.5 voxels along axis 0",
    ),
    "wider than the volume along one axis": (
        lambda v: T.hessian_entries(v, (10.0, 1.0, 1.0)),
        "sigma 10,1,1 is 10 voxels along axis 0, wider than the volume's 6 voxels along it",
    ),
    "a moving kernel longer than the volume": (
        lambda v: T.average(v, np.ones((7, 1, 1), f32)),
        "tarvex_dask.average(): kernel 7 x 1 x 1 is longer than the volume (6 x 7 x 8 voxels) along axis 0, "
        "so no voxel has its whole window inside",
    ),
    "the smallest sound width": (lambda v: T.hessian_entries(v, 0.7), None),
    "as wide as the volume": (lambda v: T.hessian_entries(v, (6.0, 7.0, 8.0)), None),
    "a kernel as long as the volume": (lambda v: T.variance(v, np.ones((5, 7, 7), f32)), None),
    "an empty volume": (lambda v: T.average(np.zeros((0, 7, 8), f32), np.ones((3, 3, 3), f32)), None),
}


@pytest.mark.parametrize("call, warned", WARNED.values(), ids=WARNED.keys())
def test_a_width_or_kernel_computed_with_is_warned_of_at_the_callers_line(call, warned):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call(volume())
    if warned is None:
        assert caught == []
    else:
        (warning,) = caught
        assert warning.category is WidthWarning and warned in str(warning.message)
        # The line that made the call, not the package's own.
        assert warning.filename == __file__


@pytest.mark.parametrize(
    "sigma, spacing",
    [(1.5e-12, 1e-12), (1.5e12, 1e12), ((2e-12, 1.5e-12, 3e-12), (1e-12, 1e-12, 2e-12)), (0.5, 1.0)],
    ids=["the smallest voxels", "the largest voxels", "anisotropic, the smallest", "narrow, warned"],
)
def test_within_the_bounds_the_entries_are_scipys_and_finite(sigma, spacing):
    """The factors 1 / (s_r s_c) at the bounds, 1e24 and 1e-24, are normal float32s."""
    image = volume()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", WidthWarning)
        got = [e.compute(scheduler="threads") for e in T.hessian_entries(image, sigma, spacing=spacing)]
    expected = physical_entries(image, sigma, spacing)
    assert all(same_bits(g, e) for g, e in zip(got, expected))
    assert all(np.isfinite(g).all() for g in got)


def test_a_width_wider_than_the_volume_along_one_axis_is_scipys():
    image = volume()
    with pytest.warns(WidthWarning, match="wider than the volume's 7 voxels"):
        got = [e.compute(scheduler="threads") for e in T.hessian_entries(image, (1.0, 20.0, 1.5))]
    assert all(same_bits(g, e) for g, e in zip(got, gaussian_entries_in_memory(image, (1.0, 20.0, 1.5))))
