/*
 * Sets up a one-dimensional correlation along one axis of a three-dimensional volume and hands it
 * to the pass built for one vector unit. correlateAxis settles the path first, then describes the
 * work in a Pass: the axes around the chosen one collapse into outer and inner counts, and the
 * weights are classed by symmetry. An unknown path name, or a path wider than the processor
 * supports, throws before the pass runs.
 */
#include "passes/correlate.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "passes/lineSources.h"
#include "passes/pass.h"
#include "vectorUnits.h"

namespace {

Fold foldOf(const double *centre, int64_t count) {
    if (count % 2 == 0)
        return general;
    const int64_t half = count / 2;
    const double epsilon = 2.220446049250313e-16;
    bool even = true, odd = true;
    // A NaN difference is not greater than epsilon, so it rules out neither fold. Weights {-1, 0,
    // 1} differ by 2 but sum to 0: antisymmetric.
    for (int64_t i = 1; i <= half; ++i)
        even = even && !(std::fabs(centre[i] - centre[-i]) > epsilon);
    for (int64_t i = 1; i <= half; ++i)
        odd = odd && !(std::fabs(centre[i] + centre[-i]) > epsilon);
    return even ? symmetric : odd ? antisymmetric : general;
}

PassPath supportedPath() {
    switch (widestVectorUnit()) {
        case VectorUnit::avx512: return PassPath::avx512;
        case VectorUnit::avx2: return PassPath::avx2;
        default: return PassPath::baseline;
    }
}

void (*variantFor(PassPath path))(const Pass &) {
    const PassPath supported = supportedPath();
    if (path == PassPath::automatic)
        path = supported;
    // Relies on PassPath's values rising from narrowest to widest, with automatic already
    // resolved.
    if (path > supported) {
        throw std::invalid_argument(
            "correlate1d(): arg7 names a vector unit that this processor or its "
            "operating system lacks; pass \"automatic\"");
    }
    switch (path) {
#if TARVEX_X86_DISPATCH
        case PassPath::avx512: return avx512Pass;
        case PassPath::avx2: return avx2Pass;
#endif
        default: return baselinePass;
    }
}

}  // namespace

PassPath passPathNamed(const std::string &name) {
    if (name == "automatic")
        return PassPath::automatic;
    if (name == "baseline")
        return PassPath::baseline;
    if (name == "avx2")
        return PassPath::avx2;
    if (name == "avx512")
        return PassPath::avx512;
    throw std::invalid_argument(
        "correlate1d(): arg7 must be \"automatic\", \"baseline\", \"avx2\" or \"avx512\"");
}

void correlateAxis(const float *input, float *output, const int64_t shape[3], int axis,
                   int64_t first, int64_t kept, const double *weights, int64_t count, int mode,
                   double constantValue, PassPath path) {
    const auto variant = variantFor(path);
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
    // An even count puts the extra weight before the centre: 4 weights give before 2, after 1.
    pass.before = count / 2;
    pass.after = count - pass.before - 1;
    pass.centre = weights + pass.before;
    pass.fold = foldOf(pass.centre, count);
    pass.constantValue = constantValue;
    // Comes after variantFor, so an unsupported path throws even when there is nothing to compute.
    if (kept == 0 || pass.outer == 0 || pass.inner == 0)
        return;
    const std::vector<int64_t> sources = lineSources(pass.length, pass.before, pass.after, mode);
    // Borrowed: the vector must outlive the variant call.
    pass.sources = &sources;
    variant(pass);
}
