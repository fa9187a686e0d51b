/*
 * Builds, starts and tears down the bond engine for one market, whose row of rules decides which
 * configurations are refused. Construction is order-bound: configuration checks, the base set-up,
 * buffers and order columns, then the simulator engine, the reference data and the message forms.
 * After that initializeEngine runs the strategy's initialize callback, interpreted or compiled,
 * and Uninitialize lets go of the cached simulator handlers before the base class ends the run.
 * The remaining methods check the user's output tables against the ledger's schemas and report the
 * known and held symbols.
 */
#include "Bond/BondEngine.h"

#include "SimulatorPlugin.h"
#include "XBond/XSHEXBondSnapshotEngine.h"
#include "jit/JitBridge.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "util/PluginTypeUtils.h"
#include "util/Schema.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace {

[[noreturn]] void refuse(const char* text) { throw RuntimeException(std::string("[PLUGIN::BACKTEST] ") + text); }

// A null or non-table value gives a null TableSP, so an optional table can be fetched and tested
// in one if.
TableSP asTable(const ConstantSP& value) {
    return value.isNull() || !value->isTable() ? TableSP() : TableSP(static_cast<Table*>(value.get()));
}

}  // namespace

// The rows are function statics, so the engine can keep a plain pointer to one for its whole life.
// Any value other than EXCHANGE gets the interbank row.
const BondMarketRules& bondMarketRules(BondMarket bondMarket) {
    //                                    market exchange  channel       bars   mode3  backtesterOnly exchangeFigures kline
    static const BondMarketRules interbank{BondMarket::INTERBANK, "CCFX", nullptr, true, true, false, false, true};
    static const BondMarketRules exchange{BondMarket::EXCHANGE, "CFFEX", "CFFEX_BOND", false, false, true, true, false};
    return bondMarket == BondMarket::EXCHANGE ? exchange : interbank;
}

// Members are built in declaration order: market_, then updateEffects_, then account_. The
// account's arguments read the first two, so moving account_ ahead of them in the class would hand
// it unset members.
BondBacktestEngine::BondBacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& config,
                                       const ConstantSP& reference)
    : BacktestEngine(heap, name, config),
      SingleAccountCapabilities(capabilityTable()),
      JitPositionQuery(capabilityTable()),
      JitSnapshotCalls(capabilityTable()),
      PositionQuery(capabilityTable()),
      FillBooking(capabilityTable()),
      market_(&bondMarketRules(config.bondMarket)),
      account_(capabilityTable(), accountState(), clock(), orders().openOrders(),
               BondFees(this->config().commission, this->config().tax), market_->exchangeFigures,
               [this](const std::string& symbol, double price) { updateLastPrice(symbol, price, true); },
               updateEffects_) {
    const int dataType = this->config().dataType;
    const bool bars = isBar(dataType);
    if (this->config().outputQueuePosition != 0) refuse("Invalid config: not support outputQueuePosition in bond backtest.");
    // With data type 3, an exchange bond engine stops here, while an interbank one passes and must
    // then also have matching mode 3 below.
    if (bars && !market_->barData) refuse("only support cfets bond type backtest in data type 3 and 4.");
    if (dataType != DATA_SNAPSHOT_TRADE && !bars) refuse("bond backtest engine only support data type 2, 3 and 4.");
    if (market_->backtesterOnly && !this->config().createdByBacktester)
        refuse("Must use createBacktester to craete a XSHGBond backtest engine.");
    // The two matching mode checks have to follow this call, because the flag they read is set in
    // it.
    initBacktest();
    // initBacktest keeps matching mode 3 as a flag (the simulator gets another mode).
    if (isMatchingModeThree() && !market_->matchingModeThree)
        refuse("only support matching mode 3 in cfets bond type backtest.");
    if (!isMatchingModeThree() && bars) refuse("Matching mode should be 3 in data type 3 and 4.");

    setBondQuotationBuffer(dataType, cursor().quotationBuffer(), market_->bondMarket, this->config().createdByBacktester);

    orders().orderColumns()[9] = new Int(0);
    // Only the exchange row has a default channel; for interbank bonds column 10 stays as the base
    // set-up left it.
    if (market_->channelDefault != nullptr) orders().orderColumns()[10] = new String(market_->channelDefault);

    setTradeDetailTable();
    setMatchingEngine(createMatchEngineHelper(heap, name + "_backtest", market_->exchange));
    // When a constructor throws, the object's own destructor never runs, so the simulator engine
    // created just above has to be stopped here before the error is passed on.
    try {
        auto found = MatchingEnginePlugin::SimulatorManager::findEngine(matchingEngine());
        // The raw pointer does not own the engine. A failed lookup and an engine of another type
        // both end as nullptr and are refused alike.
        bondEngine = dynamic_cast<MatchingEnginePlugin::XSHEXBondSnapshotEngine*>(found.get());
        if (bondEngine == nullptr) refuse("Create match engine failed.");
        getBondSecurityReferenceData(asTable(reference));
        callbackMode().prepare([&] { prepareCFFEXOnSnapshotMsg(); }, [&] { prepareJITMode(); });
        analytics = BondAnalytics(heap);
    } catch (...) {
        // A refused engine leaves no simulator engine behind under its name.
        std::vector<ConstantSP> args{matchingEngine()};
        MatchingEnginePlugin::MatchingEngineSimulatorPlugin::getInstance().stopEngineOrSymbol(heap, args);
        throw;
    }
}

