// BasicTable sorting: stable, in place, by one or more key columns.

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "krv/exceptions.h"
#include "krv/mutex.h"
#include "krv/null_origins.h"
#include "krv/table.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "value/table_internal.h"
#include "vector/sort_kernels.h"

namespace krv {

using namespace tableimpl;

namespace {

// ---- sorting ----------------------------------------------------------------------

// One sort key column, read once into plain values. Every null reads as the
// smallest value of its representation, so nulls sort first.
struct SortKey {
    // The kind decides which one of the vectors below is filled; the others stay empty, so
    // compare() must read only the vector that matches it.
    enum Kind { LONG, DOUBLE, TEXT, UNSIGNED128, SIGNED128 } kind;
    bool ascending;
    std::vector<long long> longs;
    std::vector<double> doubles;
    std::vector<std::string> texts;
    std::vector<unsigned __int128> binaries;
    std::vector<int128> decimals;

    // Three-way result for original row numbers a and b: negative, zero or positive. It ignores
    // `ascending`; the comparator in sortBy applies the direction.
    int compare(INDEX a, INDEX b) const {
        switch (kind) {
            case LONG: return cmp(longs[a], longs[b]);
            case DOUBLE: return cmp(doubles[a], doubles[b]);
            case TEXT: return texts[a].compare(texts[b]);
            case UNSIGNED128: return cmp(binaries[a], binaries[b]);
            default: return cmp(decimals[a], decimals[b]);
        }
    }
    template <class T> static int cmp(const T& x, const T& y) { return x < y ? -1 : (y < x ? 1 : 0); }
};

// Reads rows [0, n) of the column in one bulk call, so that comparisons during the sort touch
// plain arrays and not the column.
SortKey readSortKey(const Table& table, const std::string& name, bool ascending, INDEX n) {
    // vec points into the object held here, so this reference must stay in scope until the last
    // read.
    ConstantSP column = table.getColumn(name);
    const Vector* vec = asVector(column);
    const DATA_TYPE t = vec->getType();
    SortKey key;
    key.ascending = ascending;
    bool ok;
    if (t == DT_BOOL || isIntegral(t) || isTemporal(t)) {
        key.kind = SortKey::LONG;
        key.longs.resize(n);
        ok = vec->getLong(0, n, key.longs.data());
    } else if (isFloating(t)) {
        key.kind = SortKey::DOUBLE;
        key.doubles.resize(n);
        ok = vec->getDouble(0, n, key.doubles.data());
    } else if (isText(t) || t == DT_BLOB) {
        key.kind = SortKey::TEXT;
        key.texts.resize(n);
        ok = vec->getString(0, n, key.texts.data());
    } else if (isBinary(t)) {
        key.kind = SortKey::UNSIGNED128;
        key.binaries.resize(n);
        // Each element is 16 bytes, so the vector's own memory can serve as the read buffer.
        auto* buf = reinterpret_cast<unsigned char*>(key.binaries.data());
        const unsigned char* p = vec->getBinaryConst(0, n, 16, buf);
        ok = p != nullptr;
        // The call may answer with a pointer other than buf, in which case the bytes still have to
        // be copied. The cast widens n before the multiplication: 200,000,000 rows take
        // 3,200,000,000 bytes, more than a 32-bit int holds.
        if (ok && p != buf) std::memcpy(buf, p, 16 * static_cast<size_t>(n));
    } else if (isDecimal(t)) {
        key.kind = SortKey::SIGNED128;
        key.decimals.resize(n);
        // Read at the column's own scale, so the unscaled integers compare in the same order as
        // the decimal values.
        ok = vec->getDecimal128(0, n, vec->getExtraParamForType(), key.decimals.data());
    } else {
        ok = false;
    }
    // Reached both for a type with no branch above and for a read that reported failure.
    if (!ok) throw RuntimeException("Can't sort by column " + name + " of type " + typeText(t, vec->getExtraParamForType()) + ".");
    return key;
}

// Writes `sorted` (same type, same length) into `column`, keeping the column object.
void assignInPlace(Vector& column, const VectorSP& sorted) {
    const INDEX n = sorted->size();
    const int width = fixedWidth(column.getType());
    void* dst = column.getDataArray();
    const void* src = sorted->getDataArray();
    // The raw copy needs a fixed width and a plain array on both sides. SYMBOL has width 0 here
    // and takes the append path below.
    if (width > 0 && dst != nullptr && src != nullptr) {
        std::memcpy(dst, src, static_cast<size_t>(width) * n);
        // The rows moved: the column's note of its nulls that were infinities
        // becomes the sorted copy's.
        dropInfiniteNulls(column);
        carryInfiniteNullRun(*sorted, column, 0, n, 0);
        return;
    }
    if (column.getType() == DT_ANY) {
        for (INDEX i = 0; i < n; ++i) column.set(i, sorted->get(i));
        return;
    }
    column.clear();
    if (!column.append(sorted)) throw RuntimeException("Can't write the sorted rows back into a column.");
}
}  // namespace

void BasicTable::sortBy(Heap* heap, const ConstantSP& key, const ConstantSP& ascending) {
    // Checked and applied whole, with no other writer or reader in between.
    LockGuard<TableLock> writeGuard(lock_.get());
    (void)heap;
    if (isReadOnly()) throw RuntimeException("Can't sort a read-only table.");
    std::vector<std::string> names;
    if (key && key->isScalar() && isText(key->getType())) {
        names.push_back(key->getString());
    } else if (key && key->isVector() && isText(key->getType()) && key->size() > 0) {
        // The order of the names is the order of priority: a later key matters only between rows
        // that tie on the earlier ones.
        for (INDEX i = 0; i < key->size(); ++i) names.push_back(key->getString(i));
    } else {
        throw RuntimeException("The sort key must be a column name or a vector of column names.");
    }
    const INDEX nkeys = static_cast<INDEX>(names.size());
    // Ascending for each key unless the argument says otherwise; a missing or VOID argument keeps
    // this.
    std::vector<bool> asc(nkeys, true);
    if (ascending && ascending->getType() != DT_VOID) {
        if (ascending->getType() == DT_BOOL && ascending->isScalar()) {
            std::fill(asc.begin(), asc.end(), ascending->getBool() != 0);
        } else if (ascending->getType() == DT_BOOL && ascending->isVector() && ascending->size() == nkeys) {
            // Flags pair with names by position, hence the length check: two names with three
            // flags are refused.
            for (INDEX i = 0; i < nkeys; ++i) asc[i] = ascending->getBool(i) != 0;
        } else {
            throw RuntimeException("The sort order must be a BOOL scalar or one BOOL per sort column.");
        }
    }
    const INDEX n = rows();
    // One permutation of n rows is applied to every column, so each must have exactly the rows it
    // refers to.
    for (const auto& c : columns_)
        if (c->size() != n) throw RuntimeException("A table whose columns differ in length can't be sorted.");

    std::vector<SortKey> keys;
    keys.reserve(nkeys);
    for (INDEX k = 0; k < nkeys; ++k) keys.push_back(readSortKey(*this, names[k], asc[k], n));

    std::vector<INDEX> perm(n);
    // After the sort, perm[i] is the old row that belongs at place i: keys 30, 10, 20 give perm 1,
    // 2, 0.
    std::iota(perm.begin(), perm.end(), 0);
    // On the query workers; a run that was interrupted stops the sort, before any column changed.
    vecimpl::stableSort(perm.data(), n, [&](INDEX a, INDEX b) {
        // The first key that differs decides. For a descending key the sign test is flipped, which
        // also moves nulls, the smallest values, to the end.
        for (const SortKey& k : keys) {
            const int c = k.compare(a, b);
            if (c != 0) return k.ascending ? c < 0 : c > 0;
        }
        // Rows equal on all keys must compare as not less in both directions; the stable sort then
        // leaves them in their old order.
        return false;
    });
    bool identity = true;
    // Stops at the first row that moved. A table already in order, or with fewer than two rows,
    // returns without copying or writing a column.
    for (INDEX i = 0; i < n && identity; ++i) identity = perm[i] == i;
    if (identity) return;

    // Every column is reordered into a copy first, so a failure changes nothing.
    std::vector<VectorSP> sorted;
    sorted.reserve(columns_.size());
    // Until the write-back ends, the table exists twice in memory.
    for (const auto& c : columns_) sorted.push_back(detail::gatherRows(c, perm.data(), n));
    LockGuard<TableLock> guard(lock_.get());
    for (size_t c = 0; c < columns_.size(); ++c) assignInPlace(ownColumn(c), sorted[c]);
}

}  // namespace krv
