// Batch evaluation of an indicator computation: one generated query per
// appended quotation table computes every subscribed indicator within the
// rows of each symbol, and a retention window keeps the quotation rows that
// moving-window indicators of the next table still need.
#include <climits>

#include "indicators/IndicatorUtil.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "util/SymbolFilters.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace {

ConstantSP text(const std::string& value) { return new String(value); }
ConstantSP integer(int value) { return new Int(value); }
// Fills a position of the positional `sql` argument list that a query leaves out, so that the
// arguments after it keep their places.
ConstantSP omitted() { return new Void(); }

ConstantSP call(Heap* heap, const std::string& name, std::vector<ConstantSP> args) {
    return callServerFunc(heap, name, args);
}

ConstantSP parse(Heap* heap, const std::string& expression) { return call(heap, "parseExpr", {text(expression)}); }

// Turns a server result into a table and throws when it is null or of another form; `what` names
// the value in the message.
TableSP asTable(const ConstantSP& value, const std::string& what) {
    if (!value || !value->isTable()) {
        throw RuntimeException("[PLUGIN::BACKTEST] Compute indicator wrong: " + what + " is not a table.");
    }
    return TableSP(static_cast<Table*>(value.get()));
}

// A table the computation may append to: the value itself when it is a
// basic table of its own, otherwise a copy.
TableSP ownedTable(const TableSP& table, const TableSP& notThis) {
    // The window is altered in place later: rowNo is dropped from it and the next batch is
    // appended to it. Sharing `notThis`, the input, would carry those changes into a table the
    // caller may still use.
    if (table.get() != notThis.get() && table->getTableType() == BASICTBL && !table->isReadOnly()) return table;
    return asTable(table->getValue(), "the retained window");
}

// Builds the query from its parts with `sql`, then runs it with `eval`; anything but a table as
// the result throws.
TableSP evalQuery(Heap* heap, std::vector<ConstantSP> sqlArgs, const std::string& what) {
    ConstantSP query = call(heap, "sql", std::move(sqlArgs));
    return asTable(call(heap, "eval", {query}), what);
}

}  // namespace

// rowNo runs from 0 to rows - 1. Queries that work within each symbol order by it to bring rows
// back to the table's order.
TableSP addRowNoColumn(const TableSP& table) {
    std::vector<std::string> names;
    std::vector<ConstantSP> columns;
    const INDEX n = table->columns();
    names.reserve(n + 1);
    columns.reserve(n + 1);
    for (INDEX i = 0; i < n; ++i) {
        names.push_back(table->getColumnName(i));
        columns.push_back(table->getColumn(i));
    }
    names.emplace_back("rowNo");
    columns.push_back(Util::createIndexVector(0, table->rows()));
    return Util::createTable(names, columns);
}

TableSP filterTickRows(Heap* heap, const TableSP& table, TickComputationType kind) {
    static const char* const conditions[] = {"sourceType = 0 or sourceType = 1", "sourceType = 0", "sourceType = 1",
                                             "sourceType = 2"};
    // `kind` indexes the four conditions, so 4, which the batch helper accepts as "all rows", has
    // to be handled before this call.
    if (kind < 0 || kind > 3) throw RuntimeException("[PLUGIN::BACKTEST] Invalid tick computation type.");
    ConstantSP selectAll = call(heap, "sqlCol", {text("*")});
    ConstantSP condition = parse(heap, conditions[kind]);
    // Kinds 1 to 3 select a single sourceType and need no sorting. Kind 0 merges two, ordered by
    // timestamp, and at equal timestamps sourceType 0 comes before 1.
    if (kind != 0) return evalQuery(heap, {selectAll, table, condition}, "the selected tick rows");
    VectorSP order = Util::createVector(DT_ANY, 2);
    order->set(0, parse(heap, "timestamp"));
    order->set(1, parse(heap, "sourceType"));
    return evalQuery(heap, {selectAll, table, condition, omitted(), omitted(), omitted(), omitted(), order},
                     "the selected tick rows");
}

// `input` holds the previous window followed by the new rows, so with windowType 1 a symbol absent
// from the new table keeps its earlier rows.
void updateIndicatorWindow(Heap* heap, IndicatorComputation& computation, const TableSP& input) {
    if (computation.windowSize <= 0) {
        // Without a window the next batch is evaluated on its own rows alone.
        computation.windowTb = TableSP();
        return;
    }
    ConstantSP selectAll = call(heap, "sqlCol", {text("*")});
    if (computation.windowType == 1) {
        // The last windowSize rows of each symbol, in the input's order.
        ConstantSP rowNo = parse(heap, "rowNo");
        // Group flag 0 keeps rows instead of aggregating them. Sorting by rowNo descending makes
        // the limit take the latest rows: with windowSize 2, a symbol's rows 0, 3 and 5 are read
        // as 5, 3, 0, cut to 5 and 3, and put out as 3, 5.
        TableSP kept = evalQuery(heap,
                                 {selectAll, addRowNoColumn(input), omitted(), parse(heap, "symbol"), integer(0), rowNo,
                                  integer(0), omitted(), rowNo, omitted(), integer(computation.windowSize)},
                                 "the retained window");
        kept = ownedTable(kept, input);
        // The next table is appended to this window, so it must have the quotation's columns
        // again; rowNo is numbered afresh over the joined rows.
        call(heap, "dropColumns!", {kept, text("rowNo")});
        computation.windowTb = kept;
        return;
    }
    // No rows means no latest day to count back from; an empty table with the same columns still
    // lets the next batch append.
    if (input->rows() == 0) {
        computation.windowTb = getEmptyQuotationSchema(input);
        return;
    }
    // The rows dated from windowSize calendar days before the latest date on.
    ConstantSP times = call(heap, "at", {input, text(computation.timeColumn)});
    // The latest day is taken over all symbols, not per symbol, so one without rows in the span
    // leaves the window. With the 10th as latest day and windowSize 3, rows from the 7th on stay,
    // four calendar days in all.
    ConstantSP latestDay = call(heap, "date", {call(heap, "max", {times})});
    ConstantSP firstDay = call(heap, "temporalAdd", {latestDay, integer(-computation.windowSize), text("d")});
    ConstantSP condition = parse(heap, computation.timeColumn + " ge " + firstDay->getString());
    computation.windowTb = ownedTable(evalQuery(heap, {selectAll, input, condition}, "the retained window"), input);
}

