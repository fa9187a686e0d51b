// Row-wise statistics of two inputs of one shape (two matrices, tables,
// tuples of vectors or array vectors with rows of equal lengths): the i-th
// rows of both are paired value by value, and a pair counts when both
// values are non-null. Also rowNo, the position of each row.
#include <algorithm>
#include <cmath>

#include "lib/script_lib_cumulative.h"
#include "lib/script_lib_row.h"
#include "lib/script_lib_statistics_noise.h"
#include "lib/weighted_mean.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace row {
namespace {

// Sums over the pairs (x, y) of a row.
struct PairSums {
    INDEX count = 0;
    double sx = 0, sy = 0, sxy = 0, sxx = 0, syy = 0, sdd = 0;
    void add(double x, double y) {
        if (x == NULL_DOUBLE || y == NULL_DOUBLE) return;
        ++count;
        sx += x;
        sy += y;
        sxy += x * y;
        sxx += x * x;
        syy += y * y;
        sdd += (x - y) * (x - y);
    }
};

struct WsumAcc : PairSums {
    double result() const { return count ? sxy : NULL_DOUBLE; }
};
// Weights and values scaled as they come (lib/weighted_mean.h).
struct WavgAcc {
    WeightedMean m;
    void add(double x, double y) {
        if (x != NULL_DOUBLE && y != NULL_DOUBLE) m.add(x, y);
    }
    double result() const { return m.mean(); }
};
struct EuclideanAcc : PairSums {
    double result() const { return count ? std::sqrt(sdd) : NULL_DOUBLE; }
};
// Tanimoto distance: 1 - x.y / (x.x + y.y - x.y).
struct TanimotoAcc : PairSums {
    double result() const {
        double union_ = sxx + syy - sxy;
        return count && union_ != 0 ? 1 - sxy / union_ : NULL_DOUBLE;
    }
};

// Running means and co-deviations of a row's pairs, nulls skipped.
struct CoMomentAcc : cum::CoMoments<false> {
    void add(double x, double y) {
        if (x == NULL_DOUBLE || y == NULL_DOUBLE) return;
        CoMoments::add(x, y);
    }
};
struct CovarAcc : CoMomentAcc {
    double result() const {
        return count < 2 ? NULL_DOUBLE
                         : std::ldexp(cxy / static_cast<double>(count - 1), ux.exponent(1) + uy.exponent(1));
    }
};
struct CorrAcc : CoMomentAcc {
    double result() const {
        if (count < 2 || flat(m2x, mx) || flat(m2y, my)) return NULL_DOUBLE;
        return std::max(-1.0, std::min(1.0, cxy / (std::sqrt(m2x) * std::sqrt(m2y))));
    }
};
// Pairs arrive as (x, y) = (X row, Y row) for rowBeta(Y, X).
struct BetaAcc : CoMomentAcc {
    double result() const {
        return count < 2 || flat(m2x, mx) ? NULL_DOUBLE : std::ldexp(cxy / m2x, uy.exponent(1) - ux.exponent(1));
    }
};

template <class Acc>
ConstantSP pairFold(std::vector<ConstantSP>& args, const char* name, bool swap = false) {
    Rows<double> a(args, swap ? 1 : 0, swap ? 2 : 1, name, swap ? "second argument" : "first argument");
    Rows<double> b(args, swap ? 0 : 1, swap ? 1 : 2, name, swap ? "first argument" : "second argument");
    VectorSP out = Util::createVector(DT_DOUBLE, a.rows());
    double* o = static_cast<double*>(out->getDataArray());
    foldRowPairs(a, b, Acc(), o, name);
    cum::nullNonFinite(o, a.rows());
    out->setNullFlag(true);
    return out;
}

ConstantSP rowWsumBody(Heap*, std::vector<ConstantSP>& args) { return pairFold<WsumAcc>(args, "rowWsum"); }
// rowWavg(X, W): W of X's shape, or one weight per column of a matrix or
// table X (numpy's average along rows with 1-D weights), repeated down its rows.
ConstantSP rowWavgBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    const ConstantSP& w = args[1];
    if ((x->isMatrix() || x->isTable()) && w->isVector() && !w->isMatrix() && !w->isArrayVector() &&
        w->getType() != DT_ANY) {
        const INDEX cols = x->columns(), rows = x->rows();
        if (w->size() != cols)
            throw RuntimeException("rowWavg: the weights must be one per column of X (" + std::to_string(cols) +
                                   "), or of X's shape; " + std::to_string(w->size()) + " were given.");
        Doubles weights(w, "rowWavg", "second argument");
        ConstantSP repeated;
        if (x->isTable()) {
            std::vector<ConstantSP> columns;
            for (INDEX c = 0; c < cols; ++c) {
                double* d;
                VectorSP column = doubleVector(rows, d);
                std::fill(d, d + rows, weights[c]);
                columns.push_back(column);
            }
            std::vector<std::string> names;
            for (INDEX c = 0; c < cols; ++c) names.push_back(static_cast<const Table&>(*x).getColumnName(c));
            repeated = Util::createTable(names, columns);
        } else {
            VectorSP m = Util::createMatrix(DT_DOUBLE, static_cast<int>(cols), static_cast<int>(rows), static_cast<int>(cols));
            double* d = static_cast<double*>(m->getDataArray());
            for (INDEX c = 0; c < cols; ++c) std::fill(d + static_cast<size_t>(c) * rows, d + static_cast<size_t>(c + 1) * rows, weights[c]);
            m->setNullFlag(true);
            repeated = m;
        }
        std::vector<ConstantSP> pair{x, repeated};
        return pairFold<WavgAcc>(pair, "rowWavg");
    }
    return pairFold<WavgAcc>(args, "rowWavg");
}
ConstantSP rowDotBody(Heap*, std::vector<ConstantSP>& args) { return pairFold<WsumAcc>(args, "rowDot"); }
ConstantSP rowEuclideanBody(Heap*, std::vector<ConstantSP>& args) {
    return pairFold<EuclideanAcc>(args, "rowEuclidean");
}
ConstantSP rowTanimotoBody(Heap*, std::vector<ConstantSP>& args) { return pairFold<TanimotoAcc>(args, "rowTanimoto"); }
ConstantSP rowCovarBody(Heap*, std::vector<ConstantSP>& args) { return pairFold<CovarAcc>(args, "rowCovar"); }
ConstantSP rowCorrBody(Heap*, std::vector<ConstantSP>& args) { return pairFold<CorrAcc>(args, "rowCorr"); }
ConstantSP rowBetaBody(Heap*, std::vector<ConstantSP>& args) { return pairFold<BetaAcc>(args, "rowBeta", true); }

