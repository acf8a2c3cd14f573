"""napari's widgets that run hessian_measures and orientation_measures on
an image layer, on a worker thread so that the viewer stays live, and add
the results as layers named and shown as the reader shows tarvex-volume's."""

import time

import dask.array as da
import numpy as np
from magicgui.widgets import (
    CheckBox,
    ComboBox,
    Container,
    FloatSpinBox,
    Label,
    LineEdit,
    ProgressBar,
    PushButton,
    Select,
)
from napari.layers import Image, Labels
from napari.qt.threading import thread_worker
from napari.utils.notifications import show_error
from napari.viewer import Viewer

from .. import hessian_measures, layout, orientation_measures
from . import running
from .looks import appearance

MEASURE_CHOICES = (*layout.MEASURES, "eigenvalues", "vectors")
# The structure tensor's measures that Run computes until others are chosen.
ORIENTATION_DEFAULT = ["colour", "fractional_anisotropy"]


def parse_scales(text):
    """The scales of "1, 2, 4" or "1x1x2, 2": each a width or one per axis."""
    scales = []
    for part in text.replace(";", ",").split(","):
        if part.strip():
            try:
                widths = tuple(float(w) for w in part.lower().split("x"))
            except ValueError:
                raise ValueError(
                    f"{part.strip()!r} is no width: give numbers, e.g. 1, 2, 4 (or 1x1x2 for one per axis)"
                ) from None
            scales.append(widths[0] if len(widths) == 1 else widths)
    if not scales:
        raise ValueError("give one or more scales, e.g. 1, 2, 4 (or 1x1x2 for one per axis)")
    return scales


def volume_of(layer):
    """A layer's full resolution: NumPy as it is, anything else (dask, zarr)
    as a dask array, which hessian_measures computes chunk by chunk."""
    data = layer.data[0] if getattr(layer, "multiscale", False) else layer.data
    if isinstance(data, (np.ndarray, da.Array)):
        return data
    return da.asarray(data)


def layer_unit(layer):
    """tarvex-volume's short name of the unit of the layer's scale, which its
    widths are in (the scale is passed as spacing=): napari's unit (as pint
    names it) if all three axes share a length unit, else None (napari's
    "pixel" where no unit was given)."""
    units = {str(u) for u in getattr(layer, "units", ())[-3:]}
    return layout.unit_of(units.pop()) if len(units) == 1 else None


def widths_label(what, layer):
    """The label of widths `what`: in the unit of the layer's scale, voxels
    where its scale is 1 and it names no unit, the scale's own units otherwise."""
    unit = layer_unit(layer) if layer is not None else None
    if unit:
        return f"{what} ({unit})"
    if layer is None or all(float(s) == 1.0 for s in layer.scale[-3:]):
        return f"{what} (voxels)"
    return f"{what} (the layer's scale units)"


def scales_label(layer):
    """The Hessian's scales' label."""
    return widths_label("scales", layer)


def volume_and_mask(layer, mask, function):
    """The layer's volume for `function`, and the mask layer's, of the same shape, or None."""
    volume = volume_of(layer)
    if volume.ndim != 3:
        raise ValueError(f"{layer.name} is {volume.ndim}-D; {function} takes a 3-D volume")
    mask_volume = volume_of(mask) if mask is not None else None
    if mask_volume is not None and tuple(mask_volume.shape) != tuple(volume.shape):
        raise ValueError(f"the mask {mask.name} has shape {mask_volume.shape}, the image {volume.shape}")
    return volume, mask_volume


def spacing_of(layer):
    """The layer's scale, passed as spacing=: the widths are in its units."""
    return tuple(float(s) for s in layer.scale[-3:])


def call_of(layer, scales_text, measures, normalize, dark, alpha, beta, c_text, mask, background_below):
    """(volume, sigmas, hessian_measures's options, unit) of the widget's choices."""
    volume, mask_volume = volume_and_mask(layer, mask, "hessian_measures")
    sigmas = parse_scales(scales_text)
    options = dict(
        measures=tuple(measures) or ("vesselness",),
        spacing=spacing_of(layer),
        normalize=bool(normalize),
        alpha=float(alpha),
        beta=float(beta),
        c=float(c_text) if c_text.strip() not in ("", "auto") else None,
        dark=bool(dark),
        mask=mask_volume,
        background_below=background_below,
    )
    return volume, sigmas, options, layer_unit(layer)


