// The per-key state of the reactive state engine's order-dependent functions.
// Each node keeps one state per key id in a dense array (and, for windows, a
// ring of the key's last n values) and does constant work per row; the
// states are those of the batch built-ins, fed in the same order.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "core/int_overflow.h"
#include "krv/exceptions.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/script_lib.h"
#include "lib/window_state.h"
#include "stream/reactive_state_cumulative.h"
#include "stream/reactive_state_internal.h"
#include "stream/reactive_state_nodes.h"

namespace krv {
namespace reactive {
namespace {

using lib::Doubles;

// Windows up to this many rows keep all keys' rings in one array (n slots
// a key, in key order), so new keys cost no allocation of their own.
constexpr int SHARED_RING_WINDOW = 32;

// A moving window over doubles with one `State` per key: keeps each key's
// rows and ring, and the node only says what a row's state gives.
template <class State>
class MovingNode : public StateNode {
public:
    size_t memoryBytes() const override {
        return bytesOf(states_) + bytesOf(rows_) + ringBytes(rings_) + bytesOf(shared_) + bytesOf(leaving_) +
               saved_.saved.memoryBytes();
    }

    // Each row put back the value that left its key's ring, last row first;
    // the keys' states as saved when the batch first touched them.
    void undo() override {
        const bool shared = w_ >= 1 && w_ <= SHARED_RING_WINDOW;
        for (INDEX r = done_; r-- > 0;) {
            const int k = keys_[r];
            const bool filling = stepBack(rows_[k], w_);
            const int pos = rows_[k].pos;
            if (shared) shared_[static_cast<size_t>(k) * w_ + pos] = leaving_[r];
            else if (filling) rings_[k].slots.pop_back();
            else rings_[k].slots[pos] = leaving_[r];
        }
        done_ = 0;
        // Only a refused batch is undone: its log of leaving values goes with it.
        decltype(leaving_)().swap(leaving_);
        saved_.undo(states_);
    }
    void keep(const std::vector<int>& touched, int keyCount) override {
        saved_.keep(states_, touched, keyCount);
    }
    void dropKeys(int keyCount) override {
        cutTo(states_, keyCount);
        cutTo(rows_, keyCount);
        cutTo(rings_, keyCount);
        lib::cutKeys(shared_, static_cast<size_t>(keyCount) * static_cast<size_t>(std::max(w_, 0)));
    }

protected:
    MovingNode(const char* name, int w) : name_(name), w_(w) {}

    // First in each apply: the undo covers this batch only.
    void start() { done_ = 0; }

    // Steps each row's key state with the row's value (and the value leaving
    // the window), then calls `emit(r, state, full)` for the row's result.
    template <class Emit>
    void feed(const Doubles& x, const int* keys, INDEX n, int keyCount, Emit emit) {
        growTo(states_, keyCount);
        growTo(rows_, keyCount);
        const bool shared = w_ >= 1 && w_ <= SHARED_RING_WINDOW;
        // Slots not yet written hold 0, as a filling ring gives.
        const size_t sharedSlots = static_cast<size_t>(keyCount) * static_cast<size_t>(w_);
        if (shared && shared_.size() < sharedSlots)
            lib::growKeys(shared_, sharedSlots);
        else if (!shared)
            growTo(rings_, keyCount);
        const window::Tolerance tol(w_);
        // The undo's per-row work: the value leaving the ring (a local
        // pointer: the bench of this engine showed a member's cost).
        keys_ = keys;
        leaving_.resize(static_cast<size_t>(n));
        double* leavingLog = leaving_.data();
        for (INDEX r = 0; r < n; ++r) {
            int k = keys[r];
            KeyRows& kr = rows_[k];
            long long i = kr.seen++;
            double v = x[r];
            double leaving;
            if (shared) {
                double& slot = shared_[static_cast<size_t>(k) * w_ + kr.pos];
                leaving = slot;
                slot = v;
                if (++kr.pos == w_) kr.pos = 0;
            } else {
                leaving = slide(kr, rings_[k], v, w_);
            }
            leavingLog[r] = leaving;
            State& s = states_[k];
            s.step(v, i >= w_, leaving, tol);
            if (s.stale) {
                // The key's window, oldest first: the ring from the slot written next.
                const long long seen = i + 1;
                const int rows = static_cast<int>(std::min<long long>(seen, w_));
                const int start = seen >= w_ ? kr.pos : 0;
                const double* slots = shared ? &shared_[static_cast<size_t>(k) * w_] : rings_[k].slots.data();
                const int width = w_;
                s.rebuild([slots, start, width](INDEX j) {
                    INDEX at = start + j;
                    return slots[at >= width ? at - width : at];
                }, rows);
            }
            emit(r, s, i >= w_ - 1);
        }
        done_ = n;
    }

