"""tarvex's napari plugin, headless: the reader against tarvex-volume's
outputs read with zarr and nibabel, the Hessian's widget against
hessian_measures and against the command's masked runs, and the structure
tensor's widget against orientation_measures, bit for bit."""

import json
import os
import shutil
import subprocess
import sys
import warnings

import numpy as np
import pytest

from display import display_problem, qt_environment  # noqa: E402

# napari's canvas asks OpenGL of its extensions as a layer is added, shown or
# not: Qt draws on an Xvfb's display where there is one.
os.environ.update(qt_environment())
# What napari's own dependencies deprecate (pydantic's, pint's) is theirs to
# mend: these tests run with warnings as errors otherwise.
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    napari = pytest.importorskip("napari")
    pytest.importorskip("pytestqt")
    npe2 = pytest.importorskip("npe2")
da = pytest.importorskip("dask.array")
nibabel = pytest.importorskip("nibabel")
zarr = pytest.importorskip("zarr")
# Where Qt cannot start (a library of its platform plugin missing), it would
# abort this process at the first viewer.
if display_problem():
    pytest.skip(display_problem(), allow_module_level=True)

import tarvex_dask  # noqa: E402
from processes import stop  # noqa: E402
from tarvex_dask import layout  # noqa: E402

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    from tarvex_dask.napari import reader, widget

pytestmark = [
    pytest.mark.pipeline,
    pytest.mark.filterwarnings("ignore::DeprecationWarning"),
    # napari 0.9 on PyQt5, which every interpreter's pins share
    pytest.mark.filterwarnings("ignore:System theme detection requires a Qt6 backend:UserWarning"),
]

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SPACING = (0.5, 0.5, 1.0)
OPTIONS = ["--hessian", "1mm", "--hessian", "2mm", "--measure", "eigenvalues,vesselness,tube", "--normalize"]
# The command's names of its results, in its order.
NAMES = [
    "eigenvalue_largest_1mm",
    "eigenvalue_middle_1mm",
    "eigenvalue_smallest_1mm",
    "eigenvalue_largest_2mm",
    "eigenvalue_middle_2mm",
    "eigenvalue_smallest_2mm",
    "vesselness",
    "tube",
    "best_scale",
]
# hessian_measures's names of the same results.
LIBRARY_NAMES = dict(
    zip(
        NAMES,
        [f"{n}_{i}" for i in "01" for n in ("eigenvalue_largest", "eigenvalue_middle", "eigenvalue_smallest")]
        + ["vesselness", "tube", "best_scale"],
    )
)


def tubes(shape=(40, 36, 32), seed=0):
    """Two crossing bright tubes and a blob in noise, float32."""
    z, y, x = np.indices(shape, dtype=np.float64)
    volume = np.exp(-((y - 14) ** 2 + (x - 12) ** 2) / (2 * 2.0**2))
    volume += np.exp(-((z - 20) ** 2 + (y - 22) ** 2) / (2 * 1.2**2))
    volume += np.exp(-((z - 10) ** 2 + (y - 8) ** 2 + (x - 24) ** 2) / (2 * 2.5**2))
    volume += 0.05 * np.random.default_rng(seed).random(shape)
    return volume.astype(np.float32)


def nifti(path, volume):
    image = nibabel.Nifti1Image(volume, np.diag([*SPACING, 1.0]))
    image.header.set_xyzt_units("mm")
    nibabel.save(image, str(path))
    return str(path)


@pytest.fixture(scope="module")
def outputs(tmp_path_factory):
    """The command's outputs of one volume: plain (with NIfTI results), inside
    a mask, and above a background; run side by side."""
    folder = tmp_path_factory.mktemp("napari")
    volume = tubes()
    z, y, x = np.indices(volume.shape)
    mask = ((z - 20) ** 2 + (y - 18) ** 2 + (x - 16) ** 2 < 15**2).astype(np.uint8)
    paths = dict(volume=nifti(folder / "volume.nii", volume), mask=nifti(folder / "mask.nii", mask))
    runs = {
        "plain": ["--nifti"],
        "masked": ["--mask", paths["mask"]],
        "background": ["--background-below", "0.2"],
    }
    started = {}
    try:
        for name, extra in runs.items():
            started[name] = subprocess.Popen(
                [
                    sys.executable,
                    "-m",
                    "tarvex_dask",
                    *OPTIONS,
                    *extra,
                    "--workers",
                    "2",
                    paths["volume"],
                    name,
                ],
                cwd=folder,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE,
                text=True,
                start_new_session=True,
            )
        for name, process in started.items():
            _, errors = process.communicate(timeout=300)
            assert process.returncode == 0, (name, errors)
    finally:
        for process in started.values():
            stop(process)
    return dict(paths, volume_array=volume, mask_array=mask, **{n: str(folder / n) for n in runs})


@pytest.fixture(scope="module")
def plugin():
    """napari's plugin manager knowing the plugin by its manifest, as the entry point would tell it."""
    manager = npe2.PluginManager.instance()
    if "tarvex" not in manager._manifests:
        path = os.path.join(os.path.dirname(reader.__file__), "napari.yaml")
        manager.register(npe2.PluginManifest.from_file(path))
    return manager


@pytest.fixture
def viewer(qtbot, plugin):
    shown = napari.Viewer(show=False)
    yield shown
    shown.close()


def stored(output, name, level):
    return zarr.open_array(os.path.join(output, name, str(level)), mode="r")[...]


def expected_looks(output, name, coarse=None):
    """The colormap and limits the reader should give, from the coarsest stored level."""
    if coarse is None:
        levels = sorted(int(n) for n in os.listdir(os.path.join(output, name)) if n.isdigit())
        coarse = stored(output, name, levels[-1])
    coarse = np.asarray(coarse, np.float64)
    if name.startswith("eigenvalue_"):
        bound = np.nanmax(np.abs(coarse))
        return "bwr", (-bound, bound)
    if name == "best_scale":
        return "tarvex scales 1, 2", (1.0, 2.0)
    return "magma", (0.0, np.nanmax(coarse))


