// Elements of float32 arrays at any address. NumPy accepts float32 arrays at
// any alignment (a buffer at an odd offset, chunks received over a network),
// so arrays are held by byte pointers and their elements read and written
// through memcpy, a plain unaligned move: a float* to a misaligned address is
// itself undefined, and compilers assume such pointers aligned.
#pragma once

#include <cstdint>
#include <cstring>

constexpr int64_t floatBytes = sizeof(float);

// Element `index` of the float32 array that starts at `base`.
inline const char *elementAt(const char *base, int64_t index) { return base + index * floatBytes; }
inline char *elementAt(char *base, int64_t index) { return base + index * floatBytes; }

inline float loadFloat(const char *base, int64_t index = 0) {
    float value;
    std::memcpy(&value, elementAt(base, index), sizeof value);
    return value;
}

inline void storeFloat(char *base, int64_t index, float value) {
    std::memcpy(elementAt(base, index), &value, sizeof value);
}
