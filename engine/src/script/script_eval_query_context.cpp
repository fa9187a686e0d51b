// Evaluator of the script language: the context by stage of a query. Each
// column is evaluated within each group over the group's rows, which are
// put in group order once per column; the results come back to row order
// once per column at the end.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "krv/null_origins.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "runtime/worker_pool.h"
#include "script/script_eval.h"
#include "vector/unfilled_vector.h"

namespace krv {
namespace script {

namespace {

// dst[rows[k]] = src[k] for n units of `type`'s storage.
void scatterUnits(DATA_TYPE type, void* dst, const void* src, const INDEX* rows, INDEX n) {
    visitRawType(type, [&](auto tag) {
        using U = typename decltype(tag)::type;
        if constexpr (unitWidth<U>() > 0) {
            U* d = static_cast<U*>(dst);
            const U* s = static_cast<const U*>(src);
            for (INDEX k = 0; k < n; ++k) d[rows[k]] = s[k];
        }
    });
}

// A copy of a long vector of contiguous units, made by parts on the worker
// pool (a column of the table, which the result must not share: copied
// alone on one thread it held up every other step of the query); flagged
// as holding a null exactly as getValue() flags its copy. Empty for any
// other value.
ConstantSP copyByParts(const ConstantSP& value) {
    if (!value->isVector() || value->getForm() != DF_VECTOR) return {};
    const Vector& v = *static_cast<const Vector*>(value.get());
    if (v.isColumnarTuple() || v.getDataArray() == nullptr || !pool::parallel(v.size())) return {};
    void* units = nullptr;
    VectorSP copy = vecimpl::unfilledLike(v, v.size(), units);
    if (!copy || !units) return {};
    const size_t width = static_cast<size_t>(v.getUnitLength());
    const char* from = static_cast<const char*>(v.getDataArray());
    const bool flagged = v.getNullFlag();
    std::atomic<bool> nulls{false};
    pool::forMorsels(v.size(), [&](INDEX start, INDEX end) {
        std::memcpy(static_cast<char*>(units) + width * start, from + width * start, width * (end - start));
        if (flagged && copy->hasNull(start, end - start)) nulls.store(true, std::memory_order_relaxed);
    });
    copy->setNullFlag(nulls.load());
    return copy;
}

}  // namespace

// context by: one row per input row, each column evaluated within its group;
// a limit applies within each group. The rows are gathered once in group
// order, each group's results are appended in that order, and the columns
// are put back in row order once at the end.
void Evaluator::queryContext(QueryRun& run, GroupedRows& grouped) {
    const QueryDecl& q = run.q;
    std::vector<VectorSP> out(run.names.size());
    grouped.countRows();
    if (!q.groupSort.empty()) {
        grouped.sortRows();
        // Rows of each group in the order of the group sort keys.
        std::vector<KeyColumn> sortKeys;
        for (const NodePtr& k : q.groupSort) sortKeys.push_back(readKey(*k, eval(*k), run.rows));
        for (INDEX g = 0; g < grouped.groupCount; ++g) {
            INDEX* first = grouped.groupRows(g);
            std::stable_sort(first, first + grouped.groupSize(g), [&](INDEX x, INDEX y) {
                for (const KeyColumn& key : sortKeys) {
                    int c = key.compare(x, y);
                    if (c != 0) return q.groupSortAscending ? c < 0 : c > 0;
                }
                return false;
            });
        }
    }
    // having: whether each group's rows are kept.
    std::vector<char> keepGroup(q.having ? static_cast<size_t>(grouped.groupCount) : 0, 0);
    std::vector<ConstantSP> done(run.names.size());
    if (!run.selectAll) {
        // A plain column of the table is its own value on every row: the
        // result's own when the query gathered it for the rows it keeps,
        // else (the table's column itself) a copy.
        std::vector<ConstantSP> plain;
        std::vector<char> own;
        std::vector<size_t> at;
        for (size_t i = 0; i < run.names.size(); ++i) {
            if (run.nodes[i]->kind != NodeKind::Var) continue;
            const std::string& name = run.nodes[i]->name;
            ConstantSP col = run.scope.column(name);
            if (!col || !col->isVector() || col->size() != run.rows) continue;
            own.push_back(run.scope.gathered(name, col));
            plain.push_back(std::move(col));
            at.push_back(i);
        }
        for (size_t k = 0; k < plain.size(); ++k) {
            if (own[k]) continue;
            ConstantSP copy = copyByParts(plain[k]);
            if (!copy) continue;
            plain[k] = copy;
            own[k] = 1;
        }
        ownColumns(plain, own);
        for (size_t k = 0; k < at.size(); ++k) done[at[k]] = std::move(plain[k]);
    }
    // Columns written straight to their rows (units of contiguous storage),
    // and the others appended in group order and put back in row order.
    std::vector<void*> unitsOf(run.names.size(), nullptr);
    std::vector<bool> anyNull(run.names.size(), false);
    bool appended = false;
    if (grouped.groupCount > 0) {
        GroupOrder ordered;
        ordered.source = &run.scope;
        ordered.grouped = &grouped;
        ordered.rowOrderWithinGroups = q.groupSort.empty();
        // Window functions of a column: all groups at once on the worker
        // pool, the results written straight to their rows.
        for (size_t i = 0; i < run.names.size() && !run.selectAll; ++i) {
            if (!done[i]) done[i] = contextSplit(run, grouped, ordered, *run.nodes[i]);
        }
        for (INDEX g = 0; g < grouped.groupCount; ++g) {
            QueryScope groupScope;
            groupScope.table = run.scope.table;
            groupScope.ordered = &ordered;
            groupScope.groupStart = grouped.offsets[g];
            groupScope.groupLength = grouped.groupSize(g);
            const INDEX groupRows = groupScope.groupLength;
            QueryGuard inner(*this, &groupScope);
            if (q.having) {
                ConstantSP keep = eval(*q.having);
                if (!keep->isScalar()) fail(*q.having, "The having condition must give one value per group");
                if (keep->getType() != DT_BOOL) {
                    fail(*q.having, "The having condition must be true or false for each group, not of type " +
                                        Util::getDataTypeString(keep->getType()));
                }
                keepGroup[static_cast<size_t>(g)] = !keep->isNull() && keep->getBool() != 0;
            }
            for (size_t i = 0; i < run.names.size(); ++i) {
                if (done[i]) continue;
                const Node& at = run.columnNode(i);
                ConstantSP v = run.selectAll ? groupScope.column(run.names[i]) : eval(*run.nodes[i]);
                ConstantSP col = columnOf(at, v, groupRows);
                const Vector& values = *static_cast<const Vector*>(col.get());
                if (!out[i]) {
                    out[i] = vecimpl::unfilledLike(values, run.rows, unitsOf[i]);
                    if (out[i] && !unitsOf[i]) out[i] = VectorSP();
                }
                if (!out[i] && col->getType() == DT_SYMBOL) {
                    // Sharing the symbols' base, the groups' values append as positions.
                    ConstantSP instance = values.getInstance(run.rows);
                    out[i] = VectorSP(static_cast<Vector*>(instance.get()));
                }
                if (!out[i]) {
                    out[i] = Util::createVector(col->getType(), 0, run.rows, true, col->getExtraParamForType());
                    if (!out[i]) fail(at, "A column cannot hold values of type " + Util::getDataTypeString(col->getType()));
                }
                if (col->getType() != out[i]->getType() ||
                    col->getExtraParamForType() != out[i]->getExtraParamForType()) {
                    // Converted (or refused) as storing into the column converts.
                    VectorSP converted = Util::createVector(out[i]->getType(), groupRows, 0, true,
                                                            out[i]->getExtraParamForType());
                    std::vector<ConstantSP> args{converted, Util::createIndexVector(0, groupRows), col};
                    positioned(at, [&] { OperatorImp::fillInPlace(heap(), args); });
                    col = converted;
                }
                if (col->getType() == DT_SYMBOL &&
                    static_cast<const Vector*>(col.get())->getSymbolBase() != out[i]->getSymbolBase()) {
                    // Texts of another base become positions in the column's.
                    ConstantSP rebased = out[i]->getInstance(groupRows);
                    if (!static_cast<Vector*>(rebased.get())->append(col)) {
                        fail(at, "The values of a column differ in type between groups");
                    }
                    col = rebased;
                }
                if (unitsOf[i]) {
                    const Vector& units = *static_cast<const Vector*>(col.get());
                    if (units.getDataArray() == nullptr && groupRows > 0) {
                        fail(at, "The values of a column differ in type between groups");
                    }
                    // In group order; put in row order once at the end.
                    const size_t width = static_cast<size_t>(out[i]->getUnitLength());
                    if (groupRows > 0) {
                        std::memcpy(static_cast<char*>(unitsOf[i]) + width * grouped.offsets[g], units.getDataArray(),
                                    width * groupRows);
                    }
                    anyNull[i] = anyNull[i] || units.getNullFlag();
                } else {
                    appended = true;
                    if (!out[i]->append(col)) fail(at, "The values of a column differ in type between groups");
                }
            }
        }
    }
    VectorSP back;
    if (appended) {
        // Back to row order: row r's value is at its place in group order.
        INDEX* place;
        back = newPositions(run.rows, place);
        grouped.sortRows();
        const INDEX* order = grouped.groupRows(0);
        for (INDEX k = 0; k < run.rows; ++k) place[order[k]] = k;
    }
    for (size_t i = 0; i < out.size(); ++i) {
        if (done[i]) {
            run.columns.push_back(done[i]);
        } else if (!out[i]) {
            run.columns.push_back(Util::createVector(DT_DOUBLE, 0));
        } else if (unitsOf[i]) {
            void* units = nullptr;
            VectorSP byRow = vecimpl::unfilledLike(*out[i], run.rows, units);
            if (q.groupSort.empty()) {
                grouped.unpartition(out[i]->getType(), unitsOf[i], units);
            } else {
                scatterUnits(out[i]->getType(), units, unitsOf[i], grouped.groupRows(0), run.rows);
            }
            byRow->setNullFlag(anyNull[i]);
            run.columns.push_back(byRow);
        } else {
            run.columns.push_back(takeRows(out[i], back));
        }
    }
    // A column of the table copied through the groups holds on its row k the
    // value of row k of the scope: the note of its nulls that were
    // infinities comes along (the copies above move raw units).
    for (size_t i = 0; i < run.columns.size() && run.scope.table; ++i) {
        const std::string* name = run.selectAll ? &run.names[i]
                                  : run.nodes[i]->kind == NodeKind::Var ? &run.nodes[i]->name
                                                                        : nullptr;
        if (name == nullptr || !run.columns[i]->isVector() || run.columns[i]->size() != run.rows) continue;
        const INDEX index = run.scope.table->getColumnIndex(*name);
        if (index < 0) continue;  // a variable of the script, not a column
        const ConstantSP source = run.scope.table->getColumn(index);
        if (!source || !hasInfiniteNulls(*source)) continue;
        const Vector* rows = run.scope.rows ? static_cast<const Vector*>(run.scope.rows.get()) : nullptr;
        const INDEX* positions = rows ? static_cast<const INDEX*>(rows->getDataArray()) : nullptr;
        if (positions != nullptr && rows->size() == run.rows) carryInfiniteNulls(*source, *run.columns[i], positions, run.rows);
        else if (!rows && source->size() == run.rows) carryInfiniteNullRun(*source, *run.columns[i], 0, run.rows, 0);
    }
    run.inputRows = grouped.baseRows;
    run.hasInputRows = true;
    if (run.hasLimit || q.having) {
        // The rows of the groups having keeps; the limit applies within each group.
        std::vector<INDEX> keep;
        grouped.sortRows();
        for (INDEX g = 0; g < grouped.groupCount; ++g) {
            if (q.having && !keepGroup[static_cast<size_t>(g)]) continue;
            std::pair<INDEX, INDEX> range = run.limited(grouped.groupSize(g));
            const INDEX* rows = grouped.groupRows(g);
            keep.insert(keep.end(), rows + range.first, rows + range.first + range.second);
        }
        std::sort(keep.begin(), keep.end());
        VectorSP kept = indexVector(keep);
        for (ConstantSP& c : run.columns) c = take(c, kept);
        run.inputRows = grouped.baseRows ? takeRows(grouped.baseRows, kept) : ConstantSP(kept);
        run.rows = kept->size();
        run.hasLimit = false;
    }
}

}  // namespace script
}  // namespace krv
