// What the per-symbol handlers of every asset class share: the engine's
// configuration and output tables, one reusable single-row buffer per output
// table, and the flush of buffered order-detail rows.
#pragma once

#include <string>
#include <vector>

#include "MESExtraType.h"
#include "krv/exceptions.h"
#include "krv/matching_engine.h"
#include "krv/mutex.h"

namespace krv {
namespace MatchingEnginePlugin {

// One buffered order-detail row of a stock or futures handler.
struct StockTradeDetail {
    long long orderId = 0;
    std::string symbol;
    int direction = 1;  // 1 buy, 2 sell
    long long sendTime = 0;
    double orderPrice = 0;
    long long orderQty = 0;
    long long tradeTime = 0;
    double tradePrice = 0;
    long long tradeQty = 0;
    int orderStatus = 0;
    long long sysReceiveTime = 0;
    long long userOrderId = 0;
    std::string message;
    long long openVolumeWithBetterPrice = NULL_LONG;
    long long openVolumeWithWorsePrice = NULL_LONG;
    long long openVolumeAtOrderPrice = NULL_LONG;
    long long priorOpenVolumeAtOrderPrice = NULL_LONG;
    int depthWithBetterPrice = NULL_INT;
    int tradeRole = 0;
    long long insertTime = 0;
    long long startMatchTime = 0;
    long long endMatchTime = 0;
    long long seqNum = 0;
};

class HandlerBase {
public:
    virtual ~HandlerBase();

    const std::string& getSymbol() const { return symbol; }

    std::string symbol;
    Config* config;
    ExtraType::MESExtraConfig* extraConfig;
    TableSP orderDetailsAndSnapshotOutput;
    TableSP orderDetailsOutput;
    TableSP snapshotOutput;
    TableSP reservedOutput;
    std::vector<ConstantSP> compositeRowBuffer;
    std::vector<ConstantSP> rowBuffer;
    std::vector<ConstantSP> snapshotRowBuffer;
    std::vector<std::string> openOrderColumnNames;
    std::vector<DATA_TYPE> openOrderColumnTypes;
    long long lastQuoteTime = 0;
    bool snapshotDirty = true;
    bool zeroLatency;
    long long startMatchTime = 0;
    long long endMatchTime = 0;
    long long localTimeOffset;

protected:
    // `crypto` picks the decimal open-order schema.
    HandlerBase(const std::string& symbol, Config* config, const OutputTableList& tables,
                ExtraType::MESExtraConfig& extraConfig, bool crypto);

    // Writes the buffered rows one append per row, in order, and empties the
    // buffer. When an append fails, the rows after the failing one stay
    // buffered for the next flush and the failure is raised.
    template <class Detail, class Fill>
    void flushRows(std::vector<Detail>& details, Fill fillRow) {
        if (details.empty()) return;
        std::vector<Detail> rows;
        rows.swap(details);
        for (size_t i = 0; i < rows.size(); ++i) {
            fillRow(rows[i]);
            appendRowOrKeep(rows, i, details);
        }
        // Hand the storage back, so that buffering the next rows allocates nothing.
        rows.clear();
        if (details.empty()) details.swap(rows);
    }

    // Clears what a refused order or cancel request reports: a cancel request
    // no quantity, no price and the buy side; an order nothing left open and,
    // a market order, no price.
    template <class Order>
    static void clearRefused(Order& order) {
        if (order.orderType == CANCEL_ORDER) {
            order.orderQty = 0;
            order.price = 0;
            order.isBuy = true;
            order.direction = 1;
        } else {
            order.remainQty = 0;
            if (order.orderType == 0) order.price = 0;
        }
    }

    // Writes a stock or futures row into rowBuffer.
    void writeStockRow(const StockTradeDetail& d);

    void setLongCell(int col, long long v);
    void setIntCell(int col, int v);
    void setDoubleCell(int col, double v);
    void setStringCell(int col, const std::string& v);
    // An unscaled decimal at the column's scale; the null decimal writes a null.
    void setDecimalCell(int col, int128 v);

private:
    // Appends rowBuffer; on failure moves rows after `i` back into `keep` and throws.
    template <class Detail>
    void appendRowOrKeep(std::vector<Detail>& rows, size_t i, std::vector<Detail>& keep) {
        std::string err;
        if (appendRowBuffer(err)) return;
        keep.insert(keep.begin(), std::make_move_iterator(rows.begin() + i + 1),
                    std::make_move_iterator(rows.end()));
        throw RuntimeException("append matchResult Table Fail for " + err);
    }
    bool appendRowBuffer(std::string& err);
};

}  // namespace MatchingEnginePlugin
}  // namespace krv
