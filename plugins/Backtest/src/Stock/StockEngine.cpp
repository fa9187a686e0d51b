// The stock engine's construction, callback installation, table binding and
// the dispatch of an appended table to its run loop.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "SimulatorPlugin.h"
#include "Stock/StockEngine.h"
#include "core/KindRules.h"
#include "jit/DataSourceJIT.h"
#include "jit/JitBridge.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "util/Schema.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// NaN never compares equal to anything, so the equality test alone would miss it. This should
// accept the same values as anyNullPrice, because checkNullPrices uses that one to find a block
// and this one to find the row in it.
bool isNullDouble(double value) { return value == NULL_DOUBLE || std::isnan(value); }

// Whether any of the n prices is null (NULL_DOUBLE or a NaN), by their bits:
// integer tests the compiler turns into whole-register ones.
bool anyNullPrice(const double* prices, int n) {
    constexpr unsigned long long NULL_BITS = 0xffefffffffffffffULL;  // -DBL_MAX
    // Dropping the sign bit lets one comparison catch NaNs of either sign. Infinity itself equals
    // INFINITE and is not greater, so it does not count as null, while a NaN such as
    // 0x7ff8000000000000 does.
    constexpr unsigned long long MAGNITUDE = 0x7fffffffffffffffULL;
    constexpr unsigned long long INFINITE = 0x7ff0000000000000ULL;
    // NULL_BITS is written out by hand, so a change of NULL_DOUBLE has to stop the build here;
    // otherwise the scan would look for the old pattern.
    static_assert(NULL_DOUBLE == -DBL_MAX, "null form");
    unsigned long long found = 0;
    for (int i = 0; i < n; ++i) {
        unsigned long long bits;
        std::memcpy(&bits, prices + i, sizeof bits);
        // Results are gathered with OR and the loop has no early exit, which keeps its body free
        // of branches.
        found |= static_cast<unsigned long long>(bits == NULL_BITS) | static_cast<unsigned long long>((bits & MAGNITUDE) > INFINITE);
    }
    return found != 0;
}

// The rows of a bound table whose prices the simulator cannot scale.
struct PriceColumns {
    std::vector<std::string> names;
    // Tick tables: only limit entrusts (sourceType 0, orderType 2) and deals
    // (sourceType 1, orderType 0) carry a price the handlers read.
    bool tickRows = false;
};

PriceColumns priceColumnsOf(const KindRules& rules) {
    switch (rules.stockFeed) {
        case StockFeed::SNAPSHOT: return {{"lastPrice"}, false};
        case StockFeed::BAR: return {{"open", "low", "high", "close"}, false};
        case StockFeed::TICK: return {{"price"}, true};
        // Feeds that end here get no column names, and checkNullPrices then returns without
        // reading the table.
        default: return {{}, false};
    }
}

// The configuration terms of the stock account.
StockAccount::Terms stockTerms(const BacktestConfig& config) {
    StockAccount::Terms terms;
    terms.commission = config.commission;
    terms.tax = config.tax;
    terms.minimumPerTransactionFee = config.enableMinimumPerTransactionFee;
    terms.sellCloseRestrict = config.enableSellCloseRestrict;
    return terms;
}

}  // namespace

