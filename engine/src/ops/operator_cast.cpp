// Casts: `cast` with an encoded target type and the whole-column casts
// (asInt, asLong, date, timestamp, asDouble, asSymbol, asString,
// asDecimal128); plus the temporal unit conversions and scalar makers the
// other operators share.
//
// A cast reads the source in blocks as one of five computing types (64-bit
// integers for BOOL, integral and temporal counts; doubles; unscaled int128
// decimals; texts; 16-byte values) and converts each element to the target.
// A value that does not convert (text that does not parse, a number beyond
// the target's range, a decimal overflow) throws RuntimeException.
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

#include "krv/array_vector.h"
#include "krv/interrupt.h"
#include "krv/decimal.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "core/int_math.h"
#include "ops/operator_kernels.h"

namespace krv {
namespace opimpl {

// ---- temporal units ------------------------------------------------------------------------

namespace {

// Months count from January of year 0, so 24280 splits into year 2023 (2023 * 12 = 24276) and
// remainder 4, which is May. The floor division keeps the remainder in 0..11 for negative counts
// too, so the month passed on is within 1..12.
long long monthToDays(long long months) {
    long long year = floorDiv(months, 12);
    return Util::countDays(static_cast<int>(year), static_cast<int>(months - year * 12 + 1), 1);
}

// Splits a count into days since the epoch and nanoseconds into the day (a
// time of day has day 0 and may hold any number of nanoseconds); false when
// the parts leave the 64-bit range (a month beyond the date range, a time of
// day of more nanoseconds than a LONG holds).
bool toParts(long long v, DATA_TYPE t, long long& days, long long& nanos) {
    // A month has no fixed length in nanoseconds, so it goes through the calendar to the first day
    // of the month. NULL_INT from the day count marks a month outside the date range.
    if (t == DT_MONTH) {
        days = monthToDays(v);
        nanos = 0;
        return days != NULL_INT;
    }
    long long unit = nanosPerUnit(t);
    // A time of day is only scaled, never split into days, so a count past one day stays whole in
    // nanos and the multiplication is the one step that can overflow.
    if (isTimeOfDayType(t)) {
        days = 0;
        return !__builtin_mul_overflow(v, unit, &nanos);
    }
    // Flooring keeps nanos within the day for moments before the epoch. With a unit of one second,
    // perDay is 86400, and a count of -1 becomes day -1 and second 86399, not day 0 and a negative
    // time.
    long long perDay = NANOS_PER_DAY / unit;
    days = floorDiv(v, perDay);
    nanos = floorMod(v, perDay) * unit;
    return true;
}

// The count of `t` at days + nanos (truncated to the unit); false on overflow.
bool fromParts(long long days, long long nanos, DATA_TYPE t, long long& out) {
    // The day count must fit an int before parseDate takes it. The day of the month is dropped,
    // and year * 12 + month - 1 is the same numbering that monthToDays takes apart.
    if (t == DT_MONTH) {
        if (!fitsUnit<int>(days)) return false;
        int y, m, d;
        Util::parseDate(static_cast<int>(days), y, m, d);
        out = static_cast<long long>(y) * 12 + m - 1;
        return true;
    }
    long long unit = nanosPerUnit(t);
    // The days are ignored here, so a date with a time keeps only its time of day. The division
    // truncates: 1999 milliseconds in nanos give 1 in a unit of one second.
    if (isTimeOfDayType(t)) {
        out = nanos / unit;
        return true;
    }
    long long perDay = NANOS_PER_DAY / unit;
    long long whole;
    // Both the product and the sum can leave 64 bits, and out is meaningful only when neither
    // does. With a unit of one second, day -1 and second 86399 give -86400 + 86399 = -1, the count
    // that toParts started from.
    return !__builtin_mul_overflow(days, perDay, &whole) && !__builtin_add_overflow(whole, nanos / unit, &out);
}

}  // namespace

// Gives 1 for types that hold a point on the calendar, months included, 2 for times of day and 0
// for the rest. Comparison needs equal kinds on both sides, and convertible refuses to go from 2
// to 1.
int temporalKind(DATA_TYPE type) {
    switch (temporalEpoch(type)) {
        case TemporalEpoch::SINCE_EPOCH: case TemporalEpoch::MONTHS_SINCE_0: return 1;
        case TemporalEpoch::TIME_OF_DAY: return 2;
        default: return 0;
    }
}

// A larger rank is a finer unit, but only among types of one temporalKind: DATE and MINUTE share
// rank 1 without being comparable. planCompare checks the kinds first and then picks the type of
// the higher rank as the common unit.
int temporalRank(DATA_TYPE type) {
    switch (type) {
        case DT_MONTH: return 0;
        case DT_DATE: case DT_MINUTE: return 1;
        case DT_DATEHOUR: case DT_SECOND: return 2;
        case DT_DATETIME: case DT_TIME: return 3;
        case DT_TIMESTAMP: case DT_NANOTIME: return 4;
        case DT_NANOTIMESTAMP: return 5;
        default: return -1;
    }
}

// Expects `to` to be of the same kind as `from` and at least as fine, because the factor is an
// integer quotient of the two units and would be 0 towards a coarser one. The null passes through
// unscaled, so it stays below every value.
long long temporalToFiner(long long v, DATA_TYPE from, DATA_TYPE to) {
    if (v == NULL_LONG || from == to) return v;
    if (from == DT_MONTH) {
        // A month is first turned into the day it starts on, since it has no fixed factor to a
        // finer unit. From there it is scaled as a DATE.
        const long long days = monthToDays(v);
        // A month beyond the date range: saturate, which keeps the order.
        if (days == NULL_INT) return v > 0 ? LLONG_MAX : NULL_LONG + 1;
        v = days;
        from = DT_DATE;
        if (to == DT_DATE) return v;
    }
    long long out;
    // Beyond the 64-bit range of the finer unit: saturate, which keeps the order.
    if (__builtin_mul_overflow(v, nanosPerUnit(from) / nanosPerUnit(to), &out)) return v > 0 ? LLONG_MAX : NULL_LONG + 1;
    return out;
}

// ---- scalar makers --------------------------------------------------------------------------

ConstantSP makeIntegral(DATA_TYPE type, long long v) { return makeIntegralScalar(type, v); }

ConstantSP makeFloating(DATA_TYPE type, double v) { return makeFloatingScalar(type, v); }

// The null is recognised before the range check, because the smallest int128 would not fit a
// narrower type. It is then swapped for the null of the target's own width.
ConstantSP makeDecimal(DATA_TYPE type, int scale, int128 raw) {
    bool null = raw == nullOf<int128>();
    if (!null && !decimal_util::fits(raw, type)) decimal_util::throwOverflow(type, scale);
    switch (type) {
        case DT_DECIMAL32: return new Decimal32(scale, null ? NULL_INT : static_cast<int>(raw));
        case DT_DECIMAL64: return new Decimal64(scale, null ? NULL_LONG : static_cast<long long>(raw));
        // The widest type takes raw as it is, the null sentinel included.
        default: return new Decimal128(scale, raw);
    }
}

// The block form of makeDecimal for the two narrower widths. Every type other than DECIMAL32 is
// written as 64-bit units, so `out` must have room for len units of that width. An element that
// does not fit throws at once, with the earlier ones already written.
void narrowDecimals(DATA_TYPE type, int scale, const int128* in, int len, void* out) {
    if (type == DT_DECIMAL32) {
        int* o = static_cast<int*>(out);
        for (int k = 0; k < len; ++k) {
            if (in[k] == nullOf<int128>()) o[k] = NULL_INT;
            else if (decimal_util::fits(in[k], type)) o[k] = static_cast<int>(in[k]);
            else decimal_util::throwOverflow(type, scale);
        }
    } else {
        long long* o = static_cast<long long*>(out);
        for (int k = 0; k < len; ++k) {
            if (in[k] == nullOf<int128>()) o[k] = NULL_LONG;
            else if (decimal_util::fits(in[k], type)) o[k] = static_cast<long long>(in[k]);
            else decimal_util::throwOverflow(type, scale);
        }
    }
}

// ---- element conversions ------------------------------------------------------------------------

namespace {

// Names the target in error messages. A decimal also shows its scale, since a value may fit the
// type at one scale and not at another.
std::string targetText(DATA_TYPE type, int scale) {
    std::string text = Util::getDataTypeString(type);
    if (kindOf(type) == K_DECIMAL) text += "(" + std::to_string(scale) + ")";
    return text;
}

// Only s is folded to lower case, so word must be given in lower case. The cast to unsigned char
// is needed because tolower is undefined for negative char values.
bool sameText(std::string_view s, const char* word) {
    size_t n = std::strlen(word);
    if (s.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != word[i]) return false;
    return true;
}

// Converts one non-null element of computing type C to the target.
template <class C>
struct Converter {
    // Begins every error message, so that the user sees the name of the operator that was called.
    const char* op;
    // Still needed beside C: a long long may be a BOOL, an integer or a temporal count, and these
    // convert and print differently.
    DATA_TYPE srcType;
    // The scale at which int128 units were read. castTo puts the same scale in the ReadSpec, and
    // the two must agree or decimals would be off by a power of ten.
    int srcScale;
    DATA_TYPE type;
    int scale;

