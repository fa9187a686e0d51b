// Shared helpers of the descriptive-statistics, ranking and search built-ins
// (script_lib_statistics*.cpp, script_lib_rank.cpp, script_lib_search*.cpp).
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "krv/interrupt.h"
#include "lib/script_lib.h"

namespace krv {
namespace lib {
namespace stat {

[[noreturn]] inline void fail(const char* function, const std::string& message) {
    throw RuntimeException(std::string(function) + ": " + message);
}

// The non-null values of a numeric scalar or vector, copied (callers reorder them).
inline std::vector<double> presentValues(const Doubles& x) {
    std::vector<double> out(static_cast<size_t>(x.size()));
    size_t kept = 0;
    const BlockChecks checks;
    for (INDEX from = 0, to = 0; from < x.size(); from = to) {
        to = checks.blockEnd(from, x.size());
        for (INDEX i = from; i < to; ++i) {
            out[kept] = x[i];
            kept += x[i] != NULL_DOUBLE;
        }
    }
    out.resize(kept);
    return out;
}

// The least (or greatest) of data[from, to), a block at a time between
// stop checks.
template <bool GREATEST = false>
double extremeOf(const double* data, size_t from, size_t to) {
    double best = data[from];
    const BlockChecks checks;
    for (size_t end = from; from < to; from = end) {
        end = checks.blockEnd(from, to);
        const double* const e = data + end;
        best = GREATEST ? std::max(best, *std::max_element(data + from, e)) : std::min(best, *std::min_element(data + from, e));
    }
    return best;
}

inline bool boolArgument(const std::vector<ConstantSP>& args, size_t at, bool otherwise, const char* function,
                         const char* what) {
    if (args.size() <= at || !args[at] || (args[at]->isScalar() && args[at]->getType() == DT_VOID)) return otherwise;
    const ConstantSP& v = args[at];
    if (!v->isScalar() || !(v->getCategory() == LOGICAL || v->getCategory() == INTEGRAL) || v->isNull())
        fail(function, std::string("the ") + what + " must be a boolean.");
    return v->getBool() != 0;
}

inline std::string stringArgument(const std::vector<ConstantSP>& args, size_t at, const char* otherwise,
                                  const char* function, const char* what) {
    if (args.size() <= at || !args[at] || (args[at]->isScalar() && args[at]->getType() == DT_VOID)) return otherwise;
    const ConstantSP& v = args[at];
    if (!v->isScalar() || v->getCategory() != LITERAL) fail(function, std::string("the ") + what + " must be a string.");
    return v->getString();
}

inline double numberArgument(const ConstantSP& v, const char* function, const char* what) {
    if (!v || !v->isScalar() || !isNumeric(*v) || v->isNull())
        fail(function, std::string("the ") + what + " must be a number.");
    return v->getDouble();
}

inline long long integerArgument(const ConstantSP& v, const char* function, const char* what) {
    if (!v || !v->isScalar() || v->getCategory() != INTEGRAL || v->isNull())
        fail(function, std::string("the ") + what + " must be an integer.");
    return v->getLong();
}

inline void checkSameSize(INDEX a, INDEX b, const char* function) {
    if (a != b)
        fail(function, "the arguments have different sizes (" + std::to_string(a) + " and " + std::to_string(b) + ").");
}

// Interpolation between order statistics, as numpy's `percentile(method=...)`.
enum class Interpolation { Linear, Lower, Higher, Nearest, Midpoint };

inline Interpolation interpolationArgument(const std::vector<ConstantSP>& args, size_t at, const char* function) {
    std::string s = stringArgument(args, at, "linear", function, "interpolation");
    if (s == "linear") return Interpolation::Linear;
    if (s == "lower") return Interpolation::Lower;
    if (s == "higher") return Interpolation::Higher;
    if (s == "nearest") return Interpolation::Nearest;
    if (s == "midpoint") return Interpolation::Midpoint;
    fail(function, "the interpolation must be \"linear\", \"lower\", \"higher\", \"nearest\" or \"midpoint\".");
}

// The q-quantile (q in [0, 1]) of the values, which it partially reorders;
// null for no values.
double quantileOf(std::vector<double>& values, double q, Interpolation how);
// The same of values sorted ascending.
double quantileOfSorted(const std::vector<double>& sorted, double q, Interpolation how);

// The mean and the sample standard deviation of the non-null values (null
// when undefined: std needs two values and a spread beyond rounding error).
struct MeanStd {
    INDEX n = 0;
    double mean = NULL_DOUBLE, std = NULL_DOUBLE;
};
MeanStd meanStd(const Doubles& x);

// Calls fn(keys, nullAt) with a vector's values in a form that sorts and
// compares as the type does: integral, temporal and BOOL values as LONG,
// floating ones as DOUBLE, decimals as their unscaled values at the
// vector's one scale (LONG for DECIMAL32 and DECIMAL64, int128 for
// DECIMAL128: exact), strings and symbols as strings. The keys of nulls
// (NULL_LONG, NULL_DOUBLE, NULL_INT128_DECIMAL, the empty string) are equal
// to each other and less than every value, so plain comparisons of keys
// order nulls first, as sort does.
template <class Fn>
auto withSortKeys(const ConstantSP& x, const char* function, Fn fn) {
    if (!x || !(x->isVector() || x->isPair()) || x->isMatrix() || x->getType() == DT_ANY || isArrayType(x->getType()))
        fail(function, "the argument must be a vector.");
    const Vector& v = static_cast<const Vector&>(*x);
    const INDEX n = v.size();
    // Nulls marked once, so that comparisons read a byte, not a virtual call.
    std::vector<char> nulls(n);
    auto isNullAt = [&nulls](INDEX i) { return nulls[i] != 0; };
    DATA_CATEGORY c = v.getCategory();
    if (c == INTEGRAL || c == TEMPORAL || c == LOGICAL) {
        std::vector<long long> keys(n);
        if (n > 0) v.getLong(0, n, keys.data());
        for (INDEX i = 0; i < n; ++i) nulls[i] = keys[i] == NULL_LONG;
        return fn(keys, isNullAt);
    }
    if (c == DENARY && v.getType() != DT_DECIMAL128) {
        std::vector<long long> keys(n);
        if (n > 0) v.getDecimal64(0, n, v.getExtraParamForType(), keys.data());
        for (INDEX i = 0; i < n; ++i) nulls[i] = keys[i] == NULL_LONG;
        return fn(keys, isNullAt);
    }
    if (c == DENARY) {
        std::vector<int128> keys(n);
        if (n > 0) v.getDecimal128(0, n, v.getExtraParamForType(), keys.data());
        for (INDEX i = 0; i < n; ++i) nulls[i] = keys[i] == NULL_INT128_DECIMAL;
        return fn(keys, isNullAt);
    }
    if (c == FLOATING) {
        std::vector<double> keys(n);
        if (n > 0) v.getDouble(0, n, keys.data());
        for (INDEX i = 0; i < n; ++i) {
            if (std::isnan(keys[i])) keys[i] = NULL_DOUBLE;  // a FLOAT NaN orders as a null
            nulls[i] = keys[i] == NULL_DOUBLE;
        }
        return fn(keys, isNullAt);
    }
    if (c == LITERAL) {
        std::vector<std::string> keys(n);
        for (INDEX i = 0; i < n; ++i) {
            nulls[i] = v.isNull(i);
            if (!nulls[i]) keys[i] = v.getString(i);
        }
        return fn(keys, isNullAt);
    }
    fail(function, "values of type " + Util::getDataTypeString(v.getType()) + " cannot be compared.");
}

}  // namespace stat
}  // namespace lib
}  // namespace krv
