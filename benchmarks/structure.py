"""The structure tensor in memory beside scikit-image's and the structure-tensor
package's, on one core and on every core, side by side in one run: ns per
voxel, the ratios, each variant's peak memory and how far the peers' results
are from ours.

    .venv/bin/python benchmarks/structure.py [--size 160] [--repeat 3]

The volume is a 160³ piece of the synthetic input of `make bench-large`
(tubes, sheets and blobs with noise), sigma = 1.5 and rho = 4 voxels. Each
variant runs in a fresh process of its own, so that its peak resident memory
(ru_maxrss) is its own: on one core under `taskset -c` with the thread
counts of OpenMP and BLAS set to 1 (so that tarvex_dask's in_memory.cores()
and dask's threads are one), then on every core this process may use. The
time is the median of --repeat calls after a first one, whose peak is the one
reported; the peak before it (interpreter, imports, volume) is given beside.

The definitions: ours and structure-tensor's `structure_tensor_3d` take
SciPy's Gaussian derivatives at sigma, mode 'nearest', and integrate their
products at rho, so their six entries can be compared bit for bit.
scikit-image's `structure_tensor` has no noise scale and takes Sobel
differences, integrated at its `sigma`: it is given the volume smoothed at
sigma by SciPy (mode 'nearest', timed with it) and rho as its `sigma`, mode
'nearest'; its Sobel differences are 32 times a central difference over
[1, 2, 1] / 4 smoothing, so its eigenvalues are divided by 32² before they
are compared, and still differ by what Sobel is not. It gives eigenvalues
only (`structure_tensor_eigenvalues`); its directions below are NumPy's
`eigh` of its tensor, outside the timing.
"""

import argparse
import hashlib
import logging
import os
import platform
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

SIGMA, RHO = 1.5, 4.0
SINGLE_THREAD_ENV = {
    name: "1"
    for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMEXPR_NUM_THREADS")
}
# Sobel's derivative: a central difference (2x the derivative) over [1, 2, 1] on each other axis (4x each).
SOBEL_SCALE = np.float64(2 * 4 * 4)


def phantom(n):
    from tarvex_dask.command.synthetic import synthetic_block

    return synthetic_block({None: {"array-location": [(0, n)] * 3, "chunk-shape": (n,) * 3}})


def cores():
    return len(os.sched_getaffinity(0))


def compute(arrays):
    import dask

    return dask.compute(*arrays, scheduler="threads", num_workers=cores())


# Each variant: its steps, in order, each a (name, function of the previous
# step's result) pair; the last step's result is the dict of what is kept.
def ours_decomposition(v):
    import tarvex_dask

    def tensor(v):
        return compute(tarvex_dask.structure_tensor(v, SIGMA, RHO))

    def eigen(s):
        s00, s10, s11, s20, s21, s22 = s
        out = compute(tarvex_dask.hessian(s00, None, None, s10, s11, None, s20, s21, s22))
        return {"tensor": s, "eigenvalues": out[:3], "direction": out[9:12], "all": s + out}

    return [("tensor", tensor), ("eigen, 12 outputs", eigen)], v


def ours_measures(v, chunks=None):
    import dask.array as da

    import tarvex_dask

    def measures(v):
        out = tarvex_dask.orientation_measures(v, SIGMA, RHO, measures=("direction", "fractional_anisotropy"))
        names = [f"direction_{a}" for a in range(3)] + ["fractional_anisotropy"]
        *direction, fa = compute([out[n] for n in names]) if chunks else [out[n] for n in names]
        return {"direction": tuple(direction), "fa": fa, "all": (*direction, fa)}

    return [("direction + FA", measures)], v if chunks is None else da.from_array(v, chunks=chunks)


