// The reactive state engine's cumulative order statistics and value sets:
// the median and percentiles (cummed, cumpercentile) and ranks (cumrank)
// from an order-statistics tree of each key's values (logarithmic work a
// row), the count of distinct values (cumnunique) from one hash set of
// (key, value), and the first and last value that is not null or not a
// given value (cumfirstNot, cumlastNot), one value a key. A batch's undo
// takes its values back out of the trees and sets, last row first.
#include <cstring>
#include <type_traits>
#include <unordered_set>

#include "krv/util.h"
#include "krv/vector.h"
#include "lib/cumulative_state.h"
#include "lib/decimal_folds.h"
#include "lib/script_lib.h"
#include "script/script_eval.h"
#include "stream/reactive_state_cumulative.h"
#include "vector/decimal_keys.h"

namespace krv {
namespace reactive {
namespace {

using lib::Doubles;
using lib::state_iterate::Recursion;

// Treaps of values with their counts, one a key, their nodes in one arena:
// each node holds a distinct value, how many times it was added, and the
// sizes of its subtree (values and nodes), so counts below a value, the
// k-th value and distinct counts take one walk from the root. Values
// compare as numbers, -0.0 equal to 0.0 and NaN above all others.
template <class T>
class OrderTrees {
public:
    static constexpr int NONE = -1;

    void insert(int& root, T v) { root = insertAt(root, v); }
    // Takes back one v that was added.
    void erase(int& root, T v) { root = eraseAt(root, v); }

    // The values below v and those equal to it.
    void countBelow(int root, T v, INDEX& below, INDEX& equal) const {
        below = equal = 0;
        for (int t = root; t != NONE;) {
            const Node& n = nodes_[static_cast<size_t>(t)];
            if (less(v, n.value)) {
                t = n.left;
            } else if (less(n.value, v)) {
                below += sizeOf(n.left) + n.count;
                t = n.right;
            } else {
                below += sizeOf(n.left);
                equal = n.count;
                return;
            }
        }
    }
    // The distinct values not above v.
    INDEX distinctNotAbove(int root, T v) const {
        INDEX found = 0;
        for (int t = root; t != NONE;) {
            const Node& n = nodes_[static_cast<size_t>(t)];
            if (less(v, n.value)) {
                t = n.left;
            } else {
                found += nodesOf(n.left) + 1;
                if (!less(n.value, v)) return found;
                t = n.right;
            }
        }
        return found;
    }
    INDEX distinct(int root) const { return nodesOf(root); }
    // The k-th smallest value (from 0; k below the tree's size).
    T nth(int root, INDEX k) const {
        int t = root;
        for (;;) {
            const Node& n = nodes_[static_cast<size_t>(t)];
            const INDEX left = sizeOf(n.left);
            if (k < left) {
                t = n.left;
            } else if (k < left + n.count) {
                return n.value;
            } else {
                k -= left + n.count;
                t = n.right;
            }
        }
    }
    size_t memoryBytes() const { return nodes_.capacity() * sizeof(Node) + free_.capacity() * sizeof(int); }

private:
    struct Node {
        T value;
        int left, right;
        unsigned priority;
        INDEX count, size, nodes;  // this value's; the subtree's values and nodes
    };

