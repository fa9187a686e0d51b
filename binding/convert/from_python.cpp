// The conversion entry from Python and the engine-value protocol.
#include <string>

#include "convert/conversion_errors.h"
#include "convert/converter.h"
#include "convert/engine_builders.h"
#include "convert/from_numpy.h"
#include "convert/from_pandas.h"
#include "convert/from_python_scalar.h"
#include "convert/from_sequence.h"
#include "convert/instance_check.h"
#include "core/exceptions.h"
#include "core/interruptible.h"
#include "core/wrapped_object.h"
#include "krv/util.h"
#include "pycache/pyobjs.h"
#include "values/value_root.h"

namespace py = pybind11;

namespace converter {

namespace {

constexpr int MAX_TN_CONSTANT_LINKS = 32;

// The Python class of value wrappers once it is registered (it then stays for
// the life of the process).
PyObject* constantClass() {
    static PyObject* cls = nullptr;
    if (cls == nullptr) {
        py::handle type = py::detail::get_type_handle(typeid(pybind_kalvero::TervaneConstant), false);
        cls = type.ptr();
    }
    return cls;
}

// The wrapper inside `object`, or nullptr when it is none.
const pybind_kalvero::TervaneConstant* asWrapper(py::handle object) {
    const pybind_kalvero::TervaneConstant* wrapper = nullptr;
    switch (pybind_kalvero::wrappedState(object.ptr(), wrapper)) {
        case pybind_kalvero::WrappedState::Held: return wrapper;
        // Made without its constructor: no wrapper, and no value.
        case pybind_kalvero::WrappedState::Empty: throwDataError("unsupport to convert null object.");
        case pybind_kalvero::WrappedState::Other: break;
    }
    if (!isInstance(object, constantClass())) return nullptr;
    return &object.cast<const pybind_kalvero::TervaneConstant&>();
}

const krv::ConstantSP& wrappedValue(const pybind_kalvero::TervaneConstant& wrapper) {
    if (!wrapper.value()) throwDataError("unsupport to convert null object.");
    return wrapper.value();
}

PyObject* tnConstantName() {
    static PyObject* name = PyUnicode_InternFromString("__tn_constant__");
    return name;
}

// The containers toConstant is converting on this thread, outermost first.
// The elements of an ANY vector (and the values of a dictionary, the cells of
// an object column) come back through toConstant, so nesting is recursion:
// it is bounded here, and a container met again inside itself is a cycle.
// The bound is that of nested script calls in the interpreter; 256 levels
// take about half a megabyte of stack in an optimised build and a few times
// that under sanitizers, well within any thread's stack.
constexpr int MAX_NESTING_DEPTH = 256;

struct NestingStack {
    PyObject* active[MAX_NESTING_DEPTH];
    int depth;
};
// Trivial and zero-initialised: no construction on first use.
thread_local NestingStack nesting;

class NestingGuard {
public:
    explicit NestingGuard(PyObject* container) : stack_(nesting) {
        for (int i = 0; i < stack_.depth; ++i)
            if (stack_.active[i] == container) throwDataError("The value contains itself and cannot be converted.");
        if (stack_.depth == MAX_NESTING_DEPTH)
            throwDataError("The value is nested too deeply to convert (more than " +
                           std::to_string(MAX_NESTING_DEPTH) + " levels).");
        stack_.active[stack_.depth++] = container;
    }
    ~NestingGuard() { --stack_.depth; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

private:
    NestingStack& stack_;  // the thread's stack, looked up once
};

enum class Shape { DataFrame, Tuple, List, Array, PandasColumn, Set, Dict, Scalar };

Shape shapeOf(py::handle object) {
    const auto& cache = pybind_kalvero::getPyObjects();
    if (isInstance(object, cache.pandas.dataFrameType)) return Shape::DataFrame;
    if (isInstance(object, cache.stdlib.tupleType)) return Shape::Tuple;
    if (isInstance(object, cache.stdlib.listType)) return Shape::List;
    if (isInstance(object, cache.numpy.ndarrayType)) return Shape::Array;
    if (isInstance(object, cache.pandas.seriesType) || isInstance(object, cache.pandas.indexType))
        return Shape::PandasColumn;
    if (isInstance(object, cache.stdlib.setType)) return Shape::Set;
    if (isInstance(object, cache.stdlib.dictType)) return Shape::Dict;
    return Shape::Scalar;
}

}  // namespace

bool tryGetConstant(py::handle object, krv::ConstantSP& out) {
    out = krv::ConstantSP();
    // The exact built-in types and numpy arrays are no wrappers and can carry
    // no __tn_constant__ attribute: no lookups for them.
    if (hasPlainClass(Py_TYPE(object.ptr()))) return false;
    py::object current = py::reinterpret_borrow<py::object>(object);
    for (int links = 0;; ++links) {
        if (const auto* wrapper = asWrapper(current)) {
            out = wrappedValue(*wrapper);
            return true;
        }
        if (!PyObject_HasAttr(current.ptr(), tnConstantName())) return false;
        // A chain that does not end (a cycle) is cut off.
        if (links == MAX_TN_CONSTANT_LINKS) throwDataError("__tn_constant__ chain is longer than 32 links.");
        PyObject* next = PyObject_GetAttr(current.ptr(), tnConstantName());
        if (next == nullptr) throw py::error_already_set();
        current = py::reinterpret_steal<py::object>(next);
    }
}

bool isVectorLike(py::handle object) {
    const auto& cache = pybind_kalvero::getPyObjects();
    if (isInstance(object, cache.numpy.ndarrayType) || isInstance(object, cache.stdlib.listType) ||
        isInstance(object, cache.stdlib.tupleType) || isInstance(object, cache.pandas.seriesType) ||
        isInstance(object, cache.pandas.indexType))
        return true;
    if (const auto* wrapper = asWrapper(object)) {
        const krv::DATA_FORM form = wrappedValue(*wrapper)->getForm();
        return form == krv::DF_VECTOR || form == krv::DF_PAIR || form == krv::DF_MATRIX;
    }
    return false;
}

void checkDataForm(const krv::ConstantSP& value, krv::DATA_FORM form) {
    if (value->getForm() == form) return;
    throwDataError("Cannot convert " + krv::Util::getDataFormString(value->getForm()) + " to " +
                   krv::Util::getDataFormString(form) + ".");
}

krv::ConstantSP Converter::toConstant(py::handle object, TypeRequest request) {
    const pybind_kalvero::PyObjectsUse whole;  // the conversion is one use of the object cache
    // Exact built-in scalar types carry no engine value and are no containers.
    if (krv::ConstantSP scalar = scalarOfExactType(object, request)) return scalar;

    krv::ConstantSP value;
    if (tryGetConstant(object, value)) return value;
    const Shape shape = shapeOf(object);
    if (shape == Shape::Scalar) return toScalar(object, request, false);
    if (krv::currentInterrupt() == nullptr)  // a long conversion ends at a Ctrl-C
        return pybind_kalvero::interruptibleConversion([&] { return toConstant(object, request); });
    NestingGuard guard(object.ptr());
    // Sequences and arrays may hold nested values: an ANY vector is allowed.
    const CreateKind kind = CreateKind::AnyVector;
    switch (shape) {
        case Shape::DataFrame: return createTableWithDataFrame(object, TableChecker());
        case Shape::Tuple: return tupleToVector(object, request, kind, VectorInfo());
        case Shape::List: return listToVector(object, request, kind, VectorInfo());
        case Shape::Array: return createWithNdarray(object, request, kind, DimensionMode::Auto);
        case Shape::PandasColumn: return createVectorWithPandas(object, request, kind, VectorInfo());
        case Shape::Set: return createSetWithSet(object, request);
        case Shape::Dict: return createDictionaryWithDict(object, request, NO_TYPE_REQUEST, true);
        case Shape::Scalar: break;
    }
    return toScalar(object, request, false);
}

krv::VectorSP Converter::toVector(py::handle object, TypeRequest request, const CreateKind& kind, VectorInfo& info,
                                  bool allowEngineValue) {
    if (krv::currentInterrupt() == nullptr)  // a long conversion ends at a Ctrl-C
        return pybind_kalvero::interruptibleConversion([&] { return toVector(object, request, kind, info, allowEngineValue); });
    if (allowEngineValue) {
        krv::ConstantSP value;
        if (tryGetConstant(object, value)) {
            checkDataForm(value, krv::DF_VECTOR);
            return castConstant(value, request).staticCast<krv::Vector>();
        }
    }
    const auto& cache = pybind_kalvero::getPyObjects();
    if (isInstance(object, cache.stdlib.listType)) return listToVector(object, request, kind, info);
    if (isInstance(object, cache.stdlib.tupleType)) return tupleToVector(object, request, kind, info);
    if (isInstance(object, cache.numpy.ndarrayType))
        return createWithNdarray(object, request, kind, DimensionMode::Vector);
    if (isInstance(object, cache.pandas.seriesType) || isInstance(object, cache.pandas.indexType))
        return createVectorWithPandas(object, request, kind, info);
    throwDataError("Cannot convert " + py::str(py::type::handle_of(object)).cast<std::string>() +
                   " to Vector as it is an unsupported python type.");
}

}  // namespace converter
