"""A screenshot of napari's window with a tarvex-volume output opened by
tarvex's reader, for docs/napari.png:

    python examples/napari_screenshot.py OUTPUT docs/napari.png [--under VOLUME.nii.gz]

It needs a display with OpenGL: headless, under Xvfb with Mesa
(`xvfb-run -a python examples/napari_screenshot.py ...`); Qt's offscreen
platform gives no OpenGL context for napari's canvas."""

import argparse
import os


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("output", help="a tarvex-volume OUTPUT folder, or OUTPUT/NAME")
    parser.add_argument("png", help="where to write the screenshot")
    parser.add_argument("--under", help="a NIfTI volume shown in grey under the results, e.g. the input")
    parser.add_argument("--size", default="1200,760", help="the window's width,height in pixels")
    args = parser.parse_args()

    import imageio.v2 as imageio
    import napari
    import npe2

    import tarvex_dask.napari

    # Without the package installed, napari knows the plugin from its manifest only.
    manifest = os.path.join(os.path.dirname(tarvex_dask.napari.__file__), "napari.yaml")
    plugins = npe2.PluginManager.instance()
    if "tarvex" not in plugins._manifests:
        plugins.register(npe2.PluginManifest.from_file(manifest))
    viewer = napari.Viewer(show=True)
    width, height = (int(v) for v in args.size.split(","))
    viewer.window.resize(width, height)
    if args.under:
        import nibabel
        import numpy as np

        image = nibabel.load(args.under)
        under = viewer.add_image(
            np.asanyarray(image.dataobj), name=os.path.basename(args.under), colormap="gray"
        )
        under.scale = image.header.get_zooms()[:3]
        # Dimmed, so that the results drawn over it stand out.
        under.opacity = 0.5
    layers = viewer.open(args.output, plugin="tarvex")
    for layer in layers:
        if layer.visible and args.under:
            layer.blending, layer.opacity = "additive", 0.9
    viewer.layers.selection.active = next(layer for layer in layers if layer.visible)
    viewer.reset_view()
    imageio.imwrite(args.png, viewer.screenshot(canvas_only=False, flash=False))
    viewer.close()


if __name__ == "__main__":
    main()
