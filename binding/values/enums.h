// The enum-like integer classes: EnumInt and its five kinds DataType,
// DataForm, ObjectType, LogLevel and PartitionType, their module constants
// and the functions that make data types and forms.
//
// Each object is a Scalar over an engine named integer (krv::EnumInt): it
// prints as its name and computes as its INT value. A decimal DataType (or an
// array of one) stores bit 31, the scale in bits 16..30 and the type code in
// bits 0..15; every other type stores its plain code.
#pragma once

#include <climits>
#include <cstddef>
#include <string>

#include "core/pybind.h"
#include "values/value_root.h"

namespace pybind_kalvero {

class TervaneEnumInt : public TervaneScalar {
public:
    enum Kind : int { PLAIN = 0, DATA_TYPE = 1, DATA_FORM = 2, OBJECT_TYPE = 3, LOG_LEVEL = 4, PARTITION_TYPE = 5 };

    // A new engine named integer; no attached function (read as None).
    TervaneEnumInt(const std::string& name, int value, int kind);
    TervaneEnumInt(const TervaneEnumInt&) = default;
    // Releases the attached function only while the interpreter runs and this
    // thread holds the GIL: the load-time constants are destroyed at process
    // exit, possibly after the interpreter is gone.
    ~TervaneEnumInt() override;

    pybind11::object getDataType() const override;
    pybind11::int_ OperatorInt() const override;
    std::string OperatorStr() const override;
    std::string OperatorRepr() const override;
    // DataForm objects with an attached function call it with (form name,
    // index); everything else gives None.
    pybind11::object getItem(pybind11::object index) const override;
    pybind11::object toPython() const override;

    void setFunction(pybind11::object function);
    int kind() const { return kind_; }

protected:
    // "<word>(<name>, val=<value>)".
    std::string reprAs(const char* word) const;

private:
    int kind_;
    pybind11::object function_;  // empty: None
};

class TervaneDataType : public TervaneEnumInt {
public:
    // Named by the engine; decimal codes (and arrays of them) carry scale 0.
    explicit TervaneDataType(int code);
    // A decimal (or decimal array) code carries `scale` (INT_MIN: 0); other codes ignore it.
    TervaneDataType(int code, int scale);
    std::string OperatorRepr() const override;
};

class TervaneDataForm : public TervaneEnumInt {
public:
    explicit TervaneDataForm(int code);
    std::string OperatorRepr() const override;
};

#define KRV_ENUM_KIND_CLASS(Name, KindCode)                                              \
    class Name : public TervaneEnumInt {                                                 \
    public:                                                                              \
        Name(const std::string& name, int value) : TervaneEnumInt(name, value, KindCode) {} \
        std::string OperatorRepr() const override;                                       \
    }

KRV_ENUM_KIND_CLASS(TervaneObjectType, OBJECT_TYPE);
KRV_ENUM_KIND_CLASS(TervaneLogLevel, LOG_LEVEL);
KRV_ENUM_KIND_CLASS(TervanePartitionType, PARTITION_TYPE);

#undef KRV_ENUM_KIND_CLASS

// New Python objects: the DataType of a code and scale, of an engine value's
// own type and scale, and the DataForm of a form code.
pybind11::object makeDataType(int code, int scale = INT_MIN);
pybind11::object makeDataTypeOf(const krv::ConstantSP& value);
pybind11::object makeDataForm(int form);

// The enum constants built at load time, in order of construction.
constexpr std::size_t PLAIN_ENUM_COUNT = 4;
constexpr std::size_t DATA_TYPE_ENUM_COUNT = 35;
constexpr std::size_t DATA_FORM_ENUM_COUNT = 7;
extern const TervaneEnumInt plainEnums[PLAIN_ENUM_COUNT];
extern const TervaneDataType dataTypeEnums[DATA_TYPE_ENUM_COUNT];
extern const TervaneDataForm dataFormEnums[DATA_FORM_ENUM_COUNT];
extern const TervaneObjectType objectTypeEnums[3];
extern const TervaneLogLevel logLevelEnums[4];
extern const TervanePartitionType partitionTypeEnums[6];

// EnumInt and its five kinds (the module body's value-root step).
void registerEnumClasses(pybind11::module_& m);

}  // namespace pybind_kalvero
