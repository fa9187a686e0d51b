// Recursions of a function over the series' own earlier outputs:
// genericStateIterate (a window of the last outputs), genericTStateIterate
// (the outputs inside a window of time) and conditionalIterate (a given value
// where a condition holds, else a function of the outputs so far). Each call
// is a Recursion (lib/state_iterate.h) that keeps its state by key, so the
// reactive state engine continues it append after append.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "krv/exceptions.h"
#include "krv/function_def.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/script_lib.h"
#include "lib/script_lib_higher_order.h"
#include "lib/script_lib_timewindow.h"
#include "lib/state_iterate.h"
#include "lib/key_arrays.h"
#include "lib/touched_keys.h"
#include "lib/window_state.h"
#include "krv/builtin_registry.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace state_iterate {
namespace {

using higher_order::collect;
using higher_order::functionArgument;

// The window of previous outputs as one vector: of their type when they
// share one, LONG or DOUBLE when they are integers and floating values of
// several types, else as collect() makes it.
template <class Values>
ConstantSP windowVector(const Values& state, std::vector<ConstantSP>& scratch) {
    DATA_TYPE type = state.front()->getType();
    bool shared = true, numeric = true, floating = false;
    for (const ConstantSP& value : state) {
        if (!value->isScalar()) shared = numeric = false;
        if (value->getType() != type) shared = false;
        const DATA_CATEGORY c = value->getCategory();
        if (c == FLOATING) floating = true;
        if (c != INTEGRAL && c != FLOATING) numeric = false;
    }
    if (!shared && numeric) type = floating ? DT_DOUBLE : DT_LONG;
    if ((shared || numeric) && type != DT_ANY && type != DT_VOID && !isArrayType(type)) {
        VectorSP out = Util::createVector(type, 0, static_cast<INDEX>(state.size()), true,
                                          state.front()->getExtraParamForType());
        bool ok = static_cast<bool>(out);
        for (const ConstantSP& value : state) {
            if (!ok) break;
            ok = out->append(value);
        }
        if (ok) return out;
    }
    scratch.assign(state.begin(), state.end());
    return collect(scratch);
}

// X of a call: one vector, or a tuple of vectors of one length whose
// elements of a row are passed in order after the state.
std::vector<ConstantSP> inputsOf(const ConstantSP& x, INDEX n, const char* fn) {
    if (!x || !x->isVector())
        throw RuntimeException(std::string(fn) + ": X must be a vector or a tuple of vectors.");
    std::vector<ConstantSP> inputs;
    if (x->isTuple()) {
        for (INDEX k = 0; k < x->size(); ++k) inputs.push_back(x->get(k));
    } else {
        inputs.push_back(x);
    }
    if (inputs.empty()) throw RuntimeException(std::string(fn) + ": X must hold at least one vector.");
    for (const ConstantSP& in : inputs)
        if (!in || !in->isVector() || in->size() != n)
            throw RuntimeException(std::string(fn) + ": the vectors of X must have the same length.");
    return inputs;
}

INDEX rowCount(const ConstantSP& x) {
    if (x && x->isTuple() && x->size() > 0 && x->get(0)->isVector()) return x->get(0)->size();
    return x && x->isVector() ? x->size() : 0;
}

// genericStateIterate(X, initial, window, func): y_i = func(state, x_i) with
// the state the previous output (window 1) or a vector of the `window`
// previous outputs, oldest first (window > 1); the state starts as initial
// (a scalar for window 1, `window` values otherwise). The outputs form a
// vector when they are scalars of one type.
class RowWindow : public Recursion {
public:
    explicit RowWindow(const std::vector<ConstantSP>& args) {
        const char* fn = "genericStateIterate";
        function_ = functionArgument(args[3], fn, "fourth");
        const ConstantSP& w = args[2];
        if (!w || !w->isScalar() || w->getCategory() != INTEGRAL || w->isNull() || w->getLong() < 1)
            throw RuntimeException("genericStateIterate: the window must be a positive integer.");
        window_ = w->getLong();
        initial_ = args[1];
        if (!initial_) throw RuntimeException("genericStateIterate: the initial value is empty.");
        if (window_ == 1 && !initial_->isScalar())
            throw RuntimeException("genericStateIterate: the initial value of a window of 1 must be a scalar.");
        if (window_ > 1 && (!initial_->isVector() || initial_->size() != window_))
            throw RuntimeException("genericStateIterate: the initial values must be a vector of the window's length.");
    }

