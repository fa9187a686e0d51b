// Dictionaries: scalar keys of one type mapped to values of one type (or ANY).
#pragma once

#include <cfloat>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "krv/mutex.h"
#include "krv/set.h"
#include "krv/table_lock.h"

namespace krv {

// A dictionary (form DICTIONARY); its type is the value type.
//
// Values are stored as the very objects given: get() returns the same
// ConstantSP that set() received (a value of another type that converts, e.g.
// INT or BOOL into a DOUBLE dictionary, is stored as a new scalar of the value
// type). Keys and values always come back in insertion order; the ordered flag
// is only kept and reported. An absent key reads as a null of the value type
// (a VOID null for ANY values), never as an empty pointer.
class Dictionary : public Constant {
public:
    // Throws RuntimeException for a key or value type a dictionary cannot hold
    // (Util::createDictionary refuses those by returning empty instead).
    Dictionary(DATA_TYPE keyType, DATA_TYPE valueType, bool ordered = true, int keyScale = 0,
               int valueScale = 0);
    // Frees nested containers among the values in a loop, not one destructor
    // inside the next.
    ~Dictionary() override;
    // getValue() copies: the copy has its own version and no cache.
    Dictionary(const Dictionary& other);

    static bool supportsValueType(DATA_TYPE type, int scale);

    DATA_TYPE getKeyType() const { return store_.keyType(); }
    int getKeyScale() const { return store_.keyScale(); }
    int getExtraParamForType() const override { return valueScale_; }
    bool isOrdered() const { return ordered_; }
    INDEX size() const override { return store_.size(); }

    // Sets one key (a scalar) or, given a vector of keys and a vector of values
    // of the same length, every key. Returns false and changes nothing when a
    // key or a value cannot be stored.
    bool set(const ConstantSP& key, const ConstantSP& value) override;
    using Constant::set;
    // Stores values[i] under the i-th key in key order, for the first
    // min(values.size(), size()) keys, without looking a key up: a message
    // whose keys were set once takes each new set of values this way. Returns
    // false and changes nothing when a value cannot be stored.
    bool setValuesInKeyOrder(const std::vector<ConstantSP>& values);
    // The stored object for a scalar key, or a null of the value type.
    ConstantSP get(const ConstantSP& key) const override;
    using Constant::get;
    ConstantSP getMember(const ConstantSP& key) const override { return get(key); }
    bool contains(const ConstantSP& key) const;
    // Removes a scalar key or every key of a vector; false when nothing was removed.
    bool remove(const ConstantSP& key);
    void clear();

    // Makes the dictionary safe for several threads (syncDict): from then on
    // set, get, contains, remove, clear, keys, values, getValue (whose copy
    // is synchronized too) and getString each take the dictionary's lock.
    // The entry views below do not; a holder of one that may race with
    // writers takes an Access around its reads.
    void makeSynchronized();
    bool isSynchronized() const { return lock_ != nullptr; }

    // A synchronized dictionary's lock. An access holds `entries` (never
    // across anything that waits). A whole update (dictUpdate!, which calls
    // the user's functions between its reads and writes, and they may wait
    // for tables) holds `whole` for its length: accesses of other threads
    // wait for it to end, that wait entered in the graph of waits (see
    // GraphMutex), so an access may throw TableDeadlockException or
    // InterruptedException while a whole update is under way.
    struct Lock {
        Mutex entries;
        GraphMutex whole{"a synchronized dictionary"};
        bool updating = false;  // under `entries`: a whole update holds `whole`
    };
    // Holds `entries` of a synchronized dictionary (null: nothing) for a
    // scope, once no other thread's whole update is under way.
    class Access {
    public:
        explicit Access(Lock* lock);
        ~Access();
        Access(const Access&) = delete;
        Access& operator=(const Access&) = delete;

