// The engine's results and the queries answered from its own books: the
// return summary, the day-end portfolio row and turnover, open orders, last
// prices, daily positions and trading statistics.

#include "engine/EngineBase.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "core/AccountPolicy.h"
#include "core/SymbolRules.h"
#include "jit/JitBridge.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "krvplugin/TableStreams.h"
#include "util/Schema.h"
#include "util/SymbolFilters.h"
#include "util/SymbolSet.h"
#include "util/TableHelpers.h"

// ==========================================================================
// The return summary of an account: statistics of the daily net-value series
// (and of the benchmark's) computed with the engine's built-in functions, and
// the first columns of the one-row result.
//
// No figure is ever infinite or NaN: a division by a zero base gives the
// DOUBLE null instead.

namespace krv {
namespace BacktestPlugin {

namespace {

// Used as a double on purpose: TRADING_DAYS / days below must be a floating-point division even
// though the day counts are integers.
constexpr double TRADING_DAYS = 252.0;
// The square root of TRADING_DAYS, which scales a daily standard deviation to a yearly one. The
// two constants belong together: changing one without the other would make the yearly volatility
// disagree with the yearly return.
constexpr double SQRT_TRADING_DAYS = 15.874507866387544;

// Turns an infinite or NaN result into the DOUBLE null, so callers can divide first and clean the
// result afterwards.
double finiteOrNull(double value) { return std::isfinite(value) ? value : NULL_DOUBLE; }

// Reads a built-in's result as a plain double. A missing result and a null scalar both come back
// as NULL_DOUBLE, so callers have a single case to test.
double scalarOf(const ConstantSP& value) {
    if (!value || value->isNull()) return NULL_DOUBLE;
    return value->getDouble();
}

// The null is recognised by equality, so it is an ordinary number to the arithmetic operators.
// Operands have to be tested with this before they are subtracted or divided; finiteOrNull on the
// result would not notice a null that went in.
bool isNullDouble(double value) { return value == NULL_DOUBLE; }

// A copy of `series` with room for one more value.
VectorSP copyWithRoom(const VectorSP& series) {
    const INDEX n = series->size();
    // Size n but capacity n + 1: the value of an open day can be appended without growing the
    // vector. Because the append goes to this copy, the ledger's own series keeps its length.
    VectorSP copy = Util::createVector(DT_DOUBLE, n, n + 1);
    for (INDEX i = 0; i < n; ++i) copy->setDouble(i, series->getDouble(i));
    return copy;
}

void appendValue(const VectorSP& series, double value) {
    series->appendDouble(&value, 1);
}

}  // namespace

// Compounds the net value to a year of 252 days: 1.1 after 126 days gives 1.1^2 - 1 = 0.21. The
// day count must be above zero, which calcReturnSummary ensures by returning early. A negative net
// value under a fractional exponent gives NaN and so the null.
double BacktestEngine::calcAnnualReturn(double netValue, int days) {
    return finiteOrNull(std::pow(netValue, TRADING_DAYS / days) - 1);
}

// Gives the series of daily returns, not a volatility: each change divided by the value before it.
// Net values 1.0, 1.1, 1.21 give 0.1 and 0.1 after the first element, which has no predecessor.
// The caller takes the standard deviation, skew, kurtosis and covariance from this series.
ConstantSP BacktestEngine::calcVolatility(Heap* heap, const KalveroFunctions& functions, const VectorSP& values) {
    // The vector goes into two calls here and the caller goes on using it, so it must not be
    // marked temporary: a built-in may reuse the storage of a temporary argument for its result.
    values->setTemporary(false);
    ConstantSP deltas = functions.call(heap, FUNC_DELTAS, {values});
    ConstantSP previous = functions.call(heap, FUNC_PREV, {values});
    return functions.call(heap, FUNC_RATIO, {deltas, previous});
}

// Fills `result` from the ledger's net-value series, with the open day added when
// includeCurrentDay is set. The caller supplies the open day's two net values in `result`
// beforehand. Fields whose inputs are missing are in several places left as the caller initialised
// them, so `result` should arrive with its defaults set.
void BacktestEngine::calcReturnSummary(Heap* heap, ReturnSummary& result, bool withFees) {
    VectorSP nv = copyWithRoom(ledger().summary().netValues);
    VectorSP bnv = copyWithRoom(ledger().summary().benchmarkNetValues);
    int n = ledger().summary().settledDays;
    // The open day goes into both series and into the day count together. Appending to one of them
    // alone would shift the indexes used below and pair the account's returns with the wrong
    // benchmark days.
    if (result.includeCurrentDay) {
        appendValue(nv, result.currentNetValue);
        appendValue(bnv, result.currentBenchmarkNetValue);
        ++n;
    }
    // With no settled day and no open one there is nothing to annualise, and the division by the
    // day count would have a zero base. The result keeps the values it came with.
    if (n == 0) return;
    // The series starts with the value before the first day, so n days need n + 1 values and the
    // latest sits at index n: 3 days give 4 values with the last at index 3. A shorter series
    // would make the read of `last` run past the end.
    if (nv->size() <= n) {
        throw RuntimeException("[PLUGIN::BACKTEST] Fatal error occurs in computing return summary: " +
                               std::to_string(nv->size()) + " net values for " + std::to_string(n) + " days.");
    }

    // Both counts come from the ledger, so an open day added above does not enter the rate. The
    // cast keeps the division from truncating to 0 or 1, and no counted day gives a rate of 0.
    result.dailyWinningRate =
        ledger().summary().countedDays == 0 ? 0.0 : static_cast<double>(ledger().summary().winningDays) / ledger().summary().countedDays;
    result.maxMarginRatio = ledger().summary().maxMarginRatio;
    // The average of the daily turnovers summed by addDailyTurnover. Without a turnover day the
    // field is left alone.
    if (ledger().summary().turnoverDays > 0) result.turnoverRate = ledger().summary().turnoverSum / ledger().summary().turnoverDays;

    const double last = nv->getDouble(n);
    // Net values are relative to a start of 1.0, so subtracting 1 gives the return: 1.25 means
    // 0.25.
    result.totalReturn = finiteOrNull(last - 1);
    result.annualReturn = calcAnnualReturn(last, n);

    KalveroFunctions functions(heap);
    ConstantSP returns = calcVolatility(heap, functions, nv);
    const double sd = scalarOf(functions.call(heap, FUNC_STD, {returns}));
    const double sk = scalarOf(functions.call(heap, FUNC_SKEW, {returns}));
    const double ku = scalarOf(functions.call(heap, FUNC_KURTOSIS, {returns}));
    // A null or zero deviation leaves volatility and Sharpe ratio as they were. Otherwise a daily
    // 0.01 becomes a yearly 0.1587, and with an annual return of 0.21 the Sharpe ratio is about
    // 1.32. No risk-free rate is subtracted.
    if (!isNullDouble(sd) && sd > 0) {
        result.annualVolatility = finiteOrNull(sd * SQRT_TRADING_DAYS);
        result.sharpeRatio = isNullDouble(result.annualReturn) || isNullDouble(result.annualVolatility)
                                 ? NULL_DOUBLE
                                 : finiteOrNull(result.annualReturn / result.annualVolatility);
    }
    // When the built-in gives no figure, skew and kurtosis are reported as 0, unlike the ratios,
    // which become null.
    result.annualSkew = isNullDouble(sk) ? 0.0 : finiteOrNull(sk);
    result.annualKur = isNullDouble(ku) ? 0.0 : finiteOrNull(ku);

    // Drawdown is the fall from the running peak as a fraction of that peak. Net values 1.0, 1.2,
    // 0.9, 1.1 have peaks 1.0, 1.2, 1.2, 1.2 and drops 0, 0, 0.25, 0.083, so the maximum is 0.25,
    // a positive number.
    ConstantSP peaks = functions.call(heap, FUNC_CUMMAX, {nv});
    // The peaks are used twice in the next statement, as the minuend and as the divisor, so the
    // subtraction must not take over their storage.
    peaks->setTemporary(false);
    ConstantSP drops = functions.call(heap, FUNC_RATIO, {functions.call(heap, FUNC_SUB, {peaks, nv}), peaks});
    result.maxDrawdown = finiteOrNull(scalarOf(functions.call(heap, FUNC_MAX, {drops})));
    // A series that did not fall below an earlier peak has no base for the ratio, and
    // drawdownRatio is left untouched.
    if (!isNullDouble(result.maxDrawdown) && result.maxDrawdown > 0) {
        result.drawdownRatio =
            isNullDouble(result.annualReturn) ? NULL_DOUBLE : finiteOrNull(result.annualReturn / result.maxDrawdown);
    }

    if (withFees) {
        result.totalFee = ledger().summary().totalFee;
        result.financialFee = ledger().summary().financialFee;
        result.secuLendingFee = ledger().summary().secuLendingFee;
        if (config_.hasInitialPosition && ledger().portfolios().dailyTable) {
            // No settled day yet (an open first day): nothing to read, the
            // bottom returns stay 0.
            const INDEX m = ledger().portfolios().dailyTable->rows();
            if (m > 0) {
                // The bottom net value is read from the last row of the daily table and annualised
                // over that table's m rows, not over n, which may include an open day.
                const double bottom = ledger().portfolios().dailyTable->getColumn(ledger().portfolios().bottomNetValueCol)->getDouble(m - 1);
                result.bottomRet = finiteOrNull(bottom - 1);
                const double bottomAnnual = finiteOrNull(std::pow(bottom, TRADING_DAYS / m) - 1);
                result.bottomExcessRet = isNullDouble(result.annualReturn) || isNullDouble(bottomAnnual)
                                             ? NULL_DOUBLE
                                             : finiteOrNull(result.annualReturn - bottomAnnual);
            }
        }
    }

    // Without a configured benchmark the series holds only 1.0 (or 1.0 and
    // the 0 of an open day): no benchmark statistics.
    if (!ledger().summary().hasBenchmark || bnv->size() <= n) return;
    // The same indexing as the account's series: the size test above guarantees that index n
    // exists.
    const double b = bnv->getDouble(n);
    result.benchmarkReturn = finiteOrNull(b - 1);
    const double benchmarkAnnual = calcAnnualReturn(b, n);
    // Both operands are tested first, because a null would otherwise enter the subtraction as a
    // number and give a finite but meaningless excess.
    result.annualExcessReturn = isNullDouble(result.annualReturn) || isNullDouble(benchmarkAnnual)
                                    ? NULL_DOUBLE
                                    : finiteOrNull(result.annualReturn - benchmarkAnnual);
    ConstantSP benchmarkReturns = calcVolatility(heap, functions, bnv);
    // Covariance pairs the two return series position by position, which is why both are built by
    // calcVolatility from series that begin at the start value.
    const double cov = scalarOf(functions.call(heap, FUNC_COVAR, {returns, benchmarkReturns}));
    const double sdb = scalarOf(functions.call(heap, FUNC_STD, {benchmarkReturns}));
    if (isNullDouble(sdb)) return;
    // Beta is the covariance over the benchmark returns' variance.
    const double variance = sdb * sdb;
    // A benchmark that did not vary has variance 0 and beta has no meaning. Here beta and alpha
    // are explicitly set to null, whereas a null deviation just above returns with both left as
    // they were.
    if (isNullDouble(cov) || variance == 0) {
        result.beta = NULL_DOUBLE;
        result.alpha = NULL_DOUBLE;
        return;
    }
    // With a covariance of 0.00012 and a benchmark deviation of 0.01 the variance is 0.0001 and
    // beta is 1.2. Given annual returns of 0.21 for the account and 0.10 for the benchmark, alpha
    // is then 0.21 - 1.2 * 0.10 = 0.09.
    result.beta = finiteOrNull(cov / variance);
    result.alpha = isNullDouble(result.beta) || isNullDouble(result.annualReturn) || isNullDouble(benchmarkAnnual)
                       ? NULL_DOUBLE
                       : finiteOrNull(result.annualReturn - result.beta * benchmarkAnnual);
}

// Writes the columns by position, so `fields` must list the optional strategy column and then
// these eleven in this order. The row is deliberately not closed with nextRow: the stream is
// returned for the caller to append the remaining columns to the same row.
OTableStream BacktestEngine::getReturnSummaryHelper(const std::vector<Field>& fields, const ReturnSummary& result,
                                                    bool withStrategyName) {
    Schema schema;
    schema.setFields(fields, "returnSummary");
    OTableStream stream(schema);
    if (withStrategyName) stream.setValue(std::string("strategy"));
    stream.setValue(result.totalReturn)
        .setValue(result.annualReturn)
        .setValue(result.annualVolatility)
        .setValue(result.annualSkew)
        .setValue(result.annualKur)
        .setValue(result.sharpeRatio)
        .setValue(result.maxDrawdown)
        .setValue(result.drawdownRatio)
        .setValue(result.beta)
        .setValue(result.alpha)
        .setValue(result.annualExcessReturn);
    return stream;
}

}  // namespace BacktestPlugin
}  // namespace krv

