// Per-voxel eigen-decomposition of a symmetric 3x3 matrix given as nine
// volumes. Each voxel is widened to double, decomposed by Eigen's iterative
// self-adjoint solver and narrowed back to float32.

#include <cstdint>
#include <vector>

#include "argumentChecks.h"
#include "filters.h"
#include "rowMajor.h"
#include "shared/defaultFloatMode.h"
#include "shared/eigenSolver.h"
#include "shared/volumeView.h"

namespace {

constexpr int argumentCount = 21;
constexpr int firstOutput = 9;

// Only the lower triangle of the matrix is read; arguments 1, 2 and 5 (the
// upper entries) have their views taken but are never checked or read.
constexpr bool isRead(int index) {
    return index < firstOutput && index != 1 && index != 2 && index != 5;
}

const char *roleOf(int index) {
    static const char *const roles[argumentCount] = {
        "H(0,0)",
        "H(0,1)",
        "H(0,2)",
        "H(1,0)",
        "H(1,1)",
        "H(1,2)",
        "H(2,0)",
        "H(2,1)",
        "H(2,2)",
        "largest eigenvalue",
        "middle eigenvalue",
        "smallest eigenvalue",
        "eigenvector 2, component 0",
        "eigenvector 2, component 1",
        "eigenvector 2, component 2",
        "eigenvector 1, component 0",
        "eigenvector 1, component 1",
        "eigenvector 1, component 2",
        "eigenvector 0, component 0",
        "eigenvector 0, component 1",
        "eigenvector 0, component 2",
    };
    return roles[index];
}

}  // namespace

void hessian(Volume h00, Volume h01, Volume h02, Volume h10, Volume h11, Volume h12, Volume h20,
             Volume h21, Volume h22, Volume largest, Volume middle, Volume smallest,
             Volume largestVector0, Volume largestVector1, Volume largestVector2,
             Volume middleVector0, Volume middleVector1, Volume middleVector2,
             Volume smallestVector0, Volume smallestVector1, Volume smallestVector2) {
    // clang-format off
    const Volume *args[argumentCount] = {
        &h00, &h01, &h02,
        &h10, &h11, &h12,
        &h20, &h21, &h22,
        &largest, &middle, &smallest,
        &largestVector0, &largestVector1, &largestVector2,
        &middleVector0, &middleVector1, &middleVector2,
        &smallestVector0, &smallestVector1, &smallestVector2};
    // clang-format on
    for (int a = firstOutput; a < argumentCount; ++a) {
        requireCallersMemory(Argument{"hessian", a, roleOf(a)}, *args[a]);
    }

    // Views in argument order; an array's elements are destroyed in reverse
    // order, which releases them from arg20 down to arg0.
    // clang-format off
    const pybind11::buffer_info views[argumentCount] = {
        h00.request(), h01.request(), h02.request(),
        h10.request(), h11.request(), h12.request(),
        h20.request(), h21.request(), h22.request(),
        largest.request(), middle.request(), smallest.request(),
        largestVector0.request(), largestVector1.request(), largestVector2.request(),
        middleVector0.request(), middleVector1.request(), middleVector2.request(),
        smallestVector0.request(), smallestVector1.request(), smallestVector2.request()};
    // clang-format on

    requireThreeDimensions(Argument{"hessian", 0, roleOf(0)}, views[0]);
    const VolumeView first = viewOf(views[0]);
    const int64_t count = first.shape[0] * first.shape[1] * first.shape[2];
    for (int a = 0; a < argumentCount; ++a) {
        const Argument argument{"hessian", a, roleOf(a)};
        if (a >= firstOutput) {
            requireWritable(argument, views[a]);
        } else if (!isRead(a)) {
            continue;
        }
        if (a >= firstOutput) {
            requireContiguous(argument, views[a]);
        }
        requireElements(argument, views[a], count, "arg0", "arg0");
    }

    // The inputs that are not in C order are read from copies that are.
    std::vector<Volume> ordered;
    std::vector<pybind11::buffer_info> orderedViews;
    ordered.reserve(6);
    orderedViews.reserve(6);
    const char *inputs[6];
    char *outputs[12];
    int read = 0;
    for (int a = 0; a < firstOutput; ++a) {
        if (isRead(a)) {
            ordered.push_back(rowMajor(*args[a]));
            orderedViews.push_back(ordered.back().request());
            inputs[read++] = viewOf(orderedViews.back()).ptr;
        }
    }
    for (int a = firstOutput; a < argumentCount; ++a) {
        outputs[a - firstOutput] = viewOf(views[a]).ptr;
    }
    inDefaultFloatingPoint([&] { eigenDecompose(count, inputs, outputs); });
}
