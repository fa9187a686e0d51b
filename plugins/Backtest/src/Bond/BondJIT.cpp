// JIT mode of the bond engine: the "bondContext" instance, the interbank
// path's compiled onBar and onSnapshot calls, and the JIT answers of the
// position, portfolio and open-order queries. The exchange path's compiled
// calls are beside their interpreted forms.
#include <algorithm>

#include "Bond/BondEngine.h"
#include "indicators/IndicatorUtil.h"
#include "jit/JitBridge.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "util/PluginTypeUtils.h"
#include "util/Schema.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

Vortan::VortanValue bondNoIndicator() {
    Vortan::VortanValue v;
    // -128 is the lowest one-byte value and marks the null, so the callback still receives a value
    // of a definite type.
    v.setInteger(Vortan::BOOL, -128);
    return v;
}

// The arguments cross as raw bytes, so args must point to count values in one contiguous array.
// Whatever the callback returns is dropped.
void callBondEntry(const JitCallback& entry, Heap* heap, Vortan::VortanValue* args, int count) {
    if (entry == nullptr) return;
    Vortan::VortanValue result;
    entry(reinterpret_cast<char*>(&result), heap, reinterpret_cast<char*>(args), count);
}

// Runs during construction, before initializeEngine, which needs the context instance's class to
// find the compiled callbacks.
void BondBacktestEngine::prepareJITMode() {
    ConstantSP context = config().config.isNull() ? ConstantSP() : config().config->getMember(new String("context"));
    // Without a usable "context" entry in the configuration, an empty dictionary stands in, so
    // that there is still something to convert into an instance.
    if (context.isNull() || context->isNothing() || context->getType() == DT_VOID)
        context = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    jit().context().contextInstance = convertDictToJITClassInstance(context, "bondContext");
    if (jit().context().contextInstance.isNull())
        jit().contextArg().setObject(ConstantSP());
    else
        jit().contextArg().setObject(jit().context().contextInstance);
    // Copies the argument, so it has to come after the instance was put into it.
    jit().context().contextValue = jit().contextArg();
    // The attribute writes below go through these indexes, so they must be set up first.
    initJITContextIndex(jit().context());
    if (!jit().context().contextInstance.isNull()) {
        Vortan::JITKalvInstance& instance = *jit().context().contextInstance;
        Vortan::VortanValue date;
        // The context starts on the configured start date with bar time 0, so initialize already
        // finds a date there.
        date.setInteger(Vortan::DATE, config().startDate);
        instance.setAttribute(jit().context().tradeDateIndex, date);
        setJITTimestamp(instance, jit().context().barTimeIndex, 0);
        setJITLong(instance, jit().context().engineIndex, id());
    }
    prepareCFFEXOnSnapshotMsgJIT();
    // For positions and portfolios one instance is kept and refilled at every query. For open
    // orders only the class is kept, because one answer can hold several orders.
    jitFields.positionInstance = createJITClass("BondPosition", convertSchemaField(bondPositionCols()), true).second;
    jitFields.totalPortfoliosInstance =
        createJITClass("BondTotalPortfolios", convertSchemaField(bondPortfoliosCols()), true).second;
    jitFields.openOrderClass = createJITClass("BondOpenOrder", convertSchemaField(bondOpenOrderCols()), false).first;
}

void BondBacktestEngine::handleOnBarJIT(Heap* heap, const TableSP& bars) {
    Vortan::VortanValue args[3];
    args[0] = jit().contextArg();
    // Held in a local until the function ends, so the loan of the messages lasts through the
    // callback.
    const JITMsgInstances::LentBatch batch = jit().barMsgs().lendBatch();
    args[1].setObject(jit().barMsgs().getWrapperDict(batch));
    args[2] = bondNoIndicator();
    IndicatorEngine& kline = indicatorInfo().klineEngine;
    if (!kline.engine.isNull() || kline.computation.subscribed) {
        TableSP rows = getIndicatorHelper(kline, bars, false);
        appendRealtimeTable(ledger().realTimeTables().ohlc, rows);
        // The class is made once, from the first result table, and reused for later bars, so the
        // indicator columns have to stay the same.
        if (jitFields.barIndicatorClass.isNull())
            prepareIndicatorJIT(jitFields.barIndicatorClass, "BondOnBarIndicator", rows,
                                jitFields.barIndicatorInstances);
        args[2].setObject(
            convertEngineTableToDictOfClass(rows, jitFields.barIndicatorInstances, jitFields.barIndicatorClass));
        // Must follow both the real-time append and the conversion, which read the rows; the next
        // bar then starts with an empty output table.
        clearOutPutTable(kline);
    }
    callBondEntry(jit().context().onBar, heap, args, 3);
}

// Unlike onBar, which gets all messages in one dictionary, onSnapshot is called once per message,
// and indicator row i goes with message i.
void BondBacktestEngine::callOnSnapshotJIT(Heap* heap, const TableSP& indicators) {
    Vortan::VortanValue args[3];
    args[0] = jit().contextArg();
    const Vortan::VortanValue none = bondNoIndicator();
    std::vector<Vortan::JITKalvInstanceSP>& instances = jitFields.snapshotIndicatorInstances;
    const INDEX rows = indicators.isNull() ? 0 : indicators->rows();
    if (rows > 0) {
        if (jitFields.snapshotIndicatorClass.isNull())
            prepareIndicatorJIT(jitFields.snapshotIndicatorClass, "BondOnSnapshotIndicator", indicators, instances);
        // The returned dictionary is not needed: the call is made to fill the instances, which the
        // loop below picks by position.
        convertEngineTableToDictOfClass(indicators, instances, jitFields.snapshotIndicatorClass);
    }
    const JITMsgInstances::LentBatch batch = jit().snapshotMsgs().lendBatch();
    for (uint64_t i = 0; i < batch.size(); ++i) {
        args[1].setObject(batch[i]);
        // Messages beyond the indicator rows get no indicator.
        if (static_cast<INDEX>(i) < rows && i < instances.size())
            args[2].setObject(instances[i]);
        else
            args[2] = none;
        callBondEntry(jit().context().onSnapshot, heap, args, 3);
    }
}