    const char* name_;
    int w_;

private:
    std::vector<State> states_;
    std::vector<KeyRows> rows_;
    std::vector<Ring<double>> rings_;
    std::vector<double> shared_;
    // The undo of the last batch: its keys, the rows it stepped, the value
    // each row's slot held before, and the states it changed.
    const int* keys_ = nullptr;
    INDEX done_ = 0;
    std::vector<double> leaving_;
    StatesUndo<State> saved_;
};

// mavg, msum, mcount.
class SumNode : public MovingNode<window::SumCount> {
public:
    enum Kind { Average, Total, Count };
    SumNode(const char* name, Kind kind, int w) : MovingNode(name, w), kind_(kind) {}

    ConstantSP apply(const ConstantSP& input, const int* keys, INDEX n, int keyCount) override {
        start();
        Doubles x(input, name_);
        if (kind_ == Count) {
            VectorSP out = Util::createVector(DT_INT, n);
            int* c = static_cast<int*>(out->getDataArray());
            out->setNullFlag(true);
            feed(x, keys, n, keyCount, [c](INDEX r, const window::SumCount& s, bool full) { c[r] = s.counted(full); });
            return out;
        }
        double* o;
        VectorSP out = lib::doubleVector(n, o);
        if (kind_ == Average) {
            feed(x, keys, n, keyCount, [o](INDEX r, const window::SumCount& s, bool full) { o[r] = s.average(full); });
        } else {
            feed(x, keys, n, keyCount, [o](INDEX r, const window::SumCount& s, bool full) { o[r] = s.total(full); });
        }
        return out;
    }

private:
    Kind kind_;
};

// mstd, mvar.
class MomentsNode : public MovingNode<window::WindowVariance> {
public:
    MomentsNode(const char* name, bool root, int w) : MovingNode(name, w), root_(root) {}

    ConstantSP apply(const ConstantSP& input, const int* keys, INDEX n, int keyCount) override {
        start();
        Doubles x(input, name_);
        double* o;
        VectorSP out = lib::doubleVector(n, o);
        bool root = root_;
        feed(x, keys, n, keyCount,
             [o, root](INDEX r, const window::WindowVariance& s, bool full) { o[r] = s.variance(full, root); });
        return out;
    }

private:
    bool root_;
};

// mmax, mmin.
class ExtremeNode : public StateNode {
public:
    ExtremeNode(const char* name, bool wantMax, int w) : name_(name), wantMax_(wantMax), w_(w) {}

