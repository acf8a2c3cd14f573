"""The orientation measures against phantoms whose directions are known:
straight bright fibres and flat bright layers, drawn in physical space with
noise and sampled on isotropic and anisotropic grids. The angular error of
`direction` (fibres) and `normal` (layers) is measured against the truth
inside the structures; the distribution of two fibre populations shows both.

`python tests/test_phantoms.py` prints the errors that the bounds below are
chosen from. The file took 2.1 s on one core (`taskset -c 3 .venv/bin/python
-m pytest tests/test_phantoms.py -p no:xdist`)."""

import numpy as np
import pytest

import tarvex_dask

pytestmark = [pytest.mark.pipeline]

NOISE = 0.3  # standard deviation of the Gaussian noise; the structures are 1 above a background of 0
ISOTROPIC = dict(shape=(48, 48, 48), spacing=(1.0, 1.0, 1.0), sigma=1.0, rho=4.0, width=2.0, period=10.0)
# A coarse axis 2, as in a stack of thick slices: σ is one voxel along it
# (below about 0.7 voxels a sampled derivative falls short: at σ = 1, 0.4
# voxels along axis 2, oblique fibres came out 23 to 37 degrees off), and
# ρ four; the structures are wide enough to be seen across those voxels.
ANISOTROPIC = dict(shape=(80, 80, 32), spacing=(1.0, 1.0, 2.5), sigma=2.5, rho=10.0, width=4.0, period=16.0)
GRIDS = {"isotropic": ISOTROPIC, "1x1x2.5": ANISOTROPIC}


def unit(vector):
    vector = np.asarray(vector, np.float64)
    return vector / np.linalg.norm(vector)


def positions(grid):
    """Each voxel's centre in physical units, from the volume's centre: shape + (3,)."""
    axes = [(np.arange(n) - (n - 1) / 2) * s for n, s in zip(grid["shape"], grid["spacing"])]
    return np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1)


def across(truth):
    """Two unit vectors that make an orthonormal frame with truth."""
    helper = np.eye(3)[np.argmin(np.abs(truth))]
    first = unit(np.cross(truth, helper))
    return first, np.cross(truth, first)


def folded(coordinate, period):
    """The distance to the nearest multiple of period: a periodic lattice of structures."""
    return np.abs((coordinate + period / 2) % period - period / 2)


def drawn(distance, width, seed):
    """A bright structure where distance <= width, its edge a one-unit ramp
    (partial volume), plus seeded noise; and the voxels inside it."""
    clean = np.clip(width + 0.5 - distance, 0.0, 1.0)
    noise = np.random.default_rng(seed).normal(0.0, NOISE, distance.shape)
    return (clean + noise).astype(np.float32), distance <= width


def fibres(grid, truth, seed=0):
    """Parallel cylinders of radius grid["width"] along truth, on a square lattice across it."""
    p = positions(grid)
    u, v = across(truth)
    distance = np.hypot(folded(p @ u, grid["period"]), folded(p @ v, grid["period"]))
    return drawn(distance, grid["width"], seed)


def layers(grid, normal, seed=0):
    """Parallel slabs across normal, each grid["width"] - 0.5 thick on either side of its middle."""
    return drawn(folded(positions(grid) @ normal, grid["period"]) + 0.5, grid["width"], seed)


def interior(grid):
    """The voxels at least 2ρ from every face: nearer, the volume's extension
    past its faces by their values tilts oblique structures (over the whole
    volume, the 90th percentile of the error grows to several degrees)."""
    margins = [int(np.ceil(2 * grid["rho"] / s)) for s in grid["spacing"]]
    keep = np.zeros(grid["shape"], bool)
    keep[tuple(slice(m, n - m) for m, n in zip(margins, grid["shape"]))] = True
    return keep


def orientation(volume, grid, measures):
    return tarvex_dask.orientation_measures(
        volume, grid["sigma"], grid["rho"], measures=measures, spacing=grid["spacing"]
    )


def stacked(results, name):
    return np.stack([results[f"{name}_{a}"] for a in range(3)], axis=-1).astype(np.float64)


def angles_of(vector):
    """The inclination and azimuth of a direction, in degrees, given the sign
    rule's sign: its component along axis 0 > 0, or where 0, axis 1's, then axis 2's."""
    vector = unit(vector)
    vector = vector if next(c for c in vector if c != 0) > 0 else -vector
    return np.degrees(np.arccos(vector[0])), np.degrees(np.arctan2(vector[2], vector[1]))


