// The backtest add-on's function objects and the runtime stop that drops the
// engines left, over test engines.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <thread>

#include "backtest/plugin/test_engines.h"
#include "binding_test_module.h"
#include "core/backtest_plugin.h"
#include "core/builtins.h"
#include "core/context.h"
#include "core/registration.h"
#include "core/runtime.h"
#include "krv/runs_closed.h"

namespace py = pybind11;
using namespace pybind_kalvero;

namespace {

// Position matters: entry k is compared with backtestFunctionDefs[k] and with the k-th name
// published on the module. A function added, removed or moved there needs the same change here and
// in the two checks for 39.
const char* const PUBLISHED[] = {
    "setUniverse", "createBacktestEngine", "dropBacktestEngine", "submitOrder", "cancelOrder", "getPosition",
    "getDailyPosition", "appendQuotationMsg", "getAvailableCash", "getTodayPnl", "getTradeDetails",
    "getContextDict", "getDailyTotalPortfolios", "getReturnSummary", "backtestGetOpenOrders",
    "getBacktestEngineList", "subscribeIndicator", "getLastestPrices", "getTotalPortfolios",
    "getMarginSecuPosition", "getMarginTradingPosition", "getSecuLendingPosition", "setSecurityReferenceData",
    "endWaitAPI", "initialize", "setRealTimeOutputTable", "genIndicatorColumns", "createBacktester",
    "triggerDailySettlement", "getStockTotalPortfolios", "getFuturesTotalPortfolios", "getOptionTotalPortfolios",
    "setSimulatorTradingMode", "updatePosition", "getCryptocurrencyPosition", "getCryptocurrencyTotalPortfolios",
    "setPosition", "getConfig", "appendEndMarker"};

TEST(BacktestFunctionObjects, MadeAtLoadTimeBoundAndWithoutSignature) {
    // Stops the test on a wrong size, since the loop runs to the size of backtestFunctionDefs and
    // a longer one would index past the end of PUBLISHED.
    ASSERT_EQ(backtestFunctionDefs.size(), 39u);
    for (size_t k = 0; k < backtestFunctionDefs.size(); ++k) {
        const TervaneFunctionDef& def = backtestFunctionDefs[k];
        EXPECT_EQ(def.kind(), TervaneFunctionDef::PLUGIN_SYSTEM_FUNCTION) << k;
        EXPECT_TRUE(def.isBound()) << k;
        EXPECT_EQ(def.paramCount(), 0) << k;
        EXPECT_TRUE(def.meta().empty()) << k;
        auto* function = dynamic_cast<krv::FunctionDef*>(def.value().get());
        ASSERT_NE(function, nullptr) << k;
        EXPECT_EQ(function->getName(), PUBLISHED[k]);
        EXPECT_EQ(function->getMinParamCount(), 0);
        EXPECT_EQ(function->getMaxParamCount(), 128);
    }
    EXPECT_EQ(builtinFunctions.count("setUniverse"), 0u);
}

TEST(BacktestFunctionObjects, PublishedInOrderAndUninitDropsTheEngines) {
    // pybind11 can turn the function objects into Python objects only once their class is
    // registered, so this comes before publishing.
    bindingtest::valueModule();
    // Static because the Python module keeps pointing at its definition for as long as it lives.
    static PyModuleDef definition;
    py::module_ m = py::module_::create_extension_module("_krv_backtest_test", nullptr, &definition);
    const size_t callbacks = cleanupCallbacks.size();
    publishBacktestPluginFunctions(m);
    ASSERT_EQ(cleanupCallbacks.size(), callbacks + 1);
    std::vector<std::string> names;
    // A Python dict keeps insertion order, so the names come out in the order they were published.
    // The prefix has 16 characters: "plugin_backtest_setUniverse" yields "setUniverse".
    for (auto item : m.attr("__dict__").cast<py::dict>()) {
        std::string name = py::str(item.first);
        if (name.rfind("plugin_backtest_", 0) == 0) names.push_back(name.substr(16));
    }
    ASSERT_EQ(names.size(), 39u);
    for (size_t k = 0; k < names.size(); ++k) EXPECT_EQ(names[k], PUBLISHED[k]);
    // Casting by reference finds the Python object already tied to this address, so equal pointers
    // show that the module holds the function object itself and not a copy.
    EXPECT_TRUE(m.attr("plugin_backtest_setUniverse").ptr() ==
                py::cast(&backtestFunctionDefs[0], py::return_value_policy::reference).ptr());

    bttest::TestKinds kinds;
    auto& manager = krv::BacktestPlugin::BacktestManagerImpl::getInstance();
    auto create = [&](const std::string& name) {
        std::vector<krv::ConstantSP> args{new krv::String(name), bttest::configDict("stock")};
        krv::BacktestPlugin::Strategy kind = krv::BacktestPlugin::STOCK;
        return manager.createBacktestEngine(getCurrentHeap(), args, kind, false, false);
    };
    auto count = [&] { return manager.getBacktestEngineList(getCurrentHeap())->size(); };

    tv_init({});
    tv_uninit();  // no engine: nothing to drop
    tv_init({});
    for (const char* name : {"a", "b", "c"}) create(name);
    EXPECT_EQ(count(), 3);
    tv_uninit();
    tv_init({});
    // The three engines are counted through the same manager after the restart, so 0 means the
    // stop dropped them.
    EXPECT_EQ(count(), 0);

    // A busy engine ends the drops with the drop's error.
    krv::ConstantSP busy = create("busy");
    bttest::Latch latch;
    std::thread holder([&] {
        krv::BacktestPlugin::LockedEngine locked(manager, busy);
        latch.wait();
    });
    // Goes on only when the holder has reached the latch, which it does with the engine locked.
    // Without this, the stop could run first and find the engine free.
    latch.waitReached();
    EXPECT_EQ(krvtest::errorOf([] { tv_uninit(); }), "[PLUGIN::BACKTEST] Other threads is using this backtest engine.");
    EXPECT_EQ(count(), 1);
    latch.release();
    holder.join();
    // The holder's lock ended with its thread, so a stop that failed on a busy engine can be
    // repeated and now drops it.
    tv_uninit();
    EXPECT_EQ(count(), 0);
    // Takes off the one callback that publishing added, so later stops in this process don't run
    // it.
    cleanupCallbacks.resize(callbacks);
    // Back to the state before the process's first start, in which the
    // other tests of this executable run their scripts.
    krv::openRuns();
}

}  // namespace