// 0, 1, ..., n - 1 for the n rows (elements) of the argument: in a query,
// the position of each row within its group.
ConstantSP rowNoBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    if (!x || !(x->isVector() || x->isPair() || x->isMatrix() || x->isTable())) {
        throw RuntimeException("rowNo: the argument must be a vector, matrix or table.");
    }
    INDEX n = x->isTable() || x->isMatrix() ? x->rows() : x->size();
    return Util::createIndexVector(0, n);
}

const bool registeredRowPairs = [] {
    const BuiltinEntry entries[] = {
        {"rowWsum", &rowWsumBody, 2, 2},            // as numpy `np.nansum(x * w, axis=1)` over non-null pairs
        {"rowWavg", &rowWavgBody, 2, 2},            // as numpy `np.average(x, axis=1, weights=w)` over non-null pairs
        {"rowDot", &rowDotBody, 2, 2},              // as numpy `np.einsum('ij,ij->i', x, y)` over non-null pairs
        {"rowEuclidean", &rowEuclideanBody, 2, 2},  // as numpy `np.linalg.norm(x - y, axis=1)` over non-null pairs
        {"rowTanimoto", &rowTanimotoBody, 2, 2},    // Tanimoto distance 1 - x.y / (x.x + y.y - x.y) of each row
        {"rowCovar", &rowCovarBody, 2, 2},          // as numpy `np.cov(x[i], y[i])[0, 1]` of each row
        {"rowCorr", &rowCorrBody, 2, 2},            // as numpy `np.corrcoef(x[i], y[i])[0, 1]` of each row
        {"rowBeta", &rowBetaBody, 2, 2},            // slope of Y on X per row: cov(x, y) / var(x) for rowBeta(y, x)
        {"rowNo", &rowNoBody, 1, 1},                // as pandas `groupby(...).cumcount()`: position of each row
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace row
}  // namespace lib
}  // namespace krv
