// The kernels of numeric expressions of the usual shapes (NumericExpr::Shape):
// the steps' own rules, operand by operand, inline where the statements
// that run them are compiled. Private to the jit layer.
#pragma once

#include <cfloat>
#include <cmath>

#include "jit/jit_exprs.h"

#pragma GCC visibility push(hidden)

namespace krv {
namespace jit {
namespace numeric {

using Step = NumericExpr::Step;

// A number the nodes would give as it is: not a null form, not an infinity or NaN.
inline bool plain(double x) { return std::isfinite(x) && x != -DBL_MAX; }

// A constant, or a local holding a DOUBLE that is not null.
inline bool number(const Ctx& c, const NumericExpr::Operand& o, double& x) {
    if (o.slot < 0) {
        x = o.constant;
        return true;
    }
    const VortanValue& v = c.slots[o.slot];
    if (v.getKind() != DOUBLE || v.isNull()) return false;
    x = v.getFloating();
    return true;
}

inline bool arithmetic(Step op, double x, double y, double& v) {
    switch (op) {
        case Step::Add: v = x + y; break;
        case Step::Sub: v = x - y; break;
        case Step::Mul: v = x * y; break;
        default:  // Ratio
            if (y == 0) return false;
            v = x / y;
            break;
    }
    return plain(v);
}

inline bool compare(Step op, double x, double y) {
    switch (op) {
        case Step::Lt: return x < y;
        case Step::Le: return x <= y;
        case Step::Gt: return x > y;
        default: return x >= y;  // Ge
    }
}

// The kernels are forced inline into the statements of their shape: left
// to the compiler they stayed calls, 2% of `bench_jit ma`.

// isNull(x) of a local.
[[gnu::always_inline]] inline bool isNullKernel(const NumericExpr& e, const Ctx& c, double& result) {
    const VortanValue& v = c.slots[e.operands[0].slot];
    if (v.getKind() == COUNTER) return false;
    result = v.isNull() ? 1 : 0;
    return true;
}

// (a < b) and (x >= y), any two comparisons joined by and or or.
[[gnu::always_inline]] inline bool twoComparesKernel(const NumericExpr& e, const Ctx& c, double& result) {
    double a, b, x, y;
    if (!number(c, e.operands[0], a) || !number(c, e.operands[1], b) || !number(c, e.operands[2], x) ||
        !number(c, e.operands[3], y))
        return false;
    // Both sides computed and joined without a branch: which of them holds
    // follows the prices, which a branch would mispredict.
    const int left = compare(e.ops[0], a, b), right = compare(e.ops[1], x, y);
    result = e.ops[2] == Step::And ? (left & right) : (left | right);
    return true;
}

// A chain of arithmetic, each step taking the one before and one operand:
// f + 0.3 * (c - f).
template <int STEPS>
[[gnu::always_inline]] inline bool chainKernel(const NumericExpr& e, const Ctx& c, double& result) {
    double x[STEPS + 1];
    for (int i = 0; i <= STEPS; ++i)
        if (!number(c, e.operands[i], x[i])) return false;
    double v;
    if (!arithmetic(e.ops[0], x[0], x[1], v)) return false;
    for (int i = 1; i < STEPS; ++i) {
        const bool left = (e.chainLeft >> (i - 1)) & 1;
        if (!arithmetic(e.ops[i], left ? v : x[i + 1], left ? x[i + 1] : v, v)) return false;
    }
    result = v;
    return true;
}

// The kernel of a shape known when compiling.
template <NumericExpr::Shape S>
inline bool runShape(const NumericExpr& e, const Ctx& c, double& result) {
    if constexpr (S == NumericExpr::Shape::IsNull) return isNullKernel(e, c, result);
    else if constexpr (S == NumericExpr::Shape::TwoCompares) return twoComparesKernel(e, c, result);
    else if constexpr (S == NumericExpr::Shape::Chain2) return chainKernel<2>(e, c, result);
    else if constexpr (S == NumericExpr::Shape::Chain3) return chainKernel<3>(e, c, result);
    else return e.runSteps(c, result);
}

// `run` unless the expression's last runs missed (its miss counter then
// counts down and the general nodes run instead).
template <class Run>
[[gnu::always_inline]] inline bool tryWith(const NumericExpr& e, double& result, Run run) {
    const int left = e.missRuns.load(std::memory_order_relaxed);
    if (left > 0) {
        e.missRuns.store(left - 1, std::memory_order_relaxed);
        return false;
    }
    if (run(result)) return true;
    e.missRuns.store(NumericExpr::MISS_RUNS, std::memory_order_relaxed);
    return false;
}

// NumericExpr::tryRun with the shape's kernel.
template <NumericExpr::Shape S>
inline bool tryShape(const NumericExpr& e, const Ctx& c, double& result) {
    return tryWith(e, result, [&](double& r) { return runShape<S>(e, c, r); });
}

}  // namespace numeric

inline bool NumericExpr::run(const Ctx& c, double& result) const {
    switch (shape) {
        case Shape::IsNull: return numeric::runShape<Shape::IsNull>(*this, c, result);
        case Shape::TwoCompares: return numeric::runShape<Shape::TwoCompares>(*this, c, result);
        case Shape::Chain2: return numeric::runShape<Shape::Chain2>(*this, c, result);
        case Shape::Chain3: return numeric::runShape<Shape::Chain3>(*this, c, result);
        default: return runSteps(c, result);
    }
}

inline bool NumericExpr::tryRun(const Ctx& c, double& result) const {
    return numeric::tryWith(*this, result, [&](double& r) { return run(c, r); });
}

}  // namespace jit
}  // namespace krv

#pragma GCC visibility pop
