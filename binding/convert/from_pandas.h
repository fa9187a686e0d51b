// pandas Series, Index and DataFrame to engine vectors and tables.
#pragma once

#include <cstdint>

#include "convert/type_request.h"
#include "core/pybind.h"
#include "krv/table.h"
#include "krv/vector.h"

namespace converter {

struct VectorInfo;
enum class CreateKind : int32_t;
class TableChecker;

// One pandas Series or Index as an engine vector (an array vector on the
// Arrow list path); `kind` is the container mode (ArrayVector allows array
// vectors).
krv::VectorSP createVectorWithPandas(pybind11::handle column, TypeRequest request, const CreateKind& kind,
                                         const VectorInfo& info);
// A DataFrame as an engine table, the named columns typed by `checker`.
krv::TableSP createTableWithDataFrame(pybind11::handle frame, const TableChecker& checker);

}  // namespace converter
