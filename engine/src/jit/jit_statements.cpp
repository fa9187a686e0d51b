// Statement nodes of compiled script functions.
#include "jit/jit_exprs.h"
#include "jit/jit_keyed.h"
#include "jit/jit_numeric_kernels.h"

#include <algorithm>
#include <optional>
#include <typeinfo>
#include <utility>

#include "krv/dictionary.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "script/script_depth.h"
#include "script/script_eval.h"
#include "value/ownership.h"

namespace krv {
namespace jit {

// ---- statements -----------------------------------------------------------------------------

void ValueSource::keepObject(VortanValue& v) const {
    ConstantSP held(v.getObjectPointer());
    ConstantSP own = script::ownedBy(kind, held, made);
    if (own.get() != held.get()) v.setObject(own);
}

ConstantSP ValueSource::kept(const VortanValue& v) const {
    ConstantSP boxed = box(v);
    return v.getKind() == COUNTER ? script::ownedBy(kind, boxed, made) : boxed;
}

Flow AssignStmt::exec(Ctx& c) {
    VortanValue& slot = c.slots[target];
    // Evaluated aside: the value may be read out of what the local holds now.
    VortanValue made;
    value->eval(c, made);
    slot = std::move(made);
    // As in the interpreter: the local's own value (another variable's, an
    // element, a column or a call's result that others may hold is copied).
    source.keep(slot);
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

// The numeric statements of one shape and one placing of constants among
// its operands: the kernel in place of a dispatch on the shape shared by
// every numeric expression (a jump each statement mispredicted; 3% of
// `bench_jit ma`), reading each operand as what it is.
template <NumericExpr::Shape S, int MASK>
struct AssignNumericOf final : AssignNumericStmt {
    Flow exec(Ctx& c) override {
        return assignNumber(c, target, *numeric, [&](double& number) __attribute__((always_inline)) {
            return numeric::tryShape<S, MASK>(*numeric, c, number);
        });
    }
};

template <NumericExpr::Shape S, int MASK>
struct IfNumericOf final : IfNumericStmt {
    Flow exec(Ctx& c) override {
        return branch(c, [&](double& number) __attribute__((always_inline)) {
            return numeric::tryShape<S, MASK>(*numeric, c, number);
        });
    }
};

// The statement of shape S for the constants `mask` among its operands.
template <template <NumericExpr::Shape, int> class Of, class Base, NumericExpr::Shape S, int... MASKS>
std::unique_ptr<Base> ofMask(int mask, std::integer_sequence<int, MASKS...>) {
    std::unique_ptr<Base> made;
    ((mask == MASKS ? (made = std::make_unique<Of<S, MASKS>>(), true) : false) || ...);
    return made;
}

template <template <NumericExpr::Shape, int> class Of, class Base, NumericExpr::Shape S, int OPERANDS>
std::unique_ptr<Base> ofShape(int mask) {
    std::unique_ptr<Base> made = ofMask<Of, Base, S>(mask, std::make_integer_sequence<int, 1 << OPERANDS>());
    return made ? std::move(made) : std::make_unique<Of<S, numeric::ANY_CONSTANTS>>();
}

template <template <NumericExpr::Shape, int> class Of, class Base>
std::unique_ptr<Base> ofKernel(const NumericExpr& e) {
    using Shape = NumericExpr::Shape;
    const int mask = e.constantOperands;
    switch (e.shape) {
        case Shape::IsNull: return std::make_unique<Of<Shape::IsNull, numeric::ANY_CONSTANTS>>();
        case Shape::TwoCompares: return ofShape<Of, Base, Shape::TwoCompares, 4>(mask);
        case Shape::Chain2: return ofShape<Of, Base, Shape::Chain2, 3>(mask);
        case Shape::Chain3: return ofShape<Of, Base, Shape::Chain3, 4>(mask);
        default: return std::make_unique<Base>();
    }
}

}  // namespace

std::unique_ptr<AssignNumericStmt> AssignNumericStmt::of(const NumericExpr& e) {
    return ofKernel<AssignNumericOf, AssignNumericStmt>(e);
}

std::unique_ptr<IfNumericStmt> IfNumericStmt::of(const NumericExpr& e) {
    return ofKernel<IfNumericOf, IfNumericStmt>(e);
}

Flow AssignDirectStmt::exec(Ctx& c) {
    value->eval(c, c.slots[target]);
    source.keep(c.slots[target]);
    c.borrowed[target] = false;
    return Flow::Normal;
}

namespace {

// The node's usual read in line, its own code otherwise.
inline bool readInline(MemberExpr& e, Ctx& c, VortanValue& out) { return e.readLocal(c, out); }
inline bool readInline(IndexExpr& e, Ctx& c, VortanValue& out) { return e.readPending(c, out); }

template <class E>
struct AssignDirectOf final : AssignDirectStmt {
    Flow exec(Ctx& c) override {
        auto& e = static_cast<E&>(*value);
        if (!readInline(e, c, c.slots[target])) e.E::eval(c, c.slots[target]);
        source.keep(c.slots[target]);
        c.borrowed[target] = false;
        return Flow::Normal;
    }
};

}  // namespace

std::unique_ptr<AssignDirectStmt> AssignDirectStmt::of(const Expr& value) {
    if (typeid(value) == typeid(IndexExpr)) return std::make_unique<AssignDirectOf<IndexExpr>>();
    if (typeid(value) == typeid(MemberExpr)) return std::make_unique<AssignDirectOf<MemberExpr>>();
    return std::make_unique<AssignDirectStmt>();
}

Flow AssignIndexStmt::exec(Ctx& c) {
    // A number in a local, or computed by a numeric expression, stored into
    // a local's dictionary of numbers by a pending loop key, the usual write
    // of a loop, without the general path's frame; anything else goes there
    // with the value as evaluated here.
    if (loopKey && (value->directSlot >= 0 || numeric) && !c.borrowed[target] &&
        c.slots[loopKey->slot].getKind() == PENDING_TEXT) {
        auto* d = const_cast<Dictionary*>(textKeyed(c.slots[target]));
        if (d && !d->isReadOnly()) {
            VortanValue computed;
            const VortanValue* v = &computed;
            double x;
            if (value->directSlot >= 0) v = &c.slots[value->directSlot];
            else if (numeric->tryRun(c, x)) computed.setFloating(DOUBLE, x);
            else numeric->general->eval(c, computed);
            if (v->getKind() != COUNTER) {
                const INDEX entry = keyedSlot(c, *d, *loopKey, c.pendingText[loopKey->pendingId], positional, found, hint);
                const uint64_t before = d->version();
                if (entry >= 0 && writeNumber(*d, entry, *v)) {
                    keyedStored(c, *d, *loopKey, before, positional, found, entry);
                    return Flow::Normal;
                }
            }
            return execGeneral(c, v);
        }
    }
    return execGeneral(c, nullptr);
}

[[gnu::noinline]] Flow AssignIndexStmt::execGeneral(Ctx& c, const VortanValue* evaluated) {
    c.settleBorrowed();
    VortanValue& slot = c.slots[target];
    if (slot.getKind() != COUNTER || !slot.getObjectPointer())
        throw script::ScriptError("Variable '" + name + "' is not defined" +
                                  script::positionText(node.line, node.column));
    if (c.borrowed[target]) {
        slot.setObject(ownedCopy(ConstantSP(slot.getObjectPointer())));
        c.borrowed[target] = false;
    }
    VortanValue si, sv;
    const VortanValue* known = evaluated;  // the value, when already evaluated
    std::string_view text;
    if (loopKey && loopKey->pendingText(c, text)) {
        auto* d = const_cast<Dictionary*>(textKeyed(slot));
        if (d && !d->isReadOnly()) {
            // The value first: it may change the dictionary. A present key
            // takes it by the key's characters.
            if (!known) known = &operand(*value, c, sv);
            const INDEX entry = keyedSlot(c, *d, *loopKey, text, positional, found, hint);
            const uint64_t before = d->version();
            if (entry >= 0 && (writeNumber(*d, entry, *known) || d->setEntryValue(entry, source.kept(*known)))) {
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
            if (entry >= 0 && (writeNumber(*d, entry, v) || d->setEntryValue(entry, source.kept(v)))) return Flow::Normal;
        }
        if (d->set(box(i), source.kept(v))) return Flow::Normal;
    }
    ConstantSP container(slot.getObjectPointer()), key = box(i), kept = source.kept(v);
    guarded(node, [&] { script::writeElement(c.heap, container, key, kept); });
    return Flow::Normal;
}

Flow AssignMemberStmt::exec(Ctx& c) {
    VortanValue target, v;
    object->eval(c, target);
    value->eval(c, v);
    source.keep(v);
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

Flow AssignPathStmt::exec(Ctx& c) {
    std::vector<script::TargetStep> steps(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        if (!keys[i]) {
            steps[i].attribute = attributes[i];
            continue;
        }
        VortanValue k;
        keys[i]->eval(c, k);
        steps[i].key = box(k);
    }
    VortanValue v;
    value->eval(c, v);
    return write(c, steps, v);
}

Flow AssignPathStmt::write(Ctx& c, const std::vector<script::TargetStep>& steps, const VortanValue& v) {
    ConstantSP kept = source.kept(v);
    c.settleBorrowed();
    VortanValue& slot = c.slots[target];
    if (slot.getKind() != COUNTER || !slot.getObjectPointer())
        throw script::ScriptError("Variable '" + node.name + "' is not defined" +
                                  script::positionText(node.line, node.column));
    // As x[i] = v: a value the caller lent is copied before its first
    // change; as x.a = v: an attribute is written into the object itself.
    if (!attributeFirst && c.borrowed[target]) {
        slot.setObject(ownedCopy(ConstantSP(slot.getObjectPointer())));
        c.borrowed[target] = false;
    }
    ConstantSP root(slot.getObjectPointer());
    guarded(node, [&] { script::writeNested(c.heap, root, steps, kept); });
    return Flow::Normal;
}

Flow ExprStmt::exec(Ctx& c) {
    expr->drop(c);
    return Flow::Normal;
}

Flow BlockStmt::exec(Ctx& c) {
    for (const StmtPtr& s : statements) {
        Flow f = s->exec(c);
        if (f != Flow::Normal) return f;
    }
    return Flow::Normal;
}

namespace {

template <size_t N>
struct BlockOf final : BlockStmt {
    Flow exec(Ctx& c) override { return run(c, std::make_index_sequence<N>()); }
    template <size_t... I>
    Flow run(Ctx& c, std::index_sequence<I...>) {
        Flow f = Flow::Normal;
        (void)((f = statements[I]->exec(c), f == Flow::Normal) && ...);
        return f;
    }
};

template <size_t... N>
std::unique_ptr<BlockStmt> blockOf(size_t size, std::index_sequence<N...>) {
    std::unique_ptr<BlockStmt> made;
    (void)((size == N ? (made = std::make_unique<BlockOf<N>>(), true) : false) || ...);
    return made;
}

}  // namespace

std::unique_ptr<BlockStmt> BlockStmt::of(std::vector<StmtPtr> statements) {
    std::unique_ptr<BlockStmt> made = blockOf(statements.size(), std::make_index_sequence<MAX_UNROLLED + 1>());
    if (!made) made = std::make_unique<BlockStmt>();
    made->statements = std::move(statements);
    return made;
}

Flow IfStmt::exec(Ctx& c) {
    if (cond->test(c)) return then->exec(c);
    return otherwise ? otherwise->exec(c) : Flow::Normal;
}

Flow IfNumericStmt::exec(Ctx& c) {
    return branch(c, [&](double& number) { return numeric->tryRun(c, number); });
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
    Interrupt* const interrupt = currentInterrupt();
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
            if (!step(c, returning, interrupt)) break;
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
        Interrupt* const interrupt = currentInterrupt();
        for (long long i = lo; i < hi; ++i) {
            c.slots[var].setInteger(kind, i);
            c.borrowed[var] = false;
            if (!step(c, returning, interrupt)) break;
        }
    } else if (value->isScalar()) {
        c.slots[var] = r;
        step(c, returning, currentInterrupt());
    } else if (pendingId >= 0 && value->getType() == DT_STRING && value->isVector()) {
        keysLoop(c, static_cast<const Vector&>(*value), returning);
    } else if (value->isArray() && !value->isMatrix()) {
        // As interpreted: the variable holds a copy of its own of an element that is a container.
        const bool tuple = holdsObjects(*value);
        INDEX size = value->size();
        Interrupt* const interrupt = currentInterrupt();
        for (INDEX i = 0; i < size; ++i) {
            ConstantSP item = value->get(i);
            unbox(tuple && !item->isScalar() ? ownedCopy(item) : item, c.slots[var]);
            c.borrowed[var] = false;
            if (!step(c, returning, interrupt)) break;
        }
    } else {
        throw script::ScriptError("A loop can run over a pair, a vector or a scalar only" +
                                  script::positionText(range->at.line, range->at.column));
    }
    return returning ? Flow::Return : Flow::Normal;
}

}  // namespace jit
}  // namespace krv
