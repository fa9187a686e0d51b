// Linear-algebra built-ins: inverse, solve, det and the decompositions
// (cholesky, qr, svd, eig, lu, schur), through Eigen. Inputs are numeric
// matrices without nulls (integers are read as DOUBLE); results are DOUBLE
// matrices and vectors shaped as numpy.linalg and scipy.linalg give them.
//
// A matrix is singular for inverse and solve when LU meets an exactly zero
// pivot or its reciprocal condition number (1-norm estimate) is below the
// machine epsilon: past that point no digit of the result can be trusted,
// whatever the scale of the data.
#include <Eigen/Eigenvalues>
#include <limits>

#include "krv/interrupt.h"
#include "lib/script_lib_linalg.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace linalg {
namespace {

constexpr double EPS = std::numeric_limits<double>::epsilon();

// The LU factors of a square matrix, refused when the matrix is singular.
void requireInvertible(const CheckedLu& lu, const char* function) {
    const auto pivots = lu.matrixLU().diagonal().cwiseAbs();
    const double rcond = lu.rcond();
    if (pivots.minCoeff() == 0.0 || !(rcond >= EPS)) fail(function, "the matrix is singular.");
}

// inverse(X): as numpy `linalg.inv(X)`.
ConstantSP inverseBody(Heap*, std::vector<ConstantSP>& args) {
    const char* function = "inverse";
    DenseMatrix a(args[0], function);
    requireSquare(a, function);
    if (a.rows() == 0) return toMatrix(MatrixXd(0, 0), function);
    const CheckedLu lu(a.map());
    requireInvertible(lu, function);
    double* out;
    VectorSP m = newMatrix(a.rows(), a.cols(), function, out);
    lu.solveInPanels(nullptr, OutMap(out, a.rows(), a.cols()));
    finishDoubles(*m);
    return m;
}

// solve(A, B): X with A X = B, as numpy `linalg.solve(A, B)`; a vector B gives a vector.
ConstantSP solveBody(Heap*, std::vector<ConstantSP>& args) {
    const char* function = "solve";
    DenseMatrix a(args[0], function);
    requireSquare(a, function);
    DenseMatrix b(args[1], function, true, false, "right-hand side");
    if (b.rows() != a.rows())
        fail(function, "the right-hand side must have as many rows as the matrix (" + std::to_string(a.rows()) + ").");
    const bool vector = !args[1]->isMatrix();
    if (a.rows() == 0) return vector ? toVector(VectorXd(0)) : toMatrix(MatrixXd(0, b.cols()), function);
    const CheckedLu lu(a.map());
    requireInvertible(lu, function);
    if (vector) return toVector(lu.solve(b.map().col(0)).eval());
    double* out;
    VectorSP m = newMatrix(b.rows(), b.cols(), function, out);
    const ConstMap rhs = b.map();
    lu.solveInPanels(&rhs, OutMap(out, b.rows(), b.cols()));
    finishDoubles(*m);
    return m;
}

// det(X): as numpy `linalg.det(X)` (1 for an empty matrix).
ConstantSP detBody(Heap*, std::vector<ConstantSP>& args) {
    const char* function = "det";
    DenseMatrix a(args[0], function);
    requireSquare(a, function);
    if (a.rows() == 0) return new Double(1.0);
    return doubleOrNull(CheckedLu(a.map()).determinant());
}

// cholesky(X, [upper=false]): L with X = L L', as numpy `linalg.cholesky(X, upper=upper)`
// (the upper factor L' when upper is true). Only the lower triangle of X is read.
ConstantSP choleskyBody(Heap*, std::vector<ConstantSP>& args) {
    const char* function = "cholesky";
    DenseMatrix a(args[0], function);
    requireSquare(a, function);
    const bool upper = stat::boolArgument(args, 1, false, function, "upper flag");
    if (a.rows() == 0) return toMatrix(MatrixXd(0, 0), function);
    MatrixXd l = a.map();
    if (!blockedCholesky(l)) fail(function, "the matrix is not positive definite.");
    l.triangularView<Eigen::StrictlyUpper>().setZero();
    if (upper) return toMatrix(l.transpose(), function);
    return toMatrix(l, function);
}

// qr(X, [mode="reduced"]): as numpy `linalg.qr(X, mode)`: (Q, R) for "reduced"
// and "complete", R for "r", (h, tau) of the Householder reflectors for "raw".
ConstantSP qrBody(Heap*, std::vector<ConstantSP>& args) {
    const char* function = "qr";
    DenseMatrix a(args[0], function);
    const std::string mode = stat::stringArgument(args, 1, "reduced", function, "mode");
    if (mode != "reduced" && mode != "complete" && mode != "r" && mode != "raw")
        fail(function, "the mode must be \"reduced\", \"complete\", \"r\" or \"raw\".");
    const Eigen::Index m = a.rows(), n = a.cols(), k = std::min(m, n);
    const Eigen::Index qCols = mode == "complete" ? m : k;
    if (mode == "complete" && static_cast<long long>(m) * m > MAX_VECTOR_SIZE)
        fail(function, "the complete Q is too large for a matrix.");
    MatrixXd qr = a.map();
    VectorXd hCoeffs;
    blockedQr(qr, hCoeffs);
    if (mode == "raw") return tupleOf({toMatrix(qr.transpose(), function), toVector(hCoeffs)});
    MatrixXd r = MatrixXd::Zero(mode == "complete" ? m : k, n);
    r.topRows(k) = qr.topRows(k).triangularView<Eigen::Upper>();
    ConstantSP rOut = toMatrix(r, function);
    if (mode == "r") return rOut;
    double* out;
    VectorSP q = newMatrix(m, qCols, function, out);
    if (m * qCols > 0) formQ(qr, hCoeffs, OutMap(out, m, qCols));
    finishDoubles(*q);
    return tupleOf({q, rOut});
}

// svd(X, [fullMatrices=true], [computeUV=true]): as numpy `linalg.svd(X,
// full_matrices, compute_uv)`: (U, S, Vh) with X = U diag(S) Vh and S
// descending, or S alone.
ConstantSP svdBody(Heap*, std::vector<ConstantSP>& args) {
    const char* function = "svd";
    DenseMatrix a(args[0], function);
    const bool full = stat::boolArgument(args, 1, true, function, "fullMatrices flag");
    const bool uv = stat::boolArgument(args, 2, true, function, "computeUV flag");
    const Eigen::Index m = a.rows(), n = a.cols(), k = std::min(m, n);
    if (uv && full && std::max(static_cast<long long>(m) * m, static_cast<long long>(n) * n) > MAX_VECTOR_SIZE)
        fail(function, "the full U or Vh is too large for a matrix; pass fullMatrices=false.");
    if (k == 0) {
        ConstantSP s = toVector(VectorXd(0));
        if (!uv) return s;
        MatrixXd u = full ? MatrixXd::Identity(m, m) : MatrixXd(m, 0);
        MatrixXd vh = full ? MatrixXd::Identity(n, n) : MatrixXd(0, n);
        return tupleOf({toMatrix(u, function), s, toMatrix(vh, function)});
    }
    if (!uv) {
        VectorXd values;
        if (!checkedSingularValues(a.map(), values)) fail(function, "the singular values did not converge.");
        return toVector(values);
    }
    VectorXd values;
    MatrixXd u, v;
    if (!checkedSvd(a.map(), full, values, u, v)) fail(function, "the singular values did not converge.");
    ConstantSP s = toVector(values);
    return tupleOf({toMatrix(u, function), s, toMatrix(v.transpose(), function)});
}

// eig(X): a dictionary of "values" (a vector) and "vectors" (a matrix whose
// columns are the unit eigenvectors), as numpy `linalg.eig(X)`. A symmetric
// matrix gives its eigenvalues ascending with orthonormal vectors (as numpy
// `linalg.eigh`); a matrix with complex eigenvalues is refused, since the
// engine's matrices hold real numbers.
ConstantSP eigBody(Heap*, std::vector<ConstantSP>& args) {
    const char* function = "eig";
    DenseMatrix a(args[0], function);
    requireSquare(a, function);
    ConstantSP values, vectors;
    if (a.rows() == 0) {
        values = toVector(VectorXd(0));
        vectors = toMatrix(MatrixXd(0, 0), function);
    } else if (a.map() == a.map().transpose()) {
        VectorXd w;
        MatrixXd v;
        if (!checkedSymmetricEigen(a.map(), w, v)) fail(function, "the eigenvalues did not converge.");
        values = toVector(w);
        vectors = toMatrix(v, function);
    } else {
        // The eigenvalues are the diagonal of the real Schur form, all real
        // when it has no 2x2 block.
        MatrixXd t, z, v;
        if (!checkedRealSchur(a.map(), t, z)) fail(function, "the eigenvalues did not converge.");
        if (t.rows() > 1 && !(t.diagonal(-1).array() == 0.0).all())
            fail(function, "the matrix has complex eigenvalues, which a real matrix cannot hold.");
        values = toVector(t.diagonal());
        triangularEigenvectors(t, z, v);
        for (Eigen::Index j = 0; j < v.cols(); ++j) {
            double norm = v.col(j).norm();
            if (norm > 0) v.col(j) /= norm;
        }
        vectors = toMatrix(v, function);
    }
    DictionarySP d = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    d->set(new String("values"), values);
    d->set(new String("vectors"), vectors);
    return d;
}

// lu(X, [permuteL=false]): as scipy `linalg.lu(X, permute_l)`: (P, L, U) with
// X = P L U, L unit lower triangular (m x k) and U upper triangular (k x n),
// k = min(m, n); (P L, U) when permuteL is true. Partial pivoting picks the
// first largest element of each column, as LAPACK's getrf.
ConstantSP luBody(Heap*, std::vector<ConstantSP>& args) {
    const char* function = "lu";
    DenseMatrix a(args[0], function);
    const bool permuteL = stat::boolArgument(args, 1, false, function, "permuteL flag");
    const Eigen::Index m = a.rows(), n = a.cols(), k = std::min(m, n);
    if (static_cast<long long>(m) * m > MAX_VECTOR_SIZE) fail(function, "the permutation matrix is too large.");
    MatrixXd f = a.map();
    std::vector<int> transpositions(static_cast<size_t>(std::max<Eigen::Index>(k, 1)));
    int swaps = 0;
    if (k > 0) {
        // The square (or tall) left block is factored in place, blocked; the
        // columns right of it (a wide matrix) follow as U's rest = L^-1 P' X.
        blockedLu(m, k, f.data(), m, transpositions.data(), swaps);
        if (n > k) {
            for (Eigen::Index i = 0; i < k; ++i) f.rightCols(n - k).row(i).swap(f.rightCols(n - k).row(transpositions[i]));
            const BlockChecks checks;
            for (Eigen::Index j = k; j < n; j += PRODUCT_TILE) {
                checks.check();
                f.topLeftCorner(k, k).triangularView<Eigen::UnitLower>().solveInPlace(
                    f.middleCols(j, std::min(PRODUCT_TILE, n - j)));
            }
        }
    }
    // perm[i]: the row of X that became row i.
    std::vector<Eigen::Index> perm(static_cast<size_t>(m));
    for (Eigen::Index i = 0; i < m; ++i) perm[i] = i;
    for (Eigen::Index i = 0; i < k; ++i) std::swap(perm[i], perm[transpositions[i]]);
    MatrixXd l = MatrixXd::Zero(m, k);
    l.triangularView<Eigen::StrictlyLower>() = f.leftCols(k).triangularView<Eigen::StrictlyLower>();
    for (Eigen::Index i = 0; i < k; ++i) l(i, i) = 1.0;
    MatrixXd u = f.topRows(k).triangularView<Eigen::Upper>();
    if (permuteL) {
        MatrixXd pl(m, k);
        for (Eigen::Index i = 0; i < m; ++i) pl.row(perm[i]) = l.row(i);
        return tupleOf({toMatrix(pl, function), toMatrix(u, function)});
    }
    double* out;
    VectorSP p = newMatrix(m, m, function, out);
    std::fill(out, out + m * m, 0.0);
    for (Eigen::Index i = 0; i < m; ++i) out[perm[i] + i * m] = 1.0;  // P(perm[i], i) = 1
    p->setNullFlag(false);
    return tupleOf({p, toMatrix(l, function), toMatrix(u, function)});
}

// schur(X, [output="real"]): (T, Z) with X = Z T Z', Z orthogonal and T
// quasi upper triangular (1x1 and 2x2 blocks), as scipy `linalg.schur(X)`.
// With output "complex" T is upper triangular, as scipy `linalg.schur(X,
// output="complex")`: a matrix whose eigenvalues are all real has that form
// in real numbers (its real form has no 2x2 block), and is given it; one
// with complex eigenvalues is refused, since the engine's matrices hold real
// numbers.
ConstantSP schurBody(Heap*, std::vector<ConstantSP>& args) {
    const char* function = "schur";
    DenseMatrix a(args[0], function);
    requireSquare(a, function);
    const std::string output = stat::stringArgument(args, 1, "real", function, "output");
    if (output != "real" && output != "complex") fail(function, "the output must be \"real\" or \"complex\".");
    if (a.rows() == 0) return tupleOf({toMatrix(MatrixXd(0, 0), function), toMatrix(MatrixXd(0, 0), function)});
    MatrixXd t, z;
    if (!checkedRealSchur(a.map(), t, z)) fail(function, "the Schur decomposition did not converge.");
    if (output == "complex" && t.rows() > 1 && !(t.diagonal(-1).array() == 0.0).all())
        fail(function, "the matrix has complex eigenvalues, whose complex Schur form a real matrix cannot hold.");
    return tupleOf({toMatrix(t, function), toMatrix(z, function)});
}

const bool registeredLinalg = [] {
    const BuiltinEntry entries[] = {
        {"inverse", &inverseBody, 1, 1},    // as numpy `linalg.inv(X)`
        {"solve", &solveBody, 2, 2},        // as numpy `linalg.solve(A, B)`
        {"det", &detBody, 1, 1},            // as numpy `linalg.det(X)`
        {"cholesky", &choleskyBody, 1, 2},  // as numpy `linalg.cholesky(X, upper=False)`
        {"qr", &qrBody, 1, 2},              // as numpy `linalg.qr(X, mode="reduced")`
        {"svd", &svdBody, 1, 3},            // as numpy `linalg.svd(X, full_matrices, compute_uv)`
        {"eig", &eigBody, 1, 1},            // as numpy `linalg.eig(X)` (`linalg.eigh` for symmetric X)
        {"lu", &luBody, 1, 2},              // as scipy `linalg.lu(X, permute_l=False)`
        {"schur", &schurBody, 1, 2},        // as scipy `linalg.schur(X, output="real" or "complex")`
    };
    return registerBuiltins(entries);
}();

}  // namespace