def test_the_reader_opens_every_result_at_its_voxel_size_lazily_with_its_looks(outputs, viewer):
    output = outputs["plain"]
    layers = viewer.open(output, plugin="tarvex")
    with open(os.path.join(output, ".zattrs")) as f:
        listed = [m["name"] for m in json.load(f)["multiscales"]]
    assert [layer.name for layer in layers] == NAMES == listed
    # The first measure is shown, the others are there to show.
    assert [layer.name for layer in layers if layer.visible] == ["vesselness"]
    for layer in layers:
        levels = sorted(int(n) for n in os.listdir(os.path.join(output, layer.name)) if n.isdigit())
        assert layer.multiscale and len(layer.data) == len(levels) > 1, layer.name
        assert all(isinstance(level, da.Array) for level in layer.data)
        for index in (0, levels[-1]):
            assert np.array_equal(
                np.asarray(layer.data[index]), stored(output, layer.name, index), equal_nan=True
            )
        assert tuple(layer.scale) == SPACING
        assert [str(u) for u in layer.units] == ["millimeter"] * 3
        colormap, limits = expected_looks(output, layer.name)
        assert layer.colormap.name == colormap, layer.name
        np.testing.assert_allclose(layer.contrast_limits, limits, rtol=1e-6, err_msg=layer.name)


@pytest.mark.parametrize(
    "path", ["vesselness", "best_scale", "eigenvalue_middle_2mm", "vesselness.nii", "best_scale.nii"]
)
def test_the_reader_opens_one_result_or_its_nifti_as_the_output_shows_it(outputs, viewer, path):
    output = outputs["plain"]
    name = path.split(".")[0]
    (layer,) = viewer.open(os.path.join(output, path), plugin="tarvex")
    assert layer.name == name and layer.visible
    assert tuple(layer.scale) == SPACING and [str(u) for u in layer.units] == ["millimeter"] * 3
    full = layer.data[0] if layer.multiscale else layer.data
    assert np.array_equal(np.asarray(full), stored(output, name, 0), equal_nan=True)
    colormap, limits = expected_looks(output, name)
    if path.endswith(".nii"):
        # Of one level, the limits come from a strided view: the whole of so small a volume.
        assert not layer.multiscale
        _, limits = expected_looks(
            output, name, coarse=np.asarray(nibabel.load(os.path.join(output, path)).dataobj)
        )
    assert layer.colormap.name == colormap
    np.testing.assert_allclose(layer.contrast_limits, limits, rtol=1e-6)


def test_the_reader_leaves_any_other_path_to_the_other_readers(outputs, tmp_path):
    (tmp_path / "notes.txt").write_text("not a volume")
    (tmp_path / "folder.nii").mkdir()
    others = [
        str(tmp_path),
        str(tmp_path / "notes.txt"),
        str(tmp_path / "missing.zarr"),
        str(tmp_path / "missing.nii.gz"),
        str(tmp_path / "folder.nii"),
        str(tmp_path / "bad\0path"),
        b"volume.nii",
        os.path.join(outputs["plain"], "vesselness", "0"),
        os.path.join(outputs["plain"], ".zattrs"),
        [outputs["plain"], str(tmp_path / "notes.txt")],
        [],
    ]
    assert [reader.get_reader(p) for p in others] == [None] * len(others)
    assert reader.get_reader([outputs["plain"], outputs["masked"], outputs["volume"]]) is reader.read


def scan(path, volume, units):
    """A NIfTI scan of `volume` at SPACING, its zooms in `units` (nibabel's names)."""
    image = nibabel.Nifti1Image(volume, np.diag([*SPACING, 1.0]))
    image.header.set_xyzt_units(units)
    nibabel.save(image, str(path))
    return str(path)


@pytest.mark.parametrize(
    "file, units, shown",
    [
        ("scan.nii", "mm", "millimeter"),
        ("scan.nii.gz", "micron", "micrometer"),
        # tarvex-volume takes a header that names no unit as mm, and so does the reader.
        ("scan.nii.gz", "unknown", "millimeter"),
    ],
)
def test_viewer_open_of_a_nifti_scan_shows_it_at_its_voxel_size_and_unit(
    outputs, viewer, tmp_path, file, units, shown
):
    """As the tutorial opens its scan (napari's viewer.open takes its own
    reader unless told another)."""
    volume = outputs["volume_array"]
    path = scan(tmp_path / file, volume, units)
    (layer,) = viewer.open(path, plugin="tarvex")
    assert layer.name == "scan" and not layer.multiscale and layer.visible
    assert np.array_equal(np.asarray(layer.data), np.asarray(nibabel.load(path).dataobj))
    # The command's results of the scan lie over it, voxel for voxel.
    assert layer.data.shape == stored(outputs["plain"], "vesselness", 0).shape == volume.shape
    assert tuple(layer.scale) == SPACING and [str(u) for u in layer.units] == [shown] * 3
    assert layer.colormap.name == "gray"
    np.testing.assert_allclose(layer.contrast_limits, [volume.min(), volume.max()], rtol=1e-6)


def damaged(output, tmp_path):
    """A copy of `output` to damage: OUTPUT, beside it a valid image that no
    metadata of OUTPUT may reach, and the JSON of OUTPUT's and a result's attributes."""
    copy = tmp_path / "out.zarr"
    shutil.copytree(output, copy)
    shutil.copytree(os.path.join(output, "vesselness"), tmp_path / "outside")
    return copy


def edit_json(path, change):
    with open(path) as f:
        value = json.load(f)
    change(value)
    with open(path, "w") as f:
        json.dump(value, f)


def first_image(copy, name="vesselness"):
    return lambda change: edit_json(copy / name / ".zattrs", lambda v: change(v["multiscales"][0]))


def record(copy):
    return lambda change: edit_json(copy / ".zattrs", lambda v: change(v["tarvex"]))


def listing(copy):
    return lambda change: edit_json(copy / ".zattrs", change)


def garble_coarsest(copy, name="vesselness"):
    levels = sorted(int(n) for n in os.listdir(copy / name) if n.isdigit())
    folder = copy / name / str(levels[-1])
    chunks = [os.path.join(d, f) for d, _, files in os.walk(folder) for f in files if not f.startswith(".")]
    for chunk in chunks:
        size = os.path.getsize(chunk)
        with open(chunk, "wb") as f:
            f.write(b"\x02\x01" + b"\xa5" * max(size - 2, 14))
    return folder