// Every query for a single symbol refills the same instance, so an answer holds only until the
// next such query. An empty symbol is passed to getPosition instead.
ConstantSP BondBacktestEngine::getPositionByJIT(Heap* heap, const std::string& symbol) {
    if (symbol.empty()) return getPosition(heap, symbol);
    Vortan::JITKalvInstance& instance = *jitFields.positionInstance;
    setJITString(instance, 0, symbol);
    if (account_.findPosition(symbol) == nullptr) {
        for (int k = 1; k < 17; ++k) {
            // Slots 1, 2 and 4 are the long integers and the rest are doubles. The setters must
            // match these types, here and in the filled case below.
            if (k == 1 || k == 2 || k == 4)
                setJITLong(instance, k, 0);
            else
                setJITDouble(instance, k, 0);
        }
        return jitFields.positionInstance;
    }
    PosResData row = preparePosData(heap, symbol, false);
    const long long longs[] = {row.bondLastDayLongPosition, row.longPosition, row.bondTodayBuyVolume};
    const double doubles[] = {row.longPositionAvgPrice, row.bondTodayBuyValue, row.totalValue, row.accruedInterest,
                              row.fullBondPrice, row.lastPrice, row.yield, row.interestIncome, row.floatingProfit,
                              row.realizedProfit, row.duration, row.convexity, row.DV01};
    setJITLong(instance, 1, longs[0]);
    setJITLong(instance, 2, longs[1]);
    setJITDouble(instance, 3, doubles[0]);
    setJITLong(instance, 4, longs[2]);
    // Slot 4 is a long integer, so the doubles resume at slot 5 with doubles[1], and slot 16 takes
    // doubles[12], the DV01.
    for (int k = 5; k < 17; ++k) setJITDouble(instance, k, doubles[k - 4]);
    return jitFields.positionInstance;
}

ConstantSP BondBacktestEngine::getTotalPortfoliosByJIT() {
    double info[7];
    getTotalPortfolios(info, true);
    Vortan::JITKalvInstance& instance = *jitFields.totalPortfoliosInstance;
    Vortan::VortanValue date;
    date.setInteger(Vortan::DATE, clock().tradeDate());
    instance.setAttribute(0, date);
    // Slot 0 holds the date, so the figures shift by one: info[0], the cash, goes to slot 1 and
    // info[6], the pnl, to slot 7.
    for (int k = 0; k < 7; ++k) setJITDouble(instance, k + 1, info[k]);
    setJITDouble(instance, 8, account_.realizedProfit());
    return jitFields.totalPortfoliosInstance;
}

// Without ids all open orders are candidates, in ascending id order. Given ids keep the caller's
// order, and a repeated id is answered twice. If nothing matches, the result is an empty vector,
// not a null.
ConstantSP BondBacktestEngine::getOpenOrdersByJIT(const std::string& symbol, const std::vector<long>& orderIds,
                                                  const std::string& label) {
    std::vector<long long> ids;
    if (orderIds.empty()) {
        for (const auto& entry : orders().openOrders()) ids.push_back(entry.first);
        std::sort(ids.begin(), ids.end());
    } else {
        ids.assign(orderIds.begin(), orderIds.end());
    }
    const std::vector<Field> fields = convertSchemaField(bondOpenOrderCols());
    VectorSP out = Util::createVector(DT_ANY, 0, static_cast<INDEX>(ids.size()));
    for (long long id : ids) {
        auto found = orders().openOrders().find(id);
        // An id that is not among the open orders is skipped without an error.
        if (found == orders().openOrders().end()) continue;
        const GeneralOrderInfo& order = found->second;
        // An empty label or symbol does not filter; when both are given, an order must match both.
        if ((!label.empty() && order.label != label) || (!symbol.empty() && order.symbol != symbol)) continue;
        // Each order needs its own instance, since all of them are returned together.
        Vortan::JITKalvInstanceSP instance = createJITInstance(jitFields.openOrderClass, fields);
        setJITLong(*instance, 0, order.orderId);
        setJITTimestamp(*instance, 1, order.time);
        setJITString(*instance, 2, order.symbol);
        setJITDouble(*instance, 3, order.bidPrice);
        setJITLong(*instance, 4, order.bidQty);
        setJITLong(*instance, 5, order.bidQty - order.bidTradeQty);
        // The quantity still open: an order for 1000 with 400 traded gives 600.
        setJITDouble(*instance, 6, order.askPrice);
        setJITLong(*instance, 7, order.askQty);
        setJITLong(*instance, 8, order.askQty - order.askTradeQty);
        setJITInt(*instance, 9, toCode(order.direction));
        setJITString(*instance, 10, order.label);
        out->append(instance);
    }
    return out;
}

}  // namespace BacktestPlugin
}  // namespace krv