// ==========================================================================
// The day-end steps every account kind runs: the day's total-portfolio row
// into the daily table and the real-time output, and the daily turnover of
// the held symbols.

namespace krv {
namespace BacktestPlugin {

// Stores the day's row in the engine's own table first and then forwards it to the real-time
// output, if there is one. A failure while forwarding therefore happens with the row already in
// the daily table.
void BacktestEngine::computeDailyPortfolios(std::vector<ConstantSP>& dayRow) {
    appendTableCols(ledger().portfolios().dailyTable, dayRow);
    const ConstantSP& realtime = ledger().realTimeTables().dailyTotalPortfolios;
    if (!realtime || realtime->isNull() || !realtime->isTable()) return;
    TableSP target(static_cast<Table*>(realtime.get()));
    // Outside a multi-asset engine the real-time table takes the same columns as the daily table,
    // so the row goes in unchanged.
    if (!config_.isMultiAssetAccount) {
        appendTableCols(target, dayRow);
        return;
    }

    // An account of a multi-asset engine forwards its row in the multi-asset
    // layout, marked with the account's asset type.
    const AccountPolicy::PortfolioLayout own = accountPolicy(config_).portfolioLayout();
    // Account kinds that are not forwarded end here, with their row in their own daily table only.
    if (!own.forwardedToMultiAsset) return;
    const NameTypeList* layout = own.columns;
    const NameTypeList& multi = multiPortfoliosCols();
    // The empty table comes first in the union to give the merged rows the multi-asset columns.
    // The day's row follows as a table named after the account's own layout.
    TableSP empty = Util::createTable(multi.names, multi.types, 0, 1);
    TableSP account = Util::createTable(layout->names, dayRow);
    FunctionDefSP unionAll = Util::getFuncDefFromHeap(callbackHeap(), "unionAll");
    // A heap without unionAll skips the forwarding silently, while a call that returns something
    // other than a table is an error.
    if (!unionAll) return;
    std::vector<ConstantSP> args{empty, account, new Bool(true)};
    ConstantSP merged = unionAll->call(callbackHeap(), args);
    if (!merged || !merged->isTable()) {
        throw RuntimeException("[PLUGIN::BACKTEST] Append table failed: unionAll gave no table.");
    }
    TableSP rows(static_cast<Table*>(merged.get()));
    const std::string assetType = getAccountString(config_.strategy, true, true);
    const INDEX n = dayRow.empty() ? 0 : dayRow[0]->size();
    // Column 1 of the multi-asset layout holds the asset type, which the account's own row does
    // not supply. It is filled in before the append, for as many rows as the day's row has.
    ConstantSP assetColumn = rows->getColumn(1);
    for (INDEX i = 0; i < n; ++i) assetColumn->setString(i, assetType);
    appendTable(target, rows);
}

// A day's turnover is the number of newly held symbols over the number held before: 1 added to 4
// gives 0.25. A day that began with no holding has a zero base and is not counted at all, so it
// does not pull the average down.
void BacktestEngine::addDailyTurnover(size_t heldBefore, size_t added) {
    if (heldBefore == 0) return;
    ++ledger().summary().turnoverDays;
    ledger().summary().turnoverSum += static_cast<double>(added) / static_cast<double>(heldBefore);
}

// Compares the symbols held at the previous day end with today's. From A, B, C to B, C, D two are
// kept and one is added, a turnover of 1/3; the symbol given up does not count. Afterwards the
// cursor's set is brought up to today's, as the base for the next day.
void BacktestEngine::computeDailyTurnoverRate(const std::unordered_set<std::string>& heldAtDayEnd) {
    size_t kept = 0;
    for (const std::string& symbol : cursor().heldSymbols()) kept += heldAtDayEnd.count(symbol);
    const size_t added = heldAtDayEnd.size() - kept;
    // Must run before the set is changed below, since it needs yesterday's size.
    addDailyTurnover(cursor().heldSymbols().size(), added);
    // Only the changes are applied, in reused nodes.
    if (&cursor().heldSymbols() == &heldAtDayEnd) return;
    // Removal comes before insertion so that the nodes of dropped symbols are available to the new
    // ones.
    eraseSymbolsUnless(cursor().heldSymbols(), cursor().spareHeldNodes(),
                       [&](const std::string& symbol) { return heldAtDayEnd.count(symbol) != 0; });
    // With nothing added, the removal alone has already made the two sets equal.
    if (added == 0) return;
    for (const std::string& symbol : heldAtDayEnd) insertSymbol(cursor().heldSymbols(), cursor().spareHeldNodes(), symbol);
}

}  // namespace BacktestPlugin
}  // namespace krv