# (what is damaged, how, the result opened (None: OUTPUT), what the refusal
# names (OUTPUT, or a folder or array inside), and says)
DAMAGES = [
    (
        "multiscales a number",
        listing,
        lambda v: v.update(multiscales=7),
        None,
        "",
        "are not a list of named results",
    ),
    ("a result named 3", listing, lambda v: v["multiscales"][0].update(name=3), None, "", "entry 0, {'axes"),
    ("a result unnamed", listing, lambda v: v["multiscales"][1].pop("name"), None, "", "entry 1, {'axes"),
    ("no datasets", first_image, lambda m: m.pop("datasets"), None, "vesselness", "give no datasets"),
    (
        "empty datasets",
        first_image,
        lambda m: m.update(datasets=[]),
        "vesselness",
        "vesselness",
        "no datasets",
    ),
    (
        "a dataset path to nothing",
        first_image,
        lambda m: m["datasets"][-1].update(path="9"),
        None,
        "vesselness/9",
        "no zarr array is there",
    ),
    (
        "string scales",
        first_image,
        lambda m: m["datasets"][0]["coordinateTransformations"][0].update(scale=["0.5", "0.5", "1"]),
        "vesselness",
        "vesselness",
        "its scale is ['0.5', '0.5', '1'], where 3 positive finite numbers belong",
    ),
    (
        "a scale of two axes",
        first_image,
        lambda m: m["datasets"][0]["coordinateTransformations"][0].update(scale=[1.0, 1.0]),
        None,
        "vesselness",
        "its scale is [1.0, 1.0]",
    ),
    (
        "transforms an object",
        first_image,
        lambda m: m["datasets"][0].update(coordinateTransformations={"type": "scale"}),
        None,
        "vesselness",
        "are not a list of objects",
    ),
    (
        "a transform that is no object",
        first_image,
        lambda m: m.update(coordinateTransformations=["scale"]),
        "vesselness",
        "vesselness",
        "are not a list of objects",
    ),
    (
        "widths a string",
        record,
        lambda r: r.update(hessian_sigma="1mm"),
        None,
        "",
        "hessian_sigma, '1mm', are no widths",
    ),
    (
        "widths of strings",
        record,
        lambda r: r.update(hessian_sigma=[["1"], ["2"]]),
        "vesselness",
        "",
        "are no widths",
    ),
    (
        "widths not positive",
        record,
        lambda r: r.update(hessian_sigma=[[0, 0, 0]]),
        None,
        "",
        "no positive widths",
    ),
    ("measures a number", record, lambda r: r.update(measures=5), None, "", "measures, 5, are no names"),
    ("measures of numbers", record, lambda r: r.update(measures=[1, 2]), "best_scale", "", "are no names"),
]


@pytest.mark.parametrize(
    "part, change, opened, named, says", [d[1:] for d in DAMAGES], ids=[d[0] for d in DAMAGES]
)
def test_the_reader_names_what_is_wrong_in_an_output_it_accepted(
    outputs, tmp_path, part, change, opened, named, says
):
    copy = damaged(outputs["plain"], tmp_path)
    part(copy)(change)
    path = str(copy / opened) if opened else str(copy)
    assert reader.get_reader(path) is reader.read
    with pytest.raises(ValueError) as refused:
        reader.read(path)
    message = str(refused.value)
    where = os.path.join(str(copy), named) if named else str(copy)
    assert message.startswith(f"tarvex_dask.napari.reader.read(): {where}: ") and "\n" not in message
    # A damaged value is quoted short, however large it is.
    assert len(message) < len(where) + 200, message
    assert says in message


def test_the_reader_names_a_chunk_of_the_coarsest_level_that_does_not_decode(outputs, tmp_path):
    copy = damaged(outputs["plain"], tmp_path)
    folder = garble_coarsest(copy)
    with pytest.raises(
        ValueError, match=r"^tarvex_dask\.napari\.reader\.read\(\): .*: a chunk does not decode"
    ) as refused:
        reader.read(str(copy))
    assert str(folder) in str(refused.value)


def linked(copy):
    """best_scale replaced by a symbolic link to the image beside OUTPUT."""

    def change(outside):
        shutil.rmtree(copy / "best_scale")
        os.symlink(outside, copy / "best_scale")

    return change


# Names and dataset paths that would reach the image beside OUTPUT (its path
# given to each change), the result opened (None: OUTPUT), and what the refusal says.
ESCAPES = [
    (
        "a name up",
        listing,
        lambda v, o: v["multiscales"][0].update(name="../outside"),
        None,
        "'../outside' is no",
    ),
    (
        "an absolute name",
        listing,
        lambda v, o: v["multiscales"][0].update(name=o),
        None,
        "is no relative path",
    ),
    (
        "a path up",
        first_image,
        lambda m, o: m["datasets"][0].update(path="../../outside/0"),
        None,
        "path '../",
    ),
    (
        "a path up inside",
        first_image,
        lambda m, o: m["datasets"][0].update(path="0/../../x"),
        "vesselness",
        "path",
    ),
    (
        "an absolute path",
        first_image,
        lambda m, o: m["datasets"][0].update(path=o + "/0"),
        "vesselness",
        "path",
    ),
    ("a symbolic link out", linked, lambda o: o, None, "'best_scale' leads outside it, by a symbolic link"),
]


@pytest.mark.parametrize("part, change, opened, says", [e[1:] for e in ESCAPES], ids=[e[0] for e in ESCAPES])
def test_the_reader_opens_nothing_outside_output(outputs, tmp_path, part, change, opened, says):
    copy = damaged(outputs["plain"], tmp_path)
    outside = str(tmp_path / "outside")
    if part is linked:
        linked(copy)(outside)
    else:
        part(copy)(lambda value: change(value, outside))
    path = str(copy / opened) if opened else str(copy)
    with pytest.raises(ValueError) as refused:
        reader.read(path)
    assert str(refused.value).startswith(f"tarvex_dask.napari.reader.read(): {copy}") and says in str(
        refused.value
    )


