// Expression and statement nodes of compiled script functions (calls and
// vector literals: jit_exprs_calls.cpp).
#include "jit/jit_exprs.h"
#include "jit/jit_numeric_kernels.h"

#include <algorithm>
#include <optional>
#include <typeinfo>

#include "krv/dictionary.h"
#include "krv/expression.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "script/script_depth.h"
#include "script/script_eval.h"

namespace krv {
namespace jit {

const VortanValue& unsetLocal(Ctx& c, const script::Node& at, VortanValue& scratch) {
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
        case Op::Ratio:  // `/` (Divide) rounds down: the engine's operator does it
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

// The live slot of a text or other held scalar key in a dictionary without
// a lock, or -1 when absent; tries the hinted slot first.
INDEX hintedSlot(const Dictionary& d, const Constant& key, SlotHint& hint) {
    const INDEX guess = hint.next.load(std::memory_order_relaxed);
    if (guess >= 0 && guess < d.entrySlots() && d.entryLive(guess) && d.entryKeyIs(guess, key)) {
        hint.next.store(guess + 1, std::memory_order_relaxed);
        return guess;
    }
    const INDEX slot = d.entrySlotOf(key);
    if (slot >= 0) hint.next.store(slot + 1, std::memory_order_relaxed);
    return slot;
}

// The same for a key given as its characters. This, keyedSlot and
// keyedStored are forced inline into the keyed reads and writes: left to
// the compiler they stayed calls, 8% of `bench_jit ma`.
[[gnu::always_inline]] inline INDEX hintedTextSlot(const Dictionary& d, std::string_view key, SlotHint& hint) {
    const INDEX guess = hint.next.load(std::memory_order_relaxed);
    if (guess >= 0 && guess < d.entrySlots() && d.entryLive(guess) && d.entryKeyTextIs(guess, key)) {
        hint.next.store(guess + 1, std::memory_order_relaxed);
        return guess;
    }
    const INDEX slot = d.entrySlotOfText(key);
    if (slot >= 0) hint.next.store(slot + 1, std::memory_order_relaxed);
    return slot;
}

// The entry of the pending loop key `key` in `d` (text-keyed, no lock), or
// -1: the loop's own entry when `positional` and the loop's dictionary is
// unchanged, the entry found earlier in this iteration when `found` names
// one still valid, else looked up by the key's characters (and kept).
[[gnu::always_inline]] inline INDEX keyedSlot(Ctx& c, const Dictionary& d, const LoopVarExpr& key, std::string_view text, bool positional,
                int found, SlotHint& hint) {
    const int pid = key.pendingId;
    if (positional && c.keys->loopDict[pid] == &d && c.keys->loopVersion[pid] == d.version())
        return static_cast<INDEX>(c.slots[key.slot].getInteger());
    KeyFound* f = found >= 0 ? &c.keys->found[found] : nullptr;
    if (f && f->dict == &d && f->tick == c.keys->loopTick[pid] && f->version == d.version()) return f->slot;
    const INDEX slot = hintedTextSlot(d, text, hint);
    if (f && slot >= 0) *f = KeyFound{&d, d.version(), c.keys->loopTick[pid], slot};
    return slot;
}

// After a value was stored into entry `slot` of `d` by the pending key: the
// key set is as it was, so what the loop and the iteration know of `d` stays
// true at its new version.
[[gnu::always_inline]] inline void keyedStored(Ctx& c, const Dictionary& d, const LoopVarExpr& key, uint64_t before, bool positional, int found,
                 INDEX slot) {
    const int pid = key.pendingId;
    if (positional && c.keys->loopDict[pid] == &d && c.keys->loopVersion[pid] == before) c.keys->loopVersion[pid] = d.version();
    if (found >= 0) c.keys->found[found] = KeyFound{&d, d.version(), c.keys->loopTick[pid], slot};
}

// A dictionary with STRING keys and no lock, for a look-up by characters.
inline const Dictionary* textKeyed(const VortanValue& v) {
    Constant* held = v.getKind() == COUNTER ? v.getObjectPointer() : nullptr;
    if (!held || held->getForm() != DF_DICTIONARY) return nullptr;
    const auto* d = static_cast<const Dictionary*>(held);
    return d->getKeyType() == DT_STRING && !d->isSynchronized() ? d : nullptr;
}

// The number of a slot of a dictionary of plain numbers kept unboxed, as
// the scalar it stands for would unbox.
inline bool readNumber(const Dictionary& d, INDEX slot, VortanValue& out) {
    switch (d.getType()) {
        case DT_DOUBLE: {
            double x;
            if (!d.entryDouble(slot, x)) return false;
            out.setFloating(DOUBLE, x);
            return true;
        }
        case DT_LONG:
        case DT_INT: {
            long long x;
            if (!d.entryInteger(slot, x)) return false;
            out.setInteger(d.getType() == DT_LONG ? LONG : INT, x);
            return true;
        }
        default: return false;
    }
}

// A number stored into a dictionary of plain numbers without a scalar
// object, where the dictionary would store the same number converted
// (an INT or a LONG into a DOUBLE dictionary, an INT into a LONG one).
inline bool writeNumber(Dictionary& d, INDEX slot, const VortanValue& v) {
    if (!fastKind(v)) return false;
    switch (d.getType()) {
        case DT_DOUBLE:
            return d.setEntryDouble(slot, v.getKind() == DOUBLE ? v.getFloating() : static_cast<double>(v.getInteger()));
        case DT_LONG: return v.getKind() != DOUBLE && d.setEntryInteger(slot, v.getInteger());
        case DT_INT: return v.getKind() == INT && d.setEntryInteger(slot, v.getInteger());
        default: return false;
    }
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
    VortanValue sa, sb;
    const VortanValue& a = operand(*left, c, sa);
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
    const VortanValue& a = operand(*left, c, sa);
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

// A message instance, as unbox gives it, without its checks; borrowed
// from the entry when `borrow` (Ctx::settleBorrowed).
inline void readEntry(const Dictionary& d, INDEX slot, VortanValue& out, bool borrow) {
    if (readNumber(d, slot, out)) return;
    const ConstantSP& entry = d.entryValue(slot);
    if (entry && typeid(*entry) == typeid(JITKalvInstance)) {
        // Two counted-reference changes per bar (this instance's and the
        // last one's) were a tenth of the moving-average cross of bench_jit.
        if (borrow) out.setInteger(BORROWED_ENTRY, reinterpret_cast<long long>(entry.get()));
        else out.setObject(entry);
    } else {
        unbox(entry, out);
    }
}

void IndexExpr::eval(Ctx& c, VortanValue& out) {
    // A local's dictionary by a pending loop key, the usual read of a loop,
    // without the general path's frame.
    if (loopKey && object->directSlot >= 0 && c.slots[loopKey->slot].getKind() == PENDING_TEXT) {
        if (const Dictionary* d = textKeyed(c.slots[object->directSlot])) {
            const INDEX slot = keyedSlot(c, *d, *loopKey, c.pendingText[loopKey->pendingId], positional, found, hint);
            if (slot >= 0) return readEntry(*d, slot, out, borrowEntry);
        }
    }
    evalGeneral(c, out);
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

// ---- statements -----------------------------------------------------------------------------

Flow AssignStmt::exec(Ctx& c) {
    VortanValue& slot = c.slots[target];
    // Evaluated aside: the value may be read out of what the local holds now.
    VortanValue made;
    value->eval(c, made);
    slot = std::move(made);
    // As in the interpreter: a value read from another variable is copied
    // (functions and tables excepted); any other value is the local's own.
    if (copies && slot.getKind() == COUNTER && slot.getObjectPointer()) {
        Constant* held = slot.getObjectPointer();
        if (!held->isTable() && !(held->getType() == DT_FUNCTIONDEF && held->isScalar())) slot.setObject(held->getValue());
    }
    c.borrowed[target] = false;
    return Flow::Normal;
}

namespace {

// Stores a numeric statement's value into its local: the number `run` gives
// (the expression's kernel), or the general nodes' value where it declines.
template <class Run>
[[gnu::always_inline]] inline Flow assignNumber(Ctx& c, int target, const NumericExpr& numeric, Run run) {
    VortanValue& slot = c.slots[target];
    double number;
    if (run(number)) {
        if (numeric.boolean) slot.setInteger(BOOL, number != 0);
        else slot.setFloating(DOUBLE, number);
    } else {
        VortanValue made;
        numeric.general->eval(c, made);
        slot = std::move(made);
    }
    c.borrowed[target] = false;
    return Flow::Normal;
}

}  // namespace

Flow AssignNumericStmt::exec(Ctx& c) {
    return assignNumber(c, target, *numeric, [&](double& number) { return numeric->tryRun(c, number); });
}

namespace {

// The numeric statements of one shape: the kernel in place of a dispatch on
// the shape shared by every numeric expression (a jump each statement
// mispredicted; 3% of `bench_jit ma`).
template <NumericExpr::Shape S>
struct AssignNumericOf final : AssignNumericStmt {
    Flow exec(Ctx& c) override {
        return assignNumber(c, target, *numeric,
                            [&](double& number) { return numeric::tryShape<S>(*numeric, c, number); });
    }
};

template <NumericExpr::Shape S>
struct IfNumericOf final : IfNumericStmt {
    Flow exec(Ctx& c) override {
        double number;
        if (numeric::tryShape<S>(*numeric, c, number) ? number != 0 : numeric->general->test(c)) return then->exec(c);
        return otherwise ? otherwise->exec(c) : Flow::Normal;
    }
};

template <template <NumericExpr::Shape> class Of, class Base>
std::unique_ptr<Base> ofShape(NumericExpr::Shape shape) {
    using Shape = NumericExpr::Shape;
    switch (shape) {
        case Shape::IsNull: return std::make_unique<Of<Shape::IsNull>>();
        case Shape::TwoCompares: return std::make_unique<Of<Shape::TwoCompares>>();
        case Shape::Chain2: return std::make_unique<Of<Shape::Chain2>>();
        case Shape::Chain3: return std::make_unique<Of<Shape::Chain3>>();
        default: return std::make_unique<Base>();
    }
}

}  // namespace

std::unique_ptr<AssignNumericStmt> AssignNumericStmt::of(NumericExpr::Shape shape) {
    return ofShape<AssignNumericOf, AssignNumericStmt>(shape);
}

std::unique_ptr<IfNumericStmt> IfNumericStmt::of(NumericExpr::Shape shape) {
    return ofShape<IfNumericOf, IfNumericStmt>(shape);
}

Flow AssignDirectStmt::exec(Ctx& c) {
    value->eval(c, c.slots[target]);
    c.borrowed[target] = false;
    return Flow::Normal;
}

Flow AssignIndexStmt::exec(Ctx& c) {
    // A number in a local, or computed by a numeric expression, stored into
    // a local's dictionary of numbers by a pending loop key, the usual write
    // of a loop, without the general path's frame; anything else goes there
    // (reading the value again: neither form changes anything).
    if (loopKey && (value->directSlot >= 0 || numeric) && !c.borrowed[target] &&
        c.slots[loopKey->slot].getKind() == PENDING_TEXT) {
        auto* d = const_cast<Dictionary*>(textKeyed(c.slots[target]));
        if (d && !d->isReadOnly()) {
            VortanValue computed;
            const VortanValue* v = nullptr;
            double x;
            if (value->directSlot >= 0) {
                v = &c.slots[value->directSlot];
            } else if (numeric->tryRun(c, x)) {
                computed.setFloating(DOUBLE, x);
                v = &computed;
            }
            if (v && v->getKind() != COUNTER) {
                const INDEX entry = keyedSlot(c, *d, *loopKey, c.pendingText[loopKey->pendingId], positional, found, hint);
                const uint64_t before = d->version();
                if (entry >= 0 && writeNumber(*d, entry, *v)) {
                    keyedStored(c, *d, *loopKey, before, positional, found, entry);
                    return Flow::Normal;
                }
            }
        }
    }
    return execGeneral(c);
}

[[gnu::noinline]] Flow AssignIndexStmt::execGeneral(Ctx& c) {
    c.settleBorrowed();
    VortanValue& slot = c.slots[target];
    if (slot.getKind() != COUNTER || !slot.getObjectPointer())
        throw script::ScriptError("Variable '" + name + "' is not defined" +
                                  script::positionText(node.line, node.column));
    if (c.borrowed[target]) {
        slot.setObject(slot.getObjectPointer()->getValue());
        c.borrowed[target] = false;
    }
    VortanValue si, sv;
    const VortanValue* known = nullptr;  // the value, when already evaluated
    std::string_view text;
    if (loopKey && loopKey->pendingText(c, text)) {
        auto* d = const_cast<Dictionary*>(textKeyed(slot));
        if (d && !d->isReadOnly()) {
            // The value first: it may change the dictionary. A present key
            // takes it by the key's characters.
            known = &operand(*value, c, sv);
            const INDEX entry = keyedSlot(c, *d, *loopKey, text, positional, found, hint);
            const uint64_t before = d->version();
            if (entry >= 0 && (writeNumber(*d, entry, *known) || d->setEntryValue(entry, box(*known)))) {
                keyedStored(c, *d, *loopKey, before, positional, found, entry);
                return Flow::Normal;
            }
        }
    }
    const VortanValue& i = operand(*index, c, si);
    const VortanValue& v = known ? *known : operand(*value, c, sv);
    Constant* target = slot.getObjectPointer();
    // A dictionary stores the entry itself; the engine's fillInPlace reports a refusal.
    if (target->getForm() == DF_DICTIONARY && !target->isReadOnly()) {
        auto* d = static_cast<Dictionary*>(target);
        if (i.getKind() == COUNTER && !d->isSynchronized() && i.getObjectPointer() &&
            i.getObjectPointer()->isScalar()) {
            const INDEX entry = hintedSlot(*d, *i.getObjectPointer(), hint);
            if (entry >= 0 && (writeNumber(*d, entry, v) || d->setEntryValue(entry, box(v)))) return Flow::Normal;
        }
        if (d->set(box(i), box(v))) return Flow::Normal;
    }
    std::vector<ConstantSP> args{ConstantSP(slot.getObjectPointer()), box(i), box(v)};
    guarded(node, [&] { OperatorImp::fillInPlace(c.heap, args); });
    return Flow::Normal;
}

Flow AssignMemberStmt::exec(Ctx& c) {
    VortanValue target, v;
    object->eval(c, target);
    value->eval(c, v);
    JITKalvInstance* instance = target.getKind() == COUNTER ? asInstance(target.getObjectPointer()) : nullptr;
    if (!instance) {
        c.settleBorrowed();
        ConstantSP t = box(target), b = box(v);
        guarded(node, [&] { writeAttribute(t, name, b); });
        return Flow::Normal;
    }
    const int index = cache.indexOf(*instance, name, node);
    VortanValue& slot = instance->attributeSlots()[index];
    // A number of the attribute's own kind is stored as it is.
    if (v.getKind() == slot.getKind() && v.getKind() != COUNTER && v.getKind() != DECIMAL64) {
        slot = v;
        return Flow::Normal;
    }
    guarded(node, [&] { instance->setAttribute(index, v); });
    return Flow::Normal;
}

Flow ExprStmt::exec(Ctx& c) {
    VortanValue ignored;
    expr->eval(c, ignored);
    return Flow::Normal;
}

Flow BlockStmt::exec(Ctx& c) {
    for (const StmtPtr& s : statements) {
        Flow f = s->exec(c);
        if (f != Flow::Normal) return f;
    }
    return Flow::Normal;
}

Flow IfStmt::exec(Ctx& c) {
    if (cond->test(c)) return then->exec(c);
    return otherwise ? otherwise->exec(c) : Flow::Normal;
}

Flow IfNumericStmt::exec(Ctx& c) {
    double number;
    if (numeric->tryRun(c, number) ? number != 0 : numeric->general->test(c)) return then->exec(c);
    return otherwise ? otherwise->exec(c) : Flow::Normal;
}

Flow ReturnStmt::exec(Ctx& c) {
    if (value) value->eval(c, c.returned);
    else unbox(Expression::void_, c.returned);
    return Flow::Return;
}

// Keys of a dictionary: each one pending until a read needs its scalar.
// Kept out of exec, whose loops over other ranges need none of this state.
[[gnu::noinline]] void ForStmt::keysLoop(Ctx& c, const Vector& keysVector, bool& returning) {
    // The outermost loop over keys keeps the state its body's loops share.
    std::optional<LoopKeys> own;
    struct Release {
        Ctx& c;
        bool owner;
        ~Release() {
            if (owner) c.keys = nullptr;
        }
    } release{c, c.keys == nullptr};
    if (release.owner) c.keys = &own.emplace();
    const Vector* keys = &keysVector;
    const INDEX size = keys->size();
    VortanValue& slot = c.slots[var];
    // Keys of a local's dictionary with no removed entries: key i is entry i while it stays unchanged.
    const Dictionary* outerDict = c.keys->loopDict[pendingId];
    const uint64_t outerVersion = c.keys->loopVersion[pendingId], outerTick = c.keys->loopTick[pendingId];
    c.keys->loopDict[pendingId] = nullptr;
    if (keysOf >= 0) {
        const Dictionary* d = textKeyed(c.slots[keysOf]);
        if (d && d->entrySlots() == size && d->size() == size) {
            c.keys->loopDict[pendingId] = d;
            c.keys->loopVersion[pendingId] = d->version();
        }
    }
    // The vector is the loop's own: views of its keys stay valid while it runs.
    constexpr int VIEWS = 64;
    std::string_view views[VIEWS];
    try {
        for (INDEX i = 0; i < size; ++i) {
            c.keys->loopTick[pendingId] = ++c.keys->tick;
            c.pending[pendingId] = keys;
            const int at = static_cast<int>(i % VIEWS);
            if (at == 0 && !keys->getStringView(i, static_cast<int>(std::min<INDEX>(VIEWS, size - i)), views))
                throw RuntimeException("The keys of a loop changed while it ran.");
            c.pendingText[pendingId] = views[at];
            slot.setInteger(PENDING_TEXT, i);
            c.borrowed[var] = false;
            if (!step(c, returning)) break;
        }
    } catch (...) {
        if (slot.getKind() == PENDING_TEXT) slot.clear();
        throw;
    }
    // An enclosing loop of the same variable knows its own dictionary again.
    c.keys->loopDict[pendingId] = outerDict;
    c.keys->loopVersion[pendingId] = outerVersion;
    c.keys->loopTick[pendingId] = outerTick;
    // The variable outlives the keys: the last one becomes a scalar.
    if (slot.getKind() == PENDING_TEXT) LoopVarExpr::settle(c, var, pendingId);
}

Flow ForStmt::exec(Ctx& c) {
    VortanValue r;
    range->eval(c, r);
    bool returning = false;
    ConstantSP value = box(r);
    if (value->isPair() && (value->getCategory() == INTEGRAL || value->getCategory() == LOGICAL)) {
        if (value->isNull(0) || value->isNull(1))
            throw script::ScriptError("A loop range cannot have a null bound" +
                                      script::positionText(range->at.line, range->at.column));
        long long lo = value->getLong(0), hi = value->getLong(1);
        int kind = value->getType() == DT_LONG ? LONG : INT;
        for (long long i = lo; i < hi; ++i) {
            c.slots[var].setInteger(kind, i);
            c.borrowed[var] = false;
            if (!step(c, returning)) break;
        }
    } else if (value->isScalar()) {
        c.slots[var] = r;
        step(c, returning);
    } else if (pendingId >= 0 && value->getType() == DT_STRING && value->isVector()) {
        keysLoop(c, static_cast<const Vector&>(*value), returning);
    } else if (value->isArray() && !value->isMatrix()) {
        INDEX size = value->size();
        for (INDEX i = 0; i < size; ++i) {
            unbox(value->get(i), c.slots[var]);
            c.borrowed[var] = false;
            if (!step(c, returning)) break;
        }
    } else {
        throw script::ScriptError("A loop can run over a pair, a vector or a scalar only" +
                                  script::positionText(range->at.line, range->at.column));
    }
    return returning ? Flow::Return : Flow::Normal;
}

}  // namespace jit
}  // namespace krv
