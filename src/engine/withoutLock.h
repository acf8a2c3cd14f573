// How each engine function computes: without the interpreter lock, so that a
// worker's threads compute side by side and its event loop answers meanwhile,
// in the default floating-point mode. A C++ exception is turned into Python's
// here, in this module: passed on to pybind11 it would be translated by the
// first module that registered its translators, tarvex, which a build with
// its C++ runtime linked in statically (the release wheel's) does not
// recognise it in.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <new>
#include <string>

#include "shared/defaultFloatMode.h"

template <class Compute>
void computeWithoutLock(Compute &&compute) {
    std::string failure;
    bool outOfMemory = false;
    {
        const pybind11::gil_scoped_release released;
        try {
            inDefaultFloatingPoint(compute);
        } catch (const std::bad_alloc &) {
            outOfMemory = true;
        } catch (const std::exception &error) {
            failure = error.what();
        }
    }
    if (outOfMemory) {
        PyErr_NoMemory();
        throw pybind11::error_already_set();
    }
    if (!failure.empty())
        throw pybind11::value_error(failure);
}
