// Reshaping: pivot, unpivot, ungroup, regroup, and the window groupings
// rolling, rollingPanel and sessionWindow.
#include <algorithm>
#include <cmath>
#include <deque>
#include <numeric>
#include <string>
#include <vector>

#include "krv/exceptions.h"
#include "krv/function_def.h"
#include "krv/interrupt.h"
#include "krv/scalar.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/aggregate_kernels.h"
#include "lib/range_aggregates.h"
#include "lib/script_lib.h"
#include "lib/script_lib_grouping.h"
#include "lib/window_state.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

// pivot(func, funcArgs, rowAlignCol, colAlignCol): a table with a row per
// distinct value of rowAlignCol (ascending, column "key") and a column per
// distinct value of colAlignCol (ascending, named by its text), each cell
// func over the rows of that pair (null where there is none).
ConstantSP pivotBody(Heap* heap, std::vector<ConstantSP>& args) {
    const FunctionDefSP def = functionArgument(args[0], "pivot");
    const FunctionArgs fargs = functionArgs(args[1], "pivot");
    const Grouping rows = groupingOf(args[2], "pivot", "row alignment column");
    const Grouping cols = groupingOf(args[3], "pivot", "column alignment column");
    if (rows.rows != cols.rows || (fargs.rows >= 0 && fargs.rows != rows.rows))
        throw RuntimeException("pivot: the function's arguments and the alignment columns must have the same length.");
    if (cols.keys.size() != 1) throw RuntimeException("pivot: the column alignment column must be one vector.");
    const long long cells = static_cast<long long>(rows.count) * cols.count;
    if (cells > MAX_VECTOR_SIZE) throw RuntimeException("pivot: the result would have too many cells.");
    std::vector<INDEX> codes(static_cast<size_t>(rows.rows));
    for (INDEX r = 0; r < rows.rows; ++r) {
        const INDEX a = rows.codes[r], b = cols.codes[r];
        codes[r] = a < 0 || b < 0 ? -1 : a * cols.count + b;
    }
    const CodeRows members = rowsByCode(codes, static_cast<INDEX>(cells));
    ConstantSP values;
    const std::string fast = builtinAggregate(def);
    if (!fast.empty() && fargs.values.size() == 1 && fargs.perRow[0])
        values = fastAggregate(fast, fargs.values[0], codes, static_cast<INDEX>(cells), members);
    if (!values) values = collect(callPerGroup(heap, def, fargs, members, static_cast<INDEX>(cells), true), "pivot");
    std::vector<std::string> names;
    std::vector<ConstantSP> columns;
    const ConstantSP firstRows = indexVector(rows.firstRow);
    for (size_t k = 0; k < rows.keys.size(); ++k) {
        names.push_back(rows.keyNames[k]);
        columns.push_back(rows.keys[k]->get(firstRows));
    }
    const ConstantSP colKeys = cols.keys[0]->get(indexVector(cols.firstRow));
    std::vector<INDEX> at(static_cast<size_t>(rows.count));
    for (INDEX c = 0; c < cols.count; ++c) {
        for (INDEX r = 0; r < rows.count; ++r) at[r] = r * cols.count + c;
        std::string name = colKeys->getString(c);
        while (std::find(names.begin(), names.end(), name) != names.end()) name += "_";
        names.push_back(name);
        columns.push_back(gatherRows(values, at));
    }
    return Util::createTable(names, columns);
}

