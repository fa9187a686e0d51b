// Numeric expressions of compiled script functions (NumericExpr): a tree of
// arithmetic, comparisons and logic over locals and constants flattened into
// steps, each writing one double of a small result file, run without a call
// per operand. The steps take exactly the cases the separate nodes compute
// on payloads themselves (two DOUBLEs, or a DOUBLE and an INT or LONG
// constant, neither null); everything else goes to the separate nodes.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "jit/jit_exprs.h"
#include "jit/jit_numeric_kernels.h"
#include "krv/builtin_registry.h"

namespace krv {
namespace jit {

namespace {

using Step = NumericExpr::Step;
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
                case Op::Ratio:
                case Op::Divide: return Type::Double;  // a DOUBLE operand: the true quotient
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

// The steps of an expression while it is compiled: operands name a
// constant, a local or an earlier step, made registers at the end.
struct Builder {
    enum class From { Constant, Local, Step };
    struct Operand {
        From from;
        int index;
    };
    struct Pending {
        Step step;
        Operand a, b;
    };
    std::vector<double> constants;
    std::vector<int> locals;  // slots
    std::vector<Pending> steps;
    const NumericExpr::LocalSlot& localSlot;

    Operand local(int slot) {
        for (size_t i = 0; i < locals.size(); ++i)
            if (locals[i] == slot) return {From::Local, static_cast<int>(i)};
        locals.push_back(slot);
        return {From::Local, static_cast<int>(locals.size()) - 1};
    }

    Operand add(Step step, Operand a, Operand b) {
        steps.push_back({step, a, b});
        return {From::Step, static_cast<int>(steps.size()) - 1};
    }

    // Appends the steps of `n` (typed by typeOf) and gives the operand of its value.
    Operand emit(const script::Node& n) {
        switch (n.kind) {
            case NodeKind::Literal:
                constants.push_back(n.value->getType() == DT_DOUBLE ? n.value->getDouble()
                                                                    : static_cast<double>(n.value->getLong()));
                return {From::Constant, static_cast<int>(constants.size()) - 1};
            case NodeKind::Var: return local(localSlot(n.name));
            case NodeKind::Call: {
                const Operand slot{From::Local, localSlot(n.kids[1]->name)};  // the slot itself, not loaded
                return add(Step::IsNull, slot, slot);
            }
            case NodeKind::Unary: {
                const Operand a = emit(*n.kids[0]);
                return add(n.op == Op::Neg ? Step::Neg : Step::Not, a, a);
            }
            case NodeKind::And:
            case NodeKind::Or: {
                const Operand a = emit(*n.kids[0]);
                const Operand b = emit(*n.kids[1]);
                return add(n.kind == NodeKind::And ? Step::And : Step::Or, a, b);
            }
            default: {
                static const std::pair<Op, Step> steps[] = {
                    {Op::Add, Step::Add}, {Op::Sub, Step::Sub}, {Op::Mul, Step::Mul}, {Op::Ratio, Step::Ratio},
                    {Op::Divide, Step::Ratio}, {Op::Lt, Step::Lt},   {Op::Le, Step::Le},   {Op::Gt, Step::Gt},   {Op::Ge, Step::Ge}};
                Step step = Step::Add;
                for (const auto& [op, s] : steps)
                    if (n.op == op) step = s;
                const Operand a = emit(*n.kids[0]);
                const Operand b = emit(*n.kids[1]);
                return add(step, a, b);
            }
        }
    }

