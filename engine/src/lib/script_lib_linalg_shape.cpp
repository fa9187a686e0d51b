// Matrix building and measuring built-ins: eye, tril, triu, norm,
// vectorNorm, gram and gramSchmidt, as numpy gives them.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "lib/script_lib_linalg.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace linalg {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

long long sizeArgument(const ConstantSP& v, const char* function, const char* what) {
    long long n = stat::integerArgument(v, function, what);
    if (n < 0) fail(function, std::string("the ") + what + " must not be negative.");
    return n;
}

// eye(n, [m], [k=0]): an n x m DOUBLE matrix (m = n when absent) with ones on
// the k-th diagonal (k > 0 above the main one), as numpy `eye(N, M, k)`.
ConstantSP eyeBody(Heap*, std::vector<ConstantSP>& args) {
    const char* function = "eye";
    const long long n = sizeArgument(args[0], function, "number of rows");
    const long long m = isGiven(args, 1) ? sizeArgument(args[1], function, "number of columns") : n;
    const long long k = isGiven(args, 2) ? stat::integerArgument(args[2], function, "diagonal") : 0;
    double* out;
    VectorSP r = newMatrix(n, m, function, out);
    std::fill(out, out + n * m, 0.0);
    for (long long j = std::max(0LL, k); j < m && j - k < n; ++j) out[(j - k) + j * n] = 1.0;
    r->setNullFlag(false);
    return r;
}

// tril / triu(X, [k=0]): X with the elements above (tril) or below (triu)
// the k-th diagonal set to 0, keeping X's type, as numpy `tril` / `triu`.
template <bool LOWER>
ConstantSP triangleBody(Heap*, std::vector<ConstantSP>& args) {
    const char* function = LOWER ? "tril" : "triu";
    const ConstantSP& x = args[0];
    if (!x || !x->isMatrix() || !isNumeric(*x) || isArrayType(x->getType()))
        fail(function, "the argument must be a numeric matrix.");
    const long long k = isGiven(args, 1) ? stat::integerArgument(args[1], function, "diagonal") : 0;
    ConstantSP copy = x->getValue();
    Vector& r = static_cast<Vector&>(*copy);
    const long long rows = r.rows(), cols = r.columns();
    ConstantSP zero = new Int(0);
    for (long long j = 0; j < cols; ++j) {
        // tril keeps rows i >= j - k, triu rows i <= j - k.
        long long from = LOWER ? 0 : std::max(0LL, j - k + 1);
        long long to = LOWER ? std::min(rows, std::max(0LL, j - k)) : rows;
        if (to > from) r.fill(static_cast<INDEX>(j * rows + from), static_cast<INDEX>(to - from), zero);
    }
    return copy;
}

// The order of a norm: absent (null), a number (infinities included) or a
// string ("fro", "nuc", "inf", "-inf").
struct Order {
    bool given = false;
    bool isString = false;
    std::string name;
    double p = 0;
};

Order orderArgument(const std::vector<ConstantSP>& args, size_t at, const char* function) {
    Order o;
    if (!isGiven(args, at)) return o;
    const ConstantSP& v = args[at];
    o.given = true;
    if (v->isScalar() && v->getCategory() == LITERAL) {
        o.name = v->getString();
        if (o.name == "inf" || o.name == "-inf") {
            o.p = o.name == "inf" ? INF : -INF;
        } else {
            o.isString = true;
        }
        return o;
    }
    if (!v->isScalar() || !(v->getCategory() == INTEGRAL || v->getCategory() == FLOATING) || v->isNull())
        fail(function, "the order must be a number, \"inf\", \"-inf\", \"fro\" or \"nuc\".");
    o.p = v->getDouble();
    return o;
}

// The p-norm of n values with stride 1, as numpy's vector norms.
double vectorNormOf(const double* x, Eigen::Index n, double p) {
    Eigen::Map<const VectorXd> v(x, n);
    if (n == 0) return p == -INF ? INF : 0.0;  // numpy: min of nothing raises; an empty vector has norm 0
    if (p == 2) return v.norm();
    if (p == INF) return v.cwiseAbs().maxCoeff();
    if (p == -INF) return v.cwiseAbs().minCoeff();
    if (p == 1) return v.cwiseAbs().sum();
    if (p == 0) return static_cast<double>((v.array() != 0.0).count());
    return std::pow(v.cwiseAbs().array().pow(p).sum(), 1.0 / p);
}

