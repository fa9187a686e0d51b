#include "BacktestEngine.h"

#include "krv/exceptions.h"
#include "krv/util.h"

namespace krv {
namespace BacktestPlugin {

#define NOT_BUILT throw RuntimeException("not built")

const std::unordered_map<int, std::string> callbackNames = {
    {0, "initialize"}, {1, "finalize"}, {2, "beforeTrading"}, {3, "afterTrading"},
    {4, "onBar"},      {5, "onSnapshot"}, {6, "onOrder"},     {7, "onTrade"},
};

void BacktestEngine::initializeEngine(Heap*, const std::vector<FunctionDefSP>&, const DictionarySP&) {
    notImplemented("initializeEngine");
}

void BacktestEngine::initOnTimeCallback(const ConstantSP& onTimer) {
    ConstantSP setting = onTimer.isNull() ? Util::createConstant(DT_VOID) : onTimer;
    OnTimeData data;
    TimerMap timers = setOnTimeCallback(setting, config_.dataType == 4, data);
    if (config_.strategy == MULTI_ASSET && !timers.empty())
        throw RuntimeException("[PLUGIN::BACKTEST] Not support onTimer in multiAsset backtest yet.");
    onTimeCallbacks = std::move(timers);
    onTime = std::move(data);
}

void BacktestEngine::finalize(Heap*, std::vector<ConstantSP>&) { NOT_BUILT; }

}  // namespace BacktestPlugin
}  // namespace krv