def angular_error(vectors, truth):
    """Degrees between each unit vector and truth, whichever its sign."""
    return np.degrees(np.arccos(np.clip(np.abs(vectors @ truth), 0.0, 1.0)))


# Along the axes, on a diagonal of a plane of two axes, and oblique to all three.
FIBRES = [(1, 0, 0), (0, 0, 1), (1, 1, 0), (1, 2, 3), (3, -1, 2)]
LAYERS = [(1, 0, 0), (0, 0, 1), (0, 1, 1), (2, -1, 3)]
CASES = [("fibre", t) for t in FIBRES] + [("layer", n) for n in LAYERS]


def errors(kind, grid, truth, region=interior):
    """The angular errors inside the structures' voxels of region, the results, and those voxels."""
    truth = unit(truth)
    volume, inside = (fibres if kind == "fibre" else layers)(grid, truth)
    measure = "direction" if kind == "fibre" else "normal"
    results = orientation(volume, grid, (measure, "inclination", "azimuth"))
    where = inside & region(grid)
    return angular_error(stacked(results, measure)[where], truth), results, where


# Measured by `python tests/test_phantoms.py`, with NOISE 0.3: the largest
# median was 0.56 degrees and the largest 90th percentile 1.01 (isotropic
# grid; on the 1x1x2.5 grid, 0.18 and 0.43), so the bounds leave about twice that.
MEDIAN_BOUND, PERCENTILE_90_BOUND = 1.0, 2.0


@pytest.mark.parametrize("grid_name", GRIDS)
@pytest.mark.parametrize("kind, truth", CASES, ids=[f"{k}{t}" for k, t in CASES])
def test_the_direction_of_fibres_and_the_normal_of_layers_are_the_truth(kind, truth, grid_name):
    error, results, where = errors(kind, GRIDS[grid_name], truth)
    assert error.size > 1000, "too few voxels inside the structures to measure"
    assert np.median(error) <= MEDIAN_BOUND, (np.median(error), np.percentile(error, 90))
    assert np.percentile(error, 90) <= PERCENTILE_90_BOUND, (np.median(error), np.percentile(error, 90))
    if kind == "fibre":  # the angles are the direction's, which lies anywhere in a layer's plane
        inclination, azimuth = angles_of(truth)
        assert abs(np.median(results["inclination"][where]) - inclination) <= MEDIAN_BOUND
        if 0 < inclination < 89:
            # Along axis 0 the azimuth is no angle at all, and across it
            # noise flips the azimuth by 180 degrees.
            assert abs(np.median(results["azimuth"][where]) - azimuth) <= MEDIAN_BOUND


def test_the_sign_rule_holds_on_every_voxel():
    grid = ISOTROPIC
    volume, _ = fibres(grid, unit((3, -1, 2)))
    results = orientation(volume, grid, ("direction", "normal"))
    for name in ("direction", "normal"):
        vectors = stacked(results, name).reshape(-1, 3)
        vectors = vectors[~np.isnan(vectors).any(axis=1)]
        first = vectors[np.arange(len(vectors)), np.argmax(vectors != 0, axis=1)]
        assert (first > 0).all(), name
        assert np.allclose(np.linalg.norm(vectors, axis=1), 1.0, atol=1e-5), name


# Two populations in the two halves of the volume along axis 1, at the same
# inclination (cos 0.55: the middle of the fifth band of cosines) and at
# azimuths 45 and 135 degrees (the middles of two azimuth bins), 72.4 degrees
# apart. Their mean orientation tensor is (t1 t1ᵀ + t2 t2ᵀ)/2, whose largest
# eigenvalue is (1 + cos 72.4°)/2, so the order parameter of the two is
# (3 (1 + 0.3025)/2 − 1)/2 = 0.477.
COSINE = 0.55
SINE = np.sqrt(1 - COSINE**2)
POPULATIONS = [
    unit((COSINE, SINE * np.cos(np.radians(a)), SINE * np.sin(np.radians(a)))) for a in (45.0, 135.0)
]
TWO_POPULATIONS_ORDER = (3 * (1 + POPULATIONS[0] @ POPULATIONS[1]) / 2 - 1) / 2


