"""Exact, fast filters over 3-D float32 volumes.

Every function takes its arguments by position only, returns None and writes
its results into caller-allocated float32 arrays. Inputs may be anything
convertible to a float32 array, in any memory order; outputs must be
C-contiguous, writable, native float32 arrays, or the call is refused.
"""

import numpy
from numpy.typing import ArrayLike, NDArray

def average(arg0: ArrayLike, arg1: NDArray[numpy.float32], arg2: ArrayLike, /) -> None:
    """Write the kernel-weighted mean of each interior voxel of arg0 into arg1, with kernel arg2 (odd extents); the border of arg1 keeps its values."""

def variance(arg0: ArrayLike, arg1: NDArray[numpy.float32], arg2: ArrayLike, /) -> None:
    """Write the kernel-weighted variance of each interior voxel of arg0 into arg1, with kernel arg2 (odd extents); the border of arg1 keeps its values."""

def hessian(
    arg0: ArrayLike,
    arg1: ArrayLike,
    arg2: ArrayLike,
    arg3: ArrayLike,
    arg4: ArrayLike,
    arg5: ArrayLike,
    arg6: ArrayLike,
    arg7: ArrayLike,
    arg8: ArrayLike,
    arg9: NDArray[numpy.float32],
    arg10: NDArray[numpy.float32],
    arg11: NDArray[numpy.float32],
    arg12: NDArray[numpy.float32],
    arg13: NDArray[numpy.float32],
    arg14: NDArray[numpy.float32],
    arg15: NDArray[numpy.float32],
    arg16: NDArray[numpy.float32],
    arg17: NDArray[numpy.float32],
    arg18: NDArray[numpy.float32],
    arg19: NDArray[numpy.float32],
    arg20: NDArray[numpy.float32],
    /,
) -> None:
    """Decompose each voxel's symmetric matrix H(r, c) = arg(3r + c), lower triangle read, into eigenvalues arg9 >= arg10 >= arg11 and unit eigenvectors arg12-14, arg15-17, arg18-20."""
