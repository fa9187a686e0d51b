// The kernels of numeric expressions of the usual shapes (NumericExpr::Shape):
// the steps' own rules, operand by operand, inline where the statements
// that run them are compiled. Private to the jit layer.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstring>
#include <utility>

#include "jit/jit_exprs.h"

#pragma GCC visibility push(hidden)

namespace krv {
namespace jit {
namespace numeric {

using Step = NumericExpr::Step;

// A number the nodes would give as it is: not a null form, not an infinity or NaN.
inline bool plain(double x) { return std::isfinite(x) && x != -DBL_MAX; }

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

// Which operands of a kernel are constants (NumericExpr::constantOperands),
// known when compiling: ANY_CONSTANTS reads each operand's own mark.
constexpr int ANY_CONSTANTS = -1;

// The number an operand holds: a constant, or a local holding a DOUBLE that
// is not null. The value is read whatever the kind; only the truth says it
// is one.
template <int CONSTANT>
[[gnu::always_inline]] inline bool operandNumber(const Ctx& c, const NumericExpr::Operand& o, double& x) {
    if (CONSTANT == 1 || (CONSTANT == ANY_CONSTANTS && o.slot < 0)) {
        x = o.constant;
        return true;
    }
    const VortanValue& v = c.slots[o.slot];
    std::memcpy(&x, const_cast<VortanValue&>(v).payloadAddress(), sizeof x);
    return v.getKind() == DOUBLE && !v.isNull();
}

// Every operand read before one test of whether each was a number: a branch
// per operand cost more than the arithmetic.
template <int MASK, size_t... I>
[[gnu::always_inline]] inline bool operandNumbers(const Ctx& c, const NumericExpr::Operand* operands, double* x,
                                                  std::index_sequence<I...>) {
    return (... & operandNumber<MASK == ANY_CONSTANTS ? ANY_CONSTANTS : (MASK >> I) & 1>(c, operands[I], x[I]));
}

// One step of a chain, its failure gathered into `ok`: a division by zero,
// or a result the nodes might not give as it is (|v| < DBL_MAX also leaves
// the largest number itself to them, which is only slower).
[[gnu::always_inline]] inline double chainStep(Step op, double x, double y, bool& ok) {
    double v;
    switch (op) {
        case Step::Add: v = x + y; break;
        case Step::Sub: v = x - y; break;
        case Step::Mul: v = x * y; break;
        default:  // Ratio
            ok &= y != 0;
            v = x / y;
            break;
    }
    ok &= std::fabs(v) < DBL_MAX;
    return v;
}

// (a < b) and (x >= y), any two comparisons joined by and or or.
template <int MASK>
[[gnu::always_inline]] inline bool twoComparesKernel(const NumericExpr& e, const Ctx& c, double& result) {
    double x[4];
    if (!operandNumbers<MASK>(c, e.operands, x, std::make_index_sequence<4>())) return false;
    // Both sides computed and joined without a branch: which of them holds
    // follows the prices, which a branch would mispredict.
    const int left = compare(e.ops[0], x[0], x[1]), right = compare(e.ops[1], x[2], x[3]);
    result = e.ops[2] == Step::And ? (left & right) : (left | right);
    return true;
}

// Step i of a chain after the first: the result so far on the side the
// expression puts it.
template <int I>
[[gnu::always_inline]] inline double chainLink(const NumericExpr& e, const double* x, double v, bool& ok) {
    const bool left = (e.chainLeft >> (I - 1)) & 1;
    return chainStep(e.ops[I], left ? v : x[I + 1], left ? x[I + 1] : v, ok);
}

// A chain of arithmetic, each step taking the one before and one operand:
// f + 0.3 * (c - f).
template <int STEPS, int MASK>
[[gnu::always_inline]] inline bool chainKernel(const NumericExpr& e, const Ctx& c, double& result) {
    static_assert(STEPS == 2 || STEPS == 3, "chains of two or three steps");
    double x[STEPS + 1];
    if (!operandNumbers<MASK>(c, e.operands, x, std::make_index_sequence<STEPS + 1>())) return false;
    bool ok = true;
    double v = chainStep(e.ops[0], x[0], x[1], ok);
    v = chainLink<1>(e, x, v, ok);
    if constexpr (STEPS == 3) v = chainLink<2>(e, x, v, ok);
    result = v;
    return ok;
}

// The kernel of a shape known when compiling, in line where it runs; MASK,
// the constants among its operands when known too.
template <NumericExpr::Shape S, int MASK = ANY_CONSTANTS>
[[gnu::always_inline]] inline bool runShape(const NumericExpr& e, const Ctx& c, double& result) {
    if constexpr (S == NumericExpr::Shape::IsNull) return isNullKernel(e, c, result);
    else if constexpr (S == NumericExpr::Shape::TwoCompares) return twoComparesKernel<MASK>(e, c, result);
    else if constexpr (S == NumericExpr::Shape::Chain2) return chainKernel<2, MASK>(e, c, result);
    else if constexpr (S == NumericExpr::Shape::Chain3) return chainKernel<3, MASK>(e, c, result);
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
template <NumericExpr::Shape S, int MASK = ANY_CONSTANTS>
[[gnu::always_inline]] inline bool tryShape(const NumericExpr& e, const Ctx& c, double& result) {
    return tryWith(e, result, [&](double& r) __attribute__((always_inline)) { return runShape<S, MASK>(e, c, r); });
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
