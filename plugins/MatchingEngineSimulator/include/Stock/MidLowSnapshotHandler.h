// The per-symbol handler of the stock minute (data type 4) and day (data type
// 5) bar engine. A bar carries no book: an order fills against the bar's
// volume at the order's own limit price, or a market order at a price taken
// from the bar. Minute orders wait for the first bar after their time and
// then rest; day orders fill at most once, against one bar, and never rest.
// The matching is the bar core shared with the futures and crypto bar
// handlers, with the stock rules: the stock validity checks, board rounding
// and the orderBookMatchingRatio share of a bar's volume. The stock backtests
// build and feed these handlers directly too.
#pragma once

#include <string>
#include <unordered_set>

#include "BarMatchingCore.h"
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
    friend struct BarMatchingCore<MidLowSnapshotHandler>;
    using Core = BarMatchingCore<MidLowSnapshotHandler>;
    // ---- what the bar core reads of a stock handler ----
    using Order = UserOrderInfo;
    using Bar = MidLowFreqHqInfo;
    using Price = PriceX1000;
    using Qty = long long;
    using Remain = OrderRemainInfo;
    static constexpr Price MARKET_BUY = LLONG_MAX;
    static long long& dueTime(Order& o) { return o.effectiveTime; }
    static long long dueTime(const Order& o) { return o.effectiveTime; }
    static long long& quoteTimeAtEntry(Order& o) { return o.insertQuoteTime; }
    static Price& reportedPrice(Order& o) { return o.origPrice; }
    static long long& barTime(Bar& b) { return b.tradeTime; }
    static long long barTime(const Bar& b) { return b.tradeTime; }
    long long clockNow() const;
    std::string rejectReason(const Order& order) const { return isValidUserOrder(order); }
    // The orderBookMatchingRatio share of the bar's volume, in the board's lots.
    Qty fillFor(const Bar& bar, const Order& order) const;
    void acknowledge(Order& order, long long time) { outputEntrustInfo(order, time, 0, false); }
    void reject(Order& order, long long time, int status, const std::string& reason) {
        rejectOrder(order, time, status, reason);
    }
    void cancelRequest(Order& request, long long time) { cancelUserOrder(request, time, false); }
    void row(const Order& order, long long time, Price price, Qty qty, int status) {
        fillMatchResultTable(symbol, order, time, fromPriceX1000(price), qty, status, 0, "", true);
    }
    void beforeBar(const Bar&) {}
    void afterReset() {}

    MidLowFreqHqInfo currentBar;
    MidLowFreqHqInfo previousBar;
    bool dayMode;
    // Minute orders without a fill row yet (trade roles); kept only with outputTradeRole.
    std::unordered_set<long long> freshOrderIds;
};

}  // namespace MatchingEnginePlugin
}  // namespace krv