def from_plugins_menu(viewer, name="Hessian measures", kind=widget.MeasuresWidget):
    """The widget as napari's Plugins menu makes it: the menu item's command
    (in the plugin's submenu, Plugins → Tarvex → NAME, as napari groups a
    plugin's several widgets) executed, with napari's injection of the
    viewer; then the widget in its dock, which add_plugin_dock_widget
    returns rather than make another."""
    from napari._app_model import get_app_model
    from napari._app_model.constants import MenuId

    app = get_app_model()
    (submenu,) = [
        i.submenu for i in app.menus.get_menu(MenuId.MENUBAR_PLUGINS) if getattr(i, "title", None) == "Tarvex"
    ]
    items = [i for i in app.menus.get_menu(submenu) if hasattr(i, "command")]
    (item,) = [i for i in items if i.command.title == name]
    app.commands.execute_command(item.command.id).result()
    _, panel = viewer.window.add_plugin_dock_widget("tarvex", name)
    assert isinstance(panel, kind)
    return panel


def run_widget(
    viewer, qtbot, image, scales="1, 2", measures=("eigenvalues", "vesselness", "tube"), panel=None, **choices
):
    """The Hessian widget's layers after Run on `image`, once its worker has returned."""
    if panel is None:
        panel = widget.measures_widget(viewer)
        viewer.window.add_dock_widget(panel)
    return run_panel(viewer, qtbot, panel, image, scales=scales, measures=list(measures), **choices)


def run_panel(viewer, qtbot, panel, image, **choices):
    """A widget's layers after Run on `image` with `choices` (control: value),
    once its worker has returned."""
    panel.image.value = image
    for name, value in choices.items():
        getattr(panel, name).value = value
    before = len(viewer.layers)
    panel.run.native.click()
    (worker,) = panel.workers
    qtbot.waitUntil(lambda: not worker.is_running and panel.run.enabled, timeout=120_000)
    assert "results" in panel.status.value, panel.status.value
    return {layer.name: layer for layer in list(viewer.layers)[before:]}


@pytest.mark.parametrize("backed", ["numpy", "dask"])
def test_the_widget_adds_hessian_measures_results_bit_for_bit(outputs, viewer, qtbot, backed):
    volume = outputs["volume_array"]
    data = volume if backed == "numpy" else da.from_array(volume, chunks=(16, 20, 12))
    image = viewer.add_image(data, scale=SPACING, units="mm", name="scan")
    added = run_widget(viewer, qtbot, image, normalize=True)
    expected = tarvex_dask.hessian_measures(
        volume, [1.0, 2.0], measures=("eigenvalues", "vesselness", "tube"), spacing=SPACING, normalize=True
    )
    assert list(added) == NAMES
    for name, layer in added.items():
        assert isinstance(layer.data, np.ndarray) and layer.data.dtype == np.float32
        assert np.array_equal(layer.data, expected[LIBRARY_NAMES[name]], equal_nan=True), name
        assert tuple(layer.scale) == SPACING and [str(u) for u in layer.units] == ["millimeter"] * 3
    assert added["best_scale"].contrast_limits == [1.0, 2.0]
    assert added["best_scale"].colormap.name == "tarvex scales 1, 2"
    largest = np.nanmax(np.abs(expected["eigenvalue_middle_0"]))
    assert added["eigenvalue_middle_2mm"].colormap.name == "bwr"
    assert added["eigenvalue_middle_1mm"].contrast_limits == [-largest, largest]
    assert added["vesselness"].contrast_limits == [0.0, np.nanmax(expected["vesselness"])]


def test_the_widget_from_napari_plugins_menu_adds_hessian_measures_results(outputs, viewer, qtbot):
    volume = outputs["volume_array"]
    image = viewer.add_image(volume, scale=SPACING, units="mm", name="scan")
    panel = from_plugins_menu(viewer)
    assert panel.image.value is image and panel.scales.label == "scales (mm)"
    added = run_widget(viewer, qtbot, image, measures=("vesselness",), panel=panel, normalize=True)
    expected = tarvex_dask.hessian_measures(volume, [1.0, 2.0], spacing=SPACING, normalize=True)
    assert list(added) == ["vesselness", "best_scale"]
    for name, layer in added.items():
        assert np.array_equal(layer.data, expected[name], equal_nan=True), name


# How a layer is made (its scale and units, or the reader's file), and the
# scales' label: the widths are in the unit of the layer's scale.
LABELS = [
    ("mm", dict(scale=SPACING, units="mm"), "scales (mm)"),
    ("micrometres", dict(scale=SPACING, units="um"), "scales (um)"),
    ("a scale, no unit", dict(scale=SPACING), "scales (the layer's scale units)"),
    ("no scale, no unit", dict(), "scales (voxels)"),
    ("units of one axis", dict(scale=SPACING, units=("mm", "mm", "um")), "scales (the layer's scale units)"),
    ("NIfTI naming none", "unknown", "scales (mm)"),
    ("NIfTI in microns", "micron", "scales (um)"),
    ("an output's result", "result", "scales (mm)"),
]


@pytest.mark.parametrize("made, shown", [c[1:] for c in LABELS], ids=[c[0] for c in LABELS])
def test_the_widget_labels_the_scales_in_the_unit_of_the_layers_scale(outputs, viewer, tmp_path, made, shown):
    if made == "result":
        (image,) = viewer.open(os.path.join(outputs["plain"], "vesselness"), plugin="tarvex")
    elif isinstance(made, str):
        (image,) = viewer.open(scan(tmp_path / "scan.nii.gz", outputs["volume_array"], made), plugin="tarvex")
    else:
        image = viewer.add_image(outputs["volume_array"], name="scan", **made)
    panel = from_plugins_menu(viewer)
    assert panel.image.value is image
    assert panel.scales.label == shown
    # The structure tensor's widths alike.
    orienting = from_plugins_menu(viewer, "Structure tensor", widget.OrientationWidget)
    assert orienting.image.value is image
    assert (orienting.sigma.label, orienting.rho.label) == (
        shown.replace("scales", "σ"),
        shown.replace("scales", "ρ"),
    )


