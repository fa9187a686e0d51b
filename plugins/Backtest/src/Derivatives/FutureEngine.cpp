// The futures account: construction, callbacks, teardown, real-time output
// tables and reference data. The shared derivative account is instantiated
// here for futures positions.
#include "Derivatives/FutureEngine.h"

#include "Futures/FuturesSnapshotEngine.h"

#include <cmath>

#include "Derivatives/DerivativeAccountDayEnd.h"
#include "Derivatives/DerivativeAccountFills.h"
#include "Derivatives/DerivativeAccountJIT.h"
#include "Derivatives/DerivativeAccountOrders.h"
#include "Derivatives/DerivativeAccountPositions.h"
#include "Derivatives/FinePrices.h"
#include "SimulatorPlugin.h"
#include "feed/QuotationBuffer.h"
#include "jit/JitBridge.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "util/PluginTypeUtils.h"
#include "util/Schema.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

// Builds and tears down one futures account and puts its reference data and real-time tables in
// place. The constructor prepares the quotation buffer, reference entries, JIT context and
// matching engine in that order; initializeEngine then runs the strategy's initialize, and
// Uninitialize stops the matching engine and releases the indicator engines. Reference tables, at
// construction and on later updates, pass through sortSecuRefTb and updasteSecuRefHelper, which
// store one dictionary per symbol. The explicit instantiation emits the shared account's members
// here, from the definitions in the headers included above.
template class DerivativeAccount<FuturePosition, FuturesMoney>;

namespace {

// The tests run left to right, so an empty handle stops at the first and is not dereferenced by
// the other two.
bool isTableValue(const ConstantSP& value) { return value && !value->isNull() && value->isTable(); }

const char* const REFERENCE_NOT_A_TABLE = "[PLUGIN::BACKTEST] Invalid security reference data, should be a table.";
const char* const OUTPUT_NOT_A_TABLE = "[PLUGIN::BACKTEST] A real-time output table must be a table.";

// The value as a table; anything else (an empty handle, a null, a scalar,
// a dictionary) is refused with `refusal`.
TableSP asTable(const ConstantSP& value, const char* refusal = OUTPUT_NOT_A_TABLE) {
    if (!isTableValue(value)) throw RuntimeException(refusal);
    return TableSP(static_cast<Table*>(value.get()));
}

// A finite double or the DOUBLE null.
ConstantSP referenceDouble(const ConstantSP& column, INDEX row) {
    // The null test comes before the read; the finite test then turns NaN and infinities into the
    // same DOUBLE null, so readers have one missing value to look for.
    if (column->isNull(row)) return new Double(NULL_DOUBLE);
    const double value = column->getDouble(row);
    return new Double(std::isfinite(value) ? value : NULL_DOUBLE);
}

}  // namespace

// The checks of the real-time tables both derivative accounts share.
void checkDerivativeRealtimeTables(BacktestEngine& engine, const RealTimeOutputTables& tables) {
    // For a multi-asset account, dailyPosition and tradeDetails are checked with true as the last
    // argument, and dailyTotalPortfolios is not checked here.
    const bool account = engine.config().isMultiAssetAccount;
    // A value that is not a table counts as not supplied and is skipped, so asTable does not throw
    // from these checks.
    if (isTableValue(tables.position))
        checkRealtimeTableSchema(asTable(tables.position), engine.ledger().positionResult().emptyTable, "position", false);
    if (isTableValue(tables.dailyPosition))
        checkRealtimeTableSchema(asTable(tables.dailyPosition), engine.ledger().positionResult().dailyPositionTable,
                                 "dailyPosition", account);
    if (isTableValue(tables.totalPortfolios)) {
        // The ledger keeps the portfolio layout as names and types, so a table without rows is
        // built from them for the comparison.
        TableSP expected = Util::createTable(engine.ledger().portfolios().colNames, engine.ledger().portfolios().colTypes, 0, 0);
        checkRealtimeTableSchema(asTable(tables.totalPortfolios), expected, "totalPortfolios", false);
    }
    if (!account && isTableValue(tables.dailyTotalPortfolios))
        checkRealtimeTableSchema(asTable(tables.dailyTotalPortfolios), engine.ledger().portfolios().dailyTable,
                                 "dailyTotalPortfolios", false);
    if (isTableValue(tables.tradeDetails))
        checkRealtimeTableSchema(asTable(tables.tradeDetails), engine.getTradeDetails(), "tradeDetails", account);
}