def orientation_call_of(layer, sigma_text, rhos_text, measures, weight, mask, background_below):
    """(volume, sigma, rhos, orientation_measures's options, unit) of the
    widget's choices: rhos one scale, or a list of several, each of whose
    results gets its suffix."""
    volume, mask_volume = volume_and_mask(layer, mask, "orientation_measures")
    sigmas = parse_scales(sigma_text)
    if len(sigmas) != 1:
        raise ValueError(f"give one σ (the gradient's width), not {len(sigmas)}: {sigma_text.strip()}")
    rhos = parse_scales(rhos_text)
    options = dict(
        measures=tuple(measures) or tuple(ORIENTATION_DEFAULT),
        spacing=spacing_of(layer),
        weight=weight,
        mask=mask_volume,
        background_below=background_below,
    )
    return volume, sigmas[0], rhos if len(rhos) > 1 else rhos[0], options, layer_unit(layer)


# Errors are the widget's to show (its status line and a notification), not
# raised again on napari's main thread.
@thread_worker(ignore_errors=True)
def measuring(volume, sigmas, options, unit):
    """The results under tarvex-volume's names, as NumPy arrays; yields (done, total) tasks meanwhile."""
    results = yield from running.with_progress(
        lambda: running.computed(hessian_measures(volume, sigmas, **options))
    )
    return running.command_names(results, sigmas, unit)


@thread_worker(ignore_errors=True)
def orienting(volume, sigma, rhos, options, unit):
    """orientation_measures's results under tarvex-volume's names, as NumPy
    arrays; yields (done, total) tasks meanwhile."""
    results = yield from running.with_progress(
        lambda: running.computed(orientation_measures(volume, sigma, rhos, **options))
    )
    return running.orientation_names(results, rhos, unit)


def add_results(viewer, layer, results, sigmas=()):
    """The results as image layers over `layer`, shown as the reader shows them."""
    widths = [float(np.atleast_1d(s)[0]) for s in sigmas]
    placed = dict(scale=layer.scale[-3:], translate=layer.translate[-3:])
    if hasattr(layer, "units"):
        placed["units"] = layer.units[-3:]
    return [viewer.add_image(v, name=n, **placed, **appearance(n, v, widths)) for n, v in results.items()]


class MeasuresWidget(Container):
    """The Hessian's widget: the image, its scales in the unit of the layer's
    scale, the measures and options, a mask or a background value, and Run.

    A class, since napari hands the viewer only to a widget class, by its
    `napari_viewer` parameter: a function that napari's Plugins menu calls
    gets no argument."""

    def __init__(self, napari_viewer: Viewer):
        super().__init__(widgets=controls())
        # The workers started, the latest last: tests wait on them.
        self.workers: list = []
        wire(self, napari_viewer, hessian_run, {"scales": "scales"})


class OrientationWidget(Container):
    """The structure tensor's widget: the image, σ and one or several ρ in
    the unit of the layer's scale, the measures, the colour's weight, a mask
    or a background value, and Run. A class for napari, as MeasuresWidget."""

    def __init__(self, napari_viewer: Viewer):
        super().__init__(widgets=orientation_controls())
        self.workers: list = []
        wire(self, napari_viewer, orientation_run, {"sigma": "σ", "rho": "ρ"})


def measures_widget(viewer):
    """The Hessian's widget on `viewer`, as napari's Plugins menu makes it."""
    return MeasuresWidget(viewer)


def orientation_widget(viewer):
    """The structure tensor's widget on `viewer`, as napari's Plugins menu makes it."""
    return OrientationWidget(viewer)


def masking_controls():
    """A mask layer, or a background value below which the volume is left out."""
    mask = ComboBox(name="mask", label="mask", nullable=True, value=None)
    use_background = CheckBox(name="use_background", text="background below", value=False)
    background = FloatSpinBox(name="background", label="value", value=0.0, min=-1e12, max=1e12, step=1.0)
    return [mask, use_background, background]


def running_controls():
    run = PushButton(name="run", text="Run")
    progress = ProgressBar(name="progress", label="progress", value=0, max=1)
    status = Label(name="status", value="")
    return [run, progress, status]


