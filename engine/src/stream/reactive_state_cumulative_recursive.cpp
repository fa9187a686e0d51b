// The reactive state engine's states of functions whose value at a row reads
// all the key's rows before it, kept in a recursive form so that an append
// costs the same however many rows its keys have seen: the exponentially
// weighted statistics (ewmMean, ewmVar, ewmStd, ewmCov, ewmCorr: the batch
// built-ins' own running states, lib/ewm_state.h) and the ranges (topRange,
// lowRange: a monotonic stack of each key's values no later value passed,
// amortised constant work a row).
#include <algorithm>
#include <optional>

#include "krv/util.h"
#include "krv/vector.h"
#include "lib/ewm_state.h"
#include "lib/script_lib.h"
#include "lib/script_lib_cumulative.h"
#include "stream/reactive_state_cumulative.h"
#include "vector/decimal_keys.h"

namespace krv {
namespace reactive {
namespace {

using lib::Doubles;
using lib::state_iterate::Recursion;

// One EWM state per key of one column (`pairs` false) or two; `row(state,
// x, y)` steps it and gives the row's value.
template <class State, class Row>
class EwmNode : public Recursion {
public:
    EwmNode(const char* name, bool pairs, Row row) : name_(name), pairs_(pairs), row_(row) {}

    ConstantSP apply(Heap*, const std::vector<ConstantSP>& rows, const int* keys, INDEX n, int keyCount) override {
        states_.begin(keyCount);
        double* o;
        VectorSP out = lib::doubleVector(n, o);
        if (!pairs_) {
            lib::cum::requireVector(rows[0], name_);
            Doubles x(rows[0], name_);
            for (INDEX r = 0; r < n; ++r) o[r] = row_(states_.touch(keys[r]), x[r], 0.0);
        } else {
            lib::cum::requireVector(rows[0], name_, "first argument");
            lib::cum::requireVector(rows[1], name_, "second argument");
            Doubles x(rows[0], name_, "first argument"), y(rows[1], name_, "second argument");
            for (INDEX r = 0; r < n; ++r) o[r] = row_(states_.touch(keys[r]), x[r], y[r]);
        }
        lib::cum::nullNonFinite(o, n);
        return out;
    }
    void undo() override { states_.undo(); }
    size_t memoryBytes() const override { return states_.memoryBytes(); }

private:
    const char* name_;
    bool pairs_;
    Row row_;
    KeyStates<State> states_;
};

template <class State, class Row>
std::unique_ptr<Recursion> ewmNode(const char* name, bool pairs, Row row) {
    return std::make_unique<EwmNode<State, Row>>(name, pairs, row);
}

// topRange, lowRange: for each row, how many rows right before it hold
// values strictly below (top) or above it; a null stops the count and gives
// null. Each key keeps the stack of its rows whose values no later row has
// passed, and the row of its last null; decimals compare by their exact
// units. A batch's undo puts back what its rows popped, in reverse.
class RangeNode : public Recursion {
public:
    RangeNode(const char* name, bool top) : name_(name), top_(top) {}

