// The state nodes of the reactive state engine over integral inputs, as the
// batch built-ins compute them (lib/window_integers.h): msum's exact LONG sum
// (a batch in which a window's sum does not fit is refused whole, its keys'
// states left as they were before it), mavg from the same exact sums, and
// mmax, mmin, mfirst and mlast in the input's type.
#include "core/int_overflow.h"
#include "krv/exceptions.h"
#include "krv/util.h"
#include "lib/script_lib.h"
#include "lib/window_state.h"
#include "stream/reactive_state_internal.h"
#include "stream/reactive_state_nodes.h"

namespace krv {
namespace reactive {
namespace {

using Wide = __int128;

// The values as LONG written back in the input's type, nulls included.
VectorSP typedLike(const ConstantSP& input, const std::vector<long long>& values) {
    const INDEX n = static_cast<INDEX>(values.size());
    VectorSP out = Util::createVector(input->getType(), n);
    if (n > 0) out->setLong(0, n, values.data());
    out->setNullFlag(true);
    return out;
}

// msum, mavg: the exact sum and count of each key's window.
class SumNode : public StateNode {
public:
    SumNode(const char* name, bool average, int w) : name_(name), average_(average), w_(w) {}

    ConstantSP apply(const ConstantSP& input, const int* keys, INDEX n, int keyCount) override {
        done_ = 0;
        growTo(states_, keyCount);
        growTo(rows_, keyCount);
        growTo(rings_, keyCount);
        x_ = longsOf(input);
        const long long* x = x_.data();  // a local: the loop keeps it in a register
        keys_ = keys;
        leaving_.resize(static_cast<size_t>(n));
        VectorSP out;
        long long* total = nullptr;
        double* mean = nullptr;
        if (average_) {
            out = lib::doubleVector(n, mean);
        } else {
            out = Util::createVector(DT_LONG, n);
            total = static_cast<long long*>(out->getDataArray());
        }
        bool bad = false;
        for (INDEX r = 0; r < n; ++r) {
            const int k = keys[r];
            KeyRows& kr = rows_[k];
            const long long i = kr.seen++;
            const long long gone = slide(kr, rings_[k], x[r], w_);
            leaving_[r] = gone;
            State& s = states_[k];
            s.add(x[r], 1);
            if (i >= w_) s.add(gone, -1);
            const bool full = i >= w_ - 1 && s.count > 0;
            if (average_) {
                mean[r] = full ? toDouble(s.sum) / static_cast<double>(s.count) : NULL_DOUBLE;
            } else {
                const long long v = static_cast<long long>(s.sum);
                bad |= full && (static_cast<Wide>(v) != s.sum || v == NULL_LONG);
                total[r] = full ? v : NULL_LONG;
            }
        }
        done_ = n;
        if (bad) {
            undo();
            throwIntegerOverflow(name_, DT_LONG);  // the window may hold LONG values of earlier batches
        }
        out->setNullFlag(true);
        return out;
    }
    size_t memoryBytes() const override {
        return bytesOf(states_) + bytesOf(rows_) + ringBytes(rings_) + bytesOf(leaving_) + bytesOf(x_);
    }
    // Takes the batch's rows back out of their keys' states and rings, last
    // row first (exact: the sums are exact).
    void dropKeys(int keyCount) override {
        cutTo(states_, keyCount);
        cutTo(rows_, keyCount);
        cutTo(rings_, keyCount);
    }
    void undo() override {
        for (INDEX r = done_; r-- > 0;) {
            const int k = keys_[r];
            KeyRows& kr = rows_[k];
            const long long i = --kr.seen;
            kr.pos = (kr.pos == 0 ? w_ : kr.pos) - 1;
            Ring<long long>& ring = rings_[k];
            if (i < w_) {
                ring.slots.pop_back();  // the row's slot was added for it
            } else {
                ring.slots[kr.pos] = leaving_[r];
            }
            State& s = states_[k];
            s.add(x_[r], -1);
            if (i >= w_) s.add(leaving_[r], 1);
        }
        done_ = 0;
        // Only a refused batch is undone: its log of values goes with it.
        decltype(leaving_)().swap(leaving_);
        decltype(x_)().swap(x_);
    }

private:
    struct State {
        Wide sum = 0;
        INDEX count = 0;
        void add(long long v, int sign) {
            if (v == NULL_LONG) return;
            sum += sign > 0 ? Wide(v) : -Wide(v);
            count += sign;
        }
    };
    static double toDouble(Wide s) {
        const long long v = static_cast<long long>(s);
        return static_cast<Wide>(v) == s ? static_cast<double>(v) : static_cast<double>(s);
    }
    const char* name_;
    bool average_;
    int w_;
    std::vector<State> states_;
    std::vector<KeyRows> rows_;
    std::vector<Ring<long long>> rings_;
    std::vector<long long> leaving_;  // per row of the batch: the value that left its key's window
    // The rest of the last batch's undo: its values, keys and the rows it stepped.
    std::vector<long long> x_;
    const int* keys_ = nullptr;
    INDEX done_ = 0;
};

// mmax, mmin: a monotonic queue of each key's candidates.
class ExtremeNode : public StateNode {
public:
    ExtremeNode(bool wantMax, int w) : wantMax_(wantMax), w_(w) {}

