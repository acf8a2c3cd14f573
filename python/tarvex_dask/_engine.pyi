"""tarvex_dask's private extension (src/engine/), which computes without the
interpreter lock and writes its results into the caller's arrays.

Every function takes its arguments by position only and converts none of
them: an array of another dtype or layout is refused, not copied, as each
binding's checks in src/engine/ say.
"""

from collections.abc import Sequence

import numpy
from numpy.typing import NDArray

def correlate1d(
    arg0: NDArray[numpy.float32],
    arg1: NDArray[numpy.float32],
    arg2: NDArray[numpy.float64],
    arg3: int,
    arg4: int,
    arg5: float,
    arg6: int,
    arg7: str,
    /,
) -> None:
    """Correlate the 3-D arg0 with the weights arg2 along axis arg3, with SciPy's extension mode code arg4 and constant arg5, into arg1 from position arg6 along the axis; on the vector path arg7 names."""

def hessian(
    arg0: Sequence[NDArray[numpy.float32]], arg1: Sequence[NDArray[numpy.float32]], arg2: str, /
) -> None:
    """Decompose the six entries arg0, H(0,0), H(1,0), H(1,1), H(2,0), H(2,1), H(2,2), into the first 3 or all 12 outputs of tarvex.hessian, arg1; on the vector path arg2 names."""

def average(
    arg0: NDArray[numpy.float32], arg1: NDArray[numpy.float32], arg2: NDArray[numpy.float32], /
) -> None:
    """Write tarvex.average's bits of the 3-D arg0 with kernel arg2 into the interior of arg1; its border keeps its values."""

def variance(
    arg0: NDArray[numpy.float32], arg1: NDArray[numpy.float32], arg2: NDArray[numpy.float32], /
) -> None:
    """Write tarvex.variance's bits of the 3-D arg0 with kernel arg2 into the interior of arg1; its border keeps its values."""
