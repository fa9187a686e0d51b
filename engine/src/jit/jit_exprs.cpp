// Expression nodes of compiled script functions (calls and vector literals:
// jit_exprs_calls.cpp; statements: jit_statements.cpp).
#include "jit/jit_exprs.h"
#include "jit/jit_keyed.h"

#include "krv/dictionary.h"
#include "krv/expression.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "script/script_depth.h"
#include "script/script_eval.h"

namespace krv {
namespace jit {

void SharedTableExpr::eval(Ctx&, VortanValue& out) {
    TableSP shared = OperatorImp::getSharedTable(at.name);
    if (!shared)
        throw script::ScriptError("Variable '" + at.name + "' is not defined" + script::positionText(at.line, at.column));
    out.setObject(shared);
}

const VortanValue& unsetLocal(Ctx& c, const script::Node& at, VortanValue& scratch) {
    // As the interpreter: the table shared under the name, else the function.
    if (TableSP shared = OperatorImp::getSharedTable(at.name)) {
        scratch.setObject(shared);
        return scratch;
    }
    FunctionDefSP function = Util::getFuncDefFromHeap(c.heap, at.name);
    if (!function)
        throw script::ScriptError("Variable '" + at.name + "' is not defined" + script::positionText(at.line, at.column));
    scratch.setObject(function);
    return scratch;
}

namespace {

// x op y on two non-null numbers as DOUBLE; false when the engine's operator
// must decide (a division by zero, a result that would be a null form).
inline bool floatingBinary(script::Op op, double x, double y, VortanValue& out) {
    using script::Op;
    double r;
    switch (op) {
        case Op::Add: r = x + y; break;
        case Op::Sub: r = x - y; break;
        case Op::Mul: r = x * y; break;
        case Op::Ratio:
        case Op::Divide:  // with a DOUBLE operand `/` is the true quotient
            if (y == 0) return false;
            r = x / y;
            break;
        case Op::Lt: out.setInteger(BOOL, x < y); return true;
        case Op::Le: out.setInteger(BOOL, x <= y); return true;
        case Op::Gt: out.setInteger(BOOL, x > y); return true;
        case Op::Ge: out.setInteger(BOOL, x >= y); return true;
        default: return false;
    }
    if (!std::isfinite(r) || r == -DBL_MAX) return false;
    out.setFloating(DOUBLE, r);
    return true;
}

// a op b on payloads; false when the engine's operator must decide (an
// overflow, a division, a result that would be a null form).
bool fastBinary(script::Op op, const VortanValue& a, const VortanValue& b, VortanValue& out) {
    using script::Op;
    const bool floating = a.getKind() == DOUBLE || b.getKind() == DOUBLE || op == Op::Ratio;
    if (floating) {
        double x = a.getKind() == DOUBLE ? a.getFloating() : static_cast<double>(a.getInteger());
        double y = b.getKind() == DOUBLE ? b.getFloating() : static_cast<double>(b.getInteger());
        return floatingBinary(op, x, y, out);
    }
    long long x = a.getInteger(), y = b.getInteger(), r;
    switch (op) {
        case Op::Add:
            if (__builtin_add_overflow(x, y, &r)) return false;
            break;
        case Op::Sub:
            if (__builtin_sub_overflow(x, y, &r)) return false;
            break;
        case Op::Mul:
            if (__builtin_mul_overflow(x, y, &r)) return false;
            break;
        case Op::Eq: out.setInteger(BOOL, x == y); return true;
        case Op::Ne: out.setInteger(BOOL, x != y); return true;
        case Op::Lt: out.setInteger(BOOL, x < y); return true;
        case Op::Le: out.setInteger(BOOL, x <= y); return true;
        case Op::Gt: out.setInteger(BOOL, x > y); return true;
        case Op::Ge: out.setInteger(BOOL, x >= y); return true;
        default: return false;
    }
    if (a.getKind() == LONG || b.getKind() == LONG) {
        if (r == LLONG_MIN) return false;
        out.setInteger(LONG, r);
    } else {
        if (r <= INT_MIN || r > INT_MAX) return false;
        out.setInteger(INT, r);
    }
    return true;
}

}  // namespace

bool Expr::test(Ctx& c) {
    VortanValue v;
    eval(c, v);
    return truth(at, v);
}

// Two DOUBLEs, neither null, as fastBinary takes them; inline, as most
// operands of a strategy are prices (a fifth of the moving-average cross of
// bench_jit went to the general path).
inline bool doubleBinary(script::Op op, const VortanValue& a, const VortanValue& b, VortanValue& out) {
    if (a.getKind() != DOUBLE || b.getKind() != DOUBLE || a.isNull() || b.isNull()) return false;
    return floatingBinary(op, a.getFloating(), b.getFloating(), out);
}

void BinaryExpr::eval(Ctx& c, VortanValue& out) {
    VortanValue sa;
    BinaryExpr::withLeft(c, operand(*left, c, sa), out);
}

void BinaryExpr::withLeft(Ctx& c, const VortanValue& a, VortanValue& out) {
    VortanValue sb;
    const VortanValue& b = operand(*right, c, sb);
    if (doubleBinary(op, a, b, out)) return;
    if (fastKind(a) && fastKind(b) && fastBinary(op, a, b, out)) return;
    c.settleBorrowed();
    SystemFunctionEntry entry = script::operatorEntry(op);
    std::vector<ConstantSP> args{box(a), box(b)};
    unbox(guarded(this->at, [&] { return entry(c.heap, args); }), out);
}

bool BinaryExpr::test(Ctx& c) {
    VortanValue sa, sb;
    const VortanValue& a = operand(*left, c, sa);
    const VortanValue& b = operand(*right, c, sb);
    VortanValue out;
    // A comparison of two numbers is a BOOL that is never null.
    if (doubleBinary(op, a, b, out) || (fastKind(a) && fastKind(b) && fastBinary(op, a, b, out))) {
        if (out.getKind() == BOOL) return out.getInteger() != 0;
        return truth(at, out);
    }
    c.settleBorrowed();
    SystemFunctionEntry entry = script::operatorEntry(op);
    std::vector<ConstantSP> args{box(a), box(b)};
    unbox(guarded(this->at, [&] { return entry(c.heap, args); }), out);
    return truth(at, out);
}

void UnaryExpr::eval(Ctx& c, VortanValue& out) {
    VortanValue v;
    operand->eval(c, v);
    if (!negate) {
        if (v.getKind() != COUNTER) {
            if (v.isNull()) {
                out.setInteger(BOOL, 0);
                out.setNull();
            } else {
                out.setInteger(BOOL, isFloatingKind(v.getKind()) ? v.getFloating() == 0 : v.getInteger() == 0);
            }
            return;
        }
        c.settleBorrowed();
        ConstantSP value = box(v);
        unbox(guarded(this->at, [&] { return script::logicalNot(value); }), out);
        return;
    }
    if (fastKind(v)) {
        // -DBL_MAX is the null of DOUBLE: the operator decides that one.
        if (v.getKind() == DOUBLE) {
            if (v.getFloating() != DBL_MAX) {
                out.setFloating(DOUBLE, -v.getFloating());
                return;
            }
        } else if (v.getInteger() != LLONG_MIN && v.getInteger() != INT_MIN) {
            out.setInteger(v.getKind(), -v.getInteger());
            return;
        }
    }
    c.settleBorrowed();
    std::vector<ConstantSP> args{box(v), Expression::void_};
    unbox(guarded(this->at, [&] { return OperatorImp::neg(c.heap, args); }), out);
}

void LogicalExpr::eval(Ctx& c, VortanValue& out) {
    VortanValue sa;
    LogicalExpr::withLeft(c, operand(*left, c, sa), out);
}

void ChainExpr::eval(Ctx& c, VortanValue& out) {
    VortanValue value, next;
    first->eval(c, value);
    for (const std::unique_ptr<LinkExpr>& link : links) {
        link->withLeft(c, value, next);
        std::swap(value, next);
    }
    out = std::move(value);
}

void LogicalExpr::withLeft(Ctx& c, const VortanValue& a, VortanValue& out) {
    // A scalar left side that decides the result skips the right side.
    if (a.getKind() != COUNTER && !a.isNull() && truth(this->at, a) != isAnd) {
        out.setInteger(BOOL, isAnd ? 0 : 1);
        return;
    }
    ConstantSP boxedA;
    if (a.getKind() == COUNTER) {
        boxedA = box(a);
        if (boxedA->isScalar() && !boxedA->isNull() && (boxedA->getBool() != 0) != isAnd) {
            out.setInteger(BOOL, isAnd ? 0 : 1);
            return;
        }
    }
    VortanValue sb;
    const VortanValue& b = operand(*right, c, sb);
    if (a.getKind() == BOOL && b.getKind() == BOOL && !a.isNull() && !b.isNull()) {
        out.setInteger(BOOL, b.getInteger() != 0);
        return;
    }
    c.settleBorrowed();
    if (!boxedA) boxedA = box(a);
    ConstantSP boxedB = box(b);
    unbox(guarded(this->at, [&] { return script::logical(isAnd, boxedA, boxedB); }), out);
}

void MemberExpr::eval(Ctx& c, VortanValue& out) {
    if (readLocal(c, out)) return;
    VortanValue scratch;
    const VortanValue& v = operand(*object, c, scratch);
    JITKalvInstance* instance = heldInstance(v);
    if (!instance) {
        c.settleBorrowed();
        ConstantSP value = box(v);
        unbox(guarded(this->at, [&] { return readAttribute(value, name); }), out);
        return;
    }
    // The class of the instances seen here rarely changes: its index is kept.
    readAttributeSlot(instance->attributeSlots()[cache.indexOf(*instance, name, this->at)], out);
}

void IndexExpr::eval(Ctx& c, VortanValue& out) {
    // A local's dictionary by a pending loop key, the usual read of a loop,
    // without the general path's frame.
    if (!readPending(c, out)) evalGeneral(c, out);
}

[[gnu::noinline]] void IndexExpr::evalGeneral(Ctx& c, VortanValue& out) {
    c.settleBorrowed();
    VortanValue sa, sb;
    const VortanValue& a = operand(*object, c, sa);
    // A present key given by a pending loop variable is looked up by its characters.
    std::string_view text;
    if (loopKey && loopKey->pendingText(c, text)) {
        if (const Dictionary* d = textKeyed(a)) {
            const INDEX slot = keyedSlot(c, *d, *loopKey, text, positional, found, hint);
            if (slot >= 0) return readEntry(*d, slot, out, borrowEntry);
        }
    }
    const VortanValue& b = operand(*index, c, sb);
    Constant* container = a.getKind() == COUNTER ? a.getObjectPointer() : nullptr;
    // A dictionary by one key: its entry, as the engine's `at` gives it.
    if (container && container->getForm() == DF_DICTIONARY && (b.getKind() != COUNTER || (b.getObjectPointer() && b.getObjectPointer()->isScalar()))) {
        const auto* d = static_cast<const Dictionary*>(container);
        if (b.getKind() == COUNTER && !d->isSynchronized()) {
            const INDEX slot = hintedSlot(*d, *b.getObjectPointer(), hint);
            if (slot >= 0) {
                if (!readNumber(*d, slot, out)) unbox(d->entryValue(slot), out);
                return;
            }
        }
        ConstantSP key = box(b);
        unbox(guarded(this->at, [&] { return container->getMember(key); }), out);
        return;
    }
    std::vector<ConstantSP> args{box(a), box(b)};
    unbox(guarded(this->at, [&] { return OperatorImp::at(c.heap, args); }), out);
}

}  // namespace jit
}  // namespace krv
