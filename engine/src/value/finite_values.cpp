// The null in place of NaN and the infinities in results (finite_values.h).
#include "value/finite_values.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "krv/array_vector.h"
#include "krv/dictionary.h"
#include "krv/table.h"
#include "krv/type_traits.h"
#include "krv/vector.h"
#include "runtime/worker_pool.h"
#include "vector/unit_scan.h"

namespace krv {

namespace {

// Units read and, where one is NaN or infinite, rewritten at a time.
constexpr int FINITE_BLOCK = 4096;

// Containers inside containers looked into (a tuple of columns in a model's
// dictionary, say); deeper ones are not results a built-in computes.
constexpr int MAX_DEPTH = 3;

// True when one of the n units is NaN or an infinity: x - x is 0 exactly
// for a finite x and NaN otherwise, so the lanes' sums stay 0 over finite
// units alone. A plain loop over independent lanes, which the compiler
// turns into wide instructions (as the scans of vector/unit_scan.h).
template <class F>
bool hasNonFinite(const F* p, int n) {
    F acc[vecimpl::SCAN_LANES] = {};
    int k = 0;
    for (; k + vecimpl::SCAN_LANES <= n; k += vecimpl::SCAN_LANES) {
        vecimpl::prefetchAhead(p + k);
#pragma GCC unroll 8
        for (int j = 0; j < vecimpl::SCAN_LANES; ++j) acc[j] += p[k + j] - p[k + j];
    }
    for (; k < n; ++k) acc[0] += p[k] - p[k];
    F all = 0;
    for (int j = 0; j < vecimpl::SCAN_LANES; ++j) all += acc[j];
    return all != 0;
}

// Replaces NaN and the infinities of p[0, n) by the null; true when there
// was one.
template <class F>
bool nullRun(F* p, INDEX n) {
    bool any = false;
    for (INDEX from = 0; from < n; from += FINITE_BLOCK) {
        const int len = static_cast<int>(std::min<INDEX>(FINITE_BLOCK, n - from));
        F* q = p + from;
        if (!hasNonFinite(q, len)) continue;
        for (int k = 0; k < len; ++k)
            if (!std::isfinite(q[k])) q[k] = nullOf<F>();
        any = true;
    }
    return any;
}

const float* readRun(const Vector& v, INDEX start, int len, float* buf) { return v.getFloatConst(start, len, buf); }
const double* readRun(const Vector& v, INDEX start, int len, double* buf) { return v.getDoubleConst(start, len, buf); }
void writeRun(Vector& v, INDEX start, int len, const float* buf) { v.setFloat(start, len, buf); }
void writeRun(Vector& v, INDEX start, int len, const double* buf) { v.setDouble(start, len, buf); }

template <class F>
void nullVector(Vector& v) {
    const INDEX n = v.size();
    if (void* data = v.getDataArray()) {
        // A long vector is read by the pool's workers in morsels: the pass
        // is bound by memory, which several cores read faster than one.
        F* p = static_cast<F*>(data);
        std::atomic<bool> any{false};
        pool::forMorsels(n, [p, &any](INDEX start, INDEX end) {
            if (nullRun(p + start, end - start)) any.store(true, std::memory_order_relaxed);
        });
        if (any.load(std::memory_order_relaxed)) v.setNullFlag(true);
        return;
    }
    // Storage not in one piece: a block read, and written back through the
    // setter (which stores NaN and the infinities as the null) where it
    // holds one of them.
    F buf[FINITE_BLOCK];
    for (INDEX from = 0; from < n; from += FINITE_BLOCK) {
        const int len = static_cast<int>(std::min<INDEX>(FINITE_BLOCK, n - from));
        const F* q = readRun(v, from, len, buf);
        if (!hasNonFinite(q, len)) continue;
        if (q != buf) std::copy(q, q + len, buf);
        writeRun(v, from, len, buf);
    }
}

void nullValue(const ConstantSP& value, int depth);

void nullArray(const ConstantSP& value, int depth) {
    Vector& v = static_cast<Vector&>(*value);
    const int type = v.getType();
    if (type == DT_DOUBLE) {
        nullVector<double>(v);
    } else if (type == DT_FLOAT) {
        nullVector<float>(v);
    } else if (type == DT_DOUBLE + ARRAY_TYPE_BASE || type == DT_FLOAT + ARRAY_TYPE_BASE) {
        auto* rows = dynamic_cast<FastArrayVector*>(&v);
        if (rows == nullptr) return;
        VectorSP values = rows->getValueVector();
        nullValue(values, depth);
        if (values->getNullFlag()) v.setNullFlag(true);
    } else if (type == DT_ANY && value->isTuple() && depth < MAX_DEPTH) {
        const INDEX n = v.size();
        for (INDEX i = 0; i < n; ++i) nullValue(v.get(i), depth + 1);
    }
}

void nullValue(const ConstantSP& value, int depth) {
    if (!value) return;
    if (value->isArray()) {
        nullArray(value, depth);
    } else if (value->isTable()) {
        const Table& table = static_cast<const Table&>(*value);
        // Tables other threads use, windows over tables and stored tables
        // change through their own operations, which store the null.
        if (depth >= MAX_DEPTH || !table.isBasicTable() || table.getLock() != nullptr || table.isShared()) return;
        const INDEX columns = table.columns();
        for (INDEX i = 0; i < columns; ++i) {
            const DATA_TYPE type = table.getColumnType(i);
            if (type == DT_DOUBLE || type == DT_FLOAT || arrayElementType(type) == DT_DOUBLE ||
                arrayElementType(type) == DT_FLOAT) {
                nullValue(table.getColumn(i), depth + 1);
            }
        }
    } else if (value->isDictionary()) {
        const Dictionary& dict = static_cast<const Dictionary&>(*value);
        // A typed dictionary stores its values through the setters; an ANY
        // one holds the values themselves.
        if (depth >= MAX_DEPTH || dict.getType() != DT_ANY || dict.isSynchronized()) return;
        nullValue(dict.values(), depth + 1);
    }
}

}  // namespace

void nullNonFiniteResult(const ConstantSP& value) {
    if (!value || value->isScalar()) return;
    nullValue(value, 0);
}

}  // namespace krv