MatrixXd tallFactor(Eigen::Index n, Eigen::Index cols, const RowBlockFill& fill) {
    // Rows a block: some 32k values (a quarter of a megabyte, in the core's
    // cache while its reflections pass over it; a third faster than blocks
    // of a million values for a fit of a few columns over 40k-320k rows),
    // at least 16 times the factor it is stacked under.
    const Eigen::Index block = std::max<Eigen::Index>(16 * cols, (Eigen::Index(1) << 15) / std::max<Eigen::Index>(cols, 1));
    MatrixXd r(0, cols);
    MatrixXd stack;
    VectorXd coeffs;
    const BlockChecks checks;
    for (Eigen::Index from = 0; from < n; from += block) {
        checks.check();
        const Eigen::Index rows = std::min(block, n - from);
        stack.resize(r.rows() + rows, cols);
        stack.topRows(r.rows()) = r;
        fill(from, rows, stack.bottomRows(rows));
        // In place, panel by panel: a block of a fit of hundreds of columns
        // (a long autoregression's lags) is a few blocks in all, each of
        // them most of a second in an optimized build.
        blockedQr(stack, coeffs);
        const Eigen::Index kept = std::min(stack.rows(), cols);
        r = stack.topRows(kept).triangularView<Eigen::Upper>();
    }
    return r;
}

MatrixXd tallFactor(const MatrixXd& a, const VectorXd* y) {
    return tallFactor(a.rows(), a.cols() + (y ? 1 : 0), [&](Eigen::Index from, Eigen::Index count, Eigen::Ref<MatrixXd> out) {
        out.leftCols(a.cols()) = a.middleRows(from, count);
        if (y) out.col(a.cols()) = y->segment(from, count);
    });
}

}  // namespace linalg
}  // namespace lib
}  // namespace krv
