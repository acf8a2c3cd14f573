"""The command's output: the zarr group and the record --resume compares
(`group`), the compressors, the images with coarser levels (`ngff`), NIfTI
copies (`nifti`), the free space (`disk_space`) and the run's lock (`lock`)."""
