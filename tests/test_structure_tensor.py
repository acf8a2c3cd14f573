"""The structure tensor and its orientation measures against SciPy's
composition on the whole volume, tarvex.hessian's decomposition and the
measures' formulas in NumPy, bit for bit, in every mode and chunking."""

import math
import warnings

import dask
import dask.array as da
import numpy as np
import pytest
from scipy import ndimage

import tarvex
import tarvex_dask
from tarvex_dask import structure_in_memory
from tarvex_dask.entries import MODES
from tarvex_dask.layout import ORIENTATION_MEASURES

LOWER = ((0, 0), (1, 0), (1, 1), (2, 0), (2, 1), (2, 2))


def scipy_tensor(volume, sigma, rho, spacing=None, mode="nearest", truncate=4.0):
    """The six entries as SciPy composes them over the whole volume."""
    size = np.ones(3) if spacing is None else np.broadcast_to(np.asarray(spacing, float), 3)
    sigmas = np.broadcast_to(np.asarray(sigma, float), 3) / size
    rhos = np.broadcast_to(np.asarray(rho, float), 3) / size
    gradient = []
    for axis in range(3):
        order = [int(a == axis) for a in range(3)]
        g = ndimage.gaussian_filter(
            volume, sigmas, order=order, mode=mode, truncate=truncate, output=np.float32
        )
        gradient.append(g if spacing is None else g * np.float32(1.0 / size[axis]))
    return [
        ndimage.gaussian_filter(
            gradient[a] * gradient[b], rhos, mode=mode, truncate=truncate, output=np.float32
        )
        for a, b in LOWER
    ]


# Every measure, as orientation_measures takes them.
ALL = ORIENTATION_MEASURES


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(a.view(np.uint32), b.view(np.uint32))


def noisy(shape, seed=0, dtype=np.float32):
    return np.random.default_rng(seed).standard_normal(shape).astype(dtype)


# (shape, chunks, sigma, rho, spacing): chunks thinner than the margin (4
# and 9 voxels of radius along each axis), in one chunk, uneven, per axis
# widths, anisotropic voxels.
CASES = [
    ((26, 23, 21), 5, 1.0, 2.0, None),
    ((26, 23, 21), -1, 1.5, 4.0, None),
    ((30, 19, 17), (7, 19, 4), (1.0, 1.5, 0.8), (2.0, 3.0, 2.5), None),
    ((24, 24, 12), 6, 1.2, 3.0, (1.0, 1.0, 2.5)),
    ((16, 18, 20), (3, 18, 8), 0.6, 1.0, (0.5, 0.25, 1.0)),
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("shape, chunks, sigma, rho, spacing", CASES)
def test_the_entries_are_scipys_composition_on_the_whole_volume(shape, chunks, sigma, rho, spacing, mode):
    volume = noisy(shape, 3)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tarvex_dask.WidthWarning)
        entries = tarvex_dask.structure_tensor(
            da.from_array(volume, chunks=chunks), sigma, rho, spacing, mode
        )
        computed = dask.compute(*entries)
    for got, expected in zip(computed, scipy_tensor(volume, sigma, rho, spacing, mode)):
        assert same_bits(got, expected)
    assert entries[0].chunks == da.from_array(volume, chunks=chunks).chunks


@pytest.mark.parametrize("dtype", [np.float64, np.int16, np.uint8, np.float16])
def test_other_dtypes_are_read_as_scipy_reads_them(dtype):
    volume = (noisy((14, 15, 16), 4) * 20).astype(dtype)
    entries = tarvex_dask.structure_tensor(da.from_array(volume, chunks=7), 1.0, 2.0)
    read = volume.astype(np.float32) if dtype == np.float16 else volume
    for got, expected in zip(dask.compute(*entries), scipy_tensor(read, 1.0, 2.0)):
        assert same_bits(got, expected)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("shape, voxels", [((40, 13, 15), 195), ((40, 13, 15), 1 << 17), ((9, 14, 16), 224)])