// unpivot(table, keyColNames, valueColNames): the value columns stacked
// into one column "value", each row with its key columns and the name of
// the value column it came from ("variable"); all rows of the first value
// column first (as pandas `melt`).
ConstantSP unpivotBody(Heap*, std::vector<ConstantSP>& args) {
    const Table& t = tableArgument(args[0], "unpivot", "first");
    std::vector<std::string> keys;
    if (args[1] && args[1]->getType() != DT_VOID) keys = columnNames(args[1], "unpivot", "key columns");
    const std::vector<std::string> values = columnNames(args[2], "unpivot", "value columns");
    std::vector<std::string> all(keys);
    all.insert(all.end(), values.begin(), values.end());
    for (const std::string& name : all)
            if (t.getColumnIndex(name) < 0)
                throw RuntimeException("unpivot: the column " + name + " is not in the table.");
    const INDEX n = t.rows();
    const auto k = static_cast<long long>(values.size());
    if (static_cast<long long>(n) * k > MAX_VECTOR_SIZE)
        throw RuntimeException("unpivot: the result would have more than 2147483647 rows.");
    // The type of the stacked values: the columns' own when all agree, DOUBLE for mixed numbers.
    DATA_TYPE type = t.getColumnType(t.getColumnIndex(values[0]));
    bool same = true, numeric = true;
    for (const std::string& name : values) {
        const ConstantSP c = t.getColumn(name);
        same = same && c->getType() == type;
        numeric = numeric && isNumeric(*c);
    }
    if (!same && !numeric)
        throw RuntimeException("unpivot: the value columns must be of one type or all numeric.");
    std::vector<INDEX> tiled(static_cast<size_t>(n * k));
    for (long long v = 0; v < k; ++v)
        std::iota(tiled.begin() + v * n, tiled.begin() + (v + 1) * n, 0);
    std::vector<std::string> names;
    std::vector<ConstantSP> columns;
    for (const std::string& name : keys) {
        names.push_back(name);
        columns.push_back(gatherRows(t.getColumn(name), tiled));
    }
    VectorSP variable = Util::createVector(DT_SYMBOL, 0, static_cast<INDEX>(n * k));
    VectorSP stacked = same ? Util::createVector(type, 0, static_cast<INDEX>(n * k), true,
                                                 t.getColumn(values[0])->getExtraParamForType())
                            : Util::createVector(DT_DOUBLE, 0, static_cast<INDEX>(n * k));
    for (const std::string& name : values) {
        const ConstantSP label = new String(name);
        for (INDEX r = 0; r < n; ++r) variable->append(label);
        ConstantSP column = t.getColumn(name);
        if (!same) {
            std::vector<double> d(static_cast<size_t>(n));
            if (n > 0) static_cast<const Vector&>(*column).getDouble(0, n, d.data());
            double* p;
            VectorSP converted = doubleVector(n, p);
            std::copy(d.begin(), d.end(), p);
            column = converted;
        }
        if (!stacked->append(column)) throw RuntimeException("unpivot: the value column " + name + " cannot be stacked.");
    }
    names.push_back("variable");
    columns.push_back(variable);
    names.push_back("value");
    columns.push_back(stacked);
    return Util::createTable(names, columns);
}

// ungroup(table): rows whose cells hold lists (tuple or array vector
// columns) become one row per list element, other columns repeated (as
// pandas `explode` over every list column at once).
ConstantSP ungroupBody(Heap*, std::vector<ConstantSP>& args) {
    const Table& t = tableArgument(args[0], "ungroup", "first");
    const INDEX n = t.rows();
    std::vector<bool> nested(static_cast<size_t>(t.columns()), false);
    std::vector<long long> lengths;
    for (INDEX c = 0; c < t.columns(); ++c) {
        const ConstantSP col = t.getColumn(c);
        const auto& v = static_cast<const Vector&>(*col);
        if (!(col->getType() == DT_ANY || v.isArrayVector())) continue;
        nested[c] = true;
        std::vector<long long> own(static_cast<size_t>(n));
        for (INDEX r = 0; r < n; ++r) {
            const ConstantSP cell = col->get(r);
            own[r] = cell->isScalar() ? 1 : cell->size();
        }
        if (lengths.empty()) lengths = own;
        else if (lengths != own)
            throw RuntimeException("ungroup: the lists of a row must have the same length in every column.");
    }
    if (lengths.empty()) {  // nothing to expand: a copy of the table
        std::vector<std::string> names;
        std::vector<ConstantSP> columns;
        for (INDEX c = 0; c < t.columns(); ++c) {
            names.push_back(t.getColumnName(c));
            columns.push_back(t.getColumn(c)->getValue());
        }
        return Util::createTable(names, columns);
    }
    long long total = 0;
    for (long long l : lengths) total += l;
    if (total > MAX_VECTOR_SIZE) throw RuntimeException("ungroup: the result would have more than 2147483647 rows.");
    std::vector<INDEX> repeated;
    repeated.reserve(static_cast<size_t>(total));
    for (INDEX r = 0; r < n; ++r) repeated.insert(repeated.end(), static_cast<size_t>(lengths[r]), r);
    std::vector<std::string> names;
    std::vector<ConstantSP> columns;
    for (INDEX c = 0; c < t.columns(); ++c) {
        names.push_back(t.getColumnName(c));
        const ConstantSP col = t.getColumn(c);
        if (!nested[c]) {
            columns.push_back(gatherRows(col, repeated));
            continue;
        }
        std::vector<ConstantSP> cells(static_cast<size_t>(n));
        for (INDEX r = 0; r < n; ++r) cells[r] = col->get(r);
        VectorSP out;
        for (const ConstantSP& cell : cells) {
            if (!out && cell->getType() != DT_ANY && cell->getType() != DT_VOID)
                out = Util::createVector(cell->getType(), 0, static_cast<INDEX>(total), true, cell->getExtraParamForType());
        }
        bool ok = static_cast<bool>(out);
        for (INDEX r = 0; r < n && ok; ++r) ok = out->append(cells[r]);
        if (!ok) {
            out = Util::createVector(DT_ANY, 0, static_cast<INDEX>(total));
            for (const ConstantSP& cell : cells) {
                if (cell->isScalar()) out->append(cell);
                else
                    for (INDEX i = 0; i < cell->size(); ++i) out->append(cell->get(i));
            }
        }
        columns.push_back(out);
    }
    return Util::createTable(names, columns);
}

