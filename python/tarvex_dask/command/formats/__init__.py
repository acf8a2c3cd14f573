"""The command's input: one 3-D volume of a zarr array, an OME-Zarr image,
NIfTI, a TIFF stack or HDF5, read lazily, with the voxel size its file records.

`opening` chooses the reader by the path given and picks the volume's axes
(--select); `volume` is the volume read (`Input`); a module per format reads
its files' metadata; `lazy` reads the files that hold a handle, in each
process; `damaged_chunks` reads zarr chunks so that a damaged one names itself.
"""
