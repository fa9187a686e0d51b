// Decimal scale checks, powers of ten and mantissas.
#include "convert/decimal_units.h"

#include <string>

#include "convert/conversion_errors.h"
#include "krv/decimal.h"
#include "krv/type_traits.h"

namespace converter {

void checkDecimalScale(HELPER_TYPE code, int32_t scale) {
    const int max = krv::decimal_util::maxScale(static_cast<krv::DATA_TYPE>(code));
    if (scale < 0 || scale > max)
        throwDataError("Invalid decimal scale " + std::to_string(scale) + " for " + getDataTypeString(code) + ".");
}

namespace {

// Powers 10^0 to 10^38, built at compile time; 10^38 is the largest power of ten that fits in 128
// bits.
struct Pow10Table {
    unsigned __int128 v[39];
    constexpr Pow10Table() : v() {
        unsigned __int128 p = 1;
        // The multiply after the last store reaches 10^39, which wraps as unsigned arithmetic and
        // is not stored.
        for (int i = 0; i < 39; ++i, p *= 10) v[i] = p;
    }
};
constexpr Pow10Table POW10;

}  // namespace

unsigned __int128 pow10Int128(int index) { return POW10.v[index]; }

template <class T>
T mantissaFromDigits(int sign, const unsigned char* digits, int64_t count, int64_t exponent, int32_t scale) {
    using U = unsigned __int128;
    const U max = static_cast<U>(-(krv::nullOf<T>() + 1));  // the largest value; the smallest is null
    // k is how many digits the result takes. 123.45 is 12345 with exponent -2: scale 1 gives k = 4
    // and 1234, scale 3 gives k = 6 and 123450. 0.001 at scale 1 gives k = -1, so the loop does
    // not run and the result is 0.
    const int64_t k = scale == UNSET_SCALE ? count : count + exponent + scale;
    U value = 0;
    for (int64_t i = 0; i < k; ++i) {
        // value * 10 + digit stays within 128 bits while value <= max < 2^127.
        value = value * 10 + (i < count ? digits[i] : 0);
        if (value > max) throwDataError("Decimal math overflow.");
    }
    const T magnitude = static_cast<T>(value);
    // The magnitude is at most max, so negating it cannot overflow or give the smallest value,
    // which is the null.
    return sign == 1 ? static_cast<T>(-magnitude) : magnitude;
}

template int mantissaFromDigits<int>(int, const unsigned char*, int64_t, int64_t, int32_t);
template long long mantissaFromDigits<long long>(int, const unsigned char*, int64_t, int64_t, int32_t);
template krv::int128 mantissaFromDigits<krv::int128>(int, const unsigned char*, int64_t, int64_t, int32_t);

}  // namespace converter