    ConstantSP apply(const ConstantSP& input, const int* keys, INDEX n, int keyCount) override {
        Doubles x(input, name_);
        growTo(queues_, keyCount);
        growTo(rows_, keyCount);
        growTo(slots_, keyCount);
        double* o;
        VectorSP out = lib::doubleVector(n, o);
        for (INDEX r = 0; r < n; ++r) {
            int k = keys[r];
            long long i = rows_[k]++;
            window::MonotonicQueue& q = queues_[k];
            std::vector<window::Candidate>& slots = slots_[k];
            if (q.size == static_cast<int>(slots.size()) && q.size < w_) grow(q, slots);
            q.step(slots.data(), static_cast<int>(slots.size()), w_, i, x[r], wantMax_);
            o[r] = i >= w_ - 1 && !q.empty() ? q.front(slots.data()).value : NULL_DOUBLE;
        }
        return out;
    }
    size_t memoryBytes() const override {
        size_t bytes = bytesOf(queues_) + bytesOf(rows_) + bytesOf(slots_) + saved_.memoryBytes();
        for (const auto& s : slots_) bytes += bytesOf(s);
        return bytes;
    }
    void keep(const std::vector<int>& touched, int keyCount) override {
        saved_.keep(touched, keyCount, rows_, queues_, slots_);
    }
    void undo() override { saved_.undo(rows_, queues_, slots_); }
    void dropKeys(int keyCount) override {
        cutTo(queues_, keyCount);
        cutTo(rows_, keyCount);
        cutTo(slots_, keyCount);
    }

private:
    // A full queue gets more slots (never more than the window's n, which
    // always suffice), its candidates moved to the front in order.
    void grow(window::MonotonicQueue& q, std::vector<window::Candidate>& slots) const {
        size_t capacity = std::min<size_t>(static_cast<size_t>(w_), std::max<size_t>(4, 2 * slots.size()));
        std::vector<window::Candidate> bigger(capacity);
        for (int j = 0; j < q.size; ++j) bigger[j] = slots[(q.head + j) % slots.size()];
        slots.swap(bigger);
        q.head = 0;
    }

    const char* name_;
    bool wantMax_;
    int w_;
    std::vector<window::MonotonicQueue> queues_;
    std::vector<long long> rows_;
    std::vector<std::vector<window::Candidate>> slots_;
    SavedQueues<window::Candidate> saved_;
};

// mfirst, mlast: the first or last value of the window, nulls included.
class EdgeNode : public StateNode {
public:
    EdgeNode(const char* name, bool first, int w) : name_(name), first_(first), w_(w) {}

    ConstantSP apply(const ConstantSP& input, const int* keys, INDEX n, int keyCount) override {
        done_ = 0;
        Doubles x(input, name_);
        growTo(rows_, keyCount);
        if (first_) growTo(rings_, keyCount);
        double* o;
        VectorSP out = lib::doubleVector(n, o);
        keys_ = keys;
        if (first_) leaving_.resize(static_cast<size_t>(n));
        for (INDEX r = 0; r < n; ++r) {
            int k = keys[r];
            KeyRows& kr = rows_[k];
            long long i = kr.seen++;
            if (!first_) {
                o[r] = i < w_ - 1 ? NULL_DOUBLE : x[r];
                continue;
            }
            // Once the ring is full, the slot after this row's holds row
            // i - w + 1 (this row when w is 1).
            Ring<double>& ring = rings_[k];
            leaving_[r] = slide(kr, ring, x[r], w_);
            o[r] = i < w_ - 1 ? NULL_DOUBLE : ring.slots[kr.pos];
        }
        done_ = n;
        return out;
    }
    size_t memoryBytes() const override { return bytesOf(rows_) + ringBytes(rings_) + bytesOf(leaving_); }
    void undo() override {
        undoRows(rows_, first_ ? &rings_ : nullptr, leaving_, keys_, done_, w_);
        done_ = 0;
        // Only a refused batch is undone: its log of leaving values goes with it.
        decltype(leaving_)().swap(leaving_);
    }
    void dropKeys(int keyCount) override {
        cutTo(rows_, keyCount);
        cutTo(rings_, keyCount);
    }

private:
    const char* name_;
    bool first_;
    int w_;
    std::vector<KeyRows> rows_;
    std::vector<Ring<double>> rings_;
    const int* keys_ = nullptr;  // the undo of the last batch
    INDEX done_ = 0;
    std::vector<double> leaving_;
};

class EmaNode : public StateNode {
public:
    explicit EmaNode(int w) : w_(w), alpha_(window::Ema::alphaOf(w)) {}

