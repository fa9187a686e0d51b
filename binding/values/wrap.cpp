// The choice of the wrapper class of an engine value.
#include "values/wrap.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "stream/stream_classes.h"
#include "stream/stream_engine_classes.h"

#include "krv/scalar.h"
#include "krv/table.h"
#include "krv/vector.h"
#include "values/containers.h"
#include "values/function_objects.h"
#include "values/scalars.h"
#include "values/temporal_decimal.h"

namespace py = pybind11;

namespace pybind_kalvero {

namespace {

// A new Python object owning a new wrapper of class W over the value.
// The registered class of W is looked up once: the new object is a W itself,
// so the lookup of its most derived type that a generic cast makes is skipped.
template <class W>
py::object wrapAs(const krv::ConstantSP& value) {
    static const py::detail::type_info* registered = nullptr;
    if (registered == nullptr) registered = py::detail::get_type_info(typeid(W));
    if (registered == nullptr)
        return py::reinterpret_steal<py::object>(
            py::detail::make_caster<W>::cast(new W(value), py::return_value_policy::take_ownership, py::handle()));
    return py::reinterpret_steal<py::object>(py::detail::type_caster_generic::cast(
        new W(value), py::return_value_policy::take_ownership, py::handle(), registered, nullptr, nullptr));
}

// ---- wrappers made in one allocation -------------------------------------------------------
//
// The objects this file makes from engine values for the scalar classes,
// Dictionary and the plain and ANY vectors hold their C++ wrapper inside the
// Python object's own memory, after pybind11's instance record, instead of
// in a separate allocation owned by a holder. They are made and freed here
// without pybind11's instance setup and teardown, each of which looked the
// object's class up in pybind11's type table: with the separate allocation
// that was half of the cost of a wrapper, made and dropped per element of
// `for x in vector` (perf: the type lookup alone 16% of the loop) and made
// per element of a dictionary's first walk.
//
// To pybind11 such an object is an instance of the simple layout whose
// value pointer is set and that owns no holder; it is never entered in
// pybind11's table of live instances (only flagged as entered, see
// wrapOwned), which pybind11 reads only to hand
// back the Python object of a C++ pointer a bound function returns, and no
// bound function returns a scalar, dictionary or vector wrapper by pointer
// or reference. The class's tp_dealloc becomes quickDealloc, which ends the
// wrapper in place and leaves every other object of the class (made by a
// constructor, by pybind11's casts, of a Python subclass) to pybind11's own.

using Instance = py::detail::instance;

constexpr size_t inlineOffset(size_t alignment) { return (sizeof(Instance) + alignment - 1) / alignment * alignment; }
constexpr size_t WRAPPER_OFFSET = inlineOffset(alignof(std::max_align_t));

void* inlineWrapper(PyObject* self) { return reinterpret_cast<char*>(self) + WRAPPER_OFFSET; }

// The memory of freed objects of class W, kept for the next objects of W:
// a first walk of a dictionary makes a wrapper per key, value and item, and
// the objects of the walk before, freed with their dictionary, are the
// memory it needs. Taken from Python's allocator instead, the memory of
// each walk came from arenas it had just given back to the system, and the
// page faults of their first touch were up to a third of a first walk of
// items() of a 10k-entry dictionary (perf, bench/convert/bench_dictionary_access.py).
// Up to 2 MiB per class; used with the GIL held, as the objects are made
// and freed with it.
//
// The blocks are kept as a stack of their addresses, not as a list threaded
// through them: taking one reads nothing of the block, and the block AHEAD
// takes further is fetched for writing, all its lines, while the objects
// before it are made. Threaded through the blocks, each take read the next
// block's address out of memory untouched since the objects were freed, and
// a first walk of items() of the bar message of
// bench/convert/bench_dictionary_access.py made its element objects in about
// 63 instead of 57 ns per entry (the walk timed apart from its making).
// The block fetched is the 32nd ahead: the blocks of a walk's objects come
// back out of the processor's caches once other work ran between two walks,
// and fetched 8 ahead, a first walk of values() of a 10k STRING->DOUBLE
// dictionary in that benchmark's rounds took 20.7-22.4 ns a value against
// 17.2-17.8 (16 ahead: 18.2-18.9; 64: no faster than 32).
template <class W>
struct FreeBlocks {
    static constexpr size_t SIZE = WRAPPER_OFFSET + sizeof(W);
    static constexpr size_t MOST = (size_t(2) << 20) / SIZE;
    static constexpr size_t AHEAD = 32;

