// Matrices from columns.
#include "convert/from_columns.h"

#include <vector>

#include "convert/common_type.h"
#include "convert/conversion_errors.h"
#include "convert/converter.h"
#include "convert/engine_builders.h"
#include "convert/infer_python_type.h"
#include "convert/python_elements.h"

namespace py = pybind11;

namespace converter {

namespace {

[[noreturn]] void mixedTypes() { throwDataError("Cannot create a Matrix with mixing incompatible types."); }

}  // namespace

krv::VectorSP createMatrixWithColumns(py::handle columns, TypeRequest request, int rows, int cols) {
    std::vector<krv::VectorSP> converted;
    converted.reserve(static_cast<std::size_t>(std::max(cols, 0)));
    ElementReader reader(columns);
    for (int j = 0; j < cols; ++j) {
        PyObject* column = reader.next();
        if (column == nullptr) break;
        CreateKind kind = CreateKind::Vector;
        VectorInfo info = VectorInfo::matrixColumn(static_cast<uint64_t>(j), true);
        krv::VectorSP vector = Converter::toVector(py::handle(column), request, kind, info);
        if (vector->size() != rows) throwDataError("Each column of the Matrix must have the same length.");
        converted.push_back(vector);
    }
    krv::VectorSP matrix = createMatrix(request, cols, rows, cols);
    for (std::size_t j = 0; j < converted.size(); ++j) {
        if (rows > 0 && !matrix->setColumn(static_cast<krv::INDEX>(j), converted[j]))
            throwDataError("Cannot create a Matrix with mixing incompatible types.");
    }
    return matrix;
}

TypeRequest inferMatrixColumnsType(py::handle columns) {
    TypeRequest common = NO_TYPE_REQUEST;
    int nullRank = 0;
    TypeRequest nullType = NO_TYPE_REQUEST;
    ElementReader reader(columns);
    while (PyObject* column = reader.next()) {
        py::handle c(column);
        TypeRequest type;
        krv::ConstantSP value;
        if (tryGetConstant(c, value)) {
            if (value->getForm() != krv::DF_VECTOR && value->getForm() != krv::DF_PAIR) mixedTypes();
            type = TypeRequest{value->getType(), value->getExtraParamForType()};
        } else {
            if (!isVectorLike(c)) mixedTypes();
            bool arrayLike = false, allNull = true;
            type = inferTypeOfIterable(c, CreateKind::Vector, arrayLike, allNull, nullRank, nullType);
            if (allNull) continue;
        }
        if (!common.hasType()) {
            common = type;
            continue;
        }
        if (!getCommonType(common, type, common)) mixedTypes();
    }
    if (!common.hasType()) common = nullType;
    if (common.type == krv::DT_VOID) throwDataError("Cannot create a Matrix with VOID type.");
    return common;
}

krv::VectorSP createMatrixWithList(py::handle columns, int rows, int cols) {
    return createMatrixWithColumns(columns, inferMatrixColumnsType(columns), rows, cols);
}

}  // namespace converter
