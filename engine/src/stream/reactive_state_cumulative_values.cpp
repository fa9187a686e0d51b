// The reactive state engine's cumulative value sets: the count of distinct
// values (cumnunique) from one hash set of (key, value), and the first and
// last value that is not null or not a given value (cumfirstNot,
// cumlastNot), one value a key. A batch's undo takes its values back out of
// the set, last row first.
#include <cstring>
#include <unordered_set>

#include "krv/util.h"
#include "krv/vector.h"
#include "lib/cumulative_state.h"
#include "lib/decimal_folds.h"
#include "lib/script_lib.h"
#include "stream/reactive_state_cumulative.h"
#include "vector/decimal_keys.h"

namespace krv {
namespace reactive {
namespace {

using lib::Doubles;
using lib::state_iterate::Recursion;

// A hash set of (key, 128-bit value) in open addressing, for the distinct
// values of all keys at once; removals (the undo of a batch) shift the
// later entries of their run back.
class KeyedValueSet {
public:
    KeyedValueSet() : slots_(16) {}
    // True when the pair was not in the set.
    bool insert(int key, unsigned long long lo, unsigned long long hi) {
        if (2 * (size_ + 1) > slots_.size()) grow();
        size_t i = home(key, lo, hi);
        for (; slots_[i].key >= 0; i = (i + 1) & mask()) {
            const Entry& e = slots_[i];
            if (e.key == key && e.lo == lo && e.hi == hi) return false;
        }
        slots_[i] = Entry{lo, hi, key};
        ++size_;
        return true;
    }
    void erase(int key, unsigned long long lo, unsigned long long hi) {
        size_t i = home(key, lo, hi);
        for (;; i = (i + 1) & mask()) {
            const Entry& e = slots_[i];
            if (e.key < 0) return;
            if (e.key == key && e.lo == lo && e.hi == hi) break;
        }
        --size_;
        for (size_t j = i;;) {
            slots_[i].key = -1;
            for (;;) {
                j = (j + 1) & mask();
                if (slots_[j].key < 0) return;
                const size_t h = home(slots_[j].key, slots_[j].lo, slots_[j].hi);
                // The entry at j may fill the hole at i unless its home lies
                // cyclically in (i, j].
                const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
                if (!stays) break;
            }
            slots_[i] = slots_[j];
            i = j;
        }
    }
    size_t memoryBytes() const { return slots_.capacity() * sizeof(Entry); }
    size_t slotCount() const { return slots_.size(); }
    // Back to `slots` slots once the values added since are taken out again
    // (a refused batch's): the room they took goes.
    void shrinkTo(size_t slots) {
        if (slots_.size() <= slots) return;
        std::vector<Entry> old(slots);
        old.swap(slots_);
        size_ = 0;
        for (const Entry& e : old) {
            if (e.key >= 0) insert(e.key, e.lo, e.hi);
        }
    }

private:
    struct Entry {
        unsigned long long lo = 0, hi = 0;
        int key = -1;  // -1: empty
    };
    size_t mask() const { return slots_.size() - 1; }
    size_t home(int key, unsigned long long lo, unsigned long long hi) const {
        unsigned long long h = lo * 0x9E3779B97F4A7C15ull ^ (hi + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full ^
                               static_cast<unsigned long long>(static_cast<unsigned>(key)) * 0x165667B19E3779F9ull;
        h ^= h >> 29;
        h *= 0xBF58476D1CE4E5B9ull;
        h ^= h >> 32;
        return static_cast<size_t>(h) & mask();
    }
    void grow() {
        std::vector<Entry> old(slots_.size() * 2);
        old.swap(slots_);
        size_ = 0;
        for (const Entry& e : old) {
            if (e.key >= 0) insert(e.key, e.lo, e.hi);
        }
    }
    std::vector<Entry> slots_;
    size_t size_ = 0;
};

// cumnunique: the count of distinct non-null values the key has seen.
// Floating values by their bits (-0.0 as 0.0), decimals by their exact
// units, whole and temporal values as LONG, texts by their text.
class DistinctNode : public Recursion {
public:
    ConstantSP apply(Heap*, const std::vector<ConstantSP>& rows, const int* keys, INDEX n, int keyCount) override {
        const char* name = "cumnunique";
        counts_.begin(keyCount);
        added_.clear();
        texts_.clear();
        slotsBefore_ = set_.slotCount();
        textBucketsBefore_ = textSet_.bucket_count();
        type_.begin();
        const ConstantSP v = type_.conform(name, rows[0]);
        VectorSP out = Util::createVector(DT_INT, n);
        int* o = static_cast<int*>(out->getDataArray());
        const Vector& vec = static_cast<const Vector&>(*v);
        const DATA_CATEGORY cat = v->getCategory();
        auto add = [&](INDEX r, unsigned long long lo, unsigned long long hi) {
            int& count = counts_.touch(keys[r]);
            if (set_.insert(keys[r], lo, hi)) {
                added_.push_back(Added{keys[r], lo, hi});
                ++count;
            }
            o[r] = count;
        };
        if (lib::dec::isDecimalSeries(v)) {
            std::vector<int128> units;
            deckeys::unitsOf(vec, units);
            for (INDEX r = 0; r < n; ++r) {
                if (vec.isNull(r)) {
                    o[r] = counts_.touch(keys[r]);
                    continue;
                }
                const auto u = static_cast<unsigned __int128>(units[static_cast<size_t>(r)]);
                add(r, static_cast<unsigned long long>(u), static_cast<unsigned long long>(u >> 64));
            }
        } else if (cat == FLOATING || cat == DENARY) {
            Doubles x(v, name);
            for (INDEX r = 0; r < n; ++r) {
                double a = x[r];
                if (a == NULL_DOUBLE) {
                    o[r] = counts_.touch(keys[r]);
                    continue;
                }
                if (a == 0) a = 0;  // -0.0 and 0.0 are one value
                unsigned long long bits;
                std::memcpy(&bits, &a, sizeof bits);
                add(r, bits, 0);
            }
        } else if (cat == INTEGRAL || cat == LOGICAL || cat == TEMPORAL) {
            std::vector<long long> x = longsOf(v);
            for (INDEX r = 0; r < n; ++r) {
                if (x[static_cast<size_t>(r)] == NULL_LONG) o[r] = counts_.touch(keys[r]);
                else add(r, static_cast<unsigned long long>(x[static_cast<size_t>(r)]), 0);
            }
        } else if (cat == LITERAL) {
            std::string text;
            for (INDEX r = 0; r < n; ++r) {
                int& count = counts_.touch(keys[r]);
                text = vec.getString(r);
                if (!text.empty()) {
                    // The key's id before the text: one set serves all keys.
                    std::string entry(reinterpret_cast<const char*>(&keys[r]), sizeof(int));
                    entry += text;
                    if (texts_.size() == texts_.capacity()) texts_.reserve(std::max<size_t>(16, 2 * texts_.size()));
                    if (textSet_.insert(entry).second) {
                        textBytes_ += bytesOfText(entry);
                        texts_.push_back(std::move(entry));
                        ++count;
                    }
                }
                o[r] = count;
            }
        } else {
            throw RuntimeException(std::string(name) + ": the argument must be a numeric, temporal or text vector.");
        }
        return out;
    }
    void dropKeys(int keyCount) override { counts_.dropKeys(keyCount); }
    void undo() override {
        for (size_t i = added_.size(); i-- > 0;) set_.erase(added_[i].key, added_[i].lo, added_[i].hi);
        for (size_t i = texts_.size(); i-- > 0;) {
            textSet_.erase(texts_[i]);
            textBytes_ -= bytesOfText(texts_[i]);
        }
        // Only a refused batch is undone: its logs go with it.
        decltype(added_)().swap(added_);
        decltype(texts_)().swap(texts_);
        set_.shrinkTo(slotsBefore_);
        if (textSet_.bucket_count() != textBucketsBefore_) textSet_.rehash(textBucketsBefore_);
        counts_.undo();
        type_.undo();
    }
    size_t memoryBytes() const override {
        return set_.memoryBytes() + counts_.memoryBytes() + bytesOf(added_) + bytesOf(texts_) + textBytes_ +
               textSet_.bucket_count() * sizeof(void*);
    }

private:
    // What a text held in the set takes: its string, its characters beyond
    // the string's own room, and the set's node.
    static size_t bytesOfText(const std::string& t) {
        return sizeof(std::string) + (t.size() > 15 ? t.size() + 1 : 0) + 2 * sizeof(void*);
    }
    struct Added {
        int key;
        unsigned long long lo, hi;
    };
    FixedType type_;
    KeyStates<int> counts_;
    KeyedValueSet set_;
    std::unordered_set<std::string> textSet_;
    size_t textBytes_ = 0;  // of the texts in textSet_
    std::vector<Added> added_;       // the last batch's new pairs, for its undo
    std::vector<std::string> texts_;  // the same for texts
    size_t slotsBefore_ = 0, textBucketsBefore_ = 0;  // the sets' room before it
};

// cumfirstNot, cumlastNot: the first (or last) value up to each row that is
// not null and, when `skip` is given, not equal to it; null before any.
// DOUBLE and whole or temporal values are kept as numbers; other types (a
// FLOAT, a decimal, a text, ...) as the value itself, in the input's type.
class EdgeNotNode : public Recursion {
public:
    EdgeNotNode(const char* name, bool first, ConstantSP skip) : name_(name), first_(first), skip_(std::move(skip)) {}

