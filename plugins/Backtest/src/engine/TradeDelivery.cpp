// What the engine hands back for an order: the trade-detail rows of fills,
// of orders it fills or rejects itself and of orders open at the day end; then
// the onOrder and onTrade callbacks and the whole-order fills a kind executes
// itself.

#include "engine/EngineBase.h"

#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "core/AccountPolicy.h"
#include "core/SymbolRules.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "orders/OpenOrderRows.h"
#include "orders/TradeFees.h"
#include "util/TableHelpers.h"

// ==========================================================================
// The trade details of an engine's orders: rows of the matching engine's
// fills rewritten for the user, rows of orders the engine fills or rejects itself,
// the day-end rows of orders still open; and the minimum fee of stock accounts.

namespace krv {
namespace BacktestPlugin {

namespace {

// The algorithm-order type the trade details show: 8 for a bilateral leg.
int shownAlgoType(const GeneralOrderInfo& order) {
    return toCode(order.motherAlgoType == AlgoType::BILATERAL ? AlgoType::BILATERAL : order.algoType);
}

// True when `value` is a scalar or a one-element vector of the column's
// type (decimals of the column's scale too).
bool fitsColumn(const ConstantSP& value, const Constant& column) {
    const DATA_TYPE type = column.getType();
    if (value.isNull() || !(value->isScalar() || (value->isVector() && value->size() == 1)) ||
        value->getType() != type)
        return false;
    return Util::getCategory(type) != DENARY || value->getExtraParamForType() == column.getExtraParamForType();
}

// Appends one cell that fitsColumn accepted; a STRING scalar or one-element
// STRING vector goes in as its text, without the general append's copy of it.
bool appendCell(Vector& column, const ConstantSP& cell) {
    const Constant& value = *cell;
    if (column.getType() == DT_STRING) {
        if (typeid(value) == typeid(String) && value.isScalar()) {
            const std::string_view text(value.getStringRef());
            return column.appendString(&text, 1);
        }
        std::string_view text;
        if (value.isVector() && value.getType() == DT_STRING && value.size() == 1 &&
            static_cast<const Vector&>(value).getStringView(0, 1, &text))
            return column.appendString(&text, 1);
    }
    return column.append(cell);
}

// The typed appends of one cell of the column's own type, a scalar or a
// one-element vector: its storage unit goes in as it is, the unit's null
// included, as the general append writes it.
template <class T>
bool appendUnit(Vector& column, const ConstantSP& cell) {
    const Constant& value = *cell;
    const bool scalar = value.isScalar();
    T unit;
    if constexpr (std::is_same_v<T, int>) {
        unit = scalar ? value.getInt() : value.getInt(0);
        return column.appendInt(&unit, 1);
    } else if constexpr (std::is_same_v<T, long long>) {
        unit = scalar ? value.getLong() : value.getLong(0);
        return column.appendLong(&unit, 1);
    } else {
        unit = scalar ? value.getDouble() : value.getDouble(0);
        return column.appendDouble(&unit, 1);
    }
}

bool appendText(Vector& column, const ConstantSP& cell) { return appendCell(column, cell); }

using Append = bool (*)(Vector& column, const ConstantSP& cell);

// The typed append for a column of `type`, through its storage unit; null
// for the types that take the general append (decimals keep their scale
// check, symbols their base).
Append typedAppend(DATA_TYPE type) {
    if (type == DT_SYMBOL || typeCategory(type) == DENARY) return nullptr;
    return visitRawType(type, [type](auto tag) -> Append {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_same_v<T, int> || std::is_same_v<T, long long> || std::is_same_v<T, double>)
            return &appendUnit<T>;
        else if constexpr (std::is_same_v<T, KalvString>)
            return type == DT_STRING ? &appendText : nullptr;
        else
            return nullptr;
    });
}

// Appends the row to the columns of `details` directly, each cell by its
// column's typed append, without the conversions of a general table append;
// false, adding nothing, when the table takes the general append only (not
// a basic table, one with a lock, another width, or a cell that does not
// fit its column). The columns are looked up for this row: the table is the
// user's too and may have changed since the last one. `columns` is storage
// for the lookup, left empty.
bool appendDirect(const TableSP& details, const std::vector<ConstantSP>& row, std::vector<ConstantSP>& columns) {
    // The columns' appends are chosen once, in the check (wider rows, rare,
    // take the general append).
    constexpr INDEX MAX_DIRECT = 64;
    Append appends[MAX_DIRECT];
    const INDEX width = static_cast<INDEX>(row.size());
    if (width > MAX_DIRECT || details->columns() != width || details->getTableType() != BASICTBL ||
        details->getLock() != nullptr)
        return false;
    for (INDEX c = 0; c < width; ++c) {
        columns.push_back(details->getColumn(c));
        const ConstantSP& value = row[c];
        const Constant& column = *columns.back();
        if (!column.isVector()) return false;
        appends[c] = typedAppend(column.getType());
        const bool fits = appends[c] != nullptr
                              ? !value.isNull() && value->getType() == column.getType() &&
                                    (value->isScalar() || (value->isVector() && value->size() == 1))
                              : fitsColumn(value, column);
        if (!fits) return false;
    }
    INDEX c = 0;
    for (; c < width; ++c) {
        Vector& column = static_cast<Vector&>(*columns[c]);
        const Append append = appends[c];
        if (!(append != nullptr ? append(column, row[c]) : appendCell(column, row[c]))) break;
    }
    if (c == width) return true;
    // A refused value adds nothing: the columns already done lose their value.
    for (INDEX k = 0; k < c; ++k) {
        Vector& column = static_cast<Vector&>(*columns[k]);
        column.resize(column.size() - 1);
    }
    return false;
}

// Appends the row to the engine's trade details and to the user's real-time
// table; a row at a time is the common case and goes to the columns directly.
void appendTradeDetailRow(BacktestEngine& engine, std::vector<ConstantSP>& row) {
    const TableSP& details = engine.ledger().tradeDetails();
    if (!appendDirect(details, row, *engine.ledger().detailColumnScratch().lend())) appendTableCols(details, row);
    // The account's text is made only for a real-time table to take it.
    const ConstantSP& realTime = engine.ledger().realTimeTables().tradeDetails;
    if (realTime.isNull()) return;
    const BacktestConfig& config = engine.config();
    appendRealtimeCols(realTime, row, config.isMultiAssetAccount, getAccountString(config.strategy, true, false));
}

// Whether a row goes to the engine's waiting rows: not while a real-time
// table takes each row as it is written.
bool rowsWait(BacktestEngine& engine) { return engine.ledger().realTimeTables().tradeDetails.isNull(); }

// A row the waiting rows took: outside a run it goes to the table at once,
// as nothing else would hand it over before the caller reads the table; a
// long run hands its rows over in batches, which keeps the stores small.
void rowTaken(BacktestEngine& engine) {
    constexpr size_t BATCH_ROWS = 4096;
    if (!engine.isRunning() || engine.ledger().detailRows().rows() >= BATCH_ROWS) engine.ledger().flushDetailRows();
}

}  // namespace

void BacktestEngine::updateTradeData(const Fill& fill, GeneralOrderInfo& order, long long& seqNum,
                                     long long& tradeSeqNum) {
    // The trade-details row: the fill's order-detail columns with the
    // order's id, direction and label (and sequence number) in place of the
    // matching engine's, then the columns the configuration adds.
    const OrderStatus status = fill.orderStatus;
    const bool twoSided = accountRules(config_).twoSidedOrders();
    // A bilateral quote's row names the side of the fill.
    const int direction =
        toCode(twoSided && bondSide(order.direction) == BondSide::TWO_SIDED ? fill.direction : order.direction);
    const FillColumns columns = fillColumns();
    const int seqColumn = orders().seqNumColumn();
    const bool withSeqNum = config_.outputSeqNum && seqColumn >= 0 && seqColumn < columns.width();
    if (withSeqNum) {
        seqNum = orders().nextSeqNum()++;
        order.seqNum = seqNum;
    }
    if (config_.outputTradeSeqNum) {
        if (status == OrderStatus::PARTIAL || status == OrderStatus::FILLED) {
            tradeSeqNum = orders().nextTradeSeqNum()++;
            order.tradeSeqNum = tradeSeqNum;
        } else {
            tradeSeqNum = NULL_LONG;
        }
    }
    // The fill's own sequence number, or the order's where the details number rows.
    const long long shownSeqNum = withSeqNum ? seqNum : fill.seqNum;
    if (rowsWait(*this)) {
        // Each value with the type of its order-detail column: a column of
        // another type refuses the row (which then takes the general append).
        TradeDetailRows& rows = ledger().detailRows();
        rows.begin();
        rows.putLong(order.orderId, DT_LONG);
        rows.putString(fill.symbol, DT_STRING);
        rows.putInt(direction, DT_INT);
        rows.putLong(fill.sendTime, DT_TIMESTAMP);
        rows.putDouble(fill.orderPrice, DT_DOUBLE);
        rows.putLong(fill.orderQty, DT_LONG);
        rows.putLong(fill.tradeTime, DT_TIMESTAMP);
        rows.putDouble(fill.tradePrice, DT_DOUBLE);
        rows.putLong(fill.tradeQty, DT_LONG);
        rows.putInt(toCode(status), DT_INT);
        rows.putString(order.label);
        if (columns.yield) rows.putDouble(fill.yield, DT_DOUBLE);
        if (columns.quoteParty) rows.putString(fill.quoteParty, DT_STRING);
        if (columns.message) rows.putString(fill.message, DT_STRING);
        if (columns.queue) {
            rows.putLong(fill.openVolumeWithBetterPrice, DT_LONG);
            rows.putLong(fill.openVolumeWithWorsePrice, DT_LONG);
            rows.putLong(fill.openVolumeAtOrderPrice, DT_LONG);
            rows.putLong(fill.priorOpenVolumeAtOrderPrice, DT_LONG);
            rows.putInt(fill.depthWithBetterPrice, DT_INT);
        }
        if (columns.seqNum) rows.putLong(shownSeqNum, DT_LONG);
        if (config_.outputTradeSeqNum) rows.putLong(tradeSeqNum, DT_LONG);
        if (config_.enableAlgoOrder) {
            rows.putInt(shownAlgoType(order), DT_INT);
            rows.putLong(order.motherOrderId, DT_LONG);
            rows.putInt(order.timeInForce, DT_INT);
            rows.putLong(order.expireTime, DT_TIMESTAMP);
        }
        if (rows.commit()) {
            rowTaken(*this);
            return;
        }
    }
    // A layout the waiting rows do not take, or a real-time table: the row
    // as cells, then the general append. A row written from a callback of
    // this one (a real-time table's subscriber) builds in storage of its own.
    auto lease = ledger().tradeDetailScratch().lend();
    std::vector<ConstantSP>& detail = *lease;
    detail.clear();
    detail.push_back(new Long(order.orderId));
    detail.push_back(new String(fill.symbol));
    detail.push_back(new Int(direction));
    detail.push_back(new Timestamp(fill.sendTime));
    detail.push_back(new Double(fill.orderPrice));
    detail.push_back(new Long(fill.orderQty));
    detail.push_back(new Timestamp(fill.tradeTime));
    detail.push_back(new Double(fill.tradePrice));
    detail.push_back(new Long(fill.tradeQty));
    detail.push_back(new Int(toCode(status)));
    detail.push_back(new String(order.label));
    if (columns.yield) detail.push_back(new Double(fill.yield));
    if (columns.quoteParty) detail.push_back(new String(fill.quoteParty));
    if (columns.message) detail.push_back(new String(fill.message));
    if (columns.queue) {
        detail.push_back(new Long(fill.openVolumeWithBetterPrice));
        detail.push_back(new Long(fill.openVolumeWithWorsePrice));
        detail.push_back(new Long(fill.openVolumeAtOrderPrice));
        detail.push_back(new Long(fill.priorOpenVolumeAtOrderPrice));
        detail.push_back(new Int(fill.depthWithBetterPrice));
    }
    if (columns.seqNum) detail.push_back(new Long(shownSeqNum));
    if (config_.outputTradeSeqNum) detail.push_back(new Long(tradeSeqNum));
    if (config_.enableAlgoOrder) {
        detail.push_back(new Int(shownAlgoType(order)));
        detail.push_back(new Long(order.motherOrderId));
        detail.push_back(new Int(order.timeInForce));
        detail.push_back(new Timestamp(order.expireTime));
    }
    appendTradeDetailRow(*this, detail);
}

void BacktestEngine::fillPriceTradeOrRejectTradeDetail(GeneralOrderInfo& order, bool isReject, long long& seqNum,
                                                       long long& tradeSeqNum, double tradePrice,
                                                       const std::string& info, BondBilateralOrder leg) {
    const AccountRules& accountRow = accountRules(config_);
    const bool bond = accountRow.twoSidedOrders();
    double orderPrice = bond ? order.bidPrice + order.askPrice : order.price;
    long long orderQty = bond ? order.bidQty + order.askQty : order.qty;
    int direction = toCode(order.direction);
    if (isReject) {
        order.status = OrderStatus::REJECTED;
        if (bond && bondSide(order.direction) == BondSide::TWO_SIDED) {
            direction = leg.direction;
            orderPrice = leg.price;
            orderQty = leg.qty;
        }
    }
    if (config_.outputSeqNum) {
        seqNum = orders().nextSeqNum()++;
        order.seqNum = seqNum;
    }
    if (config_.outputTradeSeqNum) {
        if (isReject) {
            tradeSeqNum = NULL_LONG;
        } else {
            tradeSeqNum = orders().nextTradeSeqNum()++;
            order.tradeSeqNum = tradeSeqNum;
        }
    }
    const bool namesAccount = accountRow.namesAccountInOrders;
    const double shownPrice = isReject ? 0.0 : tradePrice;
    const long long shownQty = isReject ? 0 : orderQty;
    const OrderStatus status = isReject ? OrderStatus::REJECTED : OrderStatus::FILLED;
    if (rowsWait(*this)) {
        TradeDetailRows& rows = ledger().detailRows();
        rows.begin();
        rows.putLong(order.orderId);
        if (namesAccount) rows.putString(order.account);
        rows.putString(order.symbol);
        rows.putInt(direction);
        rows.putLong(order.time);
        rows.putDouble(orderPrice);
        rows.putLong(orderQty);
        rows.putLong(order.time);
        rows.putDouble(shownPrice);
        rows.putLong(shownQty);
        rows.putInt(toCode(status));
        rows.putString(order.label);
        if (bond) {
            rows.putNull();
            if (config_.bondMarket == BondMarket::EXCHANGE) rows.putString(std::string_view());
        }
        if (config_.outputOrderInfo) rows.putString(info);
        if (config_.outputQueuePosition != 0)
            for (int k = 0; k < 5; ++k) rows.putNull();
        if (config_.outputSeqNum) rows.putLong(seqNum);
        if (config_.outputTradeSeqNum) rows.putLong(tradeSeqNum);
        if (config_.enableAlgoOrder) {
            rows.putInt(shownAlgoType(order));
            rows.putLong(order.motherOrderId);
            rows.putInt(order.timeInForce);
            rows.putLong(order.expireTime);
        }
        if (rows.commit()) {
            rowTaken(*this);
            return;
        }
    }
    // A layout the waiting rows do not take: the row's cells, then the
    // general append.
    std::vector<ConstantSP>& row = ledger().tradeDetailsRow();
    int c = 0;
    row[c++]->setLong(0, order.orderId);
    if (namesAccount) row[c++]->setString(0, order.account);
    row[c++]->setString(0, order.symbol);
    row[c++]->setInt(0, direction);
    row[c++]->setLong(0, order.time);
    row[c++]->setDouble(0, orderPrice);
    row[c++]->setLong(0, orderQty);
    row[c++]->setLong(0, order.time);
    row[c++]->setDouble(0, shownPrice);
    row[c++]->setLong(0, shownQty);
    row[c++]->setInt(0, toCode(status));
    row[c++]->setString(0, order.label);
    if (bond) {
        row[c++]->setNull(0);
        if (config_.bondMarket == BondMarket::EXCHANGE) row[c++]->setString(0, "");
    }
    if (config_.outputOrderInfo) row[c++]->setString(0, info);
    if (config_.outputQueuePosition != 0)
        for (int k = 0; k < 5; ++k) row[c++]->setNull(0);
    if (config_.outputSeqNum) row[c++]->setLong(0, seqNum);
    if (config_.outputTradeSeqNum) row[c++]->setLong(0, tradeSeqNum);
    if (config_.enableAlgoOrder) {
        row[c++]->setInt(0, shownAlgoType(order));
        row[c++]->setLong(0, order.motherOrderId);
        row[c++]->setInt(0, order.timeInForce);
        row[c++]->setLong(0, order.expireTime);
    }
    appendTradeDetailRow(*this, row);
}

void BacktestEngine::recordDailyOpenOrders() {
    if (orders().openOrders().empty()) return;
    const bool bond = accountRules(config_).twoSidedOrders();
    OpenOrderRecordData rows(config_, bond, bond && config_.bondMarket == BondMarket::EXCHANGE);
    long long& seq = orders().nextSeqNum();
    auto algoColumns = [&](const GeneralOrderInfo& order) {
        rows.fillAlgorighm(shownAlgoType(order), order.motherOrderId, order.timeInForce, order.expireTime);
        rows.stream.nextRow();
    };
    for (const auto& entry : orders().openOrders()) {
        const GeneralOrderInfo& order = entry.second;
        if (order.algoType == AlgoType::BILATERAL) continue;
        if (!bond) {
            rows.fill(order.orderId, order.symbol, toCode(order.direction), order.time, order.price, order.qty, clock().lastMsgTime(),
                      0.0, order.qty - order.tradeQty, order.label, seq);
            algoColumns(order);
        } else if (bondSide(order.direction) == BondSide::TWO_SIDED) {
            rows.fill(order.orderId, order.symbol, toCode(BondSide::BID), order.time, order.bidPrice, order.bidQty, clock().lastMsgTime(), 0.0, 0,
                      order.label, seq);
            algoColumns(order);
            rows.fill(order.orderId, order.symbol, toCode(BondSide::ASK), order.time, order.askPrice, order.askQty, clock().lastMsgTime(), 0.0, 0,
                      order.label, seq);
            algoColumns(order);
        } else {
            rows.fill(order.orderId, order.symbol, toCode(order.direction), order.time, order.bidPrice + order.askPrice,
                      order.bidQty + order.askQty, clock().lastMsgTime(), 0.0, 0, order.label, seq);
            algoColumns(order);
        }
    }
    TableSP table = rows.stream.getTable();
    std::vector<ConstantSP> columns = splitTableCols(table);
    appendTradeDetailRow(*this, columns);
}

void BacktestEngine::setMinimumFee(double& fee) {
    if (config_.enableMinimumPerTransactionFee && fee < 5) fee = 5;
}

}  // namespace BacktestPlugin
}  // namespace krv

