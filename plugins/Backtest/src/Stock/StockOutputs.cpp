// The real-time output tables of the stock engine and its quotation tail.
#include "Stock/StockEngine.h"
#include "krv/util.h"
#include "util/Schema.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Checks the caller's real-time output tables against the layouts the engine uses, then records
// the set in the ledger; a second method seeds a quotation tail from one table. A slot that is
// null or holds something other than a table becomes a null handle: the ledger tables then skip
// their check, while the indicator checks receive the null handle itself. The tail is filled once
// per target, and later calls leave it alone.
TableSP given(const ConstantSP& value) {
    return value.isNull() || value->isNull() || !value->isTable() ? TableSP() : TableSP(static_cast<Table*>(value.get()));
}

TableSP emptyOf(const NameTypeList& layout) { return Util::createTable(layout.names, layout.types, 0, 0); }

}  // namespace

void StockBacktestEngine::setRealTimeOutputTable(Heap* heap, const RealTimeOutputTables& tables) {
    const bool subAccount = config().isMultiAssetAccount;
    if (TableSP t = given(tables.position)) checkRealtimeTableSchema(t, emptyOf(positionCols()), "position", false);
    if (TableSP t = given(tables.dailyPosition))
        checkRealtimeTableSchema(t, emptyOf(dailyPositionCols()), "dailyPosition", subAccount);
    if (TableSP t = given(tables.totalPortfolios))
        checkRealtimeTableSchema(t, Util::createTable(ledger().portfolios().colNames, ledger().portfolios().colTypes, 0, 0),
                                 "totalPortfolios", false);
    // A sub account gets no comparison for this table, as its layout is the ledger's own daily
    // table.
    if (!subAccount) {
        if (TableSP t = given(tables.dailyTotalPortfolios))
            checkRealtimeTableSchema(t, ledger().portfolios().dailyTable, "dailyTotalPortfolios", false);
    }
    if (TableSP t = given(tables.tradeDetails)) checkRealtimeTableSchema(t, ledger().tradeDetails(), "tradeDetails", subAccount);
    IndicatorInfo& info = indicatorInfo();
    checkIndicatorRealtimeTable(heap, given(tables.snapshot), info.snapshotEngine, "snapshot");
    checkIndicatorRealtimeTable(heap, given(tables.ohlc), info.klineEngine, "kline");
    checkIndicatorRealtimeTable(heap, given(tables.snapshotOhlc), info.snapshotKlineEngine, "snapshot_kline");
    checkIndicatorRealtimeTable(heap, given(tables.entrust), info.entrustEngine, "entrust");
    checkIndicatorRealtimeTable(heap, given(tables.trade), info.tradeEngine, "trade");
    checkIndicatorRealtimeTable(heap, given(tables.tick), info.tickEngine, "tick");
    // Comes after the checks, so an exception from one of them leaves the previously stored set in
    // place.
    ledger().realTimeTables() = tables;
}

void StockBacktestEngine::initQuotationTail(QuotationTail& target, const TableSP& table) {
    // A target that already has its quotation table is complete, so calling again with another
    // table changes nothing.
    if (!target.quotation.isNull()) return;
    target.quotation = table->getValue().staticCast<Table>();
    target.indicator = table->getValue().staticCast<Table>();
    target.secondIndicator = table->getValue().staticCast<Table>();
    const int dataType = config().dataType;
    // These tables belong to the engine's cursor, not to the target, so seeding another fresh
    // target replaces them.
    if (dataType == DATA_TICK_FREQUENCY || dataType == DATA_TICK_SNAPSHOT) {
        cursor().tickIndex().lastEntrustTb = table->getValue().staticCast<Table>();
        cursor().tickIndex().lastTradeTb = table->getValue().staticCast<Table>();
        if (dataType == DATA_TICK_SNAPSHOT) cursor().tickIndex().lastSnapshotTb = table->getValue().staticCast<Table>();
    }
}

}  // namespace BacktestPlugin
}  // namespace krv