    static bool less(T a, T b) {
        if constexpr (std::is_floating_point<T>::value) return a < b || (b != b && a == a);
        else return a < b;
    }
    INDEX sizeOf(int t) const { return t == NONE ? 0 : nodes_[static_cast<size_t>(t)].size; }
    INDEX nodesOf(int t) const { return t == NONE ? 0 : nodes_[static_cast<size_t>(t)].nodes; }
    void pull(int t) {
        Node& n = nodes_[static_cast<size_t>(t)];
        n.size = n.count + sizeOf(n.left) + sizeOf(n.right);
        n.nodes = 1 + nodesOf(n.left) + nodesOf(n.right);
    }
    int make(T v) {
        // xorshift: priorities independent of the values and their order
        seed_ ^= seed_ << 13;
        seed_ ^= seed_ >> 7;
        seed_ ^= seed_ << 17;
        const Node fresh{v, NONE, NONE, static_cast<unsigned>(seed_ >> 32), 1, 1, 1};
        if (!free_.empty()) {
            const int t = free_.back();
            free_.pop_back();
            nodes_[static_cast<size_t>(t)] = fresh;
            return t;
        }
        nodes_.push_back(fresh);
        return static_cast<int>(nodes_.size() - 1);
    }
    int rotateRight(int t) {
        const int l = nodes_[static_cast<size_t>(t)].left;
        nodes_[static_cast<size_t>(t)].left = nodes_[static_cast<size_t>(l)].right;
        nodes_[static_cast<size_t>(l)].right = t;
        pull(t);
        return l;
    }
    int rotateLeft(int t) {
        const int r = nodes_[static_cast<size_t>(t)].right;
        nodes_[static_cast<size_t>(t)].right = nodes_[static_cast<size_t>(r)].left;
        nodes_[static_cast<size_t>(r)].left = t;
        pull(t);
        return r;
    }
    // The subtree at t with v added; its new root. (The arena may move under
    // the recursion: nodes are reached by index only.)
    int insertAt(int t, T v) {
        if (t == NONE) return make(v);
        const T here = nodes_[static_cast<size_t>(t)].value;
        if (less(v, here)) {
            const int l = insertAt(nodes_[static_cast<size_t>(t)].left, v);
            nodes_[static_cast<size_t>(t)].left = l;
            if (nodes_[static_cast<size_t>(l)].priority > nodes_[static_cast<size_t>(t)].priority) t = rotateRight(t);
        } else if (less(here, v)) {
            const int r = insertAt(nodes_[static_cast<size_t>(t)].right, v);
            nodes_[static_cast<size_t>(t)].right = r;
            if (nodes_[static_cast<size_t>(r)].priority > nodes_[static_cast<size_t>(t)].priority) t = rotateLeft(t);
        } else {
            ++nodes_[static_cast<size_t>(t)].count;
        }
        pull(t);
        return t;
    }
    int eraseAt(int t, T v) {
        if (t == NONE) return t;
        Node& n = nodes_[static_cast<size_t>(t)];
        if (less(v, n.value)) {
            n.left = eraseAt(n.left, v);
        } else if (less(n.value, v)) {
            n.right = eraseAt(n.right, v);
        } else if (n.count > 1) {
            --n.count;
        } else {
            const int joined = merge(n.left, n.right);
            free_.push_back(t);
            return joined;
        }
        pull(t);
        return t;
    }
    // The treap of a's values and b's (all above a's).
    int merge(int a, int b) {
        if (a == NONE) return b;
        if (b == NONE) return a;
        if (nodes_[static_cast<size_t>(a)].priority > nodes_[static_cast<size_t>(b)].priority) {
            const int r = merge(nodes_[static_cast<size_t>(a)].right, b);
            nodes_[static_cast<size_t>(a)].right = r;
            pull(a);
            return a;
        }
        const int l = merge(a, nodes_[static_cast<size_t>(b)].left);
        nodes_[static_cast<size_t>(b)].left = l;
        pull(b);
        return b;
    }

    std::vector<Node> nodes_;
    std::vector<int> free_;
    unsigned long long seed_ = 0x9E3779B97F4A7C15ull;
};

// The roots of the keys' trees, grown with the keys.
inline void growRoots(std::vector<int>& roots, int keys) {
    if (roots.size() < static_cast<size_t>(keys)) roots.resize(static_cast<size_t>(keys), -1);
}

// cummed, cumpercentile: order statistics k and k + 1 of the key's values.
// A null row repeats the key's last result.
class QuantileNode : public Recursion {
public:
    QuantileNode(const char* name, double q, lib::cum::Interpolation how) : name_(name), q_(q), how_(how) {}