def controls():
    """The Hessian's controls, each by its name."""
    image = ComboBox(name="image", label="image")
    scales = LineEdit(name="scales", label="scales", value="1, 2")
    measures = Select(name="measures", label="measures", choices=MEASURE_CHOICES, value=["vesselness"])
    normalize = CheckBox(name="normalize", text="normalise (sigma²)", value=True)
    dark = CheckBox(name="dark", text="dark structures on a bright background", value=False)
    alpha = FloatSpinBox(name="alpha", label="alpha", value=0.5, min=0.001, max=100.0, step=0.1)
    beta = FloatSpinBox(name="beta", label="beta", value=0.5, min=0.001, max=100.0, step=0.1)
    c = LineEdit(name="c", label="c", value="auto")
    options = [measures, normalize, dark, alpha, beta, c, *masking_controls()]
    return [image, scales, *options, *running_controls()]


def orientation_controls():
    """The structure tensor's controls, each by its name: σ the gradient's
    width, ρ the width over which the tensor is integrated (several: 2, 4)."""
    image = ComboBox(name="image", label="image")
    sigma = LineEdit(name="sigma", label="σ", value="1")
    rho = LineEdit(name="rho", label="ρ", value="2")
    measures = Select(
        name="measures", label="measures", choices=layout.ORIENTATION_MEASURES, value=ORIENTATION_DEFAULT
    )
    weights = [(name, name) for name in layout.WEIGHTS] + [("none (full brightness)", None)]
    weight = ComboBox(name="weight", label="colour weight", choices=weights, value=layout.WEIGHTS[0])
    return [image, sigma, rho, measures, weight, *masking_controls(), *running_controls()]


def background_below(widget):
    return widget.background.value if widget.use_background.value else None


def hessian_run(widget, layer):
    """The Hessian's worker of the widget's choices, not yet started, and its scales."""
    volume, sigmas, options, unit = call_of(
        layer,
        widget.scales.value,
        widget.measures.value,
        widget.normalize.value,
        widget.dark.value,
        widget.alpha.value,
        widget.beta.value,
        widget.c.value,
        widget.mask.value,
        background_below(widget),
    )
    return measuring(volume, sigmas, options, unit), sigmas


def orientation_run(widget, layer):
    """The structure tensor's worker of the widget's choices, not yet started
    (no scales for best_scale's looks)."""
    volume, sigma, rhos, options, unit = orientation_call_of(
        layer,
        widget.sigma.value,
        widget.rho.value,
        widget.measures.value,
        widget.weight.value,
        widget.mask.value,
        background_below(widget),
    )
    return orienting(volume, sigma, rhos, options, unit), ()


def wire(widget, viewer, prepared, widths):
    """The controls of `widget` connected to `viewer`'s layers and to Run:
    `prepared(widget, layer)` gives Run's worker and its scales, or a
    ValueError that says what is wrong with the choices; `widths` names the
    controls labelled in the unit of the layer's scale, by their label."""
    image, run, progress, status = widget.image, widget.run, widget.progress, widget.status

    def layers_of(kinds):
        return lambda _: [layer for layer in viewer.layers if isinstance(layer, kinds)]

    image.choices = layers_of(Image)
    widget.mask.choices = layers_of((Labels, Image))

    def shown_units():
        for name, what in widths.items():
            getattr(widget, name).label = widths_label(what, image.value)

    def start():
        layer = image.value
        if layer is None:
            status.value = "no image layer"
            return
        try:
            worker, sigmas = prepared(widget, layer)
        except ValueError as error:
            status.value = str(error)
            show_error(str(error))
            return
        began = time.perf_counter()

        def advanced(counts):
            done, total = counts
            # No tasks: a NumPy volume computed in memory, which Qt's bar shows as busy at a range of 0.
            progress.max, progress.value = total, min(done, total)
            status.value = f"{done} of {total} tasks" if total else "computing in memory"

        def finished(results):
            add_results(viewer, layer, results, sigmas)
            progress.max = max(progress.max, 1)
            progress.value = progress.max
            status.value = f"{len(results)} results in {time.perf_counter() - began:.1f} s"

        def failed(error):
            status.value = f"failed: {error}"
            show_error(str(error))

        worker.yielded.connect(advanced)
        worker.returned.connect(finished)
        worker.errored.connect(failed)
        worker.finished.connect(lambda: setattr(run, "enabled", True))
        run.enabled = False
        status.value = "computing"
        widget.workers.append(worker)
        worker.start()

    run.changed.connect(start)
    image.changed.connect(shown_units)
    viewer.layers.events.inserted.connect(lambda _: widget.reset_choices())
    viewer.layers.events.removed.connect(lambda _: widget.reset_choices())
    widget.reset_choices()
    shown_units()
