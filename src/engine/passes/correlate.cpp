/*
 * Describes one correlation pass and runs it on the chosen vector path. The volume is treated as
 * outer x length x inner around the axis, and foldOf classifies the weights' symmetry. The Pass
 * only points at the caller's arrays and the local sources, which must outlive the run.
 */
#include "engine/passes/correlate.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/passes/lineSources.h"
#include "engine/passes/pass.h"

namespace {

// Even is tested first, so a single weight is symmetric; 1 2 1 is symmetric and -1 0 1
// antisymmetric.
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

}  // namespace

void correlateAxis(const float *input, float *output, const int64_t shape[3], int axis,
                   int64_t first, int64_t kept, const double *weights, int64_t count, int mode,
                   double constantValue, VectorPath path) {
    Pass pass{};
    pass.input = input;
    pass.output = output;
    pass.length = shape[axis];
    pass.outer = 1;
    pass.inner = 1;
    for (int a = 0; a < axis; ++a)
        pass.outer *= shape[a];
    for (int a = axis + 1; a < 3; ++a)
        pass.inner *= shape[a];
    pass.first = first;
    pass.kept = kept;
    pass.before = count / 2;
    // Four weights give before 2 and after 1, with the centre at weights[2].
    pass.after = count - pass.before - 1;
    pass.centre = weights + pass.before;
    pass.fold = foldOf(pass.centre, count);
    pass.constantValue = constantValue;
    if (kept == 0 || pass.outer == 0 || pass.inner == 0)
        return;
    const std::vector<int64_t> sources = lineSources(pass.length, pass.before, pass.after, mode);
    pass.sources = &sources;
    byPath(chosenPath(path), [&](auto unit) { correlateOn(pass, unit); });
}
