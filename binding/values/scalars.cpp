// Type, truth value, integer value, text forms and Python value of the typed
// scalar classes and of Unknown.
#include "values/scalars.h"

#include <cstring>

#include "core/exceptions.h"
#include "core/pybind.h"
#include "krv/scalar.h"
#include "krv/expression.h"
#include "krv/util.h"
#include "values/enums.h"

namespace py = pybind11;

namespace pybind_kalvero {

// Answers what Python asks of a scalar wrapper (type, str, repr, int, truth and Python value) by
// reading the engine value it holds, normally fetched through checkValidReference. Macros stamp
// out the bodies that differ only in name, type code or reader, and KRV_TEXT_FORMS stays defined
// to the end because the other macros expand it. Numeric nulls become None, while types without a
// Python counterpart raise. TervaneString has extra state: key text whose engine scalar is made
// late, and a str it may keep between calls.
std::string scalarRepr(const TervaneConstant& wrapper, const char* name) {
    if (checkValidReference(wrapper.value())->isNull()) return std::string(name) + "(null)";
    return std::string(name) + "(" + wrapper.getString() + ")";
}

namespace {

// Being [[noreturn]] lets the toPython bodies that call this end without a return statement.
[[noreturn]] void refuseToPython(const char* name) {
    throw BindNotSupportedException(std::string("Cannot convert a ") + name + " to python object.");
}

// There is no null test, so int() of a null gives whatever number the engine reads from it,
// whereas toPython gives None.
py::int_ longOf(const krv::ConstantSP& value) { return py::int_(checkValidReference(value)->getLong()); }

}  // namespace

// The type comes from the fixed code and not from the held value, so getDataType needs no valid
// reference.
#define KRV_TEXT_FORMS(Class, Name, Code)                                                       \
    py::object Class::getDataType() const { return makeDataType(Code); }                       \
    std::string Class::OperatorStr() const { return getString(); }                             \
    std::string Class::OperatorRepr() const { return scalarRepr(*this, Name); }

// ---- Void ---------------------------------------------------------------------------

TervaneVoid::TervaneVoid(bool isNull, bool isDefault)
    : TervaneScalar(isNull ? krv::Expression::null_ : isDefault ? krv::Expression::default_ : krv::Expression::void_) {}

// A wrapper holding no value must not be dereferenced, so it gets the base class's answer.
bool TervaneVoid::isNull() const { return value() ? value()->isNull() : TervaneScalar::isNull(); }
py::object TervaneVoid::getDataType() const { return makeDataType(krv::DT_VOID); }
std::string TervaneVoid::OperatorStr() const { return "NULL"; }
std::string TervaneVoid::OperatorRepr() const { return std::string(); }
py::object TervaneVoid::toPython() const { return py::none(); }
// Void's str, repr and toPython are the same for the void, null and default values, so these two
// flags, with isNull, are what tells them apart.
bool TervaneVoid::isNothing() const { return checkValidReference(value())->hasFlag(krv::Constant::FLAG_NOTHING); }
bool TervaneVoid::isDefault() const { return checkValidReference(value())->hasFlag(krv::Constant::FLAG_DEFAULT); }

// ---- Bool and the integral classes ---------------------------------------------------------

py::object TervaneBool::getDataType() const { return makeDataType(krv::DT_BOOL); }
std::string TervaneBool::OperatorStr() const { return getString(); }
// Here any non-zero byte is true, a negative one too. toPython and the repr test for null first
// and then want a positive byte.
py::bool_ TervaneBool::OperatorBool() const { return py::bool_(checkValidReference(value())->getBool() != 0); }
py::int_ TervaneBool::OperatorInt() const { return longOf(value()); }
std::string TervaneBool::OperatorRepr() const {
    const krv::ConstantSP& value = checkValidReference(this->value());
    if (value->isNull()) return "Bool(null)";
    return value->getBool() >= 1 ? "Bool(true)" : "Bool(false)";
}
py::object TervaneBool::toPython() const {
    const krv::ConstantSP& value = checkValidReference(this->value());
    if (value->isNull()) return py::none();
    return py::bool_(value->getBool() > 0);
}

// `Reader` picks the getter of the class's own width. getChar's result also becomes a number, so
// Char('A') gives 65 and not "A". The local `value` hides the method of that name, hence
// `this->value()`.
#define KRV_INTEGRAL(Class, Name, Code, Reader)                                   \
    KRV_TEXT_FORMS(Class, Name, Code)                                             \
    py::int_ Class::OperatorInt() const { return longOf(value()); }               \
    py::object Class::toPython() const {                                          \
        const krv::ConstantSP& value = checkValidReference(this->value());               \
        if (value->isNull()) return py::none();                                   \
        return py::int_(value->Reader());                                         \
    }

KRV_INTEGRAL(TervaneChar, "Char", krv::DT_CHAR, getChar)
KRV_INTEGRAL(TervaneShort, "Short", krv::DT_SHORT, getShort)
KRV_INTEGRAL(TervaneInt, "Int", krv::DT_INT, getInt)
KRV_INTEGRAL(TervaneLong, "Long", krv::DT_LONG, getLong)

#undef KRV_INTEGRAL

// ---- floating, texts --------------------------------------------------------------------------

KRV_TEXT_FORMS(TervaneFloat, "Float", krv::DT_FLOAT)
py::object TervaneFloat::toPython() const {
    const krv::ConstantSP& value = checkValidReference(this->value());
    if (value->isNull()) return py::none();
    // Widening is exact, so Python shows the float's true value: a stored 0.1 reads as
    // 0.10000000149011612.
    return py::float_(static_cast<double>(value->getFloat()));
}

KRV_TEXT_FORMS(TervaneDouble, "Double", krv::DT_DOUBLE)
py::object TervaneDouble::toPython() const {
    const krv::ConstantSP& value = checkValidReference(this->value());
    if (value->isNull()) return py::none();
    return py::float_(value->getDouble());
}

// The text unquoted, also the empty one: "String(abc)", "String()".
py::object TervaneString::getDataType() const { return makeDataType(krv::DT_STRING); }
std::string TervaneString::OperatorStr() const { return getString(); }
std::string TervaneString::OperatorRepr() const { return "String(" + getString() + ")"; }
// Strict UTF-8: invalid text raises UnicodeDecodeError.
py::object TervaneString::toPython() const {
    // Null is not tested: a null String converts as the text it holds, not as None.
    const krv::KalvString& text = checkValidReference(value())->getStringRef();
    const auto size = static_cast<Py_ssize_t>(text.size());
    if (text_) {
        // The kept str stands while its UTF-8 is the text's, byte for byte.
        Py_ssize_t keptSize = 0;
        const char* kept = PyUnicode_AsUTF8AndSize(text_.ptr(), &keptSize);
        // Comparing the sizes first keeps memcmp within both buffers. A null `kept` means Python
        // could not give the UTF-8 and has set an error.
        if (kept != nullptr && keptSize == size && std::memcmp(kept, text.data(), static_cast<size_t>(size)) == 0)
            return text_;
        // Clears the error a failed UTF-8 read leaves, which would otherwise surface in a later
        // Python call; without one this does nothing. The outdated str is then dropped before
        // decoding afresh.
        PyErr_Clear();
        text_ = py::object();
    }
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), size, nullptr);
    if (decoded == nullptr) throw py::error_already_set();
    py::object result = py::reinterpret_steal<py::object>(decoded);
    // Only wrappers marked by keepText() or built from a KeyText store the str. For other Strings
    // text_ stays empty and the comparison above is skipped.
    if (keepsText_) text_ = result;
    return result;
}

