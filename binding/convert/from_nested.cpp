// Array vectors from containers of rows.
#include "convert/from_nested.h"

#include <deque>
#include <stdexcept>

#include "convert/common_type.h"
#include "convert/converter.h"
#include "convert/engine_builders.h"
#include "convert/infer_python_type.h"
#include "convert/python_elements.h"
#include "convert/python_text.h"
#include "convert/keyboard_interrupts.h"
#include "krv/type_traits.h"

namespace py = pybind11;

namespace converter {

namespace {

TypeRequest elementOf(TypeRequest request) { return TypeRequest{request.type - krv::ARRAY_TYPE_BASE, request.scale}; }

[[noreturn]] void rowFailed(std::size_t position, py::handle row, HELPER_TYPE typeCode, const VectorInfo& info) {
    clearUnlessInterrupt();
    throwElementError(static_cast<int32_t>(position), toStdString(row), getDataTypeString(typeCode), info);
}

// The type of one row for inference: an engine vector or pair by its own type
// (never null), a sequence by its items. False when the row is neither.
bool rowType(py::handle row, TypeRequest& type, bool& allNull, int& nullRank, TypeRequest& nullType) {
    krv::ConstantSP value;
    if (tryGetConstant(row, value)) {
        if (value->getForm() != krv::DF_VECTOR && value->getForm() != krv::DF_PAIR) return false;
        type = TypeRequest{value->getType(), value->getExtraParamForType()};
        allNull = false;
        return true;
    }
    if (!isVectorLike(row)) return false;
    bool arrayLike = false;
    type = inferTypeOfIterable(row, CreateKind::Vector, arrayLike, allNull, nullRank, nullType);
    return true;
}

void appendRow(const krv::VectorSP& target, const krv::ConstantSP& row) {
    if (!appendSingleton(target, row)) throwDataError("Failed to append a row to an ArrayVector.");
}

krv::VectorSP buildRows(py::handle rows, TypeRequest request, std::size_t n, const VectorInfo& info) {
    const TypeRequest element = elementOf(request);
    const auto capacity = checkedVectorSize(n);
    if (!krv::isDecimalType(element.type) || element.hasScale()) {
        krv::VectorSP result = createArrayVector(request, capacity, capacity);
        ElementReader reader(rows);
        while (PyObject* row = reader.next()) {
            try {
                CreateKind kind = CreateKind::Vector;
                VectorInfo rowInfo = info;
                krv::ConstantSP converted = Converter::toVector(py::handle(row), element, kind, rowInfo);
                appendRow(result, converted);
            } catch (py::error_already_set& failure) {
                passInterrupt(failure);
                rowFailed(reader.position(), row, request.type, info);
            } catch (std::exception&) {
                rowFailed(reader.position(), row, request.type, info);
            }
        }
        return result;
    }

    // A decimal element type without a scale: the first row with a value sets it.
    krv::VectorSP result;
    int32_t scale = UNSET_SCALE;
    std::deque<krv::INDEX> pending;
    auto flushPending = [&] {
        for (krv::INDEX length : pending)
            appendRow(result, createNullVector(TypeRequest{element.type, scale}, length, length));
        pending.clear();
    };
    ElementReader reader(rows);
    while (PyObject* row = reader.next()) {
        py::handle r(row);
        const std::size_t position = reader.position();
        TypeRequest type;
        bool allNull = true;
        int nullRank = 0;
        TypeRequest nullType = NO_TYPE_REQUEST;
        Py_ssize_t length = 0;
        krv::ConstantSP engineRow;
        if (tryGetConstant(r, engineRow)) {
            if (engineRow->getForm() != krv::DF_VECTOR && engineRow->getForm() != krv::DF_PAIR)
                rowFailed(position, r, request.type, info);
            length = engineRow->size();
        } else {
            if (!isVectorLike(r)) rowFailed(position, r, request.type, info);
            length = PyObject_Length(row);
            if (length < 0) rowFailed(position, r, request.type, info);
        }
        if (!rowType(r, type, allNull, nullRank, nullType)) rowFailed(position, r, request.type, info);
        if (allNull) {
            pending.push_back(checkedVectorSize(static_cast<std::size_t>(length)));
            continue;
        }
        if (scale == UNSET_SCALE) scale = type.scale;
        if (krv::typeCategory(type.type) != krv::DENARY)
            throwDataError("Cannot convert object with ANY type to an ArrayVector.");
        if (!result) result = createArrayVector(TypeRequest{request.type, scale}, capacity, capacity);
        flushPending();
        try {
            const TypeRequest target{element.type, scale};
            if (engineRow) {
                appendRow(result, castConstant(engineRow, target));
            } else {
                krv::VectorSP values = createVector(target, 0, checkedVectorSize(static_cast<std::size_t>(length)));
                ElementReader items(r);
                while (PyObject* item = items.next())
                    if (!values->append(Converter::toScalar(py::handle(item), target, true)))
                        throw std::runtime_error("refused");
                appendRow(result, values);
            }
        } catch (py::error_already_set& failure) {
            passInterrupt(failure);
            rowFailed(position, r, request.type, info);
        } catch (std::exception&) {
            rowFailed(position, r, request.type, info);
        }
    }
    if (!result)
        result = createArrayVector(TypeRequest{request.type, scale}, capacity, capacity);
    flushPending();
    return result;
}

}  // namespace

krv::VectorSP createArrayVectorWithSequence(py::handle rows, TypeRequest request, std::size_t n, VectorInfo info) {
    return buildRows(rows, request, n, info);
}

krv::VectorSP createArrayVectorWithIterable(py::handle rows, TypeRequest request, std::size_t n, VectorInfo info) {
    return buildRows(rows, request, n, info);
}

krv::VectorSP createAndIndicateAsArrayVector(py::handle rows, std::size_t n, VectorInfo info) {
    TypeRequest common = NO_TYPE_REQUEST;
    int nullRank = 0;
    TypeRequest nullType = NO_TYPE_REQUEST;
    bool sawRow = false;
    ElementReader reader(rows);
    while (PyObject* row = reader.next()) {
        TypeRequest type;
        bool allNull = true;
        if (!rowType(py::handle(row), type, allNull, nullRank, nullType))
            rowFailed(reader.position(), row, common.type, info);
        sawRow = true;
        if (allNull) continue;
        if (!common.hasType()) common = type;
        if (!getCommonType(common, type, common))
            throwDataError("Cannot create an ArrayVector with mixing incompatible types.");
    }
    if (!common.hasType()) common = nullType;
    // Rows that are all empty leave no type at all, like rows of None.
    if (common.type == krv::DT_VOID || (!common.hasType() && sawRow))
        throwDataError("Cannot create an ArrayVector with VOID type.");
    const TypeRequest request{common.type + krv::ARRAY_TYPE_BASE, common.scale};
    return buildRows(rows, request, n, info);
}

}  // namespace converter
