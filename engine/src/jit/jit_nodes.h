// Nodes of compiled script functions (jit_program.h). Private to the jit layer.
#pragma once

#include <cfloat>
#include <climits>
#include <cmath>
#include <new>
#include <typeinfo>

#include "jit/jit_program.h"
#include "krv/expression.h"
#include "krv/jit/jit_attribute.h"

#pragma GCC visibility push(hidden)

namespace krv {
namespace jit {

using namespace Vortan;

// Boxing at the edges of the engine's operators and built-ins.
inline ConstantSP box(const VortanValue& v) {
    ConstantSP out = v.toConstantSP(false);
    // Returned as it is (moved): a conditional expression here would copy
    // it, two more counted-reference changes per boxed value.
    if (!out) return Expression::void_;
    return out;
}
inline void unbox(const ConstantSP& value, VortanValue& out) { toVortanValue(value, out); }

// INT, LONG or DOUBLE, not null: the kinds scalar arithmetic runs on directly.
inline bool fastKind(const VortanValue& v) {
    int k = v.getKind();
    return (k == INT || k == LONG || k == DOUBLE) && !v.isNull();
}

// An operand's value as Expr::ref gives it; a local holding a value or a
// constant is read in place, without the node's virtual call.
inline const VortanValue& operand(Expr& e, Ctx& c, VortanValue& scratch) {
    if (e.directSlot >= 0) {
        const VortanValue& v = c.slots[e.directSlot];
        if (v.getKind() != COUNTER || v.getObjectPointer()) return v;
    } else if (e.directValue) {
        return *e.directValue;
    }
    return e.ref(c, scratch);
}

// The class instance a value holds, or null (asInstance, with the usual
// case inline).
inline JITKalvInstance* heldInstance(const VortanValue& v) {
    if (v.getKind() == BORROWED_ENTRY) return static_cast<JITKalvInstance*>(reinterpret_cast<Constant*>(v.getInteger()));
    Constant* p = v.getKind() == COUNTER ? v.getObjectPointer() : nullptr;
    if (!p || p->getType() != DT_OBJECT) return nullptr;
    if (typeid(*p) == typeid(JITKalvInstance)) return static_cast<JITKalvInstance*>(p);
    return asInstance(p);
}

// readSlot, with a DOUBLE attribute read inline.
inline void readAttributeSlot(const VortanValue& slot, VortanValue& out) {
    if (slot.getKind() != DOUBLE) return readSlot(slot, out);
    const double x = slot.getFloating();
    out.setFloating(DOUBLE, x);
    if (x == -DBL_MAX) out.setFlags(VortanValue::FLAG_NULL);
}

// Runs f(); an error it throws carries the node's position.
template <class F>
inline auto guarded(const script::Node& n, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const script::ScriptError&) {
        throw;
    } catch (const script::ScriptTypeError&) {
        throw;
    } catch (const IncompatibleTypeException& e) {
        std::string m = e.what();
        if (!m.empty() && m.back() == '.') m.pop_back();
        throw script::ScriptTypeError(m + script::positionText(n.line, n.column));
    } catch (const std::bad_alloc&) {
        // Its own text is "std::bad_alloc".
        throw script::ScriptError("Out of memory" + script::positionText(n.line, n.column));
    } catch (const std::exception& e) {
        std::string m = e.what();
        if (!m.empty() && m.back() == '.') m.pop_back();
        throw script::ScriptError(m + script::positionText(n.line, n.column));
    }
}

// The truth of a condition, as the interpreter takes it.
inline bool truth(const script::Node& n, const VortanValue& v) {
    int k = v.getKind();
    if (k != COUNTER) {
        if (v.isNull()) return false;
        return isFloatingKind(k) ? v.getFloating() != 0 : v.getInteger() != 0;
    }
    ConstantSP value = box(v);
    if (!value->isScalar()) {
        if (value->size() != 1)
            throw script::ScriptError("A condition must be a scalar" + script::positionText(n.line, n.column));
        value = value->get(0);
    }
    return guarded(n, [&] { return !value->isNull() && value->getBool() != 0; });
}

}  // namespace jit
}  // namespace krv

#pragma GCC visibility pop
