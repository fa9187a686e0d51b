// The per-symbol handler of the stock minute (data type 4) and day (data
// type 5) bar engine. A bar carries no book: an order fills against the
// bar's volume at the order's own limit price, or a market order at a price
// taken from the bar. Minute orders wait for the first bar after their time
// and then rest; day orders fill at most once, against one bar, and never
// rest. The stock backtests build and feed these handlers directly too.
#pragma once

#include <string>
#include <unordered_set>

#include "QuoteRecords.h"
#include "Stock/StockHandler.h"

namespace krv {
namespace MatchingEnginePlugin {

class MidLowSnapshotHandler : public StockHandler {
public:
    MidLowSnapshotHandler(const std::string& symbol, const std::string& exchange, Config* config,
                          const OutputTableList& tables, ExtraType::MESExtraConfig& extraConfig,
                          OrderDetailsLayoutSP layout = nullptr);
    ~MidLowSnapshotHandler() override;

    // Takes the symbol's next bar: waiting orders come due against the bar
    // before it (minute) or this one (day), then resting minute orders are
    // matched against it. Rows are written before the call returns.
    void insertQuote(MidLowFreqHqInfo& bar);
    // One new order or cancel request; its rows are written before the call returns.
    void insertUserOrder(UserOrderInfo& order);
    ConstantSP getOpenOrders();
    // Back to the start state; with cancelOpen every open order gets a
    // cancellation row first.
    void reset(bool cancelOpen);

protected:
    void fillMatchResultTable(const std::string& symbol, const UserOrderInfo& order, long long time, double tradePrice,
                              long long tradeQty, int status, long long priorQty, const std::string& message,
                              bool withPosition) override;

private:
    long long clockNow() const;
    void insertUserOrderInternal(UserOrderInfo& order);
    // Checks the order, then fills it against the bar at matchPrice as far
    // as the bar's volume allows.
    void matchUserOrder(const MidLowFreqHqInfo& bar, UserOrderInfo& order, PriceX1000 matchPrice, long long time);
    void handleMinuteMarketUserOrder(const MidLowFreqHqInfo& bar, UserOrderInfo& order, long long time,
                                     long long quoteTime);
    void handleDayUserOrder(const MidLowFreqHqInfo& bar, UserOrderInfo& order, long long time);
    void matchUnhandledOrders(long long time);
    void matchRemainedOrders(long long time);
    void matchRemainedOrders(OrderMap& orders, long long time);
    void rest(const UserOrderInfo& order);

    MidLowFreqHqInfo currentBar;
    MidLowFreqHqInfo previousBar;
    bool dayMode;
    // Minute orders without a fill row yet (trade roles); kept only with outputTradeRole.
    std::unordered_set<long long> freshOrderIds;
};

}  // namespace MatchingEnginePlugin
}  // namespace krv
