// Quotation rows of the credit account: messages for the strategy, last
// prices, the quote maps of the immediate mode, the rows into the simulator
// and the onSnapshot and onBar steps; and indicator subscriptions.
#include <cstdio>

#include "Margin/MarginTradingEngine.h"
#include "Schema.h"
#include "SimulatorPlugin.h"
#include "krv/array_vector.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"

namespace krv {
namespace BacktestPlugin {

namespace {

constexpr int CHUNK = BACKTEST_BATCH;
constexpr int MAX_LEVELS = 50;

// Schema positions of the quotation buffers.
enum BarCol { BAR_SYMBOL, BAR_TIME, BAR_OPEN_COL, BAR_LOW_COL, BAR_HIGH_COL, BAR_CLOSE_COL, BAR_VOLUME_COL, BAR_UP, BAR_DOWN };
enum SnapCol { SNAP_SYMBOL, SNAP_SOURCE, SNAP_TIME, SNAP_LAST, SNAP_UP, SNAP_DOWN };

}  // namespace

void MarginTradingEngine::checkQuotationTable(const TableSP& table) {
    const bool bar = config_.dataType == 3 || config_.dataType == 4;
    const std::vector<std::string> priced =
        bar ? std::vector<std::string>{"open", "low", "high", "close"} : std::vector<std::string>{"lastPrice"};
    ConstantSP symbols = table->getColumn("symbol");
    ConstantSP times = table->getColumn(bar ? "tradeTime" : "timestamp");
    if (symbols.isNull() || times.isNull()) return;  // the schema check reports it
    std::vector<ConstantSP> columns;
    bool anyNull = false;
    for (const std::string& name : priced) {
        columns.push_back(table->getColumn(name));
        const auto* column = dynamic_cast<const Vector*>(columns.back().get());
        anyNull = anyNull || (column != nullptr && column->hasNull());
    }
    // Row ends of the bid and offer price arrays, when some row may hold more than 50 levels.
    std::vector<VectorSP> levelEnds;
    if (!bar) {
        for (const char* name : {"bidPrice", "offerPrice"}) {
            auto* levels = dynamic_cast<FastArrayVector*>(table->getColumn(name).get());
            if (levels != nullptr && levels->getValueVector()->size() > MAX_LEVELS)
                levelEnds.push_back(levels->getIndexVector());
        }
    }
    if (!anyNull && levelEnds.empty()) return;
    const INDEX rows = table->size();
    for (INDEX i = 0; i < rows; ++i) {
        const long long time = times->getLong(i);
        if (time < startTime || time > endTime) continue;
        const std::string symbol = symbols->getString(i);
        if (!universe_.empty() && universe_.count(symbol) == 0) continue;
        for (size_t c = 0; c < columns.size() && anyNull; ++c)
            if (!columns[c].isNull() && columns[c]->isNull(i))
                throw RuntimeException("[PLUGIN::BACKTEST] Null " + priced[c] + " in quotation row " +
                                       std::to_string(i) + " of symbol " + symbol + "; the table is refused.");
        for (const VectorSP& ends : levelEnds) {
            const long long count = ends->getLong(i) - (i == 0 ? 0 : ends->getLong(i - 1));
            if (count > MAX_LEVELS)
                throw RuntimeException("[PLUGIN::BACKTEST] More than 50 levels in quotation row " + std::to_string(i) +
                                       " of symbol " + symbol + "; the table is refused.");
        }
    }
}

void MarginTradingEngine::updateBarQuotation(Heap* heap, const TableSP& table, int& cursor, int end, bool final) {
    StockQuotationSource& source = quotationSource;
    prepareUpdateQuotation(cursor, end, source.batchStart, source.cachedNum);
    int c = cursor;
    bool done = false;
    while (end >= source.cachedNum) {
        if (end == source.cachedNum && end == source.rowNum) {
            parseQuotation(heap, c % CHUNK, end % CHUNK == 0 ? CHUNK : end % CHUNK);
            done = true;
            break;
        }
        parseQuotation(heap, c % CHUNK, CHUNK);
        cacheDataFromSource();
        c = source.batchStart;
    }
    if (!done && end < source.cachedNum) parseQuotation(heap, c % CHUNK, end % CHUNK);
    if (final) return;
    bool tailUsed = false;
    SnapshotTables tables = handleBarHelper(table, indicatorInfo.klineEngine, tailUsed);
    if (config_.dataType == 3 && !universe_.empty()) barSymbols.clear();
    if (!tables.barFirstRows.isNull() && tables.barFirstRows->rows() > 0)
        handleOnBarNonJIT(heap, tables.barFirstRows, lastMsgTime);
    clearQuotationTail(tailUsed, false);
    cursor = end;
}

void MarginTradingEngine::updateSnapshotQuotation(Heap* heap, int& cursor, int end, long long time, bool barEnd,
                                                  bool final, long long barTime) {
    StockQuotationSource& source = quotationSource;
    prepareUpdateQuotation(cursor, end, source.batchStart, source.cachedNum);
    int c = cursor;
    bool done = false;
    while (end >= source.cachedNum) {
        if (end == source.cachedNum && end == source.rowNum) {
            parseQuotation(heap, c % CHUNK, end % CHUNK == 0 ? CHUNK : end % CHUNK);
            done = true;
            break;
        }
        parseQuotation(heap, c % CHUNK, CHUNK);
        cacheDataFromSource();
        c = source.batchStart;
    }
    if (!done && end < source.cachedNum) parseQuotation(heap, c % CHUNK, end % CHUNK);
    if (final) return;
    bool tailUsed = false, extraUsed = false;
    SnapshotTables tables =
        handleSnapshotHelper(indicatorInfo.snapshotEngine, cursor, end, barEnd, tailUsed, extraUsed, barTime);
    handleSnapshot(heap, tables.snapshotTable, barEnd, tables.barFirstRows, tables.barLastRows, time);
    clearQuotationTail(tailUsed, extraUsed);
    cursor = end;
}

void MarginTradingEngine::parseQuotation(Heap* heap, int first, int last) {
    StockQuotationSource& source = quotationSource;
    const bool bar = config_.dataType == 3 || config_.dataType == 4;
    const ConstantSP& symbolColumn = source.cols[0];
    std::string symbol;
    auto& simulator = MatchingEnginePlugin::MatchingEngineSimulatorPlugin::getInstance();
    for (int i = first; i < last; ++i) {
        if (parseHelper(symbolColumn, source.batchStart, i, symbol)) continue;
        const int row = source.batchStart + i;
        MsgDict& messages = bar ? static_cast<MsgDict&>(barMsgs) : static_cast<MsgDict&>(snapshotMsgs);
        if (!config_.msgAsTable) {
            if (messages.count >= messages.capacity) {
                messages.init(quotationBuffer, false, false);
                messages.expand();
            }
            if (bar)
                barMsgs.appendStockBar(source, symbol, row, i);
            else
                snapshotMsgs.appendStockMarginSnapshot1(source, symbol, row, i);
        }
        GeneralQuotationCache cache;
        double up, down, high, low;
        if (bar) {
            lastMsgTime = source.cachedLong(BAR_TIME, i);
            updateLastPrice(symbol, source.cachedDouble(BAR_CLOSE_COL, i), true);
            up = source.cachedDouble(BAR_UP, i);
            down = source.cachedDouble(BAR_DOWN, i);
            high = source.cachedDouble(BAR_HIGH_COL, i);
            low = source.cachedDouble(BAR_LOW_COL, i);
        } else {
            updateLastPrice(symbol, source.cachedDouble(SNAP_LAST, i), true);
            up = source.cachedDouble(SNAP_UP, i);
            down = source.cachedDouble(SNAP_DOWN, i);
            high = low = 0;
        }
        if (isMatchingModeThree) {
            cache.upLimitPrice = &up;
            cache.downLimitPrice = &down;
            cache.high = &high;
            cache.low = &low;
            updatePriceTradeInfo(symbol, cache, 0);
            continue;
        }
        // Into the simulator, one row at a time, so the orders it fills see
        // the quote of their own row.
        if (bar) {
            if (feedRow.isNull()) {
                const NameTypeList& cols = stockBarCols();
                feedColumns.clear();
                for (DATA_TYPE type : cols.types) feedColumns.push_back(Util::createVector(type, 1, 1));
                feedRow = Util::createTable(cols.names, feedColumns);
            }
            feedColumns[0]->setString(0, symbol);
            feedColumns[1]->setLong(0, source.cachedLong(BAR_TIME, i));
            feedColumns[2]->setDouble(0, source.cachedDouble(BAR_OPEN_COL, i));
            feedColumns[3]->setDouble(0, low);
            feedColumns[4]->setDouble(0, high);
            feedColumns[5]->setDouble(0, source.cachedDouble(BAR_CLOSE_COL, i));
            feedColumns[6]->setLong(0, source.cachedLong(BAR_VOLUME_COL, i));
            feedColumns[7]->setDouble(0, 0);
            feedColumns[8]->setDouble(0, up == NULL_DOUBLE ? 0 : up);
            feedColumns[9]->setDouble(0, down == NULL_DOUBLE ? 0 : down);
            feedArgs = {matchingEngine, feedRow, feedMsgType};
            simulator.insertMsg(heap, feedArgs);
        } else {
            if (feedWindow.isNull()) feedWindow = new SubTable(boundTable, row, 1);
            static_cast<SubTable*>(feedWindow.get())->reset(row, 1);
            feedArgs = {matchingEngine, feedWindow, feedMsgType};
            simulator.insertMsg(heap, feedArgs);
        }
    }
}

void MarginTradingEngine::subscribeIndicatorImpl(Heap* heap, const ConstantSP& quotationTable) {
    TableSP source = quotationTable.staticCast<Table>();
    std::vector<SubIndicatorArg>& pending = indicatorInfo.subArgs;
    for (size_t k = 0; k < pending.size(); ++k) {
        const SubIndicatorArg& arg = pending[k];
        DictionarySP indicators = arg.metricDict.staticCast<Dictionary>();
        TableSP output = prepareIndicatorOutput(heap, indicators);
        checkValidSubscribeIndicator(arg.kind);
        if (arg.kind == "snapshot")
            subscribeIndicatorHelper(heap, name_ + "_reactiveState_snapshot", indicatorInfo.snapshotEngine, source,
                                     output, indicators, -1);
        else
            subscribeIndicatorHelper(heap, name_ + "_reactiveState_kline", indicatorInfo.klineEngine, source, output,
                                     indicators, -1);
    }
    pending.clear();
}

}  // namespace BacktestPlugin
}  // namespace krv
