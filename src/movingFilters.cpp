// The two moving filters. Both share the window geometry, the kernel sum and
// the sweep below; they differ only in what each voxel accumulates.
//
// Every operation on element values is a float32 operation rounded before the
// next one uses it, and each voxel's sums run strictly in window order: the
// results are reproducible to the bit.

#include <cstdint>
#include <limits>

#include "filters.h"
#include "volumeView.h"

namespace {

// Left-to-right float32 sum of the kernel in memory order.
float kernelSum(const float *w, int64_t count) {
    float sum = 0.0f;
    for (int64_t r = 0; r < count; ++r) {
        sum = sum + w[r];
    }
    return sum;
}

struct WeightedMean {
    float total = 0.0f;
    void add(float p) { total = total + p; }
    float result(float kernelSum) const { return total / kernelSum; }
};

struct WeightedVariance {
    float s1 = 0.0f;
    float s2 = 0.0f;
    void add(float p) {
        s1 = s1 + p;
        const float q = p * p;
        s2 = s2 + q;
    }
    float result(float kernelSum) const {
        float t = s1 * s1;
        t = t / kernelSum;
        const float d = s2 - t;
        return d / kernelSum;
    }
};

// Writes Sums::result for every voxel whose window lies inside the volume, in
// ascending output index. The window is read afresh for every voxel, so an
// output that overlaps the input is read back in sweep order.
template <class Sums>
void sweep(const VolumeView &in, float *out, const VolumeView &kernel) {
    const int64_t h0 = kernel.shape[0] / 2, h1 = kernel.shape[1] / 2, h2 = kernel.shape[2] / 2;
    const int32_t o0 = static_cast<int32_t>(h0), o1 = static_cast<int32_t>(h1),
                  o2 = static_cast<int32_t>(h2);
    const float *w = kernel.ptr;
    const float sum = kernelSum(w, (2 * h0 + 1) * (2 * h1 + 1) * (2 * h2 + 1));
    const int64_t n0 = in.shape[0], n1 = in.shape[1], n2 = in.shape[2];
    for (int64_t x = h0; x < n0 - h0; ++x) {
        for (int64_t y = h1; y < n1 - h1; ++y) {
            for (int64_t z = h2; z < n2 - h2; ++z) {
                Sums sums;
                int64_t r = 0;
                for (int32_t i = -o0; i <= o0; ++i) {
                    for (int32_t j = -o1; j <= o1; ++j) {
                        const float *row = in.ptr + ((x + i) * n1 + (y + j)) * n2 + z;
                        for (int32_t k = -o2; k <= o2; ++k) {
                            const float p = row[k] * w[r];
                            sums.add(p);
                            ++r;
                        }
                    }
                }
                out[(x * n1 + y) * n2 + z] = sums.result(sum);
            }
        }
    }
}

void requireOddKernel(const Argument &a, const pybind11::buffer_info &b) {
    for (int d = 0; d < 3; ++d) {
        const int64_t extent = b.shape[d];
        if (extent % 2 == 0 || extent > std::numeric_limits<int32_t>::max()) {
            throw std::invalid_argument(describe(a) + " must have odd extents below 2**31 "
                                        "(1, 3, 5, ...) so that it is centred on each voxel, "
                                        "but its shape is " + shapeText(b) + "; pad or crop it "
                                        "to odd extents");
        }
    }
}

template <class Sums>
void movingFilter(const char *function, const Volume &input, const Volume &output,
                  const Volume &kernel) {
    const Argument inArg{function, 0, "input volume"};
    const Argument outArg{function, 1, "output volume"};
    const Argument kernelArg{function, 2, "kernel"};
    requireCallersMemory(outArg, output);

    const pybind11::buffer_info inBuffer = input.request();
    const pybind11::buffer_info outBuffer = output.request();
    const pybind11::buffer_info kernelBuffer = kernel.request();
    checkInput(inArg, inBuffer, true);
    checkOutput(outArg, outBuffer, inBuffer.size);
    requireThreeDimensions(kernelArg, kernelBuffer);
    requireOddKernel(kernelArg, kernelBuffer);
    requireContiguous(kernelArg, kernelBuffer);

    sweep<Sums>(viewOf(inBuffer), viewOf(outBuffer).ptr, viewOf(kernelBuffer));
}

}  // namespace

void average(Volume arg0, Volume arg1, Volume arg2) {
    movingFilter<WeightedMean>("average", arg0, arg1, arg2);
}

void variance(Volume arg0, Volume arg1, Volume arg2) {
    movingFilter<WeightedVariance>("variance", arg0, arg1, arg2);
}
