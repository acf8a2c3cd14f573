"""tarvex over dask arrays: volumes larger than memory, chunk by chunk.

``average`` and ``variance`` run the in-memory filters on each chunk together
with a margin of its neighbours (the kernel's half-width along each axis), so
every voxel sees exactly the window it would see in one in-memory call and
gets the same bits. ``hessian`` is per-voxel and needs no margin.
``hessian_entries`` makes its nine inputs, the Gaussian second derivatives
of a volume, with a margin of the derivative kernels' radius, so that they
are the bits SciPy gives for the whole volume.

The computing is done by tarvex_dask's own engine, whose results are the
bits of tarvex's functions and of SciPy's filters: the Gaussian passes, a
solver that decomposes several voxels at a time, and the moving filters'
sweeps. It computes without the interpreter lock, so that dask's threads use
every core and a dask worker answers its scheduler and peers meanwhile.
NumPy volumes are cut into chunks for every core.

Every function returns lazy float32 dask arrays; nothing is read or computed
until you call ``.compute()``, ``dask.compute(...)``, ``.to_zarr(...)`` or
similar, on any dask scheduler (threads, processes or a distributed cluster
whose workers have tarvex installed).
"""

from typing import TYPE_CHECKING


def missing_extra(missing: ModuleNotFoundError) -> ModuleNotFoundError:
    """The error for a module of the dask extra that is not installed, naming the fix."""
    return ModuleNotFoundError(
        f"tarvex_dask needs {missing.name}, which the dask extra installs: pip install 'tarvex[dask]'",
        name=missing.name,
    )


try:
    # What the calls warn of where a width or kernel computes more of itself, or
    # of the volume's edges, than of the volume: warnings.filterwarnings takes it.
    from .checks import WidthWarning as WidthWarning
    from .directions import orientation_measures
    from .distribution import orientation_distribution
    from .eigen import hessian
    from .entries import hessian_entries
    from .measures import blob, sheet, tube, vesselness
    from .moving import average, variance
    from .scales import hessian_measures
    from .structure import structure_tensor
except ModuleNotFoundError as missing:
    # Raised on the first use of a function rather than here: the command
    # lives in this package, and says it in one line without a traceback.
    _missing = missing

    # Hidden from type checkers, to which a module's __getattr__ would make
    # every misspelt name an attribute.
    if not TYPE_CHECKING:

        def __getattr__(name):
            if name in __all__:
                raise missing_extra(_missing) from _missing
            raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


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
    "structure_tensor",
    "orientation_measures",
    "orientation_distribution",
]
