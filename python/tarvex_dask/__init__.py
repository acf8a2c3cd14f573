"""tarvex over dask arrays: volumes larger than memory, chunk by chunk.

``average`` and ``variance`` run the in-memory filters on each chunk together
with a margin of its neighbours (the kernel's half-width along each axis), so
every voxel sees exactly the window it would see in one in-memory call and
gets the same bits. ``hessian`` is per-voxel and needs no margin.
``hessian_entries`` makes its nine inputs, the Gaussian second derivatives
of a volume, with a margin of the derivative kernels' radius, so that they
are the bits SciPy gives for the whole volume.

A call holds the interpreter lock until it returns, so each chunk is
computed in several calls over slabs along axis 0, each sized by the time
the last such call took to take about a quarter of a second, and a dask
worker answers its scheduler and peers between them. The moving filters' slabs take their margins from the
chunk's, so the bits stay the same.

Every function returns lazy float32 dask arrays; nothing is read or computed
until you call ``.compute()``, ``dask.compute(...)``, ``.to_zarr(...)`` or
similar, on any dask scheduler (threads, processes or a distributed cluster
whose workers have tarvex installed).
"""

try:
    from .eigen import hessian
    from .entries import hessian_entries
    from .measures import blob, sheet, tube, vesselness
    from .moving import average, variance
    from .scales import hessian_measures
except ModuleNotFoundError as missing:
    raise ModuleNotFoundError(
        f"tarvex_dask needs {missing.name}, which the dask extra installs: pip install 'tarvex[dask]'",
        name=missing.name,
    ) from missing

__all__ = [
    "average",
    "variance",
    "hessian",
    "hessian_entries",
    "hessian_measures",
    "vesselness",
    "tube",
    "sheet",
    "blob",
]
