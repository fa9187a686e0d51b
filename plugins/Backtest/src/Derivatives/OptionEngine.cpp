// The options account: construction, reference data and contract
// adjustments, callbacks through the strategy-callback object and teardown.
// The shared derivative account is instantiated here for option positions.
#include "Derivatives/OptionEngine.h"

#include <cmath>

#include "Derivatives/DerivativeAccountDayEnd.h"
#include "Derivatives/DerivativeAccountFills.h"
#include "Derivatives/DerivativeAccountJIT.h"
#include "Derivatives/DerivativeAccountOrders.h"
#include "Derivatives/DerivativeAccountPositions.h"
#include "Derivatives/FinePrices.h"
#include "SimulatorPlugin.h"
#include "callbacks/UserPolicy.h"
#include "feed/QuotationBuffer.h"
#include "jit/JitBridge.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "util/Schema.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

// Generates the code of the shared account for option positions in this one place. The
// DerivativeAccount headers that hold the member bodies must stay included above it, since only
// members defined by this point are instantiated.
template class DerivativeAccount<OptionPosition, OptionMoney>;

void checkDerivativeRealtimeTables(BacktestEngine& engine, const RealTimeOutputTables& tables);

namespace {

// Fixed columns, the symbol included. Optional columns follow them, so index 14 is underlyingCode
// when the table has it and otherwise exDate, if present.
constexpr int REFERENCE_COLUMNS = 14;

// The empty handle is tested first because the other two tests go through it.
bool isTableValue(const ConstantSP& value) { return value && !value->isNull() && value->isTable(); }

const char* const REFERENCE_NOT_A_TABLE = "[PLUGIN::BACKTEST] Invalid security reference data, should be a table.";
const char* const OUTPUT_NOT_A_TABLE = "[PLUGIN::BACKTEST] A real-time output table must be a table.";

// The value as a table; anything else (an empty handle, a null, a scalar,
// a dictionary) is refused with `refusal`.
TableSP asTable(const ConstantSP& value, const char* refusal = OUTPUT_NOT_A_TABLE) {
    if (!isTableValue(value)) throw RuntimeException(refusal);
    return TableSP(static_cast<Table*>(value.get()));
}

// Infinite and NaN values become null, so they do not enter reference data as numbers.
double finiteDouble(double value) { return std::isfinite(value) ? value : NULL_DOUBLE; }

ConstantSP doubleCell(const ConstantSP& column, INDEX row) {
    return new Double(column->isNull(row) ? NULL_DOUBLE : finiteDouble(column->getDouble(row)));
}

// Whether the table has a column named exactly `name`.
bool hasColumn(const TableSP& table, const std::string& name) {
    for (INDEX c = 0; c < table->columns(); ++c)
        if (table->getColumnName(c) == name) return true;
    return false;
}

}  // namespace

// Prepares the layouts first, then checks and stores the reference data, and creates the matching
// engine last, so a refused reference or dividend table leaves no matching engine behind. The
// price unit is taken from the reference once that engine exists.
OptionBacktestEngine::OptionBacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& config,
                                           const ConstantSP& securityReferenceTable)
    : DerivativeAccount(heap, name, config), OptionContractAdjustment(capabilityTable()) {
    // The written-option margin reads the options' and the underlyings' last prices.
    account().margins().watch(&lastPrices(), &underlyingPrices);
    initBacktest();
    // `this->config()` is needed throughout the body because the parameter `config` hides the
    // accessor.
    setOptionQuotationBuffer(this->config().dataType, this->config().isJIT, cursor().snapshotMode(), cursor().quotationBuffer());
    // Rows are placed in the window by their trading day.
    cursor().quotationBuffer().refuseTradingDaysAfter(this->config().endDate);
    callbackMode().prepareJit([&] {
        // JIT mode reads the full layouts.
        barLayout_ = fullOptionBarLayout();
        snapshotUnderlyingCol_ = SNAP_COL_UNDERLYING_FULL;
    });
    TableSP reference = asTable(securityReferenceTable, REFERENCE_NOT_A_TABLE);
    // Copies, because the optional columns found below are added to them.
    std::vector<std::string> names = optionReferenceCols().names;
    std::vector<DATA_TYPE> types = optionReferenceCols().types;
    const bool hasUnderlyingCode = hasColumn(reference, "underlyingCode");
    if (hasUnderlyingCode) names.emplace_back("underlyingCode"), types.push_back(DT_STRING);
    // exDate alone decides: when it is there, the adjusted strike and multiplier are asked for
    // with it. They are added after underlyingCode, and convertOptionSecuRefTb finds them by that
    // position, so the order must not change.
    if (hasColumn(reference, "exDate")) {
        names.emplace_back("exDate"), types.push_back(DT_DATE);
        names.emplace_back("adjStrikePrice"), types.push_back(DT_DOUBLE);
        names.emplace_back("adjMultiplier"), types.push_back(DT_DOUBLE);
    }
    convertOptionSecuRefTb(sortSecuRefTb(reference, names, types), hasUnderlyingCode);
    setTradeDetailTable();
    if (!this->config().stockDividend.isNull()) throw RuntimeException(kindRow().dividendRefusal);
    // A multi-asset engine names its accounts "<engine>_<account>" already.
    const std::string engineName = name + "_backtest";
    setMatchingEngine(createMatchEngineHelper(heap, engineName, kindRow().forcedExchange));
    usePriceUnitOfTicks(matchingEngine(), reference);
}

