"""tarvex on a real brain MRI volume, step by step, beside SciPy and NumPy.

The volume is the MNI152 2009a T1-weighted template (197x233x189 voxels of
1 mm), which the nilearn package ships among its own files; it is read with
nibabel and needs no network. Install what the demo needs with
``python -m pip install '.[demo]'`` (``make demo`` installs requirements-demo.txt into
.venv-demo).

Each step prints its time next to the same step done with SciPy or NumPy, and
the script ends by writing a figure of the middle axial slice of the input and
of each result (demo.png).
"""

import argparse
import importlib.util
import os
import time

import numpy as np
from scipy import ndimage

import tarvex

TEMPLATE = os.path.join("datasets", "data", "mni_icbm152_t1_tal_nlin_sym_09a_converted.nii.gz")


def load_template():
    """The template as a C-contiguous float32 volume, scaled to 0 .. 1."""
    import nibabel

    spec = importlib.util.find_spec("nilearn")
    if spec is None:
        raise SystemExit(
            "the demo reads its volume from the nilearn package: python -m pip install '.[demo]'"
        )
    # Read the file directly rather than through nilearn, whose import pulls in
    # scikit-learn and pandas and takes longer than the whole demo.
    path = os.path.join(spec.submodule_search_locations[0], TEMPLATE)
    data = np.ascontiguousarray(nibabel.load(path).get_fdata(dtype=np.float32))
    return data / data.max(), path


def timed(step):
    start = time.perf_counter()
    result = step()
    return time.perf_counter() - start, result


def report(name, ours, peer, peer_name, what):
    print(
        f"{name:<34} tarvex {ours * 1e3:8.1f} ms   {peer_name:<24} {peer * 1e3:8.1f} ms"
        f"   {peer / ours:5.1f}x   {what}"
    )


def gaussian_kernel(sigma, half):
    g = np.exp(-0.5 * (np.arange(-half, half + 1) / sigma) ** 2)
    return np.einsum("i,j,k->ijk", g, g, g).astype(np.float32)


def hessian_entries(volume, sigma):
    """The nine Gaussian second-derivative volumes H(r, c), row by row."""
    entries = {}
    for r in range(3):
        for c in range(r, 3):
            order = [int(axis == r) + int(axis == c) for axis in range(3)]
            entries[r, c] = ndimage.gaussian_filter(volume, sigma, order=order, output=np.float32)
    return [entries[min(r, c), max(r, c)] for r in range(3) for c in range(3)]


def eigh_with_numpy(entries):
    """What a NumPy user writes: stack the matrices, decompose, unstack."""
    matrices = np.stack(entries, axis=-1).reshape(-1, 3, 3).astype(np.float64)
    values, vectors = np.linalg.eigh(matrices)  # ascending
    return values[:, ::-1].astype(np.float32), vectors[:, :, ::-1].astype(np.float32)


def shape_measures(largest, middle, smallest):
    """Tube, sheet and blob strength of each voxel's local curvature.

    With the eigenvalue magnitudes sorted as a1 <= a2 <= a3, a sheet has one
    large magnitude, a tube two and a blob three. The three fractions
    (a3 - a2)/a3, (a2 - a1)/a3 and a1/a3 add up to one; each is weighted by
    the curvature strength sqrt(a1² + a2² + a3²) so that flat regions stay dark.
    """
    a1, a2, a3 = np.sort(np.abs(np.stack([largest, middle, smallest])), axis=0)
    strength = np.sqrt(a1 * a1 + a2 * a2 + a3 * a3)
    scale = np.where(a3 > 0, strength / np.where(a3 > 0, a3, 1), 0)
    return {"tube": (a2 - a1) * scale, "sheet": (a3 - a2) * scale, "blob": a1 * scale}