// regroup(X, label, func, [byRow=true]): the rows of matrix X (its columns
// when byRow is false; the elements of a vector) grouped by label, func
// over each group column by column: one row per label, ascending.
ConstantSP regroupBody(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    const FunctionDefSP def = functionArgument(args[2], "regroup");
    const bool byRow = args.size() < 4 || !args[3] || args[3]->getType() == DT_VOID || args[3]->getBool();
    if (!x || !(x->isMatrix() || x->isVector()) || x->isTable() || x->getType() == DT_ANY)
        throw RuntimeException("regroup: the first argument must be a matrix or a vector.");
    const Grouping g = groupingOf(args[1], "regroup", "label");
    const bool matrix = x->isMatrix();
    const INDEX along = matrix ? (byRow ? x->rows() : x->columns()) : x->size();
    if (g.rows != along)
        throw RuntimeException(std::string("regroup: the label must have one value per ") +
                               (byRow ? "row." : "column."));
    const auto& v = static_cast<const Vector&>(*x);
    const std::string fast = builtinAggregate(def);
    const auto aggregateOf = [&](const ConstantSP& values) {
        ConstantSP out;
        if (!fast.empty()) out = fastAggregate(fast, values, g.codes, g.count, g.members);
        if (!out) {
            FunctionArgs fa;
            fa.values.push_back(values);
            fa.perRow.push_back(true);
            fa.rows = values->size();
            out = collect(callPerGroup(heap, def, fa, g.members, g.count), "regroup");
        }
        return out;
    };
    if (!matrix) return aggregateOf(x);
    const INDEX lines = byRow ? x->columns() : x->rows();
    std::vector<ConstantSP> results(static_cast<size_t>(lines));
    for (INDEX i = 0; i < lines; ++i) results[i] = aggregateOf(byRow ? v.getColumn(i) : v.getRow(i));
    const DATA_TYPE type = lines > 0 ? results[0]->getType() : x->getType();
    for (const ConstantSP& r : results)
        if (r->getType() != type || r->getType() == DT_ANY)
            throw RuntimeException("regroup: the function must give numbers of one type.");
    // byRow: groups x columns; else rows x groups (one result column per row of x).
    const INDEX outCols = byRow ? lines : g.count, outRows = byRow ? g.count : lines;
    VectorSP out = Util::createMatrix(type, outCols, outRows, outCols);
    if (!out) throw RuntimeException("regroup: the results cannot form a matrix.");
    for (INDEX i = 0; i < lines; ++i) {
        if (byRow) {
            out->setColumn(i, results[i]);
            continue;
        }
        for (INDEX c = 0; c < g.count; ++c) out->set(c * outRows + i, results[i]->get(c));
    }
    return out;
}

