// Delivery of the exchange bond books to onSnapshot: one call per bond (or one
// call with every bond under msgAsPiecesOnSnapshot), each after the bond's
// last price and figures are refreshed and the context's time is moved to the
// book's time; in JIT mode one call of the compiled onSnapshot per bond.
#include "Bond/BondEngine.h"
#include "callbacks/StrategyCall.h"
#include "jit/JitBridge.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "util/PluginTypeUtils.h"
#include "util/Schema.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Resizes a STRING vector to the parties and sets them one by one.
void fillParties(const VectorSP& vector, const std::vector<KalvString>& parties) {
    vector->resize(static_cast<INDEX>(parties.size()));
    for (size_t i = 0; i < parties.size(); ++i) vector->setString(static_cast<INDEX>(i), parties[i]);
}

template <int N, class T>
[[gnu::always_inline]] inline void fillFrom(VectorFiller<N>& filler, const std::vector<T>& values) {
    static_assert(sizeof(T) == N, "element width");
    filler.fill(values.data(), static_cast<int>(values.size()));
}

// Binds the message's array columns, each made or found by `vector(name, type)`.
template <class MakeVector>
void bindCffexColumns(BondCffexSnapshotMsg& m, MakeVector&& vector) {
    m.bidSettlType.setVector(vector("bidSettlType", DT_INT));
    m.bidQty.setVector(vector("bidQty", DT_LONG));
    m.bidClean.setVector(vector("bidClean", DT_DOUBLE));
    m.bidDirty.setVector(vector("bidDirty", DT_DOUBLE));
    m.bidYield.setVector(vector("bidYield", DT_DOUBLE));
    m.bidParty = vector("bidParty", DT_STRING);
    m.askSettlType.setVector(vector("askSettlType", DT_INT));
    m.askQty.setVector(vector("askQty", DT_LONG));
    m.askClean.setVector(vector("askClean", DT_DOUBLE));
    m.askDirty.setVector(vector("askDirty", DT_DOUBLE));
    m.askYield.setVector(vector("askYield", DT_DOUBLE));
    m.askParty = vector("askParty", DT_STRING);
    m.tradePrice.setVector(vector("tradePrice", DT_DOUBLE));
    m.tradeQty.setVector(vector("tradeQty", DT_LONG));
    m.settlType.setVector(vector("settlType", DT_INT));
    m.yield.setVector(vector("yield", DT_DOUBLE));
}

}  // namespace

void BondBacktestEngine::prepareCFFEXOnSnapshotMsg() {
    BondCffexSnapshotMsg& m = cffexSnapshotMsg;
    m.dict = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    auto enter = [&](const char* key, const ConstantSP& value) {
        ConstantSP name = new String(key);
        m.dict->set(name, value);
        return m.dict->get(name);
    };
    m.symbol = enter("symbol", new String(""));
    m.symbolSource = enter("symbolSource", new String(""));
    m.timestamp = enter("timestamp", new Timestamp(0));
    auto vector = [&](const char* key, DATA_TYPE type) {
        ConstantSP v = enter(key, Util::createVector(type, 0, 16));
        return VectorSP(static_cast<Vector*>(v.get()));
    };
    bindCffexColumns(m, vector);
    prepareCFFEXIndicatorRow();
}

void BondBacktestEngine::prepareCFFEXOnSnapshotMsgJIT() {
    BondCffexSnapshotMsg& m = cffexSnapshotMsg;
    const NameTypeList& cols = xbondSnapshotPartyCols();
    m.instance = createJITClass("BondOnSnapshot", convertSchemaField(cols.names, cols.types), true).second;
    Vortan::JITKalvInstance& instance = *m.instance;
    // The builders write the instance's own attribute values in place.
    setJITString(instance, 1, "");
    m.symbol = instance.getAttributeValue(0);
    m.symbolSource = instance.getAttributeValue(1);
    auto vector = [&](const char* name) {
        ConstantSP v = instance.getAttributeValue(m.instance->getClass()->getAttributeIndex(name));
        return VectorSP(static_cast<Vector*>(v.get()));
    };
    bindCffexColumns(m, [&](const char* name, DATA_TYPE) { return vector(name); });
    prepareCFFEXIndicatorRow();
}

