// Construction, callbacks, shutdown and the quotation plumbing of the
// securities credit engine.
#include "Margin/MarginTradingEngine.h"

#include "Stock/StockFeed.h"
#include "jit/DataSourceJIT.h"
#include "jit/JitBridge.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "util/PluginTypeUtils.h"
#include "util/Schema.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

// The parameter `config` hides the method of the same name, so the body reads the engine's own
// settings through this->config(). The account receives addresses of the engine's prices,
// dividends, clock and fee totals, and so depends on the engine staying alive.
MarginTradingEngine::MarginTradingEngine(Heap* heap, const std::string& name, const BacktestConfig& config,
                                         const ConstantSP& referenceData)
    : BacktestEngine(heap, name, config),
      SingleAccountCapabilities(capabilityTable()),
      JitSnapshotCalls(capabilityTable()),
      ReferenceDataUpdates(capabilityTable()),
      DailyReferenceData(capabilityTable()),
      FillBooking(capabilityTable()),
      account_(capabilityTable(), accountInfo(), ledger().summary().totalFee, *this,
               CreditAccount::Terms{this->config().commission, this->config().tax,
                                    this->config().marginTradingInterestRate, this->config().secuLendingInterestRate},
               CreditAccount::Days{&lastPrices(), &ledger().dividends(), &clock(), &ledger().summary().financialFee,
                                   &ledger().summary().secuLendingFee}) {
    convertMarginTradingTable(referenceData);
    initBacktest();
    cursor().quotationBuffer().setStockSchema(this->config(), cursor().snapshotMode());
    const int dataType = this->config().dataType;
    // Settings are tested before the calendar is fetched and the matching engine created, so an
    // unsupported one stops construction early. Only snapshots and bars are accepted.
    if (dataType != DATA_SNAPSHOT && !isBar(dataType))
        throw RuntimeException("[PLUGIN::BACKTEST] Invalid dataType for margin engine, only support 1, 3, 4.");
    if (cursor().snapshotMode().callbackForSnapshot != 0)
        throw RuntimeException("[PLUGIN::BACKTEST] Margin engine only support callbackForSnapshot 0 now.");
    if (this->config().outputQueuePosition != 0)
        throw RuntimeException("[PLUGIN::BACKTEST] Invalid config: not support outputQueuePosition in margin backtest.");
    initMarginTradingInfo();

    // The one-row order table each order is written into before the insert.
    setTradeDetailTable();

    // The calendar covers only the configured start to end date. The result is used as a vector of
    // dates, so anything but a date vector, pair or matrix is refused before the cast.
    std::vector<ConstantSP> args{new String("XSHG"), new Date(this->config().startDate), new Date(this->config().endDate)};
    ConstantSP calendar = callServerFunc(heap, "getMarketCalendar", args);
    if (calendar.isNull() || calendar->getType() != DT_DATE ||
        (calendar->getForm() != DF_VECTOR && calendar->getForm() != DF_PAIR && calendar->getForm() != DF_MATRIX))
        throw RuntimeException("[PLUGIN::BACKTEST] Fail to get CFFEX market trading days.");
    cursor().tradingCalendar() = calendar.staticCast<Vector>();
    // The position is reset to the first date once the new calendar is stored. The two calls that
    // follow come after this and must not be moved above the assignment.
    cursor().calendarIndex() = 0;
    indexTradingCalendar();
    markReferenceRuns();

    // The matching engine has to exist before the snapshot and bar engines below, which are both
    // built around the same one.
    setMatchingEngine(createMatchEngineHelper(heap, name + "_backtest", "XSHG"));

    holdStockSnapshotEngine(snapshotEngine, matchingEngine());
    holdStockBarEngine(barEngine, matchingEngine());
    // The context instance is dereferenced only after prepareJITMode has run. The bar time starts
    // at 0, and the engine's id is stored for compiled callbacks.
    callbackMode().prepareJit([&] {
        prepareJITMode();
        setJITTimestamp(*jit().context().contextInstance, jit().context().barTimeIndex, 0);
        setJITLong(*jit().context().contextInstance, jit().context().engineIndex, id());
    });
    // The three dictionaries map a symbol to a value of any type, one for each position book.
    secuPositionDict = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    marginBuyPositionDict = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    secuLendingPositionDict = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
}

