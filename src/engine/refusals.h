// How the engine's bindings refuse their arguments: a ValueError that names
// the function, then what was wrong and how to fix it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

// "function(): subject what", as "average(): output must be writable; ...".
inline pybind11::value_error refused(const char *function, const std::string &subject,
                                     const std::string &what) {
    return pybind11::value_error(std::string(function) + "(): " + subject + " " + what);
}