    ConstantSP apply(Heap*, const std::vector<ConstantSP>& rows, const int* keys, INDEX n, int keyCount) override {
        doubles_.begin(keyCount);
        longs_.begin(keyCount);
        values_.begin(keyCount);
        type_.begin();
        const ConstantSP v = type_.conform(name_, rows[0]);
        const DATA_CATEGORY cat = v->getCategory();
        if (skip_ && !skip_->isNull() && (cat == LITERAL) != (skip_->getCategory() == LITERAL)) {
            throw RuntimeException(std::string(name_) + ": the value to skip must be of the same kind as the values.");
        }
        if (v->getType() == DT_DOUBLE) {
            Doubles x(v, name_);
            const double skip = skip_ ? skip_->getDouble() : NULL_DOUBLE;
            double* o;
            VectorSP out = lib::doubleVector(n, o);
            for (INDEX r = 0; r < n; ++r) {
                double& at = doubles_.touch(keys[r]).at;
                const double a = x[r];
                if (a != NULL_DOUBLE && a != skip && (!first_ || at == NULL_DOUBLE)) at = a;
                o[r] = at;
            }
            return out;
        }
        if (cat == INTEGRAL || cat == LOGICAL || cat == TEMPORAL) {
            const long long skip = skip_ ? skip_->getLong() : NULL_LONG;
            std::vector<long long> x = longsOf(v);
            for (INDEX r = 0; r < n; ++r) {
                long long& at = longs_.touch(keys[r]).at;
                const long long a = x[static_cast<size_t>(r)];
                if (a != NULL_LONG && a != skip && (!first_ || at == NULL_LONG)) at = a;
                x[static_cast<size_t>(r)] = at;
            }
            VectorSP out = Util::createVector(v->getType(), n, 0, true, v->getExtraParamForType());
            if (n > 0) out->setLong(0, n, x.data());
            out->setNullFlag(true);
            return out;
        }
        return values(v, keys, n);
    }
    void dropKeys(int keyCount) override {
        doubles_.dropKeys(keyCount);
        longs_.dropKeys(keyCount);
        values_.dropKeys(keyCount);
    }
    void undo() override {
        doubles_.undo();
        longs_.undo();
        values_.undo();
        type_.undo();
        // Only a refused batch is undone: the scratch sized by it goes with it.
        decltype(keep_)().swap(keep_);
        decltype(from_)().swap(from_);
        decltype(held_)().swap(held_);
        decltype(newKeys_)().swap(newKeys_);
    }
    size_t memoryBytes() const override {
        return doubles_.memoryBytes() + longs_.memoryBytes() + values_.memoryBytes() + bytesOf(keep_) +
               bytesOf(from_) + bytesOf(held_) + bytesOf(newKeys_);
    }

private:
    struct DoubleAt {
        double at = NULL_DOUBLE;
    };
    struct LongAt {
        long long at = NULL_LONG;
    };
    // A key's value from earlier batches (null: none yet), and its row in
    // the batch under way (-1: none).
    struct ValueAt {
        ConstantSP value;
        INDEX row = -1;
    };

