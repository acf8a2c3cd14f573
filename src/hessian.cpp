// Per-voxel eigen-decomposition of a symmetric 3x3 matrix given as nine
// volumes. Each voxel is widened to double, decomposed by Eigen's iterative
// self-adjoint solver and narrowed back to float32.

#include <cstdint>

#include <Eigen/Eigenvalues>

#include "filters.h"
#include "floatingPoint.h"
#include "volumeView.h"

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

void decompose(int64_t count, const char *const h[6], char *const out[12]) {
    const char *h00 = h[0], *h10 = h[1], *h11 = h[2], *h20 = h[3], *h21 = h[4], *h22 = h[5];
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver;
    for (int64_t i = 0; i < count; ++i) {
        // All six inputs are read before any output of this voxel is written,
        // so an input may also be passed as an output.
        Eigen::Matrix3d m = Eigen::Matrix3d::Zero();
        m(0, 0) = loadFloat(h00, i);
        m(1, 0) = loadFloat(h10, i);
        m(1, 1) = loadFloat(h11, i);
        m(2, 0) = loadFloat(h20, i);
        m(2, 1) = loadFloat(h21, i);
        m(2, 2) = loadFloat(h22, i);
        // Status deliberately unchecked: a voxel that does not converge keeps
        // the solver's last values.
        solver.compute(m, Eigen::ComputeEigenvectors);
        const Eigen::Vector3d &lambda = solver.eigenvalues();  // ascending
        const Eigen::Matrix3d &v = solver.eigenvectors();      // column j belongs to lambda(j)
        storeFloat(out[0], i, static_cast<float>(lambda(2)));
        storeFloat(out[1], i, static_cast<float>(lambda(1)));
        storeFloat(out[2], i, static_cast<float>(lambda(0)));
        for (int j = 0; j < 3; ++j) {
            const int column = 2 - j;
            storeFloat(out[3 + 3 * j], i, static_cast<float>(v(0, column)));
            storeFloat(out[4 + 3 * j], i, static_cast<float>(v(1, column)));
            storeFloat(out[5 + 3 * j], i, static_cast<float>(v(2, column)));
        }
    }
}

}  // namespace

void hessian(Volume arg0, Volume arg1, Volume arg2, Volume arg3, Volume arg4, Volume arg5,
             Volume arg6, Volume arg7, Volume arg8, Volume arg9, Volume arg10, Volume arg11,
             Volume arg12, Volume arg13, Volume arg14, Volume arg15, Volume arg16, Volume arg17,
             Volume arg18, Volume arg19, Volume arg20) {
    const Volume *args[argumentCount] = {&arg0,  &arg1,  &arg2,  &arg3,  &arg4,  &arg5,  &arg6,
                                         &arg7,  &arg8,  &arg9,  &arg10, &arg11, &arg12, &arg13,
                                         &arg14, &arg15, &arg16, &arg17, &arg18, &arg19, &arg20};
    for (int a = firstOutput; a < argumentCount; ++a) {
        requireCallersMemory(Argument{"hessian", a, roleOf(a)}, *args[a]);
    }

    // Views in argument order; an array's elements are destroyed in reverse
    // order, which releases them from arg20 down to arg0.
    const pybind11::buffer_info views[argumentCount] = {
        arg0.request(),  arg1.request(),  arg2.request(),  arg3.request(),  arg4.request(),
        arg5.request(),  arg6.request(),  arg7.request(),  arg8.request(),  arg9.request(),
        arg10.request(), arg11.request(), arg12.request(), arg13.request(), arg14.request(),
        arg15.request(), arg16.request(), arg17.request(), arg18.request(), arg19.request(),
        arg20.request()};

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
        requireContiguous(argument, views[a]);
        requireElements(argument, views[a], count, "arg0", "arg0");
    }

    const char *inputs[6];
    char *outputs[12];
    int read = 0;
    for (int a = 0; a < firstOutput; ++a) {
        if (isRead(a)) {
            inputs[read++] = viewOf(views[a]).ptr;
        }
    }
    for (int a = firstOutput; a < argumentCount; ++a) {
        outputs[a - firstOutput] = viewOf(views[a]).ptr;
    }
    inDefaultFloatingPoint([&] { decompose(count, inputs, outputs); });
}
