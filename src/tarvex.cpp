#include "filters.h"

// The docstrings, and the argument names pybind11 gives (arg0, arg1, ...),
// are frozen, odd as they read: the tests pin them as callers see them.
PYBIND11_MODULE(tarvex, m) {
    m.def("average", &average, "average c++ function moving filters");
    m.def("variance", &variance, "variance c++ function moving filters");
    m.def("hessian", &hessian, "hessian c++ function not moving filters");
}
