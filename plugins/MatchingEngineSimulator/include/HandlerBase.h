// What the per-symbol handlers of every asset class share: the engine's
// configuration and output tables, one reusable single-row buffer per output
// table, and the flush of buffered order-detail rows.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "MESExtraType.h"
#include "OrderDetailsLayout.h"
#include "krv/exceptions.h"
#include "krv/matching_engine.h"
#include "krv/mutex.h"
#include "krv/table_lock.h"

namespace krv {
namespace MatchingEnginePlugin {

// Tells the statement running on the calling thread that it wrote the
// table of `lock` (null, a table only its session uses: nothing). An append
// under a lock that the thread held already is told only when that outer
// hold ends (see OutputsThenEngine), so each output write tells it as it is
// made.
void noteOutputWrite(const TableLock* lock) noexcept;

// One buffered order-detail row of a stock or futures handler.
struct StockTradeDetail {
    static constexpr bool CARRIES_PRIOR_OPEN_VOLUME = true;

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
    const OrderDetailsLayout& orderDetailsLayout() const { return *layout_; }

protected:
    // `crypto` picks the decimal open-order schema. Without a layout (a
    // handler built outside an engine) the handler computes its own.
    HandlerBase(const std::string& symbol, const std::string& exchange, Config* config, const OutputTableList& tables,
                ExtraType::MESExtraConfig& extraConfig, bool crypto, OrderDetailsLayoutSP layout);

    // The one-row buffer of the snapshot output, its four level columns of
    // `depth` values; only for handlers that write snapshot rows, and only
    // while the configuration asks for them.
    void makeSnapshotRowBuffer(int depth);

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
    // The latest trade time of the rows this handler has buffered since it
    // was made or reset.
    long long latestRowTime = 0;
    bool snapshotDirty = true;
    bool zeroLatency;
    long long startMatchTime = 0;
    long long endMatchTime = 0;
    long long localTimeOffset;
    OrderDetailsLayoutSP layout_;
    // The scale of the decimals the handler writes (crypto handlers).
    int decimalScale_ = 0;

    // Writes the buffered rows one append per row, in order, and empties the
    // buffer. When the table refuses a row, the rows after it stay buffered
    // for the next flush and the failure is raised; when the append throws
    // (its wait for the table refused or ended), it wrote nothing, and that
    // row stays buffered too. Without
    // `append`, fillRow alone takes each row (and may fail the same way).
    template <class Detail, class Fill>
    void flushRows(std::vector<Detail>& details, Fill fillRow, bool append = true) {
        if (details.empty()) return;
        std::vector<Detail> rows;
        rows.swap(details);
        for (size_t i = 0; i < rows.size(); ++i) {
            try {
                fillRow(rows[i]);
            } catch (...) {
                keepRowsAfter(rows, i, details);
                throw;
            }
            if (append) appendRowOrKeep(rows, i, details);
        }
        // Hand the storage back, so that buffering the next rows allocates nothing.
        rows.clear();
        if (details.empty()) details.swap(rows);
    }

    // Notes the trade time of a row being buffered.
    void noteRowTime(long long tradeTime) {
        if (tradeTime > latestRowTime) latestRowTime = tradeTime;
    }

    // The time a cancel request's rows carry: when it was handled, never
    // before it was sent, and never before a row the handler already wrote,
    // so that the rows stay in time order.
    long long cancelHandledAt(long long handledAt, long long sentAt) const {
        return std::max(std::max(handledAt, sentAt), latestRowTime);
    }

    // The engine's event sink, or null when rows go to the order-detail table.
    OrderEventSink* eventSink() const { return extraConfig->orderEventSink; }

    // Hands the buffered rows to the event sink as events (`toEvent(detail)`),
    // in order, and empties the buffer; `each(detail)` runs after a row's event. When the
    // sink fails, the rows after the failing one stay buffered for the next
    // flush and the failure is raised.
    template <class Detail, class ToEvent, class Each>
    void flushEvents(std::vector<Detail>& details, OrderEventSink& sink, ToEvent toEvent, Each each) {
        flushRows(details, [&](Detail& d) {
            sink.onOrderEvent(toEvent(d));
            each(d);
        }, false);
    }

