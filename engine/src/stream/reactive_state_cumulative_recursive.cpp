// The reactive state engine's states of functions whose value at a row reads
// all the key's rows before it, kept in a recursive form so that an append
// costs the same however many rows its keys have seen: the exponentially
// weighted statistics (ewmMean, ewmVar, ewmStd, ewmCov, ewmCorr: the batch
// built-ins' own running states, lib/ewm_state.h) and the ranges (topRange,
// lowRange: a monotonic stack of each key's values no later value passed,
// amortised constant work a row); and the technical moving averages (sma,
// wma, trima, dema, tema, t3, kama, gema, wilder, ma): each key keeps the
// state the batch built-in (lib/script_lib_indicators.cpp) carries from one
// value to the next and steps it with the key's new values in the same operations, so an
// append costs what the average's period asks and its values are the bits
// `context by` gives. As the built-ins do, an average sees only the key's
// non-null values: a null row gives null and leaves its state as it was.
#include <algorithm>
#include <cmath>
#include <optional>

#include "krv/util.h"
#include "krv/vector.h"
#include "lib/ewm_state.h"
#include "lib/indicator_step.h"
#include "lib/script_lib.h"
#include "lib/script_lib_cumulative.h"
#include "lib/script_lib_timewindow.h"
#include "lib/window_state.h"
#include "stream/reactive_state_cumulative.h"
#include "vector/decimal_keys.h"

