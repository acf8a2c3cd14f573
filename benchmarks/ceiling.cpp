// The machine's ceiling for the moving filters' arithmetic: separately rounded
// multiplies and adds (built with -ffp-contract=off, so never fused) into
// independent accumulators, per vector width.
// Prints one line per width the processor supports: "<width> <Gflop/s>".
// Usage: ceiling [SECONDS_PER_WIDTH [WIDTH]]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

typedef float Float4 __attribute__((vector_size(16)));
typedef float Float8 __attribute__((vector_size(32)));
typedef float Float16 __attribute__((vector_size(64)));

// Unknown to the compiler, so that nothing folds.
volatile float multiplier = 0.999999f;

template <class V>
__attribute__((always_inline)) inline V splat(float x) {
    V v;
    for (unsigned i = 0; i < sizeof(V) / sizeof(float); ++i) {
        v[i] = x;
    }
    return v;
}

// An aligned block of inputs that stays in the first-level cache.
alignas(64) float inputs[32 * 16];

// Flops per second of `steps` steps, each adding into `chains` accumulators
// the product of a loaded vector and a weight, as the filters' sweeps do: the
// multiplications are independent, the additions chain.
template <class V, int chains>
__attribute__((always_inline)) inline double run(long steps) {
    constexpr int lanes = sizeof(V) / sizeof(float);
    V m = splat<V>(multiplier);
    V a[chains];
    for (int i = 0; i < chains; ++i) {
        a[i] = splat<V>(0.0f);
    }
    const float *p = inputs;
    const auto start = std::chrono::steady_clock::now();
    for (long s = 0; s < steps; ++s) {
#pragma GCC unroll 32
        for (int i = 0; i < chains; ++i) {
            V x;
            std::memcpy(&x, p + i * lanes, sizeof x);
            a[i] = a[i] + x * m;
        }
        // Keeps the loads and the multiplications inside the loop.
        __asm__ volatile("" : "+r"(p), "+v"(m));
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    float sink = 0;
    for (int i = 0; i < chains; ++i) {
        sink = sink + a[i][0];
    }
    if (sink == 12345.0f) {
        std::puts("");
    }
    return 2.0 * chains * lanes * static_cast<double>(steps) / seconds;
}

// The best of a few chain counts, as many as the registers hold at most (16
// below AVX-512, 32 with it): the latency to cover differs between processors.
template <class V, int most>
__attribute__((always_inline)) inline double runBest(long steps) {
    const double rates[] = {run<V, 8>(steps), run<V, 12>(steps), run<V, most>(steps)};
    double top = 0;
    for (double r : rates) {
        top = r > top ? r : top;
    }
    return top;
}

__attribute__((target("avx512f"))) double runAvx512(long steps) {
    return runBest<Float16, 24>(steps);
}
__attribute__((target("avx2"))) double runAvx2(long steps) { return runBest<Float8, 14>(steps); }
double runSse2(long steps) { return runBest<Float4, 14>(steps); }

// Best of several timed runs of about `seconds` each, after a warm-up.
double best(double (*f)(long), double seconds) {
    long steps = 1000;
    while (true) {
        const auto start = std::chrono::steady_clock::now();
        f(steps);
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
            > seconds / 4) {
            break;
        }
        steps *= 2;
    }
    double top = 0;
    for (int r = 0; r < 5; ++r) {
        const double rate = f(steps);
        top = rate > top ? rate : top;
    }
    return top;
}

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 0.2;
    const char *only = argc > 2 ? argv[2] : nullptr;  // one width: avx512, avx2 or sse2
    __builtin_cpu_init();
    const struct {
        const char *name;
        bool supported;
        double (*run)(long);
    } widths[] = {
        {"avx512", __builtin_cpu_supports("avx512f") != 0, runAvx512},
        {"avx2", __builtin_cpu_supports("avx2") != 0, runAvx2},
        {"sse2", true, runSse2},
    };
    for (const auto &w : widths) {
        if (w.supported && (!only || std::strcmp(only, w.name) == 0)) {
            std::printf("%s %.2f\n", w.name, best(w.run, seconds) / 1e9);
        }
    }
    return 0;
}