    // The event of a stock or futures row.
    static OrderEvent eventOf(const StockTradeDetail& d) {
        OrderEvent e;
        e.kind = OrderEvent::kindOf(d.orderStatus);
        e.orderId = d.orderId;
        e.symbol = d.symbol;
        e.direction = d.direction;
        e.sendTime = d.sendTime;
        e.orderPrice = d.orderPrice;
        e.orderQty = d.orderQty;
        e.tradeTime = d.tradeTime;
        e.tradePrice = d.tradePrice;
        e.tradeQty = d.tradeQty;
        e.orderStatus = d.orderStatus;
        e.sysReceiveTime = d.sysReceiveTime;
        e.userOrderId = d.userOrderId;
        e.message = d.message;
        e.openVolumeWithBetterPrice = d.openVolumeWithBetterPrice;
        e.openVolumeWithWorsePrice = d.openVolumeWithWorsePrice;
        e.openVolumeAtOrderPrice = d.openVolumeAtOrderPrice;
        e.priorOpenVolumeAtOrderPrice = d.priorOpenVolumeAtOrderPrice;
        e.depthWithBetterPrice = d.depthWithBetterPrice;
        e.tradeRole = d.tradeRole;
        e.seqNum = d.seqNum;
        e.insertTime = d.insertTime;
        e.startMatchTime = d.startMatchTime;
        e.endMatchTime = d.endMatchTime;
        return e;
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

    // Writes one buffered row into rowBuffer, each field at its layout
    // position; fields the layout leaves out are skipped.
    template <class Detail>
    void writeRow(const Detail& d) {
        using L = OrderDetailsLayout;
        const OrderDetailsLayout& layout = *layout_;
        setCell(L::ORDER_ID, d.orderId);
        setCell(L::SYMBOL, d.symbol);
        setCell(L::DIRECTION, d.direction);
        setCell(L::SEND_TIME, d.sendTime);
        setCell(L::ORDER_PRICE, d.orderPrice);
        setCell(L::ORDER_QTY, d.orderQty);
        setCell(L::TRADE_TIME, d.tradeTime);
        setCell(L::TRADE_PRICE, d.tradePrice);
        setCell(L::TRADE_QTY, d.tradeQty);
        setCell(L::ORDER_STATUS, d.orderStatus);
        setCell(L::SYS_RECEIVE_TIME, d.sysReceiveTime);
        setCell(layout.position(L::USER_ORDER_ID), d.userOrderId);
        setCell(layout.position(L::MESSAGE), d.message);
        setCell(layout.position(L::OPEN_VOLUME_WITH_BETTER_PRICE), d.openVolumeWithBetterPrice);
        setCell(layout.position(L::OPEN_VOLUME_WITH_WORSE_PRICE), d.openVolumeWithWorsePrice);
        setCell(layout.position(L::OPEN_VOLUME_AT_ORDER_PRICE), d.openVolumeAtOrderPrice);
        if constexpr (Detail::CARRIES_PRIOR_OPEN_VOLUME)
            setCell(layout.position(L::PRIOR_OPEN_VOLUME_AT_ORDER_PRICE), d.priorOpenVolumeAtOrderPrice);
        else
            setNullCell(layout.position(L::PRIOR_OPEN_VOLUME_AT_ORDER_PRICE));
        setCell(layout.position(L::DEPTH_WITH_BETTER_PRICE), d.depthWithBetterPrice);
        setCell(layout.position(L::TRADE_ROLE), d.tradeRole);
        setCell(layout.position(L::SEQ_NUM), d.seqNum);
        setCell(layout.position(L::INSERT_TIME), d.insertTime);
        setCell(layout.position(L::START_MATCH_TIME), d.startMatchTime);
        setCell(layout.position(L::END_MATCH_TIME), d.endMatchTime);
    }

    // The one-row table of a composite order-detail entry, over exactly its
    // named columns: the eleven base columns of the record, and with
    // outputTimeInfo "InsertTime", "StartMatchTime", "EndMatchTime". Prices
    // and quantities keep the record's number kind (DOUBLE and LONG, or
    // DECIMAL128 at decimalScale_).
    template <class Price, class Qty>
    TableSP compositeDetailTable(long long orderId, const std::string& sym, int direction, long long sendTime,
                                 Price orderPrice, Qty orderQty, long long tradeTime, Price tradePrice, Qty tradeQty,
                                 int status, long long receiveTime, long long insertTime, long long startTime,
                                 long long endTime) const {
        std::vector<ConstantSP> cells = {
            compositeCell(DT_LONG, orderId),       compositeStringCell(sym),
            compositeIntCell(direction),           compositeCell(DT_TIMESTAMP, sendTime),
            compositeNumberCell(orderPrice),       compositeNumberCell(orderQty),
            compositeCell(DT_TIMESTAMP, tradeTime), compositeNumberCell(tradePrice),
            compositeNumberCell(tradeQty),         compositeIntCell(status),
            compositeCell(DT_NANOTIMESTAMP, receiveTime)};
        if (config->outputTimeInfo) {
            cells.push_back(compositeCell(DT_TIMESTAMP, insertTime));
            cells.push_back(compositeCell(DT_NANOTIMESTAMP, startTime));
            cells.push_back(compositeCell(DT_NANOTIMESTAMP, endTime));
        }
        return compositeTableOf(cells);
    }
    // The same over a record with the stock and crypto field names.
    template <class Detail>
    TableSP compositeDetailTable(const Detail& d) const {
        return compositeDetailTable(d.orderId, d.symbol, d.direction, d.sendTime, d.orderPrice, d.orderQty,
                                    d.tradeTime, d.tradePrice, d.tradeQty, d.orderStatus, d.sysReceiveTime,
                                    d.insertTime, d.startMatchTime, d.endMatchTime);
    }
    // Appends `row` to an output table under the table's lock, and tells the
    // running statement that it wrote (the operation holds the table already,
    // see OutputsThenEngine). False with `err` when the table refuses it.
    static bool appendToOutput(const TableSP& table, std::vector<ConstantSP>& row, std::string& err);
    // Appends one composite entry: `kind` (1 order details, 2 snapshot) and
    // the marshalled table.
    void fillCompositeTable(int kind, const TableSP& table);

    // Cell setters of rowBuffer, one per value type; the value's null writes
    // a null, and a column of -1 (not in the layout) is skipped.
    void setCell(int col, long long v);
    void setCell(int col, int v);
    void setCell(int col, double v);
    void setCell(int col, const std::string& v);
    // An unscaled decimal at the handler's decimalScale_, rescaled to the
    // column's scale; a value the column cannot hold is refused.
    void setCell(int col, int128 v);
    void setNullCell(int col);

private:
    // Appends rowBuffer; on failure moves the rows not written (after `i`,
    // or from `i` when the append threw) back into `keep` and throws.
    template <class Detail>
    void appendRowOrKeep(std::vector<Detail>& rows, size_t i, std::vector<Detail>& keep) {
        std::string err;
        bool appended;
        try {
            appended = appendRowBuffer(err);
        } catch (...) {
            keepRowsFrom(rows, i, keep);
            throw;
        }
        if (appended) return;
        keepRowsAfter(rows, i, keep);
        throw RuntimeException("append matchResult Table Fail for " + err);
    }
    template <class Detail>
    static void keepRowsAfter(std::vector<Detail>& rows, size_t i, std::vector<Detail>& keep) {
        keepRowsFrom(rows, i + 1, keep);
    }
    template <class Detail>
    static void keepRowsFrom(std::vector<Detail>& rows, size_t from, std::vector<Detail>& keep) {
        keep.insert(keep.begin(), std::make_move_iterator(rows.begin() + from), std::make_move_iterator(rows.end()));
    }
    bool appendRowBuffer(std::string& err);
    // One-element cells of a composite table; each value's null writes a null.
    static ConstantSP compositeCell(DATA_TYPE type, long long v);
    static ConstantSP compositeIntCell(int v);
    static ConstantSP compositeStringCell(const std::string& v);
    static ConstantSP compositeNumberCell(long long v) { return compositeCell(DT_LONG, v); }
    static ConstantSP compositeNumberCell(double v);
    ConstantSP compositeNumberCell(int128 v) const;
    // The table of the order-detail composite cells (11, or 14 with the time columns).
    static TableSP compositeTableOf(const std::vector<ConstantSP>& cells);
};

}  // namespace MatchingEnginePlugin
}  // namespace krv