// Evaluates the retained rows and the new ones together, keeps only the new rows' results, then
// renews the window. Type 4 takes the quotation as it is; the other types filter it first and
// restart the compute indexes.
void batchComputeIndicatorHelper(Heap* heap, IndicatorComputation& computation, const TableSP& quotation,
                                 TickComputationType type) {
    if (type < 0 || type > 4) throw RuntimeException("[PLUGIN::BACKTEST] Invalid tick computation type.");
    TableSP data = quotation;
    if (type != 4) {
        data = filterTickRows(heap, quotation, type);
        computation.nextIdx = 0;
        computation.computeIndex = Util::createVector(DT_INT, 0);
        if (type == 0) computation.tradeComputeIndex = Util::createVector(DT_INT, 0);
    }

    INDEX retained = 0;
    TableSP input = data;
    if (computation.windowTb) {
        // Must be read before the append, which grows this same table; it later marks where the
        // new rows' results begin.
        retained = computation.windowTb->rows();
        appendTable(computation.windowTb, data);
        input = computation.windowTb;
    }

    // symbol, then each indicator under its name.
    ConstantSP symbol = parse(heap, "symbol");
    VectorSP symbolList = Util::createVector(DT_ANY, 1);
    symbolList->set(0, symbol);
    ConstantSP aliased = call(heap, "sqlColAlias", {computation.indicators->values(), computation.indicators->keys()});
    ConstantSP selectList = call(heap, "flatten", {call(heap, "join", {symbolList, aliased})});
    // Indicators run within each symbol yet give one row per input row, and ordering by rowNo
    // lines the result up with `input`. Cutting off the retained rows by position depends on this.
    TableSP evaluated = evalQuery(heap,
                                  {selectList, addRowNoColumn(input), omitted(), symbol, integer(0), omitted(),
                                   omitted(), omitted(), parse(heap, "rowNo")},
                                  "the indicator result");

    // With 3 retained and 5 new rows, 8 are evaluated and the view starts at 3 with length 5.
    computation.resultTb =
        retained > 0 ? TableSP(new SubTable(evaluated, retained, evaluated->rows() - retained)) : evaluated;
    if (computation.isJIT) {
        computation.computeTb = getEmptyQuotationSchema(computation.resultTb);
    } else {
        // A view of the first result row, or of none when the result is empty.
        computation.computeTb = new SubTable(computation.resultTb, 0, computation.resultTb->rows() > 0 ? 1 : 0);
    }
    // Created on the first batch only; later batches leave the existing table in place.
    if (!computation.lastTb) computation.lastTb = getEmptyQuotationSchema(computation.resultTb);
    // Runs last because it replaces windowTb; `input` keeps the old window alive meanwhile.
    updateIndicatorWindow(heap, computation, input);
}

void batchComputeIndicator(Heap* heap, const TableSP& quotation, IndicatorComputation& snapshot,
                           IndicatorComputation& kline) {
    if (snapshot.subscribed) batchComputeIndicatorHelper(heap, snapshot, quotation, 4);
    if (kline.subscribed) batchComputeIndicatorHelper(heap, kline, quotation, 4);
}

// Each subscribed computation filters the same quotation for itself: tick takes sourceType 0 and 1
// together, entrust 0, trade 1, and kline every row. Snapshot takes only sourceType 2 when
// `snapshotRows` is set, otherwise every row.
void batchComputeTickIndicator(Heap* heap, const TableSP& quotation, IndicatorComputation& snapshot,
                               IndicatorComputation& kline, IndicatorComputation& tick,
                               IndicatorComputation& entrust, IndicatorComputation& trade, bool snapshotRows) {
    if (snapshot.subscribed) batchComputeIndicatorHelper(heap, snapshot, quotation, snapshotRows ? 3 : 4);
    if (kline.subscribed) batchComputeIndicatorHelper(heap, kline, quotation, 4);
    if (tick.subscribed) batchComputeIndicatorHelper(heap, tick, quotation, 0);
    if (entrust.subscribed) batchComputeIndicatorHelper(heap, entrust, quotation, 1);
    if (trade.subscribed) batchComputeIndicatorHelper(heap, trade, quotation, 2);
}

}  // namespace BacktestPlugin
}  // namespace krv