OptionBacktestEngine::~OptionBacktestEngine() = default;

// Turns each reference row into a dictionary stored under its symbol, and sets aside two things
// for later days: which options expire when, and which contract adjustments are due.
void OptionBacktestEngine::convertOptionSecuRefTb(const std::vector<ConstantSP>& columns, bool hasUnderlyingCode) {
    const INDEX n = columns[0]->size();
    // Position of exDate: 14 without underlyingCode, 15 with it. The adjusted strike and
    // multiplier follow at k + 1 and k + 2, and a table with no column at k has no adjustments.
    const size_t k = hasUnderlyingCode ? REFERENCE_COLUMNS + 1 : REFERENCE_COLUMNS;
    const bool adjustments = columns.size() > k;
    // Column order of the checked list: symbol, underlyingAssetType, multiplier, type, strikePrice,
    // marginRatio, tradeUnit, priceUnit, priceTick, commission, deliveryCommissionMode,
    // lastTradingDay, exerciseDate, exerciseSettlementDate.
    static const char* const keys[] = {"underlyingAssetType", "multiplier", "type", "strikePrice",
                                       "marginRatio",         "tradeUnit",  "priceUnit", "priceTick",
                                       "commission",          "deliveryCommissionMode", "lastTradingDay",
                                       "exerciseDate",        "exerciseSettlementDate"};
    for (INDEX i = 0; i < n; ++i) {
        const int assetType = columns[1]->getInt(i);
        const int optionType = columns[3]->getInt(i);
        if (assetType < 1 || assetType > 3)
            throw RuntimeException("[PLUGIN::BACKTEST] Invalid security info: underlyingAssetType should be 1, 2 or 3.");
        if (optionType != 1 && optionType != 2)
            throw RuntimeException("[PLUGIN::BACKTEST] Invalid security info: option type should be 1(call) or 2(put).");
        const std::string symbol = columns[0]->getString(i);
        DictionarySP entry = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
        // Column 0 is the symbol, which serves as the key, so column c takes its name from keys[c
        // - 1]. Adding a field means changing the list, this bound and the column count together.
        for (int c = 1; c <= 13; ++c) {
            const ConstantSP& column = columns[c];
            ConstantSP value;
            switch (column->getType()) {
                case DT_DOUBLE: value = doubleCell(column, i); break;
                case DT_DATE: value = new Date(column->getInt(i)); break;
                default: value = new Int(column->getInt(i)); break;
            }
            entry->set(new String(keys[c - 1]), value);
        }
        if (hasUnderlyingCode) {
            const std::string code = columns[REFERENCE_COLUMNS]->getString(i);
            entry->set(new String("underlyingCode"), new String(code));
            // Grouped by column 11, the last trading day, as pairs of option and underlying. An
            // option with an empty code is left out.
            if (!code.empty()) expiringOptions[columns[11]->getInt(i)].emplace_back(symbol, code);
        }
        // A null exDate means this contract has no adjustment, even though the table has the
        // columns.
        if (adjustments && !columns[k]->isNull(i)) {
            const double strike = columns[k + 1]->isNull(i) ? NULL_DOUBLE : columns[k + 1]->getDouble(i);
            const double multiplier = columns[k + 2]->isNull(i) ? NULL_DOUBLE : columns[k + 2]->getDouble(i);
            // Written as a negated comparison so that NaN is refused as well as zero and negative
            // values; a plain `<= 0` would let NaN through.
            if (!(strike > 0) || !(multiplier > 0))
                throw RuntimeException("[PLUGIN::BACKTEST] adjStrikePrice and adjMultiplier must be positive.");
            // One pending adjustment per symbol: a later row for the same symbol replaces the
            // earlier one.
            pendingAdjustments[symbol] = ContractAdjustment{columns[k]->getInt(i), strike, multiplier};
        }
        securityReference().set(symbol, entry);
    }
}