    [[noreturn]] void fail(C v) const {
        std::string text;
        if constexpr (std::is_same<C, Text>::value) text = "\"" + std::string(*v) + "\"";
        else if constexpr (std::is_same<C, int128>::value) text = decimal_util::toString(v, srcScale);
        else if constexpr (std::is_same<C, double>::value) {
            char buf[64];
            // to_chars writes the shortest digits that read back as the same double, which fit
            // well within the buffer. It adds no terminating zero, so the end comes from res.ptr.
            auto res = std::to_chars(buf, buf + sizeof(buf), v);
            text.assign(buf, res.ptr);
        } else if constexpr (std::is_same<C, long long>::value) {
            text = kindOf(srcType) == K_TEMPORAL ? formatTemporal(srcType, v) : std::to_string(v);
        } else {
            // Only 16-byte values get here, and they are named by type without their content.
            text = Util::getDataTypeString(srcType) + " value";
        }
        throw RuntimeException(std::string(op) + ": cannot convert " + text + " to " + targetText(type, scale) + ".");
    }

    // Text must be true or false in any letter case, or exactly 1 or 0; other text throws. Numbers
    // are tested against zero without rounding, so 0.3 is true. Decimal units need no rescaling
    // for this, as they are zero at any scale only when the value is.
    char toBool(C v) const {
        if constexpr (std::is_same<C, Text>::value) {
            if (sameText(*v, "true") || *v == "1") return 1;
            if (sameText(*v, "false") || *v == "0") return 0;
            fail(v);
        } else if constexpr (std::is_same<C, uint128>::value) {
            fail(v);
        } else {
            return v != 0 ? 1 : 0;
        }
    }

