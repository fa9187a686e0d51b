// The credit account's position answers (table, dictionary or JIT instance), the rows it
// writes to bound real-time position tables after a fill, its open orders
// and the binding of the real-time output tables.
#include <functional>

#include "Margin/MarginTradingEngine.h"
#include "jit/JitBridge.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "util/Lease.h"
#include "util/PluginTypeUtils.h"
#include "util/Schema.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// One kind of position answer: its columns, whether a position is empty and
// the values of its row.
template <class P>
struct PositionKind {
    // Held by reference, so the list has to outlive the kind. Its names and types are read with
    // the same index as the values `row` returns, which ties the three orders together.
    const NameTypeList& cols;
    // Decides whether a position gets a row of its own: in table form a true result drops it, in
    // dictionary form it leads to the zero row.
    std::function<bool(const P&)> empty;
    // Must give one value per column in the order of `cols`, with the symbol first, because
    // callers pair values and columns purely by index and the JIT form skips index 0.
    std::function<std::vector<ConstantSP>(const std::string&, const P&)> row;
};

// A null list and a list of length 0 both give an empty set, which `answer` takes as no filter.
// Repeated symbols collapse, so a position is not listed twice.
std::unordered_set<std::string> toSymbolSet(const ConstantSP& symbols) {
    std::unordered_set<std::string> set;
    if (symbols.isNull() || symbols->isNull()) return set;
    for (INDEX i = 0; i < symbols->size(); ++i) set.insert(symbols->getString(i));
    return set;
}

// Builds one cell of the zero row in dictionary form. Only long and double columns become numbers;
// a column of any other type comes back as a string, so a new numeric type needs its own branch.
ConstantSP defaultValue(DATA_TYPE type) {
    if (type == DT_LONG) return new Long(0);
    if (type == DT_DOUBLE) return new Double(0);
    return new String("");
}

// Gives the dictionary form only when `dictForm` is set and symbols are given. With null symbols
// it falls through to the table of non-empty positions, so a caller asking for a dictionary must
// still expect a table in that case.
template <class P>
ConstantSP answer(const PositionMap<P>& map, const PositionKind<P>& kind, const ConstantSP& symbols, bool dictForm,
                  const DictionarySP& dict) {
    const NameTypeList& cols = kind.cols;
    if (dictForm && !symbols.isNull() && !symbols->isNull()) {
        // The dictionary belongs to the engine and is refilled by each query of its kind, so an
        // answer a caller still holds changes with the next one. Clearing comes first because the
        // size test further down relies on it.
        dict->clear();
        if (symbols->size() != 1)
            throw RuntimeException(
                "[PLUGIN::BACKTEST] SymbolList size should be 1 when engine is created by createBacktester.");
        const std::string symbol = symbols->getString(0);
        for (const auto& entry : map) {
            if (entry.first != symbol || kind.empty(*entry.second)) continue;
            std::vector<ConstantSP> values = kind.row(entry.first, *entry.second);
            for (size_t c = 0; c < values.size(); ++c) dict->set(new String(cols.names[c]), values[c]);
        }
        // Still empty means the symbol is unknown or its position is empty. The row is then filled
        // with the symbol and defaults, so a reader finds the same keys whether or not something
        // is held.
        if (dict->size() == 0) {
            dict->set(new String(cols.names[0]), new String(symbol));
            for (size_t c = 1; c < cols.names.size(); ++c)
                dict->set(new String(cols.names[c]), defaultValue(cols.types[c]));
        }
        return dict;
    }
    std::vector<ConstantSP> columns;
    // The columns start with length 0 and grow by `append`; the position count is the upper bound
    // of the rows, since filtering can only drop some.
    for (DATA_TYPE type : cols.types) columns.push_back(Util::createVector(type, 0, static_cast<INDEX>(map.size())));
    const std::unordered_set<std::string> wanted = toSymbolSet(symbols);
    for (const auto& entry : map) {
        // With A held, B empty and C held, the list [A, B] yields just A, while a null list yields
        // A and C.
        if ((!wanted.empty() && wanted.count(entry.first) == 0) || kind.empty(*entry.second)) continue;
        std::vector<ConstantSP> values = kind.row(entry.first, *entry.second);
        // One value goes to each column per row. A row function returning too few values would
        // leave the columns with unequal lengths for `createTable`.
        for (size_t c = 0; c < values.size(); ++c) static_cast<Vector*>(columns[c].get())->append(values[c]);
    }
    return Util::createTable(cols.names, columns);
}

