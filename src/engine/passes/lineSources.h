// Where the extended line of a 1-D pass takes each value from.
#pragma once

#include <cstdint>
#include <vector>

// SciPy's codes for the extension modes of its filters (grid-mirror is
// reflect's code, grid-wrap and grid-constant copy like wrap and constant).
enum ExtensionMode : int {
    nearest = 0,
    wrap = 1,
    reflect = 2,
    mirror = 3,
    constant = 4,
    gridWrap = 5,
    gridConstant = 6
};

// For each of the before + length + after positions of a line of `length`
// values extended by `before` and `after`, the index of the value it holds,
// or -1 where it holds the constant. The positions are filled in the order in
// which SciPy copies them, so that a line shorter than its extension repeats
// as SciPy repeats it.
std::vector<int64_t> lineSources(int64_t length, int64_t before, int64_t after, int mode);
