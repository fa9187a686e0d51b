// Type specifications: the `type` argument of the conversion entry points
// (None, a DataType object, a type name, an integer code, or a list of a type
// and a scale) as a type request.
#pragma once

#include <string>

#include "convert/type_request.h"
#include "core/pybind.h"

namespace pybind_kalvero {
class TervaneConstant;
}

namespace converter {

// The type request of a type argument. DataError "Conversion failed. Specify a
// valid type." (or its list variants) for anything else. Codes and scales are
// not checked here; the engine decides when an object is made.
TypeRequest parseTypeSpec(pybind11::handle spec);

// A type name, case-insensitive: "INT", "DOUBLE[]" (64 + base per "[]"),
// "DECIMAL64(4)" (width 32, 64 or 128 and a scale; DataError "Invalid type
// string. Unsupported DECIMAL<w>." for another width). Other names go to the
// engine's name lookup as they are.
TypeRequest parseTypeString(const std::string& text);

// The Python class of DataType objects, registered with the module's classes;
// parseTypeSpec takes instances of it (subclasses too) as the type they carry.
void setDataTypeClass(pybind11::handle type);

// The type request a DataType object carries: its type code, with the decimal
// scale for decimal types (0 when the object gives none). Throws
// InterfaceError "Invalid Reference of Object." for an object without value.
TypeRequest getTypeRequestOf(const pybind_kalvero::TervaneConstant& dataType);
// The same, from the integer an engine DataType value holds.
TypeRequest typeRequestFromDataTypeValue(int value);

}  // namespace converter
