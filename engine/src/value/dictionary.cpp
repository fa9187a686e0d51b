// Dictionaries over the shared key store: values are the objects given.

#include "krv/dictionary.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <exception>
#include <mutex>

#include "krv/exceptions.h"
#include "krv/interrupt.h"
#include "krv/iterator.h"
#include "krv/scalar.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "value/nesting.h"

namespace krv {

namespace {

// Maps keys to values over a key store that gives each key a slot. The value cell of a slot holds
// an object, or stays empty while its number sits unboxed in numbers_; unboxed_ counts such slots,
// and code that fills or replaces one has to keep the count right. Setters pass values through
// toStored before storing them, so a refused value changes nothing. Once the dictionary is
// synchronized, Access guards single operations and WholeUpdate keeps other threads out across
// several. Changes to the keys call witnessKeys first, while the old keys can still be listed.
bool isTemporal(DATA_TYPE type) {
    return (type >= DT_DATE && type <= DT_NANOTIMESTAMP) || type == DT_DATEHOUR;
}

bool isIntegral(DATA_TYPE type) { return typeCategory(type) == INTEGRAL; }

bool isLiteral(DATA_TYPE type) { return type == DT_STRING || type == DT_SYMBOL || type == DT_BLOB; }

bool isDecimal(DATA_TYPE type) { return isDecimalType(type); }

// Any type other than the first two answers 38, so callers test isDecimal first.
int maxScale(DATA_TYPE type) { return type == DT_DECIMAL32 ? 9 : type == DT_DECIMAL64 ? 18 : 38; }

// Taken while an unboxed number is turned into its scalar: readers of one
// dictionary on several threads may meet the same slot.
std::mutex boxingMutex;

}  // namespace

// The scale matters for decimals only; for other types it is ignored.
bool Dictionary::supportsValueType(DATA_TYPE type, int scale) {
    if (type == DT_ANY) return true;
    if (isDecimal(type)) return scale >= 0 && scale <= maxScale(type);
    return type == DT_BOOL || isIntegral(type) || isTemporal(type) || type == DT_FLOAT || type == DT_DOUBLE ||
           isLiteral(type) || type == DT_UUID || type == DT_IPADDR || type == DT_INT128;
}

Dictionary::Dictionary(DATA_TYPE keyType, DATA_TYPE valueType, bool ordered, int keyScale, int valueScale)
    : Constant(valueType, DF_DICTIONARY), store_(keyType, keyScale, true),
      valueScale_(isDecimal(valueType) ? valueScale : 0), ordered_(ordered) {
    // Tests the scale as given, not valueScale_, which is already 0 for types that are not
    // decimals.
    if (!supportsValueType(valueType, valueScale))
        throw RuntimeException("Dictionary values of type " + Util::getDataTypeString(valueType) +
                               " are not supported.");
}

// numbers_ is copied only while some slot still depends on it. The lock, cache and key witness are
// not carried over, so a copy starts unsynchronized; getValue adds a lock where needed.
Dictionary::Dictionary(const Dictionary& other)
    : Constant(other), store_(other.store_), valueScale_(other.valueScale_), ordered_(other.ordered_),
      numbers_(other.unboxed_ ? other.numbers_ : std::vector<Number>()), unboxed_(other.unboxed_) {}

Dictionary::~Dictionary() {
    // The cache first: what it keeps may hold values of this dictionary.
    cache_.reset();
    releaseElements(store_.valueSlots());
}

// ANY has no typed null, so it answers a Void; decimals get a null at the dictionary's own scale.
ConstantSP Dictionary::nullValue() const {
    if (getType() == DT_ANY) return ConstantSP(new Void(true, false));
    return Util::createNullConstant(getType(), valueScale_);
}

// Turns the number of a live, empty slot into its scalar and keeps it in the cell. Const because
// the value stays the same and only its representation changes.
const ConstantSP& Dictionary::boxedEntry(INDEX slot) const {
    std::lock_guard<std::mutex> guard(boxingMutex);
    ConstantSP& cell = const_cast<detail::KeyStore&>(store_).value(slot);
    // Another thread may have boxed this slot while this one waited for the mutex; boxing twice
    // would also lower the count twice.
    if (cell) return cell;
    const Number n = numbers_[static_cast<size_t>(slot)];
    switch (getType()) {
        case DT_DOUBLE: cell = new Double(n.d); break;
        case DT_LONG: cell = new Long(n.l); break;
        // Anything but DOUBLE and LONG is read from the integer member and boxed as an Int.
        default: cell = new Int(static_cast<int>(n.l)); break;
    }
    // With the last number boxed the side array has no readers left and is emptied.
    if (--unboxed_ == 0) numbers_.clear();
    return cell;
}

void Dictionary::boxAll() const {
    if (unboxed_ == 0) return;
    // Stops as soon as the count reaches zero. Dead slots are skipped, as their empty cells stand
    // for no number.
    for (INDEX s = 0, slots = store_.slotCount(); s < slots && unboxed_ > 0; ++s)
        if (store_.isLive(s) && !store_.value(s)) boxedEntry(s);
}

// Gives every slot an element, since numbers_ is indexed by slot.
void Dictionary::growNumbers() { numbers_.resize(static_cast<size_t>(store_.slotCount())); }

// Only empties the cell and counts it; the number itself must be put in numbers_ separately.
// Calling it again for a slot already unboxed would count that slot twice.
void Dictionary::unboxSlot(ConstantSP& cell) {
    cell = nullptr;
    ++unboxed_;
}

// Converts a value to the dictionary's value type. An empty pointer means refused, which differs
// from a null value: null input usually yields a typed null object.
ConstantSP Dictionary::toStored(const ConstantSP& value) const {
    const DATA_TYPE vt = getType();
    if (!value) return ConstantSP();
    if (vt == DT_ANY) return value;
    if (!value->isScalar()) return ConstantSP();
    const DATA_TYPE st = value->getType();
    if (st == DT_VOID) return nullValue();
    // A matching value is stored as the very object given. Decimals must match in scale as well.
    if (st == vt && (!isDecimal(vt) || value->getExtraParamForType() == valueScale_)) return value;
    // Covers a decimal null at another scale and a null passing between the text types.
    if (value->isNull() && (st == vt || (isLiteral(vt) && isLiteral(st)))) return nullValue();

    if (vt == DT_FLOAT || vt == DT_DOUBLE) {
        double d;
        if (st == DT_BOOL) {
            if (value->isNull()) return nullValue();
            d = value->getBool() != 0 ? 1.0 : 0.0;
        } else if (isIntegral(st) || st == DT_FLOAT || st == DT_DOUBLE || isDecimal(st)) {
            if (value->isNull()) return nullValue();
            d = value->getDouble();
        } else {
            return ConstantSP();
        }
        // Refuses a double that would become infinite as a float, such as 1e39.
        if (vt == DT_FLOAT && (d > FLT_MAX || d < -FLT_MAX)) return ConstantSP();
        ConstantSP out = Util::createConstant(vt);
        if (vt == DT_FLOAT) out->setFloat(static_cast<float>(d)); else out->setDouble(d);
        return out;
    }
    if (isIntegral(vt)) {
        // Floating-point and decimal values are refused, so nothing is silently rounded to a whole
        // number.
        if (!(st == DT_BOOL || isIntegral(st))) return ConstantSP();
        if (value->isNull()) return nullValue();
        const long long v = value->getLong();
        if (!fitsType(v, vt)) return ConstantSP();
        ConstantSP out = Util::createConstant(vt);
        out->setLong(v);  // fits the value type, so it is stored unchanged
        return out;
    }
    if (isLiteral(vt)) {
        if (!isLiteral(st)) return ConstantSP();
        ConstantSP out = Util::createConstant(vt);
        out->setString(value->getString());
        return out;
    }
    if (isDecimal(vt)) {
        int128 raw;
        if (isDecimal(st)) {
            if (value->isNull()) return nullValue();
            try {
                // Throws when the value does not fit at this scale; the catch turns that into a
                // refusal.
                raw = value->getDecimal128(valueScale_);
            } catch (const std::exception&) {
                return ConstantSP();  // overflow at the value scale
            }
        } else if (isIntegral(st)) {
            if (value->isNull()) return nullValue();
            const int128 v = value->getLong();
            int128 p = 1;
            for (int i = 0; i < valueScale_; ++i) p *= 10;
            // Largest whole number that survives the multiplication by p. At scale 38 it is 1, so
            // 2 is refused.
            const int128 limit = static_cast<int128>(~static_cast<unsigned __int128>(0) >> 1) / p;
            if (v > limit || -v > limit) return ConstantSP();
            raw = v * p;
        } else {
            return ConstantSP();
        }
        // Fitting 128 bits is not enough: 30000000 at scale 2 is raw 3000000000, too large for
        // DECIMAL32.
        if (!fitsType(raw, vt)) return ConstantSP();
        ConstantSP out = Util::createConstant(vt, valueScale_);
        out->setDecimalRaw(raw);
        return out;
    }
    return ConstantSP();  // BOOL, temporal and 16-byte values take their own type only
}

// Creating the lock is itself unguarded, so this must run before other threads share the
// dictionary. Calling it again keeps the existing lock.
void Dictionary::makeSynchronized() {
    boxAll();
    if (!lock_) lock_.reset(new Lock());
}

Dictionary::Access::Access(Lock* lock) : lock_(lock) {
    if (!lock_) return;
    for (;;) {
        lock_->entries.lock();
        // The thread that runs the whole update passes, so its own calls go on working inside it.
        if (!lock_->updating || lock_->whole.heldByThisThread()) return;
        // Released before waiting: the updating thread needs entries for its own operations and
        // would otherwise never finish.
        lock_->entries.unlock();
        // Another thread's whole update is under way: waits for its end.
        lock_->whole.lock();
        // whole is taken only to wait and is given back at once. The loop then tests again, as
        // another update may have begun meanwhile.
        lock_->whole.unlock();
    }
}

Dictionary::Access::~Access() {
    if (lock_) lock_->entries.unlock();
}

Dictionary::WholeUpdate::WholeUpdate(Lock* lock) : lock_(lock) {
    if (!lock_) return;
    // whole is taken before entries; taking entries waits for an operation already under way to
    // finish.
    lock_->whole.lock();
    LockGuard<Mutex> entries(&lock_->entries);
    // A nested update on the same thread finds updating set, so only the outermost one clears it.
    outer_ = !lock_->updating;
    lock_->updating = true;
}

Dictionary::WholeUpdate::~WholeUpdate() {
    if (!lock_) return;
    if (outer_) {
        // The flag is cleared under entries, where Access reads it, and before whole is released,
        // so waiting threads find the update finished.
        LockGuard<Mutex> entries(&lock_->entries);
        lock_->updating = false;
    }
    lock_->whole.unlock();
}

void Dictionary::clear() {
    Access guard(lock_.get());
    // Must precede the clearing, since it lists the keys from the store.
    witnessKeys();
    store_.clear();
    numbers_.clear();
    unboxed_ = 0;
    ++version_;
    ++keysVersion_;
}

ConstantSP Dictionary::keys() const {
    Access guard(lock_.get());
    return store_.keys();
}

// Created on first request and shared by later callers until the keys change.
ObjectPtr<Dictionary::KeysWitness> Dictionary::keysWitness() const {
    Access guard(lock_.get());
    if (!keysWitness_) keysWitness_ = ObjectPtr<KeysWitness>(new KeysWitness());
    return keysWitness_;
}

// Gives the keys as they were when the witness was taken: the saved list after a change, the
// current keys if none has happened.
ConstantSP Dictionary::keysWitnessed(const KeysWitness& witness) const {
    Access guard(lock_.get());
    return witness.keysBefore ? witness.keysBefore : store_.keys();
}

void Dictionary::witnessKeys() {
    if (!keysWitness_) return;
    keysWitness_->keysBefore = store_.keys();
    // Detached after one use, so a later change cannot overwrite the saved list; the next request
    // gets a fresh witness.
    keysWitness_ = nullptr;
}

bool Dictionary::set(const ConstantSP& key, const ConstantSP& value) {
    if (!key) return false;
    Access guard(lock_.get());
    if (key->isScalar()) {
        detail::KeyStore::Key k;
        if (!store_.encode(*key, k)) return false;
        ConstantSP stored = toStored(value);
        // The value is settled before the key is inserted, so a refusal never leaves a key without
        // a value.
        if (!stored) return false;
        // Overwriting an existing key leaves the keys alone, so the witness is spent only when
        // this key is new.
        if (keysWitness_ && store_.find(k) < 0) witnessKeys();
        bool added;
        const INDEX slot = store_.insert(std::move(k), added);
        ConstantSP& cell = store_.value(slot);
        // An empty cell under an existing key held an unboxed number that is now replaced. A new
        // slot is empty too, hence the test of added.
        if (!cell && !added && unboxed_ > 0) --unboxed_;
        cell = std::move(stored);
        ++version_;
        if (added) ++keysVersion_;
        return true;
    }
    // Bulk: a vector of keys with a vector of values, checked whole before any is stored.
    if (!value || !(value->isVector() || value->isPair()) || value->size() != key->size()) return false;
    detail::KeyStore::Batch keys;
    if (!store_.encodeAll(*key, keys)) return false;
    const INDEX n = keys.size();
    // Converted aside first, so one unusable value at the end still leaves the dictionary
    // untouched.
    std::vector<ConstantSP> stored(n);
    // Nothing is stored yet: an interrupted run may stop here.
    const BlockChecks checks;
    for (INDEX i = 0; i < n; ++i) {
        if (i % INTERRUPT_BLOCK == 0) checks.check();
        stored[i] = toStored(value->get(i));
        if (!stored[i]) return false;
    }
    witnessKeys();
    // A dictionary empty before (one dict() makes) may stop while it fills:
    // emptied again, it is as it was.
    const bool wasEmpty = store_.size() == 0;
    Interrupt* const interrupt = currentInterrupt();
    store_.reserve(store_.size() + n);
    std::vector<INDEX> slots(static_cast<size_t>(std::min<INDEX>(n, INTERRUPT_BLOCK)));
    for (INDEX start = 0; start < n; start += INTERRUPT_BLOCK) {
        // Allowed only when it began empty: clearing then restores the former state, whereas
        // overwritten values could not be brought back.
        if (wasEmpty && interrupt && interrupt->raised()) {
            store_.clear();
            interrupt->fail();
        }
        const INDEX end = static_cast<INDEX>(std::min<long long>(n, start + INTERRUPT_BLOCK));
        // Slots from this number on are created by the current block.
        const INDEX before = store_.slotCount();
        store_.insertAll(keys, start, end, slots.data());
        for (INDEX i = start; i < end; ++i) {
            const INDEX slot = slots[i - start];
            ConstantSP& cell = store_.value(slot);
            // A slot held before and empty held an unboxed number.
            if (!cell && slot < before && unboxed_ > 0) --unboxed_;
            // If two keys of the batch share a slot, the later value wins. With before at 3, an
            // empty slot 2 held an unboxed number, while an empty slot 5 is simply new.
            cell = std::move(stored[i]);
        }
    }
    ++version_;
    ++keysVersion_;
    return true;
}

// Pairs values with the live slots in slot order. Surplus values are ignored, and with two values
// for three keys the third keeps its own. The keys do not change, so keysVersion_ stays.
bool Dictionary::setValuesInKeyOrder(const std::vector<ConstantSP>& values) {
    Access guard(lock_.get());
    const size_t n = std::min(values.size(), static_cast<size_t>(store_.size()));
    std::vector<ConstantSP> stored(n);
    for (size_t i = 0; i < n; ++i) {
        stored[i] = toStored(values[i]);
        if (!stored[i]) return false;
    }
    size_t i = 0;
    for (INDEX s = 0, slots = store_.slotCount(); s < slots && i < n; ++s) {
        if (!store_.isLive(s)) continue;
        ConstantSP& cell = store_.value(s);
        if (!cell && unboxed_ > 0) --unboxed_;
        cell = std::move(stored[i++]);
    }
    ++version_;
    return true;
}

ConstantSP Dictionary::get(const ConstantSP& key) const {
    if (!key || !key->isScalar()) throw RuntimeException("A dictionary key must be a scalar.");
    Access guard(lock_.get());
    const INDEX slot = store_.findScalar(*key);
    // A missing key answers null, just as a stored null does; contains tells them apart.
    return slot >= 0 ? entryValue(slot) : nullValue();
}

// Takes no lock itself. A slot number must not be kept across a removal, which may compact the
// slots.
INDEX Dictionary::entrySlotOf(const Constant& key) const { return store_.findScalar(key); }

bool Dictionary::setEntryValue(INDEX slot, const ConstantSP& value) {
    Access guard(lock_.get());
    // A slot remembered from earlier may be out of range or dead by now, so it is tested again.
    if (slot < 0 || slot >= store_.slotCount() || !store_.isLive(slot)) return false;
    ConstantSP stored = toStored(value);
    if (!stored) return false;
    ConstantSP& cell = store_.value(slot);
    if (!cell && unboxed_ > 0) --unboxed_;
    cell = std::move(stored);
    ++version_;
    return true;
}

bool Dictionary::contains(const ConstantSP& key) const {
    Access guard(lock_.get());
    return store_.contains(key);
}

bool Dictionary::remove(const ConstantSP& key) {
    Access guard(lock_.get());
    // Removal may compact the slots, which the unboxed numbers do not follow.
    boxAll();
    witnessKeys();
    const bool removed = store_.eraseAll(key);
    // The versions move only if something was removed, although the witness is detached either
    // way.
    if (removed) {
        ++version_;
        ++keysVersion_;
    }
    return removed;
}

ConstantSP Dictionary::values() const {
    Access guard(lock_.get());
    // The loops below read the cells directly and would meet empty ones for unboxed numbers.
    boxAll();
    const INDEX n = store_.size();
    const INDEX slots = store_.slotCount();
    const DATA_TYPE vt = getType();
    if (vt == DT_ANY) {
        // Sized in advance and filled by index; the typed vector further down starts empty with
        // room for n and grows by append.
        VectorSP vec = Util::createVector(DT_ANY, n, n);
        if (!vec) throw RuntimeException("Can't create the vector of dictionary values.");
        for (INDEX s = 0, i = 0; s < slots; ++s)
            if (store_.isLive(s)) vec->set(i++, store_.value(s));
        return vec;
    }
    VectorSP vec = Util::createVector(vt, 0, n, true, valueScale_);
    if (!vec) throw RuntimeException("Can't create the vector of dictionary values.");
    for (INDEX s = 0; s < slots; ++s) {
        if (store_.isLive(s) && !vec->append(store_.value(s)))
            throw RuntimeException("Can't build the vector of " + Util::getDataTypeString(vt) + " values.");
    }
    return vec;
}

ConstantSP Dictionary::getValue() const {
    Access guard(lock_.get());
    Dictionary* copy = new Dictionary(*this);
    // A copy of a synchronized dictionary is synchronized as well, with a lock of its own.
    if (lock_) copy->makeSynchronized();
    return ConstantSP(copy);
}

std::string Dictionary::getString() const {
    Access guard(lock_.get());
    boxAll();
    std::string text;
    // keys() enters Access again on this thread, so the entries lock must allow nested locking.
    // Position i advances only on live slots, to stay in step with this list.
    ConstantSP k = keys();
    const INDEX slots = store_.slotCount();
    for (INDEX s = 0, i = 0; s < slots; ++s) {
        if (!store_.isLive(s)) continue;
        text += k->getString(i++);
        text += "->";
        const ConstantSP& v = store_.value(s);
        // Tested before going a level deeper, so nesting beyond the limit prints a placeholder
        // instead of recursing further.
        if (TextDepth::elided()) {
            text += ELIDED_TEXT;
            text += '\n';
            continue;
        }
        // Lives until the end of this pass, so text made inside v counts as one level deeper.
        TextDepth level;
        try {
            text += v->getString();
        } catch (const std::exception&) {
            // A value that cannot be printed shows the name of its form, and the remaining entries
            // are still written.
            text += Util::getDataFormString(v->getForm());
        }
        text += '\n';
    }
    return text;
}

// The iterator is given the smart pointer and not a bare this, so it can share ownership of the
// dictionary.
ConstantSP Dictionary::getIterator(const ConstantSP& self) const { return ConstantSP(new Iterator(self)); }

}  // namespace krv