// Applies the adjustments that are due, called by the bar walk at the start of each day. An
// adjustment dated between two trading days is applied on the later one, because the test is "not
// after today", and it is then removed so that it cannot be applied twice.
void OptionBacktestEngine::adjustSecrRef(int date) {
    // New strikes and multipliers change what the holdings are worth, so sums kept from before no
    // longer hold.
    holdingsChanged();
    for (const auto& entry : pendingAdjustments) {
        const ContractAdjustment& record = entry.second;
        if (record.exDate > date) continue;
        const std::string& symbol = entry.first;
        // Only noted here and erased after the loop, since erasing from the map while the loop
        // stands on that entry would invalidate its iterator.
        adjustedSymbols.push_back(symbol);
        account().adjustContract(symbol, record.adjStrikePrice, record.adjMultiplier);
        DictionarySP reference = securityReference().edit(symbol);
        if (reference.isNull()) {
            // The list is a member and would outlive the throw, so it is emptied first.
            adjustedSymbols.clear();
            throw RuntimeException("[PLUGIN::BACKTEST] Fail to update security reference data.");
        }
        reference->set(new String("multiplier"), new Double(finiteDouble(record.adjMultiplier)));
        reference->set(new String("strikePrice"), new Double(finiteDouble(record.adjStrikePrice)));
    }
    for (const std::string& symbol : adjustedSymbols) pendingAdjustments.erase(symbol);
    adjustedSymbols.clear();
}

// Builds the policy object that carries the strategy's callbacks, interpreted or JIT, then gives
// it its heap, message fields and timers, and last of all runs the strategy's initialize.
void OptionBacktestEngine::initializeEngine(Heap* heap, const std::vector<FunctionDefSP>& callbacks,
                                            const DictionarySP& context) {
    BacktestEngine::initializeEngine(heap, callbacks, context);
    PolicyCallbacks map;
    map[0] = this->callbacks().functions().initialize;
    map[1] = this->callbacks().functions().finalize;
    map[2] = this->callbacks().functions().beforeTrading;
    map[3] = this->callbacks().functions().afterTrading;
    map[4] = this->callbacks().functions().onBar;
    map[5] = this->callbacks().functions().onSnapshot;
    // Slots 6 and 7 come straight from the argument by position, so the caller must pass at least
    // six functions. The parameter hides the accessor of the same name, hence `this->callbacks()`
    // for the others.
    map[6] = callbacks[4];
    map[7] = callbacks[5];
    callbackMode().prepare(
        [&] {
            auto interpreter = std::make_shared<UserPolicyInterpreter>(this);
            interpreter->msgAsTable = config().msgAsTable;
            setPolicy(interpreter);
            policy()->setCallbacks(map, this->callbacks().contextDict());
        },
        [&] {
            setPolicy(std::make_shared<UserPolicyJIT>(this));
            // JIT mode takes its context from the "context" member of the configuration, not from
            // the `context` argument, and passes an empty handle when there is no configuration
            // dictionary.
            ConstantSP jitContextValue =
                config().config.isNull() ? ConstantSP() : config().config->getMember(new String("context"));
            policy()->setCallbacks(map, jitContextValue);
            policy()->setTradeDate(config().startDate);
            prepareJITResults();
            const NameTypeList& order = optionUserOrderCols();
            jitFields.userOrderClass = initJITClass("UserOrder", order.names, order.types, false, "BacktestClass");
        });
    // Only possible from here on: the policy is created by whichever branch prepare() ran.
    policy()->heap = heap;
    // This engine's own message lists: the snapshot list gains the five
    // frequency fields when callbacks come by frequency.
    const bool snapshots = isSnapshot(config().dataType);
    std::vector<Field> messageFields = snapshots ? optionOnSnapshotFields() : optionOnBarFields();
    if (snapshots && cursor().snapshotMode().callbackForSnapshot != 0)
        for (const char* name : {"open", "close", "low", "high"}) messageFields.push_back(Field{name, DT_DOUBLE, 0});
    if (snapshots && cursor().snapshotMode().callbackForSnapshot != 0) messageFields.push_back(Field{"volume", DT_LONG, 0});
    std::vector<Field> secondFields = messageFields;
    std::vector<Field> orderFields = optionOnOrderFields();
    std::vector<Field> tradeFields = optionOnTradeFields();
    policy()->setFields(messageFields, secondFields, orderFields, tradeFields);
    policy()->onTime = this->callbacks().onTime();
    policy()->setBarTime(0);
    // A multi-asset account does not run initialize here. For a single account, fields and timers
    // must be set by now, and the flag below is cleared only afterwards so that it still holds
    // during the callback.
    if (!config().isMultiAssetAccount) policy()->initialize(heap);
    clock().inInitialize() = false;
}

