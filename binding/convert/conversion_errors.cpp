// Conversion error texts.
#include "convert/conversion_errors.h"

#include "core/exceptions.h"
#include "krv/util.h"
#include "pycache/pyobjs.h"

namespace converter {

// The two codes that need their own text are answered before the cast, so the engine's lookup does
// not see them.
std::string getDataTypeString(HELPER_TYPE code) {
    if (code == HT_EXTENSION) return "extension";
    if (code == HT_NONE) return "unknown";
    return krv::Util::getDataTypeString(static_cast<krv::DATA_TYPE>(code));
}

void throwDataError(const std::string& message) { throw pybind_kalvero::BindDataException(message); }

void throwCreateError(const CreateKind& kind, const std::string& reason) {
    const char* prefix;
    // Switches on the number, so a value outside the enumerators still reaches the default and
    // prefix is set on every path.
    switch (static_cast<int32_t>(kind)) {
        case 0: prefix = "Cannot create a Vector "; break;
        case 1: prefix = "Cannot create an AnyVector "; break;
        case 2: prefix = "Cannot create an ArrayVector "; break;
        case 3: prefix = "Cannot create a Set "; break;
        default: prefix = "Cannot create a Dictionary key "; break;
    }
    throwDataError(prefix + reason);
}

// Each branch opens a parenthesis that the return closes. Value abc in table column price at
// position 3, with type text DOUBLE, gives: The value abc (column "price", row 3) must be of
// DOUBLE type. A matrix column with index 2, rowFlag set and position 5 gives (column 2, row 5).
std::string elementErrorText(int32_t position, const std::string& valueText, const std::string& typeText,
                             const VectorInfo& info) {
    std::string text = "The value " + valueText;
    if (info.kind == VectorInfo::TABLE_COLUMN) {
        text += " (column \"" + info.name + "\", row " + std::to_string(position);
    } else if (info.kind == VectorInfo::MATRIX_COLUMN) {
        if (info.rowFlag) text += " (column " + std::to_string(info.index) + ", row " + std::to_string(position);
        else text += " (column " + std::to_string(position) + ", col " + std::to_string(info.index);
    } else {
        text += " (at index " + std::to_string(position);
    }
    return text + ") must be of " + typeText + " type.";
}

void throwElementError(int32_t position, const std::string& valueText, const std::string& typeText,
                       const VectorInfo& info) {
    std::string text = elementErrorText(position, valueText, typeText, info);
    // The hint starts with a space because the element text already ends in a full stop.
    if (!pybind_kalvero::getPyObjects().numpy.numpyAtLeast1_20)
        text += " Also check if the object is of an unsupported numpy dtype.";
    throwDataError(text);
}

void throwCannotConvert(const std::string& what, HELPER_TYPE code) {
    throwDataError("Cannot convert " + what + " to " + getDataTypeString(code) + ".");
}

void throwOutOfRange(const std::string& what, HELPER_TYPE code) {
    // Thrown directly rather than through throwDataError, which would raise the base class and
    // leave callers unable to catch range errors apart from other conversion errors.
    throw OutOfRangeError(what + " cannot be converted because it exceeds the range of " + getDataTypeString(code) + ".");
}

}  // namespace converter
