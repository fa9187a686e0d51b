// Engine scalars from native values under a type request.
#include "convert/scalar_makers.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "convert/conversion_errors.h"
#include "convert/decimal_units.h"
#include "convert/engine_builders.h"
#include "krv/decimal.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "krv/type_traits.h"
#include "krv/util.h"

namespace converter {

namespace {

inline krv::DATA_TYPE dataType(HELPER_TYPE code) { return static_cast<krv::DATA_TYPE>(code); }

// The number of digits after a decimal point as a scale; a count past the
// 32-bit range stays past every valid scale instead of wrapping into one.
inline int32_t digitCount(std::size_t digits) {
    return static_cast<int32_t>(std::min<std::size_t>(digits, INT32_MAX));
}

// INT and the int-based temporal types, or LONG and the 64-bit temporal
// types: the integral and temporal types of one storage width.
inline bool isWholeFamily(HELPER_TYPE code, int width) {
    const krv::TypeFacts facts = krv::typeFacts(code);
    return facts.width == width && (facts.category == krv::INTEGRAL || facts.category == krv::TEMPORAL);
}

// A decimal of the target code from an unscaled value already at `scale`;
// empty when it does not fit the code's width.
krv::ConstantSP decimalFromRaw(HELPER_TYPE code, int32_t scale, krv::int128 raw) {
    if (!krv::decimal_util::fits(raw, dataType(code))) return nullptr;
    // The decimal's unscaled unit is the storage unit of its type.
    return krv::visitRawType(dataType(code), [&](auto tag) -> krv::ConstantSP {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_same<T, int>::value || std::is_same<T, long long>::value ||
                      std::is_same<T, krv::int128>::value)
            return new krv::Decimal<T>(scale, static_cast<T>(raw));
        else
            return nullptr;
    });
}

// A decimal of the request's code and scale (unset: 0) from v: with `raw`, v
// is its unscaled value; otherwise the whole number v is scaled (empty on
// overflow). The width's smallest value gives the null either way.
template <class T>
krv::ConstantSP decimalOfWidth(TypeRequest request, T v, bool raw) {
    const int32_t scale = request.scaleOrZero();
    checkDecimalScale(request.type, scale);
    if (v == krv::nullOf<T>()) return createNullConstant(TypeRequest{request.type, scale});
    if (raw) return new krv::Decimal<T>(scale, v);
    bool overflow = false;
    const krv::int128 unscaled = krv::decimal_util::rescale128(v, 0, scale, overflow);
    if (overflow) return nullptr;
    return decimalFromRaw(request.type, scale, unscaled);
}

// A floating value into a decimal of the request's code (the engine's
// FLOAT/DOUBLE null gives the decimal null); empty when it does not fit.
template <class F>
krv::ConstantSP floatingDecimal(TypeRequest request, F v) {
    const int32_t scale = request.scaleOrZero();
    checkDecimalScale(request.type, scale);
    if (v == krv::nullOf<F>()) return createNullConstant(TypeRequest{request.type, scale});
    krv::int128 raw = 0;
    bool ok;
    if constexpr (sizeof(F) == sizeof(float)) ok = krv::decimal_util::fromFloat(v, scale, raw);
    else ok = krv::decimal_util::fromDouble(v, scale, raw);
    if (!ok) return nullptr;
    return decimalFromRaw(request.type, scale, raw);
}

inline bool inRange(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

// Steps shared by the 64-bit and 32-bit whole-number builders once the wider
// families have declined: SHORT, then BOOL and CHAR, with range checks.
krv::ConstantSP narrowWholeNumber(TypeRequest request, const std::string& name, int64_t v) {
    if (!inRange(v, -32768, 32767)) throwOutOfRange(name, request.type);
    if (request.type == krv::DT_SHORT) return new krv::Short(static_cast<short>(v));
    if (!inRange(v, -128, 127)) throwOutOfRange(name, request.type);
    krv::ConstantSP scalar = createBoolOrChar(request.type, static_cast<char>(v));
    if (!scalar) throwCannotConvert(name, request.type);
    return scalar;
}

}  // namespace

// ---- makers ---------------------------------------------------------------------------------

krv::ConstantSP createIntFamilyScalar(TypeRequest request, int32_t v, bool raw) {
    if (request.type == krv::DT_DECIMAL32) return decimalOfWidth<int>(request, v, raw);
    if (!isWholeFamily(request.type, 4)) return nullptr;
    return krv::makeIntegralScalar(dataType(request.type), v);
}

krv::ConstantSP createLongFamilyScalar(TypeRequest request, int64_t v, bool raw) {
    if (request.type == krv::DT_DECIMAL64) return decimalOfWidth<long long>(request, static_cast<long long>(v), raw);
    if (!isWholeFamily(request.type, 8)) return nullptr;
    return krv::makeIntegralScalar(dataType(request.type), v);
}

krv::ConstantSP createDecimal128(int32_t scale, krv::int128 v, bool raw) {
    if (scale == UNSET_SCALE) scale = 0;
    checkDecimalScale(krv::DT_DECIMAL128, scale);
    if (raw) {
        if (v == krv::NULL_INT128_DECIMAL) return createNullConstant(TypeRequest{krv::DT_DECIMAL128, scale});
        return new krv::Decimal128(scale, v);
    }
    // The product must stay within the non-null int128 values.
    using U = unsigned __int128;
    const U magnitude = v < 0 ? static_cast<U>(0) - static_cast<U>(v) : static_cast<U>(v);
    const U limit = static_cast<U>(-(krv::NULL_INT128_DECIMAL + 1));
    const U power = pow10Int128(scale);
    if (magnitude != 0 && magnitude > limit / power) throwDataError("Decimal math overflow.");
    const U product = magnitude * power;
    return new krv::Decimal128(scale, v < 0 ? -static_cast<krv::int128>(product) : static_cast<krv::int128>(product));
}

krv::ConstantSP createFromFloat(TypeRequest request, bool decimals, float v) {
    if (request.type == krv::DT_FLOAT) return new krv::Float(v);
    if (decimals && krv::isDecimalType(request.type)) return floatingDecimal(request, v);
    return nullptr;
}

krv::ConstantSP createFromDouble(TypeRequest request, bool decimals, double v) {
    if (request.type == krv::DT_DOUBLE) return new krv::Double(v);
    if (decimals && krv::isDecimalType(request.type)) return floatingDecimal(request, v);
    return nullptr;
}

krv::ConstantSP createBoolOrChar(HELPER_TYPE code, char v) {
    if (code == krv::DT_BOOL) return new krv::Bool(v);
    if (code == krv::DT_CHAR) return new krv::Char(v);
    return nullptr;
}

krv::ConstantSP createDecimal128FromString(int32_t scale, const std::string& text) {
    if (scale == UNSET_SCALE) {
        const std::size_t dot = text.find('.');
        scale = dot == std::string::npos ? 0 : digitCount(text.size() - dot - 1);
    }
    checkDecimalScale(krv::DT_DECIMAL128, scale);
    krv::int128 raw = 0;
    if (!krv::decimal_util::parse(text.data(), text.size(), scale, raw)) return nullptr;
    return decimalFromRaw(krv::DT_DECIMAL128, scale, raw);
}

krv::ConstantSP createNanoTimestamp(int64_t nanoseconds) { return new krv::NanoTimestamp(nanoseconds); }

krv::ConstantSP createTemporalScalar(const CalendarParts& p, int32_t microsecond, TypeRequest request) {
    switch (request.type) {
        case krv::DT_DATE: return new krv::Date(krv::Util::countDays(p.year, p.month, p.day));
        case krv::DT_MONTH:
            if (p.year == 0 && p.month == 0) return createNullConstant(request);
            return new krv::Month(p.year * 12 + p.month - 1);
        case krv::DT_TIME:
            return new krv::Time(microsecond / 1000 + p.second * 1000 + p.minute * 60000 + p.hour * 3600000);
        case krv::DT_MINUTE: return new krv::Minute(p.hour * 60 + p.minute);
        case krv::DT_SECOND: return new krv::Second(p.hour * 3600 + p.minute * 60 + p.second);
        case krv::DT_DATETIME: return new krv::DateTime(p.year, p.month, p.day, p.hour, p.minute, p.second);
        case krv::DT_TIMESTAMP:
            return new krv::Timestamp(p.year, p.month, p.day, p.hour, p.minute, p.second, microsecond / 1000);
        case krv::DT_NANOTIME:
            return new krv::NanoTime((p.hour * 3600LL + p.minute * 60LL + p.second) * krv::NANOS_PER_SECOND +
                                     microsecond * 1000LL);
        case krv::DT_NANOTIMESTAMP:
            return new krv::NanoTimestamp(p.year, p.month, p.day, p.hour, p.minute, p.second, microsecond * 1000);
        case krv::DT_DATEHOUR: return new krv::DateHour(p.year, p.month, p.day, p.hour);
        default: return nullptr;
    }
}

// ---- value builders ---------------------------------------------------------------------------

krv::ConstantSP createScalarWithDouble(TypeRequest request, const std::string& name, double x) {
    if (!std::isfinite(x)) return createNullConstant(request);
    krv::ConstantSP scalar = createFromDouble(request, true, x);
    if (!scalar && request.type == krv::DT_FLOAT && !fitsFloat(x)) throwOutOfRange(name, request.type);
    if (!scalar) scalar = createFromFloat(request, true, static_cast<float>(x));
    if (!scalar) throwCannotConvert(name, request.type);
    return scalar;
}

krv::ConstantSP createScalarWithLong(TypeRequest request, const std::string& name, int64_t v, bool raw) {
    krv::ConstantSP scalar = createLongFamilyScalar(request, v, raw);
    if (!scalar && request.type == krv::DT_DECIMAL128) scalar = createDecimal128(request.scale, v, raw);
    if (!scalar) scalar = createFromFloat(request, false, static_cast<float>(v));
    if (!scalar) scalar = createFromDouble(request, false, static_cast<double>(v));
    if (scalar) return scalar;
    if (!inRange(v, INT32_MIN, INT32_MAX)) throwOutOfRange(name, request.type);
    scalar = createIntFamilyScalar(request, static_cast<int32_t>(v), raw);
    if (scalar) return scalar;
    return narrowWholeNumber(request, name, v);
}

krv::ConstantSP createScalarWithInt(TypeRequest request, const std::string& name, int32_t v, bool raw) {
    krv::ConstantSP scalar = createIntFamilyScalar(request, v, raw);
    if (!scalar) scalar = createLongFamilyScalar(request, v, raw);
    if (!scalar && request.type == krv::DT_DECIMAL128) scalar = createDecimal128(request.scale, v, raw);
    if (!scalar) scalar = createFromFloat(request, false, static_cast<float>(v));
    if (!scalar) scalar = createFromDouble(request, false, static_cast<double>(v));
    if (scalar) return scalar;
    return narrowWholeNumber(request, name, v);
}

krv::ConstantSP createScalarWithBool(TypeRequest request, bool b) {
    if (request.type != krv::DT_BOOL) throwCannotConvert("bool", request.type);
    return new krv::Bool(b ? 1 : 0);
}

krv::ConstantSP createScalarWithString(TypeRequest request, const std::string& name, const char* text) {
    return createScalarWithString(request, name, text, text == nullptr ? 0 : std::strlen(text));
}

krv::ConstantSP createScalarWithString(TypeRequest request, const std::string& name, const char* text,
                                           std::size_t len) {
    if (text == nullptr || len == 0) return createNullConstant(request);
    const HELPER_TYPE code = request.type;
    krv::ConstantSP scalar;
    if (krv::typeCategory(code) == krv::TEMPORAL) {
        long long count = 0;
        if (krv::parseTemporal(dataType(code), text, len, count))
            scalar = krv::makeIntegralScalar(dataType(code), count);
    } else {
        switch (code) {
            case krv::DT_CHAR:
                if (len == 1) scalar = new krv::Char(text[0]);
                break;
            case krv::DT_DURATION: scalar = krv::Duration::parseDuration(std::string(text, len)); break;
            // The engine's parsers take an int length; no longer text is any of these.
            case krv::DT_UUID:
                if (len <= INT_MAX) scalar = krv::Uuid::parseUuid(text, static_cast<int>(len));
                break;
            case krv::DT_IPADDR:
                if (len <= INT_MAX) scalar = krv::IPAddr::parseIPAddr(text, static_cast<int>(len));
                break;
            case krv::DT_INT128:
                if (len <= INT_MAX) scalar = krv::Int128::parseInt128(text, static_cast<int>(len));
                break;
            case krv::DT_SYMBOL:
                scalar = krv::Util::createConstant(krv::DT_SYMBOL, 0);
                if (!scalar)
                    throwDataError("Cannot create a Symbol Constant with val [" + std::string(text, len) + "].");
                scalar->setString(std::string(text, len));
                return scalar;
            case krv::DT_STRING: return new krv::String(std::string(text, len));
            case krv::DT_BLOB: return new krv::String(std::string(text, len), true);
            case krv::DT_DECIMAL32:
            case krv::DT_DECIMAL64:
            case krv::DT_DECIMAL128: {
                int32_t scale = request.scale;
                if (scale == UNSET_SCALE) {
                    const char* dot = static_cast<const char*>(std::memchr(text, '.', len));
                    scale = dot == nullptr ? 0 : digitCount(len - static_cast<std::size_t>(dot - text) - 1);
                }
                checkDecimalScale(code, scale);
                krv::int128 raw = 0;
                if (krv::decimal_util::parse(text, len, scale, raw)) scalar = decimalFromRaw(code, scale, raw);
                break;
            }
            default: break;
        }
    }
    // Text the engine cannot read as the type (decimals included) is refused
    // here rather than handed on as a missing value.
    if (!scalar) throwCannotConvert(name, code);
    return scalar;
}

}  // namespace converter