    ConstantSP apply(const ConstantSP& input, const int* keys, INDEX n, int keyCount) override {
        growTo(queues_, keyCount);
        growTo(rows_, keyCount);
        growTo(slots_, keyCount);
        std::vector<long long> x = longsOf(input);
        for (INDEX r = 0; r < n; ++r) {
            const int k = keys[r];
            const long long i = rows_[k]++;
            window::MonotonicQueue& q = queues_[k];
            std::vector<Candidate>& slots = slots_[k];
            if (q.size == static_cast<int>(slots.size()) && q.size < w_) grow(q, slots);
            q.step(slots.data(), static_cast<int>(slots.size()), w_, i, x[r], NULL_LONG, wantMax_);
            x[r] = i >= w_ - 1 && !q.empty() ? q.front(slots.data()).value : NULL_LONG;
        }
        return typedLike(input, x);
    }
    size_t memoryBytes() const override {
        size_t bytes = bytesOf(queues_) + bytesOf(rows_) + bytesOf(slots_) + saved_.memoryBytes();
        for (const auto& s : slots_) bytes += bytesOf(s);
        return bytes;
    }
    void keep(const std::vector<int>& touched, int keyCount) override {
        saved_.keep(touched, keyCount, rows_, queues_, slots_);
    }
    void dropKeys(int keyCount) override {
        cutTo(queues_, keyCount);
        cutTo(rows_, keyCount);
        cutTo(slots_, keyCount);
    }
    void undo() override { saved_.undo(rows_, queues_, slots_); }

private:
    using Candidate = window::CandidateOf<long long>;
    // A full queue gets more slots (never more than the window's n), its
    // candidates moved to the front in order.
    void grow(window::MonotonicQueue& q, std::vector<Candidate>& slots) const {
        size_t capacity = std::min<size_t>(static_cast<size_t>(w_), std::max<size_t>(4, 2 * slots.size()));
        std::vector<Candidate> bigger(capacity);
        for (int j = 0; j < q.size; ++j) bigger[j] = slots[(q.head + j) % slots.size()];
        slots.swap(bigger);
        q.head = 0;
    }

    bool wantMax_;
    int w_;
    std::vector<window::MonotonicQueue> queues_;
    std::vector<long long> rows_;
    std::vector<std::vector<Candidate>> slots_;
    SavedQueues<Candidate> saved_;
};

// mfirst, mlast: the first or last value of each key's window, nulls included.
class EdgeNode : public StateNode {
public:
    EdgeNode(bool first, int w) : first_(first), w_(w) {}

    ConstantSP apply(const ConstantSP& input, const int* keys, INDEX n, int keyCount) override {
        done_ = 0;
        growTo(rows_, keyCount);
        if (first_) growTo(rings_, keyCount);
        std::vector<long long> x = longsOf(input);
        keys_ = keys;
        if (first_) leaving_.resize(static_cast<size_t>(n));
        for (INDEX r = 0; r < n; ++r) {
            const int k = keys[r];
            KeyRows& kr = rows_[k];
            const long long i = kr.seen++;
            if (!first_) {
                if (i < w_ - 1) x[r] = NULL_LONG;
                continue;
            }
            // Once the ring is full, the slot after this row's holds row i - w + 1.
            Ring<long long>& ring = rings_[k];
            leaving_[r] = slide(kr, ring, x[r], w_);
            x[r] = i < w_ - 1 ? NULL_LONG : ring.slots[kr.pos];
        }
        done_ = n;
        return typedLike(input, x);
    }
    size_t memoryBytes() const override { return bytesOf(rows_) + ringBytes(rings_) + bytesOf(leaving_); }
    void dropKeys(int keyCount) override {
        cutTo(rows_, keyCount);
        cutTo(rings_, keyCount);
    }
    void undo() override {
        undoRows(rows_, first_ ? &rings_ : nullptr, leaving_, keys_, done_, w_);
        done_ = 0;
        // Only a refused batch is undone: its log of leaving values goes with it.
        decltype(leaving_)().swap(leaving_);
    }

private:
    bool first_;
    int w_;
    std::vector<KeyRows> rows_;
    std::vector<Ring<long long>> rings_;
    const int* keys_ = nullptr;  // the undo of the last batch
    INDEX done_ = 0;
    std::vector<long long> leaving_;
};

}  // namespace

std::unique_ptr<StateNode> makeIntegralStateNode(const std::string& f, int w) {
    if (f == "mavg") return std::make_unique<SumNode>("mavg", true, w);
    if (f == "msum") return std::make_unique<SumNode>("msum", false, w);
    if (f == "mmax") return std::make_unique<ExtremeNode>(true, w);
    if (f == "mmin") return std::make_unique<ExtremeNode>(false, w);
    if (f == "mfirst") return std::make_unique<EdgeNode>(true, w);
    if (f == "mlast") return std::make_unique<EdgeNode>(false, w);
    return nullptr;
}

}  // namespace reactive
}  // namespace krv