// The common aggregates over the windows [w * step, w * step + window) of x:
// sum and avg of doubles by the moving window sums, integer sums and count
// from prefix sums (integers in 128 bits), first and last by position, min
// and max through a monotonic queue of positions. Empty when x does not suit.
ConstantSP rollingAggregate(const std::string& f, const ConstantSP& x, int window, int step, INDEX count) {
    const DATA_CATEGORY c = x->getCategory();
    const bool isNum = (c == INTEGRAL || c == LOGICAL || c == FLOATING || c == DENARY) && x->getType() != DT_SYMBOL;
    std::vector<INDEX> at(static_cast<size_t>(count));
    if (f == "first" || f == "last") {
        for (INDEX w = 0; w < count; ++w) at[w] = w * step + (f == "first" ? 0 : window - 1);
        return gatherRows(x, at);
    }
    if (!isNum) return ConstantSP();
    // Decimal sums and extremes: the built-in per window, exact in the values' type.
    if (c == DENARY && f != "avg" && f != "count") return ConstantSP();
    const INDEX n = x->size();
    std::vector<double> d(static_cast<size_t>(n));
    if (n > 0) static_cast<const Vector&>(*x).getDouble(0, n, d.data());
    const auto isNull = [&](INDEX i) { return d[i] == NULL_DOUBLE || std::isnan(d[i]); };
    if (f == "min" || f == "max") {
        const bool isMax = f == "max";
        std::deque<INDEX> queue;  // positions of non-null values, best first
        INDEX next = 0;
        for (INDEX w = 0; w < count; ++w) {
            const INDEX start = w * step, end = start + window;
            for (next = std::max(next, start); next < end; ++next) {
                if (isNull(next)) continue;
                while (!queue.empty() && (isMax ? d[queue.back()] <= d[next] : d[queue.back()] >= d[next]))
                    queue.pop_back();
                queue.push_back(next);
            }
            while (!queue.empty() && queue.front() < start) queue.pop_front();
            at[w] = queue.empty() ? -1 : queue.front();
        }
        return gatherRows(x, at);
    }
    const bool integral = (c == INTEGRAL || c == LOGICAL) && f == "sum";
    if ((f == "sum" && !integral) || f == "avg") {
        // The moving window sums (window::SumCount): recomputed from a
        // window's values where a large value leaving could have taken the
        // small ones' digits with it.
        for (INDEX i = 0; i < n; ++i)
            if (std::isnan(d[i])) d[i] = NULL_DOUBLE;
        double* p;
        VectorSP out = doubleVector(count, p);
        const INDEX rows = count > 0 ? (count - 1) * static_cast<INDEX>(step) + window : 0;
        const bool sum = f == "sum";
        window::SumCount state;
        if (step == 1) {
            // Row i's window is result i - (window - 1); a block whose check
            // fails may have its means written twice, the second time alike
            // (window_sum_blocks.h).
            const auto one = [&](INDEX i, const window::SumCount& s) {
                if (i >= window - 1) p[i - (window - 1)] = sum ? s.total(true) : s.average(true);
            };
            const INDEX shift = window - 1;
            if (sum) window::slideSumBlocks(d.data(), rows, window, state, one, window::BlockTotals{p, 0, shift});
            else window::slideSumBlocks(d.data(), rows, window, state, one, window::BlockMeans{p, 0, shift});
            return out;
        }
        INDEX next = window - 1, slot = 0;
        window::slide(d.data(), rows, window, state, [&](INDEX i, const window::SumCount& s) {
            if (i != next) return;
            p[slot++] = sum ? s.total(true) : s.average(true);
            next += step;
        });
        return out;
    }
    // Integer prefix sums in 128 bits: each window's sum is exact or refused.
    std::vector<agg::Wide> longSums(integral ? static_cast<size_t>(n) + 1 : 0, 0);
    std::vector<INDEX> counts(static_cast<size_t>(n) + 1, 0);
    std::vector<long long> longs;
    if (integral) {
        longs.resize(static_cast<size_t>(n));
        if (n > 0) static_cast<const Vector&>(*x).getLong(0, n, longs.data());
    }
    for (INDEX i = 0; i < n; ++i) {
        const bool null = isNull(i);
        counts[i + 1] = counts[i] + (null ? 0 : 1);
        if (integral) longSums[i + 1] = longSums[i] + (null ? 0 : longs[i]);
    }
    if (f == "count") {
        VectorSP out = Util::createVector(DT_INT, count);
        auto* p = static_cast<INDEX*>(out->getDataArray());
        for (INDEX w = 0; w < count; ++w) p[w] = counts[w * step + window] - counts[w * step];
        return out;
    }
    if (integral) {
        VectorSP out = Util::createVector(DT_LONG, count);
        auto* p = static_cast<long long*>(out->getDataArray());
        for (INDEX w = 0; w < count; ++w) {
            const INDEX b = w * step, e = b + window;
            p[w] = agg::longOrOverflow(longSums[e] - longSums[b], counts[e] > counts[b], "sum", x->getType());
        }
        out->setNullFlag(true);
        return out;
    }
    return ConstantSP();
}

