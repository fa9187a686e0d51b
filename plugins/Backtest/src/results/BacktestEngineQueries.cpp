// Queries answered from the engine's own books: open orders as a table, as
// dictionaries or (from the matching engine's open-order table) as JIT
// instances; last prices; daily positions and daily trading statistics.
#include <algorithm>
#include <type_traits>

#include "engine/AccountPolicy.h"
#include "engine/BacktestEngine.h"
#include "jit/BacktestUtilJIT.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "krvplugin/TableStreams.h"
#include "util/BacktestUtilFilters.h"
#include "util/Schema.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Calls `visit` for each open order the filters select, in listing order:
// every open order, or the given ids in their order (absent ids skipped).
template <class Visit>
void forSelectedOpenOrders(const OrderTable& orders, const std::string& symbol,
                           const std::vector<long long>& orderIds, const std::string& label, Visit visit) {
    // Both ways of listing go through this one test, so an id given explicitly is still dropped
    // when its label or symbol does not match. An empty filter passes every order, and a non-empty
    // one must match exactly.
    auto consider = [&](const GeneralOrderInfo& order) {
        if (!label.empty() && label != order.label) return;
        if (!symbol.empty() && symbol != order.symbol) return;
        if (order.algoType == AlgoType::BILATERAL) return;  // a bilateral mother; its legs are listed
        visit(order);
    };
    // No ids means no restriction, so a caller whose own search for ids came up empty must not
    // pass that empty list on expecting no orders. An id given twice is visited twice.
    if (orderIds.empty()) {
        for (const auto& entry : orders) consider(entry.second);
        return;
    }
    for (long long id : orderIds) {
        auto found = orders.find(id);
        if (found != orders.end()) consider(found->second);
    }
}

}  // namespace

// Builds the listing as a table straight from the router's open orders, one row per selected
// order. With no match the table has the schema's columns and no rows.
ConstantSP BacktestEngine::getOpenOrdersTable(const std::string& symbol, const std::vector<long long>& orderIds,
                                              const std::string& label, int expected) {
    (void)expected;
    Schema schema;
    schema.setFields(openOrderFields(), "");
    OTableStream stream(schema);
    forSelectedOpenOrders(orders().openOrders(), symbol, orderIds, label, [&](const GeneralOrderInfo& order) {
        // The stream takes values by position, so this chain and the next must follow the field
        // order of openOrderFields().
        stream.setValue(order.orderId).setValue(order.time).setValue(order.symbol).setValue(order.price);
        // The second quantity is what is still open: an order of 1000 with 300 traded gives 1000
        // and then 700.
        stream.setValue(order.qty).setValue(order.qty - order.tradeQty).setValue(toCode(order.direction)).setValue(order.label);
        stream.nextRow();
    });
    return stream.getTable();
}

// Gives the same eight values per order as getOpenOrdersTable, but as one dictionary each in an
// ANY vector, which is empty when nothing matches.
ConstantSP BacktestEngine::getOpenOrdersDict(const std::string& symbol, const std::vector<long long>& orderIds,
                                             const std::string& label, int expected) {
    // `expected` only sizes the reserve, and a negative value counts as 0. The vector starts with
    // no elements and grows by append, so a wrong estimate does not change the result.
    VectorSP result = Util::createVector(DT_ANY, 0, std::max(expected, 0));
    // Keys are taken by position, so a column inserted in the middle of openOrderCols() would put
    // the values below under the wrong names.
    const std::vector<std::string>& keys = openOrderCols().names;
    forSelectedOpenOrders(orders().openOrders(), symbol, orderIds, label, [&](const GeneralOrderInfo& order) {
        DictionarySP dict = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr, true, 0, 0);
        dict->set(new String(keys[0]), new Long(order.orderId));
        dict->set(new String(keys[1]), new Timestamp(order.time));
        dict->set(new String(keys[2]), new String(order.symbol));
        dict->set(new String(keys[3]), new Double(order.price));
        dict->set(new String(keys[4]), new Long(order.qty));
        dict->set(new String(keys[5]), new Long(order.qty - order.tradeQty));
        dict->set(new String(keys[6]), new Int(toCode(order.direction)));
        dict->set(new String(keys[7]), new String(order.label));
        result->append(dict);
    });
    return result;
}