    ConstantSP apply(Heap*, const std::vector<ConstantSP>& rows, const int* keys, INDEX n, int keyCount) override {
        log_.clear();
        popped_.clear();
        type_.begin();
        if (keys_.size() < static_cast<size_t>(keyCount)) keys_.resize(static_cast<size_t>(keyCount));
        lib::cum::requireVector(rows[0], name_);
        const ConstantSP values = type_.conform(name_, rows[0]);
        if (!lib::isNumeric(*values) && values->getCategory() != LOGICAL && values->getCategory() != TEMPORAL)
            throw RuntimeException(std::string(name_) + ": X must be numeric.");
        const bool decimal = lib::dec::isDecimalSeries(values);
        std::vector<int128> units;
        if (decimal) deckeys::unitsOf(static_cast<const Vector&>(*values), units);
        std::optional<Doubles> doubles;
        if (!decimal) doubles.emplace(values, name_, "X");
        const double* x = decimal ? nullptr : doubles->data();
        VectorSP out = Util::createVector(DT_INT, n);
        int* o = static_cast<int*>(out->getDataArray());
        for (INDEX r = 0; r < n; ++r) {
            Key& key = keys_[static_cast<size_t>(keys[r])];
            Change change{keys[r], key.barrier, popped_.size(), 0};
            const long long i = key.seen++;
            const bool null = decimal ? units[r] == NULL_INT128_DECIMAL : x[r] == NULL_DOUBLE;
            if (null) {
                popped_.insert(popped_.end(), key.stack.rbegin(), key.stack.rend());  // top first, as popped
                key.stack.clear();
                key.barrier = i;
                o[r] = NULL_INT;
            } else {
                const Entry e{i, decimal ? 0.0 : x[r], decimal ? units[r] : 0};
                while (!key.stack.empty() && passes(key.stack.back(), e, decimal)) {
                    popped_.push_back(key.stack.back());
                    key.stack.pop_back();
                }
                const long long stop = key.stack.empty() ? key.barrier : key.stack.back().row;
                o[r] = static_cast<int>(i - stop - 1);
                key.stack.push_back(e);
                change.pushed = 1;
            }
            log_.push_back(change);
        }
        out->setNullFlag(true);
        return out;
    }
    void undo() override {
        for (size_t c = log_.size(); c-- > 0;) {
            const Change& ch = log_[c];
            Key& key = keys_[static_cast<size_t>(ch.key)];
            --key.seen;
            if (ch.pushed) key.stack.pop_back();
            const size_t end = c + 1 < log_.size() ? log_[c + 1].poppedAt : popped_.size();
            // Popped last-first: put back first-last.
            for (size_t p = end; p-- > ch.poppedAt;) key.stack.push_back(popped_[p]);
            key.barrier = ch.barrier;
        }
        log_.clear();
        popped_.clear();
        type_.undo();
    }
    size_t memoryBytes() const override {
        size_t bytes = keys_.capacity() * sizeof(Key) + log_.capacity() * sizeof(Change) +
                       popped_.capacity() * sizeof(Entry);
        for (const Key& k : keys_) bytes += k.stack.capacity() * sizeof(Entry);
        return bytes;
    }

private:
    struct Entry {
        long long row;
        double value;
        int128 units;
    };
    struct Key {
        std::vector<Entry> stack;
        long long barrier = -1;
        long long seen = 0;
    };
    struct Change {
        int key;
        long long barrier;
        size_t poppedAt;
        int pushed;
    };
    bool passes(const Entry& below, const Entry& e, bool decimal) const {
        if (decimal) return top_ ? below.units < e.units : below.units > e.units;
        return top_ ? below.value < e.value : below.value > e.value;
    }

    const char* name_;
    bool top_;
    FixedType type_;
    std::vector<Key> keys_;
    std::vector<Change> log_;
    std::vector<Entry> popped_;
};

}  // namespace

std::unique_ptr<Recursion> makeCumulativeRecursiveState(const std::string& f, const std::vector<ConstantSP>& args) {
    namespace ewm = lib::ewm;
    if (f == "ewmMean") {
        const ewm::Options opt = ewm::options(args, 1, "ewmMean", false);
        return ewmNode<ewm::Mean>("ewmMean", false, [opt](ewm::Mean& s, double x, double) { return s.step(x, opt); });
    }
    if (f == "ewmVar" || f == "ewmStd") {
        const bool root = f == "ewmStd";
        const char* name = root ? "ewmStd" : "ewmVar";
        const ewm::Options opt = ewm::options(args, 1, name, true);
        return ewmNode<ewm::Cov<true>>(name, false, [opt, root](ewm::Cov<true>& s, double x, double) {
            return ewm::varianceValue(s.step(x, x, opt, opt.bias), root, 0);
        });
    }
    if (f == "ewmCov") {
        const ewm::Options opt = ewm::options(args, 2, "ewmCov", true);
        return ewmNode<ewm::Cov<false>>("ewmCov", true,
                                        [opt](ewm::Cov<false>& s, double x, double y) { return s.step(x, y, opt, opt.bias); });
    }
    if (f == "ewmCorr") {
        const ewm::Options opt = ewm::options(args, 2, "ewmCorr", false);
        return ewmNode<ewm::Corr>("ewmCorr", true, [opt](ewm::Corr& s, double x, double y) { return s.step(x, y, opt); });
    }
    if (f == "topRange") return std::make_unique<RangeNode>("topRange", true);
    if (f == "lowRange") return std::make_unique<RangeNode>("lowRange", false);
    return nullptr;
}

}  // namespace reactive
}  // namespace krv
