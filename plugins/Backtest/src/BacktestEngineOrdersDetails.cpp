// The trade details of an engine's orders: fill rows of the matching engine
// rewritten for the user, rows of orders the engine fills or rejects itself,
// finished orders, the day-end rows of orders still open and the day-end
// cleanup of the order books; and the minimum fee of stock accounts.
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "BacktestEngine.h"
#include "BacktestUtilOpenOrders.h"
#include "BacktestUtilRules.h"
#include "BacktestUtilTables.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "krv/type_traits.h"
#include "krv/util.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// The algorithm-order type the trade details show: 8 for a bilateral leg.
int shownAlgoType(const GeneralOrderInfo& order) {
    return order.motherAlgoType == 8 ? 8 : order.algoType;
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

// The typed append for a column of `type`, through its storage unit; null
// for the types that take the general append (decimals keep their scale
// check, symbols their base).
BacktestEngine::DetailColumns::Append typedAppend(DATA_TYPE type) {
    using Append = BacktestEngine::DetailColumns::Append;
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

// The trade details' columns for a direct row append, found again when the
// table, its width or its last column changed; false when the table takes
// the general append only (not a basic table, or one with a lock).
bool directColumns(BacktestEngine::DetailColumns& kept, const TableSP& details) {
    const INDEX width = details->columns();
    if (width <= 0 || details->getTableType() != BASICTBL || details->getLock() != nullptr) return false;
    ConstantSP last = details->getColumn(width - 1);
    if (kept.table.get() == details.get() && kept.width == width && kept.last == last.get()) return true;
    kept.table = details;
    kept.width = width;
    kept.last = last.get();
    kept.columns.resize(static_cast<size_t>(width));
    kept.appends.resize(static_cast<size_t>(width));
    for (INDEX c = 0; c < width; ++c) {
        ConstantSP column = details->getColumn(c);
        kept.columns[c] = static_cast<Vector*>(column.get());
        kept.appends[c] = typedAppend(column->getType());
    }
    return true;
}

// Appends the row to the engine's trade details and to the user's real-time
// table. The trade details are the engine's own table and a row at a time is
// the common case: a row of one value of its type per column goes to the
// columns directly, by each column's typed append, without the conversions
// of a general table append.
void appendTradeDetailRow(BacktestEngine& engine, std::vector<ConstantSP>& row) {
    const TableSP& details = engine.tradeDetails;
    BacktestEngine::DetailColumns& kept = engine.detailColumns;
    const INDEX width = static_cast<INDEX>(row.size());
    bool direct = directColumns(kept, details) && width == kept.width;
    for (INDEX c = 0; direct && c < width; ++c) {
        const ConstantSP& value = row[c];
        const Vector& column = *kept.columns[c];
        if (kept.appends[c] != nullptr)
            direct = !value.isNull() && value->getType() == column.getType() &&
                     (value->isScalar() || (value->isVector() && value->size() == 1));
        else
            direct = fitsColumn(value, column);
    }
    if (direct) {
        INDEX c = 0;
        for (; c < width; ++c) {
            Vector& column = *kept.columns[c];
            const BacktestEngine::DetailColumns::Append append = kept.appends[c];
            if (!(append != nullptr ? append(column, row[c]) : appendCell(column, row[c]))) break;
        }
        if (c < width) {
            // A refused value adds nothing: the columns already done lose their value.
            for (INDEX k = 0; k < c; ++k) {
                Vector* column = kept.columns[k];
                column->resize(column->size() - 1);
            }
            appendTableCols(details, row);
        }
    } else {
        appendTableCols(details, row);
    }
    const BacktestConfig& config = engine.config();
    appendRealtimeCols(engine.realTimeTables.tradeDetails, row, config.isMultiAssetAccount,
                       getAccountString(config.strategy, true, false));
}

}  // namespace

void BacktestEngine::updateTradeData(std::vector<ConstantSP>& row, GeneralOrderInfo& order, long long& seqNum,
                                     long long& tradeSeqNum, int legDirection) {
    // The row goes back to the caller as it came: the cells written here are
    // the engine's own, reused for the next row once no one else holds them
    // (the trade details take values, not the cells).
    struct RowRestore {
        std::vector<ConstantSP>& row;
        size_t width;
        int seqColumn;
        ConstantSP matchingId, direction, label, seq;
        ~RowRestore() {
            row.resize(width);
            row[0] = matchingId;
            row[2] = direction;
            row[10] = label;
            if (seqColumn >= 0) row[seqColumn] = seq;
        }
    } restore{row, row.size(), -1, row[0], row[2], row[10], ConstantSP()};
    DetailCells& cells = detailCells;
    auto own = [](ConstantSP& cell, DATA_TYPE type) -> ConstantSP& {
        if (cell.isNull() || cell.count() != 1) cell = type == DT_STRING ? ConstantSP(new String("")) : Util::createConstant(type, 0);
        return cell;
    };

    const int status = row[9]->getInt(0);
    own(cells.orderId, DT_LONG)->setLong(order.orderId);
    own(cells.direction, DT_INT)->setInt(config_.strategy == BOND && order.direction == 3 ? legDirection : order.direction);
    own(cells.label, DT_STRING)->setString(order.label);
    row[0] = cells.orderId;
    row[2] = cells.direction;
    row[10] = cells.label;
    if (config_.outputSeqNum && seqNumColumn >= 0 && seqNumColumn < static_cast<int>(row.size())) {
        seqNum = nextSeqNum++;
        order.seqNum = seqNum;
        restore.seqColumn = seqNumColumn;
        restore.seq = row[seqNumColumn];
        own(cells.seqNum, DT_LONG)->setLong(seqNum);
        row[seqNumColumn] = cells.seqNum;
    }
    if (config_.outputTradeSeqNum) {
        if (status == ORDER_PARTIAL || status == ORDER_FILLED) {
            tradeSeqNum = nextTradeSeqNum++;
            order.tradeSeqNum = tradeSeqNum;
        } else {
            tradeSeqNum = NULL_LONG;
        }
        own(cells.tradeSeqNum, DT_LONG)->setLong(tradeSeqNum);
        row.push_back(cells.tradeSeqNum);
    }
    if (config_.enableAlgoOrder) {
        own(cells.algoType, DT_INT)->setInt(shownAlgoType(order));
        own(cells.motherOrderId, DT_LONG)->setLong(order.motherOrderId);
        own(cells.timeInForce, DT_INT)->setInt(order.timeInForce);
        own(cells.expireTime, DT_TIMESTAMP)->setLong(order.expireTime);
        row.push_back(cells.algoType);
        row.push_back(cells.motherOrderId);
        row.push_back(cells.timeInForce);
        row.push_back(cells.expireTime);
    }
    appendTradeDetailRow(*this, row);
}

void BacktestEngine::fillPriceTradeOrRejectTradeDetail(GeneralOrderInfo& order, bool isReject, long long& seqNum,
                                                       long long& tradeSeqNum, double tradePrice,
                                                       const std::string& info, BondBilateralOrder leg) {
    const bool bond = config_.strategy == BOND;
    double orderPrice = bond ? order.bidPrice + order.askPrice : order.price;
    long long orderQty = bond ? order.bidQty + order.askQty : order.qty;
    int direction = order.direction;
    if (isReject) {
        order.status = ORDER_REJECTED;
        if (bond && order.direction == 3) {
            direction = leg.direction;
            orderPrice = leg.price;
            orderQty = leg.qty;
        }
    }
    std::vector<ConstantSP>& row = tradeDetailsRow;
    int c = 0;
    row[c++]->setLong(0, order.orderId);
    if (config_.strategy == MULTI_ASSET) row[c++]->setString(0, order.account);
    row[c++]->setString(0, order.symbol);
    row[c++]->setInt(0, direction);
    row[c++]->setLong(0, order.time);
    row[c++]->setDouble(0, orderPrice);
    row[c++]->setLong(0, orderQty);
    row[c++]->setLong(0, order.time);
    row[c++]->setDouble(0, isReject ? 0.0 : tradePrice);
    row[c++]->setLong(0, isReject ? 0 : orderQty);
    row[c++]->setInt(0, isReject ? ORDER_REJECTED : ORDER_FILLED);
    row[c++]->setString(0, order.label);
    if (bond) {
        row[c++]->setNull(0);
        if (config_.bondMarket == 1) row[c++]->setString(0, "");
    }
    if (config_.outputOrderInfo) row[c++]->setString(0, info);
    if (config_.outputQueuePosition != 0)
        for (int k = 0; k < 5; ++k) row[c++]->setNull(0);
    if (config_.outputSeqNum) {
        seqNum = nextSeqNum++;
        order.seqNum = seqNum;
        row[c++]->setLong(0, seqNum);
    }
    if (config_.outputTradeSeqNum) {
        if (isReject) {
            tradeSeqNum = NULL_LONG;
        } else {
            tradeSeqNum = nextTradeSeqNum++;
            order.tradeSeqNum = tradeSeqNum;
        }
        row[c++]->setLong(0, tradeSeqNum);
    }
    if (config_.enableAlgoOrder) {
        row[c++]->setInt(0, shownAlgoType(order));
        row[c++]->setLong(0, order.motherOrderId);
        row[c++]->setInt(0, order.timeInForce);
        row[c++]->setLong(0, order.expireTime);
    }
    appendTradeDetailRow(*this, row);
}

void BacktestEngine::updateFinishTradeOrders(long long orderId, GeneralOrderInfo& order,
                                             std::vector<long long>& finishedIds) {
    const int status = order.status;
    if (status == ORDER_CANCELLED) {
        // Later rows of a cancelled order still find it until the day ends.
        auto open = openOrders.find(orderId);
        if (open != openOrders.end()) finishedOrders[orderId] = open->second;
    }
    if (status == ORDER_FILLED || status == ORDER_CANCELLED || status == ORDER_REJECTED) {
        order.finished = true;
        if (config_.enableAlgoOrder && order.algoType != 0) algoOrders.algoOrderStates[orderId] = order;
        finishedIds.push_back(orderId);
    }
}

void BacktestEngine::clearUserOrderInfo() {
    recordDailyOpenOrders();
    if (config_.strategy != OPTION_ACCOUNT) {
        nextSeqNum = 1;
        nextTradeSeqNum = 1;
    }
    if (config_.enableAlgoOrder) {
        for (const auto& entry : openOrders)
            if (entry.second.algoType != 0) algoOrders.algoOrderStates[entry.first] = entry.second;
    }
    openOrders.clear();
    finishedOrders.clear();
    orderIdsSingle.clear();
    orderIdsXSHG.clear();
    orderIdsXSHE.clear();
}

void BacktestEngine::recordDailyOpenOrders() {
    if (openOrders.empty()) return;
    const bool bond = config_.strategy == BOND;
    OpenOrderRecordData rows(config_, bond, bond && config_.bondMarket == 1);
    long long& seq = nextSeqNum;
    auto algoColumns = [&](const GeneralOrderInfo& order) {
        rows.fillAlgorighm(shownAlgoType(order), order.motherOrderId, order.timeInForce, order.expireTime);
        rows.stream.nextRow();
    };
    for (const auto& entry : openOrders) {
        const GeneralOrderInfo& order = entry.second;
        if (order.algoType == 8) continue;
        if (!bond) {
            rows.fill(order.orderId, order.symbol, order.direction, order.time, order.price, order.qty, lastMsgTime,
                      0.0, order.qty - order.tradeQty, order.label, seq);
            algoColumns(order);
        } else if (order.direction == 3) {
            rows.fill(order.orderId, order.symbol, 1, order.time, order.bidPrice, order.bidQty, lastMsgTime, 0.0, 0,
                      order.label, seq);
            algoColumns(order);
            rows.fill(order.orderId, order.symbol, 2, order.time, order.askPrice, order.askQty, lastMsgTime, 0.0, 0,
                      order.label, seq);
            algoColumns(order);
        } else {
            rows.fill(order.orderId, order.symbol, order.direction, order.time, order.bidPrice + order.askPrice,
                      order.bidQty + order.askQty, lastMsgTime, 0.0, 0, order.label, seq);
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
