// Elements of the containers that attributes of class instances hold, read
// and written by compiled code in place: a strategy keeps its state in
// dictionaries of its context (context.fast[sym], context.fast[sym] = c),
// and the general paths (a counted reference to the container, a key object
// made and hashed, a boxed value written through script::writeNested) cost
// several times the compiled arithmetic around them.
#include <cfloat>
#include <cmath>
#include <typeinfo>

#include "jit/jit_exprs.h"
#include "jit/jit_keyed.h"
#include "krv/dictionary.h"
#include "krv/type_traits.h"
#include "script/script_eval.h"
#include "script/script_lent.h"
#include "vector/fast_vector.h"

namespace krv {
namespace jit {

namespace {

// The units of a vector of `T`'s storage in place, or null for a vector of
// another class (one whose elements are not plain units of its type).
template <DATA_TYPE T>
inline typename TypeTraits<T>::StorageType* unitsOf(const Constant& held) {
    using Unit = typename TypeTraits<T>::StorageType;
    if (typeid(held) != typeid(vecimpl::FastVector<Unit>)) return nullptr;
    return static_cast<Unit*>(static_cast<const Vector&>(held).getDataArray());
}

// Element i (0 <= i < size) of a DOUBLE, LONG or INT vector as its scalar
// unboxes; false for any other vector.
template <DATA_TYPE T>
inline bool readUnitOf(const Constant& held, INDEX i, int kind, VortanValue& out) {
    using Unit = typename TypeTraits<T>::StorageType;
    const Unit* units = unitsOf<T>(held);
    if (!units) return false;
    const Unit u = units[i];
    if constexpr (std::is_floating_point<Unit>::value) out.setFloating(kind, u);
    else out.setInteger(kind, u);
    if (u == nullOf<Unit>()) out.setNull();
    return true;
}

bool readUnit(const Constant& held, INDEX i, VortanValue& out) {
    switch (held.getType()) {
        case DT_DOUBLE: return readUnitOf<DT_DOUBLE>(held, i, DOUBLE, out);
        case DT_LONG: return readUnitOf<DT_LONG>(held, i, LONG, out);
        case DT_INT: return readUnitOf<DT_INT>(held, i, INT, out);
        default: return false;
    }
}

// An INT or LONG number other than its kind's null form.
inline bool plainInteger(const VortanValue& v, long long& x) {
    if (v.isNull()) return false;
    x = v.getInteger();
    if (v.getKind() == INT) return x != INT_MIN;
    return v.getKind() == LONG && x != LLONG_MIN;
}

// Number `v` stored into element i (0 <= i < size) of a DOUBLE, LONG or INT
// vector as the vector's set() stores its scalar, where that is the number
// itself or exactly converted (an INT or a LONG into a DOUBLE vector, an INT
// into a LONG one); false, changing nothing, for anything that set() would
// convert otherwise, store as the null or refuse, and for any other vector.
bool writeUnit(Constant& held, INDEX i, const VortanValue& v) {
    long long n;
    switch (held.getType()) {
        case DT_DOUBLE: {
            double x;
            if (v.getKind() == DOUBLE && !v.isNull()) x = v.getFloating();
            else if (plainInteger(v, n)) x = static_cast<double>(n);
            else return false;
            double* units = unitsOf<DT_DOUBLE>(held);
            // A DOUBLE vector takes a NaN or an infinity as its null.
            if (!units || !std::isfinite(x) || x == nullOf<double>()) return false;
            units[i] = x;
            return true;
        }
        case DT_LONG: {
            long long* units = unitsOf<DT_LONG>(held);
            if (!units || !plainInteger(v, n)) return false;
            units[i] = n;
            return true;
        }
        case DT_INT: {
            int* units = unitsOf<DT_INT>(held);
            if (!units || v.getKind() != INT || !plainInteger(v, n)) return false;
            units[i] = static_cast<int>(n);
            return true;
        }
        default: return false;
    }
}

// The position a key value gives in a vector of `size` elements, as an
// integral index takes it, when it lies inside: false for a key of another
// kind, a null, a position counted from the end or one outside.
inline bool positionIn(const VortanValue& key, INDEX size, INDEX& at) {
    const int kind = key.getKind();
    if ((kind != INT && kind != LONG) || key.isNull()) return false;
    const long long i = key.getInteger();
    if (i < 0 || i >= size) return false;
    at = static_cast<INDEX>(i);
    return true;
}

// An absent key of a dictionary whose values have a native kind reads as
// the null of the value type, as a typed null scalar unboxes; false for the
// others (their null is an object).
inline bool absentEntry(const Dictionary& d, VortanValue& out) {
    const int kind = dataTypeToValueType(d.getType());
    if (kind == COUNTER || kind == DECIMAL64) return false;
    if (isFloatingKind(kind)) out.setFloating(kind, 0);
    else out.setInteger(kind, 0);
    out.setNull();
    return true;
}

// The object attribute `name` of the instance `holder` holds, read in
// place; null when it holds no instance, the class has no such attribute
// or the attribute holds no object.
[[gnu::always_inline]] inline Constant* attributeObject(const VortanValue& holder, AttributeCache& cache,
                                                        const std::string& name, JITKalvInstance*& instance) {
    instance = heldInstance(holder);
    if (!instance) return nullptr;
    const int index = cache.find(*instance, name);
    if (index < 0) return nullptr;
    const VortanValue& slot = instance->attributeSlots()[index];
    return slot.getKind() == COUNTER ? slot.getObjectPointer() : nullptr;
}

}  // namespace

bool Ctx::lent(const Constant* value) {
    for (const Constant* known : unlent)
        if (known == value) return false;
    if (script::LentArguments::lent(value)) return true;
    unlent[unlentNext] = value;
    unlentNext = (unlentNext + 1) % UNLENT;
    return false;
}

[[gnu::always_inline]] inline bool AttributeIndexExpr::read(Ctx& c, VortanValue& out) {
    JITKalvInstance* instance;
    const Constant* held = attributeObject(c.slots[objectSlot], member->cache, member->name, instance);
    // A container the engine reuses is handed over by the general read.
    if (!held || held->hasFlag(Constant::FLAG_REUSED)) return false;
    if (held->getForm() == DF_DICTIONARY) {
        const auto& d = static_cast<const Dictionary&>(*held);
        if (d.isSynchronized()) return false;
        std::string_view text;
        INDEX slot;
        if (keySlot >= 0 && c.slots[keySlot].getKind() == PENDING_TEXT) {
            if (d.getKeyType() != DT_STRING) return false;
            text = c.pendingText[keyPending];
            slot = hintedTextSlot(d, text, hint);
            if (slot < 0) return absentEntry(d, out);
        } else {
            VortanValue scratch;
            const VortanValue& key = operand(*index, c, scratch);
            const Constant* k = key.getKind() == COUNTER ? key.getObjectPointer() : nullptr;
            if (!k || !k->isScalar()) return false;
            slot = hintedSlot(d, *k, hint);
            if (slot < 0) return false;
        }
        readEntry(d, slot, out, false);
        return true;
    }
    if (held->getForm() != DF_VECTOR) return false;
    VortanValue scratch;
    INDEX at;
    return positionIn(operand(*index, c, scratch), held->size(), at) && readUnit(*held, at, out);
}

void AttributeIndexExpr::eval(Ctx& c, VortanValue& out) {
    if (!read(c, out)) evalGeneral(c, out);
}

// Flattened: the dictionary's inline reads of a number stay in line (left
// to the compiler they were calls).
[[gnu::flatten]] Flow AssignAttributeIndexStmt::exec(Ctx& c) {
    VortanValue& slot = c.slots[target];
    if (!element->read(c, slot)) {
        VortanValue made;
        element->evalGeneral(c, made);
        slot = std::move(made);
    }
    source.keep(slot);
    c.borrowed[target] = false;
    return Flow::Normal;
}

// The container the attribute holds, when the nested write would write
// into it itself (script::writeNested): a dictionary or a vector that is
// the instance's own (not shared with another holder, nor reused by the
// engine), not lent to a running call and not read-only, in an instance
// that is not read-only. Of dictionaries and vectors, sharedByDesign takes
// only a dictionary the engine reuses: the reuse mark stands for it here.
[[gnu::always_inline]] inline Constant* AssignAttributeElementStmt::ownContainer(Ctx& c) {
    JITKalvInstance* instance;
    Constant* held = attributeObject(c.slots[target], cache, attributes[0], instance);
    if (!held || (held->getForm() != DF_DICTIONARY && held->getForm() != DF_VECTOR) || instance->isReadOnly() ||
        held->hasFlag(Constant::FLAG_REUSED | Constant::FLAG_SHARED | Constant::FLAG_READONLY))
        return nullptr;
    return c.lent(held) ? nullptr : held;
}

// The usual write of a loop (context.fast[sym] = nf): a number in a local or
// a constant stored by a pending loop key into a present entry of the
// instance's own dictionary, straight through; false, having changed
// nothing, for anything else, which exec's general steps then take.
[[gnu::always_inline]] inline bool AssignAttributeElementStmt::writePendingNumber(Ctx& c) {
    if (keySlot < 0 || c.slots[keySlot].getKind() != PENDING_TEXT) return false;
    const VortanValue* v = valueSlot >= 0 ? &c.slots[valueSlot] : value->directValue;
    if (!v || !fastKind(*v)) return false;
    Constant* held = ownContainer(c);
    if (!held || held->getForm() != DF_DICTIONARY) return false;
    auto& d = static_cast<Dictionary&>(*held);
    if (d.isSynchronized() || d.getKeyType() != DT_STRING) return false;
    const INDEX slot = hintedTextSlot(d, c.pendingText[keyPending], hint);
    return slot >= 0 && writeNumber(d, slot, *v);
}

// Flattened: the dictionary's number store stays in line.
[[gnu::flatten]] Flow AssignAttributeElementStmt::exec(Ctx& c) {
    if (writePendingNumber(c)) return Flow::Normal;
    return execGeneral(c);
}

[[gnu::flatten, gnu::noinline]] Flow AssignAttributeElementStmt::execGeneral(Ctx& c) {
    // The key first, then the value, as the general path evaluates them; a
    // pending loop key is taken by its characters.
    std::string_view text;
    const bool pending = loopKey && loopKey->pendingText(c, text);
    VortanValue key, scratch;
    if (!pending) keys[1]->eval(c, key);
    const VortanValue& v = operand(*value, c, scratch);
    if (v.getKind() < COUNTER) {
        if (Constant* held = ownContainer(c)) {
            // A synchronized dictionary's entries are found under its lock: the general way.
            if (held->getForm() == DF_DICTIONARY && !static_cast<Dictionary*>(held)->isSynchronized()) {
                auto& d = static_cast<Dictionary&>(*held);
                INDEX slot = -1;
                if (pending) {
                    if (d.getKeyType() == DT_STRING) slot = hintedTextSlot(d, text, hint);
                } else if (key.getKind() == COUNTER && key.getObjectPointer() && key.getObjectPointer()->isScalar()) {
                    slot = hintedSlot(d, *key.getObjectPointer(), hint);
                }
                if (slot >= 0 && (writeNumber(d, slot, v) || d.setEntryValue(slot, box(v)))) return Flow::Normal;
                // A new key: stored as the nested write stores it (fillInPlace's set).
                if (slot < 0) {
                    if (pending) keys[1]->eval(c, key);
                    if (d.set(box(key), box(v))) return Flow::Normal;
                    return general(c, key, v);
                }
            } else if (held->getForm() == DF_VECTOR) {
                INDEX at;
                if (!pending && positionIn(key, held->size(), at) && writeUnit(*held, at, v)) return Flow::Normal;
            }
        }
    }
    if (pending) keys[1]->eval(c, key);
    return general(c, key, v);
}

Flow AssignAttributeElementStmt::general(Ctx& c, const VortanValue& key, const VortanValue& v) {
    std::vector<script::TargetStep> steps(2);
    steps[0].attribute = attributes[0];
    steps[1].key = box(key);
    return write(c, steps, v);
}

}  // namespace jit
}  // namespace krv
