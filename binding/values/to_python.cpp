// Engine scalars to Python values.
#include "values/to_python.h"

#include <datetime.h>

#include <algorithm>
#include <climits>

#include "convert/python_text.h"
#include "core/exceptions.h"
#include "krv/decimal.h"
#include "krv/util.h"
#include "pycache/pyobjs.h"

namespace py = pybind11;

namespace converter {

namespace {

// Turns one engine scalar into a Python object: toPythonScalar switches on the type and passes
// temporal and decimal values to functions of their own. Dates and times are built through
// CPython's datetime C API, whose pointer is private to each source file and so must be loaded
// here before its macros are used. Python failures surface as null results, which steal turns into
// exceptions. The toDecimalDigits overloads stand beside that path and only append digits to a
// vector.
void importDatetime() {
    if (PyDateTimeAPI == nullptr) {
        PyDateTime_IMPORT;
        // The import macro returns nothing; a pointer that is still null is the sign that it
        // failed with a Python error pending.
        if (PyDateTimeAPI == nullptr) throw py::error_already_set();
    }
}

// Only for calls that return a new reference: it takes that reference over, and a null becomes the
// pending Python error.
py::object steal(PyObject* object) {
    if (object == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(object);
}

// The epoch (a date, or a naive datetime) plus a normalised timedelta.
py::object epochPlus(bool withTime, int days, int seconds, int microseconds) {
    // The construction macros below read through the API pointer, so it must be loaded first.
    importDatetime();
    py::object epoch = withTime ? steal(PyDateTime_FromDateAndTime(1970, 1, 1, 0, 0, 0, 0)) : steal(PyDate_FromDate(1970, 1, 1));
    // The parts may be negative, as Python normalises them: 0 days and -1 second become -1 day and
    // 86399 seconds, which gives 1969-12-31 23:59:59.
    py::object delta = steal(PyDelta_FromDSU(days, seconds, microseconds));
    // A sum outside Python's years 1 to 9999 raises OverflowError, which steal passes on.
    return steal(PyNumber_Add(epoch.ptr(), delta.ptr()));
}

// Day count of the earliest date Python can hold; smaller counts are returned as plain ints.
constexpr int FIRST_DATE = -719162;        // 0001-01-01
// Months are counted as year * 12 + month - 1, so year 1 starts at 12.
constexpr int FIRST_MONTH = 12;            // January of year 1
constexpr int FIRST_DATEHOUR = -17259887;  // 0001-01-01T01

}  // namespace

// Appends the digits, highest first, after whatever the vector already holds; zero appends
// nothing. 120 is pushed as 0, 2, 1 and then turned round to 1, 2, 0.
void toDecimalDigits(uint64_t magnitude, std::vector<int>& digits) {
    if (magnitude == 0) return;
    const std::size_t start = digits.size();
    while (true) {
        digits.push_back(static_cast<int>(magnitude % 10));
        // Leaving before the division keeps a leading zero from being pushed after the highest
        // digit.
        if (magnitude < 10) break;
        magnitude /= 10;
    }
    std::reverse(digits.begin() + static_cast<std::ptrdiff_t>(start), digits.end());
}

void toDecimalDigits(uint64_t low, uint64_t high, std::vector<int>& digits) {
    // Widened before the shift, because shifting a 64-bit value by 64 is undefined. high = 1 with
    // low = 0 stands for 18446744073709551616.
    unsigned __int128 magnitude = (static_cast<unsigned __int128>(high) << 64) | low;
    if (magnitude == 0) return;
    const std::size_t start = digits.size();
    while (true) {
        digits.push_back(static_cast<int>(magnitude % 10));
        if (magnitude < 10) break;
        magnitude /= 10;
    }
    // Reversed only from start on, so digits the caller had put there keep their order.
    std::reverse(digits.begin() + static_cast<std::ptrdiff_t>(start), digits.end());
}

py::object toPythonTemporal(const krv::ConstantSP& value) {
    const krv::DATA_TYPE type = value->getType();
    // Runs before the null test, so a null of a non-temporal type is refused and does not become
    // None. It also limits what the default of the second switch can meet.
    switch (type) {
        case krv::DT_DATE: case krv::DT_MONTH: case krv::DT_TIME: case krv::DT_MINUTE: case krv::DT_SECOND:
        case krv::DT_DATETIME: case krv::DT_TIMESTAMP: case krv::DT_NANOTIME: case krv::DT_NANOTIMESTAMP:
        case krv::DT_DATEHOUR:
            break;
        default:
            throw pybind_kalvero::BindDataException("Unsupported conversion from " +
                                                    krv::Util::getDataTypeString(type) +
                                                    " to python datetime.datetime/time/date.");
    }
    if (value->isNull()) return py::none();
    switch (type) {
        case krv::DT_DATE: {
            const int d = value->getInt();
            // Falls back to the raw day count where no Python date exists.
            if (d < FIRST_DATE) return py::int_(d);
            return epochPlus(false, d, 0, 0);
        }
        case krv::DT_MONTH: {
            const int m = value->getInt();
            if (m < FIRST_MONTH) return py::int_(m);
            importDatetime();
            // The first day stands for the month: 23645 is 1970 * 12 + 5 and gives 1970-06-01. The
            // test above keeps m positive, so the remainder is never negative.
            return steal(PyDate_FromDate(m / 12, m % 12 + 1, 1));
        }
        case krv::DT_TIME: {
            const int t = value->getInt();
            importDatetime();
            // Milliseconds since midnight: 45296789 gives 12:34:56 and 789000 microseconds. The
            // hour is not wrapped, so a count of 86400000 asks for hour 24 and raises ValueError.
            return steal(PyTime_FromTime(t / 3600000, (t / 60000) % 60, (t / 1000) % 60, (t % 1000) * 1000));
        }
        case krv::DT_MINUTE: {
            const int m = value->getInt();
            importDatetime();
            // Minutes since midnight: 754 gives 12:34.
            return steal(PyTime_FromTime(m / 60, m % 60, 0, 0));
        }
        case krv::DT_SECOND: {
            const int s = value->getInt();
            importDatetime();
            // Seconds since midnight: 45296 gives 12:34:56.
            return steal(PyTime_FromTime(s / 3600, (s / 60) % 60, s % 60, 0));
        }
        case krv::DT_DATETIME: {
            const int s = value->getInt();
            // Needs no range test: 32-bit seconds around 1970 stay within 1901 to 2038.
            return epochPlus(true, s / 86400, s % 86400, 0);
        }
        case krv::DT_TIMESTAMP: {
            // Whole days and the milliseconds of the rest, split before any
            // product: microseconds of the largest counts do not fit 64 bits.
            const long long ms = value->getLong();
            constexpr long long MS_PER_DAY = 86400000LL;
            const long long days = ms / MS_PER_DAY, rest = ms % MS_PER_DAY;
            // Days past int are past any date: Python's timedelta raises its
            // own range error for them.
            if (days < INT_MIN || days > INT_MAX) {
                importDatetime();
                py::object epoch = steal(PyDateTime_FromDateAndTime(1970, 1, 1, 0, 0, 0, 0));
                // Called as a Python type because the C macro takes its days as an int, which
                // would cut these off.
                py::object delta = pybind_kalvero::getPyObjects().stdlib.timedeltaType(
                    py::arg("days") = days, py::arg("microseconds") = rest * 1000);
                return steal(PyNumber_Add(epoch.ptr(), delta.ptr()));
            }
            // 1500 ms splits into 0 days, 1 second and 500000 microseconds; -1 ms gives -1000
            // microseconds, that is 1969-12-31 23:59:59.999.
            return epochPlus(true, static_cast<int>(days), static_cast<int>(rest / 1000),
                             static_cast<int>(rest % 1000) * 1000);
        }
        case krv::DT_NANOTIME:
        case krv::DT_NANOTIMESTAMP:
            // Python's time and datetime stop at microseconds, so the nanosecond count is returned
            // whole as an int.
            return py::int_(value->getLong());
        // Any type added to the first switch without a case of its own here would be read as
        // hours.
        default: {  // DATEHOUR
            const int h = value->getInt();
            if (h < FIRST_DATEHOUR) return py::int_(h);
            // Hours before 1970 work through the negative remainder: -1 gives 0 days and -3600
            // seconds, 1969-12-31 23:00.
            return epochPlus(true, h / 24, (h % 24) * 3600, 0);
        }
    }
}

py::object toPythonDecimal(const krv::ConstantSP& value) {
    if (value->isNull()) return py::none();
    // The exact text of the unscaled value at its scale ("-123.45", "0.000"):
    // decimal.Decimal reads it into the same sign, digits and exponent.
    const int scale = value->getExtraParamForType();
    // Read at 128 bits whatever the stored width, so one path serves the three decimal types.
    const std::string text = krv::decimal_util::toString(value->getDecimal128(scale), scale);
    // Decimal built from a str is exact; the precision of the current decimal context does not
    // round it.
    return pybind_kalvero::getPyObjects().stdlib.decimalType(py::str(text));
}

py::object toPythonScalar(const krv::ConstantSP& value) {
    const krv::DATA_TYPE type = value->getType();
    switch (type) {
        case krv::DT_VOID:
            return py::none();
        case krv::DT_BOOL:
            if (value->isNull()) return py::none();
            return py::bool_(value->getBool() != 0);
        case krv::DT_CHAR: case krv::DT_SHORT: case krv::DT_INT: case krv::DT_LONG:
            if (value->isNull()) return py::none();
            // A char comes out as its number too, not as a one-letter str.
            return py::int_(value->getLong());
        case krv::DT_DATE: case krv::DT_MONTH: case krv::DT_TIME: case krv::DT_MINUTE: case krv::DT_SECOND:
        case krv::DT_DATETIME: case krv::DT_TIMESTAMP: case krv::DT_NANOTIME: case krv::DT_NANOTIMESTAMP:
        case krv::DT_DATEHOUR:
            return toPythonTemporal(value);
        case krv::DT_FLOAT:
            if (value->isNull()) return py::none();
            // Widening is exact but shows the float's own rounding: a stored 0.1 prints as
            // 0.10000000149011612.
            return py::float_(static_cast<double>(value->getFloat()));
        case krv::DT_DOUBLE:
            if (value->isNull()) return py::none();
            return py::float_(value->getDouble());
        case krv::DT_SYMBOL: case krv::DT_UUID: case krv::DT_IPADDR: case krv::DT_INT128: {
            // Kept in a local so that the pointer passed on stays valid during the decoding.
            const std::string text = value->getString();
            return decodeUtf8Lenient(text.data(), text.size());
        }
        case krv::DT_STRING: {
            // No null test here, unlike the numeric cases: a string is decoded from whatever text
            // it holds and does not become None.
            const krv::KalvString& text = value->getStringRef();
            return decodeUtf8Lenient(text.data(), text.size());
        }
        case krv::DT_BLOB: {
            // A null blob becomes empty bytes and not None, so callers get bytes either way.
            if (value->isNull()) return py::bytes();
            const krv::KalvString& text = value->getStringRef();
            // The bytes are copied by length without decoding, so zero bytes and invalid UTF-8
            // survive.
            return py::bytes(text.data(), text.size());
        }
        case krv::DT_DECIMAL32: case krv::DT_DECIMAL64: case krv::DT_DECIMAL128:
            return toPythonDecimal(value);
        default:
            throw pybind_kalvero::BindDataException("Cannot convert " + krv::Util::getDataTypeString(type) +
                                                    " Scalar to a python object.");
    }
}

}  // namespace converter
