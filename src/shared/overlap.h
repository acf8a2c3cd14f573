// Whether two byte ranges share any byte: a result written over memory that
// the computation still reads. Empty ranges share none. Compared as
// addresses, since the ranges may lie in different objects.
#pragma once

#include <cstdint>

inline bool bytesOverlap(const char *a, uint64_t aBytes, const char *b, uint64_t bBytes) {
    const auto a0 = reinterpret_cast<uintptr_t>(a), b0 = reinterpret_cast<uintptr_t>(b);
    return aBytes && bBytes && a0 < b0 + bBytes && b0 < a0 + aBytes;
}
