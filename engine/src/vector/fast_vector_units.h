// Unit conversion kernels shared by the fixed-width vector classes: nulls,
// width changes and rounding between the storage units.
#pragma once

#include <cfloat>
#include <limits>
#include <type_traits>

#include "krv/type_traits.h"
#include "krv/vector.h"
#include "vector/unit_scan.h"

namespace krv {
namespace vecimpl {

// True for a unit that stands for null: the sentinel, and for floating units
// also NaN and the infinities.
template <class S>
inline bool isNullUnit(S v) {
    if constexpr (std::is_floating_point<S>::value) return v == nullOf<S>() || !__builtin_isfinite(v);
    else return v == nullOf<S>();
}

// One value of S as D, nulls mapped to D's sentinel. `toBool` gives 1 or 0 for
// a non-null value. Otherwise: widening is exact; narrowing integers keep the
// low bits; floating values round half away from zero into integers, and a
// value beyond D's range becomes null. With `strict`, a value that does not
// fit D (or would turn into D's sentinel) is refused instead.
template <class S, class D>
inline bool convertUnit(S v, D& out, bool strict, bool toBool) {
    if (isNullUnit(v)) {
        out = nullOf<D>();
        return true;
    }
    if (toBool) {
        out = static_cast<D>(v != 0 ? 1 : 0);
        return true;
    }
    if constexpr (std::is_integral<S>::value && std::is_integral<D>::value) {
        if constexpr (sizeof(D) >= sizeof(S)) {
            out = static_cast<D>(v);
        } else {
            D d = static_cast<D>(v);
            if (strict && (static_cast<S>(d) != v || d == nullOf<D>())) return false;
            out = d;
        }
    } else if constexpr (std::is_integral<S>::value) {
        out = static_cast<D>(v);
    } else if constexpr (std::is_integral<D>::value) {
        double r = __builtin_round(static_cast<double>(v));
        constexpr double lo = static_cast<double>(std::numeric_limits<D>::min());
        if (!(r > lo && r < -lo)) {
            if (strict) return false;
            out = nullOf<D>();
        } else {
            out = static_cast<D>(r);
        }
    } else if constexpr (sizeof(D) < sizeof(S)) {
        if (!(v >= -FLT_MAX && v <= FLT_MAX)) {
            if (strict) return false;
            out = nullOf<D>();
        } else {
            out = static_cast<D>(v);
        }
    } else {
        out = static_cast<D>(v);
    }
    return true;
}

// Runs of integral units converted to a type that holds every value
// (wider integers, floating units) are plain casts once the run is known
// to hold no null: a loop the compiler turns into wide instructions.
template <class S, class D>
constexpr bool PLAIN_WIDENING = std::is_integral<S>::value && !std::is_same<D, bool>::value &&
                                (std::is_floating_point<D>::value ||
                                 (std::is_integral<D>::value && sizeof(D) >= sizeof(S) &&
                                  std::is_signed<D>::value == std::is_signed<S>::value));

template <class S, class D>
inline bool convertUnits(const S* src, INDEX n, D* dst, bool strict, bool toBool) {
    if constexpr (PLAIN_WIDENING<S, D>) {
        if (!toBool && !hasNullUnit(src, n)) {
            INDEX i = 0;
            for (; i + SCAN_LANES <= n; i += SCAN_LANES) {
                prefetchAhead(src + i);
#pragma GCC unroll 8
                for (int j = 0; j < SCAN_LANES; ++j) dst[i + j] = static_cast<D>(src[i + j]);
            }
            for (; i < n; ++i) dst[i] = static_cast<D>(src[i]);
            return true;
        }
    }
    for (INDEX i = 0; i < n; ++i)
        if (!convertUnit(src[i], dst[i], strict, toBool)) return false;
    return true;
}

// The width-changing read of a vector that matches D.
inline bool readAs(const Vector& v, INDEX start, int len, char* out) { return v.getChar(start, len, out); }
inline bool readAs(const Vector& v, INDEX start, int len, short* out) { return v.getShort(start, len, out); }
inline bool readAs(const Vector& v, INDEX start, int len, int* out) { return v.getInt(start, len, out); }
inline bool readAs(const Vector& v, INDEX start, int len, long long* out) { return v.getLong(start, len, out); }
inline bool readAs(const Vector& v, INDEX start, int len, float* out) { return v.getFloat(start, len, out); }
inline bool readAs(const Vector& v, INDEX start, int len, double* out) { return v.getDouble(start, len, out); }
}  // namespace vecimpl
}  // namespace krv
