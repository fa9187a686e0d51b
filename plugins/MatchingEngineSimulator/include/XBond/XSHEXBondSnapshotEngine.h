// The interbank bond snapshot engine (data type 3). It keeps one handler map
// per quote channel (indexed by SourceTypeExtra 0 to 3; the message paths use
// 1 to 3, limit prices reach all four) in the shared handler-map engine,
// reads quote rows into one reused quote record and order rows into order
// legs, and hands each to the handler of its channel and symbol. The bond backtest feeds quote records through
// insertMsg(symbol, record, channel).
#pragma once

#include <string>
#include <vector>

#include "HandlerMapEngine.h"
#include "MESUtil.h"
#include "SimulatorPlugin.h"
#include "XBond/XBondHandler.h"

namespace krv {
namespace MatchingEnginePlugin {

class XSHEXBondSnapshotEngine : public HandlerMapEngine<XSHEXBondSnapshotHandler, BOND_CHANNELS> {
public:
    XSHEXBondSnapshotEngine(EngineBuildContext& context, const XBondColumnMaps& maps);
    ~XSHEXBondSnapshotEngine() override;

    // Prices x100000; an upper limit of 0 means none. A band whose upper limit
    // is below its lower one is refused before any handler is made or changed;
    // an accepted band reaches the symbol's handler of every channel.
    void setLimitDataWithSymbol(const std::string& symbol, double upLimitPrice, double downLimitPrice) override;
    void handleQuote(const ConstantSP& msg) override;
    ConstantSP handleUserOrder(const ConstantSP& msg, bool returnOrderIds) override;
    // One order, two-sided quote or cancel request, as one user-order row.
    long long submit(const UserOrder& order) override;

    // The backtest's quote feed: no lock and no check; the caller serialises
    // its calls and passes a channel of 1 to 3.
    void insertMsg(const std::string& symbol, XBondSnapshotExtraInfo& quote, SourceTypeExtra sourceType);
    // Changes whenever handlers leave the engine: a caller that keeps handlers
    // (handlerOf) fetches them again when it differs from the value it saw.
    long long handlersEpoch() const { return handlerEpoch_; }
    // Hands one order leg or cancel request to its handler.
    void appendToHandles(XBondUserOrderExtraInfo& order, const std::string& symbol, SourceTypeExtra sourceType);

    // Where readQuoteMessage hands each row: its channel, its symbol and the
    // engine's quote record filled from it.
    using QuoteSink = void (*)(void* context, SourceTypeExtra channel, const std::string& symbol,
                               XBondSnapshotExtraInfo& quote);
    // Converts and checks a quote message, checks every row's trade lists,
    // then reads the rows in order into one reused record, handing each to
    // `sink`. The caller holds the engine lock.
    void readQuoteMessage(const ConstantSP& msg, QuoteSink sink, void* context);

    // The engine's exchange is exactly "CFFEX".
    const bool isCFFEX;
    const XBondSnapshotQuoteTableExtraIndex quoteTableIndex;
    const XBondUserOrderTableIndex userOrderTableIndex;
    const XBondExtraConfig xbondConfig;

protected:
    HandlerSP makeHandler(const std::string& symbol) override;

private:
    void readQuoteRows(const TableSP& table, QuoteSink sink, void* context);
    // Splits a row into its legs (or cancel request) in `order` and hands
    // them to their handlers; returns the row's order id. The caller holds
    // the engine lock.
    long long takeBondOrder(const UserOrder& row, XBondUserOrderExtraInfo& order);

    // The records every quote row and order row is read into.
    XBondSnapshotExtraInfo quoteRecord_;
    XBondUserOrderExtraInfo orderRecord_;
    UserOrder orderRow_;
    // The cursors and checks of the quote path, kept across messages for their storage.
    MESUtil::KRVVectorIter<KalvString*> symbols_, sources_;
    MESUtil::KRVVectorIter<long long> times_;
    std::vector<int> quoteColumns_;
    std::vector<DATA_CATEGORY> quoteCategories_;
    std::vector<bool> quoteArrays_;
    std::vector<int> yieldColumn_;
    std::vector<DATA_CATEGORY> yieldCategory_;
    std::vector<bool> yieldArray_;
    bool readingQuotes_ = false;
    // The cursor of user-order messages and whether one is being read.
    ResultSet orderRows_;
    bool readingOrders_ = false;
    // Level values of the row being read, reused across rows.
    std::vector<double> doubles_;
    std::vector<long long> longs_;
    std::vector<int> ints_;
};

// The factory's builder of data type 3.
MatchEngineSP buildXBondSnapshotEngine(EngineBuildContext& context);

}  // namespace MatchingEnginePlugin
}  // namespace krv
