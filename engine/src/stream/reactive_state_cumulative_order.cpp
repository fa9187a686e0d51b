// The reactive state engine's cumulative order statistics: the median and
// percentiles (cummed, cumpercentile) and ranks (cumrank) from an
// order-statistics tree of each key's values (logarithmic work a row). A
// batch's undo takes its values back out of the trees, last row first.
#include <algorithm>
#include <type_traits>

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

    // The pool at one moment. Once a batch's values are taken out again
    // (every node it made is free), takeBack gives back the room it took:
    // the pool and its free list are again as they were then.
    struct Mark {
        lib::ArrayMark nodes, free;
    };
    Mark mark() const { return Mark{lib::markOf(nodes_), lib::markOf(free_)}; }
    void takeBack(const Mark& m) {
        const auto made = static_cast<int>(m.nodes.size);
        free_.erase(std::remove_if(free_.begin(), free_.end(), [made](int t) { return t >= made; }), free_.end());
        lib::cutTo(nodes_, m.nodes);
        lib::cutTo(free_, m.free);
    }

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
    lib::growKeys(roots, static_cast<size_t>(keys), -1);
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
        before_ = trees_.mark();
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
    void dropKeys(int keyCount) override {
        cutTo(roots_, keyCount);
        states_.dropKeys(keyCount);
    }
    void undo() override {
        for (size_t i = added_.size(); i-- > 0;) trees_.erase(roots_[static_cast<size_t>(added_[i].first)], added_[i].second);
        decltype(added_)().swap(added_);
        trees_.takeBack(before_);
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
    OrderTrees<double>::Mark before_;            // the pool before it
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
        doublesBefore_ = doubles_.mark();
        unitsBefore_ = units_.mark();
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
    void dropKeys(int keyCount) override {
        cutTo(roots_, keyCount);
        seen_.dropKeys(keyCount);
    }
    void undo() override {
        for (size_t i = doublesAdded_.size(); i-- > 0;)
            doubles_.erase(roots_[static_cast<size_t>(doublesAdded_[i].first)], doublesAdded_[i].second);
        for (size_t i = unitsAdded_.size(); i-- > 0;)
            units_.erase(roots_[static_cast<size_t>(unitsAdded_[i].first)], unitsAdded_[i].second);
        decltype(doublesAdded_)().swap(doublesAdded_);
        decltype(unitsAdded_)().swap(unitsAdded_);
        doubles_.takeBack(doublesBefore_);
        units_.takeBack(unitsBefore_);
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
    OrderTrees<double>::Mark doublesBefore_;  // the pools before the last batch
    OrderTrees<int128>::Mark unitsBefore_;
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
    return makeCumulativeValueState(f, args);
}

}  // namespace reactive
}  // namespace krv
