"""tarvex against its peers, side by side in one process. Prints the median
time of several runs of each and the ratios.

    make bench          (or: .venv/bin/python benchmarks/bench.py [--quick])
"""

import argparse
import importlib.machinery
import importlib.util
import os
import pathlib
import platform
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy import ndimage

import tarvex
from tarvex_dask import _engine, hessian_entries
from tarvex_dask.entries import gaussian_pass

ROOT = pathlib.Path(__file__).resolve().parent.parent
RNG = np.random.default_rng(0)


def median_time(step, repeat):
    step()  # warm caches and page in the output
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        step()
        times.append(time.perf_counter() - start)
    return float(np.median(times))


def volume(shape):
    return RNG.random(shape, dtype=np.float32)


def pinned_module(sweep):
    """The build whose sweep is pinned to one variant (make bench builds them)."""
    path = next((ROOT / f"build/gcc/sweep-{sweep}").glob("tarvex*.so"), None)
    if path is None:
        return None
    loader = importlib.machinery.ExtensionFileLoader("tarvex", str(path))
    spec = importlib.util.spec_from_file_location("tarvex", str(path), loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def built(name, *flags):
    """benchmarks/NAME.cpp compiled into build/bench, as the module is: no contraction."""
    binary = ROOT / "build/bench" / name
    source = ROOT / "benchmarks" / f"{name}.cpp"
    if not binary.exists() or binary.stat().st_mtime < source.stat().st_mtime:
        binary.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(
            ["g++", "-std=c++14", "-O2", "-DNDEBUG", "-ffp-contract=off", "-Wno-psabi", *flags]
            + [str(source), "-o", str(binary)],
            check=True,
        )
    return binary


def bare_solver_binary():
    prefix = next(p for p in map(pathlib.Path, sys.path) if (p / "cmeel.prefix").is_dir())
    return built("bare_solver", "-O3", "-I", str(prefix / "cmeel.prefix/include/eigen3"))


def measured_ceilings(width=None, seconds=0.2):
    """Gflop/s of unfused multiply-and-add per vector width, widest first."""
    command = [str(built("ceiling")), str(seconds)] + ([width] if width else [])
    run = subprocess.run(command, capture_output=True, text=True, check=True)
    return {width: float(rate) for width, rate in (line.split() for line in run.stdout.splitlines())}


def ceiling_now(width):
    """The ceiling measured again, right beside the row that uses it: this
    machine's speed drifts within a run."""
    return measured_ceilings(width, 0.05)[width]


class Table:
    def __init__(self, width=None):
        self.rows = []
        self.width = width

    def add(self, case, ours, peer_name, peer, flops=None):
        self.rows.append((case, ours, peer_name, peer))
        rate = ""
        if flops is not None:
            rate = f"  {flops / ours / 1e9:6.1f} Gflop/s"
            if self.width:
                rate += f" {flops / ours / 1e9 / ceiling_now(self.width):4.0%} of the {self.width} ceiling"
        print(
            f"{case:<38} {ours * 1e3:9.2f} ms  {peer_name:<34} {peer * 1e3:9.2f} ms  "
            f"{'peer/tarvex' if peer >= ours else 'tarvex/peer'} "
            f"{max(peer, ours) / min(peer, ours):7.2f}{rate}",
            flush=True,
        )


def lane_rows(table, shrink, repeat):
    """The engine's lane solver on one core against tarvex.hessian, on a real
    Hessian: nilearn's 1 mm MNI152 template at sigma 1.5 voxels, its brain."""
    lower = real_hessian(shrink)
    count = lower[0].size
    h = [
        e.reshape(1, 1, count)
        for e in (lower[0], lower[1], lower[3], lower[1], lower[2], lower[4], lower[3], lower[4], lower[5])
    ]
    eigen = [np.zeros((1, 1, count), np.float32) for _ in range(12)]
    lanes = [np.zeros(count, np.float32) for _ in range(12)]
    for path in ("baseline", "avx2", "avx512"):
        try:
            _engine.hessian(lower, lanes, path)
        except ValueError:
            print(f"(lane solver on {path}: this processor lacks it)")
            continue
        name = f"lane solver {path}, {count} brain voxels"
        ours = median_time(lambda: _engine.hessian(lower, lanes, path), repeat)
        table.add(name, ours, "tarvex.hessian", median_time(lambda: tarvex.hessian(*h, *eigen), repeat))
        ours = median_time(lambda: _engine.hessian(lower, lanes[:3], path), repeat)
        table.add(
            name + ", eigenvalues only",
            ours,
            "tarvex.hessian",
            median_time(lambda: tarvex.hessian(*h, *eigen), repeat),
        )


def real_hessian(shrink):
    """The six distinct Hessian entries of the 1 mm MNI152 template at sigma
    1.5 voxels, at its brain's voxels (every `shrink`-th plane)."""
    from nilearn import datasets

    template = np.asarray(datasets.load_mni152_template(resolution=1).get_fdata(), np.float32)
    template = template[::shrink]
    entries = hessian_entries(template, 1.5)
    brain = template > 0.1 * template.max()
    return [
        np.ascontiguousarray(np.asarray(entries[3 * r + c])[brain])
        for r, c in ((0, 0), (1, 0), (1, 1), (2, 0), (2, 1), (2, 2))
    ]


def box_variance(v, size):
    """Local variance from SciPy's box filter: mean of squares minus squared mean, float32."""
    mean = ndimage.uniform_filter(v, size, output=np.float32, mode="constant")
    squares = ndimage.uniform_filter(v * v, size, output=np.float32, mode="constant")
    return squares - mean * mean


def box_sizes():
    """Where uniform_filter, which costs the same for any size, overtakes tarvex."""
    v = volume((160, 160, 160))
    out = np.zeros_like(v)
    print("160^3, kernels of ones: tarvex against uniform_filter (average) and its local variance")
    for size in (3, 5, 7, 9, 11, 13, 15):
        ones = np.ones((size,) * 3, np.float32)
        average = median_time(lambda: tarvex.average(v, out, ones), 5)
        box = median_time(lambda: ndimage.uniform_filter(v, size, output=np.float32, mode="constant"), 5)
        var = median_time(lambda: tarvex.variance(v, out, ones), 3)
        box_var = median_time(lambda: box_variance(v, size), 3)
        print(
            f"{size:2d}^3  average {average * 1e3:7.1f} ms  uniform_filter {box * 1e3:6.1f} ms  "
            f"{box / average:5.2f}x | variance {var * 1e3:7.1f} ms  local variance {box_var * 1e3:6.1f} ms "
            f"{box_var / var:5.2f}x",
            flush=True,
        )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="smaller volumes, fewer runs")
    parser.add_argument(
        "--box-sizes",
        action="store_true",
        help="only kernels of ones from 3^3 to 15^3 against uniform_filter",
    )
    parser.add_argument("--lanes", action="store_true", help="only the lane solver against tarvex.hessian")
    args = parser.parse_args()
    if args.box_sizes:
        box_sizes()
        return
    repeat = 3 if args.quick else 7
    shrink = 2 if args.quick else 1
    cpu = next(
        (line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if "model name" in line),
        platform.processor(),
    )
    print(
        f"# {time.strftime('%Y-%m-%d')}, {cpu}, {os.cpu_count()} cores, "
        f"Python {platform.python_version()}, NumPy {np.__version__}"
    )
    ceilings = measured_ceilings()
    print(
        "# unfused multiply-and-add ceiling, Gflop/s: "
        + ", ".join(f"{width} {rate:.1f}" for width, rate in ceilings.items())
    )
    print(f"{'case':<38} {'tarvex':>12}  {'peer':<34} {'peer time':>12}  ratio")
    # The automatic sweep takes the widest path; ceilings come widest first.
    table = Table(next(iter(ceilings)))
    if args.lanes:
        lane_rows(table, shrink, repeat)
        return

    def correlate(v, k):
        return ndimage.correlate(v, k, output=np.float32, mode="constant") / k.sum()

    for shape, ksize in [
        ((256, 256, 256), 3),
        ((200, 200, 200), 5),
        ((160, 160, 160), 7),
        ((64, 512, 512), 3),
    ]:
        shape = tuple(n // shrink for n in shape)
        v, out = volume(shape), np.zeros(shape, np.float32)
        k = RNG.random((ksize,) * 3).astype(np.float32)
        ours = median_time(lambda: tarvex.average(v, out, k), repeat)
        name = f"average {'x'.join(map(str, shape))} k{ksize}^3"
        flops = 2 * v.size * ksize**3
        table.add(
            name,
            ours,
            "scipy correlate / sum",
            median_time(lambda: correlate(v, k), max(2, repeat // 2)),
            flops,
        )
        if ksize == 3 and shape[0] == shape[2]:
            table.add(name, ours, "copy floor (np.copyto)", median_time(lambda: np.copyto(out, v), repeat))

    # Kernels of ones: the peer is SciPy's separable box filter, whose cost
    # does not grow with the kernel; tarvex's does, with its volume.
    for shape, ksize in [((256, 256, 256), 3), ((200, 200, 200), 5), ((160, 160, 160), 7)]:
        shape = tuple(n // shrink for n in shape)
        v, out, ones = volume(shape), np.zeros(shape, np.float32), np.ones((ksize,) * 3, np.float32)
        name = f"average {'x'.join(map(str, shape))} ones {ksize}^3"
        table.add(
            name,
            median_time(lambda: tarvex.average(v, out, ones), repeat),
            "scipy uniform_filter",
            median_time(lambda: ndimage.uniform_filter(v, ksize, output=np.float32, mode="constant"), repeat),
        )
        if ksize == 7:
            table.add(
                f"variance {'x'.join(map(str, shape))} ones {ksize}^3",
                median_time(lambda: tarvex.variance(v, out, ones), repeat),
                "uniform_filter local variance",
                median_time(lambda: box_variance(v, ksize), repeat),
            )

    shape = tuple(n // shrink for n in (256, 256, 256))
    v, out, ones = volume(shape), np.zeros(shape, np.float32), np.ones((3, 3, 3), np.float32)
    S = ones.sum()

    def two_pass():
        return (
            ndimage.correlate(v * v, ones * ones, mode="constant")
            - ndimage.correlate(v, ones, mode="constant") ** 2 / S
        ) / S

    ours = median_time(lambda: tarvex.variance(v, out, ones), repeat)
    name = f"variance {'x'.join(map(str, shape))} ones 3^3"
    table.add(name, ours, "scipy two-pass", median_time(two_pass, max(2, repeat // 2)), 4 * v.size * 27)
    table.add(name, ours, "copy floor (np.copyto)", median_time(lambda: np.copyto(out, v), repeat))

    n = 96 // shrink
    m = RNG.standard_normal((n, n, n, 3, 3)).astype(np.float32)
    m = m + np.swapaxes(m, -1, -2)
    entries = [np.ascontiguousarray(m[..., r, c]) for r in range(3) for c in range(3)]
    outputs = [np.zeros((n, n, n), np.float32) for _ in range(12)]
    ours = median_time(lambda: tarvex.hessian(*entries, *outputs), repeat)

    def eigh():
        stacked = np.stack(entries, axis=-1).reshape(n, n, n, 3, 3)
        return np.linalg.eigh(stacked)

    name = f"hessian {n}^3"
    table.add(name, ours, "numpy.linalg.eigh incl. stacking", median_time(eigh, max(2, repeat // 2)))
    with tempfile.TemporaryDirectory() as tmp:
        data = pathlib.Path(tmp) / "hessian.bin"
        with open(data, "wb") as f:
            f.write(np.int64(n**3).tobytes())
            for a in (0, 3, 4, 6, 7, 8):
                f.write(entries[a].tobytes())
        # the module's time, measured again right beside the bare loop's
        ours = median_time(lambda: tarvex.hessian(*entries, *outputs), repeat)
        bare = subprocess.run(
            [str(bare_solver_binary()), str(data), str(repeat)], capture_output=True, text=True, check=True
        )
        table.add(name, ours, "bare Eigen solver loop (C++)", float(bare.stdout.split()[0]))
    # A background masked with NaN runs the solver to its iteration limit;
    # set to 0, it costs less than a finite voxel. Each against finite voxels
    # timed again beside it.
    for background, value in [("NaN", np.nan), ("0", 0)]:
        masked = [np.full_like(e, value) for e in entries]
        table.add(
            f"hessian {n}^3, every voxel {background}",
            median_time(lambda: tarvex.hessian(*masked, *outputs), max(2, repeat // 2)),
            "the same, finite voxels",
            median_time(lambda: tarvex.hessian(*entries, *outputs), max(2, repeat // 2)),
        )

    lane_rows(table, shrink, repeat)

    # The Hessian entries' Gaussian passes (tarvex_dask's own module) against
    # SciPy's, both into a float32 output that exists already.
    n = 192 // shrink
    v, out, theirs = volume((n, n, n)), np.zeros((n, n, n), np.float32), np.zeros((n, n, n), np.float32)
    for sigma in (1.0, 1.5, 3.0):
        for axis in range(3):
            ours = median_time(
                lambda: gaussian_pass(v, sigma, axis, 2, "reflect", 4.0, slice(0, n), out), repeat
            )
            peer = median_time(lambda: ndimage.gaussian_filter1d(v, sigma, axis, 2, output=theirs), repeat)
            assert np.array_equal(out.view(np.uint32), theirs.view(np.uint32))
            table.add(
                f"gaussian pass {n}^3 sigma {sigma:g} axis {axis}", ours, "scipy gaussian_filter1d", peer
            )

    for shape, ksize in [((256, 256, 256), 3), ((200, 200, 200), 5), ((160, 160, 160), 7)]:
        shape = tuple(n // shrink for n in shape)
        v, out = volume(shape), np.zeros(shape, np.float32)
        k = RNG.random((ksize,) * 3).astype(np.float32)
        flops = 2 * v.size * ksize**3
        for sweep, width in [("baseline", "sse2"), ("avx2", "avx2"), ("avx512", "avx512")]:
            module = pinned_module(sweep)
            if module is not None and width in ceilings:
                t = median_time(lambda: module.average(v, out, k), repeat)
                print(
                    f"average {'x'.join(map(str, shape))} k{ksize}^3, sweep pinned to {sweep:<8} "
                    f"{t * 1e3:9.2f} ms  {flops / t / 1e9:5.1f} Gflop/s, "
                    f"{flops / t / 1e9 / ceiling_now(width):4.0%} of the {width} ceiling"
                )

    scalar = pinned_module("scalar")
    if scalar is None:
        print("(no scalar build in build/gcc/sweep-scalar: run `make bench` for the short-shape rows)")
        return
    for shape, kshape in [
        ((1, 1, 5), (1, 1, 3)),
        ((7, 9, 11), (3, 3, 3)),
        ((2, 300, 17), (1, 3, 3)),
        ((300, 17, 2), (3, 3, 1)),
        ((40, 40, 37), (3, 3, 3)),
        ((40, 40, 263), (3, 3, 3)),
    ]:
        v, out = volume(shape), np.zeros(shape, np.float32)
        k = RNG.random(kshape).astype(np.float32)
        calls = max(1, 200000 // v.size)
        for fn in ("average", "variance"):
            ours_fn, scalar_fn = getattr(tarvex, fn), getattr(scalar, fn)

            def many(f):
                return lambda: [f(v, out, k) for _ in range(calls)]

            table.add(
                f"{fn} {'x'.join(map(str, shape))} k{'x'.join(map(str, kshape))} x{calls}",
                median_time(many(ours_fn), repeat),
                "scalar sweep",
                median_time(many(scalar_fn), repeat),
            )


if __name__ == "__main__":
    main()
