// Registration step 23: the backtest add-on's functions on the module.
#include "core/backtest_plugin.h"

#include <string>

#include "BacktestPlugin.h"
#include "core/context.h"
#include "core/registration.h"
#include "core/runtime.h"

namespace py = pybind11;

namespace pybind_kalvero {

// Pairs wrapper k with engine entry k, whose name completes the attribute name, then queues the
// engine drop for shutdown.
void publishBacktestPluginFunctions(py::module_& m) {
    const auto& entries = krv::BacktestPlugin::publishedBacktestFunctions();
    for (size_t k = 0; k < backtestFunctionDefs.size(); ++k) {
        // Python borrows the vector's element, so the vector must not reallocate afterwards.
        py::object object = py::cast(&backtestFunctionDefs[k], py::return_value_policy::reference);
        m.add_object(("plugin_backtest_" + std::string(entries[k].name)).c_str(), object);
    }
    cleanupCallbacks.push_back(&dropAllBacktestEngines);
}

// On a thread without a context stack, getCurrentHeap builds one first.
void dropAllBacktestEngines() { krv::BacktestPlugin::dropAllBacktestEngines(getCurrentHeap()); }

}  // namespace pybind_kalvero
