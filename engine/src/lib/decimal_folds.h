// Exact folds of decimal values (DECIMAL32/64/128): sums, running sums and
// extremes over the values' unscaled units, so a sum keeps its input's type
// and scale and loses no digit. A result the type cannot hold is refused
// with the operators' decimal overflow error ("Decimal overflow: the value
// does not fit DECIMAL64 at scale 2."), as an integer sum is refused. Nulls
// are skipped; no value gives the null of the type.
#pragma once

#include <algorithm>
#include <type_traits>
#include <vector>

#include "krv/decimal.h"
#include "krv/type_traits.h"
#include "krv/vector.h"

namespace krv {
namespace lib {
namespace timewindow {
class Times;
}
namespace dec {

// An exact sum of unscaled units: their 128 low bits and how many times
// those wrapped (a 192-bit total, far past any sum of 2^31 int128 values).
// Partial totals may leave int128; only the final one has to fit.
class Total {
public:
    void add(int128 x) {
        const unsigned __int128 r = low_ + static_cast<unsigned __int128>(x);
        high_ += static_cast<long long>(r < low_) - static_cast<long long>(x < 0);
        low_ = r;
    }
    void add(const Total& t) {
        const unsigned __int128 r = low_ + t.low_;
        high_ += t.high_ + static_cast<long long>(r < low_);
        low_ = r;
    }
    // This total less t (exact: the 192 bits wrap as one number).
    Total minus(const Total& t) const {
        Total d;
        d.low_ = low_ - t.low_;
        d.high_ = high_ - t.high_ - static_cast<long long>(low_ < t.low_);
        return d;
    }
    // The total as a unit U of the decimal `type`, or the decimal overflow
    // error (naming `type` at `scale`) when it is outside U or U's null.
    template <class U>
    U value(DATA_TYPE type, int scale) const {
        const int128 v = static_cast<int128>(low_);
        if (high_ != (v < 0 ? -1 : 0) || !fitsUnit<U>(v)) decimal_util::throwOverflow(type, scale);
        return static_cast<U>(v);
    }

private:
    unsigned __int128 low_ = 0;
    long long high_ = 0;
};

// True for a decimal scalar or vector.
inline bool isDecimal(const ConstantSP& v) { return v && isDecimalType(v->getType()); }
// True for a decimal vector (or pair), not a matrix: the windows' own kernels take it.
inline bool isDecimalSeries(const ConstantSP& v) {
    return isDecimal(v) && !v->isScalar() && (v->isVector() || v->isPair()) && !v->isMatrix();
}

// A block of a decimal vector's units U (int, long long, int128 for
// DECIMAL32/64/128) at its own scale: its storage in place.
template <class U>
const U* unitWindow(const Vector& v, INDEX start, int len, U* buf) {
    const int scale = v.getExtraParamForType();
    if constexpr (std::is_same<U, int>::value) return v.getDecimal32Const(start, len, scale, buf);
    else if constexpr (std::is_same<U, long long>::value) return v.getDecimal64Const(start, len, scale, buf);
    else return v.getDecimal128Const(start, len, scale, buf);
}

// The units of a decimal vector at its own scale: its storage when
// contiguous, else a copy in `copy`.
template <class U>
const U* allUnits(const Vector& v, std::vector<U>& copy) {
    if (const void* data = v.getDataArray()) return static_cast<const U*>(data);
    constexpr INDEX BLOCK = 1024;
    const INDEX n = v.size();
    copy.resize(static_cast<size_t>(n));
    for (INDEX start = 0; start < n; start += BLOCK) {
        const int len = static_cast<int>(n - start < BLOCK ? n - start : BLOCK);
        const U* p = unitWindow<U>(v, start, len, copy.data() + start);
        if (p != copy.data() + start) std::copy(p, p + len, copy.data() + start);
    }
    return copy.data();
}

// Calls f(RawTag<U>{}) with U the unit of the decimal type `type` and
// returns what f returns.
template <class F>
decltype(auto) visitDecimal(DATA_TYPE type, F&& f) {
    switch (type) {
        case DT_DECIMAL32: return f(RawTag<int>{});
        case DT_DECIMAL64: return f(RawTag<long long>{});
        default: return f(RawTag<int128>{});
    }
}

// A decimal scalar at `scale` holding the unit `raw` (the null for nullOf<U>()).
template <class U>
ConstantSP scalarOf(int scale, U raw) {
    return new Decimal<U>(scale, raw);
}
// A vector of n elements of `type` at `scale`, whose units the caller fills.
VectorSP vectorOf(DATA_TYPE type, int scale, INDEX n);

// The exact sum of a decimal vector's non-null values, a scalar of its
// type and scale (long inputs a morsel per task on the worker pool).
ConstantSP sum(const Vector& v);
// The position of the first greatest (least) non-null value; -1 without one.
INDEX extremePosition(const Vector& v, bool wantMax);
// The sums of the rows of each group code (codes[r] in [0, groups), or
// negative for a row in no group): a vector of v's type and scale.
VectorSP groupSums(const Vector& v, const std::vector<INDEX>& codes, INDEX groups);
// The row of each group's first greatest (least) non-null value; -1 without one.
std::vector<INDEX> groupExtremeRows(const Vector& v, const std::vector<INDEX>& codes, INDEX groups, bool wantMax);
// The running sum (null until the first value) and the running extreme.
VectorSP runningSums(const Vector& v);
VectorSP runningExtremes(const Vector& v, bool wantMax);

// The moving sum and extremes of a decimal vector: msum(X, window[, minPeriods]),
// mmax and mmin, by their window rule (script_lib_moving_decimal.cpp).
ConstantSP movingSum(std::vector<ConstantSP>& args, const char* name);
ConstantSP movingExtreme(std::vector<ConstantSP>& args, const char* name, bool wantMax);
// The first or last value of each window (mfirst, mlast: nulls included)
// and its first or last non-null value (mfirstNot, mlastNot), in X's type
// and scale.
ConstantSP movingEdge(std::vector<ConstantSP>& args, const char* name, bool first);
ConstantSP movingNonNull(std::vector<ConstantSP>& args, const char* name, bool first);

// The time-based windows of a decimal vector v over the times t (tmsum,
// tmmax, tmmin, tmfirst, tmlast; script_lib_timewindow_decimal.cpp), in
// v's type and scale: exact sums (refused when a window's does not fit),
// extremes and edge rows.
ConstantSP timeSum(const Vector& v, const timewindow::Times& t);
ConstantSP timeExtreme(const Vector& v, const timewindow::Times& t, bool wantMax);
ConstantSP timeEdge(const Vector& v, const timewindow::Times& t, bool first);

}  // namespace dec
}  // namespace lib
}  // namespace krv