def distribution(volume, inside, grid):
    """The distribution of the directions inside the fibres' interior voxels, weighted by anisotropy."""
    results = orientation(volume, grid, ("direction", "fractional_anisotropy"))
    kept = inside & interior(grid)
    direction = [np.where(kept, results[f"direction_{a}"], np.nan) for a in range(3)]
    return tarvex_dask.orientation_distribution(direction, weight=results["fractional_anisotropy"])


def bin_of(truth, found):
    """The histogram's bin that holds the direction truth."""
    inclination, azimuth = angles_of(truth)
    row = np.searchsorted(found["inclination_edges"], inclination) - 1
    column = np.searchsorted(found["azimuth_edges"], azimuth) - 1
    return row, column


def test_one_population_is_ordered_and_its_principal_direction_is_the_truth():
    grid = ISOTROPIC
    volume, inside = fibres(grid, POPULATIONS[0])
    found = distribution(volume, inside, grid)
    # Measured: 0.9998; the principal direction 0.1 degrees off, and every voxel in its bin.
    assert found["order_parameter"] > 0.99
    assert angular_error(found["principal_direction"], POPULATIONS[0]) < 0.5
    assert found["histogram"][bin_of(POPULATIONS[0], found)] > 0.9
    assert found["histogram"].sum() == pytest.approx(1.0)
    assert found["voxels"] == np.count_nonzero(inside & interior(grid))


def test_two_populations_give_two_peaks_and_a_lower_order():
    grid = ISOTROPIC
    across_halves = positions(grid)[..., 1]
    half = across_halves < 0
    first, inside_first = fibres(grid, POPULATIONS[0], seed=1)
    second, inside_second = fibres(grid, POPULATIONS[1], seed=2)
    volume = np.where(half, first, second)
    # Within 2ρ of the halves' boundary a voxel's tensor mixes both
    # populations into directions between them: left out, the order
    # parameter is the two populations' (with them, 0.507).
    inside = np.where(half, inside_first, inside_second) & (np.abs(across_halves) >= 2 * grid["rho"])
    found = distribution(volume, inside, grid)
    histogram = found["histogram"]
    peaks = [bin_of(t, found) for t in POPULATIONS]
    assert peaks[0] != peaks[1]
    # Each peak is the largest bin of its half of the azimuths and holds
    # about half the weight (measured: 0.501 and 0.499).
    for (row, column), azimuths in zip(peaks, (slice(18, 27), slice(27, 36))):
        assert histogram[row, column] == histogram[:, azimuths].max()
        assert histogram[row, column] > 0.45
    # Measured: 0.4775, against 0.4769 for two populations exactly as drawn.
    assert 0 < found["order_parameter"] < 0.9
    assert found["order_parameter"] == pytest.approx(TWO_POPULATIONS_ORDER, abs=0.02)


def measured():
    """The median and 90th percentile of each phantom's angular error, as the
    bounds were chosen from; then over the whole volume, faces included; and
    with σ one unit on the 1x1x2.5 grid, 0.4 voxels along axis 2; and inside a mask."""

    def line(label, kind, truth, error):
        print(
            f"{label:16} {kind} {str(truth):11} median {np.median(error):5.2f} "
            f"p90 {np.percentile(error, 90):5.2f} degrees, {error.size} voxels"
        )

    for grid_name, grid in GRIDS.items():
        for kind, truth in CASES:
            line(grid_name, kind, truth, errors(kind, grid, truth)[0])
    for kind, truth in CASES:
        line("whole isotropic", kind, truth, errors(kind, ISOTROPIC, truth, region=lambda g: True)[0])
    for kind, truth in CASES:
        line("1x1x2.5, σ 1", kind, truth, errors(kind, dict(ANISOTROPIC, sigma=1.0), truth)[0])
    # Within a ball-shaped mask of radius 20, by the distance from its centre:
    # the background set to 0 makes the mask's surface an edge of its own.
    truth = unit((1, 2, 3))
    volume, inside = fibres(ISOTROPIC, truth)
    radius = np.linalg.norm(positions(ISOTROPIC), axis=-1)
    results = tarvex_dask.orientation_measures(volume, 1.0, 4.0, measures=("direction",), mask=radius < 20)
    error = angular_error(np.nan_to_num(stacked(results, "direction")), truth)
    for low, high in ((0, 8), (8, 12), (12, 16), (16, 18), (18, 20)):
        shell = inside & (radius >= low) & (radius < high)
        line(f"masked, {low} to {high}", "fibre", (1, 2, 3), error[shell])


if __name__ == "__main__":
    measured()
