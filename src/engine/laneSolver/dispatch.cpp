/*
 * Runs a lane problem on the variant for the chosen vector path, after giving it a one-voxel
 * fallback built on eigenDecompose.
 */
#include "engine/laneSolver/dispatch.h"

#include "shared/eigenSolver.h"

namespace {

void eigenVoxel(const LaneProblem &problem, int64_t index) {
    const char *entries[6];
    char *outputs[12];
    // Takes the outputs beyond kept, since eigenDecompose is handed twelve destinations even when
    // three are wanted.
    float dropped[12];
    for (int e = 0; e < 6; ++e)
        entries[e] = reinterpret_cast<const char *>(problem.entries[e] + index);
    for (int o = 0; o < 12; ++o) {
        outputs[o] =
            reinterpret_cast<char *>(o < problem.kept ? problem.outputs[o] + index : &dropped[o]);
    }
    eigenDecompose(1, entries, outputs);
}

}  // namespace

void solveLanes(LaneProblem problem, VectorPath path) {
    problem.scalarVoxel = eigenVoxel;
    byPath(chosenPath(path), [&](auto unit) { solveOn(problem, unit); });
}