// The account is built on state owned by the base classes (ledger, clock, account state), so it
// relies on them being constructed first. The parameter config hides the accessor of that name,
// hence this->config() for the engine's own configuration.
StockBacktestEngine::StockBacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& config)
    : BacktestEngine(heap, name, config),
      SingleAccountCapabilities(capabilityTable()),
      JitPositionQuery(capabilityTable()),
      JitSnapshotCalls(capabilityTable()),
      JitBarInSnapshotCalls(capabilityTable()),
      AlgoSubOrders(capabilityTable()),
      TickQuotations(capabilityTable()),
      MultiAssetAccount(capabilityTable()),
      TodayPnlQuery(capabilityTable()),
      PositionQuery(capabilityTable()),
      FillBooking(capabilityTable()),
      account_(capabilityTable(), accountState(), stockTerms(this->config()), ledger().dividends(), clock(),
               [this](const std::string& symbol, double price) { updateLastPrice(symbol, price, true); }) {
    // Runs before any matching engine exists and outside the try block, so a throw from it leaves
    // no matching engine to drop.
    initStockBasicHelper(heap);
    auto& simulator = MatchingEnginePlugin::MatchingEngineSimulatorPlugin::getInstance();
    try {
        // For an engine named "bt" the two-exchange case makes "bt_XSHG_backtest" and
        // "bt_XSHE_backtest"; the other case makes the single "bt_backtest".
        if (rules().engines == EngineSet::STOCK_EXCHANGES) {
            stockEngines().xshgEngine = createMatchEngineHelper(heap, name + "_XSHG_backtest", "XSHG");
            stockEngines().xsheEngine = createMatchEngineHelper(heap, name + "_XSHE_backtest", "XSHE");
        } else {
            stockEngines().singleEngine = createMatchEngineHelper(heap, name + "_backtest", "XSHG");
        }
        // Needs the handles set above, and stays inside the try so that a failure to resolve them
        // also drops the engines.
        resolveMatchEngines();
    } catch (...) {
        // The names of the engines made so far are free again.
        for (ConstantSP* slot : {&stockEngines().xshgEngine, &stockEngines().xsheEngine, &stockEngines().singleEngine}) {
            // A slot still null was never filled. If creating the XSHE engine throws, only the
            // XSHG one is dropped.
            if (slot->isNull()) continue;
            std::vector<ConstantSP> args{*slot};
            // A failing drop is swallowed so that the remaining slots are still handled and the
            // rethrow below reports the original error, not this one.
            try {
                simulator.dropMatchEngine(heap, args);
            } catch (...) {
            }
            *slot = ConstantSP();
        }
        throw;
    }
}

StockBacktestEngine::~StockBacktestEngine() = default;

void StockBacktestEngine::initStockBasicHelper(Heap* heap) {
    initBacktest();
    if (config().dataType != DATA_TICK)
        cursor().quotationBuffer().setStockSchema(config(), cursor().snapshotMode());
    else
        initQuotationHandlers(heap);
    setTradeDetailTable();
    // The JIT setup is handed over as a function. Inside it prepareJITMode goes first, then the
    // context instance gets a bar time of 0 and this engine's id.
    callbackMode().prepareJit([&] {
        prepareJITMode();
        setJITTimestamp(*jit().context().contextInstance, jit().context().barTimeIndex, 0);
        setJITLong(*jit().context().contextInstance, jit().context().engineIndex, id());
    });
}

void StockBacktestEngine::initializeEngine(Heap* heap, const std::vector<FunctionDefSP>& callbacks,
                                           const DictionarySP& context) {
    BacktestEngine::initializeEngine(heap, callbacks, context);
    // With a multi-asset account the strategy's initialization is not started from here; only the
    // base part runs.
    if (!config().isMultiAssetAccount) callbackMode().initializeStrategy(*this, heap, callbacks);
    // Cleared last, so the strategy's initialization above finishes before the engine stops
    // counting as initializing.
    clock().inInitialize() = false;
}

ConstantSP StockBacktestEngine::getContextDict() {
    return callbackMode().context(*this);
}