def test_a_numpy_volume_gives_the_same_bits_in_slabs_of_any_thickness(shape, voxels, mode, monkeypatch):
    """In memory, in slabs down to one plane, whose margins reach past the
    volume's edge (and, on 9 planes, past the whole axis, which wraps)."""
    monkeypatch.setattr(structure_in_memory, "SLAB_VOXELS", (voxels, voxels))
    volume = noisy(shape, 5)
    spacing = (1.0, 0.5, 2.0)
    computed = dask.compute(*tarvex_dask.structure_tensor(volume, 1.5, 3.0, spacing, mode))
    for got, expected in zip(computed, scipy_tensor(volume, 1.5, 3.0, spacing, mode)):
        assert same_bits(got, expected)
    # And the measures of each slab are those of the whole.
    found = tarvex_dask.orientation_measures(volume, 1.5, 3.0, ALL, spacing, mode=mode)
    lazy = tarvex_dask.orientation_measures(
        da.from_array(volume, chunks=7), 1.5, 3.0, ALL, spacing, mode=mode
    )
    computed = dask.compute(lazy)[0]
    assert all(np.array_equal(found[k], computed[k], equal_nan=True) for k in computed)


def solver(entries):
    """tarvex.hessian's twelve outputs of six entries."""
    outputs = [np.zeros(entries[0].shape, np.float32) for _ in range(12)]
    s00, s10, s11, s20, s21, s22 = entries
    tarvex.hessian(s00, s10, s20, s10, s11, s21, s20, s21, s22, *outputs)
    return outputs


def expected_measures(outputs, weight="fractional_anisotropy"):
    """Each measure by its formula, in float64 from the solver's float32
    outputs, left to right as the docstring writes it, rounded once."""
    l1, l2, l3 = (np.maximum(v.astype(np.float64), 0.0) for v in outputs[:3])
    flat = ~(l1 > 0)

    def sign(x, y, z):
        flip = (x < 0) | ((x == 0) & (y < 0)) | ((x == 0) & (y == 0) & (z < 0))
        return [np.where(flip, -v, v) + np.float32(0) for v in (x, y, z)]

    def nan_where_flat(v):
        return np.where(flat, np.nan, v).astype(np.float32)

    with np.errstate(divide="ignore", invalid="ignore"):
        fa = (
            math.sqrt(0.5)
            * np.sqrt((l1 - l2) ** 2 + (l2 - l3) ** 2 + (l3 - l1) ** 2)
            / np.sqrt(l1**2 + l2**2 + l3**2)
        )
        weights = {
            "fractional_anisotropy": fa,
            "layer_likeness": (l1 - l2) / l1,
            "fibre_likeness": (l2 - l3) / l1,
            "isotropy": l3 / l1,
        }
    d = sign(*outputs[9:12])
    n = sign(*outputs[3:6])
    d64 = [v.astype(np.float64) for v in d]
    w = 1.0 if weight is None else np.nan_to_num(np.clip(weights[weight], 0, 1), nan=0.0)
    colour = np.stack(
        [np.where(flat, 0, np.nan_to_num(np.floor(255 * w * np.abs(v) + 0.5))) for v in d64], -1
    )
    found = {f"direction_{r}": nan_where_flat(d[r]) for r in range(3)}
    found.update({f"normal_{r}": nan_where_flat(n[r]) for r in range(3)})
    found.update({name: nan_where_flat(v) for name, v in weights.items()})
    found["inclination"] = nan_where_flat(np.degrees(np.arccos(np.clip(d64[0], -1, 1))))
    found["azimuth"] = nan_where_flat(np.degrees(np.arctan2(d64[2], d64[1])))
    found["colour"] = colour.astype(np.uint8)
    found.update(
        {f"tensor_eigenvalue_{w}": v for w, v in zip(("largest", "middle", "smallest"), outputs[:3])}
    )
    return found


def layered(shape=(20, 22, 24), seed=6):
    """Noise, with a flat (constant) slab where every measure is NaN."""
    volume = noisy(shape, seed)
    volume[:, :, -14:] = 0.25
    return volume


