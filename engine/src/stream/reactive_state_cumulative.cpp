// The reactive state engine's cumulative folds of one or two columns: the
// moments (cumstd, cumvar, cumstdp, cumvarp), the pairwise moments (cumcovar,
// cumcorr, cumbeta), the weighted sums (cumwsum, cumwavg), the power sums
// (cumsum2, cumsum3, cumsum4), cumprod, cummdd and cumPositiveStreak. Each
// key keeps the state of the batch built-in (lib/cumulative_state.h), a few
// numbers, and each row costs one step of it; also the decimal cumsum,
// cummax and cummin.
#include "stream/reactive_state_cumulative.h"

#include "core/int_overflow.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/aggregate_kernels.h"
#include "lib/cumulative_state.h"
#include "lib/decimal_folds.h"
#include "lib/script_lib.h"
#include "lib/window_state.h"

namespace krv {
namespace reactive {
namespace {

using lib::Doubles;
using lib::state_iterate::Recursion;

// A null x adds nothing, yet the row still gets the variance so far, so a gap repeats the previous
// result. The lambda's third parameter is unused: for a one-column fold FoldNode passes 0.0 there.
// Over 2, 4, 6 the squared deviations sum to 8, so ddof 1 gives 8 / 2 = 4 and ddof 0 gives 8 / 3;
// `root` asks for the square root of that.
std::unique_ptr<Recursion> moments(const char* name, int ddof, bool root) {
    return fold<lib::cum::Moments>(name, false, [ddof, root](lib::cum::Moments& s, double x, double) {
        if (x != NULL_DOUBLE) s.add(x);
        return s.variance(ddof, root);
    });
}

// The exponent is part of the state's type, so each K gets a node type of its own. Nulls go
// straight to the state's step, unlike in the moments above.
template <int K>
std::unique_ptr<Recursion> powerSum(const char* name) {
    return fold<lib::cum::PowerSum<K>>(name, false, [](lib::cum::PowerSum<K>& s, double x, double) { return s.step(x); });
}

// `emit` reads the statistic out of the shared pair state, which is how one fold serves
// covariance, correlation and beta. `swap` goes on to FoldNode, which then reads the second
// argument as x and the first as y.
template <class Emit>
std::unique_ptr<Recursion> pairMoments(const char* name, Emit emit, bool swap = false) {
    return fold<lib::cum::PairMoments>(
        name, true,
        [emit](lib::cum::PairMoments& s, double x, double y) {
            // A pair counts only when both sides are present. A row with one side missing leaves
            // the state alone and repeats the statistic of the pairs before it.
            if (x != NULL_DOUBLE && y != NULL_DOUBLE) s.add(x, y);
            return emit(s);
        },
        swap);
}

// cumPositiveStreak: the run of positive values as DOUBLE; integral values'
// runs exact as LONG (a batch in which one does not fit is refused), and
// decimal values' runs exact in their type and scale.
class StreakNode : public Recursion {
public:
    // The values' type picks one of three state stores. FixedType holds later batches to the first
    // batch's type, so a key's run does not move from one store to another midway.
    ConstantSP apply(Heap*, const std::vector<ConstantSP>& rows, const int* keys, INDEX n, int keyCount) override {
        const char* name = "cumPositiveStreak";
        // Each store begins, also the two this batch will not use, because undo() runs over the
        // three: one left out would still hold the saves of an earlier batch and put those back.
        doubles_.begin(keyCount);
        longs_.begin(keyCount);
        decimals_.begin(keyCount);
        type_.begin();
        if (!lib::isNumeric(*rows[0])) throw RuntimeException(std::string(name) + ": the argument must be numeric.");
        const ConstantSP v = type_.conform(name, rows[0]);
        if (lib::dec::isDecimalSeries(v)) return decimalRuns(static_cast<const Vector&>(*v), keys, n);
        if (lib::cum::isIntegralOrBool(*v)) {
            // `x` is both input and output: each row's value is overwritten by its run. A null row
            // is left as it stands, which makes its result null.
            std::vector<long long> x = longsOf(v);
            bool wrapped = false;
            for (INDEX r = 0; r < n; ++r) {
                if (x[r] == NULL_LONG) {
                    // A null ends the run, as a zero or negative value does, but its row gives
                    // null where theirs gives 0. Going through touch saves the old run for undo.
                    longs_.touch(keys[r]) = 0;
                    continue;
                }
                unsigned long long& run = longs_.touch(keys[r]);
                // The values 3, 4, -1, 5 of one key give 3, 7, 0, 5. An overflow only sets
                // `wrapped`, and the loop runs on.
                if (x[r] > 0) lib::agg::addChecked(run, static_cast<unsigned long long>(x[r]), wrapped);
                else run = 0;
                x[r] = static_cast<long long>(run);
            }
            // By now the batch has already changed the keys' runs; it takes undo() to put them
            // back.
            if (wrapped) throwIntegerOverflow(name, v->getType());
            VectorSP out = Util::createVector(DT_LONG, n);
            // With no rows there is nothing to copy, and data() of an empty vector may be null.
            if (n > 0) out->setLong(0, n, x.data());
            out->setNullFlag(true);
            return out;
        }
        Doubles x(v, name);
        double* o;
        VectorSP out = lib::doubleVector(n, o);
        for (INDEX r = 0; r < n; ++r) o[r] = doubles_.touch(keys[r]).step(x[r]);
        lib::cum::nullNonFinite(o, n);
        return out;
    }
    void dropKeys(int keyCount) override {
        doubles_.dropKeys(keyCount);
        longs_.dropKeys(keyCount);
        decimals_.dropKeys(keyCount);
    }
    void undo() override {
        doubles_.undo();
        longs_.undo();
        decimals_.undo();
        type_.undo();
    }
    size_t memoryBytes() const override {
        return doubles_.memoryBytes() + longs_.memoryBytes() + decimals_.memoryBytes();
    }

private:
    // Runs are added as whole units of the fixed scale, so no rounding enters: at scale 2, 1.50
    // and 2.25 are 150 and 225, and the run is 375, or 3.75. `copy` has to live as long as `x`,
    // which may point into it.
    ConstantSP decimalRuns(const Vector& v, const int* keys, INDEX n) {
        const DATA_TYPE type = v.getType();
        const int scale = v.getExtraParamForType();
        return lib::dec::visitDecimal(type, [&](auto tag) -> ConstantSP {
            using U = typename decltype(tag)::type;
            std::vector<U> copy;
            const U* x = lib::dec::allUnits<U>(v, copy);
            VectorSP out = lib::dec::vectorOf(type, scale, n);
            U* o = static_cast<U*>(out->getDataArray());
            for (INDEX r = 0; r < n; ++r) {
                lib::dec::Total& run = decimals_.touch(keys[r]);
                // Null is itself a value of U, so it is tested before the sign; otherwise it would
                // be taken for a number.
                if (x[r] == krv::nullOf<U>()) {
                    run = lib::dec::Total();
                    o[r] = krv::nullOf<U>();
                    continue;
                }
                if (x[r] > 0) run.add(x[r]);
                else run = lib::dec::Total();
                o[r] = run.value<U>(type, scale);
            }
            return out;
        });
    }

