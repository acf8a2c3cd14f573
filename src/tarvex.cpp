#include "filters.h"

PYBIND11_MODULE(tarvex, m) {
    m.def("average", &average, "average c++ function moving filters");
    m.def("variance", &variance, "variance c++ function moving filters");
    m.def("hessian", &hessian, "hessian c++ function not moving filters");
}