    ConstantSP apply(Heap* heap, const std::vector<ConstantSP>& rows, const int* keys, INDEX n, int keyCount) override {
        saved_.clear();
        const std::vector<ConstantSP> inputs = inputsOf(rows[0], n, "genericStateIterate");
        growKeys(states_, static_cast<size_t>(keyCount));
        touched_.begin(keyCount);
        std::vector<ConstantSP> results;
        results.reserve(static_cast<size_t>(n));
        std::vector<ConstantSP> callArgs, scratch;
        callArgs.reserve(inputs.size() + 1);
        for (INDEX i = 0; i < n; ++i) {
            std::deque<ConstantSP>& state = states_[keys[i]];
            if (touched_.first(keys[i])) saved_.emplace_back(keys[i], state);
            if (state.empty()) {
                if (window_ == 1) {
                    state.push_back(initial_);
                } else {
                    for (INDEX k = 0; k < initial_->size(); ++k) state.push_back(initial_->get(k));
                }
            }
            callArgs.clear();
            callArgs.push_back(window_ == 1 ? state.front() : windowVector(state, scratch));
            for (const ConstantSP& in : inputs) callArgs.push_back(in->get(i));
            ConstantSP y = function_->call(heap, callArgs);
            if (!y) throw RuntimeException("genericStateIterate: the function gave no value.");
            results.push_back(y);
            state.pop_front();
            state.push_back(y);
        }
        return collect(results, initial_->getType() == DT_ANY ? DT_ANY : initial_->getType());
    }

    size_t memoryBytes() const override {
        return states_.capacity() * sizeof(states_[0]) + states_.size() * static_cast<size_t>(window_) * 32;
    }
    void dropKeys(int keyCount) override {
        cutKeys(states_, static_cast<size_t>(keyCount));
        touched_.dropKeys(keyCount);
    }
    void undo() override {
        for (auto& s : saved_) states_[static_cast<size_t>(s.first)].swap(s.second);
        // Only a refused batch is undone: its saves go with it.
        decltype(saved_)().swap(saved_);
    }

private:
    FunctionDefSP function_;
    long long window_ = 1;
    ConstantSP initial_;
    std::vector<std::deque<ConstantSP>> states_;
    // The undo of the last batch: its keys' states before it.
    lib::TouchedKeys touched_;
    std::vector<std::pair<int, std::deque<ConstantSP>>> saved_;
};

// genericTStateIterate(T, X, initial, window, func, [leftClosed]): y_i =
// func(state_i, x_i) with state_i the outputs of the earlier rows whose time
// lies in row i's window (T_i - window, T_i] ([T_i - window, T_i] when
// leftClosed), oldest first, as one vector; initial (passed as it is) when
// that window holds no earlier output, as on the first row. T ascending
// without nulls; the window as the tm* functions take it.
class TimeWindow : public Recursion {
public:
    explicit TimeWindow(const std::vector<ConstantSP>& args) {
        function_ = functionArgument(args[4], "genericTStateIterate", "fifth");
        window_ = args[3];
        if (!window_ || !window_->isScalar() || window_->isNull())
            throw RuntimeException("genericTStateIterate: the window must be a positive integer in the unit of T or a positive duration.");
        initial_ = args[2];
        if (!initial_ || initial_->getType() == DT_VOID || (initial_->isVector() && initial_->size() == 0))
            throw RuntimeException("genericTStateIterate: the initial value is empty.");
        if (args.size() > 5 && args[5] && !(args[5]->isScalar() && args[5]->getType() == DT_VOID)) {
            if (!args[5]->isScalar() || args[5]->getCategory() != LOGICAL || args[5]->isNull())
                throw RuntimeException("genericTStateIterate: leftClosed must be a Boolean scalar.");
            leftClosed_ = args[5]->getBool() != 0;
        }
    }