    ConstantSP apply(const ConstantSP& input, const int* keys, INDEX n, int keyCount) override {
        Doubles x(input, "ema");
        growTo(emas_, keyCount);
        growTo(counts_, keyCount);
        double* o;
        VectorSP out = lib::doubleVector(n, o);
        for (INDEX r = 0; r < n; ++r) {
            int k = keys[r];
            o[r] = emas_[k].step(x[r], counts_[k]++, w_, alpha_);
        }
        return out;
    }
    size_t memoryBytes() const override { return bytesOf(emas_) + bytesOf(counts_); }
    void keep(const std::vector<int>& touched, int keyCount) override {
        states_.keep(emas_, touched, keyCount);
        rows_.keep(counts_, touched, keyCount);
    }
    void undo() override {
        states_.undo(emas_);
        rows_.undo(counts_);
    }
    void dropKeys(int keyCount) override {
        cutTo(emas_, keyCount);
        cutTo(counts_, keyCount);
    }

private:
    int w_;
    double alpha_;
    std::vector<window::Ema> emas_;
    std::vector<long long> counts_;
    StatesUndo<window::Ema> states_;
    StatesUndo<long long> rows_;
};

// Steps each row's key state with the row's value as a double; `step(state,
// x)` gives the row's DOUBLE result.
template <class State, class Step>
ConstantSP stepDoubles(const ConstantSP& input, const char* name, std::vector<State>& states, const int* keys,
                       INDEX n, int keyCount, Step step) {
    Doubles x(input, name);
    growTo(states, keyCount);
    double* o;
    VectorSP out = lib::doubleVector(n, o);
    for (INDEX r = 0; r < n; ++r) o[r] = step(states[keys[r]], x[r]);
    return out;
}

// A node with two per-key state arrays, one for integral input and one for
// the rest, both saved for the undo of a batch.
template <class LongState, class DoubleState>
class LongDoubleNode : public StateNode {
public:
    size_t memoryBytes() const override { return bytesOf(longs_) + bytesOf(doubles_); }
    void keep(const std::vector<int>& touched, int keyCount) override {
        longUndo_.keep(longs_, touched, keyCount);
        doubleUndo_.keep(doubles_, touched, keyCount);
    }
    // The keys' states as they were before the batch.
    void undo() override {
        longUndo_.undo(longs_);
        doubleUndo_.undo(doubles_);
    }
    void dropKeys(int keyCount) override {
        cutTo(longs_, keyCount);
        cutTo(doubles_, keyCount);
    }

protected:
    std::vector<LongState> longs_;
    std::vector<DoubleState> doubles_;

private:
    StatesUndo<LongState> longUndo_;
    StatesUndo<DoubleState> doubleUndo_;
};

// cumsum: integral values sum as LONG, decimals exactly in their type, others
// as DOUBLE. A LONG running total never wraps: a batch in which one does not
// fit (or lands on the LONG null) is refused whole, its keys' totals left as
// they were before it.
class CumSumNode : public LongDoubleNode<window::RunningLong, window::RunningDouble> {
public:
    ConstantSP apply(const ConstantSP& input, const int* keys, INDEX n, int keyCount) override {
        if (ConstantSP sums = decimals_.apply("cumsum", DecimalSum, input, keys, n, keyCount)) return sums;
        auto plusDouble = [](double total, double x) { return total + x; };
        if (integralOrLogical(*input)) {
            growTo(longs_, keyCount);
            std::vector<long long> x = longsOf(input);
            VectorSP out = Util::createVector(DT_LONG, n);
            long long* o = static_cast<long long*>(out->getDataArray());
            // The wrapped sum (computed unsigned) with the overflow ORed in:
            // no branch per row, one test per batch.
            bool over = false;
            auto plusLong = [&over](long long total, long long v) {
                long long t;
                over |= __builtin_add_overflow(total, v, &t) | (t == NULL_LONG);
                return t;
            };
            for (INDEX r = 0; r < n; ++r) o[r] = longs_[keys[r]].step(x[r], plusLong);
            if (over) {
                undo();
                throwIntegerOverflow("cumsum", DT_LONG);
            }
            out->setNullFlag(true);
            return out;
        }
        return stepDoubles(input, "cumsum", doubles_, keys, n, keyCount,
                           [plusDouble](window::RunningDouble& s, double x) { return s.step(x, plusDouble); });
    }
    size_t memoryBytes() const override { return LongDoubleNode::memoryBytes() + decimals_.memoryBytes(); }
    void undo() override {
        LongDoubleNode::undo();
        decimals_.undo();
    }
    void dropKeys(int keyCount) override {
        LongDoubleNode::dropKeys(keyCount);
        decimals_.dropKeys(keyCount);
    }

private:
    DecimalBatches decimals_;
};

class CumAvgNode : public StateNode {
public:
    ConstantSP apply(const ConstantSP& input, const int* keys, INDEX n, int keyCount) override {
        return stepDoubles(input, "cumavg", states_, keys, n, keyCount,
                           [](window::RunningAverage& s, double x) { return s.step(x); });
    }
    size_t memoryBytes() const override { return bytesOf(states_); }
    void keep(const std::vector<int>& touched, int keyCount) override { undo_.keep(states_, touched, keyCount); }
    void undo() override { undo_.undo(states_); }
    void dropKeys(int keyCount) override { cutTo(states_, keyCount); }

private:
    std::vector<window::RunningAverage> states_;
    StatesUndo<window::RunningAverage> undo_;
};

// cummax, cummin: integral, temporal and decimal values keep their type.
class CumExtremeNode : public LongDoubleNode<window::RunningExtreme<long long>, window::RunningExtreme<double>> {
public:
    CumExtremeNode(const char* name, bool wantMax) : name_(name), wantMax_(wantMax) {}