void StockBacktestEngine::setDataSource(Heap* heap, const TableSP& table) {
    // Comes first because it throws on a refused table; at that point nothing below has been bound
    // or computed yet.
    checkNullPrices(table);
    IndicatorInfo& info = indicatorInfo();
    if (config().enableIndicatorOptimize) {
        const bool tick = rules().engines == EngineSet::STOCK_EXCHANGES;
        batchComputeTickIndicator(heap, table, info.snapshotEngine.computation, info.klineEngine.computation,
                                  info.tickEngine.computation, info.entrustEngine.computation,
                                  info.tradeEngine.computation, tick);
    }
    // Three separate SubTable objects over the same table, so none shares its row range with
    // another.
    cursor().quotationSubTable() = new SubTable(table, 0, 1);
    cursor().indicatorSubTable() = new SubTable(table, 0, 1);
    cursor().indicatorTable() = new SubTable(table, 0, 1);
    // Must precede the init calls below, which take their columns from the quotation buffer passed
    // here.
    quotationSource.setDataSource(config(), cursor().snapshotMode(), table, cursor().quotationBuffer());
    // The message stores take their columns from the first table bound.
    switch (rules().stockFeed) {
        case StockFeed::SNAPSHOT:
            callbacks().snapshotMsgs().init(cursor().quotationBuffer(), cursor().snapshotMode().callbackForSnapshot != 0, false);
            break;
        case StockFeed::BAR: callbacks().barMsgs().init(cursor().quotationBuffer(), false, false); break;
        case StockFeed::TICK:
            callbacks().tickMsgs().entrust.init(cursor().quotationBuffer(), false, false);
            callbacks().tickMsgs().trade.init(cursor().quotationBuffer(), false, false);
            callbacks().tickMsgs().snapshot.init(cursor().quotationBuffer(), false, false);
            break;
        default: break;
    }
    const std::vector<JITPoolClass> pools =
        callbackMode().messagePools(STOCK, config().dataType, BondMarket::INTERBANK, !config().stockEngineFlag);
    for (const JITPoolClass& pool : pools) {
        switch (pool.pool) {
            case JIT_POOL_SNAPSHOT:
                jit().snapshotMsgs().init(cursor().quotationBuffer(), cursor().snapshotMode().callbackForSnapshot != 0, pool.className);
                break;
            case JIT_POOL_BAR: jit().barMsgs().init(cursor().quotationBuffer(), pool.className); break;
            // Unlike the other pools, this one takes its names and types from
            // stockSnapshotTradeStatCols(), not from the bound table's buffer.
            case JIT_POOL_MES_SNAPSHOT: {
                const NameTypeList& cols = stockSnapshotTradeStatCols();
                jit().matchingSnapshotMsgs().init(cols.names, cols.types, pool.className);
                break;
            }
            case JIT_POOL_TICK_SNAPSHOT: jit().tickSnapshotMsgs().init(cursor().quotationBuffer(), pool.className); break;
            case JIT_POOL_ENTRUST: jit().tickEntrustMsgs().init(cursor().quotationBuffer(), pool.className); break;
            case JIT_POOL_TRADE: jit().tickTradeMsgs().init(cursor().quotationBuffer(), pool.className); break;
        }
    }
}