    int registerOf(Operand o) const {
        switch (o.from) {
            case From::Constant: return o.index;
            case From::Local: return static_cast<int>(constants.size()) + o.index;
            default: return static_cast<int>(constants.size() + locals.size()) + o.index;
        }
    }
};

void markConstants(NumericExpr& e, int operands) {
    e.constantOperands = 0;
    for (int i = 0; i < operands; ++i)
        if (e.operands[i].slot < 0) e.constantOperands |= static_cast<unsigned char>(1u << i);
}

// The kernel of the steps of `e`, with its operands, when they take one of the shapes above.
void chooseKernel(NumericExpr& e) {
    const int constants = static_cast<int>(e.constants.size());
    const int stepBase = constants + static_cast<int>(e.loads.size());
    auto operandOf = [&](int reg, NumericExpr::Operand& o) {
        if (reg < constants) {
            o.slot = -1;
            o.constant = e.constants[static_cast<size_t>(reg)];
            return true;
        }
        for (const NumericExpr::Load& load : e.loads)
            if (load.target == reg) {
                o.slot = load.slot;
                return true;
            }
        return false;  // a step's result
    };
    auto isCompare = [](Step s) { return s == Step::Lt || s == Step::Le || s == Step::Gt || s == Step::Ge; };
    auto isArithmetic = [](Step s) { return s == Step::Add || s == Step::Sub || s == Step::Mul || s == Step::Ratio; };
    const auto& code = e.code;
    if (code.size() == 1 && code[0].step == Step::IsNull) {
        e.operands[0].slot = code[0].a;
        e.shape = NumericExpr::Shape::IsNull;
        return;
    }
    if (code.size() == 3 && isCompare(code[0].step) && isCompare(code[1].step) &&
        (code[2].step == Step::And || code[2].step == Step::Or) && code[2].a == stepBase && code[2].b == stepBase + 1) {
        if (!operandOf(code[0].a, e.operands[0]) || !operandOf(code[0].b, e.operands[1]) ||
            !operandOf(code[1].a, e.operands[2]) || !operandOf(code[1].b, e.operands[3]))
            return;
        for (int i = 0; i < 3; ++i) e.ops[i] = code[static_cast<size_t>(i)].step;
        e.shape = NumericExpr::Shape::TwoCompares;
        markConstants(e, 4);
        return;
    }
    if (code.size() < 2 || code.size() > 3) return;
    for (const NumericExpr::Instruction& s : code)
        if (!isArithmetic(s.step)) return;
    if (!operandOf(code[0].a, e.operands[0]) || !operandOf(code[0].b, e.operands[1])) return;
    unsigned char chainLeft = 0;
    for (size_t i = 1; i < code.size(); ++i) {
        const int previous = stepBase + static_cast<int>(i) - 1;
        const bool left = code[i].a == previous;
        if (!left && code[i].b != previous) return;
        if (!operandOf(left ? code[i].b : code[i].a, e.operands[i + 1])) return;
        if (left) chainLeft |= static_cast<unsigned char>(1u << (i - 1));
    }
    for (size_t i = 0; i < code.size(); ++i) e.ops[i] = code[i].step;
    e.chainLeft = chainLeft;
    e.shape = code.size() == 2 ? NumericExpr::Shape::Chain2 : NumericExpr::Shape::Chain3;
    markConstants(e, static_cast<int>(code.size()) + 1);
}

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
    Builder b{{}, {}, {}, localSlot};
    b.emit(n);
    const size_t registers = b.constants.size() + b.locals.size() + b.steps.size();
    if (registers > static_cast<size_t>(MAX_REGISTERS)) return general;
    // One operator of two locals or constants runs as fast as its own node
    // (BinaryExpr reads them in place); isNull saves its call.
    if (b.steps.size() == 1 && b.steps[0].step != Step::IsNull) return general;
    auto e = std::make_unique<NumericExpr>(n, std::move(general), typeOf(n, localSlot) == Type::Bool);
    e->constants = b.constants;
    for (size_t i = 0; i < b.locals.size(); ++i)
        e->loads.push_back({b.locals[i], b.registerOf({Builder::From::Local, static_cast<int>(i)})});
    for (size_t i = 0; i < b.steps.size(); ++i) {
        const Builder::Pending& p = b.steps[i];
        Instruction ins;
        ins.step = p.step;
        ins.target = static_cast<unsigned char>(b.registerOf({Builder::From::Step, static_cast<int>(i)}));
        // IsNull names its local's slot; every other step registers.
        ins.a = static_cast<unsigned char>(p.step == Step::IsNull ? p.a.index : b.registerOf(p.a));
        ins.b = static_cast<unsigned char>(p.step == Step::IsNull ? p.a.index : b.registerOf(p.b));
        e->code.push_back(ins);
    }
    chooseKernel(*e);
    return e;
}

bool NumericExpr::runSteps(const Ctx& c, double& result) const {
    double r[MAX_REGISTERS];
    // Mostly one or two constants, copied in place rather than by a call of
    // memcpy (the loop's own form): a few percent of bench_jit's loops.
    const double* k = constants.data();
    switch (constants.size()) {
        case 0: break;
        case 2: r[1] = k[1]; [[fallthrough]];
        case 1: r[0] = k[0]; break;
        default: std::copy(constants.begin(), constants.end(), r);
    }
    // Every local read as a number is a DOUBLE that is not null, or the nodes decide.
    for (const Load& load : loads) {
        const VortanValue& v = c.slots[load.slot];
        if (v.getKind() != DOUBLE || v.isNull()) return false;
        r[load.target] = v.getFloating();
    }
    for (const Instruction& s : code) {
        if (s.step == Step::IsNull) {
            // isNull of a number is its null mark; of anything else the built-in decides.
            const VortanValue& v = c.slots[s.a];
            if (v.getKind() == COUNTER) return false;
            r[s.target] = v.isNull() ? 1 : 0;
            continue;
        }
        const double x = r[s.a], y = r[s.b];
        double v;
        switch (s.step) {
            case Step::Add:
            case Step::Sub:
            case Step::Mul:
            case Step::Ratio:
                if (!numeric::arithmetic(s.step, x, y, v)) return false;
                r[s.target] = v;
                continue;
            case Step::Lt:
            case Step::Le:
            case Step::Gt:
            case Step::Ge: r[s.target] = numeric::compare(s.step, x, y); continue;
            case Step::And: r[s.target] = (x != 0) & (y != 0); continue;  // both sides are plain reads
            case Step::Or: r[s.target] = (x != 0) | (y != 0); continue;
            case Step::Not: r[s.target] = x == 0; continue;
            default: v = -x; break;  // Neg
        }
        if (!numeric::plain(v)) return false;
        r[s.target] = v;
    }
    result = r[code.back().target];
    return true;
}

void NumericExpr::eval(Ctx& c, VortanValue& out) {
    double x;
    if (!tryRun(c, x)) return general->eval(c, out);
    if (boolean) out.setInteger(BOOL, x != 0);
    else out.setFloating(DOUBLE, x);
}

bool NumericExpr::test(Ctx& c) {
    double x;
    if (!tryRun(c, x)) return general->test(c);
    return x != 0;
}

}  // namespace jit
}  // namespace krv
