"""The command tarvex-volume, which filters a volume larger than memory chunk
by chunk on a dask cluster: its front door (options), the run, its workers,
its inputs and its outputs. The library beside it imports nothing from here."""