namespace krv {
namespace reactive {
namespace {

using lib::Doubles;
using lib::state_iterate::Recursion;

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
        growTo(keys_, keyCount);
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
    void dropKeys(int keyCount) override { cutTo(keys_, keyCount); }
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
        // Only a refused batch is undone: its logs go with it.
        decltype(log_)().swap(log_);
        decltype(popped_)().swap(popped_);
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
        return fold<ewm::Mean>("ewmMean", false, [opt](ewm::Mean& s, double x, double) { return s.step(x, opt); });
    }
    if (f == "ewmVar" || f == "ewmStd") {
        const bool root = f == "ewmStd";
        const char* name = root ? "ewmStd" : "ewmVar";
        const ewm::Options opt = ewm::options(args, 1, name, true);
        return fold<ewm::Cov<true>>(name, false, [opt, root](ewm::Cov<true>& s, double x, double) {
            return ewm::varianceValue(s.step(x, x, opt, opt.bias), root, 0);
        });
    }
    if (f == "ewmCov") {
        const ewm::Options opt = ewm::options(args, 2, "ewmCov", true);
        return fold<ewm::Cov<false>>("ewmCov", true,
                                        [opt](ewm::Cov<false>& s, double x, double y) { return s.step(x, y, opt, opt.bias); });
    }
    if (f == "ewmCorr") {
        const ewm::Options opt = ewm::options(args, 2, "ewmCorr", false);
        return fold<ewm::Corr>("ewmCorr", true, [opt](ewm::Corr& s, double x, double y) { return s.step(x, y, opt); });
    }
    if (f == "topRange") return std::make_unique<RangeNode>("topRange", true);
    if (f == "lowRange") return std::make_unique<RangeNode>("lowRange", false);
    return makeAverageState(f, args);
}

namespace {

using lib::indicator::emaStep;
constexpr double NUL = NULL_DOUBLE;

// A key's last `width` values, oldest first from at(0).
struct LastValues {
    std::vector<double> values;
    int pos = 0;  // once full, the slot of the oldest value
    // Adds v; returns the value it pushes out (null while filling).
    double push(double v, int width) {
        if (static_cast<int>(values.size()) < width) {
            values.push_back(v);
            return NUL;
        }
        const double old = values[static_cast<size_t>(pos)];
        values[static_cast<size_t>(pos)] = v;
        if (++pos == width) pos = 0;
        return old;
    }
    double at(INDEX j) const {
        const size_t k = static_cast<size_t>(pos) + static_cast<size_t>(j);
        return values[k >= values.size() ? k - values.size() : k];
    }
    INDEX size() const { return static_cast<INDEX>(values.size()); }
};

// A moving window sum of `width` values stepped as window::slide and
// slideSumBlocks step it row by row: the value leaving, and a rebuild from
// the window's values when the sum asks for one.
struct WindowSum {
    window::SumCount sum;
    LastValues last;
    long long seen = 0;
    // Steps v in; the row's index among the values so far is seen - 1 after.
    const window::SumCount& step(double v, int width, const window::Tolerance& tol) {
        const bool leaves = seen >= width;
        ++seen;
        const double leaving = last.push(v, width);
        sum.step(v, leaves, leaving, tol);
        if (sum.stale) {
            const LastValues& w = last;
            sum = window::SumCount::rebuilt([&w](INDEX j) { return w.at(j); }, w.size());
        }
        return sum;
    }
};

// sma: the mean of the last n values (smaKernel).
struct Sma {
    WindowSum window;
    double step(double v, int n, const window::Tolerance& tol) {
        return window.step(v, n, tol).average(window.seen >= n);
    }
};

// trima: an sma of the first average's values from its first one on (trimaKernel).
struct Trima {
    Sma first, second;
    double step(double v, int a, int b, const window::Tolerance& ta, const window::Tolerance& tb) {
        const double y = first.step(v, a, ta);
        if (first.window.seen < a) return NUL;
        return second.step(y, b, tb);
    }
};

// wma: the weighted sum kept by its recurrence beside the plain sum, both
// taken again from the window when wmaKernel takes them.
struct Wma {
    window::SumCount plain;
    LastValues last;
    double weighted = 0, size = 0, entered = 0;
    long long seen = 0;
    double step(double v, int n, const window::Tolerance& tol, double ratio) {
        constexpr double UNIT = 0x1p-40;
        const long long i = seen++;
        const bool leaves = i >= n;
        const double before = plain.sum + plain.carry;
        const double leaving = last.push(v, n);
        plain.step(v, leaves, leaves ? leaving : NUL, tol);
        weighted += leaves ? n * v - before : static_cast<double>(i + 1) * v;
        const double a = std::fabs(v) * UNIT;
        size += a - (leaves ? std::fabs(leaving) * UNIT : 0);
        entered += a;
        if (plain.stale || !(entered * ratio <= size) || !std::isfinite(weighted)) {
            const LastValues& w = last;
            plain = window::SumCount::rebuilt([&w](INDEX j) { return w.at(j); }, w.size());
            weighted = 0;
            size = 0;
            for (INDEX k = 0; k < w.size(); ++k) {
                weighted += static_cast<double>(k + 1) * w.at(k);
                size += std::fabs(w.at(k)) * UNIT;
            }
            entered = size;
        }
        const double divider = static_cast<double>(n) * (n + 1) / 2;
        return i >= n - 1 ? weighted / divider : NUL;
    }
};

// TA-Lib's EMA over a series whose values start at position `from`: seeded
// by the mean of its first n values, then e += alpha (x - e) (emaKernel).
struct Ema {
    std::vector<double> seed;
    double e = 0;
    long long seen = 0;
    double step(double x, long long from, int n, double alpha) {
        const long long at = seen++;
        if (at < from) return NUL;
        if (at >= from + n) {
            e = emaStep(e, x, alpha);
            return e;
        }
        seed.push_back(x);
        if (at < from + n - 1) return NUL;
        double s = 0;
        for (double v : seed) s += v;
        s /= n;
        if (!std::isfinite(s)) {
            // The seed's sum left the range: the mean of the values scaled down.
            s = 0;
            for (double v : seed) s += v / n;
        }
        e = s;
        std::vector<double>().swap(seed);
        return e;
    }
};

// dema, tema and t3: EMAs of EMAs, stage k reading the one before from
// position k (n - 1) on, combined once all have values.
template <int Stages>
struct EmaChain {
    Ema stage[Stages];
    long long seen = 0;
    // The stages' values at this position (null before their first).
    void step(double x, int n, double alpha, double* e) {
        ++seen;
        double in = x;
        for (int k = 0; k < Stages; ++k) {
            e[k] = stage[k].step(in, static_cast<long long>(k) * (n - 1), n, alpha);
            in = e[k];
        }
    }
};

// kama: the path (the sum of |steps| over the last n steps, a moving sum as
// window::slide keeps it), the change across n values, and the average.
struct Kama {
    WindowSum path;
    LastValues last;  // the last n + 1 values
    double kama = 0;
    long long seen = 0;
    double step(double v, int n, const window::Tolerance& tol) {
        const long long i = seen++;
        const double previous = i > 0 ? last.at(last.size() - 1) : 0;
        last.push(v, n + 1);
        const double p = path.step(i > 0 ? std::fabs(v - previous) : 0, n, tol).value();
        if (i < n) {
            if (i == n - 1) kama = v;
            return NUL;
        }
        kama = emaStep(kama, v, lib::indicator::kamaFactor(p, v - last.at(0)));
        return kama;
    }
};

// MAMA (ma of type 7): its state and the last three values (the smoother
// reads the value three positions back).
struct MamaKey {
    lib::indicator::Mama mama;
    double back[3] = {0, 0, 0};  // slot i % 3 holds position i - 3 before position i
    long long seen = 0;
    double step(double x) {
        using lib::indicator::Mama;
        const long long i = seen++;
        const int slot = static_cast<int>(i % 3);
        const double back3 = back[slot];
        back[slot] = x;
        if (i < 2) return NUL;
        if (i == 2) {
            mama.start(back[0], back[1], back[2]);
            return NUL;
        }
        if (i < Mama::WARM) {
            mama.smooth(x, back3);
            return NUL;
        }
        const double v = mama.step(x, back3, i, 0.5, 0.05);
        return i >= Mama::LOOKBACK ? v : NUL;
    }
};

// One State per key, stepped by `row(state, x)` with each non-null value.
template <class State, class Row>
class AverageNode : public Recursion {
public:
    AverageNode(const char* name, Row row) : name_(name), row_(row) {}

