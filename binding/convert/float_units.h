// Floating values from outside the engine stored as its vectors hold them:
// NaN and the infinities become the null, and the rows of the infinities
// are noted on the vector made
// (krv/null_origins.h), so that a check refusing such a null can say that the
// value was infinite.
#pragma once

#include <limits>
#include <vector>

#include "krv/constant.h"
#include "krv/types.h"

namespace converter {

// The rows whose infinities a conversion made nulls, gathered in ascending
// order and then noted on the DOUBLE or FLOAT vector made.
class InfiniteRows {
public:
    // Adds the positions, counted from `offset`, of the infinities of v[0, n):
    // one pass of compares over the run, the positions only when it holds one.
    template <class T>
    void scan(const T* v, int n, krv::INDEX offset) {
        constexpr T inf = std::numeric_limits<T>::infinity();
        unsigned any = 0;
        for (int i = 0; i < n; ++i) any |= static_cast<unsigned>((v[i] == inf) | (v[i] == -inf));
        if (any == 0) return;
        for (int i = 0; i < n; ++i)
            if (v[i] == inf || v[i] == -inf) rows_.push_back(offset + i);
    }
    // Adds one row (after those added before it).
    void add(krv::INDEX row) { rows_.push_back(row); }
    // Keeps the rows `keep` accepts.
    template <class Keep>
    void keepOnly(Keep keep) {
        std::vector<krv::INDEX> kept;
        for (krv::INDEX row : rows_)
            if (keep(row)) kept.push_back(row);
        rows_.swap(kept);
    }
    // Adds the rows of `later`, all after these.
    void append(const InfiniteRows& later) { rows_.insert(rows_.end(), later.rows_.begin(), later.rows_.end()); }
    bool empty() const { return rows_.empty(); }
    // Notes the rows gathered on `vector`.
    void noteOn(krv::Constant& vector) const;

private:
    std::vector<krv::INDEX> rows_;
};

// Copies in[0, n) to out[0, n) (the same array allowed) as the engine stores
// the values: NaN and the infinities become the width's null, and the
// infinities' rows, counted from `offset`, go to `rows`.
// Returns whether `out` holds a null. Blocks without an infinity or a NaN to
// map, the common case, are one scan and one copy, in cache; long runs are
// split across the engine's worker pool.
bool storeFloatUnits(const double* in, double* out, krv::INDEX n, krv::INDEX offset, InfiniteRows& rows);
bool storeFloatUnits(const float* in, float* out, krv::INDEX n, krv::INDEX offset, InfiniteRows& rows);

// Adds the rows of the infinities of in[0, n), counted from `offset`, to
// `rows` (a scan for runs that the engine's own append stores; long runs
// split across the worker pool).
void findInfinities(const double* in, krv::INDEX n, krv::INDEX offset, InfiniteRows& rows);
void findInfinities(const float* in, krv::INDEX n, krv::INDEX offset, InfiniteRows& rows);

}  // namespace converter
