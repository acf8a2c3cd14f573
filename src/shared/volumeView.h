// What a routine keeps of one array argument's buffer: its first element and
// its extents.
#pragma once

#include <cstdint>

#include <pybind11/buffer_info.h>

struct VolumeView {
    char *ptr;         // element (0, 0, 0), at any alignment
    int64_t shape[3];  // slowest axis first; unused extents are 0
};

inline VolumeView viewOf(const pybind11::buffer_info &buffer) {
    VolumeView view{static_cast<char *>(buffer.ptr), {0, 0, 0}};
    for (pybind11::ssize_t d = 0; d < buffer.ndim && d < 3; ++d) {
        view.shape[d] = buffer.shape[d];
    }
    return view;
}