// Creates one instance per row, fills attributes 1 to k - 1 column by column, then sets attributes
// 0 and k from the router's records. Attribute numbers equal column numbers, so the class must
// declare its attributes in the table's column order, with the label last.
ConstantSP BacktestEngine::getOpenOrdersFromMatchingEngineByJIT(const TableSP& openOrderTable,
                                                                const KalvClassSP& cls) {
    const INDEX n = openOrderTable->rows();
    VectorSP result = Util::createVector(DT_ANY, 0, n);
    // Typed handles to the objects also appended to `result`; the loops below write through these,
    // and the caller sees the values through `result`.
    std::vector<Vortan::JITKalvInstanceSP> instances;
    instances.reserve(static_cast<size_t>(n));
    for (INDEX i = 0; i < n; ++i) {
        instances.emplace_back(new Vortan::JITKalvInstance(cls));
        result->append(instances.back());
    }
    std::vector<DATA_TYPE> types = matchingOpenOrderCols().types;
    // The expected types must line up with the table: the base columns, then the queue columns
    // when that setting is on, then one timestamp. A mismatch would read every later column as the
    // wrong type.
    if (config_.outputQueuePosition != 0) {
        const std::vector<DATA_TYPE>& queue = openOrderQueueCols().types;
        types.insert(types.end(), queue.begin(), queue.end());
    }
    types.push_back(DT_TIMESTAMP);
    // Also the attribute index of the label: with 10 types, columns 1 to 9 are copied and the
    // label goes to attribute 10.
    const int k = static_cast<int>(types.size());

    // Scratch space lent to the batch getters. The values are read through the pointer a getter
    // returns, not from these arrays directly.
    int ints[BACKTEST_BATCH];
    long long longs[BACKTEST_BATCH];
    double doubles[BACKTEST_BATCH];
    char* texts[BACKTEST_BATCH];
    auto at = [&](INDEX row) -> Vortan::JITKalvInstance& { return *instances[static_cast<size_t>(row)]; };
    // Column 0 is left out because it holds the matching engine's order id, which the last loop
    // translates first.
    for (int column = 1; column < k; ++column) {
        const DATA_TYPE type = types[column];
        const Vector& values = *static_cast<Vector*>(openOrderTable->getColumn(column).get());
        // The type is resolved once per column, so the row loops run on a fixed C++ type.
        visitRawType(type, [&](auto tag) {
            using T = typename decltype(tag)::type;
            constexpr bool isInt = std::is_same<T, int>::value, isLong = std::is_same<T, long long>::value,
                           isDouble = std::is_same<T, double>::value, isText = std::is_same<T, KalvString>::value;
            // This is decided before any row is read, so an unsupported column type throws even
            // for an empty table.
            if constexpr (!(isInt || isLong || isDouble || isText)) {
                throw RuntimeException("[PLUGIN::BACKTEST] unsupport this type in openOrder table. " +
                                       Util::getDataTypeString(type));
            } else {
                // Rows are read in pieces that fit the arrays above: with a batch of 1000, 2500
                // rows are read as 1000, 1000 and 500.
                for (INDEX start = 0; start < n; start += BACKTEST_BATCH) {
                    const int count = static_cast<int>(std::min<INDEX>(BACKTEST_BATCH, n - start));
                    if constexpr (isInt) {
                        const int* p = values.getIntConst(start, count, ints);
                        for (int r = 0; r < count; ++r) setJITInt(at(start + r), column, p[r]);
                    } else if constexpr (isLong) {
                        const long long* p = values.getLongConst(start, count, longs);
                        for (int r = 0; r < count; ++r) {
                            // Timestamps and plain longs share the raw type long long, so the
                            // column's declared type has to pick the setter.
                            if (type == DT_TIMESTAMP)
                                setJITTimestamp(at(start + r), column, p[r]);
                            else
                                setJITLong(at(start + r), column, p[r]);
                        }
                    } else if constexpr (isDouble) {
                        const double* p = values.getDoubleConst(start, count, doubles);
                        for (int r = 0; r < count; ++r) setJITDouble(at(start + r), column, p[r]);
                    } else {
                        char* const* p = values.getStringConst(start, count, texts);
                        for (int r = 0; r < count; ++r) setJITString(at(start + r), column, p[r]);
                    }
                }
            }
        });
    }

    // Attribute 0 is the strategy's order id and attribute k the order's label.
    const Vector& matchingIds = *static_cast<Vector*>(openOrderTable->getColumn(0).get());
    // The symbol goes along with each id because the router keeps a separate id map per matching
    // engine, and an id alone does not say which map to search.
    const Vector& symbols = *static_cast<Vector*>(openOrderTable->getColumn(2).get());
    std::string label;
    for (INDEX start = 0; start < n; start += BACKTEST_BATCH) {
        const int count = static_cast<int>(std::min<INDEX>(BACKTEST_BATCH, n - start));
        // Ids and symbols of a batch are needed together, so they use separate arrays.
        const long long* ids = matchingIds.getLongConst(start, count, longs);
        char* const* syms = symbols.getStringConst(start, count, texts);
        for (int r = 0; r < count; ++r) {
            long long orderId = 0;
            orders().backtestIdAndLabel(ids[r], orderId, label, syms[r]);
            Vortan::JITKalvInstance& instance = *instances[static_cast<size_t>(start + r)];
            setJITLong(instance, 0, orderId);
            setJITString(instance, k, label);
        }
    }
    return result;
}

// Returns a new dictionary of symbol to price, with one entry for a given symbol or all recorded
// prices for an empty one.
ConstantSP BacktestEngine::getLastestPrices(const std::string& symbol) {
    DictionarySP prices = Util::createDictionary(DT_STRING, nullptr, DT_DOUBLE, nullptr, true, 0, 0);
    if (!symbol.empty()) {
        // A single symbol goes through getPriceHelper rather than a direct lookup, so that helper
        // decides the value for a symbol with no price.
        prices->set(new String(symbol), new Double(getPriceHelper(symbol, lastPrices())));
        return prices;
    }
    for (const auto& entry : lastPrices()) prices->set(new String(entry.first), new Double(entry.second));
    return prices;
}

// Without a symbol the caller receives the ledger's own table, not a copy, so it must not modify
// it. The symbol filter relies on column 0 holding the symbols.
ConstantSP BacktestEngine::getDailyPosition(const std::string& symbol) {
    TableSP table = ledger().positionResult().dailyPositionTable;
    if (symbol.empty()) return table;
    return getSubTableFilterBySymbol(table, table->getColumn(0), symbol);
}

// Account kinds whose rules do not keep these statistics are refused with an exception before the
// ledger is read, so an unsupported kind cannot be mistaken for a day without trades.
ConstantSP BacktestEngine::getDailyTradingStatistics(const std::string& symbol) {
    if (!accountRules(config_).keepsDailyTradingStatistics)
        throw RuntimeException("Not support getDailyTradingStatistics interface.");
    TableSP table = ledger().intradayPosStat().dailyStatisticsTable;
    if (symbol.empty()) return table;
    return getSubTableFilterBySymbol(table, table->getColumn(0), symbol);
}

}  // namespace BacktestPlugin
}  // namespace krv