    // A whole number within [lo, hi].
    long long toWhole(C v, long long lo, long long hi) const {
        if constexpr (std::is_same<C, long long>::value) {
            // A BOOL counts as 1 for any nonzero unit. A temporal value gives its plain count, so
            // a DATE becomes its number of days.
            long long w = srcType == DT_BOOL ? (v != 0) : v;
            if (w < lo || w > hi) fail(v);
            return w;
        } else if constexpr (std::is_same<C, double>::value) {
            // round goes half away from zero: 2.5 becomes 3 and -2.5 becomes -3.
            double r = std::round(v);
            // 2^63 and above (or below -2^63) do not fit; the bounds themselves are exact doubles.
            if (!(r >= static_cast<double>(lo) && r <= static_cast<double>(hi)) || r >= 9223372036854775808.0 ||
                r <= -9223372036854775808.0)
                fail(v);
            return static_cast<long long>(r);
        } else if constexpr (std::is_same<C, int128>::value) {
            bool overflow = false;
            // The overflow flag is read before w, and w is compared in 128 bits, so the narrowing
            // below cannot lose anything.
            int128 w = decimal_util::rescale128(v, srcScale, 0, overflow);
            if (overflow || w < lo || w > hi) fail(v);
            return static_cast<long long>(w);
        } else if constexpr (std::is_same<C, Text>::value) {
            long long w;
            const char* end = v->data() + v->size();
            auto res = std::from_chars(v->data(), end, w);
            // The number must take up the whole text: "12a", "1.5", a leading space or a leading
            // plus sign all fail. The error code is tested first because w is not set when parsing
            // fails.
            if (res.ec != std::errc() || res.ptr != end || w < lo || w > hi) fail(v);
            return w;
        } else {
            fail(v);
        }
    }