// With no matching engine there is nothing to stop, which counts as success.
ConstantSP OptionBacktestEngine::stopMatchEngine(Heap* heap) {
    if (matchingEngine().isNull()) return new Bool(true);
    std::vector<ConstantSP> args{matchingEngine()};
    return simulatorPlugin().stopEngineOrSymbol(heap, args);
}

ConstantSP OptionBacktestEngine::Uninitialize(Heap* heap) {
    if (policy()) policy()->heap = heap;
    return stopMatchEngine(heap);
}

// Tables are checked before anything is stored. The policy gets its indicator tables at once only
// if no subscription is pending; otherwise subscribeIndicatorImpl later reads them from the
// ledger, where they are stored in both cases.
void OptionBacktestEngine::setRealTimeOutputTable(Heap* heap, const RealTimeOutputTables& tables) {
    checkDerivativeRealtimeTables(*this, tables);
    if (policy() && indicatorInfo().subArgs.empty()) {
        // Each value is tested before asTable, which would throw; a value that is not a table is
        // passed as an empty handle.
        policy()->setRealtimeIndicatorTable(isTableValue(tables.snapshot) ? asTable(tables.snapshot) : TableSP(),
                                          isTableValue(tables.ohlc) ? asTable(tables.ohlc) : TableSP(),
                                          isTableValue(tables.snapshotOhlc) ? asTable(tables.snapshotOhlc) : TableSP());
    }
    (void)heap;
    ledger().realTimeTables() = tables;
}

// A bilateral order gets its own argument form, which is built with the help of the open orders.
void OptionBacktestEngine::callOnOrder(Heap* heap, const GeneralOrderInfo& order) {
    if (!policy()) return;
    // JIT mode takes no bilateral orders (refused at intake).
    ConstantSP argument = order.motherAlgoType == AlgoType::BILATERAL
                              ? ledger().onOrderData().getOnOrderBilateralArgs(order, orders().openOrders())
                              : ledger().onOrderData().getOnOrderArgs(order);
    policy()->onOrder(heap, argument);
}

// Books an order as fully filled at one price. The trade detail is written first because it
// supplies the two sequence numbers the trade message needs, and the order callback comes before
// the trade callback.
void OptionBacktestEngine::triggerTradeOrderCallBack(Heap* heap, GeneralOrderInfo& order, double tradePrice, double) {
    long long seqNum = 0;
    long long tradeSeqNum = 0;
    fillPriceTradeOrRejectTradeDetail(order, false, seqNum, tradeSeqNum, tradePrice, "", BondBilateralOrder());
    order.tradeQty += order.qty;
    order.status = OrderStatus::FILLED;
    // Quantity times price, without the contract multiplier: 10 lots at 0.05 add 0.5.
    order.tradeAmount += static_cast<double>(order.qty) * tradePrice;
    callOnOrder(heap, order);
    const double fee = account().fee(order);
    DictionarySP trade = ledger().onTradeData().setTradeDict(order, tradePrice, order.time, tradePrice, order.qty, fee, seqNum,
                                                  tradeSeqNum, orders().openOrders(), -1);
    // An engine made by the backtester is given the bare trade dictionary; otherwise the trade is
    // wrapped in a list of one, the same shape that deliverTrades passes on.
    if (config().createdByBacktester) {
        deliverOneTrade(heap, trade);
        return;
    }
    VectorSP one = Util::createVector(DT_ANY, 0, 1);
    one->append(trade);
    if (policy()) policy()->onTrade(heap, one);
}

void OptionBacktestEngine::deliverOneTrade(Heap* heap, const DictionarySP& trade) {
    if (policy()) policy()->onTrade(heap, trade);
}

// Calls the strategy once for the whole batch, and not at all if the batch is null or empty. For
// an engine made by the backtester the batch is passed over here, as its trades go singly through
// deliverOneTrade.
void OptionBacktestEngine::deliverTrades(Heap* heap, FillBatch& trades) {
    if (config().createdByBacktester || trades.tradeMsgs.isNull() || trades.tradeMsgs->size() == 0) return;
    if (policy()) policy()->onTrade(heap, trades.tradeMsgs);
}

}  // namespace BacktestPlugin
}  // namespace krv
