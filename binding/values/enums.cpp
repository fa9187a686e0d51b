// EnumInt, DataType, DataForm, ObjectType, LogLevel and PartitionType, the
// three functions that make data types and forms, and the module constants.
#include "values/enums.h"

#include <cstdint>

#include "convert/type_spec.h"
#include "core/arg_types.h"
#include "core/exceptions.h"
#include "core/pybind.h"
#include "core/registration.h"
#include "krv/scalar.h"
#include "krv/util.h"

namespace py = pybind11;

namespace pybind_kalvero {

namespace {

bool isDecimalCode(int code) {
    return code >= 0 && krv::Util::getCategory(static_cast<krv::DATA_TYPE>(code)) == krv::DENARY;
}

bool isDecimalArrayCode(int code) {
    return code >= krv::ARRAY_TYPE_BASE &&
           krv::Util::getCategory(static_cast<krv::DATA_TYPE>(code)) == krv::ARRAY && isDecimalCode(code - krv::ARRAY_TYPE_BASE);
}

std::string typeName(int code) { return krv::Util::getDataTypeString(static_cast<krv::DATA_TYPE>(code)); }

// Name and stored value of a data type; `scale` INT_MIN stands for 0.
std::pair<std::string, int> dataTypeNameAndValue(int code, int scale) {
    const int s = scale == INT_MIN ? 0 : scale;
    const auto encoded = static_cast<int>((static_cast<uint32_t>(code) & 0xFFFFu) |
                                          (static_cast<uint32_t>(s) << 16) | 0x80000000u);
    if (isDecimalArrayCode(code)) return {typeName(code - krv::ARRAY_TYPE_BASE) + "(" + std::to_string(s) + ")[]", encoded};
    if (isDecimalCode(code)) return {typeName(code) + "(" + std::to_string(s) + ")", encoded};
    return {typeName(code), code};
}

}  // namespace

// ---- TervaneEnumInt ------------------------------------------------------------

TervaneEnumInt::TervaneEnumInt(const std::string& name, int value, int kind)
    : TervaneScalar(krv::ConstantSP(new krv::EnumInt(name, value))), kind_(kind) {}

TervaneEnumInt::~TervaneEnumInt() {
    if (function_ && !(Py_IsInitialized() && PyGILState_Check())) function_.release();
}

py::object TervaneEnumInt::getDataType() const { return makeDataType(krv::DT_INT); }

py::int_ TervaneEnumInt::OperatorInt() const { return py::int_(checkValidReference(value())->getInt()); }

py::object TervaneEnumInt::toPython() const { return OperatorInt(); }

std::string TervaneEnumInt::OperatorStr() const { return getString(); }

std::string TervaneEnumInt::reprAs(const char* word) const {
    const int value = checkValidReference(this->value())->getInt();
    return std::string(word) + "(" + getString() + ", val=" + std::to_string(value) + ")";
}

std::string TervaneEnumInt::OperatorRepr() const { return reprAs("EnumInt"); }

py::object TervaneEnumInt::getItem(py::object index) const {
    if (kind_ != DATA_FORM || !function_ || function_.is_none()) return py::none();
    const int form = checkValidReference(value())->getInt();
    return function_(py::str(krv::Util::getDataFormString(static_cast<krv::DATA_FORM>(form))), index);
}

void TervaneEnumInt::setFunction(py::object function) { function_ = std::move(function); }

// ---- the five kinds --------------------------------------------------------------

TervaneDataType::TervaneDataType(int code) : TervaneDataType(code, INT_MIN) {}

TervaneDataType::TervaneDataType(int code, int scale)
    : TervaneEnumInt(dataTypeNameAndValue(code, scale).first, dataTypeNameAndValue(code, scale).second,
                     DATA_TYPE) {}

std::string TervaneDataType::OperatorRepr() const { return reprAs("DataType"); }

TervaneDataForm::TervaneDataForm(int code)
    : TervaneEnumInt(krv::Util::getDataFormString(static_cast<krv::DATA_FORM>(code)), code, DATA_FORM) {}

std::string TervaneDataForm::OperatorRepr() const { return reprAs("DataForm"); }

std::string TervaneObjectType::OperatorRepr() const { return reprAs("ObjectType"); }
std::string TervaneLogLevel::OperatorRepr() const { return reprAs("LogLevel"); }
std::string TervanePartitionType::OperatorRepr() const { return reprAs("PartitionType"); }

// ---- makers -----------------------------------------------------------------------

py::object makeDataType(int code, int scale) { return py::cast(TervaneDataType(code, scale)); }

py::object makeDataTypeOf(const krv::ConstantSP& value) {
    return makeDataType(value->getType(), value->getExtraParamForType());
}

py::object makeDataForm(int form) { return py::cast(TervaneDataForm(form)); }

namespace {

// The array type of a data type, keeping a decimal's scale.
TervaneDataType arrayTypeOf(const TervaneDataType& type) {
    const int v = checkValidReference(type.value())->getInt();
    if (v >= 0) {
        const int base = v >= krv::ARRAY_TYPE_BASE ? v - krv::ARRAY_TYPE_BASE : v;
        return isDecimalCode(base) ? TervaneDataType(krv::ARRAY_TYPE_BASE + v, 0) : TervaneDataType(krv::ARRAY_TYPE_BASE + v, INT_MIN);
    }
    const int code = static_cast<int>(static_cast<uint32_t>(v) & 0xFFFFu);
    const int scale = static_cast<int>((static_cast<uint32_t>(v) >> 16) & 0x7FFFu);
    const int base = code >= krv::ARRAY_TYPE_BASE ? code - krv::ARRAY_TYPE_BASE : code;
    return isDecimalCode(base) ? TervaneDataType(krv::ARRAY_TYPE_BASE + code, scale) : TervaneDataType(krv::ARRAY_TYPE_BASE + code, INT_MIN);
}

const char* const dataTypeNames[DATA_TYPE_ENUM_COUNT] = {
    "VOID",     "BOOL",      "CHAR",          "SHORT",    "INT",      "LONG",       "DATE",
    "MONTH",    "TIME",      "MINUTE",        "SECOND",   "DATETIME", "TIMESTAMP",  "NANOTIME",
    "NANOTIMESTAMP", "FLOAT", "DOUBLE",       "SYMBOL",   "STRING",   "UUID",       "FUNCTIONDEF",
    "HANDLE",   "CODE",      "DATASOURCE",    "RESOURCE", "ANY",      "DICTIONARY", "DATEHOUR",
    "IPADDR",   "INT128",    "BLOB",          "COMPLEX",  "POINT",    "DURATION",   "OBJECT",
};
const char* const dataFormNames[DATA_FORM_ENUM_COUNT] = {"SCALAR", "VECTOR", "PAIR", "MATRIX",
                                                          "SET",    "DICT",   "TABLE"};

template <class T>
void publish(py::module_& m, const char* name, const T& constant) {
    m.add_object(name, py::cast(constant, py::return_value_policy::copy));
}

}  // namespace

// ---- registration -------------------------------------------------------------------

void registerEnumClasses(py::module_& m) {
    py::class_<TervaneEnumInt, TervaneScalar>(m, "EnumInt", py::dynamic_attr())
        .def(py::init([](const std::string& name, IntArg<int> value, IntArg<int> kind) {
            return new TervaneEnumInt(name, value, kind);
        }))
        .def("__int__", &TervaneEnumInt::OperatorInt)
        .def("__getitem__", &TervaneEnumInt::getItem)
        .def("set_function", &TervaneEnumInt::setFunction);
    py::class_<TervaneDataType, TervaneEnumInt> dataType(m, "DataType", py::dynamic_attr());
    refuseConstruction(dataType);
    // Type arguments of the converters may be DataType objects.
    converter::setDataTypeClass(dataType);
    refuseConstruction(py::class_<TervaneDataForm, TervaneEnumInt>(m, "DataForm", py::dynamic_attr()));
    refuseConstruction(py::class_<TervaneObjectType, TervaneEnumInt>(m, "ObjectType", py::dynamic_attr()));
    refuseConstruction(py::class_<TervaneLogLevel, TervaneEnumInt>(m, "LogLevel", py::dynamic_attr()));
    refuseConstruction(py::class_<TervanePartitionType, TervaneEnumInt>(m, "PartitionType", py::dynamic_attr()));
}

void registerEnums(py::module_& m) {
    m.def("create_type_enum",
          [](IntArg<int> code, IntArg<int> scale) { return TervaneDataType(code, scale); });
    m.def("create_array_type_enum", [](const TervaneDataType& type) { return arrayTypeOf(type); });
    m.def("create_form_enum", [](IntArg<int> code) { return TervaneDataForm(code); });

    for (const TervaneEnumInt& e : plainEnums) publish(m, e.getString().c_str(), e);
    for (std::size_t k = 0; k < DATA_TYPE_ENUM_COUNT; ++k) publish(m, dataTypeNames[k], dataTypeEnums[k]);
    for (std::size_t k = 0; k < DATA_FORM_ENUM_COUNT; ++k) publish(m, dataFormNames[k], dataFormEnums[k]);
    for (const TervaneObjectType& e : objectTypeEnums) publish(m, e.getString().c_str(), e);
    for (const TervaneLogLevel& e : logLevelEnums) publish(m, e.getString().c_str(), e);
    // Published as SEQ, RANGE, VALUE, LIST, COMPO, HASH; built in value order.
    for (const std::size_t k : {0, 2, 1, 3, 4, 5})
        publish(m, partitionTypeEnums[k].getString().c_str(), partitionTypeEnums[k]);
}

}  // namespace pybind_kalvero