// Works in two stages: each price column is scanned block by block for null bits, and only a block
// with a hit is walked row by row. A null is tolerated when its row lies outside the time window
// or the universe, is a tick row whose price is not read, or has the symbol END.
void StockBacktestEngine::checkNullPrices(const TableSP& table) {
    const PriceColumns checked = priceColumnsOf(rules());
    if (checked.names.empty() || table->rows() == 0) return;
    const INDEX rows = table->rows();
    // The symbol is taken by position, so it has to be the table's first column.
    const Vector& symbols = static_cast<const Vector&>(*table->getColumn(0));
    ConstantSP timeColumn = table->getColumn(rules().stockFeed == StockFeed::BAR ? "tradeTime" : "timestamp");
    if (timeColumn.isNull()) return;
    const Vector& times = static_cast<const Vector&>(*timeColumn);
    const Vector* sourceTypes = nullptr;
    const Vector* orderTypes = nullptr;
    if (checked.tickRows) {
        sourceTypes = static_cast<const Vector*>(table->getColumn("sourceType").get());
        orderTypes = static_cast<const Vector*>(table->getColumn("orderType").get());
    }
    std::vector<const Vector*> columns;
    for (const std::string& name : checked.names) {
        ConstantSP column = table->getColumn(name);
        // An absent column keeps its place as nullptr, so index c stays valid for both columns and
        // checked.names, which the error message reads.
        columns.push_back(column.isNull() ? nullptr : static_cast<const Vector*>(column.get()));
    }
    double prices[BACKTEST_BATCH];
    long long stamps[BACKTEST_BATCH];
    int sourceBuf[BACKTEST_BATCH], orderBuf[BACKTEST_BATCH];
    const QuotationBuffer& buffer = cursor().quotationBuffer();
    for (size_t c = 0; c < columns.size(); ++c) {
        // Columns the buffer already knows to be free of nulls are not scanned again.
        if (columns[c] == nullptr || buffer.checkedFreeOfNulls(columns[c])) continue;
        for (INDEX start = 0; start < rows; start += BACKTEST_BATCH) {
            // The last block may be short: with BACKTEST_BATCH + 10 rows, the second block starts
            // at BACKTEST_BATCH and has n = 10.
            const int n = static_cast<int>(std::min<INDEX>(BACKTEST_BATCH, rows - start));
            const double* p = columns[c]->getDoubleConst(start, n, prices);
            // Blocks without a null are passed by one branch-free pass over
            // the bits: the per-row floating-point test was 8% of an empty
            // onBar's per-bar cost over day bars, this pass is half of that
            // (bench/backtest/bench_jit_backtest.py).
            if (!anyNullPrice(p, n)) continue;
            // Times and tick types are read only for blocks with a null, so a table without nulls
            // never pays for them.
            const long long* t = times.getLongConst(start, n, stamps);
            const int* st = sourceTypes ? sourceTypes->getIntConst(start, n, sourceBuf) : nullptr;
            const int* ot = orderTypes ? orderTypes->getIntConst(start, n, orderBuf) : nullptr;
            for (int i = 0; i < n; ++i) {
                if (!isNullDouble(p[i])) continue;
                // Both ends of the window are included: a null stamped exactly at startTime or
                // endTime is still refused.
                if (t[i] < clock().startTime() || t[i] > clock().endTime()) continue;
                // For example, sourceType 0 with orderType 1 may have a null price, while
                // sourceType 0 with orderType 2 may not.
                if (st != nullptr && !((st[i] == 0 && ot[i] == 2) || (st[i] == 1 && ot[i] == 0))) continue;
                const std::string symbol = symbols.getString(start + i);
                // Needs its own test, because an empty universe excludes no symbol in the next
                // one.
                if (symbol == "END") continue;
                if (!universe().empty() && universe().count(symbol) == 0) continue;
                // The row number counts from 0 over the whole table. Columns are scanned one after
                // another, so for bars a null open in row 500 is reported before a null low in row
                // 3.
                throw RuntimeException("[PLUGIN::BACKTEST] Null " + checked.names[c] + " in quotation row " +
                                       std::to_string(start + i) + " of symbol " + symbol + "; the table is refused.");
            }
        }
    }
}

void StockBacktestEngine::cacheDataFromSource() { quotationSource.cacheDataFromSource(config(), cursor().snapshotMode()); }

void StockBacktestEngine::clearDataSource() { quotationSource.clear(); }

void StockBacktestEngine::updateAllDates(int date) {
    DayPrices prices;
    prices.date = date;
    // Points at the live price book rather than a copy.
    prices.prices = &lastPrices();
    account_.settleDay(prices);
}

void StockBacktestEngine::appendQuotationMsg(Heap* heap, const TableSP& table) {
    setIsRunning(true);
    // The guard clears the running flag on every way out, including an exception from a run loop
    // or a callback.
    const auto running = onExit([this] { setIsRunning(false); });
    setCallbackHeap(heap);
    initAgainToSubIndicator(heap, table);
    // A reference, so the progress a run loop makes is still there at the next append. It hides
    // the accessor cursor(), which is why the snapshot case writes this->cursor().
    int& cursor = quotationSource.cachedNum;
    switch (rules().stockFeed) {
        case StockFeed::SNAPSHOT:
            if (this->cursor().snapshotMode().callbackForSnapshot == 2)
                handleSnapshotQuotationFrequencyMsg(heap, table, cursor);
            else
                handleSnapshotQuotationMsg(heap, table, cursor);
            break;
        case StockFeed::BAR: handleMinuteAndDayQuotationMsg(heap, table, cursor); break;
        // lastTickPeriod is a member passed by reference, so a frequency period can continue from
        // one appended table into the next.
        case StockFeed::TICK: handleTickMsg(heap, table, cursor, lastTickPeriod); break;
        // These loops take neither the cached row count nor the last period; stockEngineFlag alone
        // picks between them.
        case StockFeed::COMBINED_TICK:
            if (config().stockEngineFlag)
                handleCombineQuotationMsg(heap, table);
            else
                handleTickQuotationMsg(heap, table);
            break;
        case StockFeed::NONE: break;
    }
}

}  // namespace BacktestPlugin
}  // namespace krv
