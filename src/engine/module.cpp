// tarvex_dask._engine: tarvex_dask's private extension, whose results are
// tarvex's and SciPy's bits.

#include "engine/bindings.h"

// Registers the four functions as callables of the Python module. No argument names are passed to
// def, so calls must be positional, and the names in the docstrings are documentation only. The
// C++ parameter types decide what pybind11 rejects with a TypeError before a function body runs:
// correlate1d needs real arrays and hessian needs sequences.
PYBIND11_MODULE(_engine, module) {
    module.def(
        "correlate1d", &correlate1d,
        "correlate1d(input, output, weights, axis, mode, cval, first, path)\n\n"
        "scipy.ndimage.correlate1d(input, weights, axis, mode=mode, cval=cval, "
        "output=numpy.float32)\n"
        "of a float32 volume, at the positions first, first + 1, ... along the axis that "
        "the output\n"
        "holds, written into it; on the vector unit `path` names (\"automatic\": the widest).");
    // The Python name differs from the C++ one and matches the "hessian(): " prefix of its error
    // messages, so change both together.
    module.def("hessian", &hessianLanes,
               "hessian(entries, outputs, path)\n\n"
               "tarvex.hessian's bits for the six entries H(0,0), H(1,0), H(1,1), H(2,0), "
               "H(2,1), H(2,2),\n"
               "into its first 3 (the eigenvalues) or all 12 outputs, float32 arrays of one "
               "size, several\n"
               "voxels at a time on the vector unit `path` names (\"automatic\": the widest).");
    module.def("average", &movingAverage,
               "average(input, output, kernel)\n\n"
               "tarvex.average's bits, into the interior voxels of output, a float32 array of "
               "input's shape\n"
               "whose border keeps its values; on the widest sweep the processor has.");
    module.def("variance", &movingVariance,
               "variance(input, output, kernel)\n\n"
               "tarvex.variance's bits, into the interior voxels of output, a float32 array of "
               "input's shape\n"
               "whose border keeps its values; on the widest sweep the processor has.");
}