    double toDouble(C v) const {
        // A count beyond 2^53 may be rounded to the nearest double. Decimal units are divided by
        // their power of ten in long double and narrowed last: 12345 at scale 2 gives 123.45.
        if constexpr (std::is_same<C, long long>::value) return static_cast<double>(srcType == DT_BOOL ? (v != 0) : v);
        else if constexpr (std::is_same<C, double>::value) return v;
        else if constexpr (std::is_same<C, int128>::value)
            return static_cast<double>(static_cast<long double>(v) / static_cast<long double>(decimal_util::pow10_128(srcScale)));
        else if constexpr (std::is_same<C, Text>::value) {
            double d;
            const char* end = v->data() + v->size();
            auto res = std::from_chars(v->data(), end, d);
            // from_chars also accepts texts such as "inf" and "nan", so the finite test is what
            // refuses them.
            if (res.ec != std::errc() || res.ptr != end || !std::isfinite(d)) fail(v);
            return d;
        } else {
            fail(v);
        }
    }

    float toFloat(C v) const {
        double d = toDouble(v);
        // The range is checked while the value is still a double, because converting an
        // out-of-range double to float is undefined.
        if (std::fabs(d) > static_cast<double>(FLT_MAX)) fail(v);
        return static_cast<float>(d);
    }

    int128 toDecimal(C v) const {
        int128 raw = 0;
        bool ok = true;
        if constexpr (std::is_same<C, long long>::value) {
            // A whole number becomes units by multiplying with the power of ten: 7 at scale 2 is
            // 700.
            ok = !__builtin_mul_overflow(static_cast<int128>(srcType == DT_BOOL ? (v != 0) : v),
                                         decimal_util::pow10_128(scale), &raw);
        } else if constexpr (std::is_same<C, double>::value) {
            ok = decimal_util::fromDouble(v, scale, raw);
        } else if constexpr (std::is_same<C, int128>::value) {
            bool overflow = false;
            raw = decimal_util::rescale128(v, srcScale, scale, overflow);
            ok = !overflow;
        } else if constexpr (std::is_same<C, Text>::value) {
            ok = decimal_util::parse(v->data(), v->size(), scale, raw);
        } else {
            ok = false;
        }
        // Two limits apply: the units must be computable in int128, and they must then fit the
        // target's width. 300000 at scale 4 is 3000000000, fine in int128 but too large for a
        // DECIMAL32. raw is looked at only when ok holds.
        if (!ok || !decimal_util::fits(raw, type)) fail(v);
        return raw;
    }

