// Time-based windows (tmsum, tmavg, ..., tmoving): the window of row i holds
// the rows j <= i whose time lies in (T[i] - window, T[i]]. The times are
// sorted, so one pass moves the window's first row forward as i grows.
#pragma once

#include <string>
#include <vector>

#include "lib/script_lib.h"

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
// window [first, i].
template <class Enter, class Leave, class Emit>
void scan(const Times& t, Enter enter, Leave leave, Emit emit) {
    const INDEX n = t.size();
    INDEX first = 0;
    for (INDEX i = 0; i < n; ++i) {
        enter(i);
        while (t.outside(first, i)) leave(first++);
        emit(i, first);
    }
}

// The X argument as doubles, checked to be a numeric vector of the times' length.
void requireSeries(const ConstantSP& x, const char* function, const char* what = "X");

}  // namespace timewindow
}  // namespace lib
}  // namespace krv
