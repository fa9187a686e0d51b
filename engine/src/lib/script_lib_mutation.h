// Shared pieces of the functions that change their first argument in place
// (script_lib_mutation*.cpp, script_lib_keyed*.cpp).
#pragma once

#include <string>
#include <vector>

#include "krv/builtin_registry.h"
#include "krv/function_def.h"
#include "krv/mutex.h"
#include "krv/table.h"
#include "lib/script_lib.h"
#include "lib/script_lib_nulls.h"  // callBuiltin

namespace krv {
namespace lib {

// The vector `function` changes in place; refuses other forms and read-only vectors.
inline Vector& changeableVector(const ConstantSP& v, const char* function) {
    if (!v || !v->isVector() || v->isTable()) {
        throw RuntimeException(std::string(function) + ": the first argument must be a vector.");
    }
    if (v->isReadOnly()) throw RuntimeException(std::string(function) + ": the vector is read-only.");
    return *static_cast<Vector*>(v.get());
}

// The table whose rows `function` changes in place: a basic table (shared
// ones too). Stream tables only grow, so their rows cannot change.
inline BasicTable& rowChangeableTable(const ConstantSP& v, const char* function) {
    if (!v || !v->isTable()) throw RuntimeException(std::string(function) + ": the first argument must be a table.");
    if (static_cast<Table*>(v.get())->getTableType() == STREAMTBL) {
        throw RuntimeException(std::string(function) + ": the rows of a stream table cannot change; it only grows.");
    }
    auto* t = dynamic_cast<BasicTable*>(v.get());
    if (!t || v->isReadOnly()) throw RuntimeException(std::string(function) + ": the rows of this table cannot change.");
    return *t;
}

// Column names given as a STRING or SYMBOL scalar or vector.
inline std::vector<std::string> columnNameList(const ConstantSP& v, const char* function, const char* what) {
    if (!v || v->getCategory() != LITERAL || !(v->isScalar() || v->isVector())) {
        throw RuntimeException(std::string(function) + ": " + what + " must be a column name or a vector of names.");
    }
    if (v->isScalar()) return {v->getString()};
    std::vector<std::string> names(v->size());
    for (INDEX i = 0; i < v->size(); ++i) names[i] = v->getString(i);
    return names;
}

inline INDEX columnPosition(const Table& t, const std::string& name, const char* function) {
    INDEX c = t.getColumnIndex(name);
    if (c < 0) throw RuntimeException(std::string(function) + ": the table has no column " + name + ".");
    return c;
}

// A KeyedTable's index goes stale when its rows change other than by append.
void keyedRowsChanged(Table& t);

}  // namespace lib
}  // namespace krv