    long long toTemporal(C v) const {
        long long out = 0;
        if constexpr (std::is_same<C, long long>::value) {
            // A temporal source is converted through days and nanoseconds, whereas an integer is
            // taken as the target's count itself: 5 cast to DATE is day 5.
            if (kindOf(srcType) == K_TEMPORAL) {
                long long days, nanos;
                if (!toParts(v, srcType, days, nanos) || !fromParts(days, nanos, type, out)) fail(v);
            } else {
                out = v;
            }
        } else if constexpr (std::is_same<C, Text>::value) {
            if (!parseTemporal(type, v->data(), v->size(), out)) fail(v);
            return out;  // a parsed count is within the type's range (or null)
        } else {
            fail(v);
        }
        // convertFrom narrows the result to the storage unit with a plain cast, so a count too
        // large for a 4-byte type has to be stopped here or it would wrap.
        if (typeWidth(type) == 4 && !fitsUnit<int>(out)) fail(v);
        // A time of day is a count inside one day, as shifts keep it.
        if (unitsInDay(type) > 0 && !fitsShift(out, type))
            throw RuntimeException(std::string(op) + ": the result is out of the range of " +
                                   Util::getDataTypeString(type) + ".");
        return out;
    }
};

// Whether elements of kind `from` can become `to` at all.
bool convertible(DATA_TYPE fromType, DATA_TYPE to) {
    Kind from = kindOf(fromType);
    // A VOID source converts to every known kind. VOID to VOID is refused here but never asked, as
    // castTo returns a value of the same type earlier.
    if (from == K_VOID) return kindOf(to) != K_OTHER && to != DT_VOID;
    switch (kindOf(to)) {
        case K_BOOL: case K_INTEGRAL: case K_FLOATING:
            return from != K_BINARY && from != K_OTHER;
        case K_DECIMAL:
            return from == K_BOOL || from == K_INTEGRAL || from == K_FLOATING || from == K_DECIMAL || from == K_LITERAL;
        case K_TEMPORAL:
            // A date with a time may drop its date, but a time of day has no date to supply.
            if (from == K_TEMPORAL) return !(temporalKind(fromType) == 2 && temporalKind(to) == 1);
            return from == K_INTEGRAL || from == K_LITERAL;
        case K_LITERAL:
            return from != K_OTHER;
        case K_BINARY:
            return from == K_BINARY || from == K_LITERAL;
        default:
            return false;
    }
}

// The units for which convertFrom builds the whole-number and temporal conversions. Their smallest
// value serves as the null, which the range there relies on.
template <class T>
constexpr bool IS_WHOLE_UNIT = std::is_same<T, char>::value || std::is_same<T, short>::value ||
                               std::is_same<T, int>::value || std::is_same<T, long long>::value;

// Converts to a numeric or temporal type, element by element into its storage unit.
template <class C>
ConstantSP convertFrom(const char* op, const Operand& src, ReadSpec rs, DATA_TYPE type, int scale) {
    const Converter<C> c{op, src.type, src.scale, type, scale};
    const DATA_CATEGORY category = typeCategory(type);
    // BOOL and decimals are chosen by category before the storage unit is looked at, because the
    // unit alone cannot tell them apart: a BOOL is a char, and a DECIMAL32 is stored in an int.
    if (category == LOGICAL)
        return unaryKernel<C, char>(op, src, type, scale, rs, [&](C v) { return c.toBool(v); });
    if (category == DENARY)
        return unaryKernel<C, int128>(op, src, type, scale, rs, [&](C v) { return c.toDecimal(v); });
    return visitRawType(type, [&](auto tag) -> ConstantSP {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_same<T, float>::value) {
            return unaryKernel<C, float>(op, src, type, scale, rs, [&](C v) { return c.toFloat(v); });
        } else if constexpr (std::is_same<T, double>::value) {
            return unaryKernel<C, double>(op, src, type, scale, rs, [&](C v) { return c.toDouble(v); });
        } else if constexpr (IS_WHOLE_UNIT<T>) {
            // Temporal types share their units with the integers, so the category decides between
            // the two conversions.
            if (category == TEMPORAL)
                return unaryKernel<C, T>(op, src, type, scale, rs, [&](C v) { return static_cast<T>(c.toTemporal(v)); });
            // Whole numbers within the unit's range, its null (the minimum) excluded.
            constexpr long long HI = -(static_cast<long long>(nullOf<T>()) + 1);
            // For a short, HI is -(-32768 + 1) = 32767, so the range is -32767..32767 and a source
            // value of -32768 throws instead of turning into a null.
            return unaryKernel<C, T>(op, src, type, scale, rs, [&](C v) { return static_cast<T>(c.toWhole(v, -HI, HI)); });
        } else {
            throw RuntimeException(std::string(op) + ": cannot convert to " + targetText(type, scale) + ".");
        }
    });
}

// Any value as text (STRING, SYMBOL or BLOB): each element's own text.
ConstantSP toLiteral(const char* op, const Operand& src, DATA_TYPE type) {
    // A scalar is answered directly. A null becomes the empty text here, as it does for the
    // elements of a vector below.
    if (!src.vec) return ConstantSP(new String(type, src.value->isNull() ? std::string() : src.value->getString()));
    Shape shape = shapeOf(src);
    VectorSP out = Util::createVector(type, 0, shape.size);
    std::string buf[BLOCK_SIZE];
    const BlockChecks checks;
    for (INDEX start = 0; start < shape.size; start += BLOCK_SIZE) {
        if (start % INTERRUPT_BLOCK == 0) checks.check();
        const int len = static_cast<int>(std::min<INDEX>(BLOCK_SIZE, shape.size - start));
        // The block read is tried first. When the source declines it, the texts are fetched one at
        // a time, and nulls are tested explicitly on that path.
        if (!src.vec->getString(start, len, buf))
            for (int k = 0; k < len; ++k) buf[k] = src.vec->isNull(start + k) ? std::string() : src.vec->getString(start + k);
        if (!out->appendString(buf, len))
            throw RuntimeException(std::string(op) + ": cannot make " + Util::getDataTypeString(type) + " values.");
    }
    applyForm(*out, shape);
    return out;
}

// UUID, IPADDR and INT128 from text or from one another (the same 16 bytes).
ConstantSP toBinary(const char* op, const Operand& src, DATA_TYPE type) {
    // An empty text gives 16 zero bytes without going to a parser. The parsers report failure by
    // an empty pointer, which is turned into an exception here.
    auto parse = [&](std::string_view text) -> uint128 {
        if (text.empty()) return 0;
        ConstantSP v;
        const int len = static_cast<int>(text.size());
        if (type == DT_UUID) v = Uuid::parseUuid(text.data(), len);
        else if (type == DT_IPADDR) v = IPAddr::parseIPAddr(text.data(), len);
        else v = Int128::parseInt128(text.data(), len);
        if (!v) throw RuntimeException(std::string(op) + ": cannot convert \"" + std::string(text) + "\" to " +
                                       Util::getDataTypeString(type) + ".");
        return static_cast<uint128>(v->getInt128());
    };
    Shape shape = shapeOf(src);
    VectorSP out = Util::createVector(type, 0, shape.size);
    uint128 buf[BLOCK_SIZE];
    // Appends the first len values of buf, so every branch below must fill buf before calling it.
    auto emit = [&](int len) {
        if (!out->appendBinary(reinterpret_cast<const unsigned char*>(buf), len, 16))
            throw RuntimeException(std::string(op) + ": cannot make " + Util::getDataTypeString(type) + " values.");
    };
    if (kindOf(src.type) == K_LITERAL) {
        Column<Text> texts(src, shape.size);
        for (INDEX start = 0; start < shape.size; start += BLOCK_SIZE) {
            const int len = static_cast<int>(std::min<INDEX>(BLOCK_SIZE, shape.size - start));
            const Text* t = texts.read(start, len);
            for (int k = 0; k < len; ++k) buf[k] = parse(*t[k]);
            emit(len);
        }
    } else if (src.type == DT_VOID) {
        // The buffer is filled once, and the same zeros are appended for each block.
        std::fill(buf, buf + BLOCK_SIZE, uint128(0));
        for (INDEX start = 0; start < shape.size; start += BLOCK_SIZE)
            emit(static_cast<int>(std::min<INDEX>(BLOCK_SIZE, shape.size - start)));
    } else {
        Column<uint128> bytes(src, shape.size);
        for (INDEX start = 0; start < shape.size; start += BLOCK_SIZE) {
            const int len = static_cast<int>(std::min<INDEX>(BLOCK_SIZE, shape.size - start));
            const uint128* b = bytes.read(start, len);
            // The bytes move over unchanged between the 16-byte types. They are copied because
            // emit reads from buf and not from the column's block.
            std::copy(b, b + len, buf);
            emit(len);
        }
    }
    // A scalar was built as a vector of one element, so it is unwrapped here.
    if (shape.scalar) return out->get(0);
    applyForm(*out, shape);
    return out;
}

}  // namespace

ConstantSP castTo(const char* op, const ConstantSP& value, DATA_TYPE type, int scale) {
    if (!value) throw RuntimeException(std::string(op) + ": the value is empty.");
    const DATA_TYPE from = value->getType();
    // An array vector is cast through its flat values: rows [1, 2] and [3] are cast as the one
    // vector 1, 2, 3. The index that marks the rows does not depend on the element type, so it
    // carries over.
    const bool fromArray = isArrayType(from) && !value->isScalar();
    if (fromArray) {
        const auto* av = dynamic_cast<const FastArrayVector*>(value.get());
        if (!av) throw RuntimeException(std::string(op) + ": cannot convert a " + typeText(*value) + ".");
        DATA_TYPE element = arrayElementType(type);
        if (element == arrayElementType(from) && scale == value->getExtraParamForType()) return value;
        ConstantSP values = castTo(op, av->getValueVector(), element, scale);
        VectorSP index = av->getIndexVector()->getValue().dynamicCast<Vector>();
        return ConstantSP(new FastArrayVector(index, values.dynamicCast<Vector>()));
    }
    // Past this point the source is a scalar or a plain array and the target is not an array type.
    // The array case above has already returned or thrown.
    if (isArrayType(type) || !(value->isScalar() || value->isArray()))
        throw RuntimeException(std::string(op) + ": cannot convert " + typeText(*value) + " to " +
                               targetText(type, scale) + ".");
    // The scale is checked for decimals and forced to 0 for other types, so that a stray scale
    // cannot spoil the same-type test below or reach the conversion.
    if (kindOf(type) == K_DECIMAL) decimal_util::checkScale(type, scale);
    else scale = 0;
    // A value already of the target type (and scale) is itself, whether or not
    // its type converts from others (DURATION, POINT, ANY, VOID, ...).
    if (from == type && value->getExtraParamForType() == scale) return value;
    if (from == DT_ANY || !convertible(from, type))
        throw RuntimeException(std::string(op) + ": cannot convert " + typeText(*value) + " to " +
                               targetText(type, scale) + ".");

    Operand src = operandOf(op, value);
    ReadSpec rs;
    // Text and 16-byte targets have their own loops and take any source that convertible allows.
    // The remaining targets go through convertFrom.
    switch (kindOf(type)) {
        case K_LITERAL: return toLiteral(op, src, type);
        case K_BINARY: return toBinary(op, src, type);
        default: break;
    }
    switch (kindOf(from)) {
        case K_FLOATING: return convertFrom<double>(op, src, rs, type, scale);
        // Decimals are read at their own scale and rescaled only in the Converter, so scaling
        // happens once.
        case K_DECIMAL: rs.scale = src.scale; return convertFrom<int128>(op, src, rs, type, scale);
        case K_LITERAL: return convertFrom<Text>(op, src, rs, type, scale);
        // BOOL, integral, temporal and VOID sources arrive here. 16-byte sources do not, since
        // convertible allows them only the two target kinds handled above.
        default: return convertFrom<long long>(op, src, rs, type, scale);
    }
}

}  // namespace opimpl

