// The stock snapshot engines of the Shenzhen (XSHEStockSnapshotEngine) and
// Shanghai (XSHGStockSnapshotEngine) exchanges. An engine reads each
// snapshot row into a snapshot record through cursors it keeps across
// messages, and hands it to the snapshot handler of the row's symbol, made
// on first use. The two engines differ only in their handler and messages,
// gathered in StockSnapshotEngine::Kind.
#pragma once

#include <string>

#include "HandlerMapEngine.h"
#include "MESUtil.h"
#include "Stock/StockSnapshotHandler.h"
#include "Stock/XSHEStockSnapshotHandler.h"
#include "Stock/XSHGStockSnapshotHandler.h"

namespace krv {
namespace MatchingEnginePlugin {

class StockSnapshotEngine : public HandlerMapEngine<StockSnapshotHandler> {
public:
    struct Kind {
        bool shanghai;
        const char* badQuoteSymbols;
        const char* badUserOrderSymbols;
    };

    ~StockSnapshotEngine() override;

    void handleQuote(const ConstantSP& msg) override;

protected:
    StockSnapshotEngine(const Kind& kind, EngineBuildContext& context);
    HandlerSP makeHandler(const std::string& symbol) override;

private:
    const Kind& kind_;
    MESUtil::KRVVectorIter<KalvString*> symbol_;
    MESUtil::KRVVectorIter<long long> time_, totalBidQty_, totalOfferQty_;
    MESUtil::KRVVectorIter<double> lastPrice_, upLimitPrice_, downLimitPrice_;
    MESUtil::KRVArrayVectorIter<double> bidPrice_, offerPrice_, tradePrice_;
    MESUtil::KRVArrayVectorIter<long long> bidQty_, offerQty_, tradeQty_;
    // The record every row is read into; its trade vectors keep their storage.
    ExtraType::HqSnapshotInfo record_;
    bool readingQuotes_ = false;
};

class XSHEStockSnapshotEngine : public StockSnapshotEngine {
public:
    explicit XSHEStockSnapshotEngine(EngineBuildContext& context);
};

class XSHGStockSnapshotEngine : public StockSnapshotEngine {
public:
    explicit XSHGStockSnapshotEngine(EngineBuildContext& context);
};

// The factory's builder of data type 1: Shanghai for "XSHG", Shenzhen otherwise.
MatchEngineSP buildStockSnapshotEngine(EngineBuildContext& context);

}  // namespace MatchingEnginePlugin
}  // namespace krv
