// The stock engine's result queries: positions, today's profit and loss per
// symbol and the return summary, as tables, dictionaries or JIT instances.
#include "Stock/StockEngine.h"
#include "jit/JitBridge.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "util/Schema.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// A figure of the query's instance, written in place when its slot holds the
// figure's own kind (what the checked assignment would store), else through
// that assignment. The checked assignments were a quarter of a compiled
// strategy's position query (bench/backtest/bench_jit_backtest.py, JIT run).
void putLong(Vortan::JITKalvInstance& instance, Vortan::VortanValue* slots, int index, long long value) {
    if (slots[index].getKind() == Vortan::LONG)
        slots[index].setInteger(Vortan::LONG, value);
    else
        setJITLong(instance, index, value);
}

void putDouble(Vortan::JITKalvInstance& instance, Vortan::VortanValue* slots, int index, double value) {
    if (slots[index].getKind() == Vortan::DOUBLE)
        slots[index].setFloating(Vortan::DOUBLE, value);
    else
        setJITDouble(instance, index, value);
}

// setJITPositionFigures' figures (zeros without a position).
void writePositionFigures(Vortan::JITKalvInstance& instance, const PosResData* row) {
    // The direct writes below reach slot 10, so the instance needs at least 11 attributes. With
    // 10, the last write would fall past the end, so a shorter instance goes through the checked
    // function.
    if (instance.getAttributeCount() < 11) {
        setJITPositionFigures(instance, row);
        return;
    }
    Vortan::VortanValue* slots = instance.attributeSlots();
    // Slot 0 holds the symbol and is set by the caller. A null row still writes zeros to slots 1
    // to 10, because the instance is reused and would otherwise keep the figures of the previous
    // symbol.
    putLong(instance, slots, 1, row ? row->lastDayLongPosition : 0);
    putLong(instance, slots, 2, row ? row->lastDayShortPosition : 0);
    putLong(instance, slots, 3, row ? row->longPosition : 0);
    putDouble(instance, slots, 4, row ? row->longPositionAvgPrice : 0);
    putLong(instance, slots, 5, row ? row->shortPosition : 0);
    putDouble(instance, slots, 6, row ? row->shortPositionAvgPrice : 0);
    putLong(instance, slots, 7, row ? row->todayBuyVolume : 0);
    putDouble(instance, slots, 8, row ? row->todayBuyValue : 0);
    putLong(instance, slots, 9, row ? row->todaySellVolume : 0);
    putDouble(instance, slots, 10, row ? row->todaySellValue : 0);
}

}  // namespace

// A named symbol is answered by one of two routes picked by the callback mode, while an empty
// symbol lists all positions and skips that choice.
ConstantSP StockBacktestEngine::getPosition(Heap*, const std::string& symbol) {
    if (!symbol.empty()) {
        return callbackMode().answerQuery(
            [&] {
                const StockPosition* position = account_.find(symbol);
                // A symbol without a position is not an error: the caller gets an empty result
                // whose form follows dictResults().
                if (position == nullptr) return ledger().positionResult().getEmptyRes(dictResults());
                return ledger().positionResult().getSingleRes(preparePosData(*position, symbol), false);
            },
            [&] { return getPositionByJIT(symbol); });
    }
    std::vector<ConstantSP> columns =
        ledger().positionResult().createMultiRes(static_cast<int>(account_.positionCount()), false);
    // Rows follow the account's index order; without positions the loop adds nothing and the
    // columns are returned as created.
    for (size_t index = 0; index < account_.positionCount(); ++index) {
        PosResData row = preparePosData(account_.positionAt(index), account_.symbolAt(index));
        ledger().positionResult().appendToMultiRes(columns, row, false, -1);
    }
    return ledger().positionResult().getMultiRes(columns);
}

// Here an empty symbol falls back to the full listing, whereas the overload without a heap throws
// for it.
ConstantSP StockBacktestEngine::getPositionByJIT(Heap* heap, const std::string& symbol) {
    if (symbol.empty()) return getPosition(heap, symbol);
    return getPositionByJIT(symbol);
}

ConstantSP StockBacktestEngine::getPositionByJIT(const std::string& symbol) {
    if (symbol.empty()) throw RuntimeException("must specify symbol when getPosition in JIT Model");
    // One instance serves every call. A later query overwrites the figures of an earlier answer,
    // so a caller that needs them must read them out before asking again.
    Vortan::JITKalvInstance& instance = *jitFields.positionInstance;
    setJITString(instance, 0, symbol);
    const size_t index = account_.indexOf(symbol);
    // Has to be tested before positionAt(), since NO_INDEX is not a position's index.
    if (index == StockAccount::NO_INDEX) {
        writePositionFigures(instance, nullptr);
    } else {
        const PosResData row = preparePosData(account_.positionAt(index), symbol);
        // The row lives on the stack, so its address is good just for this call; the figures are
        // written into the instance before it goes away.
        writePositionFigures(instance, &row);
    }
    return ConstantSP(jitFields.positionInstance.get());
}

