// The crypto account's result rows, real-time output tables, open-order
// query and indicator subscriptions.
#include <algorithm>
#include <numeric>

#include "Crypto/CryptocurrencyEngine.h"
#include "SimulatorPlugin.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "util/Schema.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// The pointer is tested first, since calling isNull() through an empty pointer would crash. The
// second test catches a null value and the third anything that is not a table.
bool given(const ConstantSP& table) { return !table.isNull() && !table->isNull() && table->isTable(); }

TableSP tableOf(const ConstantSP& value) { return given(value) ? value.staticCast<Table>() : TableSP(); }

// The last day's positions of a security (0 before its first day end).
std::pair<Dec, Dec> lastDay(const Security& s) {
    if (s.positionHistory.empty()) return {Dec(0), Dec(0)};
    return {s.positionHistory.back().longPosition, s.positionHistory.back().shortPosition};
}

// Stands in for the matching engine's answer when an account has no engine. The order id sits in
// column 0, where getAccountOpenOrders also reads it from the engine's table.
TableSP emptyOpenOrders() {
    std::vector<std::string> names{"orderId", "timestamp", "symbol", "price", "totalQty", "openQty", "direction",
                                   "isMatching"};
    std::vector<ConstantSP> columns{Util::createVector(DT_LONG, 0),         Util::createVector(DT_TIMESTAMP, 0),
                                    Util::createVector(DT_STRING, 0),       Util::createVector(DT_DECIMAL128, 0, 0, true, 8),
                                    Util::createVector(DT_DECIMAL128, 0, 0, true, 8),
                                    Util::createVector(DT_DECIMAL128, 0, 0, true, 8),
                                    Util::createVector(DT_INT, 0),          Util::createVector(DT_BOOL, 0)};
    return Util::createTable(names, columns);
}

}  // namespace

// ---- positions ----------------------------------------------------------------------

std::vector<Dec> CryptocurrencyEngine::getAccountPosition(const std::string& symbol) {
    auto found = account_->securities().find(symbol);
    if (found == account_->securities().end())
        throw IllegalArgumentException("getAccountPosition", "[PLUGIN::BACKTEST] Failed to get position in " +
                                                                 accountName() + " account: Invalid symbol " + symbol);
    const Security& s = found->second;
    const auto last = lastDay(s);
    // The long side fills indexes 0 to 4 and the short side 5 to 9.
    // CryptocurrencyBacktester::getAccountPosition picks the values by index, so a change of order
    // here must be made there too.
    return {last.first,
            s.longPosition,
            Security::averagePrice(s.longOpenValue, s.longOpenVolume, s.multiplier),
            s.todayLongVolume,
            s.todayLongValue,
            last.second,
            s.shortPosition,
            Security::averagePrice(s.shortOpenValue, s.shortOpenVolume, s.multiplier),
            s.todayShortVolume,
            s.todayShortValue};
}

// Writes one row per security that is held now. The values go in column by column, so their order
// has to follow the position schema that the stream was built on.
void CryptocurrencyEngine::getAccountPosition(OTableStream& stream) {
    for (const auto& entry : account_->securities()) {
        const Security& s = entry.second;
        // Flat securities get no row, even when their volumes for today are not zero.
        if (s.longPosition == Dec(0) && s.shortPosition == Dec(0)) continue;
        const auto last = lastDay(s);
        stream.setValue(entry.first).setValue(accountName()).setValue(last.first).setValue(last.second);
        stream.setValue(s.longPosition).setValue(Security::averagePrice(s.longOpenValue, s.longOpenVolume, s.multiplier));
        stream.setValue(s.shortPosition)
            .setValue(Security::averagePrice(s.shortOpenValue, s.shortOpenVolume, s.multiplier));
        stream.setValue(s.todayLongVolume).setValue(s.todayLongValue).setValue(s.todayShortVolume);
        stream.setValue(s.todayShortValue);
        stream.nextRow();
    }
}

