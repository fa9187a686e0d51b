// Row and column labels of matrices (indexed series and indexed matrices):
// the label accessors of Vector, the label keys, the sorted joins of two
// label vectors, and the alignment of labelled operands of element-wise
// operators.
#include <algorithm>
#include <cstring>

#include "krv/exceptions.h"
#include "krv/util.h"
#include "vector/label_keys.h"

namespace krv {

// ---- Vector's labels ---------------------------------------------------------------------

// Labels whose length no longer fits the matrix (it was resized) are not shown.
ConstantSP Vector::getRowLabel() const {
    return hasLabels() && labels_->row && labels_->row->size() == rows() ? labels_->row : ConstantSP();
}
ConstantSP Vector::getColumnLabel() const {
    return hasLabels() && labels_->column && labels_->column->size() == columns() ? labels_->column : ConstantSP();
}

namespace {

void checkLabelVector(const ConstantSP& label, INDEX expected, const char* which) {
    if (!label->isVector() || label->isMatrix() || label->isArrayVector() || label->getType() == DT_ANY)
        throw RuntimeException(std::string("The ") + which + " labels must be a vector.");
    if (label->size() != expected)
        throw RuntimeException(std::string("The ") + which + " labels hold " + std::to_string(label->size()) +
                               " elements for " + std::to_string(expected) + " " + which + "s.");
}

}  // namespace

void Vector::setRowLabel(const ConstantSP& label) {
    if (!isMatrix()) throw RuntimeException("Only a matrix carries row labels.");
    auto next = std::make_shared<Labels>(labels_ ? *labels_ : Labels{});
    if (label && label->getType() != DT_VOID) {
        checkLabelVector(label, rows(), "row");
        next->row = label->isReadOnly() ? label : label->getValue();
        next->row->setReadOnly(true);
        if (next->indexed && !labels::ascending(labels::readKeys(next->row, "setRowLabel", "row labels")))
            next->indexed = false;
    } else {
        next->row = ConstantSP();
        next->indexed = false;
    }
    labels_ = next->row || next->column ? std::shared_ptr<const Labels>(next) : nullptr;
}

void Vector::setColumnLabel(const ConstantSP& label) {
    if (!isMatrix()) throw RuntimeException("Only a matrix carries column labels.");
    auto next = std::make_shared<Labels>(labels_ ? *labels_ : Labels{});
    if (label && label->getType() != DT_VOID) {
        checkLabelVector(label, columns(), "column");
        next->column = label->isReadOnly() ? label : label->getValue();
        next->column->setReadOnly(true);
    } else {
        next->column = ConstantSP();
    }
    labels_ = next->row || next->column ? std::shared_ptr<const Labels>(next) : nullptr;
}

void Vector::setIndexed(bool on) {
    if (!on) {
        if (isIndexed()) {
            auto next = std::make_shared<Labels>(*labels_);
            next->indexed = false;
            labels_ = next;
        }
        return;
    }
    if (!isMatrix()) throw RuntimeException("Only a matrix can be indexed.");
    if (!hasLabels() || !labels_->row) throw RuntimeException("The matrix has no row labels.");
    if (!labels::ascending(labels::readKeys(labels_->row, "setIndexed", "row labels")))
        throw RuntimeException("The row labels must be ascending and hold no null.");
    auto next = std::make_shared<Labels>(*labels_);
    next->indexed = true;
    labels_ = next;
}

namespace labels {

ConstantSP shareable(const ConstantSP& label) {
    if (label) label->setReadOnly(true);
    return label;
}

// ---- keys ------------------------------------------------------------------------------------

Keys readKeys(const ConstantSP& label, const char* function, const char* what) {
    Keys k;
    if (!label || !(label->isVector() || label->isScalar()) || label->isArrayVector())
        throw RuntimeException(std::string(function) + ": the " + what + " must be a vector.");
    const DATA_TYPE t = label->getType();
    const DATA_CATEGORY c = label->getCategory();
    k.type = t;
    VectorSP v;
    if (label->isScalar()) {
        v = Util::createVector(t == DT_VOID ? DT_DOUBLE : t, 0, 1, true, label->getExtraParamForType());
        if (!v || !v->append(label)) throw RuntimeException(std::string(function) + ": the " + what + " cannot be read.");
    } else {
        v = VectorSP(static_cast<Vector*>(ConstantSP(label).get()));
    }
    const INDEX n = v->size();
    k.size = n;
    k.hold = v;
    const DATA_TYPE raw = Util::getRawType(t);
    if (c == INTEGRAL || c == TEMPORAL || c == LOGICAL) {
        k.kind = KeyKind::Long;
        if (raw == DT_LONG && v->getDataArray()) {
            k.longData = static_cast<const long long*>(v->getDataArray());
        } else {
            k.longs.resize(static_cast<size_t>(n));
            if (n > 0 && !v->getLong(0, n, k.longs.data()))
                throw RuntimeException(std::string(function) + ": the " + what + " cannot be read.");
            k.longData = k.longs.data();
        }
        for (INDEX i = 0; i < n && !k.hasNull && v->getNullFlag(); ++i) k.hasNull = k.longData[i] == NULL_LONG;
    } else if (c == FLOATING) {
        k.kind = KeyKind::Double;
        if (t == DT_DOUBLE && v->getDataArray()) {
            k.doubleData = static_cast<const double*>(v->getDataArray());
        } else {
            k.doubles.resize(static_cast<size_t>(n));
            if (n > 0 && !v->getDouble(0, n, k.doubles.data()))
                throw RuntimeException(std::string(function) + ": the " + what + " cannot be read.");
            k.doubleData = k.doubles.data();
        }
        for (INDEX i = 0; i < n && !k.hasNull; ++i)
            k.hasNull = k.doubleData[i] == NULL_DOUBLE || k.doubleData[i] != k.doubleData[i];
    } else if (c == LITERAL || t == DT_BLOB) {
        k.kind = KeyKind::Text;
        k.texts.resize(static_cast<size_t>(n));
        if (n > 0 && !v->getStringView(0, n, k.texts.data()))
            throw RuntimeException(std::string(function) + ": the " + what + " cannot be read.");
        for (std::string_view s : k.texts)
            if (s.empty()) { k.hasNull = true; break; }
    } else {
        throw RuntimeException(std::string(function) + ": the " + what + " must be numbers, times or texts.");
    }
    return k;
}

void checkComparable(const Keys& a, const Keys& b, const char* function) {
    bool ok = a.kind == b.kind;
    const bool ta = Util::getCategory(a.type) == TEMPORAL, tb = Util::getCategory(b.type) == TEMPORAL;
    if (ok && (ta || tb)) ok = a.type == b.type;
    if (!ok)
        throw RuntimeException(std::string(function) + ": labels of type " + Util::getDataTypeString(a.type) +
                               " and " + Util::getDataTypeString(b.type) + " cannot be aligned.");
}

bool ascending(const Keys& k) {
    if (k.hasNull) return false;
    return visit(k, [&](const auto* keys) {
        for (INDEX i = 1; i < k.size; ++i)
            if (keys[i] < keys[i - 1]) return false;
        return true;
    });
}

// ---- joins -------------------------------------------------------------------------------

JoinRows joinSorted(const Keys& a, const Keys& b, JoinKind kind) {
    JoinRows out;
    const size_t guess = static_cast<size_t>(kind == JoinKind::Outer ? a.size + b.size : a.size);
    out.left.reserve(guess);
    out.right.reserve(guess);
    if (kind == JoinKind::Outer) out.fromRight.reserve(guess);
    visit2(a, b, [&](const auto* x, const auto* y) {
        INDEX i = 0, j = 0;
        auto add = [&](INDEX l, INDEX r, bool right) {
            out.left.push_back(l);
            out.right.push_back(r);
            if (kind == JoinKind::Outer) out.fromRight.push_back(right);
        };
        while (i < a.size || j < b.size) {
            if (j >= b.size || (i < a.size && x[i] < y[j])) {
                if (kind != JoinKind::Inner) add(i, -1, false);
                ++i;
            } else if (i >= a.size || y[j] < x[i]) {
                if (kind == JoinKind::Outer) add(-1, j, true);
                ++j;
            } else {
                INDEX ie = i + 1, je = j + 1;
                while (ie < a.size && !(x[i] < x[ie])) ++ie;
                while (je < b.size && !(y[j] < y[je])) ++je;
                for (INDEX p = i; p < ie; ++p)
                    for (INDEX q = j; q < je; ++q) add(p, q, false);
                i = ie;
                j = je;
            }
        }
    });
    return out;
}

ConstantSP gather(const ConstantSP& v, const std::vector<INDEX>& rows) {
    const INDEX n = static_cast<INDEX>(rows.size());
    bool identity = n == v->size();
    for (INDEX i = 0; identity && i < n; ++i) identity = rows[static_cast<size_t>(i)] == i;
    if (identity) {
        ConstantSP copy = static_cast<const Vector*>(v.get())->getSubVector(0, n);
        return copy;
    }
    const DATA_TYPE type = v->getType();
    const void* src = static_cast<const Vector*>(v.get())->getDataArray();
    if (src && (type == DT_DOUBLE || (Util::getRawType(type) == DT_LONG && !v->isArrayVector()))) {
        // 8-byte units straight from storage, -1 giving the type's null.
        VectorSP out = Util::createVector(type, n);
        auto* dst = static_cast<long long*>(out->getDataArray());
        if (dst) {
            const auto* from = static_cast<const long long*>(src);
            long long null;
            if (type == DT_DOUBLE) std::memcpy(&null, &NULL_DOUBLE, sizeof null);
            else null = NULL_LONG;
            bool missing = false;
            for (INDEX i = 0; i < n; ++i) {
                const INDEX r = rows[static_cast<size_t>(i)];
                missing |= r < 0;
                dst[i] = r < 0 ? null : from[r];
            }
            out->setNullFlag(missing || static_cast<const Vector*>(v.get())->getNullFlag());
            return out;
        }
    }
    VectorSP index = Util::createVector(DT_INT, n);
    int* p = static_cast<int*>(index->getDataArray());
    bool missing = false;
    for (INDEX i = 0; i < n; ++i) {
        const INDEX r = rows[static_cast<size_t>(i)];
        p[i] = r < 0 ? NULL_INT : r;
        missing |= r < 0;
    }
    index->setNullFlag(missing);
    return static_cast<const Vector*>(v.get())->Vector::get(ConstantSP(index));
}

ConstantSP joinedLabels(const ConstantSP& left, const ConstantSP& right, const JoinRows& rows) {
    if (rows.fromRight.empty()) return gather(left, rows.left);
    if (left->getType() == right->getType() && Util::getRawType(left->getType()) == DT_LONG) {
        // One pass over the keys of both sides.
        Keys a = readKeys(left, "join", "labels"), b = readKeys(right, "join", "labels");
        const size_t n = rows.left.size();
        VectorSP out = Util::createVector(left->getType(), static_cast<INDEX>(n));
        auto* p = static_cast<long long*>(out->getDataArray());
        if (p) {
            for (size_t i = 0; i < n; ++i) p[i] = rows.fromRight[i] ? b.longData[rows.right[i]] : a.longData[rows.left[i]];
            return out;
        }
    }
    // Left's labels where the left row exists, right's at the other rows.
    std::vector<INDEX> fromLeft(rows.left.size()), fromRightRows(rows.left.size(), -1);
    bool anyRight = false;
    for (size_t i = 0; i < rows.left.size(); ++i) {
        fromLeft[i] = rows.fromRight[i] ? -1 : rows.left[i];
        if (rows.fromRight[i]) {
            fromRightRows[i] = rows.right[i];
            anyRight = true;
        }
    }
    ConstantSP out = gather(left, fromLeft);
    if (!anyRight) return out;
    ConstantSP other = gather(right, fromRightRows);
    if (other->getType() != out->getType()) {
        // Mixed integral widths: take the wider type for both.
        VectorSP wide = Util::createVector(DT_LONG, 0, out->size());
        for (size_t i = 0; i < rows.left.size(); ++i)
            wide->append(rows.fromRight[i] ? other->get(static_cast<INDEX>(i)) : out->get(static_cast<INDEX>(i)));
        return wide;
    }
    auto* o = static_cast<Vector*>(out.get());
    for (size_t i = 0; i < rows.left.size(); ++i)
        if (rows.fromRight[i]) o->set(static_cast<INDEX>(i), other->get(static_cast<INDEX>(i)));
    o->setNullFlag(false);
    return out;
}

VectorSP plainMatrix(const ConstantSP& v) {
    ConstantSP copy = static_cast<const Vector*>(v.get())->getSubVector(0, v->size());
    VectorSP m(static_cast<Vector*>(copy.get()));
    m->reshape(v->isMatrix() ? v->columns() : 1, v->isMatrix() ? v->rows() : v->size());
    return m;
}

ConstantSP gatherRows(const ConstantSP& m, const std::vector<INDEX>& rows) {
    const INDEX cols = m->isMatrix() ? m->columns() : 1;
    const INDEX r = m->isMatrix() ? m->rows() : m->size();
    const INDEX n = static_cast<INDEX>(rows.size());
    if (static_cast<long long>(n) * cols > 2147483647LL) throw RuntimeException("The aligned matrix is too large.");
    bool identity = n == r;
    for (INDEX i = 0; identity && i < n; ++i) identity = rows[static_cast<size_t>(i)] == i;
    if (identity) return plainMatrix(m);
    std::vector<INDEX> all(static_cast<size_t>(n) * cols);
    for (INDEX c = 0; c < cols; ++c)
        for (INDEX i = 0; i < n; ++i) {
            const INDEX row = rows[static_cast<size_t>(i)];
            all[static_cast<size_t>(c) * n + i] = row < 0 ? -1 : c * r + row;
        }
    ConstantSP out = gather(m, all);
    VectorSP v(static_cast<Vector*>(out.get()));
    v->reshape(cols, n);
    return v;
}

// ---- alignment of operands --------------------------------------------------------------

ConstantSP Alignment::labelResult(const ConstantSP& result) const {
    if (!result || !(result->isVector() || result->isMatrix())) return result;
    auto* v = static_cast<Vector*>(result.get());
    if (!v->isMatrix()) {
        const INDEX rows = rowLabel ? rowLabel->size() : v->size();
        if (rows <= 0 || v->size() % rows != 0 || !v->reshape(v->size() / rows, rows)) return result;
    }
    if (rowLabel && rowLabel->size() == v->rows()) v->setRowLabel(shareable(rowLabel));
    if (columnLabel && columnLabel->size() == v->columns()) v->setColumnLabel(shareable(columnLabel));
    if (indexed && v->getRowLabel()) v->setIndexed(true);
    return result;
}

namespace {

const Vector* labelled(const ConstantSP& v) {
    return v && v->isMatrix() && static_cast<const Vector*>(v.get())->hasLabels() ? static_cast<const Vector*>(v.get())
                                                                                   : nullptr;
}

// Positions of each wanted column label in a label vector (-1: missing).
std::vector<INDEX> columnsAt(const Keys& have, const Keys& want) {
    std::vector<INDEX> at(static_cast<size_t>(want.size), -1);
    visit2(want, have, [&](const auto* w, const auto* h) {
        for (INDEX i = 0; i < want.size; ++i)
            for (INDEX j = 0; j < have.size; ++j)
                if (!(w[i] < h[j]) && !(h[j] < w[i])) {
                    at[static_cast<size_t>(i)] = j;
                    break;
                }
    });
    return at;
}

// The matrix's cells at the given rows and columns (-1: nulls).
ConstantSP reindex(const ConstantSP& m, const std::vector<INDEX>& rows, const std::vector<INDEX>& cols) {
    const INDEX r = m->rows(), n = static_cast<INDEX>(rows.size()), c = static_cast<INDEX>(cols.size());
    std::vector<INDEX> all(static_cast<size_t>(n) * c);
    for (INDEX k = 0; k < c; ++k)
        for (INDEX i = 0; i < n; ++i) {
            const INDEX row = rows[static_cast<size_t>(i)], col = cols[static_cast<size_t>(k)];
            all[static_cast<size_t>(k) * n + i] = row < 0 || col < 0 ? -1 : col * r + row;
        }
    ConstantSP out = gather(m, all);
    static_cast<Vector*>(out.get())->reshape(c, n);
    return out;
}

}  // namespace

bool alignOperands(const char* function, const std::vector<ConstantSP>& args, Alignment& out) {
    if (args.size() != 2) return false;
    const Vector* a = labelled(args[0]);
    const Vector* b = labelled(args[1]);
    if (!a && !b) return false;
    if (a && b && a->isIndexed() && b->isIndexed()) {
        Keys ka = readKeys(a->getRowLabel(), function, "row labels");
        Keys kb = readKeys(b->getRowLabel(), function, "row labels");
        checkComparable(ka, kb, function);
        JoinRows rows = joinSorted(ka, kb, JoinKind::Outer);
        out.rowLabel = joinedLabels(a->getRowLabel(), b->getRowLabel(), rows);
        out.indexed = true;
        ConstantSP ca = a->getColumnLabel(), cb = b->getColumnLabel();
        if (ca && cb) {
            // The union of the column labels, sorted, as pandas aligns columns.
            Keys kca = readKeys(ca, function, "column labels"), kcb = readKeys(cb, function, "column labels");
            checkComparable(kca, kcb, function);
            std::vector<INDEX> order(static_cast<size_t>(kca.size + kcb.size));
            for (INDEX i = 0; i < kca.size + kcb.size; ++i) order[static_cast<size_t>(i)] = i;
            VectorSP all = Util::createVector(ca->getType(), 0, kca.size + kcb.size, true, ca->getExtraParamForType());
            all->append(ca);
            all->append(cb);
            Keys kall = readKeys(all, function, "column labels");
            visit(kall, [&](const auto* k) {
                std::stable_sort(order.begin(), order.end(), [&](INDEX x, INDEX y) { return k[x] < k[y]; });
                order.erase(std::unique(order.begin(), order.end(),
                                        [&](INDEX x, INDEX y) { return !(k[x] < k[y]) && !(k[y] < k[x]); }),
                            order.end());
            });
            ConstantSP unionLabels = gather(all, order);
            Keys ku = readKeys(unionLabels, function, "column labels");
            out.columnLabel = unionLabels;
            out.plain = {reindex(args[0], rows.left, columnsAt(kca, ku)), reindex(args[1], rows.right, columnsAt(kcb, ku))};
            return true;
        }
        if (a->columns() != b->columns())
            throw RuntimeException(std::string(function) + ": the indexed operands have " + std::to_string(a->columns()) +
                                   " and " + std::to_string(b->columns()) + " columns.");
        out.columnLabel = ca ? ca : cb;
        out.plain = {gatherRows(args[0], rows.left), gatherRows(args[1], rows.right)};
        return true;
    }
    // One labelled side (or labels that do not align): positional, keeping the labels.
    const Vector* keep = a ? a : b;
    const ConstantSP& other = a ? args[1] : args[0];
    if (!other->isScalar() && other->size() != keep->size()) return false;
    out.rowLabel = keep->getRowLabel();
    out.columnLabel = keep->getColumnLabel();
    out.indexed = keep->isIndexed();
    out.plain = args;
    return true;
}

}  // namespace labels
}  // namespace krv