    ConstantSP apply(const ConstantSP& input, const int* keys, INDEX n, int keyCount) override {
        if (ConstantSP best = decimals_.apply(name_, wantMax_ ? DecimalMax : DecimalMin, input, keys, n, keyCount))
            return best;
        DATA_CATEGORY cat = input->getCategory();
        if (cat == INTEGRAL || cat == LOGICAL || cat == TEMPORAL) {
            growTo(longs_, keyCount);
            std::vector<long long> x = longsOf(input);
            for (INDEX r = 0; r < n; ++r) x[r] = longs_[keys[r]].step(x[r], wantMax_);
            VectorSP out = Util::createVector(input->getType(), n);
            if (n > 0) out->setLong(0, n, x.data());
            out->setNullFlag(true);
            return out;
        }
        bool wantMax = wantMax_;
        return stepDoubles(input, name_, doubles_, keys, n, keyCount,
                           [wantMax](window::RunningExtreme<double>& s, double x) { return s.step(x, wantMax); });
    }
    size_t memoryBytes() const override { return LongDoubleNode::memoryBytes() + decimals_.memoryBytes(); }
    void undo() override {
        LongDoubleNode::undo();
        decimals_.undo();
    }
    void dropKeys(int keyCount) override {
        LongDoubleNode::dropKeys(keyCount);
        decimals_.dropKeys(keyCount);
    }

private:
    const char* name_;
    bool wantMax_;
    DecimalBatches decimals_;
};

class CumCountNode : public StateNode {
public:
    ConstantSP apply(const ConstantSP& input, const int* keys, INDEX n, int keyCount) override {
        growTo(counts_, keyCount);
        VectorSP out = Util::createVector(DT_INT, n);
        int* o = static_cast<int*>(out->getDataArray());
        if (lib::isNumeric(*input)) {
            Doubles x(input, "cumcount");
            for (INDEX r = 0; r < n; ++r) o[r] = counts_[keys[r]] += x[r] != NULL_DOUBLE;
        } else {
            for (INDEX r = 0; r < n; ++r) o[r] = counts_[keys[r]] += !input->isNull(r);
        }
        return out;
    }
    size_t memoryBytes() const override { return bytesOf(counts_); }
    void keep(const std::vector<int>& touched, int keyCount) override { undo_.keep(counts_, touched, keyCount); }
    void undo() override { undo_.undo(counts_); }
    void dropKeys(int keyCount) override { cutTo(counts_, keyCount); }

private:
    std::vector<int> counts_;
    StatesUndo<int> undo_;
};

// prev, move: each key's value `steps` rows back, of any type; null until the
// key has seen that many rows.
class ShiftNode : public StateNode {
public:
    ShiftNode(const char* name, int steps) : name_(name), steps_(steps) {}

