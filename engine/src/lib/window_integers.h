// Moving and time-based windows over integral vectors (BOOL, CHAR, SHORT,
// INT, LONG), read in the vector's own storage units.
//
// A window that selects one of its values (mmax, mmin, mfirst, mlast and
// their time-based forms) gives it in the input's type, so no value above
// 2^53 is rounded. msum and tmsum give the exact LONG sum of each window and
// fail with the integer overflow error when one does not fit; mavg, tmavg
// and mcount come from the same exact sums. mmed and tmmed stay DOUBLE, the
// type of a median of an even count, whatever the counts of a call's windows
// (a result's type never depends on its values: a query's groups and a
// stream's batches store theirs in the type of the first), each median
// rounded once from the exact integers.
#pragma once

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "krv/type_traits.h"
#include "krv/vector.h"
#include "lib/moving_window.h"
#include "lib/script_lib.h"
#include "lib/script_lib_timewindow.h"

namespace krv {
namespace lib {
namespace intwin {

// Whether `v` is a vector for these kernels: integral or logical.
inline bool takes(const ConstantSP& v) {
    if (!v || !(v->isVector() || v->isPair())) return false;
    const DATA_CATEGORY c = v->getCategory();
    return c == INTEGRAL || c == LOGICAL;
}

enum class SumKind { Total, Average, Count };

// Windows of the last n rows under `rule` (see lib/moving_window.h).
ConstantSP movingSum(const Vector& v, const moving::Rule& rule, SumKind kind, const char* name);
// The extreme's value (in v's type) or, with `position`, its index within the window (INT).
ConstantSP movingExtreme(const Vector& v, const moving::Rule& rule, bool wantMax, bool position);
ConstantSP movingEdge(const Vector& v, const moving::Rule& rule, bool first);
ConstantSP movingMedian(const Vector& v, const moving::Rule& rule);

// Windows of the times `t` (lib/script_lib_timewindow.h).
ConstantSP timeSum(const Vector& v, const timewindow::Times& t, bool average, const char* name);
ConstantSP timeExtreme(const Vector& v, const timewindow::Times& t, bool wantMax);
ConstantSP timeEdge(const Vector& v, const timewindow::Times& t, bool first);

// The units of an integral vector: its own storage, or (for a vector that
// keeps none in one piece) a copy of its units.
template <class U>
class Units {
public:
    explicit Units(const Vector& v) : size_(v.size()) {
        data_ = static_cast<const U*>(v.getDataArray());
        if (data_ || size_ == 0) return;
        copy_.resize(static_cast<size_t>(size_));
        U buf[CHUNK];
        for (INDEX start = 0; start < size_; start += CHUNK) {
            const int len = static_cast<int>(std::min<INDEX>(CHUNK, size_ - start));
            const U* p;
            if constexpr (std::is_same<U, char>::value) p = v.getCharConst(start, len, buf);
            else if constexpr (std::is_same<U, short>::value) p = v.getShortConst(start, len, buf);
            else if constexpr (std::is_same<U, int>::value) p = v.getIntConst(start, len, buf);
            else p = v.getLongConst(start, len, buf);
            std::memcpy(copy_.data() + start, p, sizeof(U) * static_cast<size_t>(len));
        }
        data_ = copy_.data();
    }
    Units(const Units&) = delete;
    Units& operator=(const Units&) = delete;
    const U* data() const { return data_; }
    INDEX size() const { return size_; }

private:
    const U* data_ = nullptr;
    INDEX size_;
    std::vector<U> copy_;
};

// Calls f(RawTag<U>{}) with U the storage unit of an integral or logical type.
template <class F>
decltype(auto) visitIntegral(DATA_TYPE type, F&& f) {
    switch (type) {
        case DT_BOOL:
        case DT_CHAR: return f(RawTag<char>{});
        case DT_SHORT: return f(RawTag<short>{});
        case DT_INT: return f(RawTag<int>{});
        default: return f(RawTag<long long>{});
    }
}

// The median of a window's integers as DOUBLE, rounded once from the exact
// value: the middle value of an odd count (lower and upper the same), the
// mean of the two middle values of an even count.
template <class U>
inline double medianOf(U lower, U upper) {
    return static_cast<double>(static_cast<__int128>(lower) + static_cast<__int128>(upper)) / 2;
}

}  // namespace intwin
}  // namespace lib
}  // namespace krv