    // Rows kept as the batch built-in keeps them.
    void keepRows(const ConstantSP& v, INDEX n) {
        const Vector& vec = static_cast<const Vector&>(*v);
        const DATA_CATEGORY cat = vec.getCategory();
        keep_.assign(static_cast<size_t>(n), 0);
        const ConstantSP& k = skip_;
        if (cat == FLOATING || cat == DENARY) {
            Doubles x(v, name_);
            const double skip = k ? k->getDouble() : NULL_DOUBLE;
            for (INDEX i = 0; i < n; ++i) keep_[static_cast<size_t>(i)] = x[i] != NULL_DOUBLE && x[i] != skip;
            return;
        }
        const std::string skip = k && !k->isNull() ? k->getString() : std::string();
        for (INDEX i = 0; i < n; ++i) {
            const bool null = cat == LITERAL ? vec.getString(i).empty() : vec.isNull(i);
            keep_[static_cast<size_t>(i)] = !null && !(k && vec.getString(i) == skip);
        }
    }

    // Values of any other type: each row takes its key's kept row of this
    // batch, or the value kept from earlier batches.
    ConstantSP values(const ConstantSP& v, const int* keys, INDEX n) {
        const Vector& vec = static_cast<const Vector&>(*v);
        keepRows(v, n);
        from_.assign(static_cast<size_t>(n), NULL_INT);
        held_.clear();
        newKeys_.clear();
        for (INDEX r = 0; r < n; ++r) {
            bool fresh;
            ValueAt& s = values_.touch(keys[r], fresh);
            if (fresh) {
                s.row = -1;
                newKeys_.push_back(keys[r]);
            }
            if (keep_[static_cast<size_t>(r)] && (!first_ || (s.row < 0 && !s.value))) s.row = r;
            if (s.row >= 0) from_[static_cast<size_t>(r)] = s.row;
            else if (s.value) held_.push_back(r);
        }
        VectorSP index = Util::createVector(DT_INT, n);
        if (n > 0) index->setInt(0, n, from_.data());
        index->setNullFlag(true);
        ConstantSP out = vec.get(ConstantSP(index));
        for (INDEX r : held_) {
            if (!out->set(r, values_[keys[r]].value))
                throw RuntimeException(std::string(name_) + ": the values could not be kept.");
        }
        for (int k : newKeys_) {
            ValueAt& s = values_[k];
            if (s.row >= 0) s.value = vec.get(s.row);
            s.row = -1;
        }
        return out;
    }

    const char* name_;
    bool first_;
    ConstantSP skip_;
    FixedType type_;
    KeyStates<DoubleAt> doubles_;
    KeyStates<LongAt> longs_;
    KeyStates<ValueAt> values_;
    std::vector<char> keep_;  // scratch of a batch
    std::vector<int> from_;
    std::vector<INDEX> held_;
    std::vector<int> newKeys_;
};

}  // namespace

std::unique_ptr<Recursion> makeCumulativeValueState(const std::string& f, const std::vector<ConstantSP>& args) {
    using namespace lib::cum;
    if (f == "cumnunique") return std::make_unique<DistinctNode>();
    if (f == "cumfirstNot" || f == "cumlastNot") {
        const bool first = f == "cumfirstNot";
        const char* name = first ? "cumfirstNot" : "cumlastNot";
        ConstantSP k = absent(args, 1) ? ConstantSP() : args[1];
        if (k && !k->isScalar()) throw RuntimeException(std::string(name) + ": the value to skip must be a scalar.");
        return std::make_unique<EdgeNotNode>(name, first, k);
    }
    return makeCumulativeRecursiveState(f, args);
}

}  // namespace reactive
}  // namespace krv
