// Engine manager: the caller's real-time output tables.
#include "engine/CryptoFacet.h"
#include "engine/MultiAssetFacet.h"
#include "results/RealTimeOutputs.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "manager/BacktestManagerImpl.h"
#include "util/TableHelpers.h"
#include "util/Schema.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Collects the caller's output tables from a dictionary and hands them to the engine. Multi-asset
// and cryptocurrency engines take one nested dictionary per account, other engines a flat one, and
// both layouts are read by getRealtimeTableFromDict. A missing key becomes a VOID value, so an
// output that was not asked for travels as a null field and not as an error. All members are read
// and checked before the engine's setter is called, so a wrong member throws before any table is
// handed over.
ConstantSP memberOf(const DictionarySP& dict, const char* key) {
    ConstantSP value = dict->getMember(new String(key));
    return value.isNull() ? Util::createConstant(DT_VOID) : value;
}

// Covers both a null pointer and an object holding a null value; the pointer test must stay first.
bool isNullValue(const ConstantSP& v) { return v.isNull() || v->isNull(); }

// The member of `key`: a null value as it is, else a table.
void take(const DictionarySP& dict, const char* key, ConstantSP& field) {
    ConstantSP value = memberOf(dict, key);
    // Null passes, so every output is optional, while any other non-table is refused with its key
    // in the message.
    if (!isNullValue(value) && !value->isTable())
        throw RuntimeException(std::string("[PLUGIN::BACKTEST] ") + key + " must be a Table for setTradingOutput");
    field = value;
}

// The member of an account ("stock", "futures", ...): null or a dictionary.
ConstantSP accountOutput(const DictionarySP& output, const char* key) {
    ConstantSP value = memberOf(output, key);
    // A null member is accepted here because getRealtimeTableFromDict treats it as an empty
    // dictionary.
    if (!isNullValue(value) && !value->isDictionary())
        throw IllegalArgumentException("setRealTimeOutputTable", std::string("[PLUGIN::BACKTEST] output member ") +
                                                                     key + " must be a dictionary.");
    return value;
}

}  // namespace

void BacktestManagerImpl::getRealtimeTableFromDict(RealTimeOutputTables& tables, const ConstantSP& dictionary) {
    // An empty dictionary stands in for a null one, so every take below finds nothing and sets its
    // field to VOID. The cast is unchecked: callers must pass null or a real dictionary, which
    // accountOutput and the check in setRealTimeOutputTable ensure.
    DictionarySP dict = isNullValue(dictionary) ? Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr, true, 0, 0)
                                                : dictionary.staticCast<Dictionary>();
    take(dict, "position", tables.position);
    take(dict, "totalPortfolios", tables.totalPortfolios);
    take(dict, "tradeDetails", tables.tradeDetails);
    take(dict, "dailyPosition", tables.dailyPosition);
    take(dict, "dailyTotalPortfolios", tables.dailyTotalPortfolios);
    take(dict, "snapshot", tables.snapshot);
    take(dict, "transaction", tables.transaction);
    take(dict, "trade", tables.trade);
    take(dict, "entrust", tables.entrust);
    take(dict, "tick", tables.tick);
    take(dict, "ohlc", tables.ohlc);
    take(dict, "secuPosition", tables.secuPosition);
    take(dict, "tradingPosition", tables.tradingPosition);
    take(dict, "secuLendingPosition", tables.secuLendingPosition);
    // "kline" is a second name for "ohlc", used only when "ohlc" is null. If both are given,
    // "ohlc" wins and "kline" is not even checked for being a table. "snapshot_kline" stands
    // behind "snapshot_ohlc" in the same way.
    if (isNullValue(tables.ohlc) && !isNullValue(memberOf(dict, "kline"))) take(dict, "kline", tables.ohlc);
    take(dict, "snapshot_ohlc", tables.snapshotOhlc);
    if (isNullValue(tables.snapshotOhlc) && !isNullValue(memberOf(dict, "snapshot_kline")))
        take(dict, "snapshot_kline", tables.snapshotOhlc);
}

ConstantSP BacktestManagerImpl::setRealTimeOutputTable(Heap* heap, std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 2, "setRealTimeOutputTable");
    LockedEngine locked(*this, args[0]);
    BacktestEngine& engine = *locked.engine;
    const ConstantSP& output = args[1];
    // The order matters: the static_cast to Dictionary is valid only once isDictionary() has held.
    if (output.isNull() || !output->isDictionary() ||
        static_cast<Dictionary*>(output.get())->getKeyType() != DT_STRING || output->getType() != DT_ANY)
        throw IllegalArgumentException("setRealTimeOutputTable",
                                       "[PLUGIN::BACKTEST] output must be a <string, any> dictionary.");
    DictionarySP dict = output.staticCast<Dictionary>();
    if (MultiBacktestEngine* multi = multiAssetFacet(engine)) {
        RealTimeOutputTables stock, futures, option;
        getRealtimeTableFromDict(stock, accountOutput(dict, "stock"));
        getRealtimeTableFromDict(futures, accountOutput(dict, "futures"));
        getRealtimeTableFromDict(option, accountOutput(dict, "option"));
        for (RealTimeOutputTables* tables : {&stock, &futures, &option}) {
            // Null tables are skipped because the cast needs a real table. The check runs for all
            // three accounts before the setter is called, so one bad schema stops the whole
            // request.
            if (!isNullValue(tables->dailyTotalPortfolios))
                checkTableSchema(tables->dailyTotalPortfolios.staticCast<Table>(), multiPortfoliosCols().types,
                                 "dailyTotalPortfolios");
        }
        multi->setMultiRealTimeOutputTable(heap, stock, futures, option);
    } else if (Cryptocurrency* crypto = cryptoFacet(engine)) {
        // Only "spot", "futures" and "option" are looked up, so a "stock" member has no effect for
        // this kind.
        RealTimeOutputTables spot, futures, option;
        getRealtimeTableFromDict(spot, accountOutput(dict, "spot"));
        getRealtimeTableFromDict(futures, accountOutput(dict, "futures"));
        getRealtimeTableFromDict(option, accountOutput(dict, "option"));
        crypto->setCryptoRealTimeOutputTable(heap, spot, futures, option);
    } else {
        // No account level here: keys such as "position" are read straight from the caller's
        // dictionary.
        RealTimeOutputTables tables;
        getRealtimeTableFromDict(tables, dict);
        requireCapability(engine.capabilities().realTimeOutputs, "setRealTimeOutputTable")
            .setRealTimeOutputTable(heap, tables);
    }
    return Util::createConstant(DT_VOID);
}

}  // namespace BacktestPlugin
}  // namespace krv