// Turns each security's recorded days into rows that show the position before and after the day.
// The rows come out security by security, not by date, which is why
// appendDailyPositionRealtimeTable sorts them.
void CryptocurrencyEngine::getPositionHistory(OTableStream& stream) {
    for (const auto& entry : account_->securities()) {
        const Security& s = entry.second;
        Dec prevLong, prevShort;
        for (const DailyPosition& d : s.positionHistory) {
            // A day is dropped when it starts and ends flat. Long closes of 0, 5, 0, 0 with no
            // shorts give rows for the second day (0 to 5) and the third (5 to 0) only.
            const bool flatBefore = prevLong == Dec(0) && prevShort == Dec(0);
            if (!(flatBefore && d.longPosition == Dec(0) && d.shortPosition == Dec(0))) {
                stream.setValue(entry.first).setValue(accountName()).setValue(d.tradeDate);
                stream.setValue(prevLong).setValue(prevShort).setValue(d.longPosition);
                stream.setValue(Security::averagePrice(d.longOpenValue, d.longOpenVolume, s.multiplier));
                stream.setValue(d.shortPosition)
                    .setValue(Security::averagePrice(d.shortOpenValue, d.shortOpenVolume, s.multiplier));
                stream.setValue(d.todayLongVolume).setValue(d.todayLongValue).setValue(d.todayShortVolume);
                stream.setValue(d.todayShortValue);
                stream.nextRow();
            }
            prevLong = d.longPosition;
            prevShort = d.shortPosition;
        }
    }
}

// Lets the matching engine narrow by symbol, then applies the id and label filters here. An empty
// filter matches everything, and the filters that are given must all hold.
ConstantSP CryptocurrencyEngine::getAccountOpenOrders(const std::vector<long>& orderIds, const std::string& symbol,
                                                      const std::string& label) {
    if (matchEngine.isNull()) return emptyOpenOrders();
    std::vector<ConstantSP> args{matchEngine};
    if (!symbol.empty()) args.push_back(new String(symbol));
    ConstantSP result = simulatorPlugin().getOpenOrders(callbackHeap(), args);
    if (orderIds.empty() && label.empty()) return result;
    TableSP table = result.staticCast<Table>();
    const ConstantSP ids = table->getColumn(0);
    std::vector<int> keep;
    for (INDEX r = 0; r < table->rows(); ++r) {
        const long long id = ids->getLong(r);
        if (!orderIds.empty() && std::find(orderIds.begin(), orderIds.end(), id) == orderIds.end()) continue;
        if (!label.empty()) {
            // The label is looked up in accountOpenOrders by order id. An order that is missing
            // there is dropped once a label is asked for.
            auto it = accountOpenOrders.find(id);
            if (it == accountOpenOrders.end() || it->second.label != label) continue;
        }
        keep.push_back(static_cast<int>(r));
    }
    VectorSP index = Util::createIndexVector(0, static_cast<INDEX>(keep.size()));
    for (size_t i = 0; i < keep.size(); ++i) index->setInt(static_cast<INDEX>(i), keep[i]);
    return new SubTable(table, index);
}

// ---- real-time output tables ---------------------------------------------------------

