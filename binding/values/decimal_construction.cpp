// The constructors of Decimal32, Decimal64 and Decimal128.
//
// Four forms each, tried in order: (int, scale) takes the int as the
// unscaled value; (float, scale), (str, scale) and (data=None,
// scale=INT_MIN) convert the value to the decimal type at the scale.
#include <climits>

#include "convert/converter.h"
#include "convert/python_text.h"
#include "convert/scalar_makers.h"
#include "convert/type_request.h"
#include "core/arg_types.h"
#include "core/exceptions.h"
#include "core/pybind.h"
#include "krv/decimal.h"
#include "krv/util.h"
#include "values/temporal_decimal.h"

namespace py = pybind11;

namespace pybind_kalvero {

namespace {

using I32 = IntArg<int>;

// DataError unless `scale` is valid for the decimal `type`.
void checkDecimalScale(krv::DATA_TYPE type, int scale) {
    if (scale < 0 || scale > krv::decimal_util::maxScale(type))
        throw BindDataException("Invalid decimal scale " + std::to_string(scale) + " for " +
                                krv::Util::getDataTypeString(type) + ".");
}

// The object converted to the decimal type of `request`; engine values are
// cast to it.
krv::ConstantSP convertToDecimal(py::handle data, converter::TypeRequest request) {
    return converter::Converter::toScalar(data, request, true);
}

krv::ConstantSP convertFloatToDecimal(double data, converter::TypeRequest request) {
    return converter::createScalarWithDouble(request, "float", data);
}

converter::TypeRequest decimalRequest(krv::DATA_TYPE type, int scale) {
    converter::TypeRequest request;
    request.type = type;
    request.scale = scale;
    return request;
}

// The int form of Decimal32 and Decimal64: the unscaled value at the scale.
template <class W, class T>
W* fromUnscaled(krv::DATA_TYPE type, const py::int_& data, int scale) {
    const T unscaled = data.cast<T>();
    const int s = scale == INT_MIN ? 0 : scale;
    checkDecimalScale(type, s);
    return new W(krv::ConstantSP(new krv::Decimal<T>(s, unscaled)));
}

// Decimal128's one constructor: an int is the unscaled value, anything else
// is converted.
TervaneDecimal128* makeDecimal128(py::handle data, int scale) {
    const converter::TypeRequest request = decimalRequest(krv::DT_DECIMAL128, scale);
    if (PyLong_Check(data.ptr())) {
        krv::int128 unscaled = 0;
        if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(data.ptr()), reinterpret_cast<unsigned char*>(&unscaled),
                                sizeof(unscaled), 1, 1) != 0)
            throw py::error_already_set();
        const int s = scale == INT_MIN ? 0 : scale;
        checkDecimalScale(krv::DT_DECIMAL128, s);
        return new TervaneDecimal128(krv::ConstantSP(new krv::Decimal128(s, unscaled)));
    }
    if (PyFloat_Check(data.ptr())) return new TervaneDecimal128(convertFloatToDecimal(PyFloat_AS_DOUBLE(data.ptr()), request));
    if (PyUnicode_Check(data.ptr())) {
        // Text the engine cannot read as a decimal of that scale is refused
        // here, so no object without a value is made.
        if (request.hasScale()) checkDecimalScale(krv::DT_DECIMAL128, request.scale);
        krv::ConstantSP value = converter::createDecimal128FromString(request.scale, converter::toStdString(data));
        if (value.isNull()) throw BindDataException("Cannot convert str to DECIMAL128.");
        return new TervaneDecimal128(value);
    }
    return new TervaneDecimal128(convertToDecimal(data, request));
}

template <class W, class T>
void registerDecimal(py::module_& m, const char* name, krv::DATA_TYPE type) {
    py::class_<W, TervaneScalar> cls(m, name);
    cls.def(py::init([type](py::int_ data, I32 scale) { return fromUnscaled<W, T>(type, data, scale); }))
        .def(py::init([type](py::float_ data, I32 scale) {
            return new W(convertFloatToDecimal(data.cast<double>(), decimalRequest(type, scale)));
        }))
        .def(py::init([type](py::str data, I32 scale) { return new W(convertToDecimal(data, decimalRequest(type, scale))); }))
        .def(py::init([type](py::object data, I32 scale) { return new W(convertToDecimal(data, decimalRequest(type, scale))); }),
             py::arg("data") = py::none(), py::arg("scale") = I32{INT_MIN});
    cls.def_property_readonly_static(
        "NULL_VALUE", [](py::object) -> W& { return W::NULL_VALUE; }, py::return_value_policy::reference);
}

}  // namespace

void registerDecimalClasses(py::module_& m) {
    registerDecimal<TervaneDecimal32, int>(m, "Decimal32", krv::DT_DECIMAL32);
    registerDecimal<TervaneDecimal64, long long>(m, "Decimal64", krv::DT_DECIMAL64);

    py::class_<TervaneDecimal128, TervaneScalar> cls(m, "Decimal128");
    cls.def(py::init([](py::int_ data, I32 scale) { return makeDecimal128(data, scale); }))
        .def(py::init([](py::float_ data, I32 scale) { return makeDecimal128(data, scale); }))
        .def(py::init([](py::str data, I32 scale) { return makeDecimal128(data, scale); }))
        .def(py::init([](py::object data, I32 scale) { return makeDecimal128(data, scale); }), py::arg("data") = py::none(),
             py::arg("scale") = I32{INT_MIN});
    cls.def_property_readonly_static(
        "NULL_VALUE", [](py::object) -> TervaneDecimal128& { return TervaneDecimal128::NULL_VALUE; },
        py::return_value_policy::reference);
}

}  // namespace pybind_kalvero
