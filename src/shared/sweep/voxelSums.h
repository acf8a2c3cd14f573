// What one voxel of each moving filter accumulates over its window. Value is
// float, or a vector of floats whose lanes are neighbouring voxels: each lane
// then performs exactly the scalar sequence of operations of its own voxel.
#pragma once

#include "shared/instructionSets.h"

template <class Value>
struct WeightedMean {
    // Vector accumulators per voxel vector: the register cost of one block.
    static constexpr int accumulators = 1;
    Value total{};
    TARVEX_INLINE void add(Value product) { total = total + product; }
    TARVEX_INLINE Value result(Value kernelSum) const { return total / kernelSum; }
};

template <class Value>
struct WeightedVariance {
    static constexpr int accumulators = 2;
    Value s1{};  // sum of products
    Value s2{};  // sum of squared products
    TARVEX_INLINE void add(Value product) {
        s1 = s1 + product;
        const Value square = product * product;
        s2 = s2 + square;
    }
    TARVEX_INLINE Value result(Value kernelSum) const {
        Value t = s1 * s1;
        t = t / kernelSum;
        const Value difference = s2 - t;
        return difference / kernelSum;
    }
};