    void** blocks = nullptr;  // room for MOST addresses, allocated with the first block kept
    size_t count = 0;

    void* take() {
        if (count == 0) return nullptr;
        void* block = blocks[--count];
        if (count >= AHEAD) {
            const char* ahead = static_cast<const char*>(blocks[count - AHEAD]);
            for (size_t offset = 0; offset < SIZE; offset += 64) __builtin_prefetch(ahead + offset, 1, 3);
            __builtin_prefetch(ahead + SIZE - 1, 1, 3);
        }
        return block;
    }
    // Keeps the block, or frees it once MOST are kept (or no room for their
    // addresses could be had).
    void give(void* block) {
        if (blocks == nullptr) blocks = static_cast<void**>(std::malloc(MOST * sizeof(void*)));
        if (blocks == nullptr || count >= MOST) {
            PyObject_Free(block);
            return;
        }
        blocks[count++] = block;
    }
};

template <class W>
FreeBlocks<W> freeBlocks;

template <class W>
void quickDealloc(PyObject* self) {
    auto* instance = reinterpret_cast<Instance*>(self);
    void* wrapper = inlineWrapper(self);
    if (!instance->simple_layout || instance->simple_value_holder[0] != wrapper) {
        py::detail::pybind11_object_dealloc(self);
        return;
    }
    // A destructor may drop Python objects: an error being raised stays.
    PyObject *type, *value, *traceback;
    const bool raised = PyErr_Occurred() != nullptr;
    if (raised) PyErr_Fetch(&type, &value, &traceback);
    instance->simple_value_holder[0] = nullptr;
    static_cast<TervaneConstant*>(wrapper)->~TervaneConstant();
    if (raised) PyErr_Restore(type, value, traceback);
    if (instance->weakrefs != nullptr || instance->has_patients) {
        // What else pybind11 clears, with no value left to end.
        py::detail::pybind11_object_dealloc(self);
        return;
    }
    PyTypeObject* cls = Py_TYPE(self);
    freeBlocks<W>.give(self);
    Py_DECREF(cls);
}

// The registered class of W when its objects can be made in one allocation:
// a simple type of pybind11's layout, no instance dictionary, outside the
// collector; null otherwise (its objects are then made by pybind11).
template <class W>
PyTypeObject* quickClass() {
    static_assert(alignof(W) <= alignof(std::max_align_t), "the wrapper is placed at a max_align_t boundary");
    const py::detail::type_info* registered = py::detail::get_type_info(typeid(W));
    if (registered == nullptr || !registered->simple_type) return nullptr;
    PyTypeObject* type = registered->type;
    if (type->tp_basicsize != static_cast<Py_ssize_t>(sizeof(Instance)) || type->tp_dictoffset != 0 ||
        PyType_HasFeature(type, Py_TPFLAGS_HAVE_GC) || PyObject_Free != type->tp_free)
        return nullptr;
    if (type->tp_dealloc != quickDealloc<W>) {
        if (type->tp_dealloc != py::detail::pybind11_object_dealloc) return nullptr;
        type->tp_dealloc = quickDealloc<W>;
        PyType_Modified(type);
    }
    return type;
}

// A new object of W made from `from` (the engine value, taken by value: an
// element the caller made itself is moved in rather than counted once more
// and let go; or a plain element).
template <class W, class From>
py::object wrapOwned(From from) {
    static PyTypeObject* const type = quickClass<W>();
    if (type == nullptr)
        return py::reinterpret_steal<py::object>(py::detail::make_caster<W>::cast(
            new W(std::move(from)), py::return_value_policy::take_ownership, py::handle()));
    void* block = freeBlocks<W>.take();
    if (block == nullptr) block = PyObject_Malloc(FreeBlocks<W>::SIZE);
    if (block == nullptr) throw std::bad_alloc();
    auto* self = static_cast<PyObject*>(block);
    std::memset(block, 0, WRAPPER_OFFSET);
    W* wrapper;
    try {
        wrapper = new (inlineWrapper(self)) W(std::move(from));
    } catch (...) {
        freeBlocks<W>.give(block);
        throw;
    }
    PyObject_Init(self, type);
    auto* instance = reinterpret_cast<Instance*>(self);
    instance->simple_layout = true;
    instance->simple_value_holder[0] = wrapper;
    // Marked as pybind11 marks the objects its constructors make (without
    // entering it in the table): a later explicit __init__ call is then
    // ignored, as it is on those, instead of freeing the wrapper.
    instance->simple_instance_registered = true;
    return py::reinterpret_steal<py::object>(self);
}

constexpr int PLAIN_HANDLE_KIND = 3;

template <class V>
py::object wrapAnyScalar(V&& value) {
    switch (static_cast<int>(value->getType())) {
        case krv::DT_VOID: return py::cast(TervaneVoid::NULL_VALUE, py::return_value_policy::copy);
        case krv::DT_BOOL: return wrapOwned<TervaneBool>(std::forward<V>(value));
        case krv::DT_CHAR: return wrapOwned<TervaneChar>(std::forward<V>(value));
        case krv::DT_SHORT: return wrapOwned<TervaneShort>(std::forward<V>(value));
        case krv::DT_INT: return wrapOwned<TervaneInt>(std::forward<V>(value));
        case krv::DT_LONG: return wrapOwned<TervaneLong>(std::forward<V>(value));
        case krv::DT_DATE: return wrapOwned<TervaneDate>(std::forward<V>(value));
        case krv::DT_MONTH: return wrapOwned<TervaneMonth>(std::forward<V>(value));
        case krv::DT_TIME: return wrapOwned<TervaneTime>(std::forward<V>(value));
        case krv::DT_MINUTE: return wrapOwned<TervaneMinute>(std::forward<V>(value));
        case krv::DT_SECOND: return wrapOwned<TervaneSecond>(std::forward<V>(value));
        case krv::DT_DATETIME: return wrapOwned<TervaneDateTime>(std::forward<V>(value));
        case krv::DT_TIMESTAMP: return wrapOwned<TervaneTimestamp>(std::forward<V>(value));
        case krv::DT_NANOTIME: return wrapOwned<TervaneNanoTime>(std::forward<V>(value));
        case krv::DT_NANOTIMESTAMP: return wrapOwned<TervaneNanoTimestamp>(std::forward<V>(value));
        case krv::DT_FLOAT: return wrapOwned<TervaneFloat>(std::forward<V>(value));
        case krv::DT_DOUBLE: return wrapOwned<TervaneDouble>(std::forward<V>(value));
        case krv::DT_STRING: return wrapOwned<TervaneString>(std::forward<V>(value));
        case krv::DT_UUID: return wrapOwned<TervaneUuid>(std::forward<V>(value));
        case krv::DT_FUNCTIONDEF: {
            auto* function = new TervaneFunctionDef(value, TervaneFunctionDef::ENGINE_FUNCTION, py::none(), false);
            return py::reinterpret_steal<py::object>(py::detail::make_caster<TervaneFunctionDef>::cast(
                function, py::return_value_policy::take_ownership, py::handle()));
        }
        case krv::DT_HANDLE: {
            const auto* handle = dynamic_cast<const krv::Handle*>(value.get());
            if (handle != nullptr && handle->getKind() == PLAIN_HANDLE_KIND) return wrapAs<TervaneHandle>(value);
            return wrapAs<TervaneUnknown>(value);
        }
        case krv::DT_CODE: return wrapAs<TervaneMetaCode>(value);
        case krv::DT_RESOURCE: return wrapAs<TervaneResource>(value);
        case krv::DT_DATEHOUR: return wrapOwned<TervaneDateHour>(std::forward<V>(value));
        case krv::DT_IPADDR: return wrapOwned<TervaneIpaddr>(std::forward<V>(value));
        case krv::DT_INT128: return wrapOwned<TervaneInt128>(std::forward<V>(value));
        case krv::DT_BLOB: return wrapOwned<TervaneBlob>(std::forward<V>(value));
        case krv::DT_POINT: return wrapOwned<TervanePoint>(std::forward<V>(value));
        case krv::DT_DURATION: return wrapOwned<TervaneDuration>(std::forward<V>(value));
        case krv::DT_DECIMAL32: return wrapOwned<TervaneDecimal32>(std::forward<V>(value));
        case krv::DT_DECIMAL64: return wrapOwned<TervaneDecimal64>(std::forward<V>(value));
        case krv::DT_DECIMAL128: return wrapOwned<TervaneDecimal128>(std::forward<V>(value));
        default: return wrapAs<TervaneUnknown>(value);
    }
}

template <class V>
py::object wrapAnyVector(V&& value) {
    const int type = value->getType();
    if ((type & 0xC0) != 0) return wrapAs<TervaneArrayVector>(value);
    if (type == krv::DT_ANY) return wrapOwned<TervaneAnyVector>(std::forward<V>(value));
    return wrapOwned<TervaneVector>(std::forward<V>(value));
}

// The wrapper shares the value: an element read out of a container is the
// container's own object, and a write through any wrapper of it is seen
// through every other and by the container.
template <class V>
py::object wrapAnyForm(V&& value) {
    switch (checkValidReference(value)->getForm()) {
        case krv::DF_SCALAR: return wrapAnyScalar(std::forward<V>(value));
        case krv::DF_VECTOR: return wrapAnyVector(std::forward<V>(value));
        case krv::DF_PAIR: return wrapAs<TervanePair>(value);
        case krv::DF_MATRIX: return wrapAs<TervaneMatrix>(value);
        case krv::DF_SET: return wrapAs<TervaneSet>(value);
        case krv::DF_DICTIONARY: return wrapOwned<TervaneDictionary>(std::forward<V>(value));
        case krv::DF_TABLE: return wrapTable(value);
        default: return wrapAs<TervaneUnknown>(value);
    }
}

using Plain = TervaneConstant::PlainElement;

py::object wrapPlain(const Plain& element) {
    switch (static_cast<int>(element.type)) {
        case krv::DT_BOOL: return wrapOwned<TervaneBool>(element);
        case krv::DT_CHAR: return wrapOwned<TervaneChar>(element);
        case krv::DT_SHORT: return wrapOwned<TervaneShort>(element);
        case krv::DT_INT: return wrapOwned<TervaneInt>(element);
        case krv::DT_LONG: return wrapOwned<TervaneLong>(element);
        case krv::DT_DATE: return wrapOwned<TervaneDate>(element);
        case krv::DT_MONTH: return wrapOwned<TervaneMonth>(element);
        case krv::DT_TIME: return wrapOwned<TervaneTime>(element);
        case krv::DT_MINUTE: return wrapOwned<TervaneMinute>(element);
        case krv::DT_SECOND: return wrapOwned<TervaneSecond>(element);
        case krv::DT_DATETIME: return wrapOwned<TervaneDateTime>(element);
        case krv::DT_DATEHOUR: return wrapOwned<TervaneDateHour>(element);
        case krv::DT_TIMESTAMP: return wrapOwned<TervaneTimestamp>(element);
        case krv::DT_NANOTIME: return wrapOwned<TervaneNanoTime>(element);
        case krv::DT_NANOTIMESTAMP: return wrapOwned<TervaneNanoTimestamp>(element);
        case krv::DT_FLOAT: return wrapOwned<TervaneFloat>(element);
        case krv::DT_DOUBLE: return wrapOwned<TervaneDouble>(element);
        default: return py::object();
    }
}

// The unit at `index` of contiguous units of type T, as the plain element of `type`.
template <class T>
bool readUnit(const krv::Vector& vector, krv::INDEX index, krv::DATA_TYPE type, Plain& out) {
    const void* data = vector.getDataArray();
    if (data == nullptr || vector.getUnitLength() != static_cast<int>(sizeof(T))) return false;
    const T unit = static_cast<const T*>(data)[index];
    out.type = type;
    if constexpr (std::is_floating_point<T>::value)
        out.floating = unit;
    else
        out.integer = unit;
    return true;
}

// The element at `index` of a vector or pair of a type held plain, read from
// its storage; false for any other value.
bool plainElementAt(const krv::Constant& source, krv::INDEX index, Plain& out) {
    if (source.getForm() != krv::DF_VECTOR && source.getForm() != krv::DF_PAIR) return false;
    const auto& vector = static_cast<const krv::Vector&>(source);
    const krv::DATA_TYPE type = source.getType();
    switch (static_cast<int>(type)) {
        case krv::DT_BOOL:
        case krv::DT_CHAR: return readUnit<char>(vector, index, type, out);
        case krv::DT_SHORT: return readUnit<short>(vector, index, type, out);
        case krv::DT_INT:
        case krv::DT_DATE:
        case krv::DT_MONTH:
        case krv::DT_TIME:
        case krv::DT_MINUTE:
        case krv::DT_SECOND:
        case krv::DT_DATETIME:
        case krv::DT_DATEHOUR: return readUnit<int>(vector, index, type, out);
        case krv::DT_LONG:
        case krv::DT_TIMESTAMP:
        case krv::DT_NANOTIME:
        case krv::DT_NANOTIMESTAMP: return readUnit<long long>(vector, index, type, out);
        case krv::DT_FLOAT: return readUnit<float>(vector, index, type, out);
        case krv::DT_DOUBLE: return readUnit<double>(vector, index, type, out);
        default: return false;
    }
}

}  // namespace

py::object wrapElement(const krv::Constant& source, krv::INDEX index) {
    Plain element;
    if (plainElementAt(source, index, element)) return wrapPlain(element);
    return wrapAnyForm(source.get(index));
}

// Only DOUBLE: its unit as a plain element is the value the scalar stores
// (getDouble, its null included), where a null of the narrower integral and
// temporal types reads back as another type's null. Holding the scalar
// instead takes a count of it, an atomic increment that was about a quarter
// of a first walk of values() of a 10k STRING->DOUBLE dictionary, 27 -> 20 ns
// per value (bench/convert/bench_dictionary_access.py).
py::object wrapDictionaryValue(const krv::ConstantSP& value) {
    if (value && heldPlainInDictionary(*value)) return wrapPlainDouble(value->getDouble());
    return wrapAnyForm(value);
}

// A dictionary held as another's value, straight to its class as
// wrapAnyForm would take it (the values of a message of bars are
// dictionaries); flattened as wrapPlainDouble is.
[[gnu::flatten]] static py::object wrapNestedDictionary(const krv::ConstantSP& value) {
    return wrapOwned<TervaneDictionary>(value);
}

py::object wrapDictionaryValue(const krv::ConstantSP& value, const krv::Constant*& held) {
    const krv::DATA_FORM form = checkValidReference(value)->getForm();
    switch (form) {
        case krv::DF_DICTIONARY:
            held = value.get();
            return wrapNestedDictionary(value);
        case krv::DF_VECTOR:
        case krv::DF_PAIR:
        case krv::DF_MATRIX:
        case krv::DF_SET: held = value.get(); break;
        default: held = nullptr;
    }
    return wrapDictionaryValue(value);
}

// Flattened: the making of its object inlined here rather than called, a
// part of each value of a dictionary's first walk of values()
// (bench/convert/bench_dictionary_access.py).
[[gnu::flatten]] py::object wrapPlainDouble(double number) {
    Plain element;
    element.type = krv::DT_DOUBLE;
    element.floating = number;
    return wrapOwned<TervaneDouble>(element);
}

// Flattened as wrapPlainDouble is, for each key of a first walk of keys().
[[gnu::flatten]] py::object wrapKeyText(std::string_view text) {
    return wrapOwned<TervaneString>(TervaneString::KeyText{text});
}

// Flattened as wrapPlainDouble is, for each item of a first walk of items().
[[gnu::flatten]] py::object wrapItem(py::handle key, py::handle value) {
    return wrapOwned<TervaneAnyVector>(TervaneAnyVector::ItemParts{py::reinterpret_borrow<py::object>(key),
                                                                   py::reinterpret_borrow<py::object>(value)});
}

py::object wrapConstant(const krv::ConstantSP& value) { return wrapAnyForm(value); }
py::object wrapConstant(krv::ConstantSP&& value) { return wrapAnyForm(std::move(value)); }
py::object wrapScalar(const krv::ConstantSP& value) { return wrapAnyScalar(value); }

py::object wrapVector(const krv::ConstantSP& value) { return wrapAnyVector(value); }

// Stream tables (kind 1) come back as StreamTable; stream engines (kind 19)
// as the class of their engine kind.
py::object wrapTable(const krv::ConstantSP& value) {
    const int tableType = static_cast<const krv::Table&>(*value).getTableType();
    if (tableType == krv::STREAMTBL) return wrapAs<TervaneStreamingTable>(value);
    if (tableType == krv::STREAMENGINE) return wrapStreamEngine(value);
    return wrapAs<TervaneTable>(value);
}

}  // namespace pybind_kalvero
