// Eigen 3.4's SelfAdjointEigenSolver<Matrix3d>::compute(H, ComputeEigenvectors)
// as tarvex.hessian calls it, operation by operation, one voxel per lane.
// Every branch the solver takes on a voxel's values is computed on both sides
// and chosen lane by lane; the loop state (the active range, done, given up)
// is per lane. Each lane thus performs its voxel's own sequence of IEEE-754
// operations and gets Eigen's bits. Only finite matrices come here: a NaN or
// an infinity would hold its group to the 90-step limit, and its payload
// cannot be followed by lanes.
//
// Latency, not width, bounds the solver (a divide, square root, divide chain
// per step), so `Groups` independent hardware vectors are interleaved.
//
// Every function here carries the unit's TARVEX_TARGET (perPath.h),
// so that its hardware type's operations (vectors.h) inline into them.
#pragma once

#include <cstdint>

#include "engine/laneSolver/laneSolver.h"
#include "engine/laneSolver/vectors.h"
#include "shared/instructionSets.h"

#ifndef TARVEX_TARGET
#define TARVEX_TARGET
#endif

namespace {

// `Groups` hardware vectors of `Unit`, one voxel per lane.
template <class Unit, int Groups>
struct Pack {
    typename Unit::Vector v[Groups];
};
template <class Unit, int Groups>
struct PackMask {
    typename Unit::Mask m[Groups];
};

#define TARVEX_EACH for (int g = 0; g < Groups; ++g)
#define TARVEX_PACK template <class Unit, int Groups>
#define TARVEX_BINARY(name, call)                                                           \
    TARVEX_PACK TARVEX_INLINE TARVEX_TARGET Pack<Unit, Groups> name(Pack<Unit, Groups> a,   \
                                                                    Pack<Unit, Groups> b) { \
        Pack<Unit, Groups> r;                                                               \
        TARVEX_EACH r.v[g] = Unit::call(a.v[g], b.v[g]);                                    \
        return r;                                                                           \
    }
TARVEX_BINARY(operator+, add)
TARVEX_BINARY(operator-, sub)
TARVEX_BINARY(operator*, mul)
TARVEX_BINARY(operator/, div)
TARVEX_BINARY(maxOf, max)
TARVEX_BINARY(minOf, min)
#undef TARVEX_BINARY
#define TARVEX_UNARY(name, call)                                                            \
    TARVEX_PACK TARVEX_INLINE TARVEX_TARGET Pack<Unit, Groups> name(Pack<Unit, Groups> a) { \
        Pack<Unit, Groups> r;                                                               \
        TARVEX_EACH r.v[g] = Unit::call(a.v[g]);                                            \
        return r;                                                                           \
    }
TARVEX_UNARY(operator-, neg)
TARVEX_UNARY(sqrtOf, sqrt)
TARVEX_UNARY(absOf, abs)
#undef TARVEX_UNARY
#define TARVEX_COMPARE(name, call)                                                              \
    TARVEX_PACK TARVEX_INLINE TARVEX_TARGET PackMask<Unit, Groups> name(Pack<Unit, Groups> a,   \
                                                                        Pack<Unit, Groups> b) { \
        PackMask<Unit, Groups> r;                                                               \
        TARVEX_EACH r.m[g] = Unit::call(a.v[g], b.v[g]);                                        \
        return r;                                                                               \
    }
TARVEX_COMPARE(operator<, lt)
TARVEX_COMPARE(operator<=, le)
TARVEX_COMPARE(operator==, eq)
TARVEX_COMPARE(operator!=, ne)
#undef TARVEX_COMPARE
#define TARVEX_MASKS(name, call)                                         \
    TARVEX_PACK TARVEX_INLINE TARVEX_TARGET PackMask<Unit, Groups> name( \
        PackMask<Unit, Groups> a, PackMask<Unit, Groups> b) {            \
        PackMask<Unit, Groups> r;                                        \
        TARVEX_EACH r.m[g] = Unit::call(a.m[g], b.m[g]);                 \
        return r;                                                        \
    }
TARVEX_MASKS(operator&, both)
TARVEX_MASKS(operator|, either)
// a and not b
TARVEX_MASKS(butNot, butNot)
#undef TARVEX_MASKS

TARVEX_PACK TARVEX_INLINE TARVEX_TARGET Pack<Unit, Groups> splat(double value) {
    Pack<Unit, Groups> r;
    TARVEX_EACH r.v[g] = Unit::all(value);
    return r;
}
TARVEX_PACK TARVEX_INLINE TARVEX_TARGET PackMask<Unit, Groups> noLanes() {
    PackMask<Unit, Groups> r;
    TARVEX_EACH r.m[g] = Unit::none();
    return r;
}
TARVEX_PACK TARVEX_INLINE TARVEX_TARGET PackMask<Unit, Groups> allLanes() {
    PackMask<Unit, Groups> r;
    TARVEX_EACH r.m[g] = Unit::every();
    return r;
}
TARVEX_PACK TARVEX_INLINE TARVEX_TARGET bool anyLane(PackMask<Unit, Groups> m) {
    bool any = false;
    TARVEX_EACH any = any || Unit::any(m.m[g]);
    return any;
}
// where ? a : b
TARVEX_PACK TARVEX_INLINE TARVEX_TARGET Pack<Unit, Groups> choose(PackMask<Unit, Groups> where,
                                                                  Pack<Unit, Groups> a,
                                                                  Pack<Unit, Groups> b) {
    Pack<Unit, Groups> r;
    TARVEX_EACH r.v[g] = Unit::select(where.m[g], a.v[g], b.v[g]);
    return r;
}
TARVEX_PACK TARVEX_INLINE TARVEX_TARGET void assign(PackMask<Unit, Groups> where,
                                                    Pack<Unit, Groups> &target,
                                                    Pack<Unit, Groups> value) {
    target = choose(where, value, target);
}

// One pack's working values: the tridiagonal form and the transform V,
// stored by column as Eigen's is.
TARVEX_PACK struct Working {
    Pack<Unit, Groups> diag[3], subdiag[2], vectors[3][3];  // vectors[column][row]
};

// JacobiRotation::makeGivens(p, q) for reals, without r. Its two general
// branches differ only in which of p and q divides the other, and in
// 1 / u against -1 / u, which is -(1 / u) exactly: so each lane's operands are
// chosen first, and one division, one square root and one division serve both.
TARVEX_PACK TARVEX_INLINE TARVEX_TARGET void givens(Pack<Unit, Groups> p, Pack<Unit, Groups> q,
                                                    Pack<Unit, Groups> &c, Pack<Unit, Groups> &s) {
    using P = Pack<Unit, Groups>;
    const P zero = splat<Unit, Groups>(0.0), one = splat<Unit, Groups>(1.0);
    const P minusOne = splat<Unit, Groups>(-1.0);
    const auto qZero = q == zero, pZero = p == zero;
    const auto pNegative = p < zero, qNegative = q < zero;
    // |p| > |q|: t = q / p, and u takes p's sign; otherwise t = p / q and q's.
    const auto pLarger = absOf(q) < absOf(p);
    const P t = choose(pLarger, q, p) / choose(pLarger, p, q);
    P u = sqrtOf(one + t * t);
    u = choose(pLarger, choose(pNegative, -u, u), choose(qNegative, -u, u));
    const P r = one / u;
    const P minusT = -t;
    // |p| > |q|: c = 1 / u, s = -t c; otherwise s = -1 / u, c = -t s.
    c = choose(pLarger, r, minusT * -r);
    s = choose(pLarger, minusT * r, -r);
    c = choose(pZero, zero, c);
    s = choose(pZero, choose(qNegative, one, minusOne), s);
    c = choose(qZero, choose(pNegative, minusOne, one), c);
    s = choose(qZero, zero, s);
}

// Q = Q * G on columns k and k + 1, skipped where c = 1 and s = 0 as Eigen
// skips it (else -0 entries would become +0).
TARVEX_PACK TARVEX_INLINE TARVEX_TARGET void rotateColumns(PackMask<Unit, Groups> where,
                                                           Pack<Unit, Groups> (&left)[3],
                                                           Pack<Unit, Groups> (&right)[3],
                                                           Pack<Unit, Groups> c,
                                                           Pack<Unit, Groups> s) {
    using P = Pack<Unit, Groups>;
    const auto identity = (c == splat<Unit, Groups>(1.0)) & (s == splat<Unit, Groups>(0.0));
    const auto rotated = butNot(where, identity);
    // applyOnTheRight uses the transposed rotation (c, -s).
    const P t = -s;
    for (int r = 0; r < 3; ++r) {
        const P x = left[r], y = right[r];
        assign(rotated, left[r], c * x + t * y);
        assign(rotated, right[r], c * y - t * x);
    }
}

// One step k of tridiagonal_qr_step's loop, for the lanes `where`; `x`, `z`
// carry the bulge from step to step.
template <class Unit, int Groups, bool withVectors, int k>
TARVEX_INLINE TARVEX_TARGET void qrSubstep(Working<Unit, Groups> &w, PackMask<Unit, Groups> where,
                                           PackMask<Unit, Groups> pastStart,
                                           PackMask<Unit, Groups> beforeEnd, Pack<Unit, Groups> &x,
                                           Pack<Unit, Groups> &z) {
    using P = Pack<Unit, Groups>;
    P c, s;
    givens(x, z, c, s);
    const P dk = w.diag[k], dk1 = w.diag[k + 1], ek = w.subdiag[k];
    const P sdk = s * dk + c * ek;
    const P dkp1 = s * ek + c * dk1;
    assign(where, w.diag[k], c * (c * dk - s * ek) - s * (c * ek - s * dk1));
    assign(where, w.diag[k + 1], s * sdk + c * dkp1);
    const P newEk = c * sdk - s * dkp1;
    assign(where, w.subdiag[k], newEk);
    if (k > 0) {
        assign(where & pastStart, w.subdiag[k - 1], c * w.subdiag[k - 1] - s * z);
    }
    assign(where, x, newEk);
    if (k + 1 < 2) {
        const auto chase = where & beforeEnd;
        const P next = w.subdiag[k + 1];
        assign(chase, z, -s * next);
        assign(chase, w.subdiag[k + 1], c * next);
    }
    if (withVectors) {
        rotateColumns(where, w.vectors[k], w.vectors[k + 1], c, s);
    }
}

// numext::hypot of two finite values: Eigen's own, not libm's.
TARVEX_PACK TARVEX_INLINE TARVEX_TARGET Pack<Unit, Groups> hypotOf(Pack<Unit, Groups> a,
                                                                   Pack<Unit, Groups> b) {
    using P = Pack<Unit, Groups>;
    const P x = absOf(a), y = absOf(b);
    const P p = maxOf(x, y);
    const P qp = minOf(y, x) / p;
    const P h = p * sqrtOf(splat<Unit, Groups>(1.0) + qp * qp);
    return choose(p == splat<Unit, Groups>(0.0), splat<Unit, Groups>(0.0), h);
}

// The whole solver on one pack of finite matrices, in place: `m` holds the
// lower triangle m00, m10, m11, m20, m21, m22 and gets back the eigenvalues
// (increasing where the solver converged) in m[0..2]; `w.vectors` the
// eigenvectors.
template <class Unit, int Groups, bool withVectors>
TARVEX_INLINE TARVEX_TARGET void solvePack(Pack<Unit, Groups> (&m)[6], Working<Unit, Groups> &w) {
    using P = Pack<Unit, Groups>;
    using M = PackMask<Unit, Groups>;
    const P zero = splat<Unit, Groups>(0.0), one = splat<Unit, Groups>(1.0);
    const P tiny = splat<Unit, Groups>(2.2250738585072014e-308);         // DBL_MIN
    const P precisionInverse = splat<Unit, Groups>(4503599627370496.0);  // 1 / DBL_EPSILON

    // Scale into [-1, 1]; the upper triangle's zeros do not change the maximum.
    P scale = absOf(m[0]);
    for (int e = 1; e < 6; ++e)
        scale = maxOf(scale, absOf(m[e]));
    scale = choose(scale == zero, one, scale);
    P a[6];
    for (int e = 0; e < 6; ++e)
        a[e] = m[e] / scale;
    const P &m00 = a[0], &m10 = a[1], &m11 = a[2], &m20 = a[3], &m21 = a[4], &m22 = a[5];

    // tridiagonalization_inplace for 3x3.
    const P v1norm2 = m20 * m20;
    const M reduced = v1norm2 <= tiny;
    const P beta = sqrtOf(m10 * m10 + v1norm2);
    const P invBeta = one / beta;
    const P q01 = m10 * invBeta, q02 = m20 * invBeta;
    const P q = splat<Unit, Groups>(2.0) * q01 * m21 + q02 * (m22 - m11);
    w.diag[0] = m00;
    w.diag[1] = choose(reduced, m11, m11 + q02 * q);
    w.diag[2] = choose(reduced, m22, m22 - q02 * q);
    w.subdiag[0] = choose(reduced, m10, beta);
    w.subdiag[1] = choose(reduced, m21, m21 - q01 * q);
    if (withVectors) {
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r)
                w.vectors[c][r] = r == c ? one : zero;
        w.vectors[1][1] = choose(reduced, one, q01);
        w.vectors[2][1] = choose(reduced, zero, q02);
        w.vectors[1][2] = choose(reduced, zero, q02);
        w.vectors[2][2] = choose(reduced, one, -q01);
    }

