// MatchingEngineSimulator: the Python class over the simulator's engines, and
// createMatchingEngineSimulator. Each member calls one simulator entry point
// with the current heap and wraps its answer.
#include "SimulatorPlugin.h"
#include "convert/converter.h"
#include "convert/engine_builders.h"
#include "core/context.h"
#include "core/engine_log.h"
#include "core/interruptible.h"
#include "core/runtime_runs.h"
#include "core/registration.h"
#include "krv/dictionary.h"
#include "krv/scalar.h"
#include "krv/stream_engine.h"
#include "stream/stream_engine_classes.h"
#include "values/wrap.h"

namespace py = pybind11;
namespace sim = krv::MatchingEnginePlugin;

namespace pybind_kalvero {

// Python "MatchingEngineSimulator": a StreamEngine over one simulator engine.
class TervaneMatchingEngineSimulatorEngine : public TervaneStreamingEngine {
public:
    // Defined outside the class, below, as a non-inline static member needs one definition in a
    // source file; getEngineType and the Python property engine_type both read it.
    static const EngineType ENGINE_TYPE;
    explicit TervaneMatchingEngineSimulatorEngine(krv::ConstantSP value) : TervaneStreamingEngine(std::move(value)) {}
    EngineType getEngineType() const override { return ENGINE_TYPE; }
    // Overrides the base's answer with an empty dict, so a script asking this engine for
    // statistics gets no keys rather than an error.
    py::dict getStat() const override { return py::dict(); }
};

const EngineType TervaneMatchingEngineSimulatorEngine::ENGINE_TYPE = ExtensionEngine;

namespace {

using Engine = TervaneMatchingEngineSimulatorEngine;

// Reads Python objects and so needs the GIL. The members below convert their arguments before run
// gives the GIL up.
krv::ConstantSP convert(py::handle object) { return converter::Converter::toConstant(object); }

// Asks the registry directly, not through run, so the GIL stays held during the listing. The
// answer is a dictionary whose values are the engines.
krv::ConstantSP engineList() {
    std::vector<krv::ConstantSP> none;
    return sim::getEngineList(getCurrentHeap(), none);
}

using Entry = krv::ConstantSP (*)(krv::Heap*, std::vector<krv::ConstantSP>&);

// Runs an entry point as a script's call runs: without the GIL (it may wait
// for the engine or for its output tables), and a Ctrl-C ends its waits.
krv::ConstantSP run(Entry entry, std::vector<krv::ConstantSP>& args) {
    // The heap is fetched before the GIL is given up, and the lambda then uses this pointer. Both
    // heap and args outlive the lambda, which captures them by reference, because the run ends
    // before this function returns.
    krv::Heap* heap = getCurrentHeap();
    return interruptiblyInRuntime([&] { return entry(heap, args); });
}

// Calls an entry point with the engine first, then the given arguments.
template <class... A>
krv::ConstantSP call(Entry entry, const Engine& engine, A... more) {
    // Declared first, so it is destroyed last: after the run has returned or thrown and after args
    // has been released.
    EngineLogFlush logged;
    // A braced list is evaluated from left to right, which fixes the order the entry point sees.
    // For reset the vector is {engine, Bool(cancelOrder)}; for drop it holds the engine alone. A
    // raw pointer made with new in a member below is taken over by its ConstantSP here.
    std::vector<krv::ConstantSP> args{engine.value(), krv::ConstantSP(more)...};
    return run(entry, args);
}

// With None the argument is left out altogether instead of being passed as a null: the entry point
// gets one argument for None and two for a symbol.
krv::ConstantSP optionalSymbol(Entry entry, const Engine& engine, py::handle symbol) {
    EngineLogFlush logged;
    std::vector<krv::ConstantSP> args{engine.value()};
    if (!symbol.is_none()) args.push_back(convert(symbol));
    return run(entry, args);
}

// The engines of the simulator registry, in the registry's order. The
// registry's dictionary is keyed by engine identity (engines may share a
// name), so names are read from the engines themselves.
std::vector<krv::StreamEngineSP> registeredEngines() {
    // Entries that are not stream engines are passed over by the cast, so the result can be
    // shorter than the registry.
    krv::ConstantSP engines = engineList()->values();
    std::vector<krv::StreamEngineSP> out;
    for (krv::INDEX i = 0; i < engines->size(); ++i) {
        krv::ConstantSP e = engines->get(i);
        if (auto* engine = dynamic_cast<krv::AbstractStreamEngine*>(e.get())) out.emplace_back(engine);
    }
    return out;
}

}  // namespace

// Compares object addresses, not names, because two engines may share a name. The registry is read
// anew on each call, so an engine that has left it no longer matches.
bool isMatchingEngineSimulator(const krv::ConstantSP& engine) {
    krv::ConstantSP engines = engineList()->values();
    for (krv::INDEX i = 0; i < engines->size(); ++i)
        if (engines->get(i).get() == engine.get()) return true;
    return false;
}

// The caster returns a new reference, which reinterpret_steal adopts without counting it again;
// borrowing it would leak the wrapper. With take_ownership the Python object deletes the Engine
// made here.
py::object wrapMatchingEngineSimulator(const krv::ConstantSP& engine) {
    return py::reinterpret_steal<py::object>(py::detail::make_caster<Engine>::cast(
        new Engine(engine), py::return_value_policy::take_ownership, py::handle()));
}

// TervaneStreamingEngine must be registered with pybind11 before this runs, since class_ fails on
// an unknown base. No constructor is bound, so scripts get instances through get or
// createMatchingEngineSimulator, not by calling the class.
void registerMatchingEngineSimulator(py::module_& m) {
    py::class_<Engine, TervaneStreamingEngine>(m, "MatchingEngineSimulator")
        .def_property_readonly_static("engine_type", [](py::object) { return Engine::ENGINE_TYPE; })
        .def_static("list",
                    [] {
                        py::list out;
                        for (const krv::StreamEngineSP& e : registeredEngines())
                            out.append(py::make_tuple(py::str(e->getEngineName()), ExtensionEngine,
                                                      py::str(e->getEngineCreator())));
                        return out;
                    })
        .def_static(
            "get",
            [](const std::string& name) {
                // When several engines share the name, the first in the registry's order is
                // returned. Names are compared exactly, including case.
                for (const krv::StreamEngineSP& e : registeredEngines())
                    if (e->getEngineName() == name) return wrapConstant(krv::ConstantSP(e));
                // What the registry's dictionary answers for an absent key.
                return wrapConstant(krv::ConstantSP(new krv::Void()));
            },
            py::arg("name"))
        .def(
            "reset",
            [](const Engine& e, bool cancelOrder) { call(&sim::resetMatchEngine, e, new krv::Bool(cancelOrder)); },
            py::arg("cancel_order") = false)
        .def("drop", [](const Engine& e) { call(&sim::dropMatchEngine, e); })
        .def(
            "get_open_orders",
            [](const Engine& e, py::object symbol) {
                // The shape of the answer is left open here, whereas get_snapshot wraps its answer
                // as a table.
                return wrapConstant(optionalSymbol(&sim::getOpenOrders, e, symbol));
            },
            py::arg("symbol") = py::none())
        .def_property_readonly("symbol_list",
                               [](const Engine& e) { return wrapVector(call(&sim::getSymbolList, e)); })
        .def(
            "insert_market",
            [](const Engine& e, py::object msg) { call(&sim::insertMsg, e, convert(msg), new krv::Int(1)); },
            py::arg("msg_body"))
        .def(
            "insert_order",
            [](const Engine& e, py::object msg) {
                // The same entry point as insert_market, with 2 instead of 1 as the last argument.
                // Here the answer is returned as a vector; insert_market drops it.
                return wrapVector(call(&sim::insertMsg, e, convert(msg), new krv::Int(2)));
            },
            py::arg("msg_body"))
        .def(
            "set_limit_price",
            [](const Engine& e, py::object data) { return call(&sim::setLimitPrice, e, convert(data))->getBool() != 0; },
            py::arg("data"))
        .def(
            "set_prev_close",
            [](const Engine& e, py::object prevClose) {
                // Converted up front with STRING keys and DOUBLE values requested, so a dict that
                // cannot be converted raises before the engine is called.
                krv::ConstantSP dict = converter::Converter::toDictionary(
                    prevClose, converter::TypeRequest{krv::DT_STRING}, converter::TypeRequest{krv::DT_DOUBLE}, true);
                return call(&sim::setPrevClose, e, dict)->getBool() != 0;
            },
            py::arg("prev_close"))
        .def(
            "get_snapshot",
            [](const Engine& e, py::object symbol) {
                return wrapTable(optionalSymbol(&sim::getSnapshotTable, e, symbol));
            },
            py::arg("symbol") = py::none());

    // The test and its wrapper are registered as a pair: an engine that passes the first is the
    // kind the second expects.
    streamEngineMatchers.emplace_back(&isMatchingEngineSimulator, &wrapMatchingEngineSimulator);

    m.def("createMatchingEngineSimulator", [](py::args args) {
        EngineLogFlush logged;
        std::vector<krv::ConstantSP> values;
        values.reserve(args.size());
        // A None argument becomes a void constant and keeps its place, so the arguments after it
        // do not shift. The conversions are done here, ahead of the runtime call.
        for (py::handle a : args) values.push_back(a.is_none() ? converter::getVoidConstant() : convert(a));
        krv::Heap* heap = getCurrentHeap();
        return wrapStreamEngine(asRuntimeRun([&] { return sim::createMatchEngine(heap, values); }));
    });
}

}  // namespace pybind_kalvero
