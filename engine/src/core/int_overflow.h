// The one error of integer arithmetic and integer folds whose exact result
// does not fit their type (private to engine/src).
#pragma once

#include <string>

#include "krv/exceptions.h"
#include "krv/types.h"
#include "krv/util.h"

namespace krv {

// The text names the operation ("add", "multiply", "sum", "cumsum", ...) and
// the type, with the cast that makes the result fit.
inline std::string integerOverflowMessage(const std::string& op, DATA_TYPE type) {
    const char* hint = type == DT_LONG ? "cast to DOUBLE (or DECIMAL128) first."
                                       : "cast to LONG or DOUBLE first.";
    return "Integer overflow in " + op + " of " + Util::getDataTypeString(type) +
           " values: the exact result does not fit the type; " + hint;
}

[[noreturn]] inline void throwIntegerOverflow(const std::string& op, DATA_TYPE type) {
    throw RuntimeException(integerOverflowMessage(op, type));
}

}  // namespace krv