    FixedType type_;
    KeyStates<lib::cum::PositiveRun> doubles_;
    KeyStates<unsigned long long> longs_;
    KeyStates<lib::dec::Total> decimals_;
};

// cumsum, cummax, cummin over decimals, as the batch built-ins fold them
// (lib/decimal_folds.h): in the values' type and scale, a sum exact (a batch
// in which one does not fit the type is refused), null until the first value.
class DecimalCumNode : public StateNode {
public:
    DecimalCumNode(const char* name, int kind) : name_(name), kind_(kind) {}

    // visitDecimal turns the runtime type into the unit type U, and the loop is compiled once for
    // each. A null row changes no state and repeats the key's result so far: null, 1.50, null,
    // 2.00 sums to null, 1.50, 1.50, 3.50.
    ConstantSP apply(const ConstantSP& input, const int* keys, INDEX n, int keyCount) override {
        states_.begin(keyCount);
        type_.begin();
        const ConstantSP values = type_.conform(name_, input);
        const Vector& v = static_cast<const Vector&>(*values);
        const DATA_TYPE type = v.getType();
        const int scale = v.getExtraParamForType();
        return lib::dec::visitDecimal(type, [&](auto tag) -> ConstantSP {
            using U = typename decltype(tag)::type;
            const U null = krv::nullOf<U>();
            std::vector<U> copy;
            const U* x = lib::dec::allUnits<U>(v, copy);
            VectorSP out = lib::dec::vectorOf(type, scale, n);
            U* o = static_cast<U*>(out->getDataArray());
            for (INDEX r = 0; r < n; ++r) {
                State& s = states_.touch(keys[r]);
                const U a = x[r];
                if (kind_ == DecimalSum) {
                    if (a != null) {
                        s.total.add(a);
                        s.any = true;
                    }
                    o[r] = s.any ? s.total.value<U>(type, scale) : null;
                    continue;
                }
                // The first value is taken whatever it is, since `best` starts at 0 and a maximum
                // over -5, -3 would otherwise stay there. Any kind other than DecimalSum and
                // DecimalMax folds as a minimum.
                if (a != null && (!s.any || (kind_ == DecimalMax ? a > s.best : a < s.best))) {
                    s.best = a;
                    s.any = true;
                }
                // The cast back loses nothing: `best` was assigned from a U, and the type is the
                // same in each batch.
                o[r] = s.any ? static_cast<U>(s.best) : null;
            }
            return out;
        });
    }
    void dropKeys(int keyCount) override { states_.dropKeys(keyCount); }
    void undo() override {
        states_.undo();
        type_.undo();
    }
    size_t memoryBytes() const override { return states_.memoryBytes(); }

private:
    // One state type serves the different decimal widths, as the type is known only at the first
    // batch; hence the wide `best`. `any` tells a key without values from one whose total is 0.
    struct State {
        lib::dec::Total total;
        int128 best = 0;
        bool any = false;
    };
    // Not owned: the string passed in must outlive the node.
    const char* name_;
    int kind_;
    FixedType type_;
    KeyStates<State> states_;
};

// cumprod's running product, from 1 as the batch built-in's.
struct Product : window::RunningDouble {
    // KeyStates creates states without arguments, so the starting 1 has to come from the default
    // constructor.
    Product() : window::RunningDouble(1.0) {}
};

// Each entry reads columns, fewest arguments, most arguments: ewmCov takes 3 to 10, of which the
// first 2 are per row. The table also lists functions whose states are made elsewhere, so a new
// function needs an entry here and a branch in one of the makers.
const std::pair<const char*, CumulativeShape> SHAPES[] = {
    {"cumstd", {1, 1, 1}},        {"cumvar", {1, 1, 1}},          {"cumstdp", {1, 1, 1}},
    {"cumvarp", {1, 1, 1}},       {"cumsum2", {1, 1, 1}},         {"cumsum3", {1, 1, 1}},
    {"cumsum4", {1, 1, 1}},       {"cumprod", {1, 1, 1}},         {"cumPositiveStreak", {1, 1, 1}},
    {"cummdd", {1, 1, 2}},        {"cumwsum", {2, 2, 2}},         {"cumwavg", {2, 2, 2}},
    {"cumcovar", {2, 2, 2}},      {"cumcorr", {2, 2, 2}},         {"cumbeta", {2, 2, 2}},
    {"cummed", {1, 1, 1}},        {"cumpercentile", {1, 2, 3}},   {"cumrank", {1, 1, 4}},
    {"cumnunique", {1, 1, 1}},    {"cumfirstNot", {1, 1, 2}},     {"cumlastNot", {1, 1, 2}},
    {"ewmMean", {1, 2, 8}},       {"ewmVar", {1, 2, 9}},          {"ewmStd", {1, 2, 9}},
    {"ewmCov", {2, 3, 10}},       {"ewmCorr", {2, 3, 9}},         {"topRange", {1, 1, 1}},
    {"lowRange", {1, 1, 1}},      {"sma", {1, 2, 2}},             {"wma", {1, 2, 2}},
    {"trima", {1, 2, 2}},         {"dema", {1, 2, 2}},            {"tema", {1, 2, 2}},
    {"t3", {1, 2, 3}},            {"kama", {1, 2, 2}},            {"ma", {1, 2, 3}},
    {"gema", {1, 3, 3}},          {"wilder", {1, 2, 2}},
};

}  // namespace

std::unique_ptr<StateNode> makeDecimalCumulativeNode(const char* name, int kind) {
    return std::make_unique<DecimalCumNode>(name, kind);
}

// The match is exact and case-sensitive. The pointer leads into the static table, so the caller
// must not free it.
const CumulativeShape* cumulativeShapeOf(const std::string& name) {
    for (const auto& s : SHAPES) {
        if (name == s.first) return &s.second;
    }
    return nullptr;
}

// The names are passed on as literals, not as f.c_str(), because the nodes keep the bare pointer
// and `f` may be gone by the time an error message needs it.
std::unique_ptr<Recursion> makeCumulativeState(const std::string& f, const std::vector<ConstantSP>& args) {
    using namespace lib::cum;
    if (f == "cumstd") return moments("cumstd", 1, true);
    if (f == "cumvar") return moments("cumvar", 1, false);
    if (f == "cumstdp") return moments("cumstdp", 0, true);
    if (f == "cumvarp") return moments("cumvarp", 0, false);
    if (f == "cumsum2") return powerSum<2>("cumsum2");
    if (f == "cumsum3") return powerSum<3>("cumsum3");
    if (f == "cumsum4") return powerSum<4>("cumsum4");
    if (f == "cumprod") {
        return fold<Product>("cumprod", false, [](Product& s, double x, double) {
            return s.step(x, [](double total, double v) { return total * v; });
        });
    }
    if (f == "cummdd") {
        // Read once here and captured by value, so the rows do not go back to `args`.
        const bool ratio = boolArgument(args, 1, true, "cummdd", "ratio");
        return fold<Drawdown>("cummdd", false, [ratio](Drawdown& s, double x, double) { return s.step(x, ratio); });
    }
    if (f == "cumPositiveStreak") return std::make_unique<StreakNode>();
    if (f == "cumwsum" || f == "cumwavg") {
        // Both functions keep the same sums and differ only in what each row reads from them.
        const bool average = f == "cumwavg";
        return fold<WeightedSums>(average ? "cumwavg" : "cumwsum", true, [average](WeightedSums& s, double x, double w) {
            s.add(x, w);
            return average ? s.average() : s.sum();
        });
    }
    if (f == "cumcovar") return pairMoments("cumcovar", covarianceOf);
    if (f == "cumcorr") return pairMoments("cumcorr", correlationOf);
    // Covariance and correlation do not depend on the order of their columns, but beta does: with
    // Y = 2, 4, 6 and X = 1, 2, 3 the slope is 2, and unswapped it would come out as 0.5.
    if (f == "cumbeta") return pairMoments("cumbeta", betaOf, true);
    // Names not matched above are handed on, so a null from there reaches the caller as this
    // function's result.
    return makeCumulativeOrderState(f, args);
}

}  // namespace reactive
}  // namespace krv
