// Time-based windows (tmsum, tmavg, ..., tmoving): the window of row i holds
// the rows j <= i whose time lies in (T[i] - window, T[i]]. The times are
// sorted, so one pass moves the window's first row forward as i grows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "krv/interrupt.h"
#include "lib/script_lib.h"
#include "lib/window_state.h"
#include "lib/window_sum_exact.h"

namespace krv {
namespace lib {

// The values of a numeric scalar or vector as doubles, as Doubles reads
// them, with FLOAT's NaN also taken as null: the windows and indicators skip
// it as they skip nulls, so one NaN cannot spoil the sums of every later row
// nor the order of a sorted window.
class Values {
public:
    Values(const ConstantSP& value, const char* function, const char* what = "argument")
        : doubles_(value, function, what), data_(doubles_.data()) {
        if (value->getType() != DT_FLOAT) return;
        copy_.assign(doubles_.data(), doubles_.data() + doubles_.size());
        for (double& v : copy_) {
            if (v != v) v = NULL_DOUBLE;
        }
        data_ = copy_.data();
    }
    Values(const Values&) = delete;
    Values& operator=(const Values&) = delete;
    const double* data() const { return data_; }
    INDEX size() const { return doubles_.size(); }
    double operator[](INDEX i) const { return data_[i]; }

private:
    Doubles doubles_;
    const double* data_;
    std::vector<double> copy_;
};

namespace timewindow {

// The times of a call, as integers in the times' own unit, checked to be
// sorted and free of nulls, and the window in that unit.
class Times {
public:
    // `times` is the T argument, `window` the window argument (none for a
    // caller that bounds its windows itself); `length` the length the times
    // must have (the length of X).
    Times(const ConstantSP& times, const ConstantSP& window, INDEX length, const char* function);

    const long long* data() const { return data_.data(); }
    INDEX size() const { return static_cast<INDEX>(data_.size()); }
    long long window() const { return window_; }
    DATA_TYPE type() const { return type_; }

    // Whether row `first` has left the window of row `last` (first <= last).
    bool outside(INDEX first, INDEX last) const {
        return static_cast<unsigned long long>(data_[last]) - static_cast<unsigned long long>(data_[first]) >=
               static_cast<unsigned long long>(window_);
    }

private:
    std::vector<long long> data_;
    long long window_ = 0;
    DATA_TYPE type_ = DT_LONG;
};

// The window of the times' type as an integer in the times' unit: a positive
// integer, a DURATION or a duration text such as "5s". Throws for anything else.
long long windowInUnit(const ConstantSP& window, DATA_TYPE timeType, const char* function);
// The same for an offset of any sign (the bounds of twindow's range).
long long durationInUnit(const ConstantSP& value, DATA_TYPE timeType, const char* function, bool positive);

// One pass over the rows: enter(i) adds row i, leave(j) removes row j when it
// falls out of the window, emit(i, first) writes row i's result for the
// window [first, i]. A run that was interrupted (krv/interrupt.h) stops
// between blocks of rows.
template <class Enter, class Leave, class Emit>
void scan(const Times& t, Enter enter, Leave leave, Emit emit) {
    const INDEX n = t.size();
    INDEX first = 0;
    const BlockChecks checks;
    for (INDEX from = 0, to = 0; from < n; from = to) {
        to = checks.blockEnd(from, n);
        for (INDEX i = from; i < to; ++i) {
            enter(i);
            while (t.outside(first, i)) leave(first++);
            emit(i, first);
        }
    }
}

// The span of time that anchors the running sums of windows of `window`
// units (see WindowWalk): four windows, so recomputing the sums at each
// anchor adds about a quarter of a pass.
inline long long anchorSpan(long long window) {
    return window < 1 ? 1 : window <= INT64_MAX / 4 ? 4 * window : INT64_MAX;
}
// The span (floor(time / span)) holding `time`.
inline long long spanOf(long long time, long long span) {
    const long long q = time / span;
    return q * span > time ? q - 1 : q;
}

// Walks the windows of `t` row by row for the running-sum states of
// lib/window_state.h and lib/window_state_pairs.h. A state is recomputed from
// its window when it asks, and also at the first row of every span of
// anchorSpan(window) units of time (the anchors), so that a row's value
// depends only on the rows since its anchor's window: the same whichever
// earlier row the series starts at (the reactive state engine keeps no more
// of a key's rows). The states' rounding bounds take the most rows a window
// held since the anchor: no value in the sums saw more rows enter and leave.
class WindowWalk {
public:
    explicit WindowWalk(const Times& t) : t_(t), span_(anchorSpan(t.window())) {}

