// The engine's binding of the lane solver.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/arrays.h"
#include "engine/bindings.h"
#include "engine/laneSolver/dispatch.h"
#include "engine/refusals.h"
#include "engine/withoutLock.h"

namespace py = pybind11;

namespace {

// Collects references to the arrays themselves, which keep their memory alive for as long as the
// caller holds the vector.
std::vector<py::array> float32Arrays(const py::sequence &arrays, const char *name, bool written) {
    std::vector<py::array> held;
    for (const py::handle item : arrays) {
        // The number accepted so far is the index of the current item, so a refused third entry is
        // reported as entries[2].
        const std::string which = std::string(name) + "[" + std::to_string(held.size()) + "]";
        const py::array array = float32Array("hessian", item, which);
        if (!(array.flags() & py::array::c_style) || !(array.flags() & alignedFlag))
            throw refused("hessian", which, "must be C-contiguous and aligned");
        if (written && !array.writeable())
            throw refused("hessian", which, "must be writable");
        held.push_back(array);
    }
    return held;
}

}  // namespace

void hessianLanes(const py::sequence &entries, const py::sequence &outputs,
                  const std::string &path) {
    const std::vector<py::array> in = float32Arrays(entries, "entries", false);
    const std::vector<py::array> out = float32Arrays(outputs, "outputs", true);
    if (in.size() != 6) {
        throw refused("hessian", "entries",
                      "must be the six H(0,0), H(1,0), H(1,1), H(2,0), H(2,1), H(2,2)");
    }
    if (out.size() != 3 && out.size() != 12) {
        throw refused("hessian", "outputs",
                      "must be the three eigenvalues, or all twelve outputs of tarvex.hessian");
    }
    // Reading in[0] relies on the check for six entries above. Only element counts are compared,
    // not shapes, because the solver walks each array as one flat run of voxels.
    const int64_t count = in[0].size();
    for (const auto *arrays : {&in, &out}) {
        for (const py::array &array : *arrays) {
            if (array.size() != count) {
                throw refused("hessian", "every entry and output",
                              "must hold as many elements as entries[0]");
            }
        }
    }
    // Each output is tested against the six entries and the outputs before it, so no pair is
    // tested twice: twelve outputs take 72 + 66 comparisons.
    for (size_t o = 0; o < out.size(); ++o) {
        for (const py::array &entry : in) {
            if (overlap(out[o], entry))
                throw refused("hessian", "an output", "must not share memory with an entry");
        }
        for (size_t p = 0; p < o; ++p) {
            if (overlap(out[o], out[p]))
                throw refused("hessian", "the outputs", "must not share memory");
        }
    }
    // Zeroing leaves outputs[3] to outputs[11] null when only the eigenvalues are asked for; kept
    // tells the solver how many are real. solveLanes fills in scalarVoxel.
    LaneProblem problem{};
    for (int e = 0; e < 6; ++e)
        problem.entries[e] = static_cast<const float *>(in[e].data());
    for (size_t o = 0; o < out.size(); ++o)
        problem.outputs[o] = static_cast<float *>(const_cast<void *>(out[o].data()));
    problem.count = count;
    problem.kept = static_cast<int>(out.size());
    // The vectors in and out outlive this call, so the raw pointers in problem stay valid without
    // the lock.
    computeWithoutLock([&] { solveLanes(problem, vectorPathNamed(path, "hessian(): path")); });
}