    private:
        Lock* lock_;
    };
    // Holds `whole` of a synchronized dictionary (null: nothing) for a scope;
    // throws as GraphMutex::lock before anything changed.
    class WholeUpdate {
    public:
        explicit WholeUpdate(Lock* lock);
        ~WholeUpdate();
        WholeUpdate(const WholeUpdate&) = delete;
        WholeUpdate& operator=(const WholeUpdate&) = delete;

    private:
        Lock* lock_;
        bool outer_ = false;  // the thread's outermost whole update of this dictionary
    };
    Lock* getLock() const { return lock_.get(); }

    // Counts the changes of the key set and of the stored value objects (set,
    // remove, clear): a holder of a view of the entries compares it with the
    // version its view was made at. A value changed in place leaves it alone,
    // as it leaves the stored object the same.
    uint64_t version() const { return version_; }
    // Counts the changes of the key set alone (a key added or removed, every
    // key cleared), which a change of values only leaves alone: a holder of
    // a view of the keys alone compares it instead.
    uint64_t keysVersion() const { return keysVersion_; }

    // The entries in key order without copies: slots run from 0 to
    // entrySlots(); a removed slot is not live.
    INDEX entrySlots() const { return store_.slotCount(); }
    bool entryLive(INDEX slot) const { return store_.isLive(slot); }
    const ConstantSP& entryValue(INDEX slot) const {
        const ConstantSP& v = store_.value(slot);
        return v || unboxed_ == 0 ? v : boxedEntry(slot);
    }
    // Whether the key of a live slot is `key` (a scalar the dictionary would
    // take as that key).
    bool entryKeyIs(INDEX slot, const Constant& key) const { return store_.keyIs(slot, key); }
    // The live slot of a scalar key, or -1 when it is absent or cannot be a
    // key here. Takes no lock, like the views above.
    INDEX entrySlotOf(const Constant& key) const;
    // The same for a STRING key given as its characters, in a dictionary
    // with STRING keys (-1 in any other).
    INDEX entrySlotOfText(std::string_view text) const {
        return store_.keyType() == DT_STRING ? store_.findText(text) : -1;
    }
    bool entryKeyTextIs(INDEX slot, std::string_view text) const { return store_.keyTextIs(slot, text); }
    // The characters of the key of a live slot, in a dictionary with STRING
    // keys: the text of the scalar keys() gives for it, without making one.
    std::string_view entryKeyText(INDEX slot) const { return store_.keyText(slot); }
    // Stores `value` under the key of a live slot, as set() would store it
    // under that key; false, changing nothing, when it cannot be stored.
    bool setEntryValue(INDEX slot, const ConstantSP& value);

    // Plain numbers of a DOUBLE, LONG or INT dictionary without a scalar
    // object per write: a writer holding a number (compiled script code)
    // stores it into a live slot as it is, and reads it back the same way.
    // Every reader of the values as objects (get, entryValue, values, ...)
    // sees a scalar of the value type, made once from the number and then
    // kept. setEntryDouble takes a DOUBLE dictionary, setEntryInteger a LONG
    // or INT one; both refuse (false, nothing changed) another value type, a
    // synchronized dictionary, a slot that is not live and the null form or
    // a number out of the type's range. entryDouble/entryInteger give the
    // number of a slot written that way, false for a slot holding an object.
    // Both in line: compiled code writes a number per statement.
    bool setEntryDouble(INDEX slot, double value) {
        if (getType() != DT_DOUBLE || !numberSlot(slot) || value == -DBL_MAX || value != value) return false;
        storeNumber(slot, value, 0);
        return true;
    }
    bool setEntryInteger(INDEX slot, long long value) {
        const DATA_TYPE vt = getType();
        if ((vt != DT_LONG && vt != DT_INT) || !numberSlot(slot)) return false;
        if (vt == DT_LONG ? value == LLONG_MIN : (value <= INT_MIN || value > INT_MAX)) return false;
        storeNumber(slot, 0, value);
        return true;
    }
    bool entryDouble(INDEX slot, double& out) const {
        if (unboxed_ == 0 || store_.value(slot) || slot >= static_cast<INDEX>(numbers_.size())) return false;
        out = numbers_[static_cast<size_t>(slot)].d;
        return true;
    }
    bool entryInteger(INDEX slot, long long& out) const {
        if (unboxed_ == 0 || store_.value(slot) || slot >= static_cast<INDEX>(numbers_.size())) return false;
        out = numbers_[static_cast<size_t>(slot)].l;
        return true;
    }

