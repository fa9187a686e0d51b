// Evaluator of the script language: the where of `column < constant` (<=,
// >, >=) on a DOUBLE, INT or LONG column, found, and for a query that only
// selects columns of its table, answered by copying each selected column's
// kept rows straight from the comparison (ops/select_copy.h) rather than
// through a list of their positions; and a where of row conditions joined
// by `and`, kept condition by condition.
#include <algorithm>
#include <cstring>
#include <vector>

#include "krv/interrupt.h"
#include "krv/null_origins.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "ops/select_copy.h"
#include "runtime/worker_pool.h"
#include "script/script_eval.h"
#include "vector/unfilled_vector.h"

namespace krv {
namespace script {

bool columnBound(const Node& where, QueryScope& scope, ColumnBound& bound) {
    if (where.kind != NodeKind::Binary ||
        (where.op != Op::Lt && where.op != Op::Le && where.op != Op::Gt && where.op != Op::Ge)) {
        return false;
    }
    const Node& left = *where.kids[0];
    const Node& right = *where.kids[1];
    if (left.kind != NodeKind::Var || right.kind != NodeKind::Literal || !right.value || !right.value->isScalar() ||
        right.value->isNull()) {
        return false;
    }
    ConstantSP column = scope.column(left.name);
    if (!column || !column->isVector() || column->size() != scope.size()) return false;
    const Vector& vec = *static_cast<const Vector*>(column.get());
    const void* data = vec.getDataArray();
    const DATA_TYPE ct = vec.getType(), kt = right.value->getType();
    const DATA_CATEGORY kc = right.value->getCategory();
    if (data == nullptr && vec.size() > 0) return false;
    if (ct == DT_DOUBLE && (kc == INTEGRAL || kc == FLOATING)) {
        bound.d = right.value->getDouble();
    } else if (ct == DT_INT && kc == INTEGRAL && kt != DT_LONG) {
        bound.i = right.value->getInt();
    } else if (ct == DT_LONG && kc == INTEGRAL) {
        bound.l = right.value->getLong();
    } else {
        return false;
    }
    bound.column = column;
    bound.data = data;
    bound.rows = vec.size();
    bound.type = ct;
    bound.op = where.op;
    return true;
}

namespace {

static_assert(pool::MORSEL % opimpl::COPY_BLOCK == 0, "morsels start at block boundaries");

opimpl::SelectOp selectOp(Op op) {
    return op == Op::Lt   ? opimpl::SelectOp::Lt
           : op == Op::Le ? opimpl::SelectOp::Le
           : op == Op::Gt ? opimpl::SelectOp::Gt
                          : opimpl::SelectOp::Ge;
}

// The width of a column's contiguous units the copy takes (1, 2, 4, 8 or
// 16 bytes; SYMBOL's positions into its base too), or 0.
int copyWidth(const ConstantSP& column, INDEX rows) {
    if (!column->isVector() || column->size() != rows) return 0;
    const Vector& vec = *static_cast<const Vector*>(column.get());
    const DATA_TYPE t = vec.getType();
    if (vec.isArrayVector() || (vec.getDataArray() == nullptr && rows > 0)) return 0;
    if (t != DT_SYMBOL && typeWidth(t) <= 0) return 0;
    const int width = visitRawType(t, [](auto tag) { return unitWidth<typename decltype(tag)::type>(); });
    return width == 1 || width == 2 || width == 4 || width == 8 || width == 16 ? width : 0;
}

// A result column and the column it copies.
struct Output {
    const Vector* source;
    VectorSP vec;
};

// New storage of `room` units for every result, the first `at` units
// carried over; false when a column's type keeps no contiguous units.
bool makeRoom(std::vector<Output>& outputs, std::vector<opimpl::CopyColumn>& copies, INDEX at, INDEX room) {
    for (size_t i = 0; i < outputs.size(); ++i) {
        void* dst = nullptr;
        VectorSP vec = vecimpl::unfilledLike(*outputs[i].source, room, dst);
        if (!vec || (dst == nullptr && room > 0)) return false;
        if (at > 0) std::memcpy(dst, copies[i].dst, static_cast<size_t>(at) * copies[i].width);
        vec->setNullFlag(outputs[i].source->getNullFlag());
        outputs[i].vec = vec;
        copies[i].dst = dst;
    }
    return true;
}

// On the worker pool: each block counted, then the results made of exactly
// the kept rows, then each morsel's rows copied to the place the counts
// before it leave.
template <class T>
bool copyCounted(opimpl::SelectOp op, const T* x, INDEX n, T c, std::vector<Output>& outputs,
                 std::vector<opimpl::CopyColumn>& copies, INDEX& kept) {
    std::vector<int> counts(static_cast<size_t>((n + opimpl::COPY_BLOCK - 1) / opimpl::COPY_BLOCK));
    const INDEX morsels = (n + pool::MORSEL - 1) / pool::MORSEL;
    std::vector<INDEX> at(static_cast<size_t>(morsels) + 1, 0);
    pool::forMorsels(n, [&](INDEX from, INDEX to) {
        opimpl::countBlocks(op, x + from, to - from, c, counts.data() + from / opimpl::COPY_BLOCK);
    });
    constexpr INDEX BLOCKS_PER_MORSEL = pool::MORSEL / opimpl::COPY_BLOCK;
    for (size_t b = 0; b < counts.size(); ++b) at[b / BLOCKS_PER_MORSEL + 1] += counts[b];
    for (INDEX m = 0; m < morsels; ++m) at[m + 1] += at[m];
    kept = at.back();
    if (!makeRoom(outputs, copies, 0, kept)) return false;
    if (kept == 0) return true;
    pool::forMorsels(n, [&](INDEX from, INDEX to) {
        // [from, to) is one morsel, or every row on one thread.
        const INDEX first = at[from / pool::MORSEL], end = at[(to - 1) / pool::MORSEL + 1];
        if (end == first) return;
        opimpl::copyWhere(op, x, from, to, c, counts.data() + from / opimpl::COPY_BLOCK, copies.data(),
                          static_cast<int>(copies.size()), first);
    });
    return true;
}

// On one thread: the compared column read once, each block counted as its
// rows are copied into results with room to spare, made larger when a block
// might not fit. The room first given: the first morsel's rate of kept rows
// over all rows, a quarter more. Results left with more than twice the room
// they need get storage of their own size.
// `sample`: the rows kept of the first `first` (counts: of its blocks).
template <class T>
bool copyGrowing(opimpl::SelectOp op, const T* x, INDEX n, T c, INDEX first, INDEX sample, const int* counts,
                 std::vector<Output>& outputs, std::vector<opimpl::CopyColumn>& copies, INDEX& kept) {
    constexpr INDEX BLOCK = opimpl::COPY_BLOCK;
    const int columnCount = static_cast<int>(copies.size());
    if (first == n) {
        kept = sample;
        if (!makeRoom(outputs, copies, 0, kept)) return false;
        if (kept > 0) opimpl::copyWhere(op, x, 0, n, c, counts, copies.data(), columnCount, 0);
        return true;
    }
    const long long guess = static_cast<long long>(sample) * n / first * 5 / 4 + 2 * BLOCK;
    INDEX room = static_cast<INDEX>(std::min<long long>(n, guess));
    if (!makeRoom(outputs, copies, 0, room)) return false;
    INDEX at = 0;
    for (INDEX from = 0; (from = opimpl::copyWhereUpTo(op, x, from, n, c, copies.data(), columnCount, at, room)) < n;) {
        room = static_cast<INDEX>(std::min<long long>(n, std::max<long long>(2LL * room, at + 2LL * BLOCK)));
        if (!makeRoom(outputs, copies, at, room)) return false;
    }
    kept = at;
    if (room > 2 * kept + 2 * BLOCK) return makeRoom(outputs, copies, kept, kept);
    for (Output& out : outputs) out.vec->resize(kept);
    return true;
}

}  // namespace

bool Evaluator::queryCopyWhere(QueryRun& run) {
    const QueryDecl& q = run.q;
    if (!q.where || !q.groupBy.empty() || q.contextBy || q.having || !q.orderBy.empty() || q.limit ||
        !q.groupSort.empty() || run.scope.rows || run.scope.ordered) {
        return false;
    }
    const Table& table = *run.scope.table;
    // The select list: columns of the table by name (aliases allowed), or `*`.
    const bool all = q.selectAll || (q.columns.size() == 1 && q.columns[0]->kind == NodeKind::Var &&
                                     q.columns[0]->name == "*");
    std::vector<INDEX> sources;
    if (all) {
        for (INDEX c = 0; c < table.columns(); ++c) sources.push_back(c);
    } else {
        for (const NodePtr& node : q.columns) {
            const Node* column = node->kind == NodeKind::Alias ? node->kids[0].get() : node.get();
            const INDEX index = column->kind == NodeKind::Var ? table.getColumnIndex(column->name) : -1;
            if (index < 0) return false;
            sources.push_back(index);
        }
    }
    ColumnBound bound;
    if (!columnBound(*q.where, run.scope, bound)) return false;
    const INDEX n = bound.rows;
    std::vector<ConstantSP> columns;
    std::vector<opimpl::CopyColumn> copies;
    for (INDEX index : sources) {
        ConstantSP column = table.getColumn(index);
        const int width = copyWidth(column, n);
        // A column with a note of its nulls that were infinities goes the
        // general way, whose gathers carry the note with the rows.
        if (width == 0 || hasInfiniteNulls(*column)) return false;
        columns.push_back(column);
        copies.push_back({static_cast<const Vector*>(column.get())->getDataArray(), nullptr, width});
    }

    std::vector<Output> outputs;
    for (const ConstantSP& column : columns) {
        outputs.push_back({static_cast<const Vector*>(column.get()), VectorSP()});
    }
    const opimpl::SelectOp op = selectOp(bound.op);
    INDEX kept = 0;
    // The first morsel's share of rows kept. Under one in 32 the list of
    // the kept rows' positions and a gather per column read less than the
    // copies, which read every line of every column (bench_query's filter
    // with a hundredth kept: 10.5 ms against 11.9; with a thousandth 5.9
    // against 8.5); the query goes the general way.
    const INDEX first = std::min<INDEX>(n, pool::MORSEL);
    int counts[pool::MORSEL / opimpl::COPY_BLOCK];
    const bool copied = bound.visit([&](const auto* x, auto c) {
        const INDEX sample = opimpl::countBlocks(op, x, first, c, counts);
        if (sample * 32 < first) return false;
        return pool::parallel(n) ? copyCounted(op, x, n, c, outputs, copies, kept)
                                 : copyGrowing(op, x, n, c, first, sample, counts, outputs, copies, kept);
    });
    if (!copied) return false;
    for (size_t i = 0; i < columns.size(); ++i) columns[i] = outputs[i].vec;
    queryProject(run);
    run.rows = kept;
    run.columns = std::move(columns);
    return true;
}

namespace {

// A condition that holds or not row by row, on the row's value alone: a
// comparison of a column with a scalar literal, or `column in values` with
// values that read no column.
bool rowCondition(const Node& n, const Table& table) {
    if (n.kind != NodeKind::Binary || n.kids.size() != 2 || !n.kids[0] || !n.kids[1]) return false;
    const Node& column = *n.kids[0];
    const Node& value = *n.kids[1];
    if (column.kind != NodeKind::Var || table.getColumnIndex(column.name) < 0) return false;
    switch (n.op) {
        case Op::In: return readsNoColumn(value, table);
        case Op::Lt:
        case Op::Le:
        case Op::Gt:
        case Op::Ge:
        case Op::Eq:
        case Op::Ne: return value.kind == NodeKind::Literal && value.value && value.value->isScalar();
        default: return false;
    }
}

// The conditions of a chain a and b and c ..., in order.
void conditionsOf(const Node& where, std::vector<const Node*>& out) {
    std::vector<const Node*> rights;
    const Node* left = &where;
    for (; left->kind == NodeKind::And; left = left->kids[0].get()) rights.push_back(left->kids[1].get());
    out.push_back(left);
    for (auto it = rights.rbegin(); it != rights.rend(); ++it) out.push_back(*it);
}

// The positions of the `count` rows marked 1 in `marks` (the others 0),
// written without a branch per row: each row's position is written at the
// next place, which moves on only past a marked row.
VectorSP positionsOf(const std::vector<unsigned char>& marks, INDEX count) {
    const INDEX n = static_cast<INDEX>(marks.size());
    INDEX* p;
    VectorSP out = newPositions(count + 1, p);
    const BlockChecks checks;
    INDEX at = 0;
    for (INDEX from = 0, to = 0; from < n; from = to) {
        to = checks.blockEnd(from, n);
        for (INDEX i = from; i < to; ++i) {
            p[at] = i;
            at += marks[static_cast<size_t>(i)];
        }
    }
    out->resize(count);
    return out;
}

// The rows of `kept` (table positions) where the BOOL mask over them is true.
VectorSP keptOf(const ConstantSP& kept, const Vector& mask) {
    const Vector& rows = *static_cast<const Vector*>(kept.get());
    const INDEX n = rows.size();
    std::vector<INDEX> out;
    constexpr INDEX BLOCK = 1024;
    INDEX rowBuf[BLOCK];
    char buf[BLOCK];
    const BlockChecks checks;
    checks.eachRun(n, BLOCK, [&](INDEX start, int len) {
        const INDEX* r = rows.getIndexConst(start, len, rowBuf);
        const char* b = mask.getBoolConst(start, len, buf);
        for (int k = 0; k < len; ++k) {
            if (b[k] != 0 && b[k] != NULL_BOOL) out.push_back(r[k]);
        }
    });
    return indexVector(out);
}

// Joins a block's verdicts `v` (BOOL values) into `joined` (0 or 1 a row):
// sets them (first) or keeps a row only where it is true; returns how many
// rows of the block are left. A full block runs loops of a fixed count
// over storages that do not overlap, which the compiler turns into wide
// steps at -O2; a shorter one runs the same loops row by row.
template <int BLOCK>
unsigned joinFixed(const char* __restrict v, unsigned char* __restrict j, bool first) {
    if (first) {
        for (int k = 0; k < BLOCK; ++k) j[k] = static_cast<unsigned char>((v[k] != 0) & (v[k] != NULL_BOOL));
    } else {
        for (int k = 0; k < BLOCK; ++k) j[k] &= static_cast<unsigned char>((v[k] != 0) & (v[k] != NULL_BOOL));
    }
    unsigned left = 0;
    for (int k = 0; k < BLOCK; ++k) left += j[k];
    return left;
}

INDEX joinVerdicts(const char* v, unsigned char* j, int len, bool first) {
    constexpr int STEP = 256;
    INDEX left = 0;
    int k = 0;
    for (; k + STEP <= len; k += STEP) left += static_cast<INDEX>(joinFixed<STEP>(v + k, j + k, first));
    for (; k < len; ++k) {
        const unsigned char t = static_cast<unsigned char>((v[k] != 0) & (v[k] != NULL_BOOL));
        j[k] = first ? t : static_cast<unsigned char>(j[k] & t);
        left += j[k];
    }
    return left;
}

}  // namespace

// A where of conditions joined by `and`, each a condition of a row's own
// value (rowCondition): the rows kept are those where every condition is
// true, found one condition after the other, with no `and` of whole masks.
// While many rows are left the conditions' masks over every row are joined
// into one; once few are (an eighth), each later condition is read over
// those rows alone (gathering its column reads less than the whole).
// Empty for other wheres.
ConstantSP Evaluator::queryConditionChain(const Node& where, QueryScope& scope) {
    if (where.kind != NodeKind::And || scope.rows || scope.ordered) return ConstantSP();
    std::vector<const Node*> conditions;
    conditionsOf(where, conditions);
    for (const Node* c : conditions) {
        if (!rowCondition(*c, *scope.table)) return ConstantSP();
    }
    const INDEX all = scope.size();
    std::vector<unsigned char> joined;  // every row's verdict so far (0 or 1), while `kept` is empty
    ConstantSP kept;
    constexpr INDEX BLOCK = 1024;
    char buf[BLOCK];
    const BlockChecks checks;
    for (const Node* const& c : conditions) {
        scope.setRows(kept);
        ConstantSP mask = eval(*c);
        if (mask->isScalar() || mask->getType() != DT_BOOL || !mask->isVector() || mask->size() != scope.size()) {
            fail(*c, "The where clause must give a BOOL value per row");
        }
        const Vector& m = *static_cast<const Vector*>(mask.get());
        if (kept) {
            kept = keptOf(kept, m);
            continue;
        }
        const bool first = joined.empty();
        if (first) joined.resize(static_cast<size_t>(all));
        INDEX count = 0;
        checks.eachRun(all, BLOCK, [&](INDEX start, int len) {
            const char* v = m.getBoolConst(start, len, buf);
            count += joinVerdicts(v, joined.data() + start, len, first);
        });
        if (count * 8 <= all || &c == &conditions.back()) {
            kept = positionsOf(joined, count);
            std::vector<unsigned char>().swap(joined);
        }
    }
    scope.setRows(ConstantSP());
    return kept;
}

}  // namespace script
}  // namespace krv
