// Shared helpers of the moving-window built-ins (script_lib_moving*.cpp):
// argument reading, the window rule and the anchored power sums.
//
// The window rule: the window at row i holds rows [i - n + 1, i]. Without a
// `minPeriods` argument a result needs the window to have its n rows (null
// for the first n - 1 rows); with it, the window at the start holds the rows
// seen so far and a result needs at least `minPeriods` non-null values, as
// pandas' `rolling(n, min_periods)` decides. Either way a statistic also
// needs the values its definition needs (two for a variance, ...).
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "krv/interrupt.h"
#include "krv/types.h"
#include "krv/vector.h"
#include "lib/script_lib.h"

namespace krv {
namespace lib {
namespace moving {

struct Rule {
    int window = 1;
    int minPeriods = 0;  // 0: the window must hold its n rows
    bool ready(INDEX i, INDEX count, INDEX need = 1) const {
        return count >= need && (minPeriods > 0 ? count >= minPeriods : i >= window - 1);
    }
};

// The window (argument `at`) and the optional minPeriods (argument `at + 1`).
inline Rule ruleOf(const std::vector<ConstantSP>& args, size_t at, const char* name) {
    Rule r;
    r.window = windowArgument(args[at], name);
    if (args.size() > at + 1 && args[at + 1] && !(args[at + 1]->isScalar() && args[at + 1]->getType() == DT_VOID)) {
        const ConstantSP& m = args[at + 1];
        if (!m->isScalar() || m->getCategory() != INTEGRAL || m->isNull() || m->getLong() < 1 ||
            m->getLong() > r.window) {
            throw RuntimeException(std::string(name) +
                                   ": minPeriods must be a positive integer no larger than the window.");
        }
        r.minPeriods = static_cast<int>(m->getLong());
    }
    return r;
}

// A numeric vector argument (a scalar counts as one row).
inline void requireNumeric(const ConstantSP& v, const char* name, const char* what) {
    if (!v || !(v->isScalar() || v->isVector() || v->isPair()) || v->isTable() ||
        (!isNumeric(*v) && v->getType() != DT_VOID)) {
        throw RuntimeException(std::string(name) + ": " + what + " must be a numeric vector.");
    }
}

inline void requireSameLength(const Doubles& x, const Doubles& y, const char* name) {
    if (x.size() != y.size()) throw RuntimeException(std::string(name) + ": X and Y must have the same length.");
}

// Rows of a kernel that visits each window's values (a median, a product)
// between two checks of the interrupt (krv/interrupt.h): about a block's
// values visited.
inline INDEX rowsPerCheck(int window) {
    return static_cast<INDEX>(std::max<long long>(1, INTERRUPT_BLOCK / std::max(window, 1)));
}

// Anchors: every `period(n)` rows the sums of a window are rebuilt from its
// values around a new shift, so rounding never accumulates past one period
// and the sums stay small for data far from zero.
inline INDEX period(int window) { return std::max<INDEX>(window, CHUNK); }

// Counts equal non-null values in a row; a window whose non-null values all
// belong to the latest such run is constant (its spread is exactly zero).
struct SameRun {
    double last = 0;
    INDEX run = 0;
    void step(double v) {
        if (v == NULL_DOUBLE) return;
        run = (run > 0 && v == last) ? run + 1 : 1;
        last = v;
    }
    bool constant(INDEX count) const { return count > 0 && run >= count; }
};

// The result as a scalar when the first argument was one.
inline ConstantSP shaped(const ConstantSP& first, const ConstantSP& result) {
    return first && first->isScalar() ? result->get(0) : result;
}

// A matrix X (and Y, for the two-column functions: a matrix of the same
// shape or one column for all) goes through `F` column by column; the
// results form a matrix of X's shape.
template <ConstantSP (*F)(Heap*, std::vector<ConstantSP>&), int MATRIX_ARGS = 1>
ConstantSP byColumn(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    if (!x || x->getForm() != DF_MATRIX) return F(heap, args);
    const Vector& m = static_cast<const Vector&>(*x);
    INDEX rows = m.rows(), columns = m.columns();
    std::vector<ConstantSP> columnArgs(args);
    VectorSP out;
    for (INDEX c = 0; c < columns; ++c) {
        columnArgs[0] = m.getColumn(c);
        for (int k = 1; k < MATRIX_ARGS; ++k) {
            const ConstantSP& y = args[static_cast<size_t>(k)];
            if (y && y->getForm() == DF_MATRIX) {
                const Vector& my = static_cast<const Vector&>(*y);
                // Another shape goes whole: F names the mismatch.
                if (my.rows() == rows && my.columns() == columns) columnArgs[static_cast<size_t>(k)] = my.getColumn(c);
            }
        }
        ConstantSP r = F(heap, columnArgs);
        if (!r->isVector() || r->size() != rows || !static_cast<Vector*>(r.get())->getDataArray()) {
            throw RuntimeException("a moving window over a matrix gives one column per column.");
        }
        if (!out) out = Util::createVector(r->getType(), rows * columns);
        if (r->getType() == DT_INT) {
            out->setInt(c * rows, static_cast<int>(rows), static_cast<const int*>(static_cast<Vector*>(r.get())->getDataArray()));
        } else {
            out->setDouble(c * rows, static_cast<int>(rows), static_cast<const double*>(static_cast<Vector*>(r.get())->getDataArray()));
        }
    }
    if (!out) return Util::createVector(DT_DOUBLE, 0);
    out->setNullFlag(true);
    out->reshape(columns, rows);
    return out;
}

}  // namespace moving
}  // namespace lib
}  // namespace krv