    ConstantSP apply(Heap* heap, const std::vector<ConstantSP>& rows, const int* keys, INDEX n, int keyCount) override {
        const char* fn = "genericTStateIterate";
        saved_.clear();
        typedHere_ = false;
        const ConstantSP& t = rows[0];
        if (!t || !t->isVector() || t->isTuple() || (t->getCategory() != TEMPORAL && t->getCategory() != INTEGRAL))
            throw RuntimeException("genericTStateIterate: T must be a temporal or integral vector.");
        const INDEX m = rowCount(rows[1]);
        if (t->size() != m) throw RuntimeException("genericTStateIterate: T and X must have the same length.");
        const std::vector<ConstantSP> inputs = inputsOf(rows[1], n, fn);
        if (timeType_ == DT_VOID) {
            width_ = timewindow::windowInUnit(window_, t->getType(), fn);
            timeType_ = t->getType();
            typedHere_ = true;
        } else if (t->getType() != timeType_) {
            throw RuntimeException("genericTStateIterate: the type of T changed.");
        }
        growKeys(states_, static_cast<size_t>(keyCount));
        touched_.begin(keyCount);
        std::vector<ConstantSP> results;
        results.reserve(static_cast<size_t>(n));
        std::vector<ConstantSP> callArgs, scratch, window;
        callArgs.reserve(inputs.size() + 1);
        long long buf[CHUNK];
        for (INDEX start = 0; start < n; start += CHUNK) {
            const int len = static_cast<int>(std::min<INDEX>(CHUNK, n - start));
            const long long* times = static_cast<const Vector&>(*t).getLongConst(start, len, buf);
            for (int j = 0; j < len; ++j) {
                const INDEX i = start + j;
                const long long now = times[j];
                if (now == NULL_LONG) throw RuntimeException("genericTStateIterate: T must not contain nulls.");
                State& state = states_[keys[i]];
                if (touched_.first(keys[i])) saved_.emplace_back(keys[i], state);
                if (state.seen && now < state.last)
                    throw RuntimeException("genericTStateIterate: T must be sorted in ascending order.");
                state.seen = true;
                state.last = now;
                // Earlier outputs that have left row i's window.
                while (!state.outputs.empty()) {
                    const auto gap = static_cast<unsigned long long>(now) -
                                     static_cast<unsigned long long>(state.outputs.front().first);
                    const auto w = static_cast<unsigned long long>(width_);
                    if (leftClosed_ ? gap <= w : gap < w) break;
                    state.outputs.pop_front();
                }
                callArgs.clear();
                if (state.outputs.empty()) {
                    callArgs.push_back(initial_);
                } else {
                    window.clear();
                    for (const auto& o : state.outputs) window.push_back(o.second);
                    callArgs.push_back(windowVector(window, scratch));
                }
                for (const ConstantSP& in : inputs) callArgs.push_back(in->get(i));
                ConstantSP y = function_->call(heap, callArgs);
                if (!y) throw RuntimeException("genericTStateIterate: the function gave no value.");
                results.push_back(y);
                state.outputs.emplace_back(now, y);
            }
        }
        DATA_TYPE fallback = initial_->getType();
        if (fallback == DT_ANY || !initial_->isScalar()) fallback = DT_ANY;
        return collect(results, fallback);
    }

