// The futures minute (data type 7) and day (data type 8) bar engine: it turns
// each bar row into a bar record and each user-order row into an order, prices
// scaled by the exchange kind's price scale, and hands them to the bar handler
// of the row's symbol, made on first use. The futures and options backtests
// feed bars directly through insertMsg.
#pragma once

#include <string>
#include <vector>

#include "Futures/FuturesEngine.h"
#include "Futures/FuturesMidLowSnapshotHandler.h"

namespace krv {
namespace MatchingEnginePlugin {

class FuturesMidLowSnapshotEngine : public FuturesEngine<FuturesMidLowSnapshotHandler> {
public:
    explicit FuturesMidLowSnapshotEngine(EngineBuildContext& context);
    ~FuturesMidLowSnapshotEngine() override;

    void handleQuote(const ConstantSP& msg) override;
    ConstantSP handleUserOrder(const ConstantSP& msg, bool returnIds) override;

    // Hands one order to the symbol's handler, made when missing; the caller holds the engine lock.
    void appendToHandles(FuturesUserOrderInfo& order, const std::string& symbol);
    // Hands one bar (prices scaled) to the symbol's handler, made when
    // missing. No lock, no checks: the backtests serialise their calls.
    void insertMsg(const std::string& symbol, MidLowFreqHqInfo& bar);


protected:
    HandlerSP makeHandler(const std::string& symbol) override;

private:
    QuoteRows<MidLowFreqHqInfo> rows_;
};

// The factory's builder of data types 7 and 8.
MatchEngineSP buildFuturesMidLowSnapshotEngine(EngineBuildContext& context);

}  // namespace MatchingEnginePlugin
}  // namespace krv
