// The module's factory and conversion functions.
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "convert/converter.h"
#include "convert/engine_builders.h"
#include "convert/from_columns.h"
#include "convert/from_containers.h"
#include "convert/from_numpy.h"
#include "convert/instance_check.h"
#include "convert/type_spec.h"
#include "core/context.h"
#include "core/exceptions.h"
#include "core/pybind.h"
#include "core/registration.h"
#include "krv/expression.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "pycache/pyobjs.h"
#include "values/value_root.h"
#include "values/wrap.h"

namespace py = pybind11;

namespace pybind_kalvero {

namespace {

using converter::CreateKind;
using converter::isInstance;
using converter::TypeRequest;
using converter::VectorInfo;

constexpr TypeRequest ANY_REQUEST{krv::DT_ANY, converter::UNSET_SCALE};
constexpr TypeRequest INT_REQUEST{krv::DT_INT, converter::UNSET_SCALE};

krv::VectorSP vectorOf(py::handle data, TypeRequest request, CreateKind kind) {
    VectorInfo info = VectorInfo::plain();
    return converter::Converter::toVector(data, request, kind, info);
}

void refreshNullFlag(const krv::ConstantSP& value) {
    auto* vector = static_cast<krv::Vector*>(value.get());
    vector->setNullFlag(vector->hasNull(0, vector->size()));
}

// `data` as a scalar of the type `type` names (None: the type its Python kind
// gives); a value wrapper must hold a scalar and is cast to the type.
py::object convertScalar(py::object data, py::object type) {
    const TypeRequest request = converter::parseTypeSpec(type);
    return wrapScalar(converter::Converter::toScalar(data, request, true));
}

py::object convertVector(py::object data, int option, py::object type) {
    TypeRequest request = converter::parseTypeSpec(type);
    CreateKind kind = static_cast<CreateKind>(option);
    if (request.type == krv::DT_ANY) {
        kind = CreateKind::AnyVector;
    } else if (option == 2 && request.type < krv::ARRAY_TYPE_BASE && request.hasType()) {
        request.type += krv::ARRAY_TYPE_BASE;
    }
    return wrapVector(vectorOf(data, request, kind));
}

krv::ConstantSP matrixOfSequence(py::handle data, TypeRequest request) {
    const auto n = static_cast<int>(py::len(data));
    if (n == 0) converter::throwDataError("Cannot create a Matrix with 0 rows or 0 columns.");
    if (request.hasType() && (request.type >= krv::ARRAY_TYPE_BASE || request.type == krv::DT_ANY))
        converter::throwDataError("Cannot create a Matrix with " + converter::getDataTypeString(request) + " type.");
    py::object first = data[py::int_(0)];
    if (converter::isVectorLike(first)) {
        const auto rows = static_cast<int>(py::len(first));
        if (!request.hasType()) return converter::createMatrixWithList(data, rows, n);
        return converter::createMatrixWithColumns(data, request, rows, n);
    }
    // A flat sequence is one column without a type, one row with one.
    krv::VectorSP vector = vectorOf(data, request.hasType() ? request : converter::NO_TYPE_REQUEST, CreateKind::Vector);
    if (!request.hasType()) return converter::createMatrixLike(vector, 1, n);
    return converter::createMatrixLike(vector, n, 1);
}

py::object convertMatrix(py::object data, py::object type) {
    const TypeRequest request = converter::parseTypeSpec(type);
    const auto& cache = getPyObjects();
    krv::ConstantSP result;
    krv::ConstantSP value;
    if (converter::tryGetConstant(data, value)) {
        converter::checkDataForm(value, krv::DF_MATRIX);
        result = converter::castConstant(value, request);
    } else if (isInstance(data, cache.stdlib.listType) || isInstance(data, cache.stdlib.tupleType)) {
        result = matrixOfSequence(data, request);
    } else if (isInstance(data, cache.numpy.ndarrayType)) {
        result = converter::createWithNdarray(data, request, CreateKind::Vector, converter::DimensionMode::Matrix);
    } else {
        converter::throwDataError("Cannot convert " + py::str(py::type::handle_of(data)).cast<std::string>() +
                                  " to Matrix as it is an unsupported python type.");
    }
    if (result->getForm() != krv::DF_MATRIX) {
        std::vector<krv::ConstantSP> args{result};
        result = krv::OperatorImp::matrix(getCurrentHeap(), args);
    }
    if (request.hasType() &&
        (result->getType() != request.type || result->getExtraParamForType() != request.scaleOrZero()))
        result = converter::castConstant(result, request);
    return wrapConstant(result);
}

py::object convertSet(py::object data, py::object type) {
    const TypeRequest request = converter::parseTypeSpec(type);
    if (request.type == krv::DT_ANY) converter::throwDataError("Set keyType can't be ANY.");
    if (!isInstance(data, getPyObjects().stdlib.setType)) converter::throwDataError("only support create Set from set.");
    if (py::len(data) == 0 && !request.hasType()) converter::throwDataError("Set keyType can't be ANY.");
    krv::ConstantSP value;
    if (converter::tryGetConstant(data, value)) {
        converter::checkDataForm(value, krv::DF_SET);
        return wrapConstant(converter::castConstant(value, request));
    }
    return wrapConstant(converter::createSetWithSet(data, request));
}

py::object convertDictionary(py::object data, py::object keyType, py::object valueType, bool ordered) {
    const TypeRequest keyRequest = converter::parseTypeSpec(keyType);
    const TypeRequest valueRequest = converter::parseTypeSpec(valueType);
    return wrapConstant(converter::Converter::toDictionary(data, keyRequest, valueRequest, ordered));
}

py::object convertTable(py::object data, py::dict types) {
    converter::TableChecker checker(types);
    return wrapConstant(converter::Converter::toTable(data, checker));
}

py::object createVector(py::object type, int size, int capacity, py::object fill) {
    const TypeRequest request = converter::parseTypeSpec(type);
    krv::VectorSP vector = converter::createNullVector(request, size, capacity);
    if (!fill.is_none()) vector->fill(0, size, converter::Converter::toConstant(fill, request));
    refreshNullFlag(vector);
    return wrapVector(vector);
}

py::object createAnyVector(int size, int capacity, py::object fill) {
    if (fill.is_none()) return wrapVector(converter::createVector(ANY_REQUEST, size, capacity));
    krv::ConstantSP value = converter::Converter::toConstant(fill);
    krv::VectorSP vector = converter::createVector(ANY_REQUEST, 0, capacity);
    for (int i = 0; i < size; ++i) vector->append(value);
    return wrapVector(vector);
}

py::object createArrayVector(py::object index, py::object value, py::object type) {
    krv::ConstantSP indexVector;
    krv::ConstantSP held;
    if (converter::tryGetConstant(index, held)) {
        std::vector<krv::ConstantSP> args{held, new krv::Int(krv::DT_INT)};
        indexVector = krv::OperatorImp::cast(getCurrentHeap(), args);
    } else {
        indexVector = vectorOf(index, INT_REQUEST, CreateKind::Vector);
    }
    krv::ConstantSP valueVector;
    if (!converter::tryGetConstant(value, valueVector))
        valueVector = vectorOf(value, converter::parseTypeSpec(type), CreateKind::Vector);
    std::vector<krv::ConstantSP> args{indexVector, valueVector};
    return wrapVector(krv::OperatorImp::arrayVector(getCurrentHeap(), args));
}

py::object createPair(py::object first, py::object second) {
    const auto& a = first.cast<const TervaneConstant&>();
    const auto& b = second.cast<const TervaneConstant&>();
    std::vector<krv::ConstantSP> args{checkValidReference(a.value()), checkValidReference(b.value())};
    return wrapConstant(krv::OperatorImp::pair(nullptr, args));
}

py::object createMatrix(py::object type, int rows, int columns, int columnCapacity, py::object fill) {
    const TypeRequest request = converter::parseTypeSpec(type);
    krv::VectorSP matrix = converter::createMatrix(request, columns, rows, columnCapacity);
    const krv::INDEX cells = static_cast<krv::INDEX>(rows) * columns;
    matrix->fill(0, cells, krv::Expression::null_);
    if (!fill.is_none()) matrix->fill(0, cells, converter::Converter::toConstant(fill, request));
    refreshNullFlag(matrix);
    return wrapConstant(matrix);
}

py::object createSet(py::object type, int capacity) {
    return wrapConstant(converter::createSet(converter::parseTypeSpec(type), capacity));
}

py::object createDictionaryWithKeyAndValue(py::object keys, py::object values, py::object keyType,
                                           py::object valueType, bool ordered) {
    krv::VectorSP keyVector = vectorOf(keys, converter::parseTypeSpec(keyType), CreateKind::AnyVector);
    krv::VectorSP valueVector = vectorOf(values, converter::parseTypeSpec(valueType), CreateKind::AnyVector);
    return wrapConstant(converter::createDictionaryLike(keyVector, valueVector, ordered));
}

py::object createDictionary(py::object keyType, py::object valueType, bool ordered) {
    return wrapConstant(converter::createDictionary(converter::parseTypeSpec(keyType),
                                                    converter::parseTypeSpec(valueType), ordered));
}

// The largest engine vector.
constexpr unsigned long long MAX_ROWS = std::numeric_limits<int>::max();

py::object createTable(py::dict types, unsigned long long size, unsigned long long capacity) {
    if (size > MAX_ROWS) converter::throwDataError("A table size must not exceed 2147483647.");
    if (capacity > MAX_ROWS) converter::throwDataError("A table capacity must not exceed 2147483647.");
    const auto rows = static_cast<krv::INDEX>(size);
    const auto cap = static_cast<krv::INDEX>(std::max(size, capacity));
    converter::TableChecker checker(types);
    std::vector<std::string> names;
    std::vector<krv::ConstantSP> columns;
    for (const auto& entry : checker.ordered()) {
        krv::VectorSP column;
        if (entry.second.type >= krv::ARRAY_TYPE_BASE && entry.second.type != converter::HT_NONE) {
            if (size != 0)
                converter::throwDataError("When a table contains an ArrayVector column, the initial size must be 0.");
            column = converter::createArrayVector(entry.second, 0, cap);
        } else {
            column = converter::createVector(entry.second, rows, cap);
        }
        refreshNullFlag(column);
        names.push_back(entry.first);
        columns.push_back(column);
    }
    krv::TableSP table = krv::Util::createTable(names, columns);
    if (!table) converter::throwDataError("Failed to create a Table.");
    const krv::INDEX n = table->columns();
    for (krv::INDEX i = 0; i < n; ++i) {
        krv::ConstantSP column = table->getColumn(i);
        if (rows > 0) static_cast<krv::Vector&>(*column).fill(0, rows, krv::Expression::null_);
        refreshNullFlag(column);
    }
    return wrapConstant(table);
}

}  // namespace

void registerFactoryFunctions(py::module_& m) {
    m.def("convert_scalar", &convertScalar, py::arg("data"), py::arg("type") = py::none());
    m.def("convert_vector", &convertVector, py::arg("data"), py::arg("option"), py::arg("type") = py::none());
    m.def("convert_matrix", &convertMatrix);
    m.def("convert_set", &convertSet);
    m.def("convert_dictionary", &convertDictionary);
    m.def("convert_table", &convertTable);
    m.def("create_vector", &createVector);
    m.def("create_any_vector", &createAnyVector);
    m.def("create_array_vector", &createArrayVector);
    m.def("create_pair", &createPair);
    m.def("create_matrix", &createMatrix);
    m.def("create_set", &createSet);
    m.def("create_dictionary_with_key_and_val", &createDictionaryWithKeyAndValue);
    m.def("create_dictionary", &createDictionary);
    m.def("create_table", &createTable);
}

}  // namespace pybind_kalvero