void CryptocurrencyEngine::setRealTimeOutputTable(Heap* heap, const RealTimeOutputTables& tables) {
    const std::pair<const ConstantSP*, const Schema*> fixed[] = {
        {&tables.tradeDetails, &tradeSchema},
        {&tables.position, &positionSchema},
        {&tables.dailyPosition, &dailyPositionSchema},
        {&tables.dailyTotalPortfolios, &equitySchema},
        {&tables.totalPortfolios, &equitySchema}};
    // Runs parallel to the array above by index, so entries must be added or moved in both, along
    // with the count of 5 in the loop.
    const char* suffixes[] = {".tradeDetails", ".position", ".dailyPosition", ".dailyTotalPortfolios",
                              ".totalPortfolios"};
    for (size_t i = 0; i < 5; ++i) {
        if (!given(*fixed[i].first)) continue;
        checkRealtimeTableSchema(tableOf(*fixed[i].first), OTableStream(*fixed[i].second).getTable(),
                                 accountName() + suffixes[i], false);
    }
    // Subscriptions made on the account come first. The policy's indicator tables are set only
    // when the account has none.
    if (!indicatorSubscriptions.empty()) {
        const std::pair<const char*, const ConstantSP*> kinds[] = {
            {"snapshot", &tables.snapshot}, {"kline", &tables.ohlc}, {"snapshot_kline", &tables.snapshotOhlc}};
        for (const auto& kind : kinds) {
            auto entry = indicatorSubscriptions.find(kind.first);
            if (entry == indicatorSubscriptions.end() || !given(*kind.second)) continue;
            DictionarySP copy = entry->second.first->getValue().staticCast<Dictionary>();
            checkRealtimeTableSchema(tableOf(*kind.second), prepareIndicatorOutput(heap, copy),
                                     accountName() + kind.first, false);
            // Fills the table slot that accountSubscribeIndicator left empty, so a later
            // subscription of the same kind would clear it again.
            entry->second.second = tableOf(*kind.second);
        }
    } else if (policy()) {
        policy()->setRealtimeIndicatorTable(tableOf(tables.snapshot), tableOf(tables.ohlc),
                                          tableOf(tables.snapshotOhlc));
    }
    // The counter belongs to one output table. A different table starts at 0 and receives the
    // whole history, while the same object carries on where it was. The comparison needs the old
    // tables, so it must run before they are replaced.
    if (tables.dailyPosition.get() != ledger().realTimeTables().dailyPosition.get()) dailyPositionRowsWritten = 0;
    ledger().realTimeTables() = tables;
}

// Writes one row for one order event, with the columns in the same order as
// CryptocurrencyBacktester::getTradeHistory writes them.
void CryptocurrencyEngine::appendTradeDetailRealtimeTable(long long orderId, const OrderInfo& order) {
    if (!given(ledger().realTimeTables().tradeDetails)) return;
    OTableStream s(tradeSchema);
    s.setValue(orderId).setValue(order.symbol).setValue(order.direction).setValue(order.timestamp);
    s.setValue(order.price).setValue(order.orderQty).setValue(order.updateTime).setValue(order.tradePrice);
    s.setValue(order.tradeQty).setValue(order.status).setValue(order.label).setValue(accountName());
    appendTable(tableOf(ledger().realTimeTables().tradeDetails), s.getTable());
}

void CryptocurrencyEngine::appendPositionRealtimeTable() {
    if (!given(ledger().realTimeTables().position)) return;
    OTableStream s(positionSchema);
    getAccountPosition(s);
    appendTable(tableOf(ledger().realTimeTables().position), s.getTable());
}

void CryptocurrencyEngine::appendTotalPortfoliosRealtimeTable() {
    if (!given(ledger().realTimeTables().totalPortfolios)) return;
    OTableStream s(equitySchema);
    s.setValue(accountTradeDate).setValue(accountName());
    s << calcEquity();
    appendTable(tableOf(ledger().realTimeTables().totalPortfolios), s.getTable());
}

void CryptocurrencyEngine::appendDailyTotalPortfoliosRealtimeTable(int date, const Equity& equity) {
    if (!given(ledger().realTimeTables().dailyTotalPortfolios)) return;
    OTableStream s(equitySchema);
    s.setValue(date).setValue(accountName());
    s << equity;
    appendTable(tableOf(ledger().realTimeTables().dailyTotalPortfolios), s.getTable());
}

