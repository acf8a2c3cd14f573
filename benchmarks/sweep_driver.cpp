// The moving filters' sweep without Python around it, for measuring what
// bounds it: `sweep_driver N0 N1 N2 K ONES CALLS [variance]` times CALLS
// sweeps of a random N0 x N1 x N2 volume under a K^3 kernel (ONES: 1 for a
// kernel of ones) and prints ms per call and ns per interior voxel;
// `sweep_driver clock` prints the clock rate from a chain of dependent adds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "shared/sweep/dispatch.h"
#include "shared/window.h"

// Register-register adds: a chain of adds of an immediate may be folded by
// the renamer on recent cores, which would overstate the clock.
static void clockRate() {
    const long n = 1000000000;
    long x = 0, one = 1;
    const auto t = std::chrono::steady_clock::now();
    for (long i = 0; i < n; i += 10) {
        __asm__ volatile(
            "add %1,%0\n add %1,%0\n add %1,%0\n add %1,%0\n add %1,%0\n"
            "add %1,%0\n add %1,%0\n add %1,%0\n add %1,%0\n add %1,%0"
            : "+r"(x)
            : "r"(one));
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    std::printf("%.2f GHz\n", n / s / 1e9);
}

int main(int argc, char **argv) {
    if (argc == 2) {
        clockRate();
        return 0;
    }
    if (argc < 7) {
        std::fprintf(stderr, "usage: sweep_driver N0 N1 N2 K ONES CALLS [variance] | clock\n");
        return 2;
    }
    const int64_t n0 = std::atoll(argv[1]), n1 = std::atoll(argv[2]), n2 = std::atoll(argv[3]);
    const int64_t k = std::atoll(argv[4]);
    const bool ones = argv[5][0] == '1', variance = argc > 7;
    const int calls = std::atoi(argv[6]);
    std::vector<float> in(n0 * n1 * n2), out(in.size()), w(k * k * k);
    std::mt19937 random(0);
    std::uniform_real_distribution<float> uniform(0, 1);
    for (auto &x : in)
        x = uniform(random);
    for (auto &x : w)
        x = ones ? 1.0f : uniform(random);
    const VolumeView volume{reinterpret_cast<char *>(in.data()), {n0, n1, n2}},
        kernel{reinterpret_cast<char *>(w.data()), {k, k, k}};
    char *result = reinterpret_cast<char *>(out.data());
    const Window window = windowOf(volume, result, kernel);
    auto run = [&] { variance ? sweepVariance(window) : sweepAverage(window); };
    run();
    const auto t = std::chrono::steady_clock::now();
    for (int c = 0; c < calls; ++c)
        run();
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count() / calls;
    const double voxels = double(n0 - k + 1) * (n1 - k + 1) * (n2 - k + 1);
    std::printf("%.3f ms %.3f ns/voxel\n", s * 1e3, s * 1e9 / voxels);
}
