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
// in place (append!, sort!, ...): `args[0]` becomes the column the table
// holds now, or the write is refused where an item write is; the wrapper
// holds that column from then on. The engine runs the change under the
// table's rules (krv::changeHeldColumn).
void pointAtTableColumn(pybind11::handle object, const krv::FunctionDef& function, std::vector<krv::ConstantSP>& args);

}  // namespace pybind_kalvero