PositionKind<CollateralPosition> collateralKind() {
    return {marginSecuPositionCols(),
            [](const CollateralPosition& p) {
                // All three quantities must be zero. A position with 0 now but 300 from the last
                // day still gets its row.
                return p.positionQty() == 0 && p.lastDayPositionQty() == 0 && p.todayBuyQty() == 0;
            },
            [](const std::string& symbol, const CollateralPosition& p) {
                return std::vector<ConstantSP>{new String(symbol),
                                               new Long(p.lastDayPositionQty()),
                                               new Double(p.lastDayBuyValue()),
                                               new Long(p.positionQty() + p.frozenQty()),
                                               new Double(p.buyValue()),
                                               new Long(p.todayBuyQty()),
                                               new Double(p.todayBuyValue())};
            }};
}

// The row function keeps a reference to the engine to look up prices, so the kind must not outlive
// it. The callers build one per query and drop it afterwards.
PositionKind<MarginBuyPosition> marginBuyKind(const MarginTradingEngine& engine) {
    return {marginBuyPositionCols(),
            [](const MarginBuyPosition& p) {
                long long qty;
                double balance;
                p.getTotalBuyQtyAndBalance(qty, balance);
                return qty == 0 && p.todayQty() == 0 && p.lastDayQty() == 0;
            },
            [&engine](const std::string& symbol, const MarginBuyPosition& p) {
                long long qty;
                double balance;
                p.getTotalBuyQtyAndBalance(qty, balance);
                return std::vector<ConstantSP>{new String(symbol),
                                               new Long(p.lastDayQty()),
                                               new Double(p.lastDayBalance()),
                                               new Double(p.lastDayBalance()),
                                               new Long(qty),
                                               new Double(p.debt()),
                                               new Long(p.todayQty()),
                                               new Double(p.todayBalance()),
                                               new Double(p.getProfit(engine.lastPrice(symbol))),
                                               new Double(p.totalInterest())};
            }};
}

// Mirrors the margin buy kind on the sell side: quantity and balance come from the total of sales,
// and fees take the place of interest.
PositionKind<SecuLendingPosition> lendingKind(const MarginTradingEngine& engine) {
    return {secuLendingPositionCols(),
            [](const SecuLendingPosition& p) {
                long long qty;
                double balance;
                p.getTotalSellQtyAndBalance(qty, balance);
                return qty == 0 && p.todayQty() == 0 && p.lastDayQty() == 0;
            },
            [&engine](const std::string& symbol, const SecuLendingPosition& p) {
                long long qty;
                double balance;
                p.getTotalSellQtyAndBalance(qty, balance);
                return std::vector<ConstantSP>{new String(symbol),
                                               new Long(p.lastDayQty()),
                                               new Double(p.lastDaySellValue()),
                                               new Double(p.lastDayBalance()),
                                               new Long(qty),
                                               new Double(balance),
                                               new Long(p.todayQty()),
                                               new Double(p.todayBalance()),
                                               new Double(p.getProfit(engine.lastPrice(symbol))),
                                               new Double(p.totalFee())};
            }};
}

// The JIT form: one symbol, its row in the kept instance (zeros without a
// position, or for an empty one when `emptyAsZero`).
template <class P>
ConstantSP jitAnswer(const PositionMap<P>& map, const PositionKind<P>& kind, const ConstantSP& symbols,
                     bool emptyAsZero, const char* function, const Vortan::JITKalvInstanceSP& instance) {
    // Checked before the instance is touched, so a rejected call leaves the previous answer as it
    // was. Unlike the other forms, a null list is an error here.
    if (symbols.isNull() || symbols->isNull() || symbols->size() != 1)
        throw RuntimeException(std::string("[PLUGIN::BACKTEST]the size of symbolList in ") + function +
                               " must be 1 in JIT mode.");
    const std::string symbol = symbols->getString(0);
    const NameTypeList& cols = kind.cols;
    // Attribute 0 is written for both outcomes, which is why the two loops below start at 1.
    setJITString(*instance, 0, symbol);
    const P* position = nullptr;
    for (const auto& entry : map)
        if (entry.first == symbol) position = entry.second.get();
    // Collateral and lending pass true for `emptyAsZero`, margin buying passes false. A margin buy
    // position with zero quantities but 12.5 of total interest therefore still reports 12.5 here,
    // although the table form leaves it out.
    if (position != nullptr && !(emptyAsZero && kind.empty(*position))) {
        std::vector<ConstantSP> values = kind.row(symbol, *position);
        for (size_t c = 1; c < values.size(); ++c) {
            Vortan::VortanValue value;
            constantToJITValue(values[c], value, false);
            instance->setAttribute(static_cast<int>(c), value);
        }
    } else {
        // The instance is reused between queries, so each remaining attribute has to be
        // overwritten; otherwise the values of the previously asked symbol would show through.
        for (size_t c = 1; c < cols.types.size(); ++c) {
            if (cols.types[c] == DT_LONG)
                setJITLong(*instance, static_cast<int>(c), 0);
            else
                setJITDouble(*instance, static_cast<int>(c), 0);
        }
    }
    // Hands out the kept instance itself, not a copy: the next query of the same kind overwrites
    // what the caller received.
    return ConstantSP(instance.get());
}

}  // namespace