    // computeFromTridiagonal_impl. end is 2, 1 or 0 (done); start 0 or 1.
    M endIs2 = allLanes<Unit, Groups>(), endIs1 = noLanes<Unit, Groups>();
    M startIs0 = allLanes<Unit, Groups>();
    M running = allLanes<Unit, Groups>();
    M gaveUp = noLanes<Unit, Groups>();
    for (int iteration = 0;; ++iteration) {
        // Deflation over [start, end): i = 0 where start is 0, i = 1 where end is 2.
        for (int i = 0; i < 2; ++i) {
            const M inRange = i == 0 ? running & startIs0 : running & endIs2;
            const P e = w.subdiag[i];
            const P scaled = precisionInverse * e;
            const M negligible =
                (absOf(e) < tiny) | (scaled * scaled <= absOf(w.diag[i]) + absOf(w.diag[i + 1]));
            assign(inRange & negligible, w.subdiag[i], zero);
        }
        // The largest unreduced block at the end.
        const M drop2 = endIs2 & (w.subdiag[1] == zero);
        endIs2 = butNot(endIs2, drop2);
        endIs1 = endIs1 | drop2;
        const M drop1 = endIs1 & (w.subdiag[0] == zero);
        endIs1 = butNot(endIs1, drop1);
        running = running & (endIs2 | endIs1);
        if (!anyLane(running))
            break;
        // Eigen's limit, 30 steps per row: every lane still running has taken
        // as many steps as the loop.
        if (iteration + 1 > 90) {
            gaveUp = running;
            break;
        }
        startIs0 = endIs1 | (endIs2 & (w.subdiag[0] != zero));

        // tridiagonal_qr_step(start, end), the Wilkinson shift first.
        const P td =
            choose(endIs2, w.diag[1] - w.diag[2], w.diag[0] - w.diag[1]) * splat<Unit, Groups>(0.5);
        const P e = choose(endIs2, w.subdiag[1], w.subdiag[0]);
        const P last = choose(endIs2, w.diag[2], w.diag[1]);
        const P e2 = e * e;
        const P h = hypotOf(td, e);
        const P denominator = td + choose(zero < td, h, -h);
        // e² underflows to 0 only for |e| below 1e-162: its division is rare.
        const M underflowed = e2 == zero;
        P mu = last - e2 / denominator;
        if (anyLane(underflowed))
            mu = choose(underflowed, last - e / (denominator / e), mu);
        mu = choose(e != zero, mu, last);
        mu = choose(td == zero, last - absOf(e), mu);

        P x = choose(startIs0, w.diag[0], w.diag[1]) - mu;
        P z = choose(startIs0, w.subdiag[0], w.subdiag[1]);
        const M first = running & startIs0 & (z != zero);
        if (anyLane(first))
            qrSubstep<Unit, Groups, withVectors, 0>(w, first, noLanes<Unit, Groups>(), endIs2, x,
                                                    z);
        // The second rotation where the block ends at 2 and the bulge, if
        // it started at 0, has not vanished.
        const M second = running & endIs2 & (z != zero);
        if (anyLane(second))
            qrSubstep<Unit, Groups, withVectors, 1>(w, second, startIs0, noLanes<Unit, Groups>(), x,
                                                    z);
    }

