// Data type 0: quotation rows that each carry one encoded level-2 record
// (entrust, trade or, without a frequency, snapshot), buffered by the
// quotation handlers and handed to the simulator and the strategy in groups.
//
// Without a frequency, consecutive tick rows of one time form one onTick
// group per exchange and consecutive snapshot rows of one time one onSnapshot
// group; a change of kind closes the open group. With a frequency, only
// entrust and trade rows come in, and every new period flushes the ticks and
// calls onSnapshot with the simulator's snapshots of the period's symbols.
#include <cstring>
#include <string>
#include <string_view>

#include "Stock/StockEngine.h"
#include "core/SymbolRules.h"
#include "engine/RunLoops.h"
#include "krv/exceptions.h"
#include "krv/quotation_handler.h"
#include "krv/scalar.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "util/PluginTypeUtils.h"
#include "util/Schema.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

using loops::isEndMarker;

namespace {

bool isText(DATA_TYPE type) { return type == DT_STRING || type == DT_SYMBOL; }

bool equals(const char* text, const char* expected) { return std::strcmp(text, expected) == 0; }

// The tick handler columns the simulator reads, by position: every column
// but channelNo (10), under the simulator tick table's names.
TableSP simulatorTicks(const QuotationHandler& handler) {
    const NameTypeList& cols = stockTickCols();
    TableSP ticks = handler.getTable();
    std::vector<ConstantSP> columns;
    for (int c : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11}) columns.push_back(ticks->getColumn(c));
    return Util::createTable(cols.names, columns);
}

}  // namespace

void QuotationHandlerDeleter::operator()(QuotationHandler* handler) const { delete handler; }

void StockBacktestEngine::initQuotationHandlers(Heap* heap) {
    if (!combineQuotationHandler) combineQuotationHandler.reset(new QuotationHandler());
    if (!xshgQuotationHandler) xshgQuotationHandler.reset(new QuotationHandler());
    if (!xsheQuotationHandler) xsheQuotationHandler.reset(new QuotationHandler());
    if (config().dataType != DATA_TICK) return;
    const NameTypeList& tick = stockTickChannelCols();
    xshgQuotationHandler->setSchema(heap, Util::createTable(tick.names, tick.types, 0, 0), 0, 3, 4);
    xsheQuotationHandler->setSchema(heap, Util::createTable(tick.names, tick.types, 0, 0), 0, 3, 4);
    if (config().stockEngineFlag) {
        const NameTypeList& snapshot = stockSnapshotSignalCols();
        combineQuotationHandler->setSchema(heap, Util::createTable(snapshot.names, snapshot.types, 0, 0), 0, 3, 4);
    }
    xshgSimulatorTicks = simulatorTicks(*xshgQuotationHandler);
    xsheSimulatorTicks = simulatorTicks(*xsheQuotationHandler);
}

void StockBacktestEngine::checkCombineTable(const TableSP& table) const {
    const bool ok = table->columns() >= 4 &&
                    (table->getColumnType(0) == DT_LONG || table->getColumnType(0) == DT_TIMESTAMP) &&
                    isText(table->getColumnType(1)) && isText(table->getColumnType(2)) &&
                    isText(table->getColumnType(3));
    if (!ok)
        throw RuntimeException(
            "[PLUGIN::BACKTEST] The quotation table of dataType 0 needs the columns time (LONG or TIMESTAMP), "
            "msgType, record and symbol (STRING).");
}

void StockBacktestEngine::combineNewDay(Heap* heap, long long time, bool withSnapshots) {
    const int day = static_cast<int>(time / MILLIS_PER_DAY);
    if (clock().lastMsgTime() != 0) {
        if (withSnapshots) handleSnapshot(heap);
        handleAfterTrade(heap, false);
        updateAllDates(day);
        if (withSnapshots) snapshotPhase = false;
    }
    const int previous = clock().tradeDate();
    clock().tradeDate() = day;
    // The configured initial position is applied on the first day.
    initBottomPositionHelper(heap);
    setTradeDate(day, callbacks().contextDict()->getMember(new String("tradeDate")));
    setXSHEPrevPrice(heap, day);
    if (!config().stockDividend.isNull()) account_.handleStockDiviend(previous);
    setTradeTime(time, callbacks().contextDict()->getMember(new String("tradeTime")));
    const FunctionDefSP& beforeTrading = callbacks().functions().beforeTrading;
    if (!beforeTrading.isNull() && dynamic_cast<JITEmptyFunctionDef*>(beforeTrading.get()) == nullptr) {
        std::vector<ConstantSP> args{callbacks().contextDict()};
        beforeTrading->call(heap, args);
    }
    ledger().summary().dayOpen = true;
}

void StockBacktestEngine::combineRowEnd(long long time, const ConstantSP& tradeTimeValue) {
    clock().lastMsgTime() = time;
    setTradeTime(time, tradeTimeValue);
}

