// The 1-D pass on vectors of Value, compiled into each variant's unit for its
// own instruction set; every lane performs its own voxel's SciPy sequence.
// Every function here, lambdas included, carries the unit's TARVEX_TARGET
// (perPath.h), so that the instruction set's operations inline into
// them; each unit instantiates them for its own vector type only.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/passes/lanes.h"
#include "engine/passes/pass.h"

#ifndef TARVEX_TARGET
#define TARVEX_TARGET
#endif

// Several voxel vectors at once: each voxel's sum is one chain of dependent
// additions, so only several voxels keep the adder busy. value(t, u) is tap t
// (0 for the leftmost) of vector u.
template <Fold kind, class Value, int Accumulators, class Tap>
TARVEX_INLINE TARVEX_TARGET void sums(Value (&total)[Accumulators], const double *centre,
                                      int64_t before, int64_t after, Tap value) {
    if (kind != general) {
        const Value middle = Lanes<Value>::splat(centre[0]);
        for (int u = 0; u < Accumulators; ++u)
            total[u] = times(value(before, u), middle);
        // From the outermost pair inward: (left + right) x weight, or left - right.
        for (int64_t j = -before; j < 0; ++j) {
            const Value weight = Lanes<Value>::splat(centre[j]);
            for (int u = 0; u < Accumulators; ++u) {
                const Value left = value(before + j, u), right = value(before - j, u);
                const Value pair = kind == symmetric ? plus(left, right) : minus(left, right);
                total[u] = plus(total[u], times(pair, weight));
            }
        }
    } else {
        const Value last = Lanes<Value>::splat(centre[after]);
        for (int u = 0; u < Accumulators; ++u)
            total[u] = times(value(before + after, u), last);
        for (int64_t j = -before; j < after; ++j) {
            const Value weight = Lanes<Value>::splat(centre[j]);
            for (int u = 0; u < Accumulators; ++u)
                total[u] = plus(total[u], times(value(before + j, u), weight));
        }
    }
}

constexpr int accumulators = 4;

// A vector of a row's neighbouring voxels as doubles: widened from floats,
// or loaded from a row widened before.
template <class Value>
TARVEX_INLINE TARVEX_TARGET Value vectorAt(const float *values) {
    return Lanes<Value>::widened(values);
}
template <class Value>
TARVEX_INLINE TARVEX_TARGET Value vectorAt(const double *values) {
    return Lanes<Value>::loaded(values);
}

// One line position's voxels [start, end) of a tile, from its window's
// rows (each tap's, of floats or widened to doubles), into `target`.
template <Fold kind, class Value, class Row>
TARVEX_INLINE TARVEX_TARGET void tileSums(const Pass &pass, const std::vector<const Row *> &rows,
                                          float *target, int64_t start, int64_t end) {
    using Scalar = typename Lanes<Value>::Scalar;
    constexpr int64_t width = Lanes<Value>::width, block = width * accumulators;
    int64_t k = start;
    for (; k + block <= end; k += block) {
        Value total[accumulators];
        sums<kind>(total, pass.centre, pass.before, pass.after,
                   [&](int64_t t, int u) __attribute__((always_inline)) TARVEX_TARGET {
                       return vectorAt<Value>(rows[t] + k + width * u);
                   });
        for (int u = 0; u < accumulators; ++u)
            Lanes<Value>::narrowed(target + k + width * u, total[u]);
    }
    for (; k < end; ++k) {
        Scalar total[1];
        sums<kind>(total, pass.centre, pass.before, pass.after,
                   [&](int64_t t, int) __attribute__((always_inline)) TARVEX_TARGET {
                       return Lanes<Scalar>::of(double(rows[t][k]));
                   });
        target[k] = static_cast<float>(Lanes<Scalar>::value(total[0]));
    }
}

// Along an axis whose lines are strided: vectors across the contiguous run
// of `inner` voxels that each line position has, in tiles that keep a
// window's rows in cache from one position to the next.
template <Fold kind, class Value>
TARVEX_INLINE TARVEX_TARGET void acrossRows(const Pass &pass) {
    constexpr int64_t tile = 256;
    const int64_t taps = pass.before + pass.after + 1, inner = pass.inner;
    const std::vector<int64_t> &sources = *pass.sources;
    std::vector<const float *> rows(taps);
    bool extendsByConstant = false;
    for (const int64_t source : sources)
        extendsByConstant = extendsByConstant || source < 0;
    const std::vector<float> constantRow(extendsByConstant ? inner : 0,
                                         static_cast<float>(pass.constantValue));
    for (int64_t plane = 0; plane < pass.outer; ++plane) {
        const float *lines = pass.input + plane * pass.length * inner;
        for (int64_t start = 0; start < inner; start += tile) {
            const int64_t end = start + tile < inner ? start + tile : inner;
            for (int64_t position = 0; position < pass.kept; ++position) {
                for (int64_t t = 0; t < taps; ++t) {
                    const int64_t source = sources[pass.first + position + t];
                    rows[t] = source < 0 ? constantRow.data() : lines + source * inner;
                }
                float *target = pass.output + (plane * pass.kept + position) * inner;
                tileSums<kind, Value>(pass, rows, target, start, end);
            }
        }
    }
}