    size_t memoryBytes() const override {
        size_t bytes = states_.capacity() * sizeof(State);
        for (const State& s : states_) bytes += s.outputs.size() * (sizeof(long long) + 32);
        return bytes;
    }
    void dropKeys(int keyCount) override {
        cutKeys(states_, static_cast<size_t>(keyCount));
        touched_.dropKeys(keyCount);
    }
    void undo() override {
        for (auto& s : saved_) std::swap(states_[static_cast<size_t>(s.first)], s.second);
        // Only a refused batch is undone: its saves go with it.
        decltype(saved_)().swap(saved_);
        if (typedHere_) timeType_ = DT_VOID;  // the next batch takes T's type afresh
        typedHere_ = false;
    }

private:
    struct State {
        std::deque<std::pair<long long, ConstantSP>> outputs;
        long long last = 0;
        bool seen = false;
    };
    // The undo of the last batch: its keys' states before it, and whether it set T's type.
    lib::TouchedKeys touched_;
    std::vector<std::pair<int, State>> saved_;
    bool typedHere_ = false;
    FunctionDefSP function_;
    ConstantSP window_, initial_;
    bool leftClosed_ = false;
    DATA_TYPE timeType_ = DT_VOID;
    long long width_ = 0;
    std::vector<State> states_;
};

// conditionalIterate(cond, trueValue, falseIterFunc): y_i = trueValue_i where
// cond_i is true; elsewhere (false or null) the last value falseIterFunc
// gives for the outputs y_0 .. y_{i-1} (a moving or cumulative function such
// as `msum{, 3}`; a scalar result as it is), null when there is no earlier
// output. DOUBLE, as stateIterate.
// With falseIterFunc one of the cumulative built-ins cumsum, cumprod,
// cumavg, cummax, cummin or cumcount, its last value over the outputs is
// the running fold of the outputs: each key keeps that fold (the built-in's
// own state, so the value is the same), not its outputs, and a row costs
// one step of it.
class Conditional : public Recursion {
public:
    explicit Conditional(const std::vector<ConstantSP>& args) {
        function_ = functionArgument(args[2], "conditionalIterate", "third");
        static const char* const folds[] = {"cumsum", "cumprod", "cumavg", "cummax", "cummin", "cumcount"};
        for (int f = 0; f < 6; ++f) {
            FunctionDefSP builtin = BuiltinRegistry::find(folds[f]);
            if (builtin && builtin.get() == function_.get()) fold_ = f;
        }
    }

    ConstantSP apply(Heap* heap, const std::vector<ConstantSP>& rows, const int* keys, INDEX n, int keyCount) override {
        const char* fn = "conditionalIterate";
        saved_.clear();
        const ConstantSP& cond = rows[0];
        const ConstantSP& value = rows[1];
        if (!cond || !cond->isVector() || cond->isTuple() || cond->isMatrix() || cond->getCategory() != LOGICAL)
            throw RuntimeException("conditionalIterate: cond must be a Boolean vector.");
        if (!value || !(value->isScalar() || value->isVector()) || value->isMatrix() || value->isTuple() ||
            !isNumeric(*value) || isArrayType(value->getType()))
            throw RuntimeException("conditionalIterate: trueValue must be a numeric scalar or vector.");
        if (value->isVector() && value->size() != n)
            throw RuntimeException("conditionalIterate: trueValue must be a scalar or a vector of cond's length.");
        Doubles given(value, fn, "trueValue");
        if (fold_ >= 0) return applyFold(given, value->isScalar(), cond, keys, n, keyCount);
        growKeys(states_, static_cast<size_t>(keyCount));
        touched_.begin(keyCount);
        double* y;
        VectorSP out = doubleVector(n, y);
        std::vector<ConstantSP> callArgs(1);
        char buf[CHUNK];
        for (INDEX start = 0; start < n; start += CHUNK) {
            const int len = static_cast<int>(std::min<INDEX>(CHUNK, n - start));
            const char* c = static_cast<const Vector&>(*cond).getBoolConst(start, len, buf);
            for (int j = 0; j < len; ++j) {
                const INDEX i = start + j;
                std::vector<double>& outputs = states_[keys[i]];
                if (touched_.first(keys[i])) saved_.emplace_back(keys[i], outputs.size());
                double v;
                if (c[j] != NULL_BOOL && c[j] != 0) {
                    v = given[value->isScalar() ? 0 : i];
                } else if (outputs.empty()) {
                    v = NULL_DOUBLE;
                } else {
                    const auto k = static_cast<INDEX>(outputs.size());
                    double* prefix;
                    VectorSP before = doubleVector(k, prefix);
                    std::copy(outputs.begin(), outputs.end(), prefix);
                    callArgs.assign(1, before);
                    ConstantSP r = function_->call(heap, callArgs);
                    if (r && r->isScalar() && isNumeric(*r)) {
                        v = r->isNull() ? NULL_DOUBLE : r->getDouble();
                    } else if (r && r->isVector() && !r->isMatrix() && r->size() == k && isNumeric(*r)) {
                        v = r->isNull(k - 1) ? NULL_DOUBLE : r->getDouble(k - 1);
                    } else {
                        throw RuntimeException(
                            "conditionalIterate: falseIterFunc must give a number or a numeric vector of its input's "
                            "length.");
                    }
                }
                y[i] = v;
                outputs.push_back(v);
            }
        }
        return out;
    }