void BondBacktestEngine::prepareCFFEXIndicatorRow() {
    BondCffexSnapshotMsg& m = cffexSnapshotMsg;
    const NameTypeList& cols = cffexBondSnapshotCols();
    m.indicatorRow = Util::createTable(cols.names, cols.types, 0, 1);
    m.indicatorValues.assign(cols.names.size(), ConstantSP());
    m.indicatorValues[0] = Util::createVector(DT_STRING, 1, 1);
    m.indicatorValues[1] = Util::createVector(DT_TIMESTAMP, 1, 1);
}

void BondBacktestEngine::handleCFFEXSnapshot(Heap* heap) {
    BondCffexQuotationHandler& handler = cffexQuotationHandler;
    if (ledger().status().isEnded && (handler.hasTotals() || handler.hasOfferCaches())) {
        handler.flush();
        handler.hasPendingOffers = false;
        handler.hasReadyQuotations = true;
        handler.clearFeeds();  // the backtest is over: nothing more to match
    }
    callbackMode().strategyCall([&] { handleCFFEXSnapshotNonJIT(heap); }, [&] { handleCFFEXSnapshotJIT(heap); });
}

void BondBacktestEngine::handleCFFEXSnapshotNonJIT(Heap* heap) {
    BondCffexQuotationHandler& handler = cffexQuotationHandler;
    const bool pieces = config().msgAsPiecesOnSnapshot;
    DictionarySP messages, indicators;
    if (pieces) {
        messages = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
        indicators = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    }
    if (!handler.hasReadyQuotations) return;
    callbacks().callbackArgs().resize(3);
    callbacks().callbackArgs()[0] = callbacks().contextDict();
    callbacks().callbackArgs()[1] = cffexSnapshotMsg.dict;
    callbacks().callbackArgs()[2] = callbacks().voidArg();
    if (tradeTimeKey.isNull()) tradeTimeKey = new String("tradeTime");
    ConstantSP tradeTime = callbacks().contextDict()->getMember(tradeTimeKey);
    IndicatorEngine& indicator = indicatorInfo().snapshotEngine;
    const bool call = !isEmptyCallback(callbacks().functions().onSnapshot);
    // The arguments are set again only when changed (a callee may replace
    // them): a book then costs no reference counting of its own.
    auto setArg = [this](size_t k, const auto& value) {
        if (callbacks().callbackArgs()[k].get() != value.get()) callbacks().callbackArgs()[k] = value;
    };
    // Each book's call sees the book's time; the time before the delivery
    // comes back once all books are through (nothing reads it in between).
    const long long kept = tradeTime->getLong();
    for (size_t i = 0; i < handler.totalCount(); ++i) {
        const std::string& symbol = handler.totalSymbol(i);
        const BondCffexTotalQuotation& total = handler.total(i);
        updateCffexQuotation(handler.totalSymbolId(i), total);
        cffexSnapshotMsg.timestamp->setLong(total.extraInfo.timestamp);
        fillCFFEXSnapshotMsg(symbol, total);
        setTradeTime(total.extraInfo.timestamp, tradeTime);
        if (!indicator.engine.isNull()) {
            appendCFFEXSnapshotIndicator(symbol, total.extraInfo.timestamp);
            callbacks().callbackArgs()[2] = indicator.outputTable->get(0);
            indicator.outputTable->clear();
            cffexSnapshotMsg.indicatorRow->clear();
        } else {
            setArg(2, callbacks().voidArg());
        }
        if (pieces) {
            messages->set(new String(symbol), deppcopyDictionary(cffexSnapshotMsg.dict));
            indicators->set(new String(symbol), callbacks().callbackArgs()[2]);
        } else if (call) {
            setArg(0, callbacks().contextDict());
            setArg(1, cffexSnapshotMsg.dict);
            callbacks().functions().onSnapshot->call(heap, callbacks().callbackArgs());
        }
    }
    if (handler.totalCount() > 0) setTradeTime(kept, tradeTime);
    if (pieces && call) {
        callbacks().callbackArgs()[0] = callbacks().contextDict();
        callbacks().callbackArgs()[1] = messages;
        callbacks().callbackArgs()[2] = indicators;
        callbacks().functions().onSnapshot->call(heap, callbacks().callbackArgs());
    }
    handler.hasReadyQuotations = false;
    handler.clearTotals();
}