@pytest.mark.parametrize("weight", ["fractional_anisotropy", "isotropy", None])
def test_each_measure_is_its_formula_of_tarvex_hessians_decomposition(weight):
    volume = layered()
    found = tarvex_dask.orientation_measures(volume, 1.0, 2.0, measures=ALL, weight=weight)
    expected = expected_measures(solver(scipy_tensor(volume, 1.0, 2.0)), weight)
    assert sorted(found) == sorted(expected)
    for name, values in expected.items():
        assert found[name].dtype == values.dtype, name
        assert np.array_equal(found[name], values, equal_nan=True), name
    # The flat slab: no gradient, no direction.
    assert np.isnan(found["direction_0"][:, :, -2:]).all() and not found["colour"][:, :, -2:].any()
    assert np.isfinite(found["fractional_anisotropy"][:, :, :8]).all()
    assert np.all(found["direction_0"][:, :, :8] >= 0)


def test_the_results_do_not_depend_on_the_chunks_and_several_widths_are_each_ones_own():
    volume = layered((22, 21, 24), 7)
    once = tarvex_dask.orientation_measures(volume, 1.0, [2.0, (1.0, 2.0, 3.0)], measures=ALL)
    for chunks in [(3, 21, 5), 8, -1]:
        lazy = tarvex_dask.orientation_measures(
            da.from_array(volume, chunks=chunks), 1.0, [2.0, (1.0, 2.0, 3.0)], measures=ALL
        )
        computed = dask.compute(lazy, scheduler="threads", num_workers=3)[0]
        assert all(np.array_equal(computed[k], once[k], equal_nan=True) for k in once)
    for index, rho in enumerate([2.0, (1.0, 2.0, 3.0)]):
        single = tarvex_dask.orientation_measures(volume, 1.0, rho, measures=ALL)
        assert all(np.array_equal(single[k], once[f"{k}_{index}"], equal_nan=True) for k in single)


def test_the_background_is_nan_and_its_colour_black():
    volume = noisy((18, 19, 20), 8)
    inside = np.zeros(volume.shape, bool)
    inside[3:15, 2:17, 4:18] = True
    found = tarvex_dask.orientation_measures(
        volume, 1.0, 2.0, measures=("direction", "colour", "tensor_eigenvalues"), mask=inside
    )
    zeroed = np.where(inside, volume, np.float32(0))
    expected = expected_measures(solver(scipy_tensor(zeroed, 1.0, 2.0)))
    for name in found:
        want = expected[name]
        want = (
            np.where(inside[..., None], want, 0)
            if name == "colour"
            else np.where(inside, want, np.float32(np.nan))
        )
        assert np.array_equal(found[name], want, equal_nan=True), name
    below = tarvex_dask.orientation_measures(volume, 1.0, 2.0, background_below=-0.5)
    assert np.isnan(below["direction_0"][volume < -0.5]).all()


@pytest.mark.parametrize(
    "call, message",
    [
        (dict(measures=()), "measures must name some of direction, normal"),
        (dict(measures=("vesselness",)), "measures must name some of"),
        (dict(weight="vesselness"), "weight must be one of fractional_anisotropy"),
        (dict(rhos=[]), "rhos is an empty list"),
        (dict(sigma=-1.0), "sigma"),
        (dict(rhos=[2.0, "wide"]), "rho"),
        (dict(mode="edge"), "'nearest' by default"),
        (dict(spacing=(1, 1)), "spacing"),
        (dict(mask=np.ones((3, 3, 3))), "mask has shape (3, 3, 3)"),
        (dict(mask=np.ones((8, 8, 8)), background_below=0.0), "exclude each other"),
    ],
)
def test_orientation_refusals_name_the_function_and_the_argument(call, message):
    arguments = {"volume": np.zeros((8, 8, 8), np.float32), "sigma": 1.0, "rhos": 2.0, **call}
    with pytest.raises(ValueError) as refused:
        tarvex_dask.orientation_measures(**arguments)
    assert str(refused.value).startswith("tarvex_dask.orientation_measures(): ") and message in str(
        refused.value
    )


