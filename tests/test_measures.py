"""The shape measures against a NumPy transcription of their formulas, on the same eigenvalues."""

import dask.array as da
import numpy as np
import pytest

import tarvex_dask
from reference import same_bits
from tarvex_dask import measures as measures_module

pytestmark = [pytest.mark.pipeline, pytest.mark.contract]


def eigenvalues(seed=3, n=4000):
    """Largest, middle, smallest per voxel, with ties, zeros, both signs and NaN."""
    rng = np.random.default_rng(seed)
    values = rng.standard_normal((3, n)) * 10.0 ** rng.uniform(-3, 2, (3, n))
    values[:, :40] = 0.0
    values[0, 40:80] = values[1, 40:80]  # equal values
    values[1, 80:120] = -values[2, 80:120]  # equal magnitudes, opposite signs
    values[:, 120:160] = np.abs(values[:, 120:160])  # all positive
    values[:, 160:200] = -np.abs(values[:, 160:200])  # all negative
    values[2, 200] = np.nan
    values = -np.sort(-values.astype(np.float32), axis=0)  # by signed value, largest first
    return [v.reshape(10, 20, 20) for v in values]


def ordered_by_magnitude(largest, middle, smallest):
    stacked = np.stack([largest, middle, smallest]).astype(np.float64)
    order = np.argsort(np.abs(stacked), axis=0, kind="stable")
    return np.take_along_axis(stacked, order, axis=0)


def reference_shapes(largest, middle, smallest):
    a1, a2, a3 = np.abs(ordered_by_magnitude(largest, middle, smallest))
    s = np.sqrt(a1**2 + a2**2 + a3**2)
    with np.errstate(divide="ignore", invalid="ignore"):
        fractions = {"tube": (a2 - a1) / a3, "sheet": (a3 - a2) / a3, "blob": a1 / a3}
    shapes = {name: np.where(a3 > 0, f * s, 0.0) for name, f in fractions.items()}
    return {name: np.where(np.isnan(s), np.nan, shape) for name, shape in shapes.items()}


def reference_vesselness(largest, middle, smallest, alpha, beta, c, dark):
    l1, l2, l3 = ordered_by_magnitude(largest, middle, smallest)
    s = np.sqrt(l1**2 + l2**2 + l3**2)
    if c is None:
        c = np.nanmax(s) / 2
    out = np.zeros(l1.shape)
    for i in np.ndindex(l1.shape):
        if np.isnan(s[i]):
            out[i] = np.nan
        elif (l2[i] < 0 or l3[i] < 0) if dark else (l2[i] > 0 or l3[i] > 0):
            out[i] = 0.0
        elif l3[i] == 0 or l2[i] * l3[i] == 0 or c == 0:
            out[i] = 0.0
        else:
            ra = abs(l2[i]) / abs(l3[i])
            rb = abs(l1[i]) / np.sqrt(abs(l2[i] * l3[i]))
            out[i] = (
                (1 - np.exp(-(ra**2) / (2 * alpha**2)))
                * np.exp(-(rb**2) / (2 * beta**2))
                * (1 - np.exp(-(s[i] ** 2) / (2 * c**2)))
            )
    return out


def close(got, expected):
    """Within a float32 rounding of the double result (either side of a tie); NaN where it is NaN."""
    assert got.dtype == np.float32
    return np.allclose(got, expected, rtol=2**-22, atol=1e-30, equal_nan=True)


def test_tube_sheet_and_blob_follow_their_formulas_and_add_up_to_the_strength():
    values = eigenvalues()
    expected = reference_shapes(*values)
    got = {name: getattr(tarvex_dask, name)(*values) for name in ("tube", "sheet", "blob")}
    for name in got:
        assert close(got[name], expected[name]), name
    strength = np.sqrt(sum(v.astype(np.float64) ** 2 for v in values))
    finite = np.isfinite(strength)
    total = sum(g.astype(np.float64) for g in got.values())
    assert np.allclose(total[finite], strength[finite], rtol=1e-6)