    ConstantSP apply(const ConstantSP& input, const int* keys, INDEX n, int keyCount) override {
        done_ = 0;
        typedHere_ = false;
        keys_ = keys;
        const Vector& in = *static_cast<const Vector*>(input.get());
        if (!typed_) {
            typedHere_ = true;
            type_ = in.getType();
            extra_ = in.getExtraParamForType();
            typed_ = true;
            VectorSP null = Util::createVector(type_, 1, 1, true, extra_);
            if (null && null->getDataArray() && type_ != DT_SYMBOL) {
                null->setNull(0);
                unit_ = null->getUnitLength();
                nullUnit_.assign(static_cast<const char*>(null->getDataArray()),
                                 static_cast<const char*>(null->getDataArray()) + unit_);
            }
            nullValue_ = Util::createNullConstant(type_, extra_);
            if (!nullValue_) throw RuntimeException(std::string(name_) + ": values of this type cannot be shifted.");
        }
        if (in.getType() != type_ || in.getExtraParamForType() != extra_) {
            throw RuntimeException(std::string(name_) + ": the values change type between appends.");
        }
        growTo(rows_, keyCount);
        rawBatch_ = unit_ > 0 && in.getDataArray();
        if (rawBatch_) return applyRaw(in, keys, n, keyCount);
        growTo(values_, keyCount);
        VectorSP out = Util::createVector(type_, 0, n, true, extra_);
        if (!out) throw RuntimeException(std::string(name_) + ": values of this type cannot be shifted.");
        oldValues_.resize(static_cast<size_t>(n));
        for (INDEX r = 0; r < n; ++r) {
            KeyRows& kr = rows_[keys[r]];
            bool has = kr.seen++ >= steps_;
            ConstantSP old = slide(kr, values_[keys[r]], in.get(r), steps_);
            oldValues_[r] = old;
            done_ = r + 1;
            if (!out->append(has ? old : nullValue_)) {
                throw RuntimeException(std::string(name_) + ": the values could not be shifted.");
            }
        }
        out->setNullFlag(true);
        return out;
    }
    size_t memoryBytes() const override {
        size_t bytes = bytesOf(rows_) + ringBytes(raw_) + ringBytes(values_) + bytesOf(oldBytes_) + bytesOf(oldValues_);
        return bytes;
    }
    // Each row's slot back to what it held, last row first.
    void undo() override {
        const size_t unit = static_cast<size_t>(unit_);
        for (INDEX r = done_; r-- > 0;) {
            const int k = keys_[r];
            const bool filling = stepBack(rows_[k], steps_);
            const size_t pos = static_cast<size_t>(rows_[k].pos);
            if (rawBatch_) {
                std::vector<char>& ring = raw_[k].slots;
                if (filling) ring.resize(ring.size() - unit);
                else std::memcpy(&ring[pos * unit], &oldBytes_[static_cast<size_t>(r) * unit], unit);
            } else {
                std::vector<ConstantSP>& ring = values_[k].slots;
                if (filling) ring.pop_back();
                else ring[pos] = oldValues_[r];
            }
        }
        done_ = 0;
        // Only a refused batch is undone: its log of overwritten values goes with it.
        decltype(oldValues_)().swap(oldValues_);
        decltype(oldBytes_)().swap(oldBytes_);
        if (typedHere_) typed_ = false;  // the next batch sets the type afresh
        typedHere_ = false;
    }
    void dropKeys(int keyCount) override {
        cutTo(rows_, keyCount);
        cutTo(raw_, keyCount);
        cutTo(values_, keyCount);
    }

private:
    // Fixed-width values moved as their storage units.
    ConstantSP applyRaw(const Vector& in, const int* keys, INDEX n, int keyCount) {
        growTo(raw_, keyCount);
        VectorSP out = Util::createVector(type_, n, n, true, extra_);
        char* o = out ? static_cast<char*>(out->getDataArray()) : nullptr;
        if (!o && n > 0) throw RuntimeException(std::string(name_) + ": values of this type cannot be shifted.");
        const char* x = static_cast<const char*>(in.getDataArray());
        const size_t unit = static_cast<size_t>(unit_);
        oldBytes_.resize(static_cast<size_t>(n) * unit);
        for (INDEX r = 0; r < n; ++r) {
            KeyRows& kr = rows_[keys[r]];
            std::vector<char>& ring = raw_[keys[r]].slots;
            size_t at = static_cast<size_t>(kr.pos) * unit;
            bool has = kr.seen++ >= steps_;
            if (at == ring.size()) {
                if (ring.size() == ring.capacity()) {
                    ring.reserve(std::min(static_cast<size_t>(steps_) * unit, std::max(8 * unit, 2 * ring.size())));
                }
                ring.insert(ring.end(), x + r * unit, x + (r + 1) * unit);
            }
            std::memcpy(o + r * unit, has ? &ring[at] : nullUnit_.data(), unit);
            if (has) {
                std::memcpy(&oldBytes_[static_cast<size_t>(r) * unit], &ring[at], unit);
                std::memcpy(&ring[at], x + r * unit, unit);
            }
            if (++kr.pos == steps_) kr.pos = 0;
        }
        done_ = n;
        out->setNullFlag(true);
        return out;
    }