// Columns are picked by position and renamed to the futures layout: source column 0 stays first,
// and column 4 becomes the second. The source's column order therefore matters, and its names do
// not.
TableSP extractFuturesRef(const TableSP& table) {
    static const int positions[] = {0, 4, 5, 6, 7, 8, 9, 10};
    const NameTypeList& layout = futuresReferenceCols();
    std::vector<ConstantSP> columns;
    for (int position : positions) columns.push_back(table->getColumn(position)->getValue());
    return Util::createTable(layout.names, columns);
}

FutureBacktestEngine::FutureBacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& config,
                                           const ConstantSP& securityReferenceTable)
    : DerivativeAccount(heap, name, config),
      JitSnapshotCalls(capabilityTable()),
      JitBarInSnapshotCalls(capabilityTable()),
      AlgoSubOrders(capabilityTable()),
      ReferenceDataUpdates(capabilityTable()) {
    initBacktest();
    setFutureQuotationBuffer(this->config().dataType, cursor().snapshotMode(), cursor().quotationBuffer());
    // Rows are placed in the window by their trading day.
    cursor().quotationBuffer().refuseTradingDaysAfter(this->config().endDate);
    setTradeDetailTable();
    // Any non-null stockDividend stops the construction of a futures account.
    if (!this->config().stockDividend.isNull()) throw RuntimeException(kindRow().dividendRefusal);
    TableSP reference = asTable(securityReferenceTable, REFERENCE_NOT_A_TABLE);
    updasteSecuRefHelper(sortSecuRefTb(reference, futuresReferenceCols().names, futuresReferenceCols().types));
    // The JIT context refuses a bad "context" before the simulator engine
    // exists, so a refused engine leaves no simulator behind its name.
    callbackMode().prepareJit([&] {
        // The context instance has to exist before the timestamp and the engine id can be written
        // into it, so this call comes first.
        prepareJITMode();
        setJITTimestamp(*jit().context().contextInstance, jit().context().barTimeIndex, 0);
        setJITEngineId();
    });
    const std::string exchange = this->config().futuresType.empty() ? "commodity" : this->config().futuresType;
    // A multi-asset engine names its accounts "<engine>_<account>" already.
    const std::string engineName = name + "_backtest";
    // An engine named "fut1" with an empty futuresType gets a matching engine named
    // "fut1_backtest" for the exchange "commodity".
    setMatchingEngine(createMatchEngineHelper(heap, engineName, exchange));
    // Needs the matching engine set just above, and takes the reference table as the caller passed
    // it, not the sorted columns.
    usePriceUnitOfTicks(matchingEngine(), reference);
}

FutureBacktestEngine::~FutureBacktestEngine() = default;

void FutureBacktestEngine::initializeEngine(Heap* heap, const std::vector<FunctionDefSP>& callbacks,
                                            const DictionarySP& context) {
    // The base goes first because both branches below read the callbacks it keeps.
    BacktestEngine::initializeEngine(heap, callbacks, context);
    callbackMode().strategyCall(
        [&] {
            // A multi-asset engine initialises the strategy once for its accounts.
            if (config().isMultiAssetAccount) return;
            const FunctionDefSP& init = this->callbacks().functions().initialize;
            // A JITEmptyFunctionDef stands for an absent callback, so it is skipped just like a
            // null one.
            if (init.isNull() || dynamic_cast<JITEmptyFunctionDef*>(init.get()) != nullptr) return;
            std::vector<ConstantSP> args{this->callbacks().contextDict()};
            init->call(heap, args);
        },
        [&] { initializeJIT(heap, callbacks); });
    // Reached for a multi-asset account too, since the early returns above leave only the lambda.
    // An exception from initialize skips it.
    clock().inInitialize() = false;
}