// rolling(func, funcArgs, window, [step=1]): func over each full window of
// `window` consecutive rows, the windows starting at rows 0, step, 2*step, ...
// (as pandas `rolling(window).apply(func)[window-1::step]`).
ConstantSP rollingBody(Heap* heap, std::vector<ConstantSP>& args) {
    const FunctionDefSP def = functionArgument(args[0], "rolling");
    const FunctionArgs fargs = functionArgs(args[1], "rolling");
    const int window = windowArgument(args[2], "rolling");
    int step = 1;
    if (args.size() > 3 && args[3]->getType() != DT_VOID) {
        if (!args[3]->isScalar() || args[3]->getCategory() != INTEGRAL || args[3]->isNull() ||
            args[3]->getLong() < 1 || args[3]->getLong() > INT32_MAX)
            throw RuntimeException("rolling: the step must be a positive integer.");
        step = static_cast<int>(args[3]->getLong());
    }
    if (fargs.rows < 0) throw RuntimeException("rolling: the function's arguments must hold a vector.");
    const INDEX n = fargs.rows;
    const INDEX count = n < window ? 0 : (n - window) / step + 1;
    const std::string fast = builtinAggregate(def);
    if (!fast.empty() && fargs.values.size() == 1 && fargs.perRow[0]) {
        // A common aggregate: prefix sums or a queue of positions, no call per window.
        const ConstantSP out = rollingAggregate(fast, fargs.values[0], window, step, count);
        if (out) return out;
    }
    std::vector<ConstantSP> callArgs(fargs.values.size());
    const auto callAt = [&](INDEX w) {
        const INDEX start = w * step;
        for (size_t k = 0; k < fargs.values.size(); ++k)
            callArgs[k] = fargs.perRow[k] ? static_cast<const Vector&>(*fargs.values[k]).getSubVector(start, window)
                                          : fargs.values[k];
        std::vector<ConstantSP> call(callArgs);
        return def->call(heap, call);
    };
    if (def->getFunctionDefType() == SYSTEM_FUNC && count > 0) {
        // Any other built-in aggregate with a running form (range_aggregates.h):
        // a cost per window that does not grow with its rows.
        std::vector<INDEX> lo(static_cast<size_t>(count)), hi(static_cast<size_t>(count));
        for (INDEX w = 0; w < count; ++w) {
            lo[w] = w * step;
            hi[w] = lo[w] + window;
        }
        if (ConstantSP out = ranges::aggregate(def->getName(), fargs.values, lo, hi, callAt)) return out;
    }
    std::vector<ConstantSP> results(static_cast<size_t>(count));
    const BlockChecks checks;
    for (INDEX w = 0; w < count; ++w) {
        if (w % INTERRUPT_BLOCK == 0) checks.check();
        results[w] = callAt(w);
    }
    return collect(results, "rolling");
}