MarginTradingEngine::~MarginTradingEngine() = default;

// Construction throws on unsupported settings or a bad calendar, so a caller either gets a
// complete engine or an exception.
BacktestEngineSP makeMarginTradingEngine(Heap* heap, const std::string& name, const BacktestConfig& config,
                                         const ConstantSP& referenceData) {
    return BacktestEngineSP(new MarginTradingEngine(heap, name, config, referenceData));
}

// The base class is initialised first and the strategy's callbacks run after it. The flag is
// cleared last, so subscriptions made during those callbacks are still accepted.
void MarginTradingEngine::initializeEngine(Heap* heap, const std::vector<FunctionDefSP>& callbacks,
                                           const DictionarySP& context) {
    BacktestEngine::initializeEngine(heap, callbacks, context);
    callbackMode().initializeStrategy(*this, heap, callbacks);
    // Subscriptions are closed from now on, except during initialize's re-run at the first append.
    clock().inInitialize() = false;
}

ConstantSP MarginTradingEngine::getContextDict() {
    return callbackMode().context(*this);
}

// The repeated initialisation must come before the rows are handed on, so that its subscriptions
// are in place for the first of them.
void MarginTradingEngine::appendQuotationMsg(Heap* heap, const TableSP& table) {
    initAgainToSubIndicator(heap, table);
    appendQuotationMsgHelper(heap, table, quotationSource.cachedNum);
}

void MarginTradingEngine::setDataSource(Heap* heap, const TableSP& table) {
    // The table is checked, and the message pools are chosen, before the engine's state changes.
    // An exception from either leaves the previous source in place.
    checkQuotationTable(table);
    // Refused before any pool or indicator is touched.
    const std::vector<JITPoolClass> pools =
        callbackMode().messagePools(SECURITIES_CREDIT, config().dataType, BondMarket::INTERBANK, false);
    if (config().enableIndicatorOptimize)
        batchComputeIndicator(heap, table, indicatorInfo().snapshotEngine.computation,
                              indicatorInfo().klineEngine.computation);
    // The cursor's views are made anew because the old ones still refer to the previous table.
    cursor().quotationSubTable() = new SubTable(table, 0, 1);
    cursor().indicatorSubTable() = new SubTable(table, 0, 1);
    cursor().indicatorTable() = new SubTable(table, 0, 1);
    // The buffer is filled from the new source before the pools are initialised, since both kinds
    // of pool take that buffer. Pools of another kind are passed over.
    quotationSource.setDataSource(config(), cursor().snapshotMode(), table, cursor().quotationBuffer());
    for (const JITPoolClass& pool : pools) {
        if (pool.pool == JIT_POOL_SNAPSHOT)
            jit().snapshotMsgs().init(cursor().quotationBuffer(), cursor().snapshotMode().callbackForSnapshot != 0, pool.className);
        else if (pool.pool == JIT_POOL_BAR)
            jit().barMsgs().init(cursor().quotationBuffer(), pool.className);
    }
}

void MarginTradingEngine::cacheDataFromSource() { quotationSource.cacheDataFromSource(config(), cursor().snapshotMode()); }

void MarginTradingEngine::clearDataSource() {
    quotationSource.clear();
}

// The date argument is ignored. The account rolls to the next day and looks up closing values
// through the lambda, symbol by symbol, from the engine's last prices.
void MarginTradingEngine::updateAllDates(int) {
    account_.rollDay([this](const std::string& symbol) { return lastPrice(symbol); });
}

// The account is also told whether the date is a trading day, which it cannot see from the date
// alone.
void MarginTradingEngine::updateAllDatesSecurityReferenceData(int date) {
    account_.refreshReference(date, isTradingDay(date));
}

}  // namespace BacktestPlugin
}  // namespace krv
