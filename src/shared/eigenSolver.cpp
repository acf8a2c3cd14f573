#include "shared/eigenSolver.h"

#include <Eigen/Eigenvalues>

#include "shared/unalignedFloats.h"

void eigenDecompose(int64_t count, const char *const entries[6], char *const outputs[12]) {
    const char *h00 = entries[0], *h10 = entries[1], *h11 = entries[2], *h20 = entries[3],
               *h21 = entries[4], *h22 = entries[5];
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver;
    for (int64_t i = 0; i < count; ++i) {
        // All six inputs are read before any output of this voxel is written,
        // so an input may also be passed as an output.
        Eigen::Matrix3d matrix = Eigen::Matrix3d::Zero();
        matrix(0, 0) = loadFloat(h00, i);
        matrix(1, 0) = loadFloat(h10, i);
        matrix(1, 1) = loadFloat(h11, i);
        matrix(2, 0) = loadFloat(h20, i);
        matrix(2, 1) = loadFloat(h21, i);
        matrix(2, 2) = loadFloat(h22, i);
        // Status deliberately unchecked: a voxel that does not converge keeps
        // the solver's last values.
        solver.compute(matrix, Eigen::ComputeEigenvectors);
        const Eigen::Vector3d &lambda = solver.eigenvalues();    // ascending
        const Eigen::Matrix3d &vectors = solver.eigenvectors();  // column j: lambda(j)
        storeFloat(outputs[0], i, static_cast<float>(lambda(2)));
        storeFloat(outputs[1], i, static_cast<float>(lambda(1)));
        storeFloat(outputs[2], i, static_cast<float>(lambda(0)));
        for (int j = 0; j < 3; ++j) {
            const int column = 2 - j;
            storeFloat(outputs[3 + 3 * j], i, static_cast<float>(vectors(0, column)));
            storeFloat(outputs[4 + 3 * j], i, static_cast<float>(vectors(1, column)));
            storeFloat(outputs[5 + 3 * j], i, static_cast<float>(vectors(2, column)));
        }
    }
}
