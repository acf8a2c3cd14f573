// The hessian decomposition with no Python around it: the same Eigen solver
// over the same six input volumes, writing twelve outputs, timed in-process.
// Usage: bare_solver FILE REPEATS  (FILE: int64 N, then six float32 arrays)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <Eigen/Eigenvalues>

// Reads six equally long float volumes into one buffer, decomposes one symmetric matrix per voxel,
// and prints the median time of the repeats followed by a sum of the outputs. Volume v occupies
// elements v * n to v * n + n - 1 of its buffer, so the indices below are a volume number times n
// plus the voxel. File reading, buffer allocation and the final sum lie outside the timed span.
int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bare_solver FILE REPEATS\n");
        return 2;
    }
    std::FILE *f = std::fopen(argv[1], "rb");
    int64_t n = 0;
    if (!f || std::fread(&n, sizeof n, 1, f) != 1) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<float> in(6 * n), out(12 * n);
    if (std::fread(in.data(), sizeof(float), in.size(), f) != in.size()) {
        std::fprintf(stderr, "short file %s\n", argv[1]);
        return 1;
    }
    std::fclose(f);
    std::vector<double> seconds;
    for (int repeat = 0; repeat < std::atoi(argv[2]); ++repeat) {
        const auto start = std::chrono::steady_clock::now();
        Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver;
        for (int64_t i = 0; i < n; ++i) {
            // The self-adjoint solver reads only the lower triangle, so the zeros left above the
            // diagonal do not affect the result.
            Eigen::Matrix3d m = Eigen::Matrix3d::Zero();
            m(0, 0) = in[i];
            m(1, 0) = in[n + i];
            m(1, 1) = in[2 * n + i];
            m(2, 0) = in[3 * n + i];
            m(2, 1) = in[4 * n + i];
            m(2, 2) = in[5 * n + i];
            solver.compute(m, Eigen::ComputeEigenvectors);
            for (int e = 0; e < 3; ++e) {
                out[e * n + i] = static_cast<float>(solver.eigenvalues()(2 - e));
                for (int c = 0; c < 3; ++c) {
                    // Eigenvectors are columns in ascending order of eigenvalue. For e = 1, c = 2
                    // this stores row 2 of column 1 in volume 8.
                    out[(3 + 3 * e + c) * n + i] =
                        static_cast<float>(solver.eigenvectors()(c, 2 - e));
                }
            }
        }
        seconds.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    float check = 0.0f;
    for (float v : out)
        check += v;  // keeps the results alive
    std::printf("%.9f %g\n", seconds[seconds.size() / 2], static_cast<double>(check));
    return 0;
}