    // Moves to row i, whose window is [first(), i]; the rows [left(), first())
    // left the window on the way. True at an anchor.
    bool advance(INDEX i) {
        left_ = first_;
        while (t_.outside(first_, i)) ++first_;
        const int rows = i + 1 - first_;
        const long long time = t_.data()[i];
        const bool anchor = i == 0 || (time >= next_ && !last_);
        if (anchor) {
            // The times ascend: the next anchor is the first row at or past the next span.
            const long long start = spanOf(time, span_) * span_;
            last_ = start > INT64_MAX - span_;
            next_ = last_ ? INT64_MAX : start + span_;
        }
        if (anchor || rows > widest_) {
            widest_ = anchor ? rows : std::max(widest_, rows);
            tolerance_ = window::Tolerance(widest_);
        }
        return anchor;
    }
    INDEX first() const { return first_; }
    INDEX left() const { return left_; }
    const window::Tolerance& tolerance() const { return tolerance_; }

private:
    const Times& t_;
    long long span_;
    long long next_ = 0;  // where the span after the current row's begins
    bool last_ = false;   // the current row's span is the last one
    INDEX first_ = 0, left_ = 0;
    int widest_ = 1;
    window::Tolerance tolerance_{1};
};

// Runs a state of lib/window_state.h (window::SumCount,
// window::WindowVariance) over the windows of `t` (see WindowWalk), row i's
// value being value(i), and calls emit(i, state) after each row; stops
// between blocks of rows when the run was interrupted.
// Sums (window::SumCount) keep the window's exact sum once rebuilds come
// close together (lib/window_sum_exact.h).
template <class State, class Value, class Emit>
void slideStates(const Times& t, State& s, Value value, Emit emit) {
    constexpr bool sums = std::is_same<State, window::SumCount>::value;
    window::ExactWindow exact;
    WindowWalk walk(t);
    const BlockChecks checks;
    for (INDEX from = 0, to = 0; from < t.size(); from = to) {
        to = checks.blockEnd(from, t.size());
        for (INDEX i = from; i < to; ++i) {
            const bool anchor = walk.advance(i);
            // The first row to leave goes in the step of the row that enters.
            INDEX j = walk.left();
            const bool leaves = j < walk.first();
            const INDEX first = walk.first();
            if constexpr (sums) {
                if (exact.keeps(i, i + 1 - first)) {
                    exact.enter(value(i));
                    for (INDEX k = j; k < first; ++k) exact.leave(value(k));
                }
            }
            s.step(value(i), leaves, leaves ? value(j++) : NULL_DOUBLE, walk.tolerance());
            for (; j < first; ++j) s.step(NULL_DOUBLE, true, value(j), walk.tolerance());
            if (anchor || s.stale) {
                const auto at = [&value, first](INDEX k) { return value(first + k); };
                if constexpr (sums) s = exact.rebuilt(s, i, at, i + 1 - first);
                else s = State::rebuilt(at, i + 1 - first);
            }
            emit(i, s);
        }
    }
}

// The X argument as doubles, checked to be a numeric vector of the times' length.
void requireSeries(const ConstantSP& x, const char* function, const char* what = "X");

}  // namespace timewindow
}  // namespace lib
}  // namespace krv