    size_t memoryBytes() const override {
        size_t bytes = states_.capacity() * sizeof(states_[0]) + folds_.capacity() * sizeof(Fold) +
                       savedFolds_.capacity() * sizeof(std::pair<int, Fold>);
        for (const auto& s : states_) bytes += s.capacity() * sizeof(double);
        return bytes;
    }
    void dropKeys(int keyCount) override {
        cutKeys(states_, static_cast<size_t>(keyCount));
        cutKeys(folds_, static_cast<size_t>(keyCount));
        touched_.dropKeys(keyCount);
    }
    // The outputs only grow: each key's are cut back to what they were.
    void undo() override {
        for (const auto& s : saved_) states_[static_cast<size_t>(s.first)].resize(s.second);
        for (size_t i = savedFolds_.size(); i-- > 0;) folds_[static_cast<size_t>(savedFolds_[i].first)] = savedFolds_[i].second;
        // Only a refused batch is undone: its saves go with it.
        decltype(saved_)().swap(saved_);
        decltype(savedFolds_)().swap(savedFolds_);
    }

private:
    // A key's fold of its outputs so far.
    struct Fold {
        long long outputs = 0;
        window::RunningDouble sum{0.0}, product{1.0};
        window::RunningAverage mean;
        window::RunningExtreme<double> extreme;
        int count = 0;
        // The fold's value over the outputs so far (null before the first).
        double value(int kind) const {
            if (outputs == 0) return NULL_DOUBLE;
            switch (kind) {
                case 0: return sum.any ? sum.total : NULL_DOUBLE;
                case 1: return product.any ? product.total : NULL_DOUBLE;
                case 2: return last;
                case 3:
                case 4: return extreme.any ? extreme.best : NULL_DOUBLE;
                default: return static_cast<double>(count);
            }
        }
        void add(double y, int kind) {
            ++outputs;
            switch (kind) {
                case 0: sum.step(y, [](double t, double v) { return t + v; }); break;
                case 1: product.step(y, [](double t, double v) { return t * v; }); break;
                case 2: last = mean.step(y); break;
                case 3: extreme.step(y, true); break;
                case 4: extreme.step(y, false); break;
                default: count += y != NULL_DOUBLE;
            }
        }
        double last = NULL_DOUBLE;  // cumavg's last value
    };

    ConstantSP applyFold(const Doubles& given, bool scalar, const ConstantSP& cond, const int* keys, INDEX n,
                         int keyCount) {
        savedFolds_.clear();
        growKeys(folds_, static_cast<size_t>(keyCount));
        touched_.begin(keyCount);
        double* y;
        VectorSP out = doubleVector(n, y);
        char buf[CHUNK];
        for (INDEX start = 0; start < n; start += CHUNK) {
            const int len = static_cast<int>(std::min<INDEX>(CHUNK, n - start));
            const char* c = static_cast<const Vector&>(*cond).getBoolConst(start, len, buf);
            for (int j = 0; j < len; ++j) {
                const INDEX i = start + j;
                Fold& f = folds_[static_cast<size_t>(keys[i])];
                if (touched_.first(keys[i])) savedFolds_.emplace_back(keys[i], f);
                const double v = c[j] != NULL_BOOL && c[j] != 0 ? given[scalar ? 0 : i] : f.value(fold_);
                y[i] = v;
                f.add(v, fold_);
            }
        }
        return out;
    }