@pytest.mark.parametrize("run", ["plain", "masked", "background"])
def test_the_widget_gives_the_commands_results_inside_a_mask_or_above_a_background(
    outputs, viewer, qtbot, run
):
    """The command's --mask and --background-below: the same names and bits."""
    image = viewer.add_image(outputs["volume_array"], scale=SPACING, units="mm", name="scan")
    choices = dict(normalize=True)
    if run == "masked":
        choices["mask"] = viewer.add_labels(outputs["mask_array"], scale=SPACING, name="brain")
    if run == "background":
        choices.update(use_background=True, background=0.2)
    added = run_widget(viewer, qtbot, image, **choices)
    assert list(added) == NAMES
    for name, layer in added.items():
        assert np.array_equal(layer.data, stored(outputs[run], name, 0), equal_nan=True), (run, name)
    outside = np.isnan(added["vesselness"].data)
    assert outside.any() == (run != "plain")


def test_the_widget_says_what_is_wrong_with_its_scales(viewer, qtbot):
    image = viewer.add_image(np.zeros((8, 8, 8), np.float32), name="scan")
    panel = widget.measures_widget(viewer)
    panel.image.value = image
    panel.scales.value = " , "
    panel.run.native.click()
    assert panel.workers == [] and "give one or more scales" in panel.status.value
    assert widget.parse_scales("1, 2x2x4") == [1.0, (2.0, 2.0, 4.0)]


