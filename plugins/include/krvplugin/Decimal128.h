// krv::decimal128: the backtest add-on's fixed-point number.
//
// A signed 128-bit integer holding an amount times 10^8 (every value has
// exactly 8 decimal places). Null is the raw value -2^127; arithmetic of
// non-null operands never produces it. The four operators are exact integer
// operations that throw RuntimeException:
//   - "[PLUGIN::BACKTEST] null value in decimal128 operations" when either
//     operand is null;
//   - "[PLUGIN::BACKTEST] Decimal add|sub|mul|div overflow." when the result
//     (for * and /, the product before rescaling) leaves +-(2^127 - 1);
//   - "[PLUGIN::BACKTEST] decimal128 division by zero" (tested before nulls).
// Products and quotients truncate toward zero. Negation, comparisons and the
// conversion to double test nothing; negation wraps, so -null is null.
#pragma once

#include "krv/type_traits.h"

namespace krv {

struct decimal128 {
    static constexpr int SCALE = 8;
    static constexpr int128 ONE_RAW = 100000000;

    int128 value = 0;  // the amount times 10^8

    constexpr decimal128() = default;
    // From a raw value, stored as it is.
    constexpr explicit decimal128(int128 raw) : value(raw) {}
    // From a whole number n: the raw value n * 10^8.
    constexpr decimal128(int n) : value(static_cast<int128>(n) * ONE_RAW) {}
    constexpr decimal128(long long n) : value(static_cast<int128>(n) * ONE_RAW) {}

    static constexpr decimal128 fromRaw(int128 raw) { return decimal128(raw); }
    static constexpr decimal128 null() { return decimal128(nullOf<int128>()); }
    static constexpr decimal128 one() { return decimal128(ONE_RAW); }

    constexpr int128 raw() const { return value; }
    constexpr bool isNull() const { return value == nullOf<int128>(); }

    // Operands and results well inside the range are handled inline; the
    // rest (nulls, overflow, wide products) by the checked forms.
    decimal128 operator+(decimal128 right) const {
        int128 sum;
        if (!isNull() && !right.isNull() && !__builtin_add_overflow(value, right.value, &sum) &&
            sum != nullOf<int128>())
            return decimal128(sum);
        return add(*this, right);
    }
    decimal128 operator-(decimal128 right) const {
        int128 difference;
        if (!isNull() && !right.isNull() && !__builtin_sub_overflow(value, right.value, &difference) &&
            difference != nullOf<int128>())
            return decimal128(difference);
        return subtract(*this, right);
    }
    decimal128 operator*(decimal128 right) const {
        // Two factors in 64 bits whose product stays in 64 bits (null never
        // is): the same truncated quotient as the wide division.
        const long long l = static_cast<long long>(value), r = static_cast<long long>(right.value);
        long long product;
        if (l == value && r == right.value && !__builtin_mul_overflow(l, r, &product))
            return decimal128(static_cast<int128>(product / ONE_RAW_64));
        return multiply(*this, right);
    }
    decimal128 operator/(decimal128 right) const;

    constexpr decimal128 operator-() const {
        return decimal128(static_cast<int128>(-static_cast<uint128>(value)));
    }

    constexpr bool operator==(decimal128 o) const { return value == o.value; }
    constexpr bool operator!=(decimal128 o) const { return value != o.value; }
    constexpr bool operator<(decimal128 o) const { return value < o.value; }
    constexpr bool operator<=(decimal128 o) const { return value <= o.value; }
    constexpr bool operator>(decimal128 o) const { return value > o.value; }
    constexpr bool operator>=(decimal128 o) const { return value >= o.value; }

    // The raw value divided by 100000000.0.
    double toDouble() const { return static_cast<double>(value) / 100000000.0; }
    explicit operator double() const { return toDouble(); }

private:
    static constexpr long long ONE_RAW_64 = 100000000LL;

    static decimal128 add(decimal128 left, decimal128 right);
    static decimal128 subtract(decimal128 left, decimal128 right);
    static decimal128 multiply(decimal128 left, decimal128 right);
};

}  // namespace krv
