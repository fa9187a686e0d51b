// The choice of the wrapper class of an engine value.
#include "values/wrap.h"

#include <memory>

#include "stream/stream_classes.h"
#include "stream/stream_engine_classes.h"

#include "krv/scalar.h"
#include "krv/table.h"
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

// wrapAs without entering the object in pybind11's table of live instances,
// for the classes whose objects only this file makes from engine values: the
// scalar classes, Dictionary and the plain and ANY vectors. pybind11 reads
// that table only to hand back the Python object already made for a C++
// pointer a bound function returns, and no bound function returns a scalar,
// dictionary or vector wrapper by pointer or reference; each object made
// here owns a new W. Entering and removing an
// object was a third of the cost of making and dropping a wrapper, 2% of the
// instructions of bench/backtest/bench_bar_backtest.py's per-symbol run,
// whose onTrade reads four new values per fill (callgrind).
template <class W>
py::object wrapOwned(const krv::ConstantSP& value) {
    static const py::detail::type_info* registered = nullptr;
    if (registered == nullptr) registered = py::detail::get_type_info(typeid(W));
    if (registered == nullptr || !registered->simple_type) return wrapAs<W>(value);
    PyObject* self = py::detail::make_new_instance(registered->type);
    if (self == nullptr) throw py::error_already_set();
    py::object object = py::reinterpret_steal<py::object>(self);
    std::unique_ptr<W> owned(new W(value));
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    py::detail::value_and_holder slot = instance->get_value_and_holder(registered);
    slot.value_ptr() = owned.get();
    instance->owned = true;
    new (std::addressof(slot.holder<std::unique_ptr<W>>())) std::unique_ptr<W>(std::move(owned));
    slot.set_holder_constructed();
    return object;
}

constexpr int PLAIN_HANDLE_KIND = 3;

}  // namespace

py::object wrapConstant(const krv::ConstantSP& value) {
    switch (checkValidReference(value)->getForm()) {
        case krv::DF_SCALAR: return wrapScalar(value);
        case krv::DF_VECTOR: return wrapVector(value);
        case krv::DF_PAIR: return wrapAs<TervanePair>(value);
        case krv::DF_MATRIX: return wrapAs<TervaneMatrix>(value);
        case krv::DF_SET: return wrapAs<TervaneSet>(value);
        case krv::DF_DICTIONARY: return wrapOwned<TervaneDictionary>(value);
        case krv::DF_TABLE: return wrapTable(value);
        default: return wrapAs<TervaneUnknown>(value);
    }
}

py::object wrapScalar(const krv::ConstantSP& value) {
    switch (static_cast<int>(value->getType())) {
        case krv::DT_VOID: return py::cast(TervaneVoid::NULL_VALUE, py::return_value_policy::copy);
        case krv::DT_BOOL: return wrapOwned<TervaneBool>(value);
        case krv::DT_CHAR: return wrapOwned<TervaneChar>(value);
        case krv::DT_SHORT: return wrapOwned<TervaneShort>(value);
        case krv::DT_INT: return wrapOwned<TervaneInt>(value);
        case krv::DT_LONG: return wrapOwned<TervaneLong>(value);
        case krv::DT_DATE: return wrapOwned<TervaneDate>(value);
        case krv::DT_MONTH: return wrapOwned<TervaneMonth>(value);
        case krv::DT_TIME: return wrapOwned<TervaneTime>(value);
        case krv::DT_MINUTE: return wrapOwned<TervaneMinute>(value);
        case krv::DT_SECOND: return wrapOwned<TervaneSecond>(value);
        case krv::DT_DATETIME: return wrapOwned<TervaneDateTime>(value);
        case krv::DT_TIMESTAMP: return wrapOwned<TervaneTimestamp>(value);
        case krv::DT_NANOTIME: return wrapOwned<TervaneNanoTime>(value);
        case krv::DT_NANOTIMESTAMP: return wrapOwned<TervaneNanoTimestamp>(value);
        case krv::DT_FLOAT: return wrapOwned<TervaneFloat>(value);
        case krv::DT_DOUBLE: return wrapOwned<TervaneDouble>(value);
        case krv::DT_STRING: return wrapOwned<TervaneString>(value);
        case krv::DT_UUID: return wrapOwned<TervaneUuid>(value);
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
        case krv::DT_DATEHOUR: return wrapOwned<TervaneDateHour>(value);
        case krv::DT_IPADDR: return wrapOwned<TervaneIpaddr>(value);
        case krv::DT_INT128: return wrapOwned<TervaneInt128>(value);
        case krv::DT_BLOB: return wrapOwned<TervaneBlob>(value);
        case krv::DT_POINT: return wrapOwned<TervanePoint>(value);
        case krv::DT_DURATION: return wrapOwned<TervaneDuration>(value);
        case krv::DT_DECIMAL32: return wrapOwned<TervaneDecimal32>(value);
        case krv::DT_DECIMAL64: return wrapOwned<TervaneDecimal64>(value);
        case krv::DT_DECIMAL128: return wrapOwned<TervaneDecimal128>(value);
        default: return wrapAs<TervaneUnknown>(value);
    }
}

py::object wrapVector(const krv::ConstantSP& value) {
    const int type = value->getType();
    if ((type & 0xC0) != 0) return wrapAs<TervaneArrayVector>(value);
    if (type == krv::DT_ANY) return wrapOwned<TervaneAnyVector>(value);
    return wrapOwned<TervaneVector>(value);
}

// Stream tables (kind 1) come back as StreamTable; stream engines (kind 19)
// as the class of their engine kind.
py::object wrapTable(const krv::ConstantSP& value) {
    const int tableType = static_cast<const krv::Table&>(*value).getTableType();
    if (tableType == krv::STREAMTBL) return wrapAs<TervaneStreamingTable>(value);
    if (tableType == krv::STREAMENGINE) return wrapStreamEngine(value);
    return wrapAs<TervaneTable>(value);
}

}  // namespace pybind_kalvero