BondBacktestEngine::~BondBacktestEngine() = default;

BacktestEngineSP makeBondBacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& config,
                                        const ConstantSP& reference) {
    return BacktestEngineSP(new BondBacktestEngine(heap, name, config, reference));
}

void BondBacktestEngine::initializeEngine(Heap* heap, const std::vector<FunctionDefSP>& callbacks,
                                          const DictionarySP& context) {
    BacktestEngine::initializeEngine(heap, callbacks, context);
    // The first function serves interpreted strategies, the second compiled ones.
    callbackMode().strategyCall(
        [&] {
            const FunctionDefSP& initialize = this->callbacks().functions().initialize;
            // An empty JIT placeholder counts as no callback, just like a null one.
            if (initialize.isNull() || dynamic_cast<JITEmptyFunctionDef*>(initialize.get()) != nullptr) return;
            std::vector<ConstantSP> args{this->callbacks().contextDict()};
            initialize->call(heap, args);
        },
        [&] {
            // Compiled versions are looked up for the concrete class of the context instance,
            // which prepareJITMode made during construction.
            const KalvClassSP contextClass = jit().context().contextInstance->getClass();
            auto entry = [&contextClass](const FunctionDefSP& f, const char* name) -> JitCallback {
                // A callback the strategy did not give becomes nullptr, which callBondEntry later
                // takes as nothing to call.
                return f.isNull() ? nullptr : getJITVersionFunction(f, name, contextClass);
            };
            jit().context().initialize = entry(this->callbacks().functions().initialize, "initialize");
            jit().context().beforeTrading = entry(this->callbacks().functions().beforeTrading, "beforeTrading");
            jit().context().onSnapshot = entry(this->callbacks().functions().onSnapshot, "onSnapshot");
            jit().context().afterTrading = entry(this->callbacks().functions().afterTrading, "afterTrading");
            jit().context().finalize = entry(this->callbacks().functions().finalize, "finalize");
            jit().context().onBar = entry(this->callbacks().functions().onBar, "onBar");
            jit().context().onTransaction = entry(this->callbacks().functions().onTransaction, "onTransaction");
            if (jit().context().initialize == nullptr) return;
            Vortan::VortanValue result;
            Vortan::VortanValue argument(jit().contextArg());
            jit().context().initialize(reinterpret_cast<char*>(&result), heap, reinterpret_cast<char*>(&argument), 1);
        });
    // Cleared only after initialize has returned, so whatever that callback calls still sees the
    // initialize phase.
    clock().inInitialize() = false;
}

ConstantSP BondBacktestEngine::Uninitialize(Heap* heap) {
    // The kept handlers go before the matching engine does.
    cfetsSlots.clear();
    // These are raw pointers to entries of cfetsSlots, so they must not outlive the clearing of
    // that map.
    cfetsRowSlots.clear();
    // Only the handlers are dropped here; the slots and their pointers to latest figures and last
    // prices stay.
    for (CffexSymbolSlots& slot : cffexSlots) slot.matcher.reset();
    uninitializeIndicator(heap, indicatorInfo().transactionEngine);
    return BacktestEngine::Uninitialize(heap);
}

void BondBacktestEngine::setRealTimeOutputTable(Heap* heap, const RealTimeOutputTables& tables) {
    const bool account = config().isMultiAssetAccount;
    if (TableSP t = asTable(tables.position)) checkRealtimeTableSchema(t, ledger().positionResult().emptyTable, "position", false);
    if (TableSP t = asTable(tables.dailyPosition))
        checkRealtimeTableSchema(t, ledger().positionResult().dailyPositionTable, "dailyPosition", account);
    if (TableSP t = asTable(tables.totalPortfolios)) {
        // The portfolio results are kept as separate columns, so a table is put together just to
        // compare schemas.
        TableSP expected = Util::createTable(ledger().portfolios().colNames, ledger().portfolios().rowCols);
        checkRealtimeTableSchema(t, expected, "totalPortfolios", false);
    }
    if (TableSP t = asTable(tables.dailyTotalPortfolios))
        checkRealtimeTableSchema(t, ledger().portfolios().dailyTable, "dailyTotalPortfolios", account);
    if (TableSP t = asTable(tables.tradeDetails)) checkRealtimeTableSchema(t, ledger().tradeDetails(), "tradeDetails", account);
    checkIndicatorRealtimeTable(heap, asTable(tables.snapshot), indicatorInfo().snapshotEngine, "snapshot");
    checkIndicatorRealtimeTable(heap, asTable(tables.transaction), indicatorInfo().transactionEngine, "transaction");
    // Binding comes last, so a check that throws leaves the earlier tables in place.
    ledger().realTimeTables() = tables;
}

// Marks each bond of the reference data, overwriting an existing entry for the same symbol and
// leaving other symbols alone. The reference data must be loaded first.
void BondBacktestEngine::setSymbolAssetMap(std::unordered_map<std::string, Strategy>& symbolAssets) {
    for (const auto& entry : account_.reference()) symbolAssets[entry.first] = BOND;
}

void BondBacktestEngine::updatePosSymbols() {
    // Positions are never removed: only symbols new since the last call go in.
    if (positionSymbols().size() == account_.positionCount()) return;
    // With three known symbols and a fourth position just opened, the walk offers all four and the
    // set ignores the three it has.
    account_.forEachPosition(
        [this](const std::string& symbol, const BondPosition&) { positionSymbols().insert(symbol); });
}

}  // namespace BacktestPlugin
}  // namespace krv
