"""The types in the public functions' annotations, named once."""

from collections.abc import Sequence
from typing import Any, Optional, Union

import dask.array as da
import numpy as np
from numpy.typing import ArrayLike

# An array argument: a dask array, or anything dask.array.asarray and
# numpy.asarray take (a NumPy array, nested lists, ...).
ArrayInput = Union[da.Array, ArrayLike]

# A NumPy result for NumPy arguments, a lazy dask one for dask arguments.
ArrayResult = Union[np.ndarray, da.Array]

# One number for every axis or one per axis, as checks.per_axis takes it.
PerAxis = Union[float, Sequence[float]]

# hessian_measures's results by name, and with return_parameters, beside
# them vesselness's parameters (None without vesselness).
Results = dict[str, ArrayResult]
WithParameters = tuple[Results, Optional[dict[str, Any]]]