@pytest.mark.parametrize(
    "alpha, beta, c, dark",
    [(0.5, 0.5, None, False), (0.5, 0.5, None, True), (0.3, 1.0, 2.0, False), (0.5, 0.5, 0.0, False)],
    ids=["bright tubes", "dark tubes", "alpha beta and c given", "c of zero"],
)
def test_vesselness_follows_frangis_formula(alpha, beta, c, dark):
    values = eigenvalues()
    # The call refuses a c of 0; the formula gets one where the default c of a
    # volume without curvature is 0, as hessian_measures's scales pass it.
    formula = tarvex_dask.vesselness if c != 0 else measures_module.vesselness_of
    got = formula(*values, alpha=alpha, beta=beta, c=c, dark=dark)
    assert close(got, reference_vesselness(*values, alpha, beta, c, dark))
    finite = got[np.isfinite(got)]
    assert (finite >= 0).all() and (finite <= 1).all() and (finite > 0).any() == (c != 0)


def test_a_bright_tube_is_a_vessel_and_a_dark_one_only_with_dark():
    bright = [np.full((1, 1, 1), v, np.float32) for v in (-0.01, -5.0, -6.0)]
    dark = [-v for v in bright[::-1]]
    assert tarvex_dask.vesselness(*bright, c=3.0)[0, 0, 0] > 0.4
    assert tarvex_dask.vesselness(*dark, c=3.0)[0, 0, 0] == 0
    assert tarvex_dask.vesselness(*dark, c=3.0, dark=True)[0, 0, 0] > 0.4


def test_on_dask_arrays_the_measures_are_lazy_and_the_same_bits():
    values = eigenvalues(seed=5)
    lazy = [da.from_array(v, chunks=(5, 10, 20)) for v in values]
    for name in ("vesselness", "tube", "sheet", "blob"):
        result = getattr(tarvex_dask, name)(*lazy)
        assert isinstance(result, da.Array) and result.dtype == np.float32
        assert same_bits(result.compute(scheduler="threads"), getattr(tarvex_dask, name)(*values)), name


def test_the_one_call_normalises_each_scale_and_keeps_the_largest_and_its_scale():
    """Two scales on anisotropic voxels: each scale's physical entries times
    float32(sigma²) give the eigenvalues, each measure is the larger over the
    scales, and best_scale the width of the first measure's, the first on
    ties, NaN where it is 0 at both."""
    from expected import hessian_in_memory, physical_entries

    volume = np.random.default_rng(9).standard_normal((24, 20, 18)).astype(np.float32)
    volume[:, :, :10] = 0.0  # ties between the scales: both measures 0 within the radius of it
    spacing, widths = (0.5, 0.5, 1.0), [1.0, 1.5]
    got = tarvex_dask.hessian_measures(
        volume, widths, measures=("vesselness", "blob", "eigenvalues"), spacing=spacing, normalize=True
    )
    vessels, blobs = [], []
    for index, width in enumerate(widths):
        entries = [e * np.float32(width * width) for e in physical_entries(volume, width, spacing)]
        largest, middle, smallest = hessian_in_memory(entries)[:3]
        for name, value in zip(("largest", "middle", "smallest"), (largest, middle, smallest)):
            assert same_bits(got[f"eigenvalue_{name}_{index}"], value), (name, width)
        vessels.append(reference_vesselness(largest, middle, smallest, 0.5, 0.5, None, False))
        blobs.append(reference_shapes(largest, middle, smallest)["blob"])
    assert close(got["vesselness"], np.maximum(*vessels))
    assert close(got["blob"], np.maximum(*blobs))
    first_larger = np.float32(vessels[1]) > np.float32(vessels[0])
    at = np.where(first_larger, np.float32(1.5), np.float32(1.0))
    responds = np.maximum(*vessels) > 0
    assert same_bits(got["best_scale"], np.where(responds, at, np.float32(np.nan)))
    # Beyond the kernels' reach of the noise both scales give 0: no best scale.
    assert np.isnan(got["best_scale"][:, :, :3]).all() and (got["vesselness"][:, :, :3] == 0).all()


