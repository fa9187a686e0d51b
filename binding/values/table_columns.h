// A table's column read by its name from Python (t["a"], t.a): a Vector over
// the table's own column, so that a write through it is a write into the
// table, under the rules of the engine's own t[`a][rows] = v.
#pragma once

#include <string>
#include <vector>

#include "core/pybind.h"
#include "krv/constant.h"
#include "krv/function_def.h"

namespace pybind_kalvero {

// A new wrapper of `column`, the column `name` of `table`, of the class
// wrapConstant gives a vector of its type. Its item writes go into the
// table's column as it is at the write: refused, with the engine's message
// ("Cannot assign into column 'a' of a shared or stored table in place; use
// update", "... the table is read-only", "Cannot assign into key column ...",
// "... the column is read-only"), where the table changes only through its
// own operations.
pybind11::object wrapTableColumn(const krv::ConstantSP& table, const std::string& name, krv::ConstantSP column);

// When `object` is such a wrapper and `function` changes its first argument
// in place (append!, sort!, ...): runs it on the column as the script's
// ``sort!(t[`a])`` runs: refused where an item write is, on a copy of the
// column that the table takes only when its length is unchanged (a change of
// length is refused, naming the column and the table). `args[0]` is the
// column; true when the call ran here, its result in `result`.
bool callOnTableColumn(pybind11::handle object, krv::FunctionDef& function, krv::Heap* heap,
                       std::vector<krv::ConstantSP>& args, krv::ConstantSP& result);

}  // namespace pybind_kalvero