// Offers both forms to `answerQuery`, which picks one by the callback mode. Outside JIT,
// `createdByBacktester` decides between dictionary and table.
ConstantSP MarginTradingEngine::getMarginSecuPosition(const ConstantSP& symbols) {
    return callbackMode().answerQuery([&] { return marginSecuPositionAnswer(symbols, config().createdByBacktester); },
                                      [&] { return getMarginSecuPositionByJIT(symbols); });
}

ConstantSP MarginTradingEngine::getMarginBuyPosition(const ConstantSP& symbols) {
    return callbackMode().answerQuery([&] { return marginBuyPositionAnswer(symbols, config().createdByBacktester); },
                                      [&] { return getMarginBuyPositionByJIT(symbols); });
}

ConstantSP MarginTradingEngine::getSecuLendingSecuPosition(const ConstantSP& symbols) {
    return callbackMode().answerQuery([&] { return secuLendingPositionAnswer(symbols, config().createdByBacktester); },
                                      [&] { return getSecuLendingSecuPositionByJIT(symbols); });
}

// `asDict` is a parameter rather than read from the configuration, because the real-time tables
// need the table form even when the strategy gets dictionaries. Each kind has its own dictionary,
// so answers of different kinds do not overwrite each other.
ConstantSP MarginTradingEngine::marginSecuPositionAnswer(const ConstantSP& symbols, bool asDict) {
    return answer(account_.books().collateral, collateralKind(), symbols, asDict, secuPositionDict);
}

ConstantSP MarginTradingEngine::marginBuyPositionAnswer(const ConstantSP& symbols, bool asDict) {
    return answer(account_.books().marginBuy, marginBuyKind(*this), symbols, asDict, marginBuyPositionDict);
}

ConstantSP MarginTradingEngine::secuLendingPositionAnswer(const ConstantSP& symbols, bool asDict) {
    return answer(account_.books().secuLending, lendingKind(*this), symbols, asDict, secuLendingPositionDict);
}

ConstantSP MarginTradingEngine::getMarginSecuPositionByJIT(const ConstantSP& symbols) {
    return jitAnswer(account_.books().collateral, collateralKind(), symbols, true, "getMarginSecuPosition",
                     jitField.secuPositionInstance);
}

ConstantSP MarginTradingEngine::getMarginBuyPositionByJIT(const ConstantSP& symbols) {
    return jitAnswer(account_.books().marginBuy, marginBuyKind(*this), symbols, false, "getMarginTradingPosition",
                     jitField.tradingPositionInstance);
}

ConstantSP MarginTradingEngine::getSecuLendingSecuPositionByJIT(const ConstantSP& symbols) {
    return jitAnswer(account_.books().secuLending, lendingKind(*this), symbols, true, "getSecuLendingPosition",
                     jitField.secuLendingPositionInstance);
}

void MarginTradingEngine::appendPositionRealtimeTable(const std::string& symbol) {
    const auto bound = [](const ConstantSP& table) { return !table.isNull() && !table->isNull() && table->isTable(); };
    const ConstantSP& trading = ledger().realTimeTables().tradingPosition;
    const ConstantSP& secu = ledger().realTimeTables().secuPosition;
    const ConstantSP& lending = ledger().realTimeTables().secuLendingPosition;
    // Leaves before any answer is built when no position table is bound, as this would otherwise
    // cost work on each call.
    if (!bound(trading) && !bound(secu) && !bound(lending)) return;
    // The tables take the answers in table form, whatever the strategy reads.
    VectorSP symbols = Util::createVector(DT_STRING, 0, 1);
    symbols->append(new String(symbol));
    // The cast to a table holds only because `false` is passed, which rules out the dictionary. A
    // position that counts as empty gives a table without rows.
    if (bound(trading)) appendRealtimeTable(trading, marginBuyPositionAnswer(symbols, false).staticCast<Table>());
    if (bound(secu)) appendRealtimeTable(secu, marginSecuPositionAnswer(symbols, false).staticCast<Table>());
    if (bound(lending)) appendRealtimeTable(lending, secuLendingPositionAnswer(symbols, false).staticCast<Table>());
}