@pytest.mark.parametrize(
    "volume, arguments, says",
    [
        ((4, 4, 4), dict(sigmas=1.0, measures=("frangi",)), "measures must name some of eigenvalues"),
        ((4, 4, 4), dict(sigmas=[1.0, -2.0]), "each of sigmas must be positive and finite"),
        ((4, 4, 4), dict(sigmas=[(1.0, 2.0)]), "each of sigmas must be one number or one number per axis"),
        ((4, 4, 4), dict(sigmas=1.0, spacing=(1.0, 0.0, 1.0)), "spacing must be positive and finite"),
        ((4, 4, 4), dict(sigmas=1.0, truncate=-1.0), "truncate must be a non-negative finite number"),
        ((4, 4, 4), dict(sigmas=1.0, mode="edge"), "mode must be one of 'reflect'"),
        ((4, 4), dict(sigmas=1.0), "volume must be a 3-D array"),
        ((4, 4, 4), dict(sigmas=1.0, mask=np.ones((4, 4, 5))), r"mask has shape \(4, 4, 5\), the volume"),
        ((4, 4, 4), dict(sigmas=1.0, mask=np.ones((4, 16))), "mask must be a 3-D NumPy or dask array"),
        ((4, 4, 4), dict(sigmas=1.0, mask=[[[1]]]), "mask must be a 3-D NumPy or dask array .* got a list"),
        ((4, 4, 4), dict(sigmas=1.0, mask=np.ones((4, 4, 4), complex)), "mask has dtype complex128"),
        (
            (4, 4, 4),
            dict(sigmas=1.0, mask=np.ones((4, 4, 4)), background_below=0.5),
            "mask and background_below exclude each other",
        ),
        ((4, 4, 4), dict(sigmas=1.0, background_below=float("nan")), "background_below must be a number"),
        ((4, 4, 4), dict(sigmas=1.0, background_below="0.5"), "background_below must be a number"),
        ((4, 4), dict(sigmas=1.0, mask=np.ones((4, 4))), "volume must be a 3-D array"),
    ],
)
def test_the_one_call_refuses_in_its_own_name(volume, arguments, says):
    """What the entries check on its behalf names the call that was made."""
    with pytest.raises(ValueError, match=f"^tarvex_dask.hessian_measures\\(\\): {says}"):
        tarvex_dask.hessian_measures(np.zeros(volume, np.float32), **arguments)


@pytest.mark.parametrize("slab_voxels", [1, 150, 400, 1 << 20])
def test_the_measures_of_a_chunk_slab_by_slab_are_those_of_the_whole(slab_voxels):
    """Two scales' eigenvalues measured in one task per chunk, a slab of
    planes at a time (a slab of part of a plane takes one plane), against each
    measure's own call on the whole arrays; NaN outside `inside`."""
    from tarvex_dask import scales

    scale_values = [eigenvalues(seed=11), eigenvalues(seed=12)]
    inside = np.ones((10, 20, 20), bool)
    inside[2:4, 5:9, :] = False
    lazy = [[da.from_array(v, chunks=(5, 20, 20)) for v in values] for values in scale_values]
    names = ["vesselness", "tube", "sheet", "blob"]
    cs = [0.7, 1.3]
    got = scales.measured(
        lazy, names, [1.0, 2.0], cs, inside=da.from_array(inside, chunks=5), slab_voxels=slab_voxels
    )
    for name, result in zip(names + ["best_scale"], da.compute(*got, scheduler="threads")):
        first = names[0] if name == "best_scale" else name
        per_scale = [scales.measure(first, values, c=c) for values, c in zip(scale_values, cs)]
        value, at = scales.over_scales(per_scale, [1.0, 2.0])
        expected = np.where(inside, at if name == "best_scale" else value, np.float32(np.nan))
        assert same_bits(result, expected), name


def reference_best_scale(per_scale, widths):
    """NumPy's argmax over the stacked per-scale measures, NaN left out: the
    first of the largest; NaN where no scale gives more than 0."""
    stacked = np.stack(per_scale)
    filled = np.where(np.isnan(stacked), -np.inf, stacked)
    at = np.asarray(widths, np.float32)[np.argmax(filled, axis=0)]
    return np.where(filled.max(axis=0) > 0, at, np.float32(np.nan))


def scales_with_ties_zeros_and_nan():
    """Three scales' eigenvalues (10, 20, 20), by region along axis 0: 0 at every
    scale; the same positive response at every scale (ties); NaN at every
    scale; NaN at the first only; 0 at the first two and a response at the
    third; bright sheets' signs, whose vesselness is 0 with eigenvalues that
    are not; and noise."""
    scale_values = [eigenvalues(seed=seed) for seed in (21, 22, 23)]
    tube = [np.float32(v) for v in (-0.01, -5.0, -6.0)]
    for index, values in enumerate(scale_values):
        for v, tube_value in zip(values, tube):
            v[0] = 0.0
            v[1] = tube_value
            v[2] = np.nan
            v[3] = np.nan if index == 0 else tube_value
            v[4] = 0.0 if index < 2 else tube_value
        values[0][5], values[1][5], values[2][5] = 3.0, 2.0, 1.0
    return scale_values