using namespace opimpl;

namespace {

ConstantSP castArgument(const char* op, std::vector<ConstantSP>& args, DATA_TYPE type, int scale = 0) {
    return castTo(op, argument(args, 0, op), type, scale);
}

}  // namespace

// The target type arrives as a number that also carries the scale. It must be a non-null integer
// scalar, which is checked before it is decoded.
ConstantSP OperatorImp::cast(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& value = argument(args, 0, "cast");
    const ConstantSP& target = argument(args, 1, "cast");
    Kind k = kindOf(target->getType());
    if (!target->isScalar() || (k != K_INTEGRAL) || target->isNull())
        throw RuntimeException("cast: the target type must be an INT holding an encoded type.");
    DATA_TYPE type;
    int scale;
    Util::decodeType(target->getInt(), type, scale);
    ConstantSP result = castTo("cast", value, type, scale);
    // castTo hands back the argument itself when nothing needs converting. In that case the result
    // is what getValue gives, not the argument object.
    return result == value ? value->getValue() : result;
}

// Unlike cast, this and the other whole-column casts return the argument object itself when it
// already has the target type.
ConstantSP OperatorImp::asInt(Heap*, std::vector<ConstantSP>& args) { return castArgument("asInt", args, DT_INT); }
ConstantSP OperatorImp::asLong(Heap*, std::vector<ConstantSP>& args) { return castArgument("asLong", args, DT_LONG); }
ConstantSP OperatorImp::date(Heap*, std::vector<ConstantSP>& args) { return castArgument("date", args, DT_DATE); }
ConstantSP OperatorImp::timestamp(Heap*, std::vector<ConstantSP>& args) {
    return castArgument("timestamp", args, DT_TIMESTAMP);
}
ConstantSP OperatorImp::asDouble(Heap*, std::vector<ConstantSP>& args) {
    return castArgument("asDouble", args, DT_DOUBLE);
}
ConstantSP OperatorImp::asSymbol(Heap*, std::vector<ConstantSP>& args) {
    return castArgument("asSymbol", args, DT_SYMBOL);
}
ConstantSP OperatorImp::asString(Heap*, std::vector<ConstantSP>& args) {
    return castArgument("asString", args, DT_STRING);
}

ConstantSP OperatorImp::asDecimal128(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& scaleArg = argument(args, 1, "asDecimal128");
    // Only the form of the scale is checked here. Whether its value suits the type is left to
    // checkScale in castTo.
    if (!scaleArg->isScalar() || kindOf(scaleArg->getType()) != K_INTEGRAL || scaleArg->isNull())
        throw RuntimeException("asDecimal128: the scale must be an INT.");
    return castArgument("asDecimal128", args, DT_DECIMAL128, scaleArg->getInt());
}

}  // namespace krv
