// Matrix statistics: corrMatrix and covarMatrix of the columns of a matrix
// or table, and histogram2d of two vectors, as numpy gives them.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "lib/interpolation.h"
#include "lib/script_lib_linalg.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace linalg {
namespace {

constexpr double EPS = std::numeric_limits<double>::epsilon();

// The columns of X minus their means, and the squared scale below which a
// column's centred sum of squares is rounding noise (a constant column).
struct Centred {
    MatrixXd x;
    VectorXd noise;
};

Centred centre(const DenseMatrix& a) {
    Centred c{a.map(), VectorXd::Zero(a.cols())};
    const double n = static_cast<double>(a.rows());
    const BlockChecks checks;
    for (Eigen::Index j = 0; j < c.x.cols(); ++j) {
        checks.check();
        const double mean = c.x.col(j).sum() / n;
        const double scale = c.x.col(j).cwiseAbs().maxCoeff();
        c.x.col(j).array() -= mean;
        const double tol = n * 4 * EPS * scale;
        c.noise(j) = tol * tol * n;
    }
    return c;
}

// The centred cross products X' X (both triangles).
MatrixXd crossProducts(const MatrixXd& x) { return gramOf(x); }

// covarMatrix(X): the sample covariances (ddof 1) of the columns of a
// matrix or of a table's numeric columns, as numpy `cov(X, rowvar=False)`;
// all null for fewer than two rows.
ConstantSP covarMatrixBody(Heap*, std::vector<ConstantSP>& args) {
    const char* function = "covarMatrix";
    DenseMatrix a(args[0], function, false, true, "argument");
    const Eigen::Index k = a.cols();
    if (a.rows() < 2) return toMatrix(MatrixXd::Constant(k, k, std::numeric_limits<double>::quiet_NaN()), function);
    Centred c = centre(a);
    MatrixXd cov = crossProducts(c.x) / static_cast<double>(a.rows() - 1);
    return toMatrix(cov, function);
}

// corrMatrix(X): the Pearson correlations of the columns of a matrix or of a
// table's numeric columns, as numpy `corrcoef(X, rowvar=False)`; a constant
// column (or fewer than two rows) gives nulls in its row and column.
ConstantSP corrMatrixBody(Heap*, std::vector<ConstantSP>& args) {
    const char* function = "corrMatrix";
    DenseMatrix a(args[0], function, false, true, "argument");
    const Eigen::Index k = a.cols();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (a.rows() < 2) return toMatrix(MatrixXd::Constant(k, k, nan), function);
    Centred c = centre(a);
    MatrixXd g = crossProducts(c.x);
    VectorXd inv(k);
    for (Eigen::Index j = 0; j < k; ++j) inv(j) = g(j, j) > c.noise(j) ? 1.0 / std::sqrt(g(j, j)) : nan;
    MatrixXd r = inv.asDiagonal() * g * inv.asDiagonal();
    // Rounding may leave |r| a hair above 1; numpy clips to [-1, 1].
    r = r.cwiseMax(-1.0).cwiseMin(1.0);
    for (Eigen::Index j = 0; j < k; ++j)
        if (std::isfinite(inv(j))) r(j, j) = 1.0;
    for (Eigen::Index j = 0; j < k; ++j)
        if (!std::isfinite(inv(j))) {
            r.col(j).setConstant(nan);
            r.row(j).setConstant(nan);
        }
    return toMatrix(r, function);
}

// The bin edges of one axis: given edges (increasing), or `bins` equal bins
// over [lo, hi] placed as numpy `linspace(lo, hi, bins + 1)` places them.
std::vector<double> linspaceEdges(double lo, double hi, long long bins) {
    std::vector<double> e(static_cast<size_t>(bins + 1));
    const double delta = hi - lo, step = delta / static_cast<double>(bins);
    for (long long i = 0; i < bins; ++i) {
        // Where hi - lo leaves the DOUBLE range (lo near -1e308, hi near
        // 1e308), the edges are taken from lo and hi weighted apart, so they
        // stay finite and ascending.
        e[i] = !std::isfinite(step) ? between(lo, hi, static_cast<double>(i) / static_cast<double>(bins))
               : step == 0           ? static_cast<double>(i) / static_cast<double>(bins) * delta + lo
                                     : static_cast<double>(i) * step + lo;
    }
    e[bins] = hi;
    return e;
}

struct AxisBins {
    long long count = 10;       // equal bins when edges is empty
    std::vector<double> edges;  // explicit edges
};

AxisBins axisBinsOf(const ConstantSP& v, const char* function) {
    AxisBins b;
    if (v->isScalar()) {
        b.count = stat::integerArgument(v, function, "number of bins");
        if (b.count < 1 || b.count > MAX_VECTOR_SIZE) fail(function, "the number of bins must be positive.");
        return b;
    }
    Doubles e(v, function, "bin edges");
    if (e.size() < 2) fail(function, "the bin edges must hold at least two values.");
    b.edges.assign(e.data(), e.data() + e.size());
    for (size_t i = 0; i < b.edges.size(); ++i) {
        if (b.edges[i] == NULL_DOUBLE) fail(function, "the bin edges must not contain nulls.");
        if (i > 0 && b.edges[i] < b.edges[i - 1]) fail(function, "the bin edges must increase monotonically.");
    }
    return b;
}

// histogram2d(x, y, [bins=10], [range], [density=false], [weights]): as
// numpy `histogram2d(x, y, bins, range, density, weights)`: (H, xedges,
// yedges), H[i, j] the count (or weight) of the pairs with x in the i-th bin
// and y in the j-th. bins is a number of bins, a pair of them ([nx, ny]),
// one vector of edges for both axes, or a tuple of two (numbers or edges);
// range a tuple of two [min, max] pairs. Pairs with a null are skipped.
ConstantSP histogram2dBody(Heap*, std::vector<ConstantSP>& args) {
    const char* function = "histogram2d";
    Doubles x(args[0], function, "x");
    Doubles y(args[1], function, "y");
    stat::checkSameSize(x.size(), y.size(), function);
    const INDEX n = x.size();
    AxisBins bx, by;
    if (isGiven(args, 2)) {
        const ConstantSP& b = args[2];
        if (b->isVector() && b->getType() == DT_ANY) {
            if (b->size() != 2) fail(function, "a tuple of bins must hold one entry per axis.");
            bx = axisBinsOf(b->get(0), function);
            by = axisBinsOf(b->get(1), function);
        } else if ((b->isVector() || b->isPair()) && b->size() == 2 && b->getCategory() == INTEGRAL) {
            bx = axisBinsOf(b->get(0), function);
            by = axisBinsOf(b->get(1), function);
        } else {
            bx = by = axisBinsOf(b, function);
        }
    }
    double lo[2], hi[2];
    bool ranged = isGiven(args, 3);
    if (ranged) {
        const ConstantSP& r = args[3];
        if (!r->isVector() || r->getType() != DT_ANY || r->size() != 2)
            fail(function, "the range must be a tuple of two [min, max] pairs.");
        for (int d = 0; d < 2; ++d) {
            Doubles p(r->get(d), function, "range");
            if (p.size() != 2 || p[0] == NULL_DOUBLE || p[1] == NULL_DOUBLE)
                fail(function, "the range must be a tuple of two [min, max] pairs.");
            if (!(p[0] <= p[1])) fail(function, "the range's max must be larger than its min.");
            lo[d] = p[0];
            hi[d] = p[1];
        }
    }
    const bool density = stat::boolArgument(args, 4, false, function, "density flag");
    std::unique_ptr<Doubles> weights;
    if (isGiven(args, 5)) {
        weights.reset(new Doubles(args[5], function, "weights"));
        stat::checkSameSize(weights->size(), n, function);
    }
    const BlockChecks checks;
    if (!ranged) {
        // The data's extent over the complete pairs ([0, 1] without any).
        lo[0] = lo[1] = std::numeric_limits<double>::infinity();
        hi[0] = hi[1] = -std::numeric_limits<double>::infinity();
        for (INDEX from = 0, to = 0; from < n; from = to) {
            to = checks.blockEnd(from, n);
            for (INDEX i = from; i < to; ++i) {
                if (x[i] == NULL_DOUBLE || y[i] == NULL_DOUBLE) continue;
                lo[0] = std::min(lo[0], x[i]);
                hi[0] = std::max(hi[0], x[i]);
                lo[1] = std::min(lo[1], y[i]);
                hi[1] = std::max(hi[1], y[i]);
            }
        }
        for (int d = 0; d < 2; ++d) {
            if (lo[d] > hi[d]) {
                lo[d] = 0;
                hi[d] = 1;
            }
        }
    }
    std::vector<double> edges[2];
    AxisBins* axes[2] = {&bx, &by};
    for (int d = 0; d < 2; ++d) {
        if (!axes[d]->edges.empty()) {
            edges[d] = axes[d]->edges;
            continue;
        }
        if (lo[d] == hi[d]) {
            lo[d] -= 0.5;
            hi[d] += 0.5;
        }
        edges[d] = linspaceEdges(lo[d], hi[d], axes[d]->count);
    }
    const long long nx = static_cast<long long>(edges[0].size()) - 1, ny = static_cast<long long>(edges[1].size()) - 1;
    if (nx * ny > MAX_VECTOR_SIZE) fail(function, "the histogram has too many bins.");
    MatrixXd h = MatrixXd::Zero(nx, ny);
    // The bin of v: the last edge at or below it, the top edge closing the last bin.
    auto binOf = [](const std::vector<double>& e, double v) -> long long {
        if (v < e.front() || v > e.back()) return -1;
        if (v == e.back()) return static_cast<long long>(e.size()) - 2;
        // Never past the last bin, whatever the edges hold.
        return std::min(static_cast<long long>(std::upper_bound(e.begin(), e.end(), v) - e.begin()) - 1,
                        static_cast<long long>(e.size()) - 2);
    };
    for (INDEX from = 0, to = 0; from < n; from = to) {
        to = checks.blockEnd(from, n, static_cast<INDEX>(INTERRUPT_BLOCK / 4));  // two binary searches a pair
        for (INDEX i = from; i < to; ++i) {
            if (x[i] == NULL_DOUBLE || y[i] == NULL_DOUBLE) continue;
            double w = 1.0;
            if (weights) {
                w = (*weights)[i];
                if (w == NULL_DOUBLE) continue;
            }
            const long long bxi = binOf(edges[0], x[i]), byi = binOf(edges[1], y[i]);
            if (bxi >= 0 && byi >= 0) h(bxi, byi) += w;
        }
    }
    if (density) {
        const double total = h.sum();
        for (long long j = 0; j < ny; ++j)
            for (long long i = 0; i < nx; ++i)
                h(i, j) /= total * (edges[0][i + 1] - edges[0][i]) * (edges[1][j + 1] - edges[1][j]);
    }
    Eigen::Map<const VectorXd> ex(edges[0].data(), nx + 1), ey(edges[1].data(), ny + 1);
    return tupleOf({toMatrix(h, function), toVector(ex), toVector(ey)});
}

const bool registeredLinalgStats = [] {
    const BuiltinEntry entries[] = {
        {"covarMatrix", &covarMatrixBody, 1, 1},  // as numpy `cov(X, rowvar=False)`
        {"corrMatrix", &corrMatrixBody, 1, 1},    // as numpy `corrcoef(X, rowvar=False)`
        {"histogram2d", &histogram2dBody, 2, 6},  // as numpy `histogram2d(x, y, bins, range, density, weights)`
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace linalg
}  // namespace lib
}  // namespace krv