// Goes through heldValue() so that asking for the text does not itself make the deferred scalar.
// The view points into the scalar or into keyText_, so it must not outlive the wrapper or a change
// of the text.
std::string_view TervaneString::keyText() const {
    const krv::ConstantSP& made = heldValue();
    if (made) return made->getStringRef();
    return keyText_;
}

// Copies the characters into a new engine string. keyText_ is left in place, but keyText() prefers
// the scalar from then on.
krv::ConstantSP TervaneString::makeDeferredValue() const { return new krv::String(keyText_); }

KRV_TEXT_FORMS(TervaneBlob, "Blob", krv::DT_BLOB)
py::object TervaneBlob::toPython() const {
    // The explicit length keeps zero bytes in the data. As with String, a null Blob gives the
    // bytes it holds and not None.
    const krv::KalvString& text = checkValidReference(value())->getStringRef();
    return py::bytes(text.data(), text.size());
}

// ---- values without a Python counterpart ----------------------------------------------------------

#define KRV_REFUSING(Class, Name, Code) \
    KRV_TEXT_FORMS(Class, Name, Code)   \
    py::object Class::toPython() const { refuseToPython(Name); }

// These four keep their type, str and repr; only toPython raises.
KRV_REFUSING(TervaneUuid, "Uuid", krv::DT_UUID)
KRV_REFUSING(TervaneInt128, "Int128", krv::DT_INT128)
KRV_REFUSING(TervaneIpaddr, "Ipaddr", krv::DT_IPADDR)
KRV_REFUSING(TervaneDuration, "Duration", krv::DT_DURATION)

#undef KRV_REFUSING

py::object TervanePoint::getDataType() const { return makeDataTypeOf(checkValidReference(value())); }
std::string TervanePoint::OperatorStr() const { return getString(); }
std::string TervanePoint::OperatorRepr() const { return scalarRepr(*this, "Point"); }
py::object TervanePoint::toPython() const { refuseToPython("Point"); }

// ---- Unknown --------------------------------------------------------------------------------------

py::object TervaneUnknown::getDataForm() const { return makeDataForm(checkValidReference(value())->getForm()); }
// An Unknown can hold any form or type, so both are read from the value itself and need a valid
// reference, unlike the fixed codes above.
py::object TervaneUnknown::getDataType() const { return makeDataTypeOf(checkValidReference(value())); }
std::string TervaneUnknown::OperatorStr() const { return getString(); }
std::string TervaneUnknown::OperatorRepr() const { return "Unknown(" + getString() + ")"; }

#undef KRV_TEXT_FORMS

}  // namespace pybind_kalvero
