// The cumulative functions of the reactive state engine beyond the one-column
// folds of its state nodes (cumsum, cumavg, cummax, cummin, cumcount): each
// keeps one state per key, fed the key's rows of each append, and gives the
// values the batch built-in gives over all the key's rows. Their per-row
// arguments are the first one or two; the others (a percent, a ties method,
// a value to skip, ...) are fixed when the engine is created.
// Private to the engine.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "krv/constant.h"
#include "krv/exceptions.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/decimal_folds.h"
#include "lib/script_lib.h"
#include "lib/script_lib_cumulative.h"
#include "lib/state_iterate.h"
#include "stream/reactive_state_internal.h"
#include "stream/reactive_state_nodes.h"

namespace krv {
namespace reactive {

struct CumulativeShape {
    size_t columns;           // the per-row arguments: the first 1 or 2
    size_t minArgs, maxArgs;  // arguments the built-in takes
};

// The shape of a cumulative function kept here, or null.
const CumulativeShape* cumulativeShapeOf(const std::string& name);

// The state of one call of `name`; `args` holds the call's arguments, those
// fixed for the call evaluated, the per-row ones empty. Throws
// RuntimeException for a fixed argument the built-in refuses.
std::unique_ptr<lib::state_iterate::Recursion> makeCumulativeState(const std::string& name,
                                                                   const std::vector<ConstantSP>& args);
// The same for the order statistics (reactive_state_cumulative_order.cpp),
// and the distinct counts and first/last values
// (reactive_state_cumulative_values.cpp); null for other names.
std::unique_ptr<lib::state_iterate::Recursion> makeCumulativeOrderState(const std::string& name,
                                                                        const std::vector<ConstantSP>& args);
std::unique_ptr<lib::state_iterate::Recursion> makeCumulativeValueState(const std::string& name,
                                                                        const std::vector<ConstantSP>& args);
// The same for the exponentially weighted statistics and the ranges
// (reactive_state_cumulative_recursive.cpp).
std::unique_ptr<lib::state_iterate::Recursion> makeCumulativeRecursiveState(const std::string& name,
                                                                            const std::vector<ConstantSP>& args);
// The same for the technical moving averages sma, wma, trima, dema, tema,
// t3, kama, gema, wilder and ma (reactive_state_cumulative_recursive.cpp).
std::unique_ptr<lib::state_iterate::Recursion> makeAverageState(const std::string& name,
                                                                const std::vector<ConstantSP>& args);

// cumsum, cummax and cummin over decimal values (the state nodes of those
// functions hand their decimal batches to it).
enum DecimalFold { DecimalSum, DecimalMax, DecimalMin };
std::unique_ptr<StateNode> makeDecimalCumulativeNode(const char* name, int kind);

// The decimal batches of cumsum, cummax or cummin: their own node, made at
// the first one, and undone only when the last batch was one of them.
class DecimalBatches {
public:
    // The values of a decimal batch, or null for a batch of another type.
    ConstantSP apply(const char* name, int kind, const ConstantSP& input, const int* keys, INDEX n, int keyCount) {
        last_ = false;
        if (!lib::dec::isDecimalSeries(input)) return ConstantSP();
        if (!node_) node_ = makeDecimalCumulativeNode(name, kind);
        last_ = true;
        return node_->apply(input, keys, n, keyCount);
    }
    void undo() {
        if (last_) node_->undo();
        last_ = false;
    }
    void dropKeys(int keyCount) {
        if (node_) node_->dropKeys(keyCount);
    }
    size_t memoryBytes() const { return node_ ? node_->memoryBytes() : 0; }

private:
    std::unique_ptr<StateNode> node_;
    bool last_ = false;
};

// One state per key id, and the undo of the last batch: the states of the
// keys it touched as they were before it, saved at each key's first row.
// A node calls begin first in its apply, before anything that may throw: an
// undo then takes back this batch, never the one before.
template <class State>
class KeyStates {
public:
    // First in each apply: the undo covers this batch only.
    void begin(int keyCount) {
        growTo(states_, keyCount);
        growTo(stamps_, keyCount);
        if (++stamp_ == 0) {
            std::fill(stamps_.begin(), stamps_.end(), 0u);
            stamp_ = 1;
        }
        saved_.clear();
    }
    // Key k's state, to be changed by the batch.
    State& touch(int k) {
        bool first;
        return touch(k, first);
    }
    // The same; `first` tells the batch's first touch of the key.
    State& touch(int k, bool& first) {
        const auto at = static_cast<size_t>(k);
        first = stamps_[at] != stamp_;
        if (first) {
            stamps_[at] = stamp_;
            saved_.emplace_back(k, states_[at]);
        }
        return states_[at];
    }
    State& operator[](int k) { return states_[static_cast<size_t>(k)]; }
    // The touched keys' states as they were before the batch.
    void undo() {
        for (size_t i = saved_.size(); i-- > 0;) states_[static_cast<size_t>(saved_[i].first)] = std::move(saved_[i].second);
        // Only a refused batch is undone: the saves' storage goes with it.
        decltype(saved_)().swap(saved_);
    }
    // After an undo: the keys from id keyCount on are forgotten.
    void dropKeys(int keyCount) {
        cutTo(states_, keyCount);
        cutTo(stamps_, keyCount);
    }
    size_t memoryBytes() const {
        return bytesOf(states_) + bytesOf(stamps_) + saved_.capacity() * sizeof(std::pair<int, State>);
    }

private:
    std::vector<State> states_;
    std::vector<unsigned> stamps_;
    unsigned stamp_ = 0;
    std::vector<std::pair<int, State>> saved_;
};

// A fold of one column (`pairs` false) or of two, whose row gives a DOUBLE:
// `row(state, x, y)` steps the key's state with the row's values and gives
// the row's result.
template <class State, class Row>
class FoldNode : public lib::state_iterate::Recursion {
public:
    // `swap`: the pairs are (second, first), as cumbeta(Y, X) regresses Y on X.
    FoldNode(const char* name, bool pairs, Row row, bool swap = false)
        : name_(name), pairs_(pairs), swap_(swap), row_(row) {}