@pytest.mark.spawns
@pytest.mark.skipif(
    shutil.which("Xvfb") is None, reason="Xvfb is not installed (apt-get install xvfb libgl1-mesa-dri)"
)
def test_a_screenshot_of_an_opened_output_shows_its_colours(outputs, tmp_path):
    """examples/napari_screenshot.py under Xvfb with Mesa's OpenGL: the
    window, and in its canvas the vesselness of the tubes in magma."""
    png = tmp_path / "shot.png"
    # This process's Xvfb (the skip above says it exists), the window shown there.
    env = dict(os.environ, **qt_environment())
    script = os.path.join(ROOT, "examples", "napari_screenshot.py")
    done = subprocess.run(
        [sys.executable, script, outputs["plain"], str(png)],
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    imageio = pytest.importorskip("imageio.v2")
    shot = imageio.imread(png)[..., :3].astype(int)
    assert shot.shape[0] > 300 and shot.shape[1] > 500
    # magma's bright end, (252, 253, 191), where the vesselness is largest; not all one colour.
    assert len(np.unique(shot.reshape(-1, 3), axis=0)) > 50
    assert (np.abs(shot - [252, 253, 191]).sum(-1) < 60).any()


def sheets(shape=(24, 20, 18), seed=1):
    """Sheets whose normal lies in the plane of axes 0 and 1, 30° from axis
    0, over a bright fibre along axis 2, in noise: float32."""
    z, y, _ = np.indices(shape, dtype=np.float64)
    tilt = np.radians(30)
    volume = np.sin(2 * np.pi * (z * np.cos(tilt) + y * np.sin(tilt)) / 6.0)
    volume += 2 * np.exp(-((z - 12) ** 2 + (y - 10) ** 2) / (2 * 1.5**2))
    volume += 0.05 * np.random.default_rng(seed).random(shape)
    return volume.astype(np.float32)


# The structure tensor's widths: σ, and two ρ, whose results the command and
# the widgets name by their label in mm; orientation_measures by their index.
SIGMA, RHOS = 1.0, [2.0, 4.0]
RHO_LABELS = {"0": "_2mm", "1": "_4mm"}


def command_named(results):
    """orientation_measures's results of RHOS under the command's names: colour_0 is colour_2mm."""
    return {name[:-2] + RHO_LABELS[name[-1]]: value for name, value in results.items()}


# The command's run of the same: every measure at σ 1 mm and ρ 2 and 4 mm.
ORIENTATION_OPTIONS = [
    "--structure-tensor",
    "1mm",
    "--integration",
    "2mm",
    "--integration",
    "4mm",
    "--measure",
    ",".join(layout.ORIENTATION_MEASURES),
]


@pytest.fixture(scope="module")
def orientations(tmp_path_factory):
    """(OUTPUT of the command's run on sheets(), with NIfTI copies of the maps,
    orientation_measures's results of it in memory under the command's names)."""
    folder = tmp_path_factory.mktemp("orientations")
    volume = sheets()
    arguments = [
        *ORIENTATION_OPTIONS,
        "--nifti",
        "--workers",
        "1",
        nifti(folder / "sheets.nii", volume),
        "out.zarr",
    ]
    done = subprocess.run(
        [sys.executable, "-m", "tarvex_dask", *arguments],
        cwd=folder,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    results = command_named(
        tarvex_dask.orientation_measures(
            volume, SIGMA, RHOS, measures=layout.ORIENTATION_MEASURES, spacing=SPACING
        )
    )
    return str(folder / "out.zarr"), results


# Each map's looks by its name's beginning: (colormap, contrast limits), None
# for the largest value of the coarsest level.
MAP_LOOKS = {
    "direction_": ("bwr", (-1.0, 1.0)),
    "normal_": ("bwr", (-1.0, 1.0)),
    "fractional_anisotropy": ("viridis", (0.0, 1.0)),
    "layer_likeness": ("viridis", (0.0, 1.0)),
    "fibre_likeness": ("viridis", (0.0, 1.0)),
    "isotropy": ("viridis", (0.0, 1.0)),
    "inclination": ("plasma", (0.0, 90.0)),
    "azimuth": ("twilight", (-180.0, 180.0)),
    "tensor_eigenvalue_": ("magma", None),
}


def map_looks(name, coarse):
    ((colormap, limits),) = [looks for start, looks in MAP_LOOKS.items() if name.startswith(start)]
    return colormap, limits or (0.0, np.nanmax(coarse))


def test_the_reader_opens_the_structure_tensors_maps_with_their_looks_and_the_colour_as_rgb(
    orientations, viewer
):
    output, results = orientations
    layers = viewer.open(output, plugin="tarvex")
    assert [layer.name for layer in layers] == list(results)
    # The first colour map is shown, the others are there to show.
    assert [layer.name for layer in layers if layer.visible] == ["colour_2mm"]
    for layer in layers:
        assert layer.multiscale and all(isinstance(level, da.Array) for level in layer.data)
        assert np.array_equal(np.asarray(layer.data[0]), results[layer.name], equal_nan=True), layer.name
        assert tuple(layer.scale) == SPACING and [str(u) for u in layer.units] == ["millimeter"] * 3
        assert layer.rgb == layer.name.startswith("colour_"), layer.name
        if layer.rgb:
            coarsest = stored(output, layer.name, len(layer.data) - 1)
            assert np.array_equal(np.asarray(layer.data[-1]), np.moveaxis(coarsest, 0, -1))
            assert layer.data[0].dtype == np.uint8 and list(layer.contrast_limits) == [0, 255]
            continue
        colormap, limits = map_looks(layer.name, stored(output, layer.name, len(layer.data) - 1))
        assert layer.colormap.name == colormap, layer.name
        np.testing.assert_allclose(layer.contrast_limits, limits, rtol=1e-6, err_msg=layer.name)


@pytest.mark.parametrize("path", ["colour_4mm", "azimuth_4mm", "azimuth_4mm.nii", "direction_0_2mm.nii"])
def test_the_reader_opens_one_map_or_its_nifti_with_its_looks(orientations, viewer, path):
    output, results = orientations
    name = path.split(".nii")[0]
    (layer,) = viewer.open(os.path.join(output, path), plugin="tarvex")
    assert layer.name == name and layer.visible and tuple(layer.scale) == SPACING
    assert [str(u) for u in layer.units] == ["millimeter"] * 3
    full = layer.data[0] if layer.multiscale else layer.data
    assert np.array_equal(np.asarray(full), results[name], equal_nan=True)
    assert layer.rgb == (name == "colour_4mm")
    if not layer.rgb:
        colormap, limits = map_looks(name, results[name])
        assert layer.colormap.name == colormap and tuple(layer.contrast_limits) == limits


CODED = np.array([[[0.0, 1.0, 5.0, np.nan]]])
# A result's name, and the looks that its name and CODED's values give: the
# structure tensor's maps by their plain name or any scale's suffix; the
# Hessian's as before; and names that only look like a map's.
LOOKS_BY_NAME = [
    ("direction_0", "bwr", (-1.0, 1.0)),
    ("direction_0_4mm", "bwr", (-1.0, 1.0)),
    ("normal_2_1x1x2", "bwr", (-1.0, 1.0)),
    ("fractional_anisotropy_0.5um", "viridis", (0.0, 1.0)),
    ("isotropy_3", "viridis", (0.0, 1.0)),
    ("inclination_1e-05m", "plasma", (0.0, 90.0)),
    ("azimuth", "twilight", (-180.0, 180.0)),
    ("tensor_eigenvalue_middle_4mm", "magma", (0.0, 5.0)),
    ("eigenvalue_largest_2mm", "bwr", (-5.0, 5.0)),
    ("vesselness", "magma", (0.0, 5.0)),
    ("azimuth_deg", "gray", (0.0, 5.0)),
    ("my_azimuth", "gray", (0.0, 5.0)),
    ("direction_3", "gray", (0.0, 5.0)),
]


@pytest.mark.parametrize("name, colormap, limits", LOOKS_BY_NAME)
def test_a_results_looks_come_from_its_name_whatever_its_scales_suffix(name, colormap, limits):
    from tarvex_dask.napari.looks import appearance

    assert appearance(name, CODED) == {"colormap": colormap, "contrast_limits": limits}


@pytest.mark.parametrize("name", ["colour", "colour_4mm", "colour_1x1x2um"])
def test_every_colour_map_is_shown_as_rgb(name):
    from tarvex_dask.napari.looks import appearance

    assert appearance(name, CODED) == {"rgb": True, "contrast_limits": (0, 255)}


# How a colour map's axes are damaged so that its RGB lies along no one axis.
COLOUR_DAMAGES = [
    ("its channel axis a space axis", lambda axes: axes[0].update(type="space")),
    ("two channel axes", lambda axes: axes[1].update(type="channel")),
    ("its axes not one per axis", lambda axes: axes.pop()),
]


@pytest.mark.parametrize("change", [d[1] for d in COLOUR_DAMAGES], ids=[d[0] for d in COLOUR_DAMAGES])
def test_the_reader_names_a_colour_map_whose_rgb_it_cannot_find(orientations, tmp_path, change):
    copy = tmp_path / "out.zarr"
    shutil.copytree(orientations[0], copy)
    first_image(copy, "colour_2mm")(lambda image: change(image["axes"]))
    with pytest.raises(ValueError) as refused:
        reader.read(str(copy))
    where = os.path.join(str(copy), "colour_2mm")
    assert str(refused.value).startswith(
        f"tarvex_dask.napari.reader.read(): {where}: a colour map of shape ("
    )
    assert "where RGB channels belong along one axis" in str(refused.value)


def run_orientations(viewer, qtbot, image, panel=None, **choices):
    """The structure tensor widget's layers after Run on `image`."""
    if panel is None:
        panel = widget.orientation_widget(viewer)
        viewer.window.add_dock_widget(panel)
    return run_panel(viewer, qtbot, panel, image, **choices)


@pytest.mark.parametrize("backed, weight", [("numpy", "layer_likeness"), ("dask", None)])
def test_the_orientation_widget_adds_orientation_measures_results_bit_for_bit(viewer, qtbot, backed, weight):
    volume = sheets()
    data = volume if backed == "numpy" else da.from_array(volume, chunks=(12, 10, 9))
    image = viewer.add_image(data, scale=SPACING, units="mm", name="scan")
    measures = list(layout.ORIENTATION_MEASURES)
    added = run_orientations(viewer, qtbot, image, sigma="1", rho="2, 4", measures=measures, weight=weight)
    expected = command_named(
        tarvex_dask.orientation_measures(
            volume, SIGMA, RHOS, measures=measures, spacing=SPACING, weight=weight
        )
    )
    assert list(added) == list(expected)
    for name, layer in added.items():
        assert isinstance(layer.data, np.ndarray) and layer.data.dtype == expected[name].dtype, name
        assert np.array_equal(layer.data, expected[name], equal_nan=True), name
        assert tuple(layer.scale) == SPACING and [str(u) for u in layer.units] == ["millimeter"] * 3
        assert layer.rgb == name.startswith("colour_"), name
        if not layer.rgb:
            colormap, limits = map_looks(name, expected[name])
            assert layer.colormap.name == colormap, name
            np.testing.assert_allclose(layer.contrast_limits, limits, rtol=1e-6, err_msg=name)


@pytest.mark.parametrize("run", ["plain", "masked", "background"])
def test_the_orientation_widget_from_napari_plugins_menu_at_one_rho_inside_a_mask_or_above_a_background(
    viewer, qtbot, run
):
    volume = sheets()
    image = viewer.add_image(volume, scale=SPACING, units="mm", name="scan")
    panel = from_plugins_menu(viewer, "Structure tensor", widget.OrientationWidget)
    assert panel.image.value is image
    assert (panel.sigma.label, panel.rho.label) == ("σ (mm)", "ρ (mm)")
    options, choices = {}, {}
    if run == "masked":
        z, y, x = np.indices(volume.shape)
        mask = ((z - 12) ** 2 + (y - 10) ** 2 + (x - 9) ** 2 < 8**2).astype(np.uint8)
        choices["mask"] = viewer.add_labels(mask, scale=SPACING, name="inside")
        options["mask"] = mask
    if run == "background":
        choices.update(use_background=True, background=0.5)
        options["background_below"] = 0.5
    # The widget's measures and weight as it opens.
    added = run_orientations(viewer, qtbot, image, panel=panel, rho="2", **choices)
    expected = tarvex_dask.orientation_measures(
        volume, SIGMA, 2.0, measures=("colour", "fractional_anisotropy"), spacing=SPACING, **options
    )
    assert sorted(added) == ["colour", "fractional_anisotropy"] == sorted(expected)
    for name, layer in added.items():
        assert np.array_equal(layer.data, expected[name], equal_nan=True), (run, name)
    outside = np.isnan(added["fractional_anisotropy"].data)
    assert outside.any() == (run != "plain")
    assert not added["colour"].data[outside].any()


@pytest.mark.parametrize(
    "sigma, rho, says",
    [
        ("1, 2", "2", "give one σ (the gradient's width), not 2: 1, 2"),
        ("", "2", "give one or more scales"),
        ("1", " , ", "give one or more scales"),
        ("1mm", "2", "'1mm' is no width: give numbers"),
        ("1", "2, four", "'four' is no width: give numbers"),
    ],
)
def test_the_orientation_widget_says_what_is_wrong_with_its_widths(viewer, sigma, rho, says):
    image = viewer.add_image(np.zeros((8, 8, 8), np.float32), name="scan")
    panel = widget.orientation_widget(viewer)
    panel.image.value, panel.sigma.value, panel.rho.value = image, sigma, rho
    panel.run.native.click()
    assert panel.workers == [] and says in panel.status.value


@pytest.mark.parametrize(
    "make, control, value, says",
    [
        ("orientation_widget", "rho", "2, 0", "orientation_measures(): rho must be positive"),
        ("measures_widget", "scales", "1, 0", "hessian_measures(): each of sigmas must be positive"),
    ],
)
def test_a_widget_says_what_the_library_refused_and_adds_no_layer(viewer, qtbot, make, control, value, says):
    """The library's refusal, raised on the worker's thread, in the status
    line: not raised again on napari's own."""
    image = viewer.add_image(np.zeros((8, 8, 8), np.float32), name="scan")
    panel = getattr(widget, make)(viewer)
    panel.image.value = image
    getattr(panel, control).value = value
    panel.run.native.click()
    (worker,) = panel.workers
    qtbot.waitUntil(lambda: not worker.is_running and panel.run.enabled, timeout=120_000)
    assert panel.status.value.startswith(f"failed: tarvex_dask.{says}"), panel.status.value
    assert [layer.name for layer in viewer.layers] == ["scan"]


# Every reader of OME-Zarr that napari offers for OUTPUT, and ome-zarr-py's:
# OUTPUT is NGFF's collection of images, each result one of them.
def napari_ome_zarr_version():
    from importlib.metadata import PackageNotFoundError, version

    try:
        return tuple(int(part) for part in version("napari-ome-zarr").split(".")[:2])
    except PackageNotFoundError:
        pytest.skip("napari-ome-zarr is not installed")


def levels_stored(output, name):
    return sorted(int(n) for n in os.listdir(os.path.join(output, name)) if n.isdigit())


def test_napari_asks_which_reader_opens_an_output_and_takes_the_one_preferred(outputs, viewer, monkeypatch):
    """Every reader that takes folders claims OUTPUT, so napari asks (`napari
    OUTPUT` in its reader dialog, viewer.open(plugin=None) by an error that
    names them); a preference, as the dialog's "Remember this choice"
    records, opens it at once. viewer.open's default, napari's own reader,
    cannot (test_napari_own_reader_opens_each_result_with_its_levels)."""
    from napari.errors import MultipleReaderError
    from napari.settings import get_settings

    output = outputs["plain"]
    with pytest.raises(MultipleReaderError) as asked:
        viewer.open(output, plugin=None)
    assert {"tarvex", "napari"} <= set(asked.value.available_plugins)
    assert len(viewer.layers) == 0
    settings = get_settings()
    # The user's own settings file stays as it is.
    monkeypatch.setattr(type(settings), "save", lambda *args, **kwargs: None)
    before = dict(settings.plugins.extension2reader)
    settings.plugins.extension2reader = {**before, os.path.realpath(output) + os.sep: "tarvex"}
    try:
        layers = viewer.open(output, plugin=None)
    finally:
        settings.plugins.extension2reader = before
    assert [layer.name for layer in layers] == NAMES


@pytest.mark.parametrize("name", ["azimuth_4mm", "fractional_anisotropy_2mm"])
def test_napari_own_reader_opens_each_result_with_its_levels(orientations, viewer, name):
    """napari's own reader (of a path in a folder named *.zarr) opens a
    result, whose levels are all its arrays, but knows no voxel size; and
    not OUTPUT, a group of groups."""
    output, _ = orientations
    (layer,) = viewer.open(os.path.join(output, name), plugin="napari")
    levels = levels_stored(output, name)
    assert layer.multiscale and len(layer.data) == len(levels)
    for index in levels:
        assert np.array_equal(np.asarray(layer.data[index]), stored(output, name, index), equal_nan=True)
    # The group holds groups, no arrays: napari 0.5 asserts that it found
    # none; 0.9 ends in zarr 3's error, or warning, of a NIfTI file it lists.
    viewer.layers.clear()
    with pytest.raises(Exception):  # noqa: B017
        viewer.open(output)
    assert len(viewer.layers) == 0


def test_napari_ome_zarr_opens_each_result_at_its_voxel_size(outputs, orientations, viewer):
    napari_ome_zarr_version()
    for output, name in [(outputs["plain"], n) for n in NAMES] + [(orientations[0], "azimuth_4mm")]:
        (layer,) = viewer.open(os.path.join(output, name), plugin="napari-ome-zarr")
        assert tuple(layer.scale) == SPACING, name
        assert np.array_equal(np.asarray(layer.data[0]), stored(output, name, 0), equal_nan=True), name
        viewer.layers.clear()
    # The colour map: a layer per channel, each at the voxel size.
    layers = viewer.open(os.path.join(orientations[0], "colour_2mm"), plugin="napari-ome-zarr")
    colour = stored(orientations[0], "colour_2mm", 0)
    assert len(layers) == 3 and all(tuple(layer.scale) == SPACING for layer in layers)
    for channel, layer in enumerate(layers):
        assert np.array_equal(np.asarray(layer.data[0]), colour[channel])


def test_napari_ome_zarr_opens_the_output_as_its_collection_of_results(outputs, viewer):
    """napari-ome-zarr from 0.10 on opens every image of the collection;
    before, the first of OUTPUT's multiscales."""
    output = outputs["plain"]
    layers = viewer.open(output, plugin="napari-ome-zarr")
    shown = NAMES if napari_ome_zarr_version() >= (0, 10) else NAMES[:1]
    assert len(layers) == len(shown)
    for name, layer in zip(shown, layers):
        assert tuple(layer.scale) == SPACING, name
        assert np.array_equal(np.asarray(layer.data[0]), stored(output, name, 0), equal_nan=True), name


def ome_zarr_nodes(path):
    from ome_zarr.io import parse_url
    from ome_zarr.reader import Reader

    return [node for node in Reader(parse_url(path))() if node.data]


def node_scale(node):
    (scale,) = [t["scale"] for t in node.metadata["coordinateTransformations"][0] if t["type"] == "scale"]
    return tuple(scale)


def test_ome_zarr_py_reads_each_result_at_its_voxel_size_and_the_output_at_its_first(outputs, orientations):
    pytest.importorskip("ome_zarr")
    output = outputs["plain"]
    for name in NAMES:
        (node,) = ome_zarr_nodes(os.path.join(output, name))
        assert node.metadata["name"] == name and node_scale(node) == SPACING
        assert len(node.data) == len(levels_stored(output, name))
        coarsest = stored(output, name, len(node.data) - 1)
        assert np.array_equal(np.asarray(node.data[-1]), coarsest, equal_nan=True)
    (colour,) = ome_zarr_nodes(os.path.join(orientations[0], "colour_2mm"))
    assert node_scale(colour) == (1.0, *SPACING)
    # A reader of one image takes OUTPUT's first multiscales, NGFF's default.
    (first,) = ome_zarr_nodes(output)
    assert first.metadata["name"] == NAMES[0] and node_scale(first) == SPACING
    assert np.array_equal(np.asarray(first.data[0]), stored(output, NAMES[0], 0), equal_nan=True)


def test_the_output_lists_its_results_as_ngff_collection(outputs):
    """bioformats2raw's layout: the series, in OME/.zattrs and in its OME-XML, in the results' order."""
    import xml.etree.ElementTree as ET

    output = outputs["plain"]
    top = zarr.open_group(output, mode="r")
    assert top.attrs["bioformats2raw.layout"] == 3
    assert top["OME"].attrs["series"] == NAMES
    root = ET.parse(os.path.join(output, "OME", "METADATA.ome.xml")).getroot()
    images = [child for child in root if child.tag.endswith("}Image")]
    assert [image.get("ID") for image in images] == [f"Image:{name}" for name in NAMES]
    (pixels,) = images[0]
    full = stored(output, NAMES[0], 0)
    assert [int(pixels.get(f"Size{a}")) for a in "ZYX"] == list(full.shape)
    assert pixels.get("Type") == "float"


def without_series(value):
    value.pop("bioformats2raw.layout")


def without_listing(value):
    without_series(value)
    value.pop("multiscales")


# Outputs of older runs: before OUTPUT was a collection (its own
# multiscales only), and before it listed its results at all.
OLDER = [("multiscales only", without_series, NAMES), ("no listing", without_listing, sorted(NAMES))]


@pytest.mark.parametrize("change, names", [o[1:] for o in OLDER], ids=[o[0] for o in OLDER])
def test_the_reader_opens_outputs_written_before_the_collection(outputs, viewer, tmp_path, change, names):
    copy = tmp_path / "out.zarr"
    shutil.copytree(outputs["plain"], copy)
    shutil.rmtree(copy / "OME")
    listing(copy)(change)
    layers = viewer.open(str(copy), plugin="tarvex")
    assert [layer.name for layer in layers] == names
    assert all(tuple(layer.scale) == SPACING for layer in layers)


def test_napari_output_in_the_window_asks_which_reader_with_tarvex_first(outputs, viewer, monkeypatch):
    """`napari OUTPUT` as napari's command runs it (_qt_open): every reader
    of folders claims OUTPUT, so the reader dialog asks, its first reader
    (by name) checked, which is tarvex's: OK opens the results."""
    from napari._qt.dialogs import qt_reader_dialog

    asked = []

    def choose(dialog):
        buttons = dialog.reader_btn_group.buttons()
        asked.append(([b.text() for b in buttons], dialog.reader_btn_group.checkedButton().text()))
        return dialog._get_plugin_choice(), False

    monkeypatch.setattr(qt_reader_dialog.QtReaderDialog, "get_user_choices", choose)
    viewer.window._qt_viewer._qt_open([outputs["plain"]], stack=False)
    ((offered, checked),) = asked
    assert {"Tarvex", "napari builtins"} <= set(offered) and checked == offered[0] == "Tarvex"
    assert [layer.name for layer in viewer.layers] == NAMES