// norm(X, [ord]): as numpy `linalg.norm(X, ord)`: for a vector the p-norm
// (2 by default; inf, -inf, 0 and any other p), for a matrix the Frobenius
// norm by default, "fro", "nuc", inf / -inf (largest / smallest absolute row
// sum), 1 / -1 (column sums) and 2 / -2 (largest / smallest singular value).
ConstantSP normBody(Heap*, std::vector<ConstantSP>& args) {
    const char* function = "norm";
    DenseMatrix a(args[0], function, true, false, "argument");
    Order o = orderArgument(args, 1, function);
    if (!args[0]->isMatrix()) {
        if (o.isString) fail(function, "the order \"" + o.name + "\" is for matrices; a vector takes a number.");
        return doubleOrNull(vectorNormOf(a.data(), a.rows(), o.given ? o.p : 2.0));
    }
    ConstMap m = a.map();
    if (!o.given || (o.isString && o.name == "fro")) return doubleOrNull(m.norm());
    auto singular = [&]() {
        VectorXd values;
        if (!checkedSingularValues(m, values)) fail(function, "the singular values did not converge.");
        return values;
    };
    if (o.isString) {
        if (o.name != "nuc") fail(function, "the order must be a number, \"inf\", \"-inf\", \"fro\" or \"nuc\".");
        return doubleOrNull(singular().sum());
    }
    if (m.size() == 0) fail(function, "the norm of an empty matrix is not defined for this order.");
    if (o.p == INF || o.p == -INF) {
        VectorXd rows = m.cwiseAbs().rowwise().sum();
        return doubleOrNull(o.p > 0 ? rows.maxCoeff() : rows.minCoeff());
    }
    if (o.p == 1 || o.p == -1) {
        Eigen::RowVectorXd cols = m.cwiseAbs().colwise().sum();
        return doubleOrNull(o.p > 0 ? cols.maxCoeff() : cols.minCoeff());
    }
    if (o.p == 2 || o.p == -2) {
        VectorXd s = singular();
        return doubleOrNull(o.p > 0 ? s.maxCoeff() : s.minCoeff());
    }
    fail(function, "the order of a matrix norm must be \"fro\", \"nuc\", inf, -inf, 1, -1, 2 or -2.");
}

// vectorNorm(X, [ord=2], [axis]): as numpy `linalg.vector_norm(X, ord, axis)`:
// the p-norm of all elements, or of each column (axis 0) or row (axis 1) of a matrix.
ConstantSP vectorNormBody(Heap*, std::vector<ConstantSP>& args) {
    const char* function = "vectorNorm";
    DenseMatrix a(args[0], function, true, false, "argument");
    Order o = orderArgument(args, 1, function);
    if (o.isString) fail(function, "the order must be a number, \"inf\" or \"-inf\".");
    const double p = o.given ? o.p : 2.0;
    if (!isGiven(args, 2)) return doubleOrNull(vectorNormOf(a.data(), a.rows() * a.cols(), p));
    const long long axis = stat::integerArgument(args[2], function, "axis");
    if (!args[0]->isMatrix() && axis != 0) fail(function, "the axis of a vector must be 0.");
    if (axis != 0 && axis != 1) fail(function, "the axis must be 0 (columns) or 1 (rows).");
    if (!args[0]->isMatrix()) return doubleOrNull(vectorNormOf(a.data(), a.rows(), p));
    if (axis == 0) {
        VectorXd r(a.cols());
        for (INDEX j = 0; j < a.cols(); ++j) r(j) = vectorNormOf(a.data() + static_cast<size_t>(j) * a.rows(), a.rows(), p);
        return toVector(r);
    }
    MatrixXd t = a.map().transpose();  // rows as contiguous columns
    VectorXd r(a.rows());
    for (INDEX i = 0; i < a.rows(); ++i) r(i) = vectorNormOf(t.data() + static_cast<size_t>(i) * a.cols(), a.cols(), p);
    return toVector(r);
}

// gram(X): X' X, the inner products of the columns of a matrix or of a
// table's numeric columns (numpy `X.T @ X`).
ConstantSP gramBody(Heap*, std::vector<ConstantSP>& args) {
    const char* function = "gram";
    DenseMatrix a(args[0], function, false, true, "argument");
    const Eigen::Index n = a.cols();
    if (a.rows() == 0 || n == 0) return toMatrix(MatrixXd::Zero(n, n), function);
    return toMatrix(gramOf(a.map()), function);
}

// gramSchmidt(X, [normalize=true]): the columns of X made orthogonal in turn
// by the (modified, twice applied) Gram-Schmidt process; with normalize the
// columns have unit length (Q of X = QR with R's diagonal positive).
// Linearly dependent columns are refused.
ConstantSP gramSchmidtBody(Heap*, std::vector<ConstantSP>& args) {
    const char* function = "gramSchmidt";
    DenseMatrix a(args[0], function);
    const bool normalize = stat::boolArgument(args, 1, true, function, "normalize flag");
    const Eigen::Index m = a.rows(), n = a.cols();
    if (n > m) fail(function, "the columns are linearly dependent: there are more columns than rows.");
    MatrixXd q = a.map();
    VectorXd lengths(n);
    const BlockChecks checks;
    for (Eigen::Index j = 0; j < n; ++j) {
        checks.check();
        const double original = q.col(j).norm();
        for (int pass = 0; pass < 2; ++pass)
            for (Eigen::Index i = 0; i < j; ++i) q.col(j) -= q.col(i).dot(q.col(j)) * q.col(i);
        const double len = q.col(j).norm();
        if (!(len > original * static_cast<double>(m) * std::numeric_limits<double>::epsilon()) || len == 0)
            fail(function, "the columns are linearly dependent.");
        q.col(j) /= len;
        lengths(j) = len;
    }
    if (!normalize) q = q * lengths.asDiagonal();
    return toMatrix(q, function);
}