    // A cache another layer keeps with this dictionary (the Python binding's
    // element objects), checked against version() by its keeper. The
    // dictionary only holds it and lets it go with itself; copies start
    // without one.
    RefCounted* cache() const { return cache_.get(); }
    void setCache(ObjectPtr<RefCounted> cache) const { cache_ = std::move(cache); }

    // The key vector as it was at one keysVersion(), taken by the dictionary
    // only when its key set is about to change and only when a walk asked
    // for it: a walk over the values holds the witness of the version it
    // started at, and finds its keys there after a change (keys() while
    // there was none) without copying the keys up front. Every walk started
    // at the same keysVersion() shares one witness.
    struct KeysWitness : RefCounted {
        ConstantSP keysBefore;  // empty while the key set is unchanged
    };
    ObjectPtr<KeysWitness> keysWitness() const;
    // The keys at the version the witness was handed out at.
    ConstantSP keysWitnessed(const KeysWitness& witness) const;

    ConstantSP keys() const override;
    // The values in key order: a vector of the value type (ANY: the stored objects).
    ConstantSP values() const override;
    // A new dictionary holding the same key set and the same value objects.
    ConstantSP getValue() const override;
    std::string getString() const override;
    using Constant::getString;
    // Iterates over the keys.
    ConstantSP getIterator(const ConstantSP& self) const override;

private:
    // The object to store for `value`; empty when it cannot be stored.
    ConstantSP toStored(const ConstantSP& value) const;
    ConstantSP nullValue() const;
    // The scalar of an unboxed slot, made and kept on first read.
    const ConstantSP& boxedEntry(INDEX slot) const;
    // Every unboxed slot turned into its scalar, before a change of the slot
    // layout or a walk over all values.
    void boxAll() const;
    // Gives the witness of the current key set its keys, before they change.
    void witnessKeys();
    // A live slot of a dictionary without a lock, which takes a number.
    bool numberSlot(INDEX slot) const { return !lock_ && slot >= 0 && slot < store_.slotCount() && store_.isLive(slot); }
    // Stores a number into a live slot, counting slots that held an object.
    void storeNumber(INDEX slot, double d, long long l) {
        if (numbers_.size() < static_cast<size_t>(store_.slotCount())) growNumbers();
        Number& n = numbers_[static_cast<size_t>(slot)];
        if (getType() == DT_DOUBLE) n.d = d;
        else n.l = l;
        ConstantSP& cell = store_.value(slot);
        if (cell) unboxSlot(cell);
        ++version_;
    }
    // The numbers grown to the slots; an object let go for a number.
    void growNumbers();
    void unboxSlot(ConstantSP& cell);

    union Number {
        double d;
        long long l;
    };

    detail::KeyStore store_;
    int valueScale_;
    bool ordered_;
    uint64_t version_ = 0;
    uint64_t keysVersion_ = 0;
    // Per slot, the number of a slot whose object is left empty; unboxed_
    // counts those slots. Both empty for a dictionary never written so.
    // Boxing on read changes them (under a lock of its own), hence mutable.
    mutable std::vector<Number> numbers_;
    mutable INDEX unboxed_ = 0;
    mutable ObjectPtr<RefCounted> cache_;
    // The witness of the current keysVersion(), if a walk asked for one.
    mutable ObjectPtr<KeysWitness> keysWitness_;
    std::unique_ptr<Lock> lock_;  // only for a synchronized dictionary
};

}  // namespace krv