    FunctionDefSP function_;
    int fold_ = -1;  // the cumulative built-in falseIterFunc is, or -1
    std::vector<Fold> folds_;
    std::vector<std::pair<int, Fold>> savedFolds_;
    std::vector<std::vector<double>> states_;
    // The undo of the last batch: its keys' output counts before it.
    lib::TouchedKeys touched_;
    std::vector<std::pair<int, size_t>> saved_;
};

const std::unordered_map<std::string, Shape>& shapes() {
    static const std::unordered_map<std::string, Shape> table{
        {"genericStateIterate", Shape{{0}, 0, 4, 4}},
        {"genericTStateIterate", Shape{{0, 1}, 1, 5, 6}},
        {"conditionalIterate", Shape{{0, 1}, SIZE_MAX, 3, 3}},
        {"iterate", Shape{{2}, SIZE_MAX, 3, 3}},
    };
    return table;
}

// The batch built-in: all rows as one key.
ConstantSP runBatch(const char* name, Heap* heap, std::vector<ConstantSP>& args) {
    const Shape& shape = *shapeOf(name);
    std::unique_ptr<Recursion> recursion = makeRecursion(name, args);
    std::vector<ConstantSP> rows;
    for (size_t p : shape.rowArguments) rows.push_back(args[p]);
    INDEX n = 0;
    if (shape.tupleArgument != SIZE_MAX) {
        n = rowCount(args[shape.tupleArgument]);
    } else {
        n = rows[0] && rows[0]->isVector() ? rows[0]->size() : 0;
    }
    std::vector<int> keys(static_cast<size_t>(n), 0);
    return recursion->apply(heap, rows, keys.data(), n, 1);
}

ConstantSP genericStateIterateBody(Heap* heap, std::vector<ConstantSP>& args) {
    return runBatch("genericStateIterate", heap, args);
}
ConstantSP genericTStateIterateBody(Heap* heap, std::vector<ConstantSP>& args) {
    return runBatch("genericTStateIterate", heap, args);
}
ConstantSP conditionalIterateBody(Heap* heap, std::vector<ConstantSP>& args) {
    return runBatch("conditionalIterate", heap, args);
}

const bool registeredStateIterate = [] {
    const BuiltinEntry entries[] = {
        // y_i = func(previous outputs, x_i), as iterate with any function
        {"genericStateIterate", &genericStateIterateBody, 4, 4},
        // y_i = func(outputs of the last `window` of time, x_i)
        {"genericTStateIterate", &genericTStateIterateBody, 5, 6},
        // numpy.where(cond, trueValue, f(y[:i])[-1]) computed row by row
        {"conditionalIterate", &conditionalIterateBody, 3, 3},
    };
    return registerBuiltins(entries);
}();

}  // namespace

const Shape* shapeOf(const std::string& name) {
    auto it = shapes().find(name);
    return it == shapes().end() ? nullptr : &it->second;
}

std::unique_ptr<Recursion> makeRecursion(const std::string& name, const std::vector<ConstantSP>& args) {
    if (name == "genericStateIterate") return std::make_unique<RowWindow>(args);
    if (name == "genericTStateIterate") return std::make_unique<TimeWindow>(args);
    if (name == "conditionalIterate") return std::make_unique<Conditional>(args);
    if (name == "iterate") return makeLinearRecursion(args);
    throw RuntimeException(name + " is not a recursion over its outputs.");
}

}  // namespace state_iterate
}  // namespace lib
}  // namespace krv
