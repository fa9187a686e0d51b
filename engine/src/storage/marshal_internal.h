// Shared pieces of the marshal writer and reader.
#pragma once

#include <vector>

#include "krv/marshal.h"
#include "krv/type_traits.h"

namespace krv {
namespace marshalimpl {

// Elements are moved in runs of this many, so scratch space stays small and
// a damaged count never reserves more than one run ahead of the bytes read.
constexpr int RUN = 8192;

enum VoidKind : unsigned char { VOID_NOTHING = 0, VOID_NULL = 1, VOID_DEFAULT = 2 };

inline short makeHeader(DATA_FORM form, DATA_TYPE type) {
    return static_cast<short>((static_cast<unsigned>(form) << 8) | (static_cast<unsigned>(type) & 0xffu));
}

// Types whose elements are stored as raw fixed-width units (SYMBOL excluded).
inline bool isRawUnitType(DATA_TYPE type) { return typeWidth(type) > 0 && type != DT_SYMBOL; }
inline bool isTextType(DATA_TYPE type) { return type == DT_STRING || type == DT_BLOB; }
// Vectors of these types hold one nested value per element.
inline bool isNestedElementType(DATA_TYPE type) {
    return type == DT_ANY || type == DT_DURATION || type == DT_POINT || type == DT_COMPLEX;
}

// The VOID elements of one whole value (krv/marshal.h): readValue and
// writeValue at depth 0 open a scope with MAX_VOID_ELEMENTS to spend on this
// thread, and restore the enclosing one when done.
class VoidScope {
public:
    VoidScope();
    ~VoidScope();
    VoidScope(const VoidScope&) = delete;
    VoidScope& operator=(const VoidScope&) = delete;
    // Spends n VOID elements of the innermost scope; false when fewer are left.
    static bool spend(long long n);

private:
    long long saved_;
};

IO_ERR writeValue(DataOutputStream& out, const Constant& value, int depth);
IO_ERR readValue(DataInputStream& in, short header, ConstantSP& value, int depth);
IO_ERR readNested(DataInputStream& in, ConstantSP& value, int depth);
// A plain vector of fixed-width units, SYMBOL or text (header included) read
// into `v`, an empty vector of its type and scale made by the caller (so its
// storage comes from the caller's thread), as readNested would read it.
IO_ERR readPlainVectorInto(DataInputStream& in, const VectorSP& v, ConstantSP& value);
// The cols columns (of rows values each) of a large table in an in-memory
// stream, read on a few threads: true with `error` (and the columns when
// OK) set as reading them in turn and checking each would set them; false,
// having consumed nothing, when the table is to be read in turn.
bool readColumnsInParallel(DataInputStream& in, INDEX rows, INDEX cols, int depth, std::vector<ConstantSP>& columns,
                           IO_ERR& error);

}  // namespace marshalimpl
}  // namespace krv
