// Calls and vector literals of compiled script functions.
#include "jit/jit_exprs.h"
#include "value/ownership.h"

#include <cfloat>
#include <climits>
#include <new>

#include "krv/expression.h"
#include "krv/util.h"
#include "script/script_eval.h"

namespace krv {
namespace jit {

namespace {

// Appends a number of the vector's own type (not null, not its null form)
// as the vector's append of that scalar would; false to leave it to append!.
bool appendNumber(Constant& target, const VortanValue& v) {
    if (!fastKind(v)) return false;
    auto& vector = static_cast<Vector&>(target);
    switch (target.getType()) {
        case DT_DOUBLE: {
            const double x = v.getFloating();
            return v.getKind() == DOUBLE && x == x && x != -DBL_MAX && vector.appendDouble(&x, 1);
        }
        case DT_LONG: {
            const long long x = v.getInteger();
            return v.getKind() == LONG && x != LLONG_MIN && vector.appendLong(&x, 1);
        }
        case DT_INT: {
            const int x = static_cast<int>(v.getInteger());
            return v.getKind() == INT && x != INT_MIN && vector.appendInt(&x, 1);
        }
        default: return false;
    }
}

// The argument values of one call, as many as it has, in place: a call made
// per bar constructed and destroyed sixteen values for its two or three.
class CallValues {
public:
    explicit CallValues(size_t n) : n_(n) {
        for (size_t i = 0; i < n_; ++i) new (&values()[i]) VortanValue();
    }
    ~CallValues() {
        for (size_t i = 0; i < n_; ++i) values()[i].~VortanValue();
    }
    CallValues(const CallValues&) = delete;
    CallValues& operator=(const CallValues&) = delete;
    VortanValue* values() { return reinterpret_cast<VortanValue*>(storage_); }

private:
    alignas(VortanValue) unsigned char storage_[CallExpr::MAX_ARGS * sizeof(VortanValue)];
    size_t n_;
};

}  // namespace

// Locals borrowing entries are settled just before the function runs (it
// may change any dictionary); the reads of isNull and append! of a number
// run nothing and leave them be.
void CallExpr::call(Ctx& c, VortanValue& out, bool dropped) {
    FunctionDef* function = fixed.get();
    VortanValue dynamic;
    FunctionDefSP named;
    if (!function) {
        if (callee) {
            callee->eval(c, dynamic);
            function = dynamic.getKind() == COUNTER ? script::asFunction(ConstantSP(dynamic.getObjectPointer()))
                                                    : nullptr;
            if (!function)
                throw script::ScriptError("The value called is not a function" +
                                          script::positionText(this->at.line, this->at.column));
        } else {
            // Looked up on each call, in the calling session, as interpreted.
            named = Util::getFuncDefFromHeap(c.heap, name);
            if (!named)
                throw script::ScriptError("Function '" + name + "' is not defined" +
                                          script::positionText(this->at.line, this->at.column));
            function = named.get();
        }
    }
    if (changedElement) return changeElement(c, *function, out);
    if (changedSlot >= 0) ownChanged(c);
    const size_t n = args.size();
    // isNull of a number is read from the value itself.
    if (isNullOfScalar && !callee && n == 1 && args[0]) {
        VortanValue v;
        args[0]->eval(c, v);
        if (v.getKind() != COUNTER) {
            out.setInteger(BOOL, v.isNull() ? 1 : 0);
            return;
        }
        c.settleBorrowed();
        std::vector<ConstantSP> boxed{box(v)};
        unbox(guarded(this->at, [&] { return function->call(c.heap, boxed); }), out);
        return;
    }
    // append! of a number to a vector of its own type adds the number
    // itself; anything else is left to the built-in, with the values read.
    if (isAppend) {
        VortanValue sa, sb;
        const VortanValue& a = operand(*args[0], c, sa);
        const VortanValue& b = operand(*args[1], c, sb);
        Constant* target = a.getKind() == COUNTER ? a.getObjectPointer() : nullptr;
        if (target && target->getForm() == DF_VECTOR && !target->isReadOnly() && appendNumber(*target, b)) {
            out = a;
            return;
        }
        c.settleBorrowed();
        std::vector<ConstantSP> boxed{box(a), box(b)};
        script::ownKeptArguments(*function, boxed);
        unbox(guarded(this->at, [&] { return function->call(c.heap, boxed); }), out);
        return;
    }
    // A compiled script function, or a function with a native entry of its
    // own, takes the values as they are.
    if (!hasGaps && n <= MAX_ARGS) {
        const Cached* known = cached.load(std::memory_order_acquire);
        std::unique_ptr<Cached> made;
        if (!known || known->function.get() != function) {
            made = std::make_unique<Cached>();
            made->function = FunctionDefSP(function);
            try {
                VortanJitEntry entry = function->getVortanJitFuncPtr();
                made->program = function->getFunctionDefType() == USER_DEFINED_FUNC ? programOf(entry) : nullptr;
                if (!made->program) {
                    made->native = entry;
                    if (entry) made->elements = function->getVortanElementsEntry(made->elementsAt);
                }
            } catch (const std::exception&) {
                // not compilable: called through the interpreter
            }
            known = made.get();
            // A call site that sees many functions keeps the first few only.
            std::lock_guard<std::mutex> lock(cachedMutex);
            if (cachedKept.size() < 16) {
                cachedKept.push_back(std::move(made));
                cached.store(known, std::memory_order_release);
            }
        }
        if (known->program || known->native) {
            CallValues held(n);
            VortanValue* values = held.values();
            const int at = known->elementsAt;
            if (known->elements && at >= 0 && static_cast<size_t>(at) < n && elementsFit[static_cast<size_t>(at)])
                return callElements(c, *known, values, out, dropped);
            for (size_t i = 0; i < n; ++i) args[i]->eval(c, values[i]);
            c.settleBorrowed();
            guarded(this->at, [&] {
                if (known->program) known->program->run(c.heap, values, static_cast<int>(n), out);
                else known->native(reinterpret_cast<char*>(&out), c.heap, reinterpret_cast<char*>(values), static_cast<int>(n));
            });
            return;
        }
    }
    std::vector<ConstantSP> boxed;
    boxed.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        if (!args[i]) {
            ParamSP param = function->getParam(static_cast<int>(i));
            boxed.push_back(param && param->hasDefault() ? Expression::default_ : Expression::void_);
            continue;
        }
        // Read in place: a local's value is boxed without a copy of its slot first.
        VortanValue scratch;
        boxed.push_back(box(operand(*args[i], c, scratch)));
    }
    c.settleBorrowed();
    script::ownKeptArguments(*function, boxed);
    ConstantSP result = guarded(this->at, [&] { return function->call(c.heap, boxed); });
    if (result) unbox(result, out);
    else unbox(Expression::void_, out);
}

// The arguments are evaluated in their order, the vector literal's
// elements in its place; only where the entry declines is the vector made,
// after the locals and constants that follow it were read, which nothing
// between could have changed.
void CallExpr::callElements(Ctx& c, const Cached& known, VortanValue* values, VortanValue& out, bool dropped) {
    const size_t n = args.size();
    const size_t at = static_cast<size_t>(known.elementsAt);
    auto& vector = static_cast<VectorExpr&>(*args[at]);
    const size_t count = vector.elements.size();
    CallValues held(count);
    VortanValue* elements = held.values();
    for (size_t i = 0; i < at; ++i) args[i]->eval(c, values[i]);
    for (size_t k = 0; k < count; ++k) vector.elements[k]->eval(c, elements[k]);
    for (size_t i = at + 1; i < n; ++i) args[i]->eval(c, values[i]);
    values[at].setObject(ConstantSP());  // the vector's own slot holds nothing
    c.settleBorrowed();
    const bool taken = guarded(this->at, [&] {
        return known.elements(dropped ? nullptr : reinterpret_cast<char*>(&out), c.heap,
                              reinterpret_cast<char*>(values), static_cast<int>(n), reinterpret_cast<char*>(elements),
                              static_cast<int>(count));
    });
    if (taken) return;
    vector.make(elements, values[at]);
    guarded(this->at, [&] {
        known.native(reinterpret_cast<char*>(&out), c.heap, reinterpret_cast<char*>(values), static_cast<int>(n));
    });
}

void CallExpr::ownChanged(Ctx& c) const {
    VortanValue& slot = c.slots[changedSlot];
    if (!c.borrowed[changedSlot] || slot.getKind() != COUNTER || !slot.getObjectPointer()) return;
    slot.setObject(ownedCopy(ConstantSP(slot.getObjectPointer())));
    c.borrowed[changedSlot] = false;
}

void CallExpr::changeElement(Ctx& c, FunctionDef& function, VortanValue& out) {
    const ChangedElement& e = *changedElement;
    std::vector<script::TargetStep> steps(e.keys.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        if (e.keys[i]) {
            VortanValue k;
            e.keys[i]->eval(c, k);
            steps[i].key = box(k);
        } else {
            steps[i].attribute = e.attributes[i];
        }
        steps[i].of = e.of[i];
    }
    std::vector<ConstantSP> boxed(1);
    boxed.reserve(args.size());
    for (size_t i = 1; i < args.size(); ++i) {
        if (!args[i]) {
            ParamSP param = function.getParam(static_cast<int>(i));
            boxed.push_back(param && param->hasDefault() ? Expression::default_ : Expression::void_);
            continue;
        }
        VortanValue scratch;
        boxed.push_back(box(operand(*args[i], c, scratch)));
    }
    c.settleBorrowed();
    VortanValue& slot = c.slots[e.slot];
    const script::Node& root = *e.of[0];
    if (slot.getKind() != COUNTER || !slot.getObjectPointer())
        throw script::ScriptError("Variable '" + root.name + "' is not defined" +
                                  script::positionText(root.line, root.column));
    // As x[i] = v: a value the caller lent is copied before its first
    // change; as x.a = v: an attribute is changed in the object itself.
    if (!e.attributeFirst && c.borrowed[e.slot]) {
        slot.setObject(ownedCopy(ConstantSP(slot.getObjectPointer())));
        c.borrowed[e.slot] = false;
    }
    ConstantSP target(slot.getObjectPointer());
    ConstantSP result = guarded(this->at, [&] { return script::changeNested(c.heap, target, steps, function, boxed); });
    unbox(result ? result : Expression::void_, out);
}

namespace {

// The vector of a literal's elements, `valueOf(i)` giving element i's value
// (read before the next one is asked for), made as the interpreter makes it.
template <class ValueOf>
void makeVector(const VectorExpr& e, ValueOf valueOf, VortanValue& out) {
    const size_t n = e.elements.size();
    // The elements boxed once, held in place for the usual short literal.
    constexpr size_t inPlace = 16;
    ConstantSP heldItems[inPlace];
    char heldCopy[inPlace];
    std::vector<ConstantSP> moreItems;
    std::vector<char> moreCopy;
    ConstantSP* items = heldItems;
    char* copy = heldCopy;
    if (n > inPlace) {
        moreItems.resize(n);
        moreCopy.resize(n);
        items = moreItems.data();
        copy = moreCopy.data();
    }
    for (size_t i = 0; i < n; ++i) {
        VortanValue scratch;
        const VortanValue& v = valueOf(i, scratch);
        items[i] = box(v);
        // A literal's number is boxed afresh; a held literal is the tree's own
        // and is copied, as is (as the interpreter does) a container another
        // value may hold and a value the engine reuses.
        copy[i] = e.literal[i] && v.getKind() == COUNTER;
        if (!copy[i] && v.getKind() == COUNTER && items[i] && !sharedByDesign(*items[i]))
            copy[i] = reusedByEngine(*items[i]) || (!items[i]->isScalar() && !script::madeByNode(e.elements[i]->at));
    }
    INDEX failed = -1;
    ConstantSP vec = guarded(e.at, [&] { return script::vectorOfElements(items, copy, n, failed); });
    if (!vec) {
        const script::Node& at = e.elements[static_cast<size_t>(failed)]->at;
        throw script::ScriptError("Cannot put this value into a vector" + script::positionText(at.line, at.column));
    }
    unbox(vec, out);
}

}  // namespace

void VectorExpr::eval(Ctx& c, VortanValue& out) {
    makeVector(*this, [&](size_t i, VortanValue& scratch) -> const VortanValue& { return elements[i]->ref(c, scratch); },
               out);
}

void VectorExpr::make(const VortanValue* values, VortanValue& out) {
    makeVector(*this, [&](size_t i, VortanValue&) -> const VortanValue& { return values[i]; }, out);
}

// Each evaluation gets a copy of its own, whose elements that are containers
// are marked as the tree's too (ownedCopy): a nested write copies them first.
void ConstVectorExpr::eval(Ctx&, VortanValue& out) { out.setObject(ownedCopy(value)); }

}  // namespace jit
}  // namespace krv