// The unnamed second argument is ignored. Both routes price the position with getPriceHelper() and
// calculateBalance(), and differ in the form of the answer.
ConstantSP StockBacktestEngine::getTodayPnl(const std::string& symbol, const std::string&) {
    return callbackMode().answerQuery([&] { return getTodayPnlAnswer(symbol); },
                                      [&] { return getTodayPnlByJIT(symbol); });
}

ConstantSP StockBacktestEngine::getTodayPnlByJIT(const std::string& symbol) {
    if (symbol.empty()) throw RuntimeException("[PLUGIN::BACKTEST]must specify a symbol for getTodayPnl in JIT model.");
    // Both figures start at zero and stay so when the account has no position in the symbol, so
    // the instance is rewritten in that case too.
    double pnl = 0;
    double todayPnl = 0;
    if (const StockPosition* position = account_.find(symbol))
        calculateBalance(position->getData(), getPriceHelper(symbol, lastPrices()), pnl, todayPnl);
    Vortan::JITKalvInstance& instance = *jitFields.todayPnlInstance;
    setJITString(instance, 0, symbol);
    setJITDouble(instance, 1, pnl);
    setJITDouble(instance, 2, todayPnl);
    return ConstantSP(jitFields.todayPnlInstance.get());
}

// Collects the positions first, then prices them one by one. The answer is a dictionary for one
// symbol when dictResults() holds, else a table with a row per position.
ConstantSP StockBacktestEngine::getTodayPnlAnswer(const std::string& symbol) {
    const NameTypeList& layout = todayPnlCols();
    std::vector<std::pair<std::string, StockPositionData>> entries;
    if (!symbol.empty()) {
        if (const StockPosition* position = account_.find(symbol)) entries.emplace_back(symbol, position->getData());
    } else {
        for (size_t index = 0; index < account_.positionCount(); ++index)
            entries.emplace_back(account_.symbolAt(index), account_.positionAt(index).getData());
    }
    // Reached for a symbol without a position and for an account without any. The empty table
    // keeps the usual columns, so callers can read it like a filled one.
    if (entries.empty()) {
        if (dictResults()) return Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
        return Util::createTable(layout.names, layout.types, 0, 0);
    }
    const INDEX capacity = static_cast<INDEX>(entries.size());
    // Created with size 0 and room for all entries, since the loop appends; a starting size of n
    // would put n blank rows in front.
    VectorSP symbols = Util::createVector(DT_STRING, 0, capacity);
    VectorSP pnls = Util::createVector(DT_DOUBLE, 0, capacity);
    VectorSP todayPnls = Util::createVector(DT_DOUBLE, 0, capacity);
    for (const auto& entry : entries) {
        const double price = getPriceHelper(entry.first, lastPrices());
        double pnl = 0;
        double todayPnl = 0;
        calculateBalance(entry.second, price, pnl, todayPnl);
        // With a symbol given there is at most one entry, so returning from inside the loop drops
        // nothing.
        if (!symbol.empty() && dictResults()) {
            DictionarySP dict = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
            dict->set(new String("symbol"), new String(symbol));
            dict->set(new String("pnl"), new Double(pnl));
            dict->set(new String("todayPnl"), new Double(todayPnl));
            return dict;
        }
        symbols->appendString(&entry.first, 1);
        pnls->appendDouble(&pnl, 1);
        todayPnls->appendDouble(&todayPnl, 1);
    }
    // Columns are matched to layout.names by position, so this order must follow todayPnlCols().
    std::vector<ConstantSP> columns{symbols, pnls, todayPnls};
    return Util::createTable(layout.names, columns);
}

ConstantSP StockBacktestEngine::getReturnSummary(Heap* heap) {
    ReturnSummary summaryRecord;
    // While a day is open its net value is computed now and passed along with the benchmark's;
    // otherwise the record keeps its defaults and the summary is made without a current day.
    if (ledger().summary().dayOpen) {
        summaryRecord.includeCurrentDay = true;
        summaryRecord.currentNetValue = computeNetValue();
        summaryRecord.currentBenchmarkNetValue = computeBenchmarkNV(-1);
    }
    calcReturnSummary(heap, summaryRecord, false);
    const std::vector<Field>& fields = returnSummaryFields();
    OTableStream stream = getReturnSummaryHelper(fields, summaryRecord, false);
    // Values go into the stream in sequence after those the helper wrote, so these three must stay
    // in the order of the closing entries of returnSummaryFields().
    stream.setValue(summaryRecord.benchmarkReturn)
        .setValue(summaryRecord.turnoverRate)
        .setValue(summaryRecord.dailyWinningRate);
    return stream.getTable();
}

}  // namespace BacktestPlugin
}  // namespace krv
