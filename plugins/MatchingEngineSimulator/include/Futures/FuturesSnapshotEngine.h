// The futures snapshot engine (data type 6): it reads each snapshot row into
// a snapshot record through cursors kept across messages, and each user-order
// row into an order, and hands them to the snapshot handler of the row's
// symbol, made on first use. Prices are scaled by the exchange kind's price
// scale. The futures and options backtests feed records directly through
// insertMsg; orders come as rows or through submit, like every engine's.
#pragma once

#include <string>
#include <vector>

#include "Futures/FuturesEngine.h"
#include "Futures/FuturesSnapshotHandler.h"
#include "MESUtil.h"

namespace krv {
namespace MatchingEnginePlugin {

class FuturesSnapshotEngine : public FuturesEngine<FuturesSnapshotHandler> {
public:
    explicit FuturesSnapshotEngine(EngineBuildContext& context);
    ~FuturesSnapshotEngine() override;

    void handleQuote(const ConstantSP& msg) override;
    ConstantSP handleUserOrder(const ConstantSP& msg, bool returnIds) override;

    // Hands a complete record (prices scaled, depths set) to the symbol's
    // handler, made when missing. No lock, no checks: the backtests
    // serialise their calls.
    void insertMsg(const std::string& symbol, ExtraType::FuturesSnapshotInfo& quote);



protected:
    HandlerSP makeHandler(const std::string& symbol) override;

private:
    MESUtil::KRVVectorIter<KalvString*> symbol_;
    MESUtil::KRVVectorIter<long long> time_, totalBidQty_, totalOfferQty_;
    MESUtil::KRVVectorIter<double> lastPrice_, highPrice_, lowPrice_, upLimitPrice_, downLimitPrice_;
    MESUtil::KRVArrayVectorIter<double> bidPrice_, offerPrice_;
    MESUtil::KRVArrayVectorIter<long long> bidQty_, offerQty_;
    // The column checks of a quote table, built once.
    std::vector<int> levelColumns_, scalarColumns_, lastPriceColumn_;
    // The record every row is read into.
    ExtraType::FuturesSnapshotInfo record_;
};

// The factory's builder of data type 6.
MatchEngineSP buildFuturesSnapshotEngine(EngineBuildContext& context);

}  // namespace MatchingEnginePlugin
}  // namespace krv