def figure(path, panels, caption):
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib import pyplot

    rows = 2
    cols = (len(panels) + 1) // rows
    fig, axes = pyplot.subplots(rows, cols, figsize=(3.2 * cols, 3.6 * rows), constrained_layout=True)
    for ax, (title, image, cmap) in zip(axes.ravel(), panels):
        limits = {}
        if cmap == "coolwarm":  # signed: white at zero
            limit = float(np.percentile(np.abs(image), 99.5)) or 1.0
            limits = {"vmin": -limit, "vmax": limit}
        shown = ax.imshow(image.T, origin="lower", cmap=cmap, interpolation="nearest", **limits)
        ax.set_title(title, fontsize=9)
        ax.set_axis_off()
        fig.colorbar(shown, ax=ax, shrink=0.8)
    for ax in axes.ravel()[len(panels) :]:
        ax.set_axis_off()
    fig.suptitle(caption, fontsize=11)
    fig.savefig(path, dpi=72)
    pyplot.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", default="demo.png", help="where to write the figure (default: demo.png)")
    parser.add_argument(
        "--crop", type=int, default=0, metavar="N", help="use only the central N×N×N voxels (a quick run)"
    )
    args = parser.parse_args(argv)

    volume, source = load_template()
    if args.crop:
        start = [max(0, (n - args.crop) // 2) for n in volume.shape]
        volume = np.ascontiguousarray(volume[tuple(slice(s, s + args.crop) for s in start)])
    print(f"volume: {source}")
    print(
        f"        {'x'.join(map(str, volume.shape))} float32, values {volume.min():.2f} .. {volume.max():.2f}"
    )
    print()

    # Smoothing: a 5x5x5 Gaussian average. tarvex leaves the 2-voxel border as
    # it was (zeros here); the peer's border differs and is not compared.
    kernel = gaussian_kernel(1.0, 2)
    smooth = np.zeros_like(volume)
    ours, _ = timed(lambda: tarvex.average(volume, smooth, kernel))
    peer, ref = timed(lambda: ndimage.correlate(volume, kernel, output=np.float32) / kernel.sum())
    inner = (slice(2, -2),) * 3
    report(
        "average, 5x5x5 Gaussian",
        ours,
        peer,
        "scipy correlate / sum",
        f"largest difference {np.abs(smooth[inner] - ref[inner]).max():.1e}",
    )

    # Local contrast: the variance of each 3x3x3 neighbourhood; edges between
    # tissues light up.
    ones = np.ones((3, 3, 3), np.float32)
    contrast = np.zeros_like(volume)
    ours, _ = timed(lambda: tarvex.variance(volume, contrast, ones))

    def two_pass():
        s = ones.sum()
        mean_of_squares = ndimage.correlate(volume * volume, ones, output=np.float32)
        square_of_sum = ndimage.correlate(volume, ones, output=np.float32) ** 2 / s
        return (mean_of_squares - square_of_sum) / s

    peer, _ = timed(two_pass)
    report(
        "variance, 3x3x3 ones",
        ours,
        peer,
        "scipy two correlations",
        f"local variance up to {contrast.max():.3f}",
    )

    # Curvature: the Hessian at scale 1.5 voxels from SciPy's Gaussian
    # derivative filters (both sides use them), decomposed voxel by voxel. It
    # is done on a slab of axial slices around the middle, with enough margin
    # for the filters that the slab's values equal the whole volume's, so that
    # NumPy's side of the comparison takes seconds, not a minute.
    sigma, slices = 1.5, min(32, volume.shape[2])
    margin = int(4 * sigma + 0.5)  # gaussian_filter's reach
    first = (volume.shape[2] - slices) // 2
    lo, hi = max(0, first - margin), min(volume.shape[2], first + slices + margin)
    t_entries, entries = timed(
        lambda: [
            np.ascontiguousarray(e[:, :, first - lo : first - lo + slices])
            for e in hessian_entries(volume[:, :, lo:hi], sigma)
        ]
    )
    slab = entries[0].shape
    print(
        f"{'hessian entries, sigma ' + str(sigma):<34} scipy gaussian_filter, 6 derivatives"
        f" {t_entries * 1e3:8.1f} ms   on {'x'.join(map(str, slab))} voxels"
    )
    outputs = [np.zeros(slab, np.float32) for _ in range(12)]
    ours, _ = timed(lambda: tarvex.hessian(*entries, *outputs))
    peer, (values, _) = timed(lambda: eigh_with_numpy(entries))
    largest, middle, smallest = outputs[:3]
    ours_values = np.stack(outputs[:3], axis=-1).reshape(-1, 3)
    gap = np.abs(ours_values - values).max() / np.abs(values).max()
    report(
        "hessian, eigenvalues + vectors",
        ours,
        peer,
        "numpy.linalg.eigh",
        f"eigenvalues agree to {gap:.1e} of the largest",
    )

    t_measures, measures = timed(lambda: shape_measures(largest, middle, smallest))
    dominant = np.argmax(np.stack(list(measures.values())), axis=0)
    share = ", ".join(f"{name} {np.mean(dominant == i):.0%}" for i, name in enumerate(measures))
    print(f"{'tube / sheet / blob measures':<34} numpy {t_measures * 1e3:8.1f} ms   dominant shape: {share}")

    def cut(v):  # the middle axial slice, of the volume or of the slab
        return v[:, :, v.shape[2] // 2]

    panels = [
        ("input", cut(volume), "gray"),
        ("average, 5³ Gaussian", cut(smooth), "gray"),
        ("variance, 3³ ones", cut(contrast), "magma"),
        (f"largest eigenvalue (arg9), σ = {sigma}", cut(largest), "coolwarm"),
        (f"smallest eigenvalue (arg11), σ = {sigma}", cut(smallest), "coolwarm"),
        (f"sheet measure, σ = {sigma}", cut(measures["sheet"]), "viridis"),
        (f"tube measure, σ = {sigma}", cut(measures["tube"]), "viridis"),
        (f"blob measure, σ = {sigma}", cut(measures["blob"]), "viridis"),
    ]
    caption = (
        f"tarvex on the MNI152 T1 template, middle axial slice; the Hessian panels "
        f"come from the {slab[2]}-slice slab around it"
    )
    t_figure, _ = timed(lambda: figure(args.output, panels, caption))
    print()
    written = os.path.abspath(args.output)
    print(f"wrote {written} ({t_figure:.1f} s): the middle axial slice of the input and of each result")


if __name__ == "__main__":
    main()
