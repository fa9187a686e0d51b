// The base of every per-symbol stock handler (tick, snapshot and bar): resting
// and pending user orders, the price band, board rules, the validity check of
// new orders, cancellation with its no-cancel windows, and the order-detail
// rows that wait to be written.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "HandlerBase.h"
#include "RestingOrders.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "krv/vector.h"

namespace krv {
namespace MatchingEnginePlugin {

class StockHandler : public HandlerBase {
public:
    using UserOrderInfo = ExtraType::UserOrderInfo;
    // Orders wait for their bar or quote in lists of pooled nodes.
    using Orders = RestingOrders<UserOrderInfo, OrderRemainInfo, ExtraType::UserOrderCmp, PriceX1000, StockTradeDetail,
                                 std::list<UserOrderInfo, PooledNodeAllocator<UserOrderInfo>>>;
    using OrderMap = Orders::OrderMap;

    StockHandler(const std::string& symbol, const std::string& exchange, Config* config,
                 const OutputTableList& tables, ExtraType::MESExtraConfig& extraConfig,
                 OrderDetailsLayoutSP layout = nullptr);
    ~StockHandler() override;

    // Sets the symbol's price band; an upper limit of 0 means none.
    // Throws when the upper limit is below the lower one, leaving the band as it was.
    void setPriceBand(PriceX1000 upLimitPrice, PriceX1000 downLimitPrice);
    // Writes the buffered rows to orderDetailsOutput and empties the buffer.
    void outTradeDetail();

protected:
    // Appends one row for the order to the buffered rows. `withPosition`
    // says whether the queue-position fields are computed or left null.
    virtual void fillMatchResultTable(const std::string& symbol, const UserOrderInfo& order, long long time,
                                      double tradePrice, long long tradeQty, int status, long long priorQty,
                                      const std::string& message, bool withPosition) = 0;

    // The open-order table: resting buys and resting sells in priority
    // order, then waiting orders in arrival order. With queue positions,
    // position(order, remain, out) fills them for a resting order and
    // returns false to leave them null; a prior volume of NULL_LONG is null.
    template <class Position>
    ConstantSP openOrderTable(Position position) const {
        const INDEX n = static_cast<INDEX>(orders_.buyOrders.size() + orders_.sellOrders.size() +
                                           orders_.pendingOrders.size());
        if (n == 0) return Util::createTable(openOrderColumnNames, openOrderColumnTypes, 0, 1);
        const bool withPosition = config->outputQueuePosition != 0;
        std::vector<ConstantSP> cols;
        for (size_t i = 0; i < openOrderColumnTypes.size(); ++i)
            cols.push_back(Util::createVector(openOrderColumnTypes[i], n));
        std::vector<Vector*> c;
        for (auto& col : cols) c.push_back(static_cast<Vector*>(col.get()));
        c[2]->fill(0, n, ConstantSP(new String(symbol)));
        INDEX row = 0;
        auto put = [&](const UserOrderInfo& o, const OrderRemainInfo* remain) {
            c[0]->setLong(row, o.orderId);
            c[1]->setLong(row, o.orderTime);
            c[3]->setDouble(row, fromPriceX1000(o.origPrice));
            c[4]->setLong(row, o.orderQty);
            c[5]->setLong(row, remain ? remain->remainQty : o.remainQty);
            c[6]->setInt(row, o.isBuy ? 1 : 2);
            c[7]->setBool(row, remain != nullptr);
            if (withPosition) {
                OrderLastPosition p;
                if (remain != nullptr && position(o, *remain, p)) {
                    c[8]->setLong(row, p.openVolumeWithBetterPrice);
                    c[9]->setLong(row, p.openVolumeWithWorsePrice);
                    c[10]->setLong(row, p.openVolumeAtOrderPrice);
                    if (p.priorOpenVolumeAtOrderPrice == NULL_LONG)
                        c[11]->setNull(row);
                    else
                        c[11]->setLong(row, p.priorOpenVolumeAtOrderPrice);
                    c[12]->setInt(row, p.depthWithBetterPrice);
                } else {
                    for (int k = 8; k <= 12; ++k) c[k]->setNull(row);
                }
                if (remain == nullptr && lastQuoteTime == 0)
                    c[13]->setNull(row);
                else
                    c[13]->setLong(row, lastQuoteTime);
            }
            ++row;
        };
        for (auto& kv : orders_.buyOrders) put(kv.first, &kv.second);
        for (auto& kv : orders_.sellOrders) put(kv.first, &kv.second);
        for (const UserOrderInfo& o : orders_.pendingOrders) put(o, nullptr);
        return Util::createTable(openOrderColumnNames, cols);
    }

    // "" when the order passes, else the reason.
    std::string isValidUserOrder(const UserOrderInfo& order) const;
    // Why a new order (not a cancel request) cannot be taken at all, checked
    // as it arrives, before it may wait or rest: a direction that is neither
    // buy nor sell, or a kind that uses its own price without a positive one
    // (the market kinds 0 to 4 carry none). Null when it can.
    const char* intakeRefusal(const UserOrderInfo& order) const;
    void rejectOrder(UserOrderInfo& order, long long time, int status, const std::string& reason);
    // The acknowledgement row, at most once per order.
    void outputEntrustInfo(UserOrderInfo& order, long long time, long long priorQty, bool withPosition);
    void cancelRemainQty(UserOrderInfo& order, long long time, long long priorQty, bool withPosition);
    // Handles a cancel request at `handledAt`; its rows carry cancelHandledAt's time.
    void cancelUserOrder(UserOrderInfo& request, long long handledAt, bool allowPending);

    using PendingIter = Orders::OrderList::iterator;
    // A cancel may withdraw the parked order at pos; pos then moves to the entry after it.
    void cancelKeepingPosition(UserOrderInfo& cancel, long long time, PendingIter& pos);
    // Logs a refused order or cancel, then appends the order's row with the
    // fields every stock handler fills alike; the caller fills the queue
    // position and trade-role columns.
    StockTradeDetail& appendDetailRow(const std::string& symbol, const UserOrderInfo& order, long long tradeTime,
                                      double tradePrice, long long tradeQty, int status, const std::string& message);
    // Whether the order `orderId` rests or waits here.
    bool isOpen(long long orderId) const;
    // Applies every waiting cancel request at `time`, in arrival order (its
    // order's remainder cancelled, a waiting one included, or the request
    // refused), and empties the list.
    void answerWaitingCancels(long long time);
    // Refuses every waiting order at `time` with `reason` (acknowledged first
    // where acknowledgements are written), and empties the list.
    void refuseWaitingOrders(long long time, const char* reason);
    // At the 15:00 quote in mutual-trigger mode: waiting cancels are refused,
    // waiting market orders refused, waiting limit orders checked and rested.
    void releaseWaitingOrdersAtMutualTriggerClose(long long time);

    Orders orders_;
    bool quoteApplied = false;
    int boardType = 0;     // 0 ordinary, 1 XSHG "68", 2 XSHG "11" / XSHE "12"
    int exchangeCode = 2;  // 0 XSHG, 2 others
    bool isDayBar;
    bool inUserOrderInsert = false;
    // Message strings of written detail rows, reused by later rows.
    std::vector<std::string> spareMessages_;
};

}  // namespace MatchingEnginePlugin
}  // namespace krv