    const char* name_;
    int steps_;
    bool typed_ = false;
    DATA_TYPE type_ = DT_VOID;
    int extra_ = 0;
    int unit_ = 0;
    std::vector<char> nullUnit_;
    ConstantSP nullValue_;
    std::vector<KeyRows> rows_;
    std::vector<Ring<char>> raw_;  // `steps` units per key
    std::vector<Ring<ConstantSP>> values_;
    // The undo of the last batch: its keys, the rows it stepped, what each
    // row's slot held before (as units or values), whether it set the type.
    const int* keys_ = nullptr;
    INDEX done_ = 0;
    bool rawBatch_ = false;
    bool typedHere_ = false;
    std::vector<char> oldBytes_;
    std::vector<ConstantSP> oldValues_;
};

// A function whose integral inputs have a node of their own: the node of the
// first batch's kind serves the later batches, which must be of that kind too.
class ByKindNode : public StateNode {
public:
    ByKindNode(const char* name, std::unique_ptr<StateNode> doubles, std::unique_ptr<StateNode> integral)
        : name_(name), doubles_(std::move(doubles)), integral_(std::move(integral)) {}

    ConstantSP apply(const ConstantSP& input, const int* keys, INDEX n, int keyCount) override {
        applied_ = nullptr;
        kindHere_ = false;
        const int kind = input && (input->isVector() || input->isPair()) && integralOrLogical(*input) ? 1 : 0;
        if (kind_ < 0) {
            kind_ = kind;
            kindHere_ = true;
        }
        if (kind != kind_) throw RuntimeException(std::string(name_) + ": the values change type between appends.");
        applied_ = (kind ? integral_ : doubles_).get();
        // Only the node the batch goes to saves its keys' states: the
        // other's saves would stay, sized by the batch, with no undo.
        if (touched_ != nullptr) applied_->keep(*touched_, keptCount_);
        touched_ = nullptr;
        return applied_->apply(input, keys, n, keyCount);
    }
    size_t memoryBytes() const override { return doubles_->memoryBytes() + integral_->memoryBytes(); }
    // Both keep: the kind is known only in apply.
    // The saves wait for apply, which knows the node the batch goes to.
    void keep(const std::vector<int>& touched, int keyCount) override {
        touched_ = &touched;
        keptCount_ = keyCount;
    }
    void undo() override {
        if (applied_) applied_->undo();
        if (kindHere_) kind_ = -1;  // the next batch chooses afresh
        applied_ = nullptr;
        kindHere_ = false;
    }
    void dropKeys(int keyCount) override {
        doubles_->dropKeys(keyCount);
        integral_->dropKeys(keyCount);
    }

private:
    const char* name_;
    int kind_ = -1;
    StateNode* applied_ = nullptr;  // the node the last batch went to
    bool kindHere_ = false;         // the last batch chose the kind
    const std::vector<int>* touched_ = nullptr;  // the keys keep() was given for the next apply
    int keptCount_ = 0;
    std::unique_ptr<StateNode> doubles_, integral_;
};

struct StateFunction {
    const char* name;
    bool windowed;
};

const StateFunction STATE_FUNCTIONS[] = {
    {"prev", false},   {"move", true},    {"deltas", false}, {"ratios", false}, {"percentChange", false},
    {"cumsum", false}, {"cumavg", false}, {"cummax", false}, {"cummin", false}, {"cumcount", false},
    {"mavg", true},    {"msum", true},    {"mcount", true},  {"mstd", true},    {"mvar", true},
    {"mmax", true},    {"mmin", true},    {"mfirst", true},  {"mlast", true},   {"ema", true},
};

}  // namespace

bool isStateFunction(const std::string& function, bool& windowed) {
    for (const StateFunction& f : STATE_FUNCTIONS) {
        if (function == f.name) {
            windowed = f.windowed;
            return true;
        }
    }
    return false;
}

namespace {

std::unique_ptr<StateNode> makeDoubleStateNode(const std::string& f, int w) {
    if (f == "prev") return std::make_unique<ShiftNode>("prev", 1);
    if (f == "move") return std::make_unique<ShiftNode>("move", w);
    if (f == "cumsum") return std::make_unique<CumSumNode>();
    if (f == "cumavg") return std::make_unique<CumAvgNode>();
    if (f == "cummax") return std::make_unique<CumExtremeNode>("cummax", true);
    if (f == "cummin") return std::make_unique<CumExtremeNode>("cummin", false);
    if (f == "cumcount") return std::make_unique<CumCountNode>();
    if (f == "mavg") return std::make_unique<SumNode>("mavg", SumNode::Average, w);
    if (f == "msum") return std::make_unique<SumNode>("msum", SumNode::Total, w);
    if (f == "mcount") return std::make_unique<SumNode>("mcount", SumNode::Count, w);
    if (f == "mstd") return std::make_unique<MomentsNode>("mstd", true, w);
    if (f == "mvar") return std::make_unique<MomentsNode>("mvar", false, w);
    if (f == "mmax") return std::make_unique<ExtremeNode>("mmax", true, w);
    if (f == "mmin") return std::make_unique<ExtremeNode>("mmin", false, w);
    if (f == "mfirst") return std::make_unique<EdgeNode>("mfirst", true, w);
    if (f == "mlast") return std::make_unique<EdgeNode>("mlast", false, w);
    if (f == "ema") return std::make_unique<EmaNode>(w);
    return nullptr;
}

}  // namespace

std::unique_ptr<StateNode> makeStateNode(const std::string& f, int w) {
    std::unique_ptr<StateNode> node = makeDoubleStateNode(f, w);
    std::unique_ptr<StateNode> integral = node ? makeIntegralStateNode(f, w) : nullptr;
    if (!integral) return node;
    // The name outlives the node: one of STATE_FUNCTIONS.
    for (const StateFunction& known : STATE_FUNCTIONS) {
        if (f == known.name) return std::make_unique<ByKindNode>(known.name, std::move(node), std::move(integral));
    }
    return node;
}

}  // namespace reactive
}  // namespace krv
