// Entries of text-keyed dictionaries read and written by compiled code: by
// a pending loop key (its characters, the loop's own position or the entry
// found earlier in the iteration) or by a hinted slot, and numbers stored
// unboxed. Shared by the expression and statement nodes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <typeinfo>

#include "jit/jit_exprs.h"
#include "krv/dictionary.h"
#include "krv/jit/jit_instance.h"

namespace krv {
namespace jit {

// The live slot of a key in a dictionary without a lock, or -1 when absent:
// the hinted slot when `isKey` takes its key, else `find`'s. The hint moves
// to the slot after: rows of a loop mostly come in the dictionary's order.
template <class IsKey, class Find>
[[gnu::always_inline]] inline INDEX hinted(const Dictionary& d, SlotHint& hint, IsKey isKey, Find find) {
    const INDEX guess = hint.next.load(std::memory_order_relaxed);
    if (guess >= 0 && guess < d.entrySlots() && d.entryLive(guess) && isKey(guess)) {
        hint.next.store(guess + 1, std::memory_order_relaxed);
        return guess;
    }
    const INDEX slot = find();
    if (slot >= 0) hint.next.store(slot + 1, std::memory_order_relaxed);
    return slot;
}

// A text or other held scalar key.
inline INDEX hintedSlot(const Dictionary& d, const Constant& key, SlotHint& hint) {
    return hinted(d, hint, [&](INDEX i) { return d.entryKeyIs(i, key); }, [&] { return d.entrySlotOf(key); });
}

// Whether two texts are the same: a short one (a symbol, mostly) compared
// in two overlapping words in place of a call of memcmp, which took as long
// as the rest of a hinted look-up.
[[gnu::always_inline]] inline bool sameText(std::string_view a, std::string_view b) {
    const size_t n = a.size();
    if (n != b.size()) return false;
    auto word = [](const char* p, auto& w) { std::memcpy(&w, p, sizeof w); };
    if (n >= 8 && n <= 16) {
        uint64_t a0, a1, b0, b1;
        word(a.data(), a0), word(a.data() + n - 8, a1), word(b.data(), b0), word(b.data() + n - 8, b1);
        return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }
    if (n >= 4 && n < 8) {
        uint32_t a0, a1, b0, b1;
        word(a.data(), a0), word(a.data() + n - 4, a1), word(b.data(), b0), word(b.data() + n - 4, b1);
        return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }
    return a == b;
}

// A key given as its characters. This, keyedSlot and keyedStored are forced
// inline into the keyed reads and writes: left to the compiler they stayed
// calls, 8% of `bench_jit ma`.
[[gnu::always_inline]] inline INDEX hintedTextSlot(const Dictionary& d, std::string_view key, SlotHint& hint) {
    return hinted(d, hint, [&](INDEX i) __attribute__((always_inline)) { return sameText(d.entryKeyText(i), key); },
                  [&] { return d.entrySlotOfText(key); });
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
[[gnu::always_inline]] inline bool readNumber(const Dictionary& d, INDEX slot, VortanValue& out) {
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
[[gnu::always_inline]] inline bool writeNumber(Dictionary& d, INDEX slot, const VortanValue& v) {
    if (!fastKind(v)) return false;
    switch (d.getType()) {
        case DT_DOUBLE:
            return d.setEntryDouble(slot, v.getKind() == DOUBLE ? v.getFloating() : static_cast<double>(v.getInteger()));
        case DT_LONG: return v.getKind() != DOUBLE && d.setEntryInteger(slot, v.getInteger());
        case DT_INT: return v.getKind() == INT && d.setEntryInteger(slot, v.getInteger());
        default: return false;
    }
}

// A message instance, as unbox gives it, without its checks; borrowed
// from the entry when `borrow` (Ctx::settleBorrowed).
[[gnu::always_inline]] inline void readEntry(const Dictionary& d, INDEX slot, VortanValue& out, bool borrow) {
    if (readNumber(d, slot, out)) return;
    const ConstantSP& entry = d.entryValue(slot);
    if (entry && entry->getType() == DT_OBJECT && typeid(*entry) == typeid(JITKalvInstance)) {
        // Two counted-reference changes per bar (this instance's and the
        // last one's) were a tenth of the moving-average cross of bench_jit.
        if (borrow) out.setInteger(BORROWED_ENTRY, reinterpret_cast<long long>(entry.get()));
        else out.setObject(entry);
    } else {
        unbox(entry, out);
    }
}

[[gnu::always_inline]] inline bool IndexExpr::readPending(Ctx& c, VortanValue& out) {
    if (!loopKey || object->directSlot < 0 || c.slots[loopKey->slot].getKind() != PENDING_TEXT) return false;
    const Dictionary* d = textKeyed(c.slots[object->directSlot]);
    if (!d) return false;
    const INDEX slot = keyedSlot(c, *d, *loopKey, c.pendingText[loopKey->pendingId], positional, found, hint);
    if (slot < 0) return false;
    readEntry(*d, slot, out, borrowEntry);
    return true;
}

}  // namespace jit
}  // namespace krv
