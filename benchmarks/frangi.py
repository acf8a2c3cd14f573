"""Vesselness of a real scan beside scikit-image's frangi and ITK's
multi-scale objectness filter, on the same scales and weights: their
agreement with tarvex_dask's map (their Hessians differ, so it is reported,
not asserted), their times and their peak memory, side by side in one run,
all on every core the process may use (ITK's default) but frangi, which
has one.

    .venv/bin/python benchmarks/frangi.py

The scan is nilearn's 1 mm MNI152 template (197×233×189); the agreement is
taken over the voxels above 0.1, the brain. Each tool runs in a process of
its own, so that each peak resident memory is its own; c (ITK's gamma) is
one number for every scale in ITK, so all three are given the one that
tarvex_dask chooses by default at the middle scale.
"""

import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

SIGMAS = [1.0, 2.0, 3.0]
TOOLS = ("tarvex_dask.hessian_measures", "skimage.filters.frangi", "itk objectness")


def template():
    from nilearn import datasets

    return np.ascontiguousarray(datasets.load_mni152_template(resolution=1).dataobj, np.float32)


def default_c(volume):
    """Half the largest S of the normalised Hessian at the middle scale, as tarvex_dask's default."""
    import tarvex_dask
    from tarvex_dask import scales

    middle = SIGMAS[len(SIGMAS) // 2]
    values = tarvex_dask.hessian_measures(volume, middle, ("eigenvalues",), normalize=True)
    names = ("eigenvalue_largest_0", "eigenvalue_middle_0", "eigenvalue_smallest_0")
    return 0.5 * float(scales.largest_strength([values[n] for n in names]).compute())


def vesselness(tool, volume, c):
    if tool == "tarvex_dask.hessian_measures":
        import tarvex_dask

        return tarvex_dask.hessian_measures(volume, SIGMAS, ("vesselness",), normalize=True, c=c)[
            "vesselness"
        ]
    if tool == "skimage.filters.frangi":
        from skimage.filters import frangi

        return frangi(volume, sigmas=SIGMAS, alpha=0.5, beta=0.5, gamma=c, black_ridges=False)
    import itk

    image = itk.image_view_from_array(volume)
    kind = type(image)
    hessian = itk.Image[itk.SymmetricSecondRankTensor[itk.D, 3], 3]
    objectness = itk.HessianToObjectnessMeasureImageFilter[hessian, kind].New()
    objectness.SetBrightObject(True)
    objectness.SetScaleObjectnessMeasure(False)
    objectness.SetAlpha(0.5)
    objectness.SetBeta(0.5)
    objectness.SetGamma(c)
    multi = itk.MultiScaleHessianBasedMeasureImageFilter[kind, hessian, kind].New()
    multi.SetInput(image)
    multi.SetHessianToMeasureFilter(objectness)
    multi.SetSigmaStepMethodToEquispaced()
    multi.SetSigmaMinimum(SIGMAS[0])
    multi.SetSigmaMaximum(SIGMAS[-1])
    multi.SetNumberOfSigmaSteps(len(SIGMAS))
    multi.Update()
    return itk.array_from_image(multi.GetOutput())


def one(tool, c, path):
    """In a child process: the tool's map to `path`, then its time and peak."""
    volume = template()
    if tool == "itk objectness":
        import itk  # its modules load lazily, on first use: outside the timing

        for name in ("MultiScaleHessianBasedMeasureImageFilter", "HessianToObjectnessMeasureImageFilter"):
            getattr(itk, name)
    start = time.perf_counter()
    result = vesselness(tool, volume, c)
    seconds = time.perf_counter() - start
    np.save(path, np.asarray(result, np.float32))
    peak_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"{seconds} {peak_mib}")


def ranks(values):
    return np.argsort(np.argsort(values)).astype(float)


def main():
    volume = template()
    c = default_c(volume)
    cores = len(os.sched_getaffinity(0))
    print(f"{volume.shape} float32, sigmas {SIGMAS} voxels, alpha = beta = 0.5, c = {c:.6g}, {cores} cores")
    print(
        f"{'':32} {'s':>7} {'x ours':>7} {'peak MiB':>9} {'Pearson':>8} {'Spearman':>9} "
        f"{'Jaccard 10%':>12} {'1%':>6}"
    )
    inside = volume > 0.1
    maps, times = {}, {}
    with tempfile.TemporaryDirectory() as scratch:
        for tool in TOOLS:
            path = os.path.join(scratch, f"{len(maps)}.npy")
            done = subprocess.run(
                [sys.executable, __file__, "--one", tool, repr(c), path], capture_output=True, text=True
            )
            if done.returncode:
                sys.exit(f"{tool} failed: {done.stderr.strip().splitlines()[-1]}")
            seconds, peak = (float(x) for x in done.stdout.split())
            maps[tool], times[tool] = np.load(path)[inside].astype(float), seconds
            ours = maps[TOOLS[0]]
            row = f"{tool:32} {seconds:7.1f} {seconds / times[TOOLS[0]]:7.2f} {peak:9.0f}"
            if tool != TOOLS[0]:
                theirs = maps[tool]
                pearson = np.corrcoef(ours, theirs)[0, 1]
                spearman = np.corrcoef(ranks(ours), ranks(theirs))[0, 1]
                overlaps = []
                for share in (0.10, 0.01):
                    top_a, top_b = (
                        ours >= np.quantile(ours, 1 - share),
                        theirs >= np.quantile(theirs, 1 - share),
                    )
                    overlaps.append((top_a & top_b).sum() / (top_a | top_b).sum())
                row += f" {pearson:8.3f} {spearman:9.3f} {overlaps[0]:12.3f} {overlaps[1]:6.3f}"
            print(row, flush=True)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--one"]:
        one(sys.argv[2], float(sys.argv[3]), sys.argv[4])
    else:
        main()