// One side of a matrix product: a matrix, or a vector read as one row (left)
// or one column (right). Null elements are read as 0 and marked absent.
struct ProductSide {
    ProductSide(const ConstantSP& v, bool left, const char* what) {
        if (!v || !(v->isMatrix() || v->isVector() || v->isPair()) || !isNumeric(*v) || v->getType() == DT_ANY ||
            isArrayType(v->getType()))
            fail("dot", std::string(what) + " must be a numeric vector or matrix.");
        const Vector& vec = static_cast<const Vector&>(*v);
        const INDEX n = vec.size();
        rows = v->isMatrix() ? vec.rows() : left ? 1 : n;
        cols = v->isMatrix() ? vec.columns() : left ? n : 1;
        nulls = n > 0 && vec.hasNull(0, n);
        if (!nulls && v->getType() == DT_DOUBLE && vec.getDataArray()) {
            data = static_cast<const double*>(vec.getDataArray());
            return;
        }
        copy.resize(static_cast<size_t>(n));
        for (INDEX start = 0; start < n; start += CHUNK) {
            const int len = static_cast<int>(std::min<INDEX>(CHUNK, n - start));
            if (!vec.getDouble(start, len, copy.data() + start))
                fail("dot", std::string(what) + " cannot be read as numbers.");
        }
        if (nulls) {
            present = MatrixXd(rows, cols);
            for (INDEX i = 0; i < n; ++i) {
                const bool here = copy[i] != NULL_DOUBLE;
                present.data()[i] = here ? 1.0 : 0.0;
                if (!here) copy[i] = 0.0;
            }
        }
        data = copy.data();
    }
    ConstMap map() const { return ConstMap(data, rows, cols); }
    INDEX rows = 0, cols = 0;
    bool nulls = false;
    const double* data = nullptr;
    std::vector<double> copy;
    MatrixXd present;  // 1 where the element is present; only when there are nulls
};

}  // namespace

// dot(X, Y) where X or Y is a matrix: the matrix product, as numpy `dot`. A
// matrix by a matrix gives a matrix, a matrix by a vector (read as a column)
// or a vector (read as a row) by a matrix gives a vector, all DOUBLE. Each
// element is, as `dot` of two vectors, the sum over the pairs where both
// values are present, and null where no pair is.
ConstantSP matrixDot(const ConstantSP& x, const ConstantSP& y) {
    const char* function = "dot";
    ProductSide a(x, true, "X"), b(y, false, "Y");
    if (a.cols != b.rows)
        fail(function, "the shapes do not align: X has " + std::to_string(a.cols) + " columns and Y has " +
                           std::to_string(b.rows) + " rows.");
    const INDEX m = a.rows, n = b.cols;
    double* out;
    VectorSP result;
    if (x->isMatrix() && y->isMatrix()) result = newMatrix(m, n, function, out);
    else result = doubleVector(x->isMatrix() ? m : n, out);
    if (m * n == 0) {
        result->setNullFlag(false);
        return result;
    }
    OutMap r(out, m, n);
    if (a.cols == 0) r.setZero();
    else tiledProduct(a.map(), b.map(), r);
    if (a.nulls || b.nulls || a.cols == 0) {
        // The number of pairs present in each element's sum.
        MatrixXd pairs;
        if (a.cols == 0) pairs = MatrixXd::Zero(m, n);
        else if (a.nulls && b.nulls) {
            pairs.resize(m, n);
            tiledProduct(a.present, b.present, pairs);
        }
        else if (a.nulls) pairs = a.present.rowwise().sum().replicate(1, n);
        else pairs = b.present.colwise().sum().replicate(m, 1);
        bool absent = false;
        for (INDEX k = 0; k < m * n; ++k) {
            if (pairs.data()[k] == 0) {
                out[k] = NULL_DOUBLE;
                absent = true;
            }
        }
        finishDoubles(*result);
        if (absent) result->setNullFlag(true);
        return result;
    }
    finishDoubles(*result);
    return result;
}

namespace {

const bool registeredLinalgShape = [] {
    const BuiltinEntry entries[] = {
        {"eye", &eyeBody, 1, 3},                  // as numpy `eye(N, M, k)`
        {"tril", &triangleBody<true>, 1, 2},      // as numpy `tril(X, k)`
        {"triu", &triangleBody<false>, 1, 2},     // as numpy `triu(X, k)`
        {"norm", &normBody, 1, 2},                // as numpy `linalg.norm(X, ord)`
        {"vectorNorm", &vectorNormBody, 1, 3},    // as numpy `linalg.vector_norm(X, ord, axis)`
        {"gram", &gramBody, 1, 1},                // as numpy `X.T @ X`
        {"gramSchmidt", &gramSchmidtBody, 1, 2},  // as the Q of numpy `linalg.qr(X)` with R's diagonal positive
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace linalg
}  // namespace lib
}  // namespace krv
