// Vector, AnyVector, ArrayVector, Matrix and Pair: their factories from Python
// lists, tuples and numpy arrays, iteration and conversions to numpy and lists.
#include "convert/converter.h"
#include "convert/from_numpy.h"
#include "convert/labelled_matrix.h"
#include "convert/to_numpy.h"
#include "convert/type_spec.h"
#include "core/exceptions.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "pycache/pyobjs.h"
#include "values/containers.h"
#include "values/wrap.h"

namespace py = pybind11;

namespace pybind_kalvero {

namespace {

using converter::CreateKind;
using converter::TypeRequest;

enum class Source { List, Tuple, Numpy };

void checkSource(py::handle data, Source source) {
    const auto& cache = getPyObjects();
    const py::object& type = source == Source::List    ? cache.stdlib.listType
                             : source == Source::Tuple ? cache.stdlib.tupleType
                                                       : cache.numpy.ndarrayType;
    const int r = PyObject_IsInstance(data.ptr(), type.ptr());
    if (r < 0) throw py::error_already_set();
    if (r == 1) return;
    throw BindDataException(source == Source::List    ? "need convert from python list."
                            : source == Source::Tuple ? "need convert from python tuple."
                                                      : "need convert from numpy ndarray.");
}

const TypeRequest ANY_REQUEST{krv::DT_ANY, converter::UNSET_SCALE};

// The vector of a factory call, wrapped by its type. The data's kind is
// checked before the requested type is read, so wrong data is named as
// such whatever `type` holds; an ANY vector takes no type.
py::object makeVector(py::handle data, Source source, py::handle type, CreateKind kind) {
    checkSource(data, source);
    const TypeRequest request = kind == CreateKind::AnyVector ? ANY_REQUEST : converter::parseTypeSpec(type);
    krv::VectorSP vector;
    if (source == Source::Numpy) {
        vector = converter::createWithNdarray(data, request, kind, converter::DimensionMode::Vector);
    } else {
        converter::VectorInfo info;
        vector = converter::Converter::toVector(data, request, kind, info, false);
    }
    return wrapVector(vector);
}

py::object iteratorOf(const krv::ConstantSP& held) {
    const krv::ConstantSP& value = checkValidReference(held);
    krv::ConstantSP iterator = value->getIterator(value);
    return py::cast(new TervaneIterator(iterator), py::return_value_policy::take_ownership);
}

}  // namespace

// ---- Vector --------------------------------------------------------------------------------

py::object TervaneVector::toNumpy() const {
    return converter::Converter::toNumpy_Vector(checkValidReference(value()), converter::ToPythonOption(), false);
}

py::object TervaneVector::toList() const {
    return converter::Converter::toPython_Vector(checkValidReference(value()), converter::ToPythonOption());
}

py::object TervaneVector::getIterator() const { return iteratorOf(value()); }

py::object TervaneVector::fromList(py::object data, py::object type) {
    return makeVector(data, Source::List, type, CreateKind::Vector);
}
py::object TervaneVector::fromTuple(py::object data, py::object type) {
    return makeVector(data, Source::Tuple, type, CreateKind::Vector);
}
py::object TervaneVector::fromNumpy(py::object data, py::object type) {
    return makeVector(data, Source::Numpy, type, CreateKind::Vector);
}

// ---- AnyVector and ArrayVector --------------------------------------------------------------

py::object TervaneAnyVector::fromList(py::object data) {
    return makeVector(data, Source::List, py::none(), CreateKind::AnyVector);
}
py::object TervaneAnyVector::fromTuple(py::object data) {
    return makeVector(data, Source::Tuple, py::none(), CreateKind::AnyVector);
}
py::object TervaneAnyVector::fromNumpy(py::object data) {
    return makeVector(data, Source::Numpy, py::none(), CreateKind::AnyVector);
}

py::object TervaneArrayVector::fromList(py::object data, py::object type) {
    return makeVector(data, Source::List, type, CreateKind::ArrayVector);
}
py::object TervaneArrayVector::fromTuple(py::object data, py::object type) {
    return makeVector(data, Source::Tuple, type, CreateKind::ArrayVector);
}
py::object TervaneArrayVector::fromNumpy(py::object data, py::object type) {
    return makeVector(data, Source::Numpy, type, CreateKind::ArrayVector);
}

// ---- Matrix ------------------------------------------------------------------------------------

py::object TervaneMatrix::toNumpy() const {
    const krv::ConstantSP& value = checkValidReference(this->value());
    if (krv::Util::getCategory(value->getType()) == krv::MIXED)
        throw BindDataException("Cannot create Matrix with mixing incompatible types.");
    const krv::INDEX rows = value->rows();
    const krv::INDEX columns = value->columns();
    // The cells, column after column, as one flat array; the form comes back
    // however the conversion ends.
    struct FormGuard {
        const krv::ConstantSP& value;
        ~FormGuard() { value->setForm(krv::DF_MATRIX); }
    } guard{value};
    value->setForm(krv::DF_VECTOR);
    py::object flat = converter::Converter::toNumpy_Vector(value, converter::ToPythonOption(), false);
    // Reshaped in place to (columns, rows); the transpose is a view of shape (rows, columns).
    flat.attr("shape") = py::make_tuple(columns, rows);
    return flat.attr("transpose")();
}

py::object TervaneMatrix::toList() const {
    return converter::Converter::toPython_Matrix(checkValidReference(value()), converter::ToPythonOption());
}

py::object TervaneMatrix::fromNumpy(py::object data, py::object type) {
    checkSource(data, Source::Numpy);
    const CreateKind kind = CreateKind::Vector;
    return wrapConstant(
        converter::createWithNdarray(data, converter::parseTypeSpec(type), kind, converter::DimensionMode::Matrix));
}

py::object TervaneMatrix::toPandas() const {
    return converter::toPandas_LabelledMatrix(checkValidReference(value()));
}

py::object TervaneMatrix::fromPandas(py::object data) {
    return wrapConstant(converter::fromPandas_LabelledMatrix(data));
}

// ---- Pair ----------------------------------------------------------------------------------------

py::object TervanePair::getIterator() const { return iteratorOf(value()); }

py::object TervanePair::toList() const {
    return converter::Converter::toPython_Vector(checkValidReference(value()), converter::ToPythonOption());
}

}  // namespace pybind_kalvero