// ==========================================================================
// The onOrder and onTrade callbacks of the engine, and the whole-order fill
// that an account kind executes itself (trade, exercise and repay orders).

namespace krv {
namespace BacktestPlugin {

void BacktestEngine::callOnOrder(Heap* heap, const GeneralOrderInfo& order) {
    callbackMode().callOnOrder(*this, heap, order);
}

void BacktestEngine::callOnTrade(Heap* heap, const FillBatch& trades) { callbackMode().callOnTrade(*this, heap, trades); }

void BacktestEngine::triggerTradeOrderCallBack(Heap* heap, GeneralOrderInfo& order, double tradePrice,
                                               double creditOrderPrice) {
    const AccountRules& accountRow = accountRules(config_);
    const bool bond = accountRow.twoSidedOrders();
    if (bond && bondSide(order.direction) != BondSide::BID && bondSide(order.direction) != BondSide::ASK)
        throw RuntimeException("[PLUGIN::BACKTEST] Invalid bond order direction to update position.");
    long long seqNum = 0;
    long long tradeSeqNum = 0;
    fillPriceTradeOrRejectTradeDetail(order, false, seqNum, tradeSeqNum, tradePrice, "", BondBilateralOrder());
    order.status = OrderStatus::FILLED;
    if (bond) {
        order.bidTradeQty = order.bidQty;
        order.bidTradeAmount = static_cast<double>(order.bidQty) * tradePrice;
        order.askTradeQty = order.askQty;
        order.askTradeAmount = static_cast<double>(order.askQty) * tradePrice;
    } else {
        order.tradeQty += order.qty;
        order.tradeAmount += static_cast<double>(order.qty) * tradePrice;
    }
    // The order reaches onOrder filled, before its onTrade.
    callOnOrder(heap, order);
    const double fee = tradeFee(capabilities(), order);
    const double orderPrice = accountRow.reportsKeptOrderPrice ? creditOrderPrice : tradePrice;
    if (bond) {
        DictionarySP trade =
            ledger().onTradeData().setTradeDict(order, orderPrice, order.time, tradePrice, order.bidQty + order.askQty, fee,
                                     seqNum, tradeSeqNum, orders().openOrders(),
                                     toCode(bondSide(order.direction) == BondSide::BID ? BondSide::BID : BondSide::ASK));
        ledger().onTradeData().callOnTrade(heap, callbacks().contextDict(), trade);
    } else {
        callbackMode().callOnWholeFill(*this, heap, order, orderPrice, tradePrice, fee, seqNum, tradeSeqNum);
    }
}

}  // namespace BacktestPlugin
}  // namespace krv
