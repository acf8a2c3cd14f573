#include "passes/correlate.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "passes/lanes.h"
#include "passes/lineSources.h"

namespace {

// SciPy folds a kernel that is symmetric or antisymmetric within DBL_EPSILON.
enum Fold { antisymmetric = -1, general = 0, symmetric = 1 };

Fold foldOf(const double *centre, int64_t count) {
    if (count % 2 == 0)
        return general;
    const int64_t half = count / 2;
    const double epsilon = 2.220446049250313e-16;
    bool even = true, odd = true;
    for (int64_t i = 1; i <= half; ++i)
        even = even && !(std::fabs(centre[i] - centre[-i]) > epsilon);
    for (int64_t i = 1; i <= half; ++i)
        odd = odd && !(std::fabs(centre[i] + centre[-i]) > epsilon);
    return even ? symmetric : odd ? antisymmetric : general;
}

// `Accumulators` independent voxel vectors at once: each voxel's sum is one
// chain of dependent additions, so only several voxels keep the adder busy.
// value(t, u) is tap t (0 for the leftmost) of vector u.
template <Fold kind, class Value, int Accumulators, class Tap>
TARVEX_INLINE void sums(Value (&total)[Accumulators], const double *centre, int64_t before,
                        int64_t after, Tap value) {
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

// Along an axis whose lines are strided: vectors across the contiguous run
// of `inner` voxels that each line position has, in tiles that keep a
// window's rows in cache from one position to the next.
template <Fold kind>
void acrossRows(const float *input, float *output, int64_t outer, int64_t length, int64_t first,
                int64_t kept, int64_t inner, const std::vector<int64_t> &sources,
                const double *centre, int64_t before, int64_t after, float constantValue) {
    constexpr int64_t tile = 1024;
    const int64_t taps = before + after + 1;
    std::vector<const float *> rows(taps);
    bool extendsByConstant = false;
    for (const int64_t source : sources)
        extendsByConstant = extendsByConstant || source < 0;
    const std::vector<float> constantRow(extendsByConstant ? inner : 0, constantValue);
    for (int64_t plane = 0; plane < outer; ++plane) {
        const float *lines = input + plane * length * inner;
        for (int64_t start = 0; start < inner; start += tile) {
            const int64_t end = start + tile < inner ? start + tile : inner;
            for (int64_t position = 0; position < kept; ++position) {
                for (int64_t t = 0; t < taps; ++t) {
                    const int64_t source = sources[first + position + t];
                    rows[t] = source < 0 ? constantRow.data() : lines + source * inner;
                }
                float *target = output + (plane * kept + position) * inner;
                int64_t k = start;
                for (; k + 8 <= end; k += 8) {
                    Double2 total[4];
                    sums<kind>(total, centre, before, after, [&](int64_t t, int u) {
                        return Lanes<Double2>::widened(rows[t] + k + 2 * u);
                    });
                    for (int u = 0; u < 4; ++u)
                        Lanes<Double2>::narrowed(target + k + 2 * u, total[u]);
                }
                for (; k < end; ++k) {
                    double total[1];
                    sums<kind>(total, centre, before, after,
                               [&](int64_t t, int) { return double(rows[t][k]); });
                    target[k] = static_cast<float>(total[0]);
                }
            }
        }
    }
}

// Along contiguous lines: each extended into doubles once, then vectors
// across its positions.
template <Fold kind>
void alongRows(const float *input, float *output, int64_t lines, int64_t length, int64_t first,
               int64_t kept, const std::vector<int64_t> &sources, const double *centre,
               int64_t before, int64_t after, double constantValue) {
    std::vector<double> line(sources.size());
    for (int64_t index = 0; index < lines; ++index) {
        const float *values = input + index * length;
        for (size_t p = 0; p < sources.size(); ++p) {
            line[p] = sources[p] < 0 ? constantValue : double(values[sources[p]]);
        }
        float *target = output + index * kept;
        const double *from = line.data() + first;
        int64_t position = 0;
        for (; position + 8 <= kept; position += 8) {
            Double2 total[4];
            sums<kind>(total, centre, before, after, [&](int64_t t, int u) {
                return Lanes<Double2>::loaded(from + position + t + 2 * u);
            });
            for (int u = 0; u < 4; ++u)
                Lanes<Double2>::narrowed(target + position + 2 * u, total[u]);
        }
        for (; position < kept; ++position) {
            double total[1];
            sums<kind>(total, centre, before, after,
                       [&](int64_t t, int) { return from[position + t]; });
            target[position] = static_cast<float>(total[0]);
        }
    }
}

template <Fold kind>
void correlateFolded(const float *input, float *output, const int64_t shape[3], int axis,
                     int64_t first, int64_t kept, const double *centre, int64_t before,
                     int64_t after, int mode, double constantValue) {
    const int64_t length = shape[axis];
    int64_t outer = 1, inner = 1;
    for (int a = 0; a < axis; ++a)
        outer *= shape[a];
    for (int a = axis + 1; a < 3; ++a)
        inner *= shape[a];
    if (kept == 0 || outer == 0 || inner == 0)
        return;
    const std::vector<int64_t> sources = lineSources(length, before, after, mode);
    if (inner == 1) {
        alongRows<kind>(input, output, outer, length, first, kept, sources, centre, before, after,
                        constantValue);
    } else {
        acrossRows<kind>(input, output, outer, length, first, kept, inner, sources, centre, before,
                         after, static_cast<float>(constantValue));
    }
}

}  // namespace

void correlateAxis(const float *input, float *output, const int64_t shape[3], int axis,
                   int64_t first, int64_t kept, const double *weights, int64_t count, int mode,
                   double constantValue) {
    const int64_t before = count / 2, after = count - before - 1;
    const double *centre = weights + before;
    switch (foldOf(centre, count)) {
        case symmetric:
            return correlateFolded<symmetric>(input, output, shape, axis, first, kept, centre,
                                              before, after, mode, constantValue);
        case antisymmetric:
            return correlateFolded<antisymmetric>(input, output, shape, axis, first, kept, centre,
                                                  before, after, mode, constantValue);
        case general:
            return correlateFolded<general>(input, output, shape, axis, first, kept, centre, before,
                                            after, mode, constantValue);
    }
}