@pytest.mark.parametrize("first", ["vesselness", "tube", "blob"])
def test_best_scale_is_numpys_first_argmax_and_nan_where_no_scale_responds(first):
    """Of each measure named first: ties above 0 give the first scale, a voxel
    0 (or NaN) at every scale no best scale, a NaN scale is left out."""
    from tarvex_dask import scales

    scale_values = scales_with_ties_zeros_and_nan()
    widths, cs = [1.0, 2.0, 3.0], [2.0, 2.0, 2.0]
    lazy = [[da.from_array(v, chunks=(5, 10, 20)) for v in values] for values in scale_values]
    names = [first] + [n for n in ("vesselness", "tube") if n != first]
    *values, best = da.compute(*scales.measured(lazy, names, widths, cs), scheduler="threads")
    per_scale = [scales.measure(first, v, c=2.0) for v in scale_values]
    assert same_bits(best, reference_best_scale(per_scale, widths))
    assert same_bits(values[0], np.fmax.reduce(per_scale))
    assert np.isnan(best[0]).all() and (values[0][0] == 0).all()
    assert np.isnan(best[2]).all() and np.isnan(values[0][2]).all()
    expected = {"ties": (1, 1.0), "first NaN": (3, 2.0), "third alone": (4, 3.0)}
    for name, (plane, width) in expected.items():
        assert (best[plane] == np.float32(width)).all(), name
    assert (per_scale[0][1] > 0).all() and np.isnan(best[5]).all() == (first == "vesselness")


def test_the_one_calls_best_scale_is_nan_where_no_scale_responds_and_in_the_nan():
    """A volume with a flat region, beyond the kernels' reach of anything, and
    NaN: best_scale is NumPy's argmax over each scale's vesselness of the
    eigenvalues returned, NaN where it is 0 at both scales or NaN."""
    volume = np.random.default_rng(24).standard_normal((20, 22, 24)).astype(np.float32)
    volume[:, :, 12:] = 0.0
    volume[3, 4, 5] = np.nan
    widths = [1.0, 1.5]
    got = tarvex_dask.hessian_measures(volume, widths, measures=("vesselness", "eigenvalues"))
    per_scale = [
        tarvex_dask.vesselness(*(got[f"eigenvalue_{n}_{i}"] for n in ("largest", "middle", "smallest")))
        for i in range(len(widths))
    ]
    assert same_bits(got["best_scale"], reference_best_scale(per_scale, widths))
    flat = got["best_scale"][:, :, 20:]
    assert np.isnan(flat).all() and (got["vesselness"][:, :, 20:] == 0).all()
    assert np.isnan(got["best_scale"][3, 4, 5]) and np.isnan(got["vesselness"][3, 4, 5])
    assert {1.0, 1.5} <= set(np.unique(got["best_scale"][np.isfinite(got["best_scale"])]))


@pytest.mark.parametrize("kind", ["numpy", "dask"])
def test_the_one_call_returns_the_vesselness_parameters_it_used(kind):
    """c at each scale is half the largest S of that scale's eigenvalues, NaN
    left out, computed with the results of a dask volume; given, it is the
    same at every scale; without vesselness there are none."""
    import dask

    volume = np.random.default_rng(25).standard_normal((20, 18, 16)).astype(np.float32)
    volume[2, 3, 4] = np.nan
    source = volume if kind == "numpy" else da.from_array(volume, chunks=10)
    names, widths = ("vesselness", "eigenvalues"), [1.0, 2.0]
    options = dict(alpha=0.3, beta=0.8, dark=True)
    got, used = tarvex_dask.hessian_measures(source, widths, names, **options, return_parameters=True)
    plain = tarvex_dask.hessian_measures(source, widths, names, **options)
    if kind == "dask":
        got, used, plain = dask.compute(got, used, plain)
    cs = []
    for index in range(len(widths)):
        values = [
            got[f"eigenvalue_{n}_{index}"].astype(np.float64) for n in ("largest", "middle", "smallest")
        ]
        cs.append(0.5 * float(np.nanmax(np.sqrt(sum(v * v for v in values)))))
    assert used == {"alpha": 0.3, "beta": 0.8, "c": cs, "dark": True}
    assert all(same_bits(got[name], plain[name]) for name in plain)

    given = tarvex_dask.hessian_measures(source, widths, c=0.4, return_parameters=True)[1]
    assert given == {"alpha": 0.5, "beta": 0.5, "c": [0.4, 0.4], "dark": False}
    assert tarvex_dask.hessian_measures(source, 1.0, ("tube",), return_parameters=True)[1] is None
