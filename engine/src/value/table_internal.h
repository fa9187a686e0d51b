// Helpers shared by the table sources (table.cpp, table_append.cpp,
// table_sort.cpp, sub_table.cpp): type groups, the text of a column type, and
// the column checks.
#pragma once

#include <string>

#include "krv/exceptions.h"
#include "krv/table.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "krv/vector.h"

namespace krv {
namespace tableimpl {

// A table's text form shows every row up to FULLY_PRINTED_ROWS; a longer
// table shows its first and last EDGE_PRINTED_ROWS rows and its shape.
constexpr INDEX FULLY_PRINTED_ROWS = 100;
constexpr INDEX EDGE_PRINTED_ROWS = 10;

inline bool isIntegral(DATA_TYPE t) { return t == DT_CHAR || t == DT_SHORT || t == DT_INT || t == DT_LONG; }
inline bool isFloating(DATA_TYPE t) { return t == DT_FLOAT || t == DT_DOUBLE; }
inline bool isDecimal(DATA_TYPE t) { return t >= DT_DECIMAL32 && t <= DT_DECIMAL128; }
inline bool isText(DATA_TYPE t) { return t == DT_STRING || t == DT_SYMBOL; }
inline bool isTemporal(DATA_TYPE t) { return typeCategory(t) == TEMPORAL; }
inline bool isBinary(DATA_TYPE t) { return t == DT_UUID || t == DT_IPADDR || t == DT_INT128; }

// Bytes per element of fixed-width storage; 0 for the other types (SYMBOL too).
inline int fixedWidth(DATA_TYPE t) { return t == DT_SYMBOL ? 0 : typeWidth(t); }

inline std::string typeText(DATA_TYPE t, int scale) {
    std::string s = Util::getDataTypeString(t);
    if (isDecimal(arrayElementType(t))) s += "(" + std::to_string(scale) + ")";
    return s;
}

inline Vector* asVector(const ConstantSP& v) {
    Vector* vec = dynamic_cast<Vector*>(v.get());
    if (vec == nullptr) throw RuntimeException("A table column must be a vector.");
    return vec;
}

// The text of rows [0, table.rows()) of `table`, standing for a table of
// `totalRows` rows: when those differ, a line of "..." follows row `gapAfter`
// and the shape closes the text.
std::string tableText(const Table& table, INDEX gapAfter, INDEX totalRows);

}  // namespace tableimpl
}  // namespace krv