ConstantSP FutureBacktestEngine::stopMatchEngine(Heap* heap) {
    // Without a matching engine there is nothing to stop, and the answer is true.
    if (matchingEngine().isNull()) return new Bool(true);
    std::vector<ConstantSP> args{matchingEngine()};
    return simulatorPlugin().stopEngineOrSymbol(heap, args);
}

ConstantSP FutureBacktestEngine::Uninitialize(Heap* heap) {
    // The stop result is kept while the indicator engines are released, and is what the caller
    // finally gets.
    ConstantSP stopped = stopMatchEngine(heap);
    uninitializeIndicator(heap, indicatorInfo().snapshotEngine);
    uninitializeIndicator(heap, indicatorInfo().snapshotKlineEngine);
    uninitializeIndicator(heap, indicatorInfo().klineEngine);
    return stopped;
}

ConstantSP FutureBacktestEngine::getContextDict() {
    return callbackMode().context(*this);
}

void FutureBacktestEngine::setRealTimeOutputTable(Heap* heap, const RealTimeOutputTables& tables) {
    // Every check runs before the assignment at the end, so a check that throws leaves the
    // previous set of tables in use.
    checkDerivativeRealtimeTables(*this, tables);
    if (isTableValue(tables.snapshot))
        checkIndicatorRealtimeTable(heap, asTable(tables.snapshot), indicatorInfo().snapshotEngine, "snapshot");
    if (isTableValue(tables.ohlc))
        checkIndicatorRealtimeTable(heap, asTable(tables.ohlc), indicatorInfo().klineEngine, "kline");
    if (isTableValue(tables.snapshotOhlc))
        checkIndicatorRealtimeTable(heap, asTable(tables.snapshotOhlc), indicatorInfo().snapshotKlineEngine,
                                    "snapshot_kline");
    // The whole set is replaced, so a table given in an earlier call but left out of this one is
    // no longer written to.
    ledger().realTimeTables() = tables;
}

void FutureBacktestEngine::updasteSecuRefHelper(const std::vector<ConstantSP>& columns) {
    static const char* const keys[] = {"multiplier", "marginRatio", "tradeUnit", "priceUnit", "priceTick",
                                       "commission"};
    const INDEX rows = columns[0]->size();
    for (INDEX i = 0; i < rows; ++i) {
        DictionarySP entry = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
        // Column 0 is the symbol, so keys[k] reads column k + 1: "multiplier" comes from column 1
        // and "commission" from column 6.
        for (int k = 0; k < 6; ++k) entry->set(new String(keys[k]), referenceDouble(columns[k + 1], i));
        const ConstantSP& mode = columns[7];
        // A null stays the INT null; otherwise the fraction is cut toward zero, so 1.9 is stored
        // as 1.
        entry->set(new String("deliveryCommissionMode"),
                   new Int(mode->isNull(i) ? NULL_INT : static_cast<int>(std::trunc(mode->getDouble(i)))));
        // Nothing is cleared beforehand, so symbols missing from an update keep the entry they
        // had.
        securityReference().set(columns[0]->getString(i), entry);
    }
}

void FutureBacktestEngine::setSecurityReferenceData(const TableSP& table) {
    TableSP source = table;
    // The column count alone tells the layouts apart: a table as wide as the multi-option layout
    // is cut down to the futures columns, and any other width goes on unchanged.
    if (config().isMultiAssetAccount &&
        source->columns() == static_cast<INDEX>(multiOptionReferenceCols().names.size()))
        source = extractFuturesRef(source);
    updasteSecuRefHelper(sortSecuRefTb(source, futuresReferenceCols().names, futuresReferenceCols().types));
    // Set last, so an exception from the sorting or storing step leaves the flag as it was.
    setReferenceDataChanged(true);
}

}  // namespace BacktestPlugin
}  // namespace krv