    // Sorted where converged: the first strict minimum each time.
    const M converged = butNot(allLanes<Unit, Groups>(), gaveUp);
    if (anyLane(converged)) {
        for (int i = 0; i < 2; ++i) {
            P least = w.diag[i];
            M at[3] = {noLanes<Unit, Groups>(), noLanes<Unit, Groups>(), noLanes<Unit, Groups>()};
            for (int j = i + 1; j < 3; ++j) {
                const M smaller = converged & (w.diag[j] < least);
                least = choose(smaller, w.diag[j], least);
                for (int k = i + 1; k < 3; ++k)
                    at[k] = k == j ? (at[k] | smaller) : butNot(at[k], smaller);
            }
            for (int j = i + 1; j < 3; ++j) {
                const P di = w.diag[i], dj = w.diag[j];
                assign(at[j], w.diag[i], dj);
                assign(at[j], w.diag[j], di);
                if (withVectors) {
                    for (int r = 0; r < 3; ++r) {
                        const P vi = w.vectors[i][r], vj = w.vectors[j][r];
                        assign(at[j], w.vectors[i][r], vj);
                        assign(at[j], w.vectors[j][r], vi);
                    }
                }
            }
        }
    }
    for (int e = 0; e < 3; ++e)
        m[e] = w.diag[e] * scale;
}

