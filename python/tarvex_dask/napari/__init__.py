"""tarvex in napari: a reader of tarvex-volume's outputs, each result a
layer at its voxel size with a colormap and contrast limits suited to it,
and widgets that run hessian_measures and orientation_measures on an image
layer.

A wing of its own: it reads the output format directly and imports nothing
of the command, and the library imports nothing of it. napari finds it by
the manifest napari.yaml beside this file."""