// ==========================================================================
// Queries answered from the engine's own books: open orders as a table, as
// dictionaries or (from the matching engine's open-order table) as JIT
// instances; last prices; daily positions and daily trading statistics.

namespace krv {
namespace BacktestPlugin {

namespace {

// Calls `visit` for each open order the filters select, in listing order:
// every open order, or the given ids in their order (absent ids skipped).
template <class Visit>
void forSelectedOpenOrders(const OrderTable& orders, const std::string& symbol,
                           const std::vector<long long>& orderIds, const std::string& label, Visit visit) {
    // An empty label or symbol does not filter; when both are given an order must match both.
    auto consider = [&](const GeneralOrderInfo& order) {
        if (!label.empty() && label != order.label) return;
        if (!symbol.empty() && symbol != order.symbol) return;
        if (order.algoType == AlgoType::BILATERAL) return;  // a bilateral mother; its legs are listed
        visit(order);
    };
    if (orderIds.empty()) {
        for (const auto& entry : orders) consider(entry.second);
        return;
    }
    // An id given twice is visited twice, and the label and symbol filters still apply to orders
    // picked by id.
    for (long long id : orderIds) {
        auto found = orders.find(id);
        if (found != orders.end()) consider(found->second);
    }
}

}  // namespace

// One row per selected order, written by position, so the values must follow the order of
// openOrderFields. The sixth is the open quantity: 1000 ordered and 300 traded gives 700.
ConstantSP BacktestEngine::getOpenOrdersTable(const std::string& symbol, const std::vector<long long>& orderIds,
                                              const std::string& label, int expected) {
    (void)expected;
    Schema schema;
    schema.setFields(openOrderFields(), "");
    OTableStream stream(schema);
    forSelectedOpenOrders(orders().openOrders(), symbol, orderIds, label, [&](const GeneralOrderInfo& order) {
        stream.setValue(order.orderId).setValue(order.time).setValue(order.symbol).setValue(order.price);
        stream.setValue(order.qty).setValue(order.qty - order.tradeQty).setValue(toCode(order.direction)).setValue(order.label);
        stream.nextRow();
    });
    return stream.getTable();
}

// The same selection and order of values as getOpenOrdersTable, but with one dictionary per order,
// keyed by the names of openOrderCols. Adding or moving a column there means changing the indexes
// here.
ConstantSP BacktestEngine::getOpenOrdersDict(const std::string& symbol, const std::vector<long long>& orderIds,
                                             const std::string& label, int expected) {
    // `expected` only reserves room; a negative value is raised to 0 and a wrong one does not
    // limit the result.
    VectorSP result = Util::createVector(DT_ANY, 0, std::max(expected, 0));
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

// Creates one instance per row of the matching engine's table and fills them column by column. The
// class must have its attributes in the table's column order, with one more at the end for the
// label.
ConstantSP BacktestEngine::getOpenOrdersFromMatchingEngineByJIT(const TableSP& openOrderTable,
                                                                const KalvClassSP& cls) {
    const INDEX n = openOrderTable->rows();
    VectorSP result = Util::createVector(DT_ANY, 0, n);
    std::vector<Vortan::JITKalvInstanceSP> instances;
    instances.reserve(static_cast<size_t>(n));
    // The instances are appended before they hold any data. `result` and `instances` have to refer
    // to the same objects, because the loops below write only through `instances`.
    for (INDEX i = 0; i < n; ++i) {
        instances.emplace_back(new Vortan::JITKalvInstance(cls));
        result->append(instances.back());
    }
    // Taken as a copy because it is extended: the queue columns join only when outputQueuePosition
    // is on, then the closing timestamp. This list must mirror the columns the table really has,
    // since it decides how they are read.
    std::vector<DATA_TYPE> types = matchingOpenOrderCols().types;
    if (config_.outputQueuePosition != 0) {
        const std::vector<DATA_TYPE>& queue = openOrderQueueCols().types;
        types.insert(types.end(), queue.begin(), queue.end());
    }
    types.push_back(DT_TIMESTAMP);
    // The number of columns, and so also the index of the extra label attribute. With 12 types,
    // columns 1 to 11 fill attributes 1 to 11 and the label goes to attribute 12.
    const int k = static_cast<int>(types.size());

    // Scratch space for the batch reads. The loops use the pointer a read returns and not these
    // arrays, since a vector may hand out its own storage instead of copying.
    int ints[BACKTEST_BATCH];
    long long longs[BACKTEST_BATCH];
    double doubles[BACKTEST_BATCH];
    char* texts[BACKTEST_BATCH];
    auto at = [&](INDEX row) -> Vortan::JITKalvInstance& { return *instances[static_cast<size_t>(row)]; };
    // Column 0 is left out because it holds the matching engine's order id, which the last loop
    // translates into the strategy's.
    for (int column = 1; column < k; ++column) {
        const DATA_TYPE type = types[column];
        const Vector& values = *static_cast<Vector*>(openOrderTable->getColumn(column).get());
        // The type is resolved once per column rather than once per cell; the lambda is
        // instantiated per raw type and only the branch for that type is compiled.
        visitRawType(type, [&](auto tag) {
            using T = typename decltype(tag)::type;
            constexpr bool isInt = std::is_same<T, int>::value, isLong = std::is_same<T, long long>::value,
                           isDouble = std::is_same<T, double>::value, isText = std::is_same<T, KalvString>::value;
            if constexpr (!(isInt || isLong || isDouble || isText)) {
                throw RuntimeException("[PLUGIN::BACKTEST] unsupport this type in openOrder table. " +
                                       Util::getDataTypeString(type));
            } else {
                for (INDEX start = 0; start < n; start += BACKTEST_BATCH) {
                    // The last batch may be short: 2500 rows in batches of 1000 are read as 1000,
                    // 1000 and 500.
                    const int count = static_cast<int>(std::min<INDEX>(BACKTEST_BATCH, n - start));
                    if constexpr (isInt) {
                        const int* p = values.getIntConst(start, count, ints);
                        for (int r = 0; r < count; ++r) setJITInt(at(start + r), column, p[r]);
                    } else if constexpr (isLong) {
                        const long long* p = values.getLongConst(start, count, longs);
                        for (int r = 0; r < count; ++r) {
                            // Timestamps are stored as long long, so the C++ type cannot tell them
                            // from plain numbers and the column's declared type has to decide
                            // which setter is used.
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
    // Column 2 carries the symbol, which goes into the id lookup together with the matching
    // engine's id.
    const Vector& symbols = *static_cast<Vector*>(openOrderTable->getColumn(2).get());
    std::string label;
    for (INDEX start = 0; start < n; start += BACKTEST_BATCH) {
        const int count = static_cast<int>(std::min<INDEX>(BACKTEST_BATCH, n - start));
        const long long* ids = matchingIds.getLongConst(start, count, longs);
        char* const* syms = symbols.getStringConst(start, count, texts);
        for (int r = 0; r < count; ++r) {
            long long orderId = 0;
            // orderId and label are outputs, passed by reference; the two setters below copy them
            // into the instance for this row.
            orders().backtestIdAndLabel(ids[r], orderId, label, syms[r]);
            Vortan::JITKalvInstance& instance = *instances[static_cast<size_t>(start + r)];
            setJITLong(instance, 0, orderId);
            setJITString(instance, k, label);
        }
    }
    return result;
}

// With a symbol, the dictionary has that single entry, priced through getPriceHelper; with an
// empty one it has an entry for every symbol in the last-price book.
ConstantSP BacktestEngine::getLastestPrices(const std::string& symbol) {
    DictionarySP prices = Util::createDictionary(DT_STRING, nullptr, DT_DOUBLE, nullptr, true, 0, 0);
    if (!symbol.empty()) {
        prices->set(new String(symbol), new Double(getPriceHelper(symbol, lastPrices())));
        return prices;
    }
    for (const auto& entry : lastPrices()) prices->set(new String(entry.first), new Double(entry.second));
    return prices;
}

// An empty symbol returns a handle on the ledger's own table, not a copy, so a caller that
// modifies it would modify the engine's books. Otherwise the rows are filtered on column 0, the
// symbol.
ConstantSP BacktestEngine::getDailyPosition(const std::string& symbol) {
    TableSP table = ledger().positionResult().dailyPositionTable;
    if (symbol.empty()) return table;
    return getSubTableFilterBySymbol(table, table->getColumn(0), symbol);
}

ConstantSP BacktestEngine::getDailyTradingStatistics(const std::string& symbol) {
    // Account kinds that do not keep these statistics get an error rather than an empty table, so
    // a caller can tell the two apart.
    if (!accountRules(config_).keepsDailyTradingStatistics)
        throw RuntimeException("Not support getDailyTradingStatistics interface.");
    TableSP table = ledger().intradayPosStat().dailyStatisticsTable;
    if (symbol.empty()) return table;
    return getSubTableFilterBySymbol(table, table->getColumn(0), symbol);
}

}  // namespace BacktestPlugin
}  // namespace krv