void BondBacktestEngine::handleCFFEXSnapshotJIT(Heap* heap) {
    BondCffexQuotationHandler& handler = cffexQuotationHandler;
    if (!handler.hasReadyQuotations) return;
    BondCffexSnapshotMsg& m = cffexSnapshotMsg;
    Vortan::VortanValue args[3];
    args[0] = jit().contextArg();
    args[1].setObject(m.instance);
    const Vortan::VortanValue none = bondNoIndicator();
    IndicatorEngine& indicator = indicatorInfo().snapshotEngine;
    std::vector<Vortan::JITKalvInstanceSP>& indicatorRows = jitFields.snapshotIndicatorInstances;
    // setTradeTime of JIT mode, written straight into the context's slot.
    auto setTime = [this](long long time) {
        if (!jit().context().contextInstance.isNull())
            setJITTimestamp(*jit().context().contextInstance, jit().context().tradeTimeIndex, time);
        ledger().status().snapshotTimestamp = time;
        checkForceStop();
    };
    const long long kept = jit().context().contextInstance.isNull()
                               ? 0
                               : jit().context().contextInstance->getAttribute(jit().context().tradeTimeIndex).getInteger();
    for (size_t i = 0; i < handler.totalCount(); ++i) {
        const std::string& symbol = handler.totalSymbol(i);
        const BondCffexTotalQuotation& total = handler.total(i);
        const long long time = total.extraInfo.timestamp;
        updateCffexQuotation(handler.totalSymbolId(i), total);
        setJITTimestamp(*m.instance, 2, time);
        fillCFFEXSnapshotMsg(symbol, total);
        setTime(time);
        args[2] = none;
        if (!indicator.engine.isNull()) {
            appendCFFEXSnapshotIndicator(symbol, time);
            if (jitFields.snapshotIndicatorClass.isNull())
                prepareIndicatorJIT(jitFields.snapshotIndicatorClass, "BondOnSnapshotIndicator", indicator.outputTable,
                                    indicatorRows);
            convertEngineTableToDictOfClass(indicator.outputTable, indicatorRows, jitFields.snapshotIndicatorClass);
            args[2].setObject(indicatorRows[0]);
            indicator.outputTable->clear();
            m.indicatorRow->clear();
        }
        callBondEntry(jit().context().onSnapshot, heap, args, 3);
    }
    if (handler.totalCount() > 0) setTime(kept);
    handler.hasReadyQuotations = false;
    handler.clearTotals();
}

