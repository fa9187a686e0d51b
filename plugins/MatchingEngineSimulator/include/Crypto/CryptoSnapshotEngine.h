// The crypto snapshot engine (data type 13): it reads quote rows in blocks of
// up to 1024 into crypto snapshot records and user-order rows into orders, all
// values 128-bit decimals at the engine's scale, never rescaled, and hands
// them to the snapshot handler of the row's symbol, made on first use. The
// crypto backtest feeds records and orders directly (updatePrice, submitOrder).
#pragma once

#include <string>
#include <vector>

#include "Crypto/CryptoSnapshotHandler.h"
#include "FuturesCryptoEngine.h"
#include "MESUtil.h"

namespace krv {
namespace MatchingEnginePlugin {

class CryptoSnapshotEngine : public FuturesCryptoEngine<CryptoSnapshotHandler> {
public:
    static constexpr int MAX_LEVELS = 1024;

    CryptoSnapshotEngine(EngineBuildContext& context, const CryptoSnapshotQuoteTableIndex& quoteIndex,
                         const CryptoUserOrderTableIndex& orderIndex, int scale);
    ~CryptoSnapshotEngine() override;

    void handleQuote(const ConstantSP& msg) override;
    ConstantSP handleUserOrder(const ConstantSP& msg, bool returnIds) override;
    // The doubles become decimals at the engine's scale (halves away from zero).
    void setLimitDataWithSymbol(const std::string& symbol, double up, double down) override;
    // Per-symbol limits from a table of DECIMAL128 limits at the engine's
    // scale; the factory's setLimitPrice calls it for this engine.
    using FuturesCryptoEngine::setDecimalLimitData;
    // The crypto backtest's order entry: no lock, no checks, the caller's id.
    using FuturesCryptoEngine::submitOrder;

    // Hands a complete record to the symbol's handler, made when missing. No
    // lock, no checks: the crypto backtest serialises its calls.
    void updatePrice(const std::string& symbol, CryptoSnapshotInfoExtra& quote);

protected:
    HandlerSP makeHandler(const std::string& symbol) override;

private:
    TableSP getCryptoTableForUserOrder(const ConstantSP& msg);

    CryptoSnapshotQuoteTableIndex quoteColumns_;
    CryptoUserOrderTableIndex orderColumns_;
    // The column checks of a quote table, built once.
    std::vector<int> levelColumns_, scalarColumns_, lastPriceColumn_;
    MESUtil::KRVVectorIter<KalvString*> symbol_;
    // The record every row is read into; its vectors keep their storage.
    CryptoSnapshotInfoExtra record_;
};

// The factory's builder of data type 13.
MatchEngineSP buildCryptoSnapshotEngine(EngineBuildContext& context);

// Hands a decimal limit table to a crypto engine's setDecimalLimitData
// (the setter the factory's setLimitPrice calls for crypto engines).
void setCryptoDecimalLimits(MatchEngine& engine, const TableSP& table);

// The conversion of a double limit to a decimal at `scale`, halves away from
// zero; a null double is 0 (no limit).
ScaledDecimal decimalLimit(double value, int scale);

}  // namespace MatchingEnginePlugin
}  // namespace krv