// rollingPanel(table, window, [groupingCol]): for each row with `window`
// rows of its group up to it, the table of those rows; a tuple of tables in
// row order.
ConstantSP rollingPanelBody(Heap*, std::vector<ConstantSP>& args) {
    const Table& t = tableArgument(args[0], "rollingPanel", "first");
    const int window = windowArgument(args[1], "rollingPanel");
    const INDEX n = t.rows();
    CodeRows members;
    INDEX groups = 1;
    if (args.size() > 2 && args[2]->getType() != DT_VOID) {
        ConstantSP by = args[2];
        if (by->getCategory() == LITERAL && (by->isScalar() || by->isVector()) && by->size() > 0 &&
            t.getColumnIndex(by->getString(0)) >= 0) {
            const std::vector<std::string> cols = columnNames(by, "rollingPanel", "grouping columns");
            VectorSP tuple = Util::createVector(DT_ANY, 0, static_cast<INDEX>(cols.size()));
            for (const std::string& c : cols) {
                if (t.getColumnIndex(c) < 0)
                    throw RuntimeException("rollingPanel: the column " + c + " is not in the table.");
                tuple->append(t.getColumn(c));
            }
            by = tuple;
        }
        Grouping g = groupingOf(by, "rollingPanel", "grouping column");
        if (g.rows != n) throw RuntimeException("rollingPanel: the grouping column must have one value per row.");
        members = g.members;
        groups = g.count;
    } else {
        members.offsets = {0, n};
        members.rows.resize(static_cast<size_t>(n));
        std::iota(members.rows.begin(), members.rows.end(), 0);
    }
    // Each panel ends at its row: order them by that row.
    std::vector<std::pair<INDEX, std::vector<INDEX>>> panels;
    for (INDEX g = 0; g < groups; ++g) {
        const INDEX b = members.offsets[g], e = members.offsets[g + 1];
        for (INDEX k = b + window - 1; k < e; ++k)
            panels.emplace_back(members.rows[k],
                                std::vector<INDEX>(members.rows.begin() + (k - window + 1), members.rows.begin() + k + 1));
    }
    std::sort(panels.begin(), panels.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    VectorSP out = Util::createVector(DT_ANY, 0, static_cast<INDEX>(panels.size()));
    std::vector<std::string> names;
    for (INDEX c = 0; c < t.columns(); ++c) names.push_back(t.getColumnName(c));
    for (const auto& panel : panels) {
        const ConstantSP index = indexVector(panel.second);
        std::vector<ConstantSP> columns;
        for (INDEX c = 0; c < t.columns(); ++c) columns.push_back(t.getColumn(c)->get(index));
        out->append(ConstantSP(Util::createTable(names, columns)));
    }
    return out;
}

// sessionWindow(X, gap): for each element of X (ascending times or
// numbers), the first element of its session; a session ends where the next
// element lies more than `gap` after the one before it. Nulls stay null and
// neither end nor extend a session.
ConstantSP sessionWindowBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    const ConstantSP& gap = args[1];
    const DATA_CATEGORY c = x ? x->getCategory() : NOTHING;
    if (!x || !x->isVector() || x->isMatrix() || !(c == INTEGRAL || c == TEMPORAL || c == FLOATING) ||
        x->getType() == DT_SYMBOL)
        throw RuntimeException("sessionWindow: the first argument must be a vector of times or numbers.");
    if (!gap || !gap->isScalar() || !isNumeric(*gap) || gap->isNull() || gap->getDouble() < 0)
        throw RuntimeException("sessionWindow: the gap must be a non-negative number.");
    const INDEX n = x->size();
    const auto& v = static_cast<const Vector&>(*x);
    std::vector<INDEX> start(static_cast<size_t>(n), -1);
    INDEX current = -1, previous = -1;
    if (c == FLOATING) {
        std::vector<double> d(static_cast<size_t>(n));
        if (n > 0) v.getDouble(0, n, d.data());
        const double g = gap->getDouble();
        for (INDEX i = 0; i < n; ++i) {
            if (d[i] == NULL_DOUBLE || std::isnan(d[i])) continue;
            if (previous >= 0 && d[i] < d[previous])
                throw RuntimeException("sessionWindow: the first argument must be ascending.");
            if (previous < 0 || d[i] - d[previous] > g) current = i;
            start[i] = current;
            previous = i;
        }
    } else {
        std::vector<long long> d(static_cast<size_t>(n));
        if (n > 0) v.getLong(0, n, d.data());
        const double g = gap->getDouble();
        for (INDEX i = 0; i < n; ++i) {
            if (d[i] == NULL_LONG) continue;
            if (previous >= 0 && d[i] < d[previous])
                throw RuntimeException("sessionWindow: the first argument must be ascending.");
            if (previous < 0 || static_cast<double>(d[i] - d[previous]) > g) current = i;
            start[i] = current;
            previous = i;
        }
    }
    return gatherRows(x, start);
}

const bool registeredGroupingReshape = [] {
    const BuiltinEntry entries[] = {
        {"pivot", &pivotBody, 4, 4},                // as pandas `pivot_table(values, index, columns, aggfunc)`
        {"unpivot", &unpivotBody, 3, 3},            // as pandas `melt(id_vars, value_vars)`
        {"ungroup", &ungroupBody, 1, 1},            // as pandas `DataFrame.explode(list columns)`
        {"regroup", &regroupBody, 3, 4},            // as pandas `DataFrame.groupby(label).agg(func)`
        {"rolling", &rollingBody, 3, 4},            // as pandas `rolling(w).apply(func)[w-1::step]`
        {"rollingPanel", &rollingPanelBody, 2, 3},  // the frames `df.iloc[i-w+1:i+1]` of each full window
        {"sessionWindow", &sessionWindowBody, 2, 2},  // the start of each element's session (gap-split)
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
