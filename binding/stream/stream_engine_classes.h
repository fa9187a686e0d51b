// The Python classes over the engine's stream engines: StreamEngine and one
// class per engine kind, with their creators and the wrapping of any engine.
#pragma once

#include <string>

#include "core/pybind.h"
#include "krv/constant.h"
#include "stream/stream_names.h"
#include "values/containers.h"

namespace pybind_kalvero {

// Python "StreamEngine": a Table over an engine-side stream engine.
class TervaneStreamingEngine : public TervaneTable {
public:
    TervaneStreamingEngine() = default;
    explicit TervaneStreamingEngine(krv::ConstantSP value) : TervaneTable(std::move(value)) {}
    // "<kind>(name=<engine name>)", the kind being the class's EngineType name.
    std::string OperatorStr() const override;
    std::string OperatorRepr() const override;
    virtual EngineType getEngineType() const = 0;
    // The engine's statistics as a new dict.
    virtual pybind11::dict getStat() const = 0;
};

class PyTervaneStreamingEngine : public TervaneStreamingEngine {
public:
    using TervaneStreamingEngine::TervaneStreamingEngine;
    EngineType getEngineType() const override;
    pybind11::dict getStat() const override;
};

#define KRV_STREAM_ENGINE_CLASS(Class, Kind)                                                \
    class Class : public TervaneStreamingEngine {                                           \
    public:                                                                                 \
        static const EngineType ENGINE_TYPE;                                                \
        explicit Class(krv::ConstantSP value) : TervaneStreamingEngine(std::move(value)) {} \
        EngineType getEngineType() const override { return ENGINE_TYPE; }                  \
        pybind11::dict getStat() const override;                                            \
    };

KRV_STREAM_ENGINE_CLASS(TervaneStreamBroadcastEngine, StreamBroadcastEngine)
KRV_STREAM_ENGINE_CLASS(TervaneTimeSeriesEngine, TimeSeriesEngine)
KRV_STREAM_ENGINE_CLASS(TervaneCrossSectionalEngine, CrossSectionalEngine)
KRV_STREAM_ENGINE_CLASS(TervaneReactiveStateEngine, ReactiveStateEngine)
KRV_STREAM_ENGINE_CLASS(TervaneStreamFilterEngine, StreamFilterEngine)
#undef KRV_STREAM_ENGINE_CLASS

pybind11::object wrapCrossSectionalEngine(const krv::ConstantSP& engine);
pybind11::object wrapReactiveStateEngine(const krv::ConstantSP& engine);
pybind11::object wrapStreamBroadcastEngine(const krv::ConstantSP& engine);
pybind11::object wrapTimeSeriesEngine(const krv::ConstantSP& engine);
pybind11::object wrapStreamFilterEngine(const krv::ConstantSP& engine);

// The Python object of the class that fits the engine: by its type name,
// then by the matchers; RuntimeException "Unsupported StreamEngine: <type>".
pybind11::object wrapStreamEngine(const krv::ConstantSP& engine);
// ProgrammingError "Unrecongnized engine type." outside 0 to 5.
const std::string& engineTypeName(EngineType type);
EngineType engineTypeFromString(const std::string& name);
// The engine's row of the engine statistics, as a dictionary.
krv::ConstantSP getStreamEngineStatRow(const krv::ConstantSP& engine);

// _create_engine: the engine function of the kind ("streamFilter", else
// "create" + the kind's name) called with the converted arguments, its result
// wrapped. `lookup` finds the function (the current session's by default); a
// missing one is refused with ProgrammingError "<name> is not a function of
// this engine.".
using EngineFunctionLookup = krv::FunctionDefSP (*)(const std::string& name);
pybind11::object createEngine(EngineType type, const pybind11::args& args, EngineFunctionLookup lookup = nullptr);

}  // namespace pybind_kalvero
