// align(left, right, [how="outer"], [byRow]): two indexed series or indexed
// matrices reindexed onto common labels, as pandas `left.align(right,
// join=how, axis=...)`.
#include <algorithm>
#include <string>
#include <vector>

#include "krv/exceptions.h"
#include "krv/util.h"
#include "lib/script_lib_higher_order.h"
#include "lib/script_lib_indexed.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace indexed {
namespace {

enum class How { Outer, Inner, Left, Right };

// The common column labels and each side's column at each of them (-1: none):
// outer the sorted union, inner left's labels also in right (left's order),
// left or right that side's labels.
struct Columns {
    ConstantSP labels;
    std::vector<INDEX> left, right;
};

// Positions in `have` of each label of `want` (-1: missing).
std::vector<INDEX> positionsOf(const labels::Keys& have, const labels::Keys& want) {
    std::vector<INDEX> at(static_cast<size_t>(want.size), -1);
    labels::visit2(want, have, [&](const auto* w, const auto* h) {
        // Sorted copy of have's positions, then a binary search per wanted label.
        std::vector<INDEX> order(static_cast<size_t>(have.size));
        for (INDEX j = 0; j < have.size; ++j) order[static_cast<size_t>(j)] = j;
        std::stable_sort(order.begin(), order.end(), [&](INDEX x, INDEX y) { return h[x] < h[y]; });
        for (INDEX i = 0; i < want.size; ++i) {
            auto it = std::lower_bound(order.begin(), order.end(), i, [&](INDEX j, INDEX k) { return h[j] < w[k]; });
            if (it != order.end() && !(w[i] < h[*it])) at[static_cast<size_t>(i)] = *it;
        }
    });
    return at;
}

Columns alignColumns(const ConstantSP& ca, const ConstantSP& cb, How how) {
    const char* fn = "align";
    labels::Keys ka = labels::readKeys(ca, fn, "column labels"), kb = labels::readKeys(cb, fn, "column labels");
    labels::checkComparable(ka, kb, fn);
    Columns out;
    if (how == How::Left || how == How::Right) {
        out.labels = how == How::Left ? ca : cb;
    } else if (how == How::Inner) {
        const std::vector<INDEX> inRight = positionsOf(kb, ka);
        std::vector<INDEX> keep;
        for (INDEX i = 0; i < ka.size; ++i)
            if (inRight[static_cast<size_t>(i)] >= 0) keep.push_back(i);
        out.labels = labels::gather(ca, keep);
    } else {
        VectorSP all = Util::createVector(ca->getType(), 0, ka.size + kb.size, true, ca->getExtraParamForType());
        if (!all || !all->append(ca) || !all->append(cb))
            throw RuntimeException("align: the column labels of the two sides have different types.");
        labels::Keys kall = labels::readKeys(all, fn, "column labels");
        std::vector<INDEX> order(static_cast<size_t>(kall.size));
        for (INDEX i = 0; i < kall.size; ++i) order[static_cast<size_t>(i)] = i;
        labels::visit(kall, [&](const auto* k) {
            std::stable_sort(order.begin(), order.end(), [&](INDEX x, INDEX y) { return k[x] < k[y]; });
            order.erase(std::unique(order.begin(), order.end(),
                                    [&](INDEX x, INDEX y) { return !(k[x] < k[y]) && !(k[y] < k[x]); }),
                        order.end());
        });
        out.labels = labels::gather(all, order);
    }
    labels::Keys kl = labels::readKeys(out.labels, fn, "column labels");
    out.left = positionsOf(ka, kl);
    out.right = positionsOf(kb, kl);
    return out;
}

// The cells of m at the rows and columns (-1: nulls), labelled.
ConstantSP reindexed(const ConstantSP& m, const std::vector<INDEX>& rows, const std::vector<INDEX>& cols,
                     const ConstantSP& rowLabel, const ConstantSP& columnLabel) {
    const INDEX r = m->rows(), n = static_cast<INDEX>(rows.size());
    std::vector<ConstantSP> columns;
    std::vector<INDEX> cells(static_cast<size_t>(n));
    for (INDEX col : cols) {
        for (INDEX i = 0; i < n; ++i) {
            const INDEX row = rows[static_cast<size_t>(i)];
            cells[static_cast<size_t>(i)] = row < 0 || col < 0 ? -1 : col * r + row;
        }
        columns.push_back(labels::gather(m, cells));
    }
    if (columns.empty()) {
        VectorSP empty = Util::createVector(m->getType(), 0, 0, true, m->getExtraParamForType());
        empty->reshape(0, n);
        return empty;
    }
    return labelledMatrix(columns, n, rowLabel, columnLabel, "align", true);
}

ConstantSP alignBody(Heap*, std::vector<ConstantSP>& args) {
    const Vector& a = labelledArgument(args[0], "align");
    const Vector& b = labelledArgument(args[1], "align");
    How how = How::Outer;
    if (higher_order::given(args, 2)) {
        const std::string text = args[2]->isScalar() && args[2]->getCategory() == LITERAL ? args[2]->getString() : "";
        if (text == "outer") how = How::Outer;
        else if (text == "inner") how = How::Inner;
        else if (text == "left") how = How::Left;
        else if (text == "right") how = How::Right;
        else throw RuntimeException("align: how must be \"outer\", \"inner\", \"left\" or \"right\".");
    }
    bool rowsToo = true, columnsToo = true;
    if (higher_order::given(args, 3)) {
        if (!args[3]->isScalar() || args[3]->getCategory() != LOGICAL)
            throw RuntimeException("align: byRow must be a boolean.");
        rowsToo = args[3]->getBool() != 0;
        columnsToo = !rowsToo;
    }
    // Rows: one sorted pass over both row labels.
    std::vector<INDEX> rowsA, rowsB;
    ConstantSP rowLabel;
    if (rowsToo) {
        labels::Keys ka = labels::readKeys(a.getRowLabel(), "align", "row labels");
        labels::Keys kb = labels::readKeys(b.getRowLabel(), "align", "row labels");
        labels::checkComparable(ka, kb, "align");
        if (how == How::Right) {
            const labels::JoinRows rows = labels::joinSorted(kb, ka, labels::JoinKind::Left);
            rowsA = rows.right;
            rowsB = rows.left;
            rowLabel = labels::joinedLabels(b.getRowLabel(), a.getRowLabel(), rows);
        } else {
            const labels::JoinKind kind = how == How::Outer ? labels::JoinKind::Outer
                                          : how == How::Inner ? labels::JoinKind::Inner
                                                              : labels::JoinKind::Left;
            const labels::JoinRows rows = labels::joinSorted(ka, kb, kind);
            rowsA = rows.left;
            rowsB = rows.right;
            rowLabel = labels::joinedLabels(a.getRowLabel(), b.getRowLabel(), rows);
        }
    }
    // Columns: by their labels when both sides carry them.
    const ConstantSP ca = a.getColumnLabel(), cb = b.getColumnLabel();
    if (columnsToo && !(ca && cb) && !rowsToo)
        throw RuntimeException("align: aligning columns needs column labels on both sides.");
    Columns cols;
    if (columnsToo && ca && cb) cols = alignColumns(ca, cb, how);
    auto identity = [](INDEX n) {
        std::vector<INDEX> at(static_cast<size_t>(n));
        for (INDEX i = 0; i < n; ++i) at[static_cast<size_t>(i)] = i;
        return at;
    };
    std::vector<ConstantSP> results;
    for (int side = 0; side < 2; ++side) {
        const Vector& m = side == 0 ? a : b;
        const std::vector<INDEX> rows = rowsToo ? (side == 0 ? rowsA : rowsB) : identity(m.rows());
        const std::vector<INDEX> columns = cols.labels ? (side == 0 ? cols.left : cols.right) : identity(m.columns());
        const ConstantSP label = cols.labels ? cols.labels : m.getColumnLabel();
        results.push_back(reindexed(side == 0 ? args[0] : args[1], rows, columns, rowsToo ? rowLabel : m.getRowLabel(),
                                    label));
    }
    return higher_order::tupleOf(results);
}

const bool registeredIndexedAlign = [] {
    static const BuiltinEntry entries[] = {
        {"align", &alignBody, 2, 4},  // as pandas `left.align(right, join=how, axis=None / 0 / 1)`
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace indexed
}  // namespace lib
}  // namespace krv