    ConstantSP apply(Heap*, const std::vector<ConstantSP>& rows, const int* keys, INDEX n, int keyCount) override {
        states_.begin(keyCount);
        double* o;
        VectorSP out = lib::doubleVector(n, o);
        if (!pairs_) {
            lib::cum::requireVector(rows[0], name_);
            lib::Doubles x(rows[0], name_);
            for (INDEX r = 0; r < n; ++r) o[r] = row_(states_.touch(keys[r]), x[r], 0.0);
        } else {
            const ConstantSP& first = rows[swap_ ? 1 : 0];
            const ConstantSP& second = rows[swap_ ? 0 : 1];
            lib::cum::requireVector(first, name_, "first argument");
            lib::cum::requireVector(second, name_, "second argument");
            lib::Doubles x(first, name_, "first argument"), y(second, name_, "second argument");
            for (INDEX r = 0; r < n; ++r) o[r] = row_(states_.touch(keys[r]), x[r], y[r]);
        }
        lib::cum::nullNonFinite(o, n);
        return out;
    }
    void undo() override { states_.undo(); }
    void dropKeys(int keyCount) override { states_.dropKeys(keyCount); }
    size_t memoryBytes() const override { return states_.memoryBytes(); }

private:
    const char* name_;
    bool pairs_, swap_;
    Row row_;
    KeyStates<State> states_;
};

template <class State, class Row>
std::unique_ptr<lib::state_iterate::Recursion> fold(const char* name, bool pairs, Row row, bool swap = false) {
    return std::make_unique<FoldNode<State, Row>>(name, pairs, row, swap);
}

// The type of a call's values, set by its first batch: the state is of that
// type, and later batches are read in it (converted where they differ, as a
// key's kept rows would take them), or refused when they cannot be.
class FixedType {
public:
    // First in each apply, with the states' begin.
    void begin() { here_ = false; }
    // The batch's values in the call's type (set by the first batch);
    // `name` names the function in the error.
    ConstantSP conform(const char* name, const ConstantSP& values) {
        if (!set_) {
            type_ = values->getType();
            extra_ = values->getExtraParamForType();
            set_ = here_ = true;
            return values;
        }
        if (values->getType() == type_ && values->getExtraParamForType() == extra_) return values;
        const INDEX n = values->size();
        VectorSP converted = Util::createVector(type_, 0, n, true, extra_);
        if (!converted || !values->isVector() || !converted->append(values))
            throw RuntimeException(std::string(name) + ": the values change type between appends.");
        return converted;
    }
    // Takes back a type the last batch set: the next batch sets it afresh.
    void undo() {
        if (here_) set_ = false;
        here_ = false;
    }

private:
    bool set_ = false, here_ = false;
    DATA_TYPE type_ = DT_VOID;
    int extra_ = 0;
};

}  // namespace reactive
}  // namespace krv
