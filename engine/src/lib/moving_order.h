// Order statistics of a sliding window (mpercentile, mrank, mmad): the
// window's non-null values counted and summed in a Fenwick tree over their
// ranks (a short window: kept in a sorted array).
//
// Ranks come from sorting the values of two consecutive segments of rows
// (a segment is at least a window long, so every window lies within the
// current segment and the one before it). When rows enter a new segment the
// two segments are ranked again and the tree is rebuilt from the window's
// values. Each row thus costs O(log w), and a tree of about 2w entries stays
// in cache.
//
// A run that was interrupted (krv/interrupt.h) stops as a new segment is
// ranked (a short window: every CHUNK rows).
#pragma once

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "krv/interrupt.h"
#include "krv/types.h"
#include "lib/script_lib.h"

namespace krv {
namespace lib {
namespace moving {

class WindowOrder {
public:
    WindowOrder(const double* x, INDEX n, int window)
        : x_(x), n_(n), window_(window), segment_(std::max<INDEX>(window, 256)) {}

    // Row i enters the window (rows come in order from 0) and row i - w leaves.
    void advance(INDEX i) {
        if (i % segment_ == 0) {
            checkInterrupt();
            rank(i);
        }
        if (x_[i] != NULL_DOUBLE) update(slotOf(i), 1, x_[i]);
        if (i >= window_ && x_[i - window_] != NULL_DOUBLE) update(slotOf(i - window_), -1, -x_[i - window_]);
    }

    INDEX count() const { return total_; }
    double sum() const { return prefixSum(size_); }

    // The k-th smallest value (0-based, k < count()).
    double kth(INDEX k) const { return values_[select(k)]; }

    // The window's values below v (or up to v when `inclusive`): how many,
    // and their sum.
    INDEX countBelow(double v, bool inclusive) const { return prefixCount(slotAbove(v, inclusive)); }
    double sumBelow(double v, bool inclusive) const { return prefixSum(slotAbove(v, inclusive)); }

private:
    int slotOf(INDEX j) const { return ranks_[static_cast<size_t>(j - base_)]; }
    // The first slot whose value is > v (or >= v when `inclusive` is false).
    int slotAbove(double v, bool inclusive) const {
        auto it = inclusive ? std::upper_bound(values_.begin(), values_.end(), v)
                            : std::lower_bound(values_.begin(), values_.end(), v);
        return static_cast<int>(it - values_.begin());
    }

    // Ranks the rows of the segment before row i's and of its own, and
    // rebuilds the tree from the window's rows before i.
    void rank(INDEX i) {
        base_ = std::max<INDEX>(0, i - segment_);
        INDEX end = std::min(n_, i + segment_);
        order_.clear();
        for (INDEX j = base_; j < end; ++j) {
            if (x_[j] != NULL_DOUBLE) order_.emplace_back(x_[j], static_cast<int>(j - base_));
        }
        std::sort(order_.begin(), order_.end());
        ranks_.assign(static_cast<size_t>(end - base_), -1);
        values_.clear();
        for (const auto& p : order_) {
            if (values_.empty() || values_.back() != p.first) values_.push_back(p.first);
            ranks_[static_cast<size_t>(p.second)] = static_cast<int>(values_.size() - 1);
        }
        size_ = static_cast<int>(values_.size());
        counts_.assign(static_cast<size_t>(size_) + 1, 0);
        sums_.assign(static_cast<size_t>(size_) + 1, 0.0);
        total_ = 0;
        // From row i - w, which advance() takes out again.
        for (INDEX j = std::max<INDEX>(0, i - window_); j < i; ++j) {
            if (x_[j] != NULL_DOUBLE) update(slotOf(j), 1, x_[j]);
        }
    }
    void update(int slot, int delta, double value) {
        total_ += delta;
        for (int k = slot + 1; k <= size_; k += k & -k) {
            counts_[static_cast<size_t>(k)] += delta;
            sums_[static_cast<size_t>(k)] += value;
        }
    }
    INDEX prefixCount(int slots) const {
        INDEX c = 0;
        for (int k = slots; k > 0; k -= k & -k) c += counts_[static_cast<size_t>(k)];
        return c;
    }
    double prefixSum(int slots) const {
        double s = 0;
        for (int k = slots; k > 0; k -= k & -k) s += sums_[static_cast<size_t>(k)];
        return s;
    }
    // The slot holding the k-th smallest value (0-based).
    int select(INDEX k) const {
        int pos = 0;
        int step = 1;
        while (step * 2 <= size_) step *= 2;
        for (; step > 0; step /= 2) {
            int next = pos + step;
            if (next <= size_ && counts_[static_cast<size_t>(next)] <= k) {
                pos = next;
                k -= counts_[static_cast<size_t>(next)];
            }
        }
        return pos;  // slots [0, pos) hold <= k values: the value is in slot pos
    }

    const double* x_;
    INDEX n_;
    INDEX window_;
    INDEX segment_;
    INDEX base_ = 0;
    int size_ = 0;
    INDEX total_ = 0;
    std::vector<std::pair<double, int>> order_;
    std::vector<int> ranks_;
    std::vector<double> values_;
    std::vector<int> counts_;
    std::vector<double> sums_;
};

// The same questions over a short window (up to SMALL rows): its non-null
// values in a sorted array, one insertion and one removal a row.
class SortedWindow {
public:
    static constexpr int SMALL = 64;
    SortedWindow(const double* x, INDEX, int window) : x_(x), window_(window) {
        values_.reserve(static_cast<size_t>(window) + 1);
    }
    void advance(INDEX i) {
        if (x_[i] != NULL_DOUBLE) {
            values_.insert(std::upper_bound(values_.begin(), values_.end(), x_[i]), x_[i]);
            total_ += x_[i];
        }
        if (i >= window_ && x_[i - window_] != NULL_DOUBLE) {
            double v = x_[i - window_];
            values_.erase(std::lower_bound(values_.begin(), values_.end(), v));
            total_ -= v;
        }
        // The running total is summed afresh now and then, so rounding never builds up.
        if (++steps_ == CHUNK) {
            checkInterrupt();
            steps_ = 0;
            total_ = 0;
            for (double v : values_) total_ += v;
        }
    }
    INDEX count() const { return static_cast<INDEX>(values_.size()); }
    double sum() const { return total_; }
    double kth(INDEX k) const { return values_[static_cast<size_t>(k)]; }
    INDEX countBelow(double v, bool inclusive) const { return static_cast<INDEX>(bound(v, inclusive) - values_.begin()); }
    double sumBelow(double v, bool inclusive) const {
        double s = 0;
        for (auto it = values_.begin(), end = bound(v, inclusive); it != end; ++it) s += *it;
        return s;
    }

private:
    std::vector<double>::const_iterator bound(double v, bool inclusive) const {
        return inclusive ? std::upper_bound(values_.begin(), values_.end(), v)
                         : std::lower_bound(values_.begin(), values_.end(), v);
    }
    const double* x_;
    INDEX window_;
    std::vector<double> values_;
    double total_ = 0;
    int steps_ = 0;
};

// Calls body(order) with the order statistics suited to the window's length.
template <class Body>
auto withOrder(const double* x, INDEX n, int window, Body body) {
    if (window <= SortedWindow::SMALL) {
        SortedWindow order(x, n, window);
        return body(order);
    }
    WindowOrder order(x, n, window);
    return body(order);
}

}  // namespace moving
}  // namespace lib
}  // namespace krv
