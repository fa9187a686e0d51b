// Type, text forms and Python value of the temporal and decimal scalar classes.
#include "values/temporal_decimal.h"

#include "core/pybind.h"
#include "values/enums.h"
#include "values/to_python.h"

namespace py = pybind11;

namespace pybind_kalvero {

// Gives the temporal and decimal scalar classes their data type, str, repr and Python value,
// stamped out by one macro per family. Temporal classes report a type code fixed at the macro's
// use, while decimals derive theirs from the held value, whose scale varies. Conversion to Python
// checks the reference and then passes it to the converter.
#define KRV_TEMPORAL(Class, Name, Code)                                                          \
    py::object Class::getDataType() const { return makeDataType(Code); }                        \
    std::string Class::OperatorStr() const { return getString(); }                              \
    std::string Class::OperatorRepr() const { return scalarRepr(*this, Name); }                 \
    py::object Class::toPython() const { return converter::toPythonTemporal(checkValidReference(value())); }

// The code is reported without looking at the value, so class, printed name and code must be kept
// in step in this list.
KRV_TEMPORAL(TervaneDate, "Date", krv::DT_DATE)
KRV_TEMPORAL(TervaneMonth, "Month", krv::DT_MONTH)
KRV_TEMPORAL(TervaneTime, "Time", krv::DT_TIME)
KRV_TEMPORAL(TervaneMinute, "Minute", krv::DT_MINUTE)
KRV_TEMPORAL(TervaneSecond, "Second", krv::DT_SECOND)
KRV_TEMPORAL(TervaneDateTime, "DateTime", krv::DT_DATETIME)
KRV_TEMPORAL(TervaneTimestamp, "Timestamp", krv::DT_TIMESTAMP)
KRV_TEMPORAL(TervaneNanoTime, "NanoTime", krv::DT_NANOTIME)
KRV_TEMPORAL(TervaneNanoTimestamp, "NanoTimestamp", krv::DT_NANOTIMESTAMP)
KRV_TEMPORAL(TervaneDateHour, "DateHour", krv::DT_DATEHOUR)

#undef KRV_TEMPORAL

namespace {

// "<name>(null, scale=<s>)" or "<name>(<text>, scale=<s>)".
std::string decimalRepr(const TervaneConstant& wrapper, const char* name) {
    const krv::ConstantSP& value = checkValidReference(wrapper.value());
    // Read ahead of the null test because a null shows its scale too: at scale 2 the results look
    // like Decimal32(null, scale=2) and Decimal32(1.50, scale=2).
    const std::string scale = std::to_string(value->getExtraParamForType());
    if (value->isNull()) return std::string(name) + "(null, scale=" + scale + ")";
    return std::string(name) + "(" + wrapper.getString() + ", scale=" + scale + ")";
}

}  // namespace

#define KRV_DECIMAL(Class, Name)                                                                  \
    py::object Class::getDataType() const { return makeDataTypeOf(checkValidReference(value())); } \
    std::string Class::OperatorStr() const { return getString(); }                               \
    std::string Class::OperatorRepr() const { return decimalRepr(*this, Name); }                 \
    py::object Class::toPython() const { return converter::toPythonDecimal(checkValidReference(value())); }

// Needs no type code, since getDataType asks the value.
KRV_DECIMAL(TervaneDecimal32, "Decimal32")
KRV_DECIMAL(TervaneDecimal64, "Decimal64")
KRV_DECIMAL(TervaneDecimal128, "Decimal128")

#undef KRV_DECIMAL

}  // namespace pybind_kalvero
