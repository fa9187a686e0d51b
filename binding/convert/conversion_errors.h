// The records that name a failing element and the functions that raise the
// conversion errors (Python DataError) in their fixed forms.
#pragma once

#include <cstdint>
#include <string>

#include "convert/type_request.h"
#include "core/exceptions.h"

namespace converter {

// What a sequence conversion is building; selects the prefix of create and
// element errors. Any value above SET selects the DictionaryKey prefix.
enum class CreateKind : int32_t {
    Vector = 0,
    AnyVector = 1,
    ArrayVector = 2,
    Set = 3,
    DictionaryKey = 4,
};

// The position of an element in error texts: a plain sequence (by index), a
// table column (by name) or a matrix column (by index). Kinds other than 1
// and 2 count as plain.
struct VectorInfo {
    enum Kind : int32_t { PLAIN = 0, TABLE_COLUMN = 1, MATRIX_COLUMN = 2 };

    int32_t kind = PLAIN;
    std::string name;        // TABLE_COLUMN
    uint64_t index = 0;      // MATRIX_COLUMN
    bool rowFlag = false;    // MATRIX_COLUMN: the index is the column and the position the row

    static VectorInfo plain() { return VectorInfo(); }
    static VectorInfo tableColumn(std::string columnName) {
        VectorInfo info;
        info.kind = TABLE_COLUMN;
        info.name = std::move(columnName);
        return info;
    }
    static VectorInfo matrixColumn(uint64_t columnIndex, bool rowFlag) {
        VectorInfo info;
        info.kind = MATRIX_COLUMN;
        info.index = columnIndex;
        info.rowFlag = rowFlag;
        return info;
    }
};

// Display text of a type code in messages: "extension" for 41, "unknown" for
// 42, the engine's type name otherwise. The scale is never shown.
std::string getDataTypeString(HELPER_TYPE code);
inline std::string getDataTypeString(TypeRequest request) { return getDataTypeString(request.type); }

// Raise BindDataException with exactly `message`.
[[noreturn]] void throwDataError(const std::string& message);
// Raise the create error: the kind's prefix ("Cannot create a Vector " ...)
// followed by `reason`.
[[noreturn]] void throwCreateError(const CreateKind& kind, const std::string& reason);
// Raise the element error: "The value V (at index P) must be of T type." or
// its column forms, with a hint about numpy dtypes when numpy is older than
// 1.20. Reads the Python object cache: needs the GIL.
[[noreturn]] void throwElementError(int32_t position, const std::string& valueText, const std::string& typeText,
                                    const VectorInfo& info);

// The element text without the numpy hint.
std::string elementErrorText(int32_t position, const std::string& valueText, const std::string& typeText,
                             const VectorInfo& info);

// "Cannot convert " + what + " to " + T + ".", T the display text of `code`.
[[noreturn]] void throwCannotConvert(const std::string& what, HELPER_TYPE code);
// The range error below: a value of a kind the type takes that lies beyond
// it. Python sees a DataError as for every conversion error; the class of its
// own lets a caller that reports failing elements by their position pass a
// range error on as it is.
class OutOfRangeError : public pybind_kalvero::BindDataException {
public:
    using BindDataException::BindDataException;
};

// what + " cannot be converted because it exceeds the range of " + T + "."
// (an OutOfRangeError).
[[noreturn]] void throwOutOfRange(const std::string& what, HELPER_TYPE code);

}  // namespace converter