def in_quarters(v):
    """The dask route beside the in-memory one: the volume as a dask array
    in four chunks, each computing its 22-voxel margins too."""
    n = v.shape[0]
    return ours_measures(v, chunks=(n // 2, n // 2, n))


# structure-tensor orders its entries (xx, yy, zz, xy, xz, yz), x the last axis;
# ours are S00, S10, S11, S20, S21, S22.
ST_ENTRIES = (2, 5, 1, 4, 3, 0)


def st_decomposition(v, full=True):
    logging.getLogger().setLevel(logging.ERROR)  # its import warns that CuPy is missing
    import structure_tensor

    def tensor(v):
        return structure_tensor.structure_tensor_3d(v, SIGMA, RHO)

    def eigen(s):
        values, vectors = structure_tensor.eig_special_3d(s, full=full)
        smallest = vectors[0] if full else vectors  # components (x, y, z): axes 2, 1, 0
        return {
            "tensor": tuple(s[i] for i in ST_ENTRIES),
            "eigenvalues": tuple(values[::-1]),
            "direction": tuple(smallest[::-1]),
            "all": (values, vectors),
        }

    return [("structure_tensor_3d", tensor), ("eig_special_3d" + (" full" if full else ""), eigen)], v


def st_parallel(v):
    logging.getLogger().setLevel(logging.ERROR)
    from structure_tensor import parallel_structure_tensor_analysis

    def both(v):
        # Its outputs come as (tensor,) eigenvectors, eigenvalues, these largest
        # first; each block is computed in float64.
        vectors, values = parallel_structure_tensor_analysis(v, SIGMA, RHO, devices=["cpu"] * cores())
        return {"eigenvalues": tuple(values), "direction": tuple(vectors[::-1]), "all": (values, vectors)}

    return [("parallel_structure_tensor_analysis", both)], v


def skimage_eigenvalues(v):
    from scipy import ndimage
    from skimage.feature import structure_tensor, structure_tensor_eigenvalues

    def tensor(v):
        smooth = ndimage.gaussian_filter(v, SIGMA, mode="nearest", output=np.float32)
        return structure_tensor(smooth, sigma=RHO, mode="nearest")

    def eigen(a):
        # a: upper triangle row by row, (00, 01, 02, 11, 12, 22)
        return {
            "skimage_tensor": tuple(a[i] for i in (0, 1, 3, 2, 4, 5)),
            "eigenvalues": tuple(structure_tensor_eigenvalues(a) / SOBEL_SCALE**2),
            "all": tuple(a),
        }

    return [("smoothing + structure_tensor", tensor), ("structure_tensor_eigenvalues", eigen)], v


OURS, OURS_MEASURES = "ours: structure_tensor + hessian", "ours: orientation_measures"
OURS_QUARTERS = "ours: orientation_measures 4 chunks"
# name: (its steps, the row of ours it is compared with)
VARIANTS = {
    OURS: (ours_decomposition, None),
    OURS_MEASURES: (ours_measures, None),
    OURS_QUARTERS: (in_quarters, OURS_MEASURES),
    "structure-tensor full": (st_decomposition, OURS),
    "structure-tensor smallest": (
        lambda v: st_decomposition(v, full=False),
        "ours: orientation_measures",
    ),
    "structure-tensor parallel": (st_parallel, OURS_MEASURES),
    "scikit-image": (skimage_eigenvalues, OURS),
}
# Serial peers: its Pool is the only way structure-tensor uses more cores.
EVERY_CORE_ONLY = {"structure-tensor parallel", OURS_QUARTERS}


def run_steps(steps, start):
    seconds, result = [], start
    for _, step in steps:
        began = time.perf_counter()
        result = step(result)
        seconds.append(time.perf_counter() - began)
    return seconds, result


def digest(arrays):
    h = hashlib.sha256()
    for a in arrays:
        h.update(np.ascontiguousarray(a).tobytes())
    return h.hexdigest()[:16]


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def one(variant, volume_path, repeat, path):
    """In a child process: the variant's first call (its peak), then `repeat`
    timed ones; its kept results to `path`; prints one line of JSON. The
    volume is read from a file, since making it peaks above some variants."""
    import json

    volume = np.load(volume_path)
    steps, start = VARIANTS[variant][0](volume)
    before = peak_mib()
    _, result = run_steps(steps, start)
    peak = peak_mib()
    # structure-tensor's pool: its largest worker, each of which holds its own blocks
    pool_peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
    kept = {k: np.stack(v) for k, v in result.items() if k != "all"}
    bits = digest(np.asarray(a) for a in (result["all"]))
    np.savez(path, **kept)
    del result, kept
    times = [run_steps(steps, start)[0] for _ in range(repeat)]
    print(
        json.dumps(
            {
                "steps": [name for name, _ in steps],
                "seconds": np.median(times, axis=0).tolist(),
                "peak": peak,
                "pool_peak": pool_peak,
                "before": before,
                "bits": bits,
            }
        )
    )


def child(variant, volume_path, repeat, path, single):
    import json

    command = [sys.executable, __file__, "--one", variant, volume_path, str(repeat), path]
    env = dict(os.environ)
    if single:
        command = ["taskset", "-c", str(min(os.sched_getaffinity(0))), *command]
        env.update(SINGLE_THREAD_ENV)
    done = subprocess.run(command, capture_output=True, text=True, env=env)
    if done.returncode:
        sys.exit(f"{variant} failed:\n{done.stderr.strip()}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def angles_degrees(a, b):
    """Angle between two fields of axes (sign free), in degrees."""
    a, b = a.astype(np.float64), b.astype(np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        cosine = np.abs(np.einsum("i...,i...->...", a, b)) / (
            np.linalg.norm(a, axis=0) * np.linalg.norm(b, axis=0)
        )
    return np.degrees(np.arccos(np.clip(cosine, 0, 1)))


def fractional_anisotropy(values):
    l1, l2, l3 = np.maximum(values.astype(np.float64), 0)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.sqrt(0.5 * ((l1 - l2) ** 2 + (l2 - l3) ** 2 + (l3 - l1) ** 2) / (l1**2 + l2**2 + l3**2))


def agreement(name, ours, theirs, measures):
    """One line: how far a peer's results are from ours."""
    parts = []
    if "tensor" in theirs:
        same = np.all(ours["tensor"].view(np.uint32) == theirs["tensor"].view(np.uint32), axis=0)
        parts.append(f"entries bit-identical at {same.mean():.4%} of voxels")
    values = ours["eigenvalues"].astype(np.float64)
    largest = np.abs(values[0])
    difference = np.abs(values - theirs["eigenvalues"].astype(np.float64))
    parts.append(f"eigenvalues: max |diff| / max λ1 {difference.max() / largest.max():.2e}")
    with np.errstate(invalid="ignore", divide="ignore"):
        per_voxel = np.where(largest > 0, difference.max(axis=0) / largest, 0)
    parts.append(f"per voxel / its λ1: median {np.median(per_voxel):.2e}, max {per_voxel.max():.2e}")
    off = per_voxel > 1e-3
    if 0 < off.mean() < 0.5:
        planes = [np.nonzero(off.any(axis=tuple(b for b in range(3) if b != a)))[0] for a in range(3)]
        parts.append(
            f"off by > 1e-3 of λ1 at {off.mean():.2%} of voxels, in planes "
            + ", ".join(f"{p.min()}-{p.max()} of axis {a}" for a, p in enumerate(planes))
        )
    direction = theirs.get("direction")
    if direction is None and "skimage_tensor" in theirs:
        s00, s10, s11, s20, s21, s22 = theirs["skimage_tensor"].astype(np.float64)
        matrices = np.stack([s00, s10, s20, s10, s11, s21, s20, s21, s22], axis=-1).reshape(
            s00.shape + (3, 3)
        )
        direction = np.moveaxis(np.linalg.eigh(matrices)[1][..., 0], -1, 0)
    if direction is not None:
        angle = angles_degrees(ours["direction"], direction)
        with np.errstate(invalid="ignore", divide="ignore"):
            fibre = (values[1] - values[2]) / values[0]
        missing = np.isnan(angle)
        distinct = angle[(fibre >= 0.1) & ~missing]
        angle = angle[~missing]
        parts.append(
            f"direction angle, degrees: median {np.median(angle):.2e}, 99% {np.quantile(angle, 0.99):.2e}, "
            f"max {angle.max():.2e}; where (λ2-λ3)/λ1 >= 0.1 ({distinct.size / fibre.size:.0%} of voxels): "
            f"max {distinct.max():.2e}"
            + (f"; its direction NaN at {missing.mean():.2%} of voxels" if missing.any() else "")
        )
        if measures is not None:
            fa = fractional_anisotropy(theirs["eigenvalues"])
            parts.append(
                f"FA from its eigenvalues: max |diff| from ours {np.nanmax(np.abs(fa - measures['fa'])):.2e}"
            )
    print(f"  {name}: " + "; ".join(parts))


def measured(variants, size, repeat, scratch):
    """Each variant on one core, then on every core: {variant: {single: its child's answer}}."""
    volume_path = os.path.join(scratch, "volume.npy")
    np.save(volume_path, phantom(size))
    runs = {}
    for variant in variants:
        runs[variant] = {}
        for single in (True, False):
            if not (single and variant in EVERY_CORE_ONLY):
                path = os.path.join(scratch, f"{len(runs)}-{int(single)}.npz")
                runs[variant][single] = {**child(variant, volume_path, repeat, path, single), "path": path}
        print_row(variant, runs, size**3)
    return runs


def ns_per_voxel(run, voxels):
    return sum(run["seconds"]) / voxels * 1e9


def print_row(variant, runs, voxels):
    row, against = runs[variant], runs.get(VARIANTS[variant][1], {})

    def cell(single):
        if single not in row:
            return f"{'':>16} {'':>9} {'':>7}"
        ns = ns_per_voxel(row[single], voxels)
        ratio = f"{ns / ns_per_voxel(against[single], voxels):7.2f}" if single in against else ""
        return f"{ns:16.1f} {row[single]['peak']:9.0f} {ratio:>7}"

    speedup = (
        f"{ns_per_voxel(row[True], voxels) / ns_per_voxel(row[False], voxels):8.2f}" if True in row else ""
    )
    steps = " | ".join(
        ", ".join(f"{n} {s / voxels * 1e9:.1f}" for n, s in zip(r["steps"], r["seconds"]))
        for r in row.values()
    )
    print(f"{variant:34} {cell(True)}  {cell(False)} {speedup:>8}  {steps}", flush=True)


def print_notes(runs, every):
    print(
        "peak RSS before the first call (interpreter, imports, volume), MiB: "
        + "; ".join(
            f"{v} {' | '.join(format(r['before'], '.0f') for r in row.values())}" for v, row in runs.items()
        )
    )
    for variant, row in runs.items():
        pool = [r["pool_peak"] for r in row.values() if r["pool_peak"]]
        if pool:
            print(f"  {variant}: its pool's largest worker process peaked at {max(pool):.0f} MiB")
        if len({r["bits"] for r in row.values()}) > 1:
            print(f"  {variant}: one core and {every} cores differ in their bits")
        elif variant.startswith("ours") and len(row) == 2:
            print(f"  {variant}: one core and {every} cores give the same bits")
    if OURS_QUARTERS in runs and OURS_MEASURES in runs:
        same = runs[OURS_QUARTERS][False]["bits"] == runs[OURS_MEASURES][False]["bits"]
        print(f"  {OURS_QUARTERS}: {'the same' if same else 'NOT the same'} bits as in one chunk")


def print_agreement(runs):
    if OURS not in runs:
        return
    reference = dict(np.load(runs[OURS][False]["path"]))
    measures = dict(np.load(runs[OURS_MEASURES][False]["path"])) if OURS_MEASURES in runs else None
    if measures is not None:
        angle = angles_degrees(reference["direction"], measures["direction"])
        print(
            "  orientation_measures' direction against hessian's smallest eigenvector: "
            f"max angle {angle.max():.2e} degrees"
        )
    print("agreement with ours (every-core results):")
    for variant, row in runs.items():
        if not variant.startswith("ours"):
            agreement(variant, reference, dict(np.load(row[False]["path"])), measures)


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--size", type=int, default=160)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument(
        "--variants", default=",".join(VARIANTS), help="comma-separated subset of: " + ", ".join(VARIANTS)
    )
    args = parser.parse_args()
    every = cores()
    cpu = next(
        (line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if "model name" in line),
        platform.processor(),
    )
    print(
        f"# {time.strftime('%Y-%m-%d')}, {cpu}, {every} cores, load average "
        f"{', '.join(f'{x:.1f}' for x in os.getloadavg())}, Python {platform.python_version()}, "
        f"NumPy {np.__version__}"
    )
    print(
        f"# {args.size}^3 float32 phantom, sigma {SIGMA:g}, rho {RHO:g}, "
        f"median of {args.repeat} calls after a first"
    )
    print(
        f"{'':34} {'1 core ns/voxel':>16} {'peak MiB':>9} {'x ours':>7}  {every:>2} cores ns/voxel "
        f"{'peak MiB':>9} {'x ours':>7} {'speed-up':>8}  steps (ns/voxel, 1 core | {every} cores)"
    )
    with tempfile.TemporaryDirectory() as scratch:
        runs = measured(args.variants.split(","), args.size, args.repeat, scratch)
        print_notes(runs, every)
        print_agreement(runs)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--one"]:
        one(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])
    else:
        main()
