// JIT mode of the credit account: the "marginContext" instance, the result
// classes made at construction, the compiled onBar and onSnapshot calls and
// the JIT answer of the total portfolio.
#include "Margin/MarginTradingEngine.h"
#include "jit/JitBridge.h"
#include "krv/scalar.h"
#include "util/Schema.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace {

using Vortan::VortanValue;

// The total-portfolios row's value count before frozenFunds (lineOfCredit to pnl).
constexpr int PORTFOLIO_VALUES = 19;

}  // namespace

// Builds the objects that compiled callbacks share. The context instance comes first, because its
// wrapped value is stored once and then passed as the first argument of the onBar and onSnapshot
// calls.
void MarginTradingEngine::prepareJITMode() {
    ConstantSP context = config().config.isNull() ? ConstantSP() : config().config->getMember(new String("context"));
    // A context configured as Nothing or void is treated like one that is absent.
    if (!context.isNull() && (context->isNothing() || context->getType() == DT_VOID)) context = ConstantSP();
    jit().context().contextInstance = convertDictToJITClassInstance(context, "marginContext");
    setJITInt(*jit().context().contextInstance, 1, config().startDate);
    jit().contextArg() = jitObjectValue(ConstantSP(jit().context().contextInstance.get()));
    jit().context().contextValue = jit().contextArg();
    initJITContextIndex(jit().context());
    prepareTotalPortfoliosInstance();
    prepareOpenOrderClass();
    preparePositionInstance();
}

// The attribute order is a contract with getTotalPortfoliosByJIT, which writes by index: the
// schema's columns first, then bottomNetValue at the very end, present only with an initial
// position.
void MarginTradingEngine::prepareTotalPortfoliosInstance() {
    const NameTypeList& cols = marginPortfoliosCols();
    std::vector<Field> fields = convertSchemaField(cols.names, cols.types);
    if (config().hasInitialPosition) {
        Field bottom;
        bottom.name = "bottomNetValue";
        bottom.type = DT_DOUBLE;
        fields.push_back(bottom);
    }
    jitField.totalPortfoliosInstance = createJITClass("MarginlPortfolios", fields, true).second;
}

// Keeps the class, the first of the returned pair, where the portfolio and position methods keep
// the instance, the second.
void MarginTradingEngine::prepareOpenOrderClass() {
    jitField.openOrderClass = createJITClass("MarginlOpenOrder", openOrderFields(), false).first;
}

void MarginTradingEngine::preparePositionInstance() {
    const auto make = [](const char* name, const NameTypeList& cols) {
        return createJITClass(name, convertSchemaField(cols.names, cols.types), true).second;
    };
    jitField.secuPositionInstance = make("MarginSecuPosition", marginSecuPositionCols());
    jitField.tradingPositionInstance = make("MarginTradingPosition", marginBuyPositionCols());
    jitField.secuLendingPositionInstance = make("MarginSecuLendingPosition", secuLendingPositionCols());
}

void MarginTradingEngine::handleOnBar(Heap* heap, const TableSP& bars, long long lastBarTime) {
    // Cleared ahead of the empty test, so a step without bars also resets the symbols.
    if (config().dataType == DATA_MINUTE_BAR && !universe().empty()) cursor().barSymbols().clear();
    if (bars.isNull() || bars->rows() == 0) return;
    callbackMode().strategyCall([&] { handleOnBarNonJIT(heap, bars, lastBarTime); }, [&] { handleOnBarJIT(heap, bars); });
}

// Makes one onBar call for the whole step, with the messages wrapped in a dictionary. The lent
// batch is a local, so it lasts until the compiled call has returned.
void MarginTradingEngine::handleOnBarJIT(Heap* heap, const TableSP& bars) {
    VortanValue args[3];
    args[0] = jit().contextArg();
    const JITMsgInstances::LentBatch batch = jit().barMsgs().lendBatch();
    args[1] = jitObjectValue(jit().barMsgs().getWrapperDict(batch));
    args[2] = jitNullIndicator();
    IndicatorEngine& kline = indicatorInfo().klineEngine;
    TableSP indicator;
    if (hasIndicators(kline)) {
        // Without indicators the third argument stays the null indicator set above.
        indicator = getIndicatorHelper(kline, bars, false);
        appendRealtimeTable(ledger().realTimeTables().ohlc, indicator);
        args[2] = jitObjectValue(
            convertEngineTableToDictOfClass(indicator, jitField.barIndicatorInstances, jitField.barIndicatorClass));
    }
    callJitEntry(jit().context().onBar, heap, args);
    // The engine's output is cleared only after the strategy has run on it.
    if (!indicator.isNull()) clearOutPutTable(kline);
}

// Unlike onBar, the strategy is called once per snapshot message. Message i is paired with
// indicator instance i, so the indicator table must have its rows in message order and at least
// one for each message.
void MarginTradingEngine::callOnSnapshotJIT(Heap* heap, const TableSP& indicators) {
    if (!indicators.isNull())
        convertEngineTableToDictOfClass(indicators, jitField.snapshotIndicatorInstances,
                                        jitField.snapshotIndicatorClass);
    const JITMsgInstances::LentBatch batch = jit().snapshotMsgs().lendBatch();
    for (uint64_t i = 0; i < batch.size(); ++i) {
        VortanValue args[3];
        args[0] = jit().contextArg();
        args[1] = jitObjectValue(ConstantSP(batch[i].get()));
        args[2] = indicators.isNull() ? jitNullIndicator()
                                      : jitObjectValue(ConstantSP(jitField.snapshotIndicatorInstances[i].get()));
        callJitEntry(jit().context().onSnapshot, heap, args);
    }
}

// Refills one shared instance and returns that same object, so a later query also changes the
// values seen through an earlier answer.
ConstantSP MarginTradingEngine::getTotalPortfoliosByJIT() {
    MarginTotalPortfoliosInfo info;
    getTotalPortfolios(info, true);
    Vortan::JITKalvInstance& instance = *jitField.totalPortfoliosInstance;
    VortanValue date;
    date.setInteger(Vortan::DATE, clock().tradeDate());
    instance.setAttribute(0, date);
    // Attribute 0 is the date, so value k goes to attribute k + 1: total equity is value 14 and
    // lands in 15, the index CreditPolicy names as totalEquityCol.
    for (int k = 0; k < PORTFOLIO_VALUES; ++k) setJITDouble(instance, k + 1, info.values[k]);
    // Attribute 20 has no entry in info.values; the sum is made here, as computePortfoliosHelper
    // does for column 20.
    setJITDouble(instance, PORTFOLIO_VALUES + 1, account_.lendingSellBalance() + valueAccount().frozenDividendCash);
    // Value 19 goes to attribute 21, since the frozen funds sit between the other values and this
    // one.
    if (config().hasInitialPosition) setJITDouble(instance, PORTFOLIO_VALUES + 2, info.values[PORTFOLIO_VALUES]);
    return ConstantSP(jitField.totalPortfoliosInstance.get());
}

}  // namespace BacktestPlugin
}  // namespace krv