// As acrossRows, but each row of a tile's window widened to doubles once,
// for every position that reads it, rather than once per tap.
template <Fold kind, class Value>
TARVEX_INLINE TARVEX_TARGET void acrossWidenedRows(const Pass &pass) {
    constexpr int64_t width = Lanes<Value>::width, block = width * accumulators;
    const int64_t taps = pass.before + pass.after + 1, inner = pass.inner;
    const int64_t span = pass.kept + taps - 1;
    // The widened window within half a MiB, which a core's cache holds.
    int64_t tile = 256;
    while (tile > block && span * tile * int64_t(sizeof(double)) > (int64_t(1) << 19))
        tile /= 2;
    const std::vector<int64_t> &sources = *pass.sources;
    std::vector<double> wide(span * tile);
    std::vector<const double *> rows(taps);
    const double constant = static_cast<double>(static_cast<float>(pass.constantValue));
    for (int64_t plane = 0; plane < pass.outer; ++plane) {
        const float *lines = pass.input + plane * pass.length * inner;
        for (int64_t start = 0; start < inner; start += tile) {
            const int64_t run = start + tile < inner ? tile : inner - start;
            for (int64_t p = 0; p < span; ++p) {
                const int64_t source = sources[pass.first + p];
                double *to = wide.data() + p * tile;
                if (source < 0) {
                    for (int64_t k = 0; k < run; ++k)
                        to[k] = constant;
                    continue;
                }
                const float *from = lines + source * inner + start;
                int64_t k = 0;
                for (; k + width <= run; k += width) {
                    const Value widened = Lanes<Value>::widened(from + k);
                    std::memcpy(to + k, &widened, sizeof widened);
                }
                for (; k < run; ++k)
                    to[k] = static_cast<double>(from[k]);
            }
            for (int64_t position = 0; position < pass.kept; ++position) {
                for (int64_t t = 0; t < taps; ++t)
                    rows[t] = wide.data() + (position + t) * tile;
                float *target = pass.output + (plane * pass.kept + position) * inner + start;
                tileSums<kind, Value>(pass, rows, target, 0, run);
            }
        }
    }
}

// Along contiguous lines: each extended into doubles once, then vectors
// across its positions.
template <Fold kind, class Value>
TARVEX_INLINE TARVEX_TARGET void alongRows(const Pass &pass) {
    using Scalar = typename Lanes<Value>::Scalar;
    constexpr int64_t width = Lanes<Value>::width, block = width * accumulators;
    const std::vector<int64_t> &sources = *pass.sources;
    std::vector<double> line(sources.size());
    for (int64_t index = 0; index < pass.outer; ++index) {
        const float *values = pass.input + index * pass.length;
        for (size_t p = 0; p < sources.size(); ++p) {
            line[p] = sources[p] < 0 ? pass.constantValue : double(values[sources[p]]);
        }
        float *target = pass.output + index * pass.kept;
        const double *from = line.data() + pass.first;
        int64_t position = 0;
        for (; position + block <= pass.kept; position += block) {
            Value total[accumulators];
            sums<kind>(total, pass.centre, pass.before, pass.after,
                       [&](int64_t t, int u) __attribute__((always_inline)) TARVEX_TARGET {
                           return Lanes<Value>::loaded(from + position + t + width * u);
                       });
            for (int u = 0; u < accumulators; ++u)
                Lanes<Value>::narrowed(target + position + width * u, total[u]);
        }
        for (; position < pass.kept; ++position) {
            Scalar total[1];
            sums<kind>(total, pass.centre, pass.before, pass.after,
                       [&](int64_t t, int) __attribute__((always_inline)) TARVEX_TARGET {
                           return Lanes<Scalar>::of(from[position + t]);
                       });
            target[position] = static_cast<float>(Lanes<Scalar>::value(total[0]));
        }
    }
}

// Whether a strided pass is faster with its rows widened once. That pays
// where each row is read by many positions (kept at least half the window's
// rows) and a window of float rows would not stay in the first-level cache
// (32 KiB here); otherwise loading doubles, twice the bytes, costs more
// than the conversions saved. Measured on 33 taps (ns per voxel, AVX-512,
// widened once against not): 160³ along axis 0, 2.2 against 3.2; 37
// planes of 160² into 5, 3.1 against 2.6; 5 x 160² along axis 1, 2.6
// against 1.7.
TARVEX_INLINE bool widenedOnce(const Pass &pass) {
    const int64_t taps = pass.before + pass.after + 1, span = pass.kept + taps - 1;
    const int64_t run = pass.inner < 256 ? pass.inner : 256;
    return span <= 2 * pass.kept && taps * run * int64_t(sizeof(float)) > (int64_t(32) << 10);
}

template <Fold kind, class Value>
TARVEX_INLINE TARVEX_TARGET void passFolded(const Pass &pass) {
    if (pass.inner == 1) {
        alongRows<kind, Value>(pass);
    } else if (widenedOnce(pass)) {
        acrossWidenedRows<kind, Value>(pass);
    } else {
        acrossRows<kind, Value>(pass);
    }
}

template <class Value>
TARVEX_INLINE TARVEX_TARGET void passOn(const Pass &pass) {
    switch (pass.fold) {
        case symmetric: return passFolded<symmetric, Value>(pass);
        case antisymmetric: return passFolded<antisymmetric, Value>(pass);
        case general: return passFolded<general, Value>(pass);
    }
}
