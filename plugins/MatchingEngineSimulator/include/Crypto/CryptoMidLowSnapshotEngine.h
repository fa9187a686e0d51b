// The crypto minute (data type 14) and day (data type 15) bar engine: it turns
// each bar row into a crypto bar record and each user-order row into an order,
// all values 128-bit decimals at the engine's scale, never rescaled, and hands
// them to the bar handler of the row's symbol, made on first use. The crypto
// backtest feeds bars and orders directly (updatePrice, submitOrder).
#pragma once

#include <string>
#include <vector>

#include "Crypto/CryptoMidLowSnapshotHandler.h"
#include "FuturesCryptoEngine.h"

namespace krv {
namespace MatchingEnginePlugin {

class CryptoMidLowSnapshotEngine : public FuturesCryptoEngine<CryptoMidLowSnapshotHandler> {
public:
    CryptoMidLowSnapshotEngine(EngineBuildContext& context, const CryptoMidLowFreqTableIndex& barIndex,
                               const CryptoUserOrderTableIndex& orderIndex, int scale);
    ~CryptoMidLowSnapshotEngine() override;

    void handleQuote(const ConstantSP& msg) override;
    ConstantSP handleUserOrder(const ConstantSP& msg, bool returnIds) override;
    // The doubles become decimals at the engine's scale (halves away from zero).
    void setLimitDataWithSymbol(const std::string& symbol, double up, double down) override;
    // Per-symbol limits from a table of DECIMAL128 limits at the engine's
    // scale; the factory's setLimitPrice calls it for this engine.
    using FuturesCryptoEngine::setDecimalLimitData;
    // The crypto backtest's order entry: no lock, no checks, the caller's id.
    using FuturesCryptoEngine::submitOrder;

    // Hands one order to the symbol's handler, made when missing; the caller holds the engine lock.
    void appendToHandles(CryptoUserOrderInfo& order, const std::string& symbol);
    // Hands one bar to the symbol's handler, made when missing. No lock, no
    // checks: the crypto backtest serialises its calls.
    void updatePrice(const std::string& symbol, CryptoMidFreqHqInfo& bar);

protected:
    HandlerSP makeHandler(const std::string& symbol) override;

private:
    CryptoMidLowFreqTableIndex barColumns_;
    CryptoUserOrderTableIndex orderColumns_;
    QuoteRows<CryptoMidFreqHqInfo> rows_;
};

// The factory's builder of data types 14 and 15.
MatchEngineSP buildCryptoMidLowSnapshotEngine(EngineBuildContext& context);

}  // namespace MatchingEnginePlugin
}  // namespace krv