    ConstantSP apply(Heap*, const std::vector<ConstantSP>& rows, const int* keys, INDEX n, int keyCount) override {
        states_.begin(keyCount);
        lib::cum::requireVector(rows[0], name_);
        if (!lib::isNumeric(*rows[0])) throw RuntimeException(std::string(name_) + ": X must be a numeric vector.");
        lib::Values x(rows[0], name_, "X");
        double* o;
        VectorSP out = lib::doubleVector(n, o);
        for (INDEX r = 0; r < n; ++r) o[r] = x[r] == NUL ? NUL : row_(states_.touch(keys[r]), x[r]);
        return out;
    }
    void dropKeys(int keyCount) override { states_.dropKeys(keyCount); }
    void undo() override { states_.undo(); }
    size_t memoryBytes() const override { return states_.memoryBytes(); }

private:
    const char* name_;
    Row row_;
    KeyStates<State> states_;
};

template <class State, class Row>
std::unique_ptr<Recursion> averageNode(const char* name, Row row) {
    return std::make_unique<AverageNode<State, Row>>(name, row);
}

// The period argument as the built-ins check it.
int periodOf(const ConstantSP& v, const char* name) {
    if (!v || !v->isScalar() || v->getCategory() != INTEGRAL || v->isNull() || v->getLong() < 1 ||
        v->getLong() > 100000) {
        throw RuntimeException(std::string(name) + ": timePeriod must be an integer between 1 and 100000.");
    }
    return static_cast<int>(v->getLong());
}

// The average of TA-Lib's MA type code (0 sma, 1 ema, 2 wma, 3 dema, 4 tema,
// 5 trima, 6 kama, 7 mama, 8 t3) of period n; gema and wilder are EMAs of
// their own alpha.
std::unique_ptr<Recursion> average(const char* name, int type, int n, double vfactor, double alpha) {
    const window::Tolerance tol(n);
    switch (type) {
        case 0: return averageNode<Sma>(name, [n, tol](Sma& s, double x) { return s.step(x, n, tol); });
        case 1:
            return averageNode<EmaChain<1>>(name, [n, alpha](EmaChain<1>& s, double x) {
                double e[1];
                s.step(x, n, alpha, e);
                return e[0];
            });
        case 2: {
            const double ratio = (1 + tol.factor * 0x1p-52) / tol.limit;
            return averageNode<Wma>(name, [n, tol, ratio](Wma& s, double x) { return s.step(x, n, tol, ratio); });
        }
        case 3:
            return averageNode<EmaChain<2>>(name, [n, alpha](EmaChain<2>& s, double x) {
                double e[2];
                s.step(x, n, alpha, e);
                return s.seen - 1 >= 2LL * (n - 1) ? 2 * e[0] - e[1] : NUL;
            });
        case 4:
            return averageNode<EmaChain<3>>(name, [n, alpha](EmaChain<3>& s, double x) {
                double e[3];
                s.step(x, n, alpha, e);
                return s.seen - 1 >= 3LL * (n - 1) ? 3 * e[0] - 3 * e[1] + e[2] : NUL;
            });
        case 5: {
            const int a = n % 2 ? (n + 1) / 2 : n / 2;
            const int b = n % 2 ? (n + 1) / 2 : n / 2 + 1;
            const window::Tolerance ta(a), tb(b);
            return averageNode<Trima>(name, [a, b, ta, tb](Trima& s, double x) { return s.step(x, a, b, ta, tb); });
        }
        case 6: return averageNode<Kama>(name, [n, tol](Kama& s, double x) { return s.step(x, n, tol); });
        case 7: return averageNode<MamaKey>(name, [](MamaKey& s, double x) { return s.step(x); });
        case 8: {
            const lib::indicator::T3Weights t3(vfactor);
            // e3 .. e6 weighted in as t3Kernel adds them, a weight of 0 left out.
            const double weights[4] = {t3.c4, t3.c3, t3.c2, t3.c1};
            return averageNode<EmaChain<6>>(name, [n, alpha, weights](EmaChain<6>& s, double x) {
                double e[6];
                s.step(x, n, alpha, e);
                if (s.seen - 1 < 6LL * (n - 1)) return NUL;
                double out = 0;
                for (int k = 0; k < 4; ++k) {
                    if (weights[k] != 0) out += weights[k] * e[k + 2];
                }
                return out;
            });
        }
        default: return nullptr;
    }
}

// A number in [0, 1], as the built-ins check it.
double fractionOf(const ConstantSP& v, const char* name, const char* what) {
    if (!v || !v->isScalar() || !lib::isNumeric(*v) || v->isNull() || !(v->getDouble() >= 0 && v->getDouble() <= 1))
        throw RuntimeException(std::string(name) + ": " + what + " must be a number between 0 and 1.");
    return v->getDouble();
}

}  // namespace

std::unique_ptr<Recursion> makeAverageState(const std::string& f, const std::vector<ConstantSP>& args) {
    struct Known {
        const char* name;
        int type;
    };
    static const Known known[] = {{"sma", 0}, {"wma", 2}, {"dema", 3}, {"tema", 4}, {"trima", 5}, {"kama", 6},
                                  {"t3", 8},  {"ma", -1}, {"gema", 1}, {"wilder", 1}};
    const Known* k = nullptr;
    for (const Known& c : known) {
        if (f == c.name) k = &c;
    }
    if (!k || args.size() < 2) return nullptr;
    const int n = periodOf(args[1], k->name);
    const bool given = args.size() > 2 && args[2];
    if (f == "ma") {
        int type = 0;
        if (given) {
            const ConstantSP& t = args[2];
            if (!t->isScalar() || t->getCategory() != INTEGRAL || t->isNull() || t->getLong() < 0 || t->getLong() > 8)
                throw RuntimeException("ma: maType must be an integer from 0 to 8.");
            type = static_cast<int>(t->getLong());
        }
        return average("ma", type, n, 0.7, 2.0 / (n + 1));
    }
    if (f == "gema") return average("gema", 1, n, 0, fractionOf(args[2], "gema", "alpha"));
    if (f == "wilder") return average("wilder", 1, n, 0, 1.0 / n);
    const double vfactor = f == "t3" && given ? fractionOf(args[2], "t3", "vfactor") : 0.7;
    return average(k->name, k->type, n, vfactor, 2.0 / (n + 1));
}

}  // namespace reactive
}  // namespace krv
