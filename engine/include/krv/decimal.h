// Decimal scalars: an unscaled integer (int, long long or int128) times
// 10^-scale, and the shared helpers for scaling decimal values.
//
// Valid scales: DECIMAL32 0..9, DECIMAL64 0..18, DECIMAL128 0..38. The smallest
// value of the unscaled type is null. Rescaling rounds half away from zero; a
// value that does not fit the target is an overflow.
#pragma once

#include <cstddef>
#include <string>

#include "krv/scalar.h"

namespace krv {

namespace decimal_util {

// Largest scale of a decimal type (9, 18, 38); -1 for other types.
int maxScale(DATA_TYPE type);
// Throws RuntimeException when `scale` is not valid for the decimal `type`.
void checkScale(DATA_TYPE type, int scale);
// Throws the RuntimeException of a value that does not fit `type` at `scale`.
[[noreturn]] void throwOverflow(DATA_TYPE type, int scale);
// 10^k for k in 0..38 (int128) and 0..18 (long long).
int128 pow10_128(int k);
long long pow10_64(int k);
// `v` at scale `from` expressed at scale `to` (rounding half away from zero
// when `to` < `from`). Sets `overflow` (and returns 0) when the result leaves
// the int128 range. Nulls are the caller's business.
int128 rescale128(int128 v, int from, int to, bool& overflow);
// `v` at scale `from` expressed at scale `to` with no rounding: false when
// it has a digit past `to` or leaves the int128 range there (it then equals
// no value at `to`). Nulls are the caller's business.
bool rescaleExact(int128 v, int from, int to, int128& out);
// True when `v` is a non-null value of the unscaled type of `type`
// (DECIMAL32: int, DECIMAL64: long long, DECIMAL128: int128).
bool fits(int128 v, DATA_TYPE type);
// Text of an unscaled value: exactly `scale` fraction digits ("-1.50" for -150
// at scale 2, "7" at scale 0).
std::string toString(int128 raw, int scale);
// Reads "[+-]digits[.digits][e[+-]digits]" at `scale`, rounding extra fraction
// digits half away from zero. False when unreadable or beyond int128.
bool parse(const char* text, size_t len, int scale, int128& raw);
// Number of fraction digits of a decimal text (characters after the first '.'
// up to an exponent or the end); 0 without a '.'.
int fractionDigits(const char* text, size_t len);
// A double as an unscaled value at `scale`, through its shortest decimal text
// (so 1.005 at scale 2 is 101). False for NaN, infinities and overflow.
bool fromDouble(double v, int scale, int128& raw);
// The same for a float, through the float's own shortest text.
bool fromFloat(float v, int scale, int128& raw);

}  // namespace decimal_util

// A decimal scalar. T = int (DECIMAL32), long long (DECIMAL64), int128 (DECIMAL128).
template <class T>
class Decimal : public Scalar {
public:
    // Throws RuntimeException for a scale outside the type's range.
    Decimal(int scale, T raw);

    int getScale() const { return scale_; }
    T getRaw() const { return raw_; }
    int getExtraParamForType() const override { return scale_; }
    bool isNull() const override;

    char getBool() const override;
    char getChar() const override;
    short getShort() const override;
    int getInt() const override;
    long long getLong() const override;
    float getFloat() const override;
    double getDouble() const override;
    std::string getString() const override;
    int getDecimal32(int scale) const override;
    long long getDecimal64(int scale) const override;
    int128 getDecimal128(int scale) const override;
    uint64_t hash() const override;

    // Whole values are scaled to this decimal's scale; overflow throws RuntimeException.
    void setBool(char v) override;
    void setChar(char v) override;
    void setShort(short v) override;
    void setInt(int v) override;
    void setLong(long long v) override;
    void setFloat(float v) override;
    void setDouble(double v) override;
    // Reads decimal text at this scale; unreadable text throws RuntimeException.
    void setString(const std::string& v) override;
    void setNull() override;
    // Stores an unscaled value; throws RuntimeException when it does not fit T.
    void setDecimalRaw(int128 raw) override;
    ConstantSP getValue() const override;

    // Takes the value of a CHAR/SHORT/INT/LONG, FLOAT/DOUBLE, STRING/SYMBOL or
    // decimal scalar at this decimal's scale (a null gives the null). False,
    // with this value unchanged, for other types, unreadable text or overflow.
    bool assign(const ConstantSP& value);

    // Reads decimal text at `scale`, or with scale -1 at the number of digits
    // after its "." (0 without one). The empty text gives the null. Unreadable
    // text, overflow, or a text scale beyond the type's gives empty; an invalid
    // explicit scale throws RuntimeException.
    static ConstantSP parseDecimal(const std::string& text, int scale);

private:
    bool setFromRaw128(int128 raw);
    int scale_;
    T raw_;
};

using Decimal32 = Decimal<int>;
using Decimal64 = Decimal<long long>;
using Decimal128 = Decimal<int128>;

extern template class Decimal<int>;
extern template class Decimal<long long>;
extern template class Decimal<int128>;

}  // namespace krv