// Rebuilds the full history on each call, sorts it by date and appends only the rows past
// dailyPositionRowsWritten. This relies on new rows carrying dates no earlier than those already
// written.
void CryptocurrencyEngine::appendDailyPositionRealtimeTable() {
    if (!given(ledger().realTimeTables().dailyPosition)) return;
    OTableStream s(dailyPositionSchema);
    getPositionHistory(s);
    TableSP history = s.getTable();
    const INDEX rows = history->rows();
    if (static_cast<size_t>(rows) <= dailyPositionRowsWritten) return;
    // The history in date order; rows this account wrote before come first.
    const ConstantSP dates = history->getColumn(2);
    std::vector<int> order(static_cast<size_t>(rows));
    std::iota(order.begin(), order.end(), 0);
    // Equal dates keep the order in which getPositionHistory wrote them, so the rows already
    // written land in the same places on the next call. With A and B each held on days 1 and 2,
    // the history A1, A2, B1, B2 becomes A1, B1, A2, B2; if 2 rows were written before, A2 and B2
    // are appended.
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return dates->getInt(a) < dates->getInt(b); });
    const INDEX fresh = rows - static_cast<INDEX>(dailyPositionRowsWritten);
    VectorSP index = Util::createIndexVector(0, fresh);
    for (INDEX i = 0; i < fresh; ++i) index->setInt(i, order[dailyPositionRowsWritten + static_cast<size_t>(i)]);
    appendTable(tableOf(ledger().realTimeTables().dailyPosition), new SubTable(history, index));
    // Stores the total, not the number just added, since it is the offset for the next call.
    dailyPositionRowsWritten = static_cast<size_t>(rows);
}

// ---- indicators ---------------------------------------------------------------------

void CryptocurrencyEngine::accountSubscribeIndicator(const std::string& kind, const ConstantSP& indicators) {
    if (kind != "snapshot" && kind != "kline")
        throw RuntimeException(
            "[PLUGIN::BACKTEST] Only support to subscribe snapshot and kline(ohlc) in crypto engine.");
    // Replaces an earlier subscription of the same kind. The table part stays empty until
    // setRealTimeOutputTable supplies one.
    indicatorSubscriptions[kind] = {indicators, TableSP()};
}

// Describes the indicator output columns for a quote kind, taking the account's own subscriptions
// if there are any and otherwise the policy's indicators. An empty kind is accepted only while it
// is unambiguous.
TableSP CryptocurrencyEngine::genIndicatorColumns(Heap* heap, const std::string& kind) {
    auto fallback = [] {
        return Util::createTable({"symbol"}, {Util::createVector(DT_SYMBOL, 0)});
    };
    if (!indicatorSubscriptions.empty()) {
        auto entry = indicatorSubscriptions.end();
        if (kind.empty()) {
            if (indicatorSubscriptions.size() > 1)
                throw RuntimeException("[PLUGIN::BACKTEST] must specify quote when subscribe more than 1 indicator");
            entry = indicatorSubscriptions.begin();
        } else {
            entry = indicatorSubscriptions.find(kind);
        }
        if (entry == indicatorSubscriptions.end()) return fallback();
        DictionarySP copy = entry->second.first->getValue().staticCast<Dictionary>();
        return prepareIndicatorOutput(heap, copy);
    }
    std::shared_ptr<Indicator> slot;
    if (policy()) {
        if (kind.empty()) {
            if (policy()->barIndicator && policy()->snapshotIndicator)
                throw RuntimeException("[PLUGIN::BACKTEST] must specify quote when subscribe more than 1 indicator");
            // After the check above at most one of the two is set, so this picks whichever exists,
            // or neither.
            slot = policy()->barIndicator ? policy()->barIndicator : policy()->snapshotIndicator;
        } else if (kind == "kline" && policy()->barIndicator) {
            slot = policy()->barIndicator;
        } else if (kind == "snapshot" && policy()->snapshotIndicator) {
            slot = policy()->snapshotIndicator;
        }
    }
    if (!slot || slot->outputTable.isNull()) return fallback();
    // getInstance(0) makes an empty table with the same columns, so the caller does not receive
    // the live output table.
    return slot->outputTable->getInstance(0);
}

}  // namespace BacktestPlugin
}  // namespace krv
