"""The checks of the functions' arguments, which name the function that refuses."""

import math
import numbers

import dask.array as da
import numpy as np

from . import in_memory


def known_chunks(function, name, array):
    if any(math.isnan(size) for sizes in array.chunks for size in sizes):
        raise ValueError(
            f"tarvex_dask.{function}(): {name} has unknown chunk sizes (shape "
            f"{array.shape}), as a dask array has after boolean indexing; call "
            f"{name}.compute_chunk_sizes() first, which computes them in place"
        )


def volume(function, name, value, dtype=np.float32, depth=(0, 0, 0)):
    """`value` as a 3-D dask array; a NumPy one cut for every core, with
    chunks at least four times `depth` thick along each axis that is cut."""
    if isinstance(value, np.ndarray) and value.ndim == 3:
        array = in_memory.from_numpy(value, depth)
    else:
        array = da.asarray(value)
    if array.ndim != 3:
        raise ValueError(
            f"tarvex_dask.{function}(): {name} must be a 3-D array, got a "
            f"{array.ndim}-D array of shape {array.shape}; reshape it to 3-D, "
            f"e.g. with numpy.reshape or by adding axes of length 1"
        )
    known_chunks(function, name, array)
    real(function, name, array.dtype)
    return array if dtype is None else array.astype(dtype)


# Booleans, integers and floating point: the dtypes whose values are intensities.
REAL_KINDS = "biuf"


def real(function, name, dtype):
    """Refuses a dtype that has no meaning as intensities: complex (whose
    cast would keep the real part alone), compound, strings, times, objects."""
    dtype = np.dtype(dtype)
    if dtype.kind not in REAL_KINDS:
        hint = ", e.g. numpy.abs(volume) or volume.real of a complex one" if dtype.kind == "c" else ""
        raise ValueError(
            f"tarvex_dask.{function}(): {name} has dtype {dtype}, whose values are no intensities; "
            f"give a volume of integers or floating-point numbers{hint}"
        )


def kernel(function, value):
    value = np.ascontiguousarray(value, dtype=np.float32)
    if value.ndim != 3 or any(n % 2 == 0 for n in value.shape):
        raise ValueError(
            f"tarvex_dask.{function}(): kernel must be a 3-D array with odd "
            f"extents (1, 3, 5, ...), got shape {value.shape}; use an odd "
            f"extent along every axis, e.g. pad the kernel with zero weights"
        )
    return value


def per_axis(function, name, value, what):
    """One positive finite number per axis, from one number or three."""
    if isinstance(value, numbers.Real):
        values = (value,) * 3
    else:
        try:
            values = tuple(value)
        except TypeError:
            values = (value,)
        if len(values) != 3 or not all(isinstance(v, numbers.Real) for v in values):
            raise ValueError(
                f"tarvex_dask.{function}(): {name} must be one number or one "
                f"number per axis (3), got {value!r}; pass e.g. 1.5 or (1.5, 1.5, 3.0)"
            )
    values = tuple(float(v) for v in values)
    if not all(math.isfinite(v) and v > 0 for v in values):
        raise ValueError(
            f"tarvex_dask.{function}(): {name} must be positive and finite along "
            f"every axis, got {values}; give each axis {what}"
        )
    return values