def test_structure_tensor_refuses_in_its_name_and_warns_of_a_narrow_gradient():
    with pytest.raises(ValueError, match=r"^tarvex_dask\.structure_tensor\(\): rho"):
        tarvex_dask.structure_tensor(np.zeros((8, 8, 8), np.float32), 1.0, 0.0)
    with pytest.warns(tarvex_dask.WidthWarning, match="sampled first derivative"):
        tarvex_dask.structure_tensor(np.zeros((8, 8, 8), np.float32), 0.5, 2.0)
    with warnings.catch_warnings():
        # A narrow integration width is a plain average: no derivative to warn of.
        warnings.simplefilter("error")
        tarvex_dask.structure_tensor(np.zeros((8, 8, 8), np.float32), 1.0, 0.3)


def test_the_distribution_of_known_directions():
    d = np.zeros((3, 10, 10, 10), np.float32)
    d[0, :5] = 1.0  # along axis 0: inclination 0
    d[1, 5:] = -1.0  # along axis 1, either sign: inclination 90, azimuth 0
    d[:, 0, 0, 0] = np.nan  # left out
    weight = np.ones((10, 10, 10), np.float32)
    weight[5:] = 3.0
    found = tarvex_dask.orientation_distribution(list(d), weight, bins=(3, 4))
    assert found["voxels"] == 999 and found["weight_sum"] == 499 + 1500
    np.testing.assert_allclose(found["inclination_edges"], np.degrees(np.arccos([1, 2 / 3, 1 / 3, 0])))
    np.testing.assert_allclose(found["azimuth_edges"], [-180, -90, 0, 90, 180])
    histogram = np.zeros((3, 4))
    histogram[0, 2] = 499 / 1999  # azimuth of (1, 0, 0) is arctan2(0, 0) = 0
    histogram[2, 2] = 1500 / 1999
    np.testing.assert_allclose(found["histogram"], histogram)
    np.testing.assert_allclose(found["tensor"], np.diag([499, 1500, 0]) / 1999)
    assert list(found["principal_direction"]) == [0.0, 1.0, 0.0]
    assert found["order_parameter"] == pytest.approx((3 * 1500 / 1999 - 1) / 2)


def test_the_distribution_is_the_same_on_any_number_of_threads():
    volume = noisy((30, 31, 32), 9)
    found = tarvex_dask.orientation_measures(
        volume, 1.0, 3.0, measures=("direction", "fractional_anisotropy")
    )
    direction = [da.from_array(found[f"direction_{r}"], chunks=8) for r in range(3)]
    weight = da.from_array(found["fractional_anisotropy"], chunks=8)
    results = []
    for workers in (1, 4):
        with dask.config.set(scheduler="threads", num_workers=workers):
            results.append(tarvex_dask.orientation_distribution(direction, weight))
    for key in ("histogram", "tensor", "order_parameter", "weight_sum"):
        assert np.array_equal(results[0][key], results[1][key])
    in_memory = tarvex_dask.orientation_distribution(
        [found[f"direction_{r}"] for r in range(3)], found["fractional_anisotropy"]
    )
    np.testing.assert_allclose(in_memory["tensor"], results[0]["tensor"], rtol=1e-12)
    assert np.trace(in_memory["tensor"]) == pytest.approx(1.0)


@pytest.mark.parametrize(
    "direction, bins, message",
    [
        ([np.zeros((4, 4, 4))] * 2, (10, 36), "direction must be the three components"),
        ([np.zeros((4, 4, 4))] * 2 + [np.zeros((4, 4, 5))], (10, 36), "direction_2 has shape (4, 4, 5)"),
        ([np.zeros((4, 4, 4))] * 3, 10, "bins must be two positive whole numbers"),
        ([np.zeros((4, 4, 4))] * 3, (0, 36), "bins must be two positive whole numbers"),
    ],
)
def test_distribution_refusals(direction, bins, message):
    with pytest.raises(ValueError) as refused:
        tarvex_dask.orientation_distribution(direction, bins=bins)
    assert str(refused.value).startswith("tarvex_dask.orientation_distribution(): ") and message in str(
        refused.value
    )