#undef TARVEX_EACH
#undef TARVEX_PACK

// Every voxel of `problem`, a pack at a time; `Unit::width * Groups` voxels per pack.
template <class Unit, int Groups, bool withVectors>
TARVEX_TARGET void solveAll(const LaneProblem &problem) {
    using P = Pack<Unit, Groups>;
    constexpr int width = Unit::width, voxels = Unit::width * Groups;
    constexpr int kept = withVectors ? 12 : 3;
    const double largestFloat = 3.4028234663852886e38;
    // A short last pack goes through these, padded with zero matrices.
    float tailIn[6][voxels], tailOut[12][voxels];
    for (int64_t base = 0; base < problem.count; base += voxels) {
        const int64_t here = problem.count - base < voxels ? problem.count - base : voxels;
        const float *in[6];
        float *out[12];
        if (here == voxels) {
            for (int e = 0; e < 6; ++e)
                in[e] = problem.entries[e] + base;
            for (int o = 0; o < kept; ++o)
                out[o] = problem.outputs[o] + base;
        } else {
            for (int e = 0; e < 6; ++e) {
                for (int v = 0; v < voxels; ++v)
                    tailIn[e][v] = v < here ? problem.entries[e][base + v] : 0.0f;
                in[e] = tailIn[e];
            }
            for (int o = 0; o < kept; ++o)
                out[o] = tailOut[o];
        }
        P m[6];
        auto finite = allLanes<Unit, Groups>();
        for (int e = 0; e < 6; ++e) {
            for (int g = 0; g < Groups; ++g)
                m[e].v[g] = Unit::widened(in[e] + g * width);
            finite = finite & (absOf(m[e]) <= splat<Unit, Groups>(largestFloat));
        }
        // Lanes of non-finite matrices solve zeros here and Eigen afterwards.
        int unsolved[Groups];
        bool anyUnsolved = false;
        for (int g = 0; g < Groups; ++g) {
            unsolved[g] = ~Unit::bits(finite.m[g]) & ((1 << width) - 1);
            anyUnsolved = anyUnsolved || unsolved[g];
        }
        if (anyUnsolved) {
            for (int e = 0; e < 6; ++e)
                m[e] = choose(finite, m[e], splat<Unit, Groups>(0.0));
        }
        Working<Unit, Groups> w;
        solvePack<Unit, Groups, withVectors>(m, w);
        for (int g = 0; g < Groups; ++g) {
            const int at = g * width;
            // Largest first, as tarvex.hessian writes them.
            Unit::narrowed(out[0] + at, m[2].v[g]);
            Unit::narrowed(out[1] + at, m[1].v[g]);
            Unit::narrowed(out[2] + at, m[0].v[g]);
            if (withVectors) {
                for (int j = 0; j < 3; ++j)
                    for (int r = 0; r < 3; ++r)
                        Unit::narrowed(out[3 + 3 * j + r] + at, w.vectors[2 - j][r].v[g]);
            }
        }
        if (here != voxels) {
            for (int o = 0; o < kept; ++o)
                for (int v = 0; v < here; ++v)
                    problem.outputs[o][base + v] = tailOut[o][v];
        }
        if (anyUnsolved) {
            for (int g = 0; g < Groups; ++g)
                for (int lane = 0; lane < width; ++lane)
                    if ((unsolved[g] >> lane) & 1 && g * width + lane < here)
                        problem.scalarVoxel(problem, base + g * width + lane);
        }
    }
}

}  // namespace