    ConstantSP apply(Heap*, const std::vector<ConstantSP>& rows, const int* keys, INDEX n, int keyCount) override {
        states_.begin(keyCount);
        growRoots(roots_, keyCount);
        added_.clear();
        Doubles x(rows[0], name_);
        double* o;
        VectorSP out = lib::doubleVector(n, o);
        for (INDEX r = 0; r < n; ++r) {
            const int k = keys[r];
            State& s = states_.touch(k);
            const double a = x[r];
            if (a != NULL_DOUBLE) {
                int& root = roots_[static_cast<size_t>(k)];
                trees_.insert(root, a);
                added_.emplace_back(k, a);
                ++s.count;
                INDEX at = 0;
                const double pos = lib::cum::quantilePosition(q_, s.count, at);
                const double lower = trees_.nth(root, at);
                const double upper = at + 1 < s.count ? trees_.nth(root, at + 1) : lower;
                s.result = lib::cum::quantileOf(lower, upper, pos, at, how_);
            }
            o[r] = s.result;
        }
        return out;
    }
    void undo() override {
        for (size_t i = added_.size(); i-- > 0;) trees_.erase(roots_[static_cast<size_t>(added_[i].first)], added_[i].second);
        added_.clear();
        states_.undo();
    }
    size_t memoryBytes() const override {
        return trees_.memoryBytes() + bytesOf(roots_) + states_.memoryBytes() + bytesOf(added_);
    }

private:
    struct State {
        INDEX count = 0;
        double result = NULL_DOUBLE;
    };
    const char* name_;
    double q_;
    lib::cum::Interpolation how_;
    OrderTrees<double> trees_;
    std::vector<int> roots_;
    KeyStates<State> states_;
    std::vector<std::pair<int, double>> added_;  // the last batch's values, for its undo
};

// cumrank: the rank of each value among the key's values so far; decimals
// by their exact units, other numbers as DOUBLE (the batch built-in's order).
class RankNode : public Recursion {
public:
    RankNode(bool ascending, lib::cum::Ties ties, bool percent)
        : ascending_(ascending), ties_(ties), percent_(percent) {}

    ConstantSP apply(Heap*, const std::vector<ConstantSP>& rows, const int* keys, INDEX n, int keyCount) override {
        seen_.begin(keyCount);
        growRoots(roots_, keyCount);
        doublesAdded_.clear();
        unitsAdded_.clear();
        type_.begin();
        const ConstantSP v = type_.conform("cumrank", rows[0]);
        double* o;
        VectorSP out = lib::doubleVector(n, o);
        if (lib::dec::isDecimalSeries(v)) {
            const Vector& vec = static_cast<const Vector&>(*v);
            std::vector<int128> units;
            deckeys::unitsOf(vec, units);
            for (INDEX r = 0; r < n; ++r) {
                if (vec.isNull(r)) {
                    o[r] = NULL_DOUBLE;
                    continue;
                }
                const int128 key = ascending_ ? units[static_cast<size_t>(r)] : -units[static_cast<size_t>(r)];
                o[r] = rank(units_, unitsAdded_, keys[r], key);
            }
            return out;
        }
        lib::cum::requireVector(v, "cumrank");
        Doubles x(v, "cumrank");
        for (INDEX r = 0; r < n; ++r) {
            if (x[r] == NULL_DOUBLE) {
                o[r] = NULL_DOUBLE;
                continue;
            }
            o[r] = rank(doubles_, doublesAdded_, keys[r], ascending_ ? x[r] : -x[r]);
        }
        return out;
    }
    void undo() override {
        for (size_t i = doublesAdded_.size(); i-- > 0;)
            doubles_.erase(roots_[static_cast<size_t>(doublesAdded_[i].first)], doublesAdded_[i].second);
        for (size_t i = unitsAdded_.size(); i-- > 0;)
            units_.erase(roots_[static_cast<size_t>(unitsAdded_[i].first)], unitsAdded_[i].second);
        doublesAdded_.clear();
        unitsAdded_.clear();
        seen_.undo();
        type_.undo();
    }
    size_t memoryBytes() const override {
        return doubles_.memoryBytes() + units_.memoryBytes() + bytesOf(roots_) + seen_.memoryBytes() +
               bytesOf(doublesAdded_) + bytesOf(unitsAdded_);
    }

private:
    // The rank of `key` (negated when descending) among key k's values,
    // counted before it joins them.
    template <class T>
    double rank(OrderTrees<T>& trees, std::vector<std::pair<int, T>>& added, int k, T key) {
        int& root = roots_[static_cast<size_t>(k)];
        INDEX below = 0, equal = 0;
        trees.countBelow(root, key, below, equal);
        trees.insert(root, key);
        added.emplace_back(k, key);
        const INDEX seen = ++seen_.touch(k);
        if (ties_ == lib::cum::Ties::Dense) {
            const double r = static_cast<double>(trees.distinctNotAbove(root, key));
            return percent_ ? r / static_cast<double>(trees.distinct(root)) : r;
        }
        const double r = lib::cum::rankOf(below, equal, ties_);
        return percent_ ? r / static_cast<double>(seen) : r;
    }