// The rows of a data type 0 table in chunks: an END row finishes the run
// (`atEnd` delivers what is pending first); other rows of the universe and
// the window reach `row(msgType, symbol, isXSHG, time, body)`, then the row's end
// step. `checkType` sees every row's message type first.
template <class CheckType, class AtEnd, class Row>
void StockBacktestEngine::walkCombineRows(Heap* heap, const TableSP& table, CheckType checkType, AtEnd atEnd,
                                          Row row) {
    checkCombineTable(table);
    setXSHEPrevPrice(heap, prevCloseDate());
    const INDEX rowCount = table->rows();
    if (rowCount == 0) return;
    auto* times = static_cast<Vector*>(table->getColumn(0).get());
    auto* types = static_cast<Vector*>(table->getColumn(1).get());
    auto* records = static_cast<Vector*>(table->getColumn(2).get());
    auto* symbolColumn = static_cast<Vector*>(table->getColumn(3).get());
    ConstantSP tradeTimeValue = callbacks().contextDict()->getMember(new String("tradeTime"));
    // Orders submitted by a callback read into the engine's other scratch
    // buffers; the chunk keeps its own.
    KalvString* bodies[BACKTEST_BATCH];
    char* typeTexts[BACKTEST_BATCH];
    char* symbolTexts[BACKTEST_BATCH];
    long long timeValues[BACKTEST_BATCH];
    // The exchange of the last symbol seen: rows of one symbol come in runs.
    std::string symbol;
    bool isXSHG = false;
    for (INDEX start = 0; start < rowCount; start += BACKTEST_BATCH) {
        const int n = static_cast<int>(std::min<INDEX>(BACKTEST_BATCH, rowCount - start));
        const long long* time = times->getLongConst(start, n, timeValues);
        char** msgTypes = types->getStringConst(start, n, typeTexts);
        records->getStringConst(start, n, bodies);
        char** symbols = symbolColumn->getStringConst(start, n, symbolTexts);
        for (int i = 0; i < n; ++i) {
            const char* msgType = msgTypes[i];
            if (isEndMarker(msgType)) {
                setEnd(false, "");
                atEnd();
                handleAfterTrade(heap, false);
                std::vector<ConstantSP> args{callbacks().contextDict()};
                finalize(heap, args);
                return;
            }
            checkType(msgType);
            if (symbol.empty() || symbol != symbols[i]) {
                symbol.assign(symbols[i]);
                isXSHG = isXSHGSymbol(symbol, true);
            }
            if (!universe().empty() && universe().count(symbol) == 0) continue;
            const long long t = time[i];
            if (t == 0) throw RuntimeException("[PLUGIN::BACKTEST] Quotation timestamp can'te be zero.");
            if (t < clock().startTime() || t > clock().endTime()) continue;
            row(msgType, symbol, isXSHG, t, std::string_view(*bodies[i]));
            combineRowEnd(t, tradeTimeValue);
        }
    }
}

void StockBacktestEngine::handleCombineQuotationMsg(Heap* heap, const TableSP& table) {
    walkCombineRows(
        heap, table, [](const char*) { return true; },
        [&] {
            flushTicks(heap, true);
            flushTicks(heap, false);
            handleSnapshot(heap);
        },
        [&](const char* msgType, const std::string&, bool isXSHG, long long t, const std::string_view& body) {
            if (t / MILLIS_PER_DAY != clock().lastMsgTime() / MILLIS_PER_DAY) combineNewDay(heap, t, true);
            if (equals(msgType, "snapshot")) {
                if (!snapshotPhase) {
                    snapshotPhase = true;
                    flushTicks(heap, true);
                    flushTicks(heap, false);
                } else if (t != clock().lastMsgTime()) {
                    handleSnapshot(heap);
                }
                combineQuotationHandler->appendCombineQuotation(body);
            } else if (equals(msgType, "trade") || equals(msgType, "entrust")) {
                if (snapshotPhase) {
                    snapshotPhase = false;
                    handleSnapshot(heap);
                } else if (t != clock().lastMsgTime()) {
                    flushTicks(heap, true);
                    flushTicks(heap, false);
                }
                (isXSHG ? xshgQuotationHandler : xsheQuotationHandler)->appendCombineQuotation(body);
            } else {
                throw RuntimeException(std::string("[PLUGIN::BACKTEST] Wrong msgType: ") + msgType);
            }
        });
}

void StockBacktestEngine::handleTickQuotationMsg(Heap* heap, const TableSP& table) {
    walkCombineRows(
        heap, table,
        [](const char* msgType) {
            if (!equals(msgType, "trade") && !equals(msgType, "entrust"))
                throw RuntimeException(
                    "[PLUGIN::BACKTEST] Invalid message type, only trade and entrust types are supported when the "
                    "dataType is 0 and the frequency is greater than 0.");
            return true;
        },
        [&] { handleTickOnFrequency(heap, lastTickPeriod); },
        [&](const char*, const std::string& symbol, bool isXSHG, long long t, const std::string_view& body) {
            const long long period = tickRowPeriod(t, clock().lastMsgTime());
            if (period < lastTickPeriod)
                throw RuntimeException("[PLUGIN::BACKTEST] The timestamp of quotation must be incremental.");
            if (period > lastTickPeriod) {
                handleTickOnFrequency(heap, lastTickPeriod);
                lastTickPeriod = period;
            }
            (isXSHG ? xshgPeriodSymbols : xshePeriodSymbols).insert(symbol);
            if (t / MILLIS_PER_DAY != clock().lastMsgTime() / MILLIS_PER_DAY) combineNewDay(heap, t, false);
            (isXSHG ? xshgQuotationHandler : xsheQuotationHandler)->appendCombineQuotation(body);
        });
}

}  // namespace BacktestPlugin
}  // namespace krv
