// Comparison operators. Both operands are read in one computing type whose
// order puts the null sentinel below every value (INT_MIN, LLONG_MIN,
// -DBL_MAX, the smallest int128, the empty text), so a null is lower than
// every value and equal to another null without a separate null pass.
#include "krv/operator_imp.h"

#include <algorithm>

#include "krv/decimal.h"
#include "ops/operand_reuse.h"
#include "ops/operator_kernels.h"

namespace krv {
namespace opimpl {

ComparePlan planCompare(const char* op, const Operand& a, const Operand& b) {
    ComparePlan plan;
    DATA_TYPE ta = a.type, tb = b.type;
    if (ta == DT_VOID && tb == DT_VOID) return plan;
    if (ta == DT_VOID) ta = tb;
    if (tb == DT_VOID) tb = ta;
    const Kind ka = kindOf(ta), kb = kindOf(tb);
    if (isNumericKind(ka) && isNumericKind(kb)) {
        plan.domain = (ka == K_FLOATING || kb == K_FLOATING) ? D_DOUBLE
                      : (ta == DT_LONG || tb == DT_LONG) ? D_LONG
                                                         : D_INT;
        return plan;
    }
    if (ka == K_DECIMAL || kb == K_DECIMAL) {
        const Kind other = ka == K_DECIMAL ? kb : ka;
        if (other == K_FLOATING) {
            plan.domain = D_DOUBLE;
            return plan;
        }
        if (other == K_DECIMAL || other == K_INTEGRAL || other == K_BOOL) {
            plan.domain = D_DECIMAL;
            plan.ra.scale = plan.rb.scale = std::max(ka == K_DECIMAL ? a.scale : 0, kb == K_DECIMAL ? b.scale : 0);
            return plan;
        }
    } else if (ka == K_TEMPORAL && kb == K_TEMPORAL) {
        // Two temporal types meet in the finer unit; a date and a time of day do not meet.
        if (temporalKind(ta) == temporalKind(tb)) {
            plan.domain = D_LONG;
            plan.ra.unit = plan.rb.unit = temporalRank(ta) >= temporalRank(tb) ? ta : tb;
            return plan;
        }
    } else if (ka == K_LITERAL && kb == K_LITERAL) {
        plan.domain = D_TEXT;
        return plan;
    } else if (ka == K_BINARY && ta == tb) {
        plan.domain = D_BINARY;
        return plan;
    }
    throwIncompatible(op, *a.value, *b.value);
}

}  // namespace opimpl

using namespace opimpl;

namespace {

enum class Cmp { LT, LE, EQ, NE, GT, GE };

template <Cmp op>
struct CmpF {
    template <class T>
    char operator()(T x, T y) const {
        if constexpr (std::is_same<T, Text>::value) return apply(x->compare(*y), 0);
        else return apply(x, y);
    }
    template <class T>
    static char apply(T x, T y) {
        switch (op) {
            case Cmp::LT: return x < y;
            case Cmp::LE: return x <= y;
            case Cmp::EQ: return x == y;
            case Cmp::NE: return x != y;
            case Cmp::GT: return x > y;
            default: return x >= y;
        }
    }
};

// Decimals of two scales, each read at its own: x 10^shiftA against
// y 10^shiftB (one shift is 0). A value that leaves int128 at the common
// scale lies beyond every value the other side can hold there, so its sign
// decides; no comparison overflows. The null stays below every value.
template <Cmp op>
struct ScaledCmpF {
    int128 unitA, unitB;
    char operator()(int128 x, int128 y) const {
        const int128 null = nullOf<int128>();
        if (x == null || y == null) return CmpF<op>::apply(x == null ? 0 : 1, y == null ? 0 : 1);
        int128 cx, cy;
        const bool overA = __builtin_mul_overflow(x, unitA, &cx), overB = __builtin_mul_overflow(y, unitB, &cy);
        if (overA) return CmpF<op>::apply(x < 0 ? -1 : 1, 0);
        if (overB) return CmpF<op>::apply(0, y < 0 ? -1 : 1);
        return CmpF<op>::apply(cx, cy);
    }
};

template <Cmp op>
ConstantSP compare(const char* name, std::vector<ConstantSP>& args, Handed handed = Handed()) {
    Operand a = operandOf(name, argument(args, 0, name), handed.first);
    Operand b = operandOf(name, argument(args, 1, name), handed.second);
    Shape shape = shapeOf(name, a, b);
    ComparePlan p = planCompare(name, a, b);
    CmpF<op> f;
    switch (p.domain) {
        case D_INT: return binaryKernel<int, char, false>(name, a, b, shape, p.ra, p.rb, DT_BOOL, 0, f);
        case D_LONG: return binaryKernel<long long, char, false>(name, a, b, shape, p.ra, p.rb, DT_BOOL, 0, f);
        case D_DOUBLE: return binaryKernel<double, char, false>(name, a, b, shape, p.ra, p.rb, DT_BOOL, 0, f);
        case D_DECIMAL: {
            const int sa = kindOf(a.type) == K_DECIMAL ? a.scale : 0, sb = kindOf(b.type) == K_DECIMAL ? b.scale : 0;
            if (sa == sb || a.type == DT_VOID || b.type == DT_VOID)
                return binaryKernel<int128, char, false>(name, a, b, shape, p.ra, p.rb, DT_BOOL, 0, f);
            ReadSpec ra, rb;
            ra.scale = sa;
            rb.scale = sb;
            const int common = std::max(sa, sb);
            ScaledCmpF<op> g{decimal_util::pow10_128(common - sa), decimal_util::pow10_128(common - sb)};
            return binaryKernel<int128, char, false>(name, a, b, shape, ra, rb, DT_BOOL, 0, g);
        }
        case D_BINARY: return binaryKernel<uint128, char, false>(name, a, b, shape, p.ra, p.rb, DT_BOOL, 0, f);
        default: return binaryKernel<Text, char, false>(name, a, b, shape, p.ra, p.rb, DT_BOOL, 0, f);
    }
}

}  // namespace

ConstantSP OperatorImp::lt(Heap*, std::vector<ConstantSP>& args) { return compare<Cmp::LT>("lt", args); }
ConstantSP OperatorImp::le(Heap*, std::vector<ConstantSP>& args) { return compare<Cmp::LE>("le", args); }
ConstantSP OperatorImp::equal(Heap*, std::vector<ConstantSP>& args) { return compare<Cmp::EQ>("equal", args); }
ConstantSP OperatorImp::ne(Heap*, std::vector<ConstantSP>& args) { return compare<Cmp::NE>("ne", args); }
ConstantSP OperatorImp::gt(Heap*, std::vector<ConstantSP>& args) { return compare<Cmp::GT>("gt", args); }
ConstantSP OperatorImp::ge(Heap*, std::vector<ConstantSP>& args) { return compare<Cmp::GE>("ge", args); }

ConstantSP opimpl::lt(std::vector<ConstantSP>& args, Handed h) { return compare<Cmp::LT>("lt", args, h); }
ConstantSP opimpl::le(std::vector<ConstantSP>& args, Handed h) { return compare<Cmp::LE>("le", args, h); }
ConstantSP opimpl::equal(std::vector<ConstantSP>& args, Handed h) { return compare<Cmp::EQ>("equal", args, h); }
ConstantSP opimpl::ne(std::vector<ConstantSP>& args, Handed h) { return compare<Cmp::NE>("ne", args, h); }
ConstantSP opimpl::gt(std::vector<ConstantSP>& args, Handed h) { return compare<Cmp::GT>("gt", args, h); }
ConstantSP opimpl::ge(std::vector<ConstantSP>& args, Handed h) { return compare<Cmp::GE>("ge", args, h); }

}  // namespace krv
