// Engine scalars from native values under a type request: the value builders
// (one per native kind, raising DataError when the target cannot hold the
// value) and the makers below them (empty result when the code is not theirs
// or the engine refuses the value). Free of Python.
#pragma once

#include <cstdint>
#include <cstddef>
#include <string>

#include "convert/type_request.h"
#include "krv/constant.h"

namespace converter {

// Whether a finite double rounds to a finite float: from 2^128 - 2^103 on,
// in magnitude, it rounds to an infinity, which FLOAT cannot hold as that value.
inline bool fitsFloat(double x) {
    constexpr double limit = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
    return x > -limit && x < limit;
}

// ---- value builders ---------------------------------------------------------------------
// `name` is the Python type name shown in messages ("int", "float", "str", ...).

// NaN and infinities give the null of the request; else DOUBLE and the
// decimals from the double, then FLOAT and the decimals from it as a float
// (a finite value beyond FLOAT's range is out of range).
krv::ConstantSP createScalarWithDouble(TypeRequest request, const std::string& name, double x);
// `raw`: v already is the unscaled value of a decimal target (its smallest
// value the decimal null); otherwise decimal targets scale the whole number v.
// Tries LONG family, DECIMAL128, FLOAT, DOUBLE, INT family, SHORT, BOOL/CHAR,
// with range checks between the widths.
krv::ConstantSP createScalarWithLong(TypeRequest request, const std::string& name, int64_t v, bool raw);
krv::ConstantSP createScalarWithInt(TypeRequest request, const std::string& name, int32_t v, bool raw);
// BOOL only; other codes: "Cannot convert bool to T.".
krv::ConstantSP createScalarWithBool(TypeRequest request, bool b);
// Text up to its first NUL; a missing or empty text gives the null of the request.
krv::ConstantSP createScalarWithString(TypeRequest request, const std::string& name, const char* text);
// The `len` bytes at `text`, zero bytes included (STRING, BLOB and SYMBOL keep
// them whole; parsed types read them as unreadable text).
krv::ConstantSP createScalarWithString(TypeRequest request, const std::string& name, const char* text,
                                           std::size_t len);

// ---- makers -------------------------------------------------------------------------------
// INT, DATE, MONTH, TIME, MINUTE, SECOND, DATETIME, DATEHOUR; DECIMAL32.
krv::ConstantSP createIntFamilyScalar(TypeRequest request, int32_t v, bool raw);
// LONG, TIMESTAMP, NANOTIME, NANOTIMESTAMP; DECIMAL64.
krv::ConstantSP createLongFamilyScalar(TypeRequest request, int64_t v, bool raw);
// DECIMAL128 at `scale` (unset: 0). Not raw: v times 10^scale, "Decimal math
// overflow." when that leaves 128 bits.
krv::ConstantSP createDecimal128(int32_t scale, krv::int128 v, bool raw);
// FLOAT; with `decimals` also DECIMAL32/64/128 from the float's value.
krv::ConstantSP createFromFloat(TypeRequest request, bool decimals, float v);
// DOUBLE (NaN and beyond the double range: the null); with `decimals` also the decimals.
krv::ConstantSP createFromDouble(TypeRequest request, bool decimals, double v);
// BOOL or CHAR holding the byte as it is.
krv::ConstantSP createBoolOrChar(HELPER_TYPE code, char v);
// DECIMAL128 from decimal text at `scale`, or with UNSET_SCALE at the number
// of characters after the first "." (0 without one); empty when the text is
// unreadable at that scale or does not fit.
krv::ConstantSP createDecimal128FromString(int32_t scale, const std::string& text);
krv::ConstantSP createNanoTimestamp(int64_t nanoseconds);

// Calendar parts of a Python datetime, date or time.
struct CalendarParts {
    int32_t second = 0;
    int32_t minute = 0;
    int32_t hour = 0;
    int32_t day = 1;
    int32_t month = 0;
    int32_t year = 0;
};
// A temporal scalar of the requested code from calendar parts and
// microseconds; empty for a code that is not temporal. MONTH of year 0 and
// month 0 is the null MONTH.
krv::ConstantSP createTemporalScalar(const CalendarParts& parts, int32_t microsecond, TypeRequest request);

}  // namespace converter