    bool ascending_;
    lib::cum::Ties ties_;
    bool percent_;
    FixedType type_;
    OrderTrees<double> doubles_;
    OrderTrees<int128> units_;
    std::vector<int> roots_;
    KeyStates<INDEX> seen_;  // the key's non-null values
    std::vector<std::pair<int, double>> doublesAdded_;
    std::vector<std::pair<int, int128>> unitsAdded_;
};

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
    void undo() override {
        for (size_t i = added_.size(); i-- > 0;) set_.erase(added_[i].key, added_[i].lo, added_[i].hi);
        for (size_t i = texts_.size(); i-- > 0;) textSet_.erase(texts_[i]);
        added_.clear();
        texts_.clear();
        counts_.undo();
        type_.undo();
    }
    size_t memoryBytes() const override {
        size_t bytes = set_.memoryBytes() + counts_.memoryBytes() + bytesOf(added_) + bytesOf(texts_);
        for (const std::string& t : textSet_) bytes += sizeof(t) + t.capacity() + 2 * sizeof(void*);
        return bytes + textSet_.bucket_count() * sizeof(void*);
    }

private:
    struct Added {
        int key;
        unsigned long long lo, hi;
    };
    FixedType type_;
    KeyStates<int> counts_;
    KeyedValueSet set_;
    std::unordered_set<std::string> textSet_;
    std::vector<Added> added_;       // the last batch's new pairs, for its undo
    std::vector<std::string> texts_;  // the same for texts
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
    void undo() override {
        doubles_.undo();
        longs_.undo();
        values_.undo();
        type_.undo();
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

std::unique_ptr<Recursion> makeCumulativeOrderState(const std::string& f, const std::vector<ConstantSP>& args) {
    using namespace lib::cum;
    if (f == "cummed") return std::make_unique<QuantileNode>("cummed", 0.5, Interpolation::Linear);
    if (f == "cumpercentile") {
        const char* name = "cumpercentile";
        const ConstantSP p = args.size() > 1 ? args[1] : ConstantSP();
        if (!p || !p->isScalar() || !lib::isNumeric(*p) || p->isNull() || !(p->getDouble() >= 0 && p->getDouble() <= 100)) {
            throw RuntimeException(std::string(name) + ": the percent must be a number between 0 and 100.");
        }
        const Interpolation how = interpolationOf(textArgument(args, 2, "linear", name, "the interpolation"), name);
        return std::make_unique<QuantileNode>(name, p->getDouble() / 100.0, how);
    }
    if (f == "cumrank") {
        const bool ascending = boolArgument(args, 1, true, "cumrank", "ascending");
        const Ties ties = tiesOf(textArgument(args, 2, "average", "cumrank", "the ties method"));
        const bool percent = boolArgument(args, 3, false, "cumrank", "percent");
        return std::make_unique<RankNode>(ascending, ties, percent);
    }
    if (f == "cumnunique") return std::make_unique<DistinctNode>();
    if (f == "cumfirstNot" || f == "cumlastNot") {
        const bool first = f == "cumfirstNot";
        const char* name = first ? "cumfirstNot" : "cumlastNot";
        ConstantSP k = absent(args, 1) ? ConstantSP() : args[1];
        if (k && !k->isScalar()) throw RuntimeException(std::string(name) + ": the value to skip must be a scalar.");
        return std::make_unique<EdgeNotNode>(name, first, k);
    }
    return nullptr;
}

}  // namespace reactive
}  // namespace krv
