// Evaluator of the script language: rows of query columns taken by position
// (gathers, and the few rows of a key lookup read straight).
#include <cstring>

#include "krv/null_origins.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "runtime/worker_pool.h"
#include "script/script_eval.h"
#include "vector/order_first.h"
#include "vector/sort_kernels.h"
#include "vector/unfilled_vector.h"
#include "vector/unit_scan.h"

namespace krv {
namespace script {

// Builds vectors of row positions, by ordering a key or copying an index array, and copies the
// cells they name out of columns. takeRows tries a direct copy for up to 16 rows, then a gather by
// unit type, then a general gather, and leaves values or positions of other kinds to take. A
// helper that cannot handle a column returns an empty VectorSP, and that empty result sends
// control to the next path. takeRowsOfAll shares one pass over the positions among the columns of
// fixed-width units. The unit copies index raw arrays without a range check, so each position must
// lie within its column.
VectorSP indexVector(const INDEX* positions, INDEX count) {
    VectorSP v = Util::createVector(DT_INT, count);
    if (count > 0) std::memcpy(v->getDataArray(), positions, static_cast<size_t>(count) * sizeof(INDEX));
    return v;
}

VectorSP orderOfKey(const ConstantSP& value, bool ascending, INDEX rows) {
    // An empty result means that no order was made here, not that there are no rows; callers must
    // test for it. It covers scalars, a length other than rows, array vectors, columns without one
    // contiguous array and the types not listed below.
    if (value->isScalar() || !value->isVector() || value->size() != rows) return {};
    const Vector* vec = static_cast<const Vector*>(value.get());
    const void* units = vec->getDataArray();
    const DATA_TYPE type = value->getType();
    if (!units || vec->isArrayVector()) return {};
    // newPositions points p at the storage of the vector it returns, so the order is written
    // straight into out.
    INDEX* p;
    if (type == DT_DOUBLE) {
        VectorSP out = newPositions(rows, p);
        vecimpl::stableOrder(static_cast<const double*>(units), rows, ascending, p);
        return out;
    }
    // Dates are ordered by their raw int units, as the timestamps below are by their long long
    // units, so three instantiations serve six types.
    if (type == DT_INT || type == DT_DATE) {
        VectorSP out = newPositions(rows, p);
        vecimpl::stableOrder(static_cast<const int*>(units), rows, ascending, p);
        return out;
    }
    if (type == DT_LONG || type == DT_TIMESTAMP || type == DT_NANOTIMESTAMP) {
        VectorSP out = newPositions(rows, p);
        vecimpl::stableOrder(static_cast<const long long*>(units), rows, ascending, p);
        return out;
    }
    return {};
}

VectorSP firstOfOrder(const ConstantSP& value, bool ascending, INDEX rows, INDEX m) {
    // m must lie strictly between 0 and rows: with 100 rows, m = 10 goes on, while m = 100 gives
    // an empty result, since a full order is no partial one.
    if (m <= 0 || m >= rows || value->isScalar() || !value->isVector() || value->size() != rows) return {};
    const Vector* vec = static_cast<const Vector*>(value.get());
    const void* units = vec->getDataArray();
    const DATA_TYPE type = value->getType();
    if (!units || vec->isArrayVector()) return {};
    INDEX* p;
    VectorSP out = newPositions(m, p);
    // Stays false when no branch matches the type or when stableFirst declines; in both cases the
    // positions allocated above are dropped and the result is empty.
    bool found = false;
    if (type == DT_DOUBLE) {
        found = vecimpl::stableFirst(static_cast<const double*>(units), rows, ascending, m, p);
    } else if (type == DT_INT || type == DT_DATE) {
        found = vecimpl::stableFirst(static_cast<const int*>(units), rows, ascending, m, p);
    } else if (type == DT_LONG || type == DT_TIMESTAMP || type == DT_NANOTIMESTAMP) {
        found = vecimpl::stableFirst(static_cast<const long long*>(units), rows, ascending, m, p);
    }
    return found ? out : VectorSP();
}

ConstantSP take(const ConstantSP& value, const ConstantSP& positions) {
    std::vector<ConstantSP> args{value, positions};
    return OperatorImp::at(nullptr, args);
}

namespace {

// Few rows of a column of fixed-width units (not SYMBOL, whose copy shares
// the symbol base): a new vector of exactly those units.
constexpr INDEX FEW_ROWS = 16;

VectorSP fewRows(const Vector& column, const INDEX* rows, INDEX n) {
    const DATA_TYPE t = column.getType();
    const char* src = static_cast<const char*>(column.getDataArray());
    // SYMBOL is turned away here but accepted by gatherUnits, so a short take of symbols still
    // finds a unit copy on the next step of takeRows.
    if (t == DT_SYMBOL || typeWidth(t) <= 0 || src == nullptr) return VectorSP();
    // Size n, not just capacity n, because the cells are written by index below. The extra
    // parameter goes along so that the copy has the same full type as the column.
    VectorSP out = Util::createVector(t, n, n, true, column.getExtraParamForType());
    char* dst = out ? static_cast<char*>(out->getDataArray()) : nullptr;
    if (dst == nullptr) return VectorSP();
    // Turns the run-time type into a compile-time unit U once, so the loop copies whole units
    // without a type test for each cell.
    visitRawType(t, [&](auto tag) {
        using U = typename decltype(tag)::type;
        if constexpr (unitWidth<U>() > 0) {
            for (INDEX i = 0; i < n; ++i) reinterpret_cast<U*>(dst)[i] = reinterpret_cast<const U*>(src)[rows[i]];
        }
    });
    // The flag is the whole column's, not worked out from the rows taken: with a null only in row
    // 5, taking rows 1 and 2 still gives a vector flagged as having nulls.
    out->setNullFlag(column.getNullFlag());
    carryInfiniteNulls(column, *out, rows, n);
    return out;
}

// Rows ahead whose cells a gather asks for before it reads them: positions
// that rise with gaps defeat the hardware's stream detection.
constexpr INDEX GATHER_AHEAD = 128;

// Gathers s[rows[i]] into d[i] for i in [from, to).
template <class U>
void gatherRange(const U* s, U* d, const INDEX* rows, INDEX from, INDEX to) {
    // For the range 0 to 1000 the first loop covers i = 0 to 871, its last prefetch reading
    // rows[999], and the second loop copies 872 to 999. The bound keeps the look-ahead inside this
    // range of rows; ranges of 128 or fewer use the second loop alone.
    INDEX i = from;
    for (; i + GATHER_AHEAD < to; ++i) {
        __builtin_prefetch(s + rows[i + GATHER_AHEAD]);
        d[i] = s[rows[i]];
    }
    for (; i < to; ++i) d[i] = s[rows[i]];
}

// Many rows of a column of contiguous fixed-width units (SYMBOL too, whose
// copy shares the symbol base), straight into unwritten storage; empty for
// other columns.
VectorSP gatherUnits(const Vector& column, const INDEX* rows, INDEX n) {
    const DATA_TYPE t = column.getType();
    const void* src = column.getDataArray();
    if (src == nullptr || (t != DT_SYMBOL && typeWidth(t) <= 0)) return VectorSP();
    void* dst = nullptr;
    VectorSP out = vecimpl::unfilledLike(column, n, dst);
    // A null dst is accepted for n = 0, where nothing is written and an empty vector is the right
    // answer.
    if (!out || (dst == nullptr && n > 0)) return VectorSP();
    bool done = visitRawType(t, [&](auto tag) {
        using U = typename decltype(tag)::type;
        if constexpr (unitWidth<U>() > 0) {
            const U* s = static_cast<const U*>(src);
            U* d = static_cast<U*>(dst);
            // Long gathers a morsel per task.
            pool::forMorsels(n, [&](INDEX from, INDEX to) { gatherRange(s, d, rows, from, to); });
            return true;
        } else {
            return false;
        }
    });
    // The storage is still unwritten when the type has no unit width, so out must be dropped here
    // and not returned.
    if (!done) return VectorSP();
    out->setNullFlag(column.getNullFlag());
    carryInfiniteNulls(column, *out, rows, n);
    return out;
}

// A column's gather into storage of its own.
struct UnitGather {
    DATA_TYPE type;
    const void* src;
    void* dst;
};

}  // namespace

void takeRowsOfAll(std::vector<ConstantSP>& columns, const ConstantSP& positions) {
    // Anything but a DT_INT vector leaves rows null, and each column then goes through takeRows,
    // which copes with other kinds of positions.
    const Vector* pos = positions->isVector() && positions->getType() == DT_INT
                            ? static_cast<const Vector*>(positions.get())
                            : nullptr;
    const INDEX* rows = pos ? static_cast<const INDEX*>(pos->getDataArray()) : nullptr;
    if (rows == nullptr || pos->size() <= FEW_ROWS) {
        // Asks for the cells of every column before the first one is copied, so that the waits for
        // memory overlap instead of adding up column by column.
        prefetchFewRows(columns, positions);
        for (ConstantSP& column : columns) column = takeRows(column, positions);
        return;
    }
    // One pass of the pool for every column of units: each morsel of
    // positions, read from memory once, gathers every column in turn.
    const INDEX n = pos->size();
    std::vector<UnitGather> gathers;
    for (ConstantSP& column : columns) {
        const Vector* vec = column->isVector() ? static_cast<const Vector*>(column.get()) : nullptr;
        const DATA_TYPE t = column->getType();
        const void* src = vec ? vec->getDataArray() : nullptr;
        // Must agree with the `if constexpr` in the pass below: a type let through here but
        // skipped there would leave its new storage unwritten.
        const bool units = src != nullptr && (t == DT_SYMBOL || typeWidth(t) > 0) && visitRawType(t, [](auto tag) {
                               return unitWidth<typename decltype(tag)::type>() > 0;
                           });
        void* dst = nullptr;
        VectorSP out = units ? vecimpl::unfilledLike(*vec, n, dst) : VectorSP();
        if (!out || dst == nullptr) {
            column = takeRows(column, positions);
            continue;
        }
        out->setNullFlag(vec->getNullFlag());
        gathers.push_back({t, src, dst});
        // The rows are known before they are copied.
        carryInfiniteNulls(*vec, *out, rows, n);
        column = out;
    }
    pool::forMorsels(n, [&](INDEX from, INDEX to) {
        for (const UnitGather& g : gathers) {
            // The type is resolved once per column and morsel, not per cell; gatherRange then runs
            // on a fixed U.
            visitRawType(g.type, [&](auto tag) {
                using U = typename decltype(tag)::type;
                if constexpr (unitWidth<U>() > 0) {
                    gatherRange(static_cast<const U*>(g.src), static_cast<U*>(g.dst), rows, from, to);
                }
                return true;
            });
        }
    });
}

void prefetchFewRows(const std::vector<ConstantSP>& columns, const ConstantSP& positions) {
    // Leaving early changes no result, only timing, so unsuitable positions are ignored rather
    // than reported.
    if (!positions->isVector() || positions->getType() != DT_INT || positions->size() > FEW_ROWS) return;
    const INDEX* rows = static_cast<const INDEX*>(static_cast<const Vector*>(positions.get())->getDataArray());
    if (rows == nullptr) return;
    const INDEX n = positions->size();
    for (const ConstantSP& column : columns) {
        if (!column->isVector()) continue;
        const char* src = static_cast<const char*>(static_cast<const Vector*>(column.get())->getDataArray());
        const int width = typeWidth(column->getType());
        if (src == nullptr || width <= 0) continue;
        // The row is widened before the multiplication: row 300,000,000 at width 8 is byte
        // 2,400,000,000, more than a 32-bit int can hold.
        for (INDEX i = 0; i < n; ++i) __builtin_prefetch(src + static_cast<size_t>(rows[i]) * width);
    }
}

ConstantSP takeRows(const ConstantSP& value, const ConstantSP& positions) {
    if (value->isVector() && positions->isVector() && positions->getType() == DT_INT) {
        const Vector* pos = static_cast<const Vector*>(positions.get());
        const INDEX* p = static_cast<const INDEX*>(pos->getDataArray());
        // An empty answer from fewRows is no failure; the same positions are then tried with
        // gatherUnits.
        if (p != nullptr && pos->size() <= FEW_ROWS) {
            VectorSP few = fewRows(*static_cast<const Vector*>(value.get()), p, pos->size());
            if (few) return few;
        }
        // Empty positions may have no array at all. They still take the general gather, with a
        // null p and a count of 0, and skip gatherUnits.
        if (p != nullptr || pos->size() == 0) {
            if (p != nullptr) {
                VectorSP units = gatherUnits(*static_cast<const Vector*>(value.get()), p, pos->size());
                if (units) return units;
            }
            return detail::gatherTrustedRows(VectorSP(static_cast<Vector*>(value.get())), p, pos->size());
        }
    }
    return take(value, positions);
}

}  // namespace script
}  // namespace krv
