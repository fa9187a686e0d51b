// Engine tables to pandas DataFrames.
#pragma once

#include "core/pybind.h"
#include "krv/table.h"

namespace converter {

// The table as a DataFrame: one column per column name, in the order the
// names first come, holding the last column of its name; pandas' default
// index. The numeric and temporal columns of one dtype share one block that
// is filled in place; text columns under pandas 3 are Arrow-backed str
// columns.
pybind11::object tableToPandas(const krv::Table& table);

}  // namespace converter
