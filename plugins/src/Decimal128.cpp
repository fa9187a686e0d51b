#include "krvplugin/Decimal128.h"

#include "krv/exceptions.h"

namespace krv {

namespace {

constexpr int128 MIN128 = nullOf<int128>();
constexpr int128 MAX128 = -(MIN128 + 1);
// Magnitudes below 2^63 take the 64-bit paths; below 2^100 a value times
// 10^8 stays within the 128-bit range.
constexpr int128 WIDE64 = int128(1) << 63;
constexpr int128 SCALABLE = int128(1) << 100;

bool within(int128 v, int128 bound) { return v > -bound && v < bound; }

// v / 10^8 truncated toward zero, in 64 bits when v fits.
int128 unscale(int128 v) {
    if (within(v, WIDE64)) return static_cast<long long>(v) / 100000000LL;
    return v / decimal128::ONE_RAW;
}

[[noreturn]] void fail(const char* message) { throw RuntimeException(message); }

void checkNulls(const decimal128& l, const decimal128& r) {
    if (l.isNull() || r.isNull()) fail("[PLUGIN::BACKTEST] null value in decimal128 operations");
}

// Whether l * r stays within -MAX..MAX, tested by division.
bool productFits(int128 l, int128 r) {
    if (l == 0 || r == 0) return true;
    if (l == MIN128) return r == 1;
    if (r == MIN128) return l == 1;
    if (l > 0 && r > 0) return l <= MAX128 / r;
    if (l < 0 && r < 0) return -l <= (MIN128 + 1) / r;
    if (l > 0) return l <= (MIN128 + 1) / r;
    return -l <= MAX128 / r;
}

// Euclid's algorithm started with x, y (y != 0); the result may be negative.
int128 commonDivisor(int128 x, int128 y) {
    while (x % y != 0) {
        int128 t = x % y;
        x = y;
        y = t;
    }
    return y;
}

}  // namespace

decimal128 decimal128::add(decimal128 left, decimal128 right) {
    checkNulls(left, right);
    const int128 l = left.value, r = right.value;
    if (r > 0 && l > MAX128 - r) fail("[PLUGIN::BACKTEST] Decimal add overflow.");
    if (r < 0 && l <= MIN128 - r) fail("[PLUGIN::BACKTEST] Decimal add overflow.");
    return decimal128(l + r);
}

decimal128 decimal128::subtract(decimal128 left, decimal128 right) {
    checkNulls(left, right);
    const int128 l = left.value, r = right.value;
    if (r < 0 && l > MAX128 + r) fail("[PLUGIN::BACKTEST] Decimal sub overflow.");
    if (r > 0 && l < MIN128 + 1 + r) fail("[PLUGIN::BACKTEST] Decimal sub overflow.");
    return decimal128(l - r);
}

decimal128 decimal128::multiply(decimal128 left, decimal128 right) {
    checkNulls(left, right);
    const int128 l = left.value, r = right.value;
    if (l == 0 || r == 0) return decimal128(int128(0));
    // Two factors below 2^63 cannot overflow.
    if (!(within(l, WIDE64) && within(r, WIDE64)) && !productFits(l, r))
        fail("[PLUGIN::BACKTEST] Decimal mul overflow.");
    return decimal128(unscale(l * r));
}

decimal128 decimal128::operator/(decimal128 right) const {
    if (right.value == 0) fail("[PLUGIN::BACKTEST] decimal128 division by zero");
    checkNulls(*this, right);
    int128 l = value, r = right.value;
    // A dividend that can be scaled as it is gives the quotient of the same
    // fraction as the reduced one below, truncated alike.
    if (within(l, SCALABLE)) {
        const int128 scaled = l * ONE_RAW;
        if (within(scaled, WIDE64) && within(r, WIDE64))
            return decimal128(int128(static_cast<long long>(scaled) / static_cast<long long>(r)));
        return decimal128(scaled / r);
    }
    int128 divisor = l == 0 ? r : commonDivisor(r, l);
    if (divisor != 1) {
        l /= divisor;
        r /= divisor;
    }
    int128 factor = ONE_RAW;
    int128 g = commonDivisor(r, ONE_RAW);
    if (g != 1) {
        factor = ONE_RAW / g;
        r /= g;
    }
    if (!productFits(l, factor)) fail("[PLUGIN::BACKTEST] Decimal div overflow.");
    return decimal128(l * factor / r);
}

}  // namespace krv
