// Numeric expressions of compiled script functions (NumericExpr): a tree of
// arithmetic, comparisons and logic over locals and constants flattened into
// steps, each writing one double of a small result file, run without a call
// per operand. The steps take exactly the cases the separate nodes compute
// on payloads themselves (two DOUBLEs, or a DOUBLE and an INT or LONG
// constant, neither null); everything else goes to the separate nodes.
#include <cfloat>
#include <cmath>

#include "jit/jit_exprs.h"
#include "krv/builtin_registry.h"

namespace krv {
namespace jit {

namespace {

using Step = NumericExpr::Step;
using From = NumericExpr::From;
using script::NodeKind;
using script::Op;

enum class Type { None, Double, Integer, Bool };

// The constant's number, for an INT, LONG or DOUBLE literal that is not null.
Type literalType(const script::Node& n) {
    const ConstantSP& v = n.value;
    if (!v || !v->isScalar() || v->isNull()) return Type::None;
    switch (v->getType()) {
        case DT_DOUBLE: return Type::Double;
        case DT_INT:
        case DT_LONG: return Type::Integer;
        default: return Type::None;
    }
}

// isNull(x) of a local x, with isNull the built-in.
bool isNullOfLocal(const script::Node& n, const NumericExpr::LocalSlot& localSlot) {
    if (n.kind != NodeKind::Call || n.kids.size() != 2 || !n.kids[0] || !n.kids[1]) return false;
    const script::Node& callee = *n.kids[0];
    const script::Node& arg = *n.kids[1];
    return callee.kind == NodeKind::Var && callee.name == "isNull" && localSlot(callee.name) == -1 &&
           BuiltinRegistry::find("isNull") && arg.kind == NodeKind::Var && localSlot(arg.name) >= 0;
}

bool numberType(Type t) { return t == Type::Double || t == Type::Integer; }

// The type the steps give `n`, locals taken as DOUBLE (checked when run).
Type typeOf(const script::Node& n, const NumericExpr::LocalSlot& localSlot) {
    switch (n.kind) {
        case NodeKind::Literal: return literalType(n);
        case NodeKind::Var: return localSlot(n.name) >= 0 ? Type::Double : Type::None;
        case NodeKind::Binary: {
            const Type l = typeOf(*n.kids[0], localSlot), r = typeOf(*n.kids[1], localSlot);
            // Two integers follow the integer rules: left to the nodes.
            if (!numberType(l) || !numberType(r) || (l != Type::Double && r != Type::Double)) return Type::None;
            switch (n.op) {
                case Op::Add:
                case Op::Sub:
                case Op::Mul:
                case Op::Ratio: return Type::Double;
                case Op::Lt:
                case Op::Le:
                case Op::Gt:
                case Op::Ge: return Type::Bool;
                default: return Type::None;
            }
        }
        case NodeKind::And:
        case NodeKind::Or:
            return typeOf(*n.kids[0], localSlot) == Type::Bool && typeOf(*n.kids[1], localSlot) == Type::Bool
                       ? Type::Bool
                       : Type::None;
        case NodeKind::Unary: {
            const Type t = typeOf(*n.kids[0], localSlot);
            if (n.op == Op::Neg) return t == Type::Double ? Type::Double : Type::None;
            return n.op == Op::Not && (t == Type::Double || t == Type::Bool) ? Type::Bool : Type::None;
        }
        case NodeKind::Call: return isNullOfLocal(n, localSlot) ? Type::Bool : Type::None;
        default: return Type::None;
    }
}

// Appends the steps of `n` (typed by typeOf) and gives the operand of its value.
NumericExpr::Operand emit(const script::Node& n, const NumericExpr::LocalSlot& localSlot,
                          std::vector<NumericExpr::Instruction>& code) {
    NumericExpr::Operand operand;
    NumericExpr::Instruction ins{};
    switch (n.kind) {
        case NodeKind::Literal:
            operand.from = From::Constant;
            operand.constant = n.value->getType() == DT_DOUBLE ? n.value->getDouble()
                                                               : static_cast<double>(n.value->getLong());
            return operand;
        case NodeKind::Var:
            operand.from = From::Slot;
            operand.index = localSlot(n.name);
            return operand;
        case NodeKind::Call:
            ins.step = Step::IsNull;
            ins.a.from = From::Slot;
            ins.a.index = localSlot(n.kids[1]->name);
            break;
        case NodeKind::Unary:
            ins.step = n.op == Op::Neg ? Step::Neg : Step::Not;
            ins.a = emit(*n.kids[0], localSlot, code);
            break;
        case NodeKind::And:
        case NodeKind::Or:
            ins.step = n.kind == NodeKind::And ? Step::And : Step::Or;
            ins.a = emit(*n.kids[0], localSlot, code);
            ins.b = emit(*n.kids[1], localSlot, code);
            break;
        default: {
            static const std::pair<Op, Step> steps[] = {{Op::Add, Step::Add}, {Op::Sub, Step::Sub}, {Op::Mul, Step::Mul},
                                                        {Op::Ratio, Step::Ratio}, {Op::Lt, Step::Lt}, {Op::Le, Step::Le},
                                                        {Op::Gt, Step::Gt}, {Op::Ge, Step::Ge}};
            for (const auto& [op, step] : steps)
                if (n.op == op) ins.step = step;
            ins.a = emit(*n.kids[0], localSlot, code);
            ins.b = emit(*n.kids[1], localSlot, code);
            break;
        }
    }
    code.push_back(ins);
    operand.from = From::Result;
    operand.index = static_cast<int>(code.size()) - 1;
    return operand;
}

// A DOUBLE operand that is not null, as the steps take it.
inline bool fetch(const NumericExpr::Operand& o, const Ctx& c, const double* results, double& x) {
    switch (o.from) {
        case From::Result: x = results[o.index]; return true;
        case From::Constant: x = o.constant; return true;
        default: {
            const VortanValue& v = c.slots[o.index];
            if (v.getKind() != DOUBLE || v.isNull()) return false;
            x = v.getFloating();
            return true;
        }
    }
}

// A number the nodes would give as it is: not a null form, not an infinity or NaN.
inline bool plain(double x) { return std::isfinite(x) && x != -DBL_MAX; }

}  // namespace

bool NumericExpr::fits(const script::Node& n, const LocalSlot& localSlot) {
    switch (n.kind) {
        case NodeKind::Binary:
        case NodeKind::And:
        case NodeKind::Or:
        case NodeKind::Unary:
        case NodeKind::Call: return typeOf(n, localSlot) != Type::None;
        default: return false;
    }
}

ExprPtr NumericExpr::fuse(const script::Node& n, const LocalSlot& localSlot, ExprPtr general) {
    const Type type = typeOf(n, localSlot);
    auto e = std::make_unique<NumericExpr>(n, std::move(general), type == Type::Bool);
    emit(n, localSlot, e->code);
    if (e->code.size() > static_cast<size_t>(MAX_STEPS)) return std::move(e->general);
    return e;
}

bool NumericExpr::run(const Ctx& c, double& result) const {
    double r[MAX_STEPS];
    const size_t n = code.size();
    for (size_t i = 0; i < n; ++i) {
        const Instruction& s = code[i];
        if (s.step == Step::IsNull) {
            // isNull of a number is its null mark; of anything else the built-in decides.
            const VortanValue& v = c.slots[s.a.index];
            if (v.getKind() == COUNTER) return false;
            r[i] = v.isNull() ? 1 : 0;
            continue;
        }
        double x, y = 0;
        if (!fetch(s.a, c, r, x)) return false;
        if (s.step != Step::Not && s.step != Step::Neg && !fetch(s.b, c, r, y)) return false;
        double v;
        switch (s.step) {
            case Step::Add: v = x + y; break;
            case Step::Sub: v = x - y; break;
            case Step::Mul: v = x * y; break;
            case Step::Ratio:
                if (y == 0) return false;
                v = x / y;
                break;
            case Step::Lt: r[i] = x < y; continue;
            case Step::Le: r[i] = x <= y; continue;
            case Step::Gt: r[i] = x > y; continue;
            case Step::Ge: r[i] = x >= y; continue;
            case Step::And: r[i] = x != 0 && y != 0; continue;
            case Step::Or: r[i] = x != 0 || y != 0; continue;
            case Step::Not: r[i] = x == 0; continue;
            default: v = -x; break;  // Neg
        }
        if (!plain(v)) return false;
        r[i] = v;
    }
    result = r[n - 1];
    return true;
}

void NumericExpr::eval(Ctx& c, VortanValue& out) {
    double x;
    if (!run(c, x)) return general->eval(c, out);
    if (boolean) out.setInteger(BOOL, x != 0);
    else out.setFloating(DOUBLE, x);
}

bool NumericExpr::test(Ctx& c) {
    double x;
    if (!run(c, x)) return general->test(c);
    return x != 0;
}

}  // namespace jit
}  // namespace krv