ConstantSP MarginTradingEngine::getOpenOrders(Heap*, const std::string& symbol, const std::vector<long>& orderIds,
                                              const std::string& label, bool withQueuePosition) {
    if (withQueuePosition)
        throw RuntimeException("[PLUGIN::BACKTEST] Not support isIncludeUpdateOrderLastPosition in this mode.");
    // Counts the open orders before symbol, ids or label narrow them down, so it can exceed the
    // number of orders in the answer.
    const int n = static_cast<int>(orders().openOrders().size());
    // Widened because `long` has only 32 bits on some platforms, while the builders below take
    // `long long` ids.
    std::vector<long long> ids(orderIds.begin(), orderIds.end());
    return callbackMode().answerQuery(
        [&] {
            if (config().createdByBacktester) return getOpenOrdersDict(symbol, ids, label, n);
            return getOpenOrdersTable(symbol, ids, label, n);
        },
        [&] { return getOpenOrdersByJIT(symbol, ids, label, n, orders().openOrders(), jitField.openOrderClass, openOrderFields()); });
}

// Runs the checks first and stores the tables last, so a check that throws leaves the earlier
// binding in place.
void MarginTradingEngine::setRealTimeOutputTable(Heap* heap, const RealTimeOutputTables& tables) {
    const auto present = [](const ConstantSP& table) { return !table.isNull() && !table->isNull() && table->isTable(); };
    // The cast is unchecked, so it may be applied only after `present` has confirmed a table.
    const auto asTable = [](const ConstantSP& table) { return TableSP(static_cast<Table*>(table.get())); };
    const bool account = config().isMultiAssetAccount;
    // The position tables are checked against the column types of the same lists that build the
    // answers appended to them later; a change to those lists changes what a bound table must look
    // like.
    if (present(tables.secuPosition))
        checkTableSchema(asTable(tables.secuPosition), marginSecuPositionCols().types, "secuPosition");
    if (present(tables.secuLendingPosition))
        checkTableSchema(asTable(tables.secuLendingPosition), secuLendingPositionCols().types, "secuLendingPosition");
    if (present(tables.tradingPosition))
        checkTableSchema(asTable(tables.tradingPosition), marginBuyPositionCols().types, "tradingPosition");
    if (present(tables.dailyPosition))
        checkRealtimeTableSchema(asTable(tables.dailyPosition), ledger().positionResult().dailyPositionTable, "dailyPosition",
                                 account);
    // The expected schema is put together from the portfolio column names and row columns, and the
    // account flag is fixed to false here, unlike in the neighbouring checks.
    if (present(tables.totalPortfolios))
        checkRealtimeTableSchema(asTable(tables.totalPortfolios),
                                 Util::createTable(ledger().portfolios().colNames, ledger().portfolios().rowCols), "totalPortfolios", false);
    if (present(tables.dailyTotalPortfolios))
        checkRealtimeTableSchema(asTable(tables.dailyTotalPortfolios), ledger().portfolios().dailyTable, "dailyTotalPortfolios",
                                 account);
    if (present(tables.tradeDetails))
        checkRealtimeTableSchema(asTable(tables.tradeDetails), ledger().tradeDetails(), "tradeDetails", account);
    // Called even without a table, with a null pointer in its place, so the indicator check also
    // learns that none was given.
    checkIndicatorRealtimeTable(heap, present(tables.snapshot) ? asTable(tables.snapshot) : TableSP(),
                                indicatorInfo().snapshotEngine, "snapshot");
    checkIndicatorRealtimeTable(heap, present(tables.ohlc) ? asTable(tables.ohlc) : TableSP(),
                                indicatorInfo().klineEngine, "kline");
    // Replaces the whole set: a table bound earlier but absent from this call is no longer bound.
    ledger().realTimeTables() = tables;
}

}  // namespace BacktestPlugin
}  // namespace krv
