// Type inference over Python elements.
#include "convert/infer_python_type.h"
#include "convert/instance_check.h"

#include <cfloat>
#include <cmath>

#include "convert/common_type.h"
#include "convert/converter.h"
#include "convert/from_python_decimal.h"
#include "convert/from_python_scalar.h"
#include "convert/python_text.h"
#include "core/helpers.h"
#include "krv/type_traits.h"
#include "pycache/pyobjs.h"

namespace py = pybind11;

namespace converter {

namespace {

inline bool nanOrInfinite(double v) { return !std::isfinite(v); }

// The element's own type and null rank (0: not null). False, with `nested`
// set, for a nested element.
bool classify(py::handle element, const CreateKind& kind, TypeRequest& type, int& rank, bool& nested) {
    nested = false;
    rank = 0;
    type = TypeRequest{HT_NONE, UNSET_SCALE};
    auto set = [&](HELPER_TYPE code, int nullRank = 0) {
        type = TypeRequest{code, UNSET_SCALE};
        rank = nullRank;
        return true;
    };
    // Exact built-in types carry no engine value, are no sequences and take
    // their row of the table at once.
    PyObject* o = element.ptr();
    PyTypeObject* exact = Py_TYPE(o);
    if (exact == &PyLong_Type) return set(krv::DT_LONG);
    if (exact == &PyFloat_Type)
        return set(krv::DT_DOUBLE, nanOrInfinite(PyFloat_AS_DOUBLE(o)) ? NULL_RANK_DOUBLE : 0);
    if (exact == &PyUnicode_Type) return set(krv::DT_STRING);
    if (exact == &PyBool_Type) return set(krv::DT_BOOL);
    if (o == Py_None) return set(krv::DT_VOID, NULL_RANK_VOID);
    if (exact == &PyBytes_Type) return set(krv::DT_BLOB);

    krv::ConstantSP value;
    if (tryGetConstant(element, value)) {
        if (!value->isScalar()) {
            nested = true;
            return false;
        }
        type = TypeRequest{value->getType(), value->getExtraParamForType()};
        if (value->isNull()) rank = NULL_RANK_ENGINE;
        return true;
    }
    if (isVectorLike(element)) {
        nested = true;
        return false;
    }
    const auto& cache = pybind_kalvero::getPyObjects();
    const auto& sl = cache.stdlib;
    if (isInstance(element, cache.pandas.naType)) return set(krv::DT_VOID, NULL_RANK_VOID);
    if (isInstance(element, cache.numpy.numpyFloat32Type) && isNaNValue(element))
        return set(krv::DT_FLOAT, NULL_RANK_FLOAT);
    const bool isFloat = PyFloat_Check(o);
    if (isFloat && nanOrInfinite(PyFloat_AS_DOUBLE(o))) return set(krv::DT_DOUBLE, NULL_RANK_DOUBLE);
    if (!isFloat && isInstance(element, cache.pandas.natType))
        return set(krv::DT_NANOTIMESTAMP, NULL_RANK_NANOTIMESTAMP);
    if (isInstance(element, sl.boolType)) return set(krv::DT_BOOL);
    if (isInstance(element, sl.intType)) return set(krv::DT_LONG);
    if (isFloat) return set(krv::DT_DOUBLE);
    if (isInstance(element, sl.strType)) return set(krv::DT_STRING);
    if (isInstance(element, sl.bytesType)) return set(krv::DT_BLOB);
    if (isInstance(element, sl.decimalType)) {
        type = TypeRequest{krv::DT_DECIMAL128, getDecimalScale(element)};
        return true;
    }
    if (isInstance(element, sl.datetimeType)) return set(krv::DT_TIMESTAMP);
    if (isInstance(element, sl.dateType)) return set(krv::DT_DATE);
    if (isInstance(element, sl.timeType)) return set(krv::DT_NANOTIME);
    if (isInstance(element, cache.pandas.timestampType)) return set(krv::DT_TIMESTAMP);

    py::object dtype = getDtypeAttribute(element);
    if (!dtype) {
        if (kind == CreateKind::AnyVector) return set(krv::DT_ANY);
        throwDataError("Cannot convert " + toStdString(py::type::handle_of(element)) +
                       " to Scalar as it is an unsupported numpy dtype.");
    }
    const auto& np = cache.numpy;
    if (isInstance(element, np.numpyDatetime64Type)) {
        const HELPER_TYPE code = datetime64Type(dtype);
        if (code == HT_NONE) throwUnsupportedDtype(dtype);
        py::object n = element.attr("astype")("int64");
        const long long count = n.cast<long long>();
        return set(code, count == krv::NULL_LONG ? NULL_RANK_NANOTIMESTAMP : 0);
    }
    switch (numpyKind(dtype)) {
        case NumpyKind::Bool: return set(krv::DT_BOOL);
        case NumpyKind::Int8: return set(krv::DT_CHAR);
        case NumpyKind::Int16: return set(krv::DT_SHORT);
        case NumpyKind::Int32: return set(krv::DT_INT);
        case NumpyKind::Int64: return set(krv::DT_LONG);
        case NumpyKind::Float32: return set(krv::DT_FLOAT, isNaNValue(element) ? NULL_RANK_FLOAT : 0);
        case NumpyKind::Float64: {
            const double v = element.cast<double>();
            return set(krv::DT_DOUBLE, nanOrInfinite(v) ? NULL_RANK_DOUBLE : 0);
        }
        case NumpyKind::Other: break;
    }
    if (!np.numpyAtLeast1_20) return set(krv::DT_OBJECT);
    if (py::object(dtype.attr("type")).is(np.numpyStrType)) return set(krv::DT_STRING);
    throwUnsupportedDtype(dtype);
}

}  // namespace

bool inferElementType(py::handle element, TypeRequest& common, const CreateKind& kind, bool& sawNested,
                      bool& isNull, int& nullRank, TypeRequest& nullType) {
    isNull = false;
    TypeRequest type;
    int rank = 0;
    bool nested = false;
    if (!classify(element, kind, type, rank, nested)) {
        if (kind == CreateKind::AnyVector) common.type = krv::DT_ANY;
        else sawNested = true;
        return true;
    }
    const krv::DATA_CATEGORY category = krv::typeCategory(type.type);
    if (category == krv::SYSTEM) {
        common.type = krv::DT_ANY;
        return true;
    }
    if (category == krv::DENARY && !type.hasScale()) {
        type = TypeRequest{krv::DT_DECIMAL128, UNSET_SCALE};
        rank = NULL_RANK_DECIMAL;
    }
    if (rank != 0) {
        isNull = true;
        if (rank > nullRank) {
            nullRank = rank;
            nullType = type;
        }
        return false;
    }
    if (type.type == krv::DT_CODE || type.type == krv::DT_OBJECT) {
        common.type = krv::DT_ANY;
        return true;
    }
    if (common.type == krv::DT_OBJECT || common.type == HT_NONE) {
        common = type;
        return false;
    }
    return !getCommonType(common, type, common);
}

TypeRequest inferTypeOfIterable(py::handle iterable, const CreateKind& kind, bool& arrayLike, bool& allNull,
                                int& nullRank, TypeRequest& nullType) {
    arrayLike = false;
    allNull = true;
    TypeRequest common = NO_TYPE_REQUEST;
    PyObject* iterator = PyObject_GetIter(iterable.ptr());
    if (iterator == nullptr) throw py::error_already_set();
    py::object guard = py::reinterpret_steal<py::object>(iterator);
    while (PyObject* item = PyIter_Next(iterator)) {
        py::object element = py::reinterpret_steal<py::object>(item);
        bool isNull = false;
        const bool stop = inferElementType(element, common, kind, arrayLike, isNull, nullRank, nullType);
        if (!isNull) allNull = false;
        if (stop) break;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return allNull ? nullType : common;
}

}  // namespace converter