void BondBacktestEngine::updateCffexQuotation(int symbolId, const BondCffexTotalQuotation& total) {
    CffexSymbolSlots& slot = cffexSlot(symbolId);
    if (slot.latest == nullptr) slot.latest = &getLastestInfo(cffexQuotationHandler.symbolOf(symbolId), false);
    BondLastestInfos& latest = *slot.latest;
    if (latest.hasTradePrice) return;
    const BondCffexOriginInfo& origin = total.originInfo;
    // A book of trades alone has no mid to give.
    if (origin.bidCleanPrices.empty() && origin.askCleanPrices.empty()) return;
    auto best = [](const std::vector<double>& values) { return values.empty() ? 0.0 : values.front(); };
    const double price = bondMidValue(best(origin.bidCleanPrices), best(origin.askCleanPrices));
    if (config().isMultiAssetAccount) {
        updateLastPrice(cffexQuotationHandler.symbolOf(symbolId), price, false);
    } else {
        // updateLastPrice without a benchmark start: the stored price only.
        if (slot.lastPrice == nullptr) slot.lastPrice = &lastPrices()[cffexQuotationHandler.symbolOf(symbolId)];
        *slot.lastPrice = price;
    }
    latest.yield = bondMidValue(best(origin.bidYields), best(origin.askYields)) / 100;
    latest.fullPrice = bondMidValue(best(origin.bidDirtyPrices), best(origin.askDirtyPrices));
    latest.accruedInterest = origin.accruedInterest;
}

void BondBacktestEngine::fillCFFEXSnapshotMsg(const std::string& symbol, const BondCffexTotalQuotation& total) {
    BondCffexSnapshotMsg& m = cffexSnapshotMsg;
    const MatchingEnginePlugin::XBondSnapshotExtraInfo& book = total.extraInfo;
    const BondCffexOriginInfo& origin = total.originInfo;
    m.symbol->setString(symbol);
    fillFrom(m.bidSettlType, book.bidSettlTypes);
    fillFrom(m.bidQty, book.bidQtys);
    fillFrom(m.bidClean, origin.bidCleanPrices);
    fillFrom(m.bidDirty, origin.bidDirtyPrices);
    fillFrom(m.bidYield, origin.bidYields);
    fillParties(m.bidParty, book.bidParties);
    fillFrom(m.askSettlType, book.askSettlTypes);
    fillFrom(m.askQty, book.askQtys);
    fillFrom(m.askClean, origin.askCleanPrices);
    fillFrom(m.askDirty, origin.askDirtyPrices);
    fillFrom(m.askYield, origin.askYields);
    fillParties(m.askParty, book.askParties);
    fillFrom(m.tradePrice, origin.tradeCleanPrices);
    fillFrom(m.tradeQty, book.trades.tradeQty);
    fillFrom(m.settlType, book.trades.tradeSettlType);
    fillFrom(m.yield, book.trades.tradeYield);
}

void BondBacktestEngine::appendCFFEXSnapshotIndicator(const std::string& symbol, long long timestamp) {
    BondCffexSnapshotMsg& m = cffexSnapshotMsg;
    m.indicatorValues[0]->setString(0, symbol);
    m.indicatorValues[1]->setLong(0, timestamp);
    ConstantSP arrays[] = {m.bidSettlType.getArrayVec(), m.bidQty.getArrayVec(),   m.bidClean.getArrayVec(),
                           m.bidDirty.getArrayVec(),     m.bidYield.getArrayVec(), m.askSettlType.getArrayVec(),
                           m.askQty.getArrayVec(),       m.askClean.getArrayVec(), m.askDirty.getArrayVec(),
                           m.askYield.getArrayVec(),     m.tradePrice.getArrayVec(), m.tradeQty.getArrayVec(),
                           m.settlType.getArrayVec(),    m.yield.getArrayVec()};
    for (size_t k = 0; k < 14; ++k) m.indicatorValues[k + 2] = arrays[k];
    appendTableCols(m.indicatorRow, m.indicatorValues);
    IndicatorEngine& indicator = indicatorInfo().snapshotEngine;
    appendTable(TableSP(static_cast<Table*>(indicator.engine.get())), m.indicatorRow);
    if (indicator.outputTable.isNull() || indicator.outputTable->rows() != 1)
        throw RuntimeException("[PLUGIN::BACKTEST] Fail to subscribe snapshot quotation of xshg bond.");
    appendRealtimeTable(ledger().realTimeTables().snapshot, indicator.outputTable);
}

}  // namespace BacktestPlugin
}  // namespace krv
