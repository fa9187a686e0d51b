// Shared helpers of the linear-algebra built-ins (script_lib_linalg*.cpp):
// numeric matrices read into Eigen without copying when they already are
// contiguous DOUBLE storage, and DOUBLE matrices and vectors written back.
#pragma once

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "krv/dictionary.h"
#include "krv/interrupt.h"
#include "krv/table.h"
#include "lib/script_lib_statistics.h"

namespace krv {
namespace lib {
namespace linalg {

using stat::fail;
using MatrixXd = Eigen::MatrixXd;
using VectorXd = Eigen::VectorXd;
using ConstMap = Eigen::Map<const MatrixXd>;
using OutMap = Eigen::Map<MatrixXd>;

inline bool isGiven(const std::vector<ConstantSP>& args, size_t at) {
    return args.size() > at && args[at] && !(args[at]->isScalar() && args[at]->getType() == DT_VOID);
}

// A numeric matrix (or vector, as one column) as a column-major block of
// doubles: the engine's own storage for a contiguous DOUBLE matrix, else one
// converted copy. Null elements are refused: no decomposition has a meaning
// for them.
class DenseMatrix {
public:
    DenseMatrix() = default;

    // `allowVector`: a vector is read as a matrix of one column.
    // `allowTable`: a table is read column by column (every column numeric).
    DenseMatrix(const ConstantSP& value, const char* function, bool allowVector = false, bool allowTable = false,
                const char* what = "matrix") {
        if (value && value->isTable() && allowTable) {
            readTable(static_cast<const Table&>(*value), function);
            return;
        }
        bool shapeOk = value && (value->isMatrix() || (allowVector && (value->isVector() || value->isPair())));
        if (!shapeOk || !isNumeric(*value) || value->getType() == DT_ANY || isArrayType(value->getType())) {
            std::string kinds = allowTable ? "a numeric matrix or a table of numeric columns"
                                : allowVector ? "a numeric vector or matrix"
                                              : "a numeric matrix";
            fail(function, std::string("the ") + what + " must be " + kinds + ".");
        }
        const Vector& v = static_cast<const Vector&>(*value);
        rows_ = value->isMatrix() ? v.rows() : v.size();
        cols_ = value->isMatrix() ? v.columns() : 1;
        const INDEX n = rows_ * cols_;
        if (n > 0 && v.hasNull(0, n)) fail(function, std::string("the ") + what + " must not contain null elements.");
        if (v.getType() == DT_DOUBLE && v.getDataArray()) {
            data_ = static_cast<const double*>(v.getDataArray());
            return;
        }
        copy_.resize(static_cast<size_t>(n));
        for (INDEX start = 0; start < n; start += CHUNK) {
            int len = static_cast<int>(std::min<INDEX>(CHUNK, n - start));
            if (!v.getDouble(start, len, copy_.data() + start))
                fail(function, std::string("the ") + what + " cannot be read as numbers.");
        }
        data_ = copy_.data();
    }

    INDEX rows() const { return rows_; }
    INDEX cols() const { return cols_; }
    const double* data() const { return data_; }
    ConstMap map() const { return ConstMap(data_, rows_, cols_); }
    bool isSquare() const { return rows_ == cols_; }
    std::vector<std::string>& columnNames() { return names_; }

private:
    void readTable(const Table& t, const char* function) {
        rows_ = t.rows();
        cols_ = t.columns();
        if (static_cast<long long>(rows_) * cols_ > MAX_VECTOR_SIZE) fail(function, "the table is too large.");
        copy_.resize(static_cast<size_t>(rows_) * cols_);
        for (INDEX c = 0; c < cols_; ++c) {
            checkInterrupt();  // a column of many rows at a time, into a copy of its own
            ConstantSP col = t.getColumn(c);
            names_.push_back(t.getColumnName(c));
            if (!isNumeric(*col) || isArrayType(col->getType()))
                fail(function, "the column \"" + t.getColumnName(c) + "\" is not numeric.");
            const Vector& v = static_cast<const Vector&>(*col);
            if (rows_ > 0 && v.hasNull(0, rows_))
                fail(function, "the column \"" + t.getColumnName(c) + "\" must not contain null elements.");
            double* out = copy_.data() + static_cast<size_t>(c) * rows_;
            for (INDEX start = 0; start < rows_; start += CHUNK) {
                int len = static_cast<int>(std::min<INDEX>(CHUNK, rows_ - start));
                if (!v.getDouble(start, len, out + start))
                    fail(function, "the column \"" + t.getColumnName(c) + "\" cannot be read as numbers.");
            }
        }
        data_ = copy_.data();
    }

    const double* data_ = nullptr;
    INDEX rows_ = 0, cols_ = 0;
    std::vector<double> copy_;
    std::vector<std::string> names_;
};

inline void requireSquare(const DenseMatrix& a, const char* function) {
    if (!a.isSquare()) fail(function, "the matrix must be square.");
}

// Non-finite results are the DOUBLE null, as everywhere in the engine.
inline void finishDoubles(Vector& v) {
    double* d = static_cast<double*>(v.getDataArray());
    const INDEX n = v.size();
    bool nulls = false;
    for (INDEX i = 0; i < n; ++i) {
        if (!std::isfinite(d[i])) {
            d[i] = NULL_DOUBLE;
            nulls = true;
        }
    }
    v.setNullFlag(nulls);
}

// A DOUBLE matrix of rows x cols whose storage the caller fills through `out`.
inline VectorSP newMatrix(long long rows, long long cols, const char* function, double*& out) {
    if (rows * cols > MAX_VECTOR_SIZE) fail(function, "the result is too large for a matrix.");
    VectorSP m = Util::createMatrix(DT_DOUBLE, static_cast<int>(cols), static_cast<int>(rows), static_cast<int>(cols));
    out = static_cast<double*>(m->getDataArray());
    return m;
}

// An engine DOUBLE matrix holding an Eigen expression.
template <class Expr>
ConstantSP toMatrix(const Expr& e, const char* function) {
    double* out;
    VectorSP m = newMatrix(e.rows(), e.cols(), function, out);
    if (e.size() > 0) OutMap(out, e.rows(), e.cols()) = e;
    finishDoubles(*m);
    return m;
}

// An engine DOUBLE vector holding an Eigen vector expression, evaluated
// once into it: reading a lazy product element by element would compute
// the whole product again for every element.
template <class Expr>
ConstantSP toVector(const Expr& e) {
    const Eigen::Index n = e.size();
    double* out;
    VectorSP v = doubleVector(static_cast<INDEX>(n), out);
    if (n > 0) {
        if constexpr (Expr::ColsAtCompileTime == 1) {
            Eigen::Map<VectorXd>(out, n) = e;
        } else if constexpr (Expr::RowsAtCompileTime == 1) {
            Eigen::Map<Eigen::RowVectorXd>(out, n) = e;
        } else {
            const typename Expr::PlainObject plain = e;
            for (Eigen::Index i = 0; i < n; ++i) out[i] = plain(i);
        }
    }
    finishDoubles(*v);
    return v;
}

inline ConstantSP tupleOf(std::initializer_list<ConstantSP> items) {
    VectorSP t = Util::createVector(DT_ANY, 0, static_cast<INDEX>(items.size()));
    for (const ConstantSP& x : items) t->append(x);
    return t;
}

inline ConstantSP doubleOrNull(double v) {
    return std::isfinite(v) ? ConstantSP(new Double(v)) : Util::createNullConstant(DT_DOUBLE);
}

// Data from which a fit reduces them to their triangular factor first
// (tallFactor) rather than decomposing all of them in one call: such a call
// takes seconds, and only the factor's blocks let an interrupted run stop.
// A decomposition's work grows as rows x columns^2, so the bound is on that
// work (TALL_WORK, that of TALL_ROWS rows of four columns), and on the rows
// whatever the columns: a fit of tens of columns is reduced from some
// thousands of rows on, not only from TALL_ROWS.
constexpr Eigen::Index TALL_ROWS = Eigen::Index(1) << 17;
constexpr double TALL_WORK = 16.0 * TALL_ROWS;
inline bool isTall(Eigen::Index rows, Eigen::Index cols) {
    const double work = static_cast<double>(rows) * static_cast<double>(cols) * static_cast<double>(cols);
    return rows >= 4 * cols && (rows >= TALL_ROWS || work >= TALL_WORK);
}

// The upper-triangular factor R of a matrix M of `rows` rows and `cols`
// columns (rows >= cols), as many rows as columns: M = QR with Q of
// orthonormal columns, so R'R = M'M. For M = [A | y] a least-squares
// problem over M is the same over R (the residual's norm in its last
// element); A's singular values and right singular vectors are those of R
// (of its top-left corner). `fill(from, count, out)` writes M's rows
// [from, from + count) into `out`, so M itself is never held: Householder QR
// of one block of rows after another, each stacked under the factor so far
// and factored panel by panel (blockedQr), the run's interrupt checked
// between blocks and panels (script_lib_linalg.cpp).
using RowBlockFill = std::function<void(Eigen::Index from, Eigen::Index count, Eigen::Ref<MatrixXd> out)>;
MatrixXd tallFactor(Eigen::Index rows, Eigen::Index cols, const RowBlockFill& fill);
// The factor of A, or of [A | y].
MatrixXd tallFactor(const MatrixXd& a, const VectorXd* y = nullptr);

// ---- Dense kernels in blocks (script_lib_linalg_blocked.cpp) ----
// A product, factorization or solve of matrices of some thousands of rows
// takes seconds in one call; here it is a loop of blocks of some tens of
// milliseconds at most (a tile of a product, a panel of a factorization),
// the run's interrupt checked between blocks. Each works on storage of its
// own, so a stop leaves the caller's values as they were.

// Rows and columns of a tile of a product: large enough that Eigen's
// product runs at its full speed, small enough that a tile of a product of
// thousands of rows takes milliseconds.
constexpr Eigen::Index PRODUCT_TILE = 256;

// out = alpha a b, or out += alpha a b with `accumulate`, one tile of out
// and of the inner dimension at a time; with `lowerOnly` only the tiles on
// and below the diagonal (for a symmetric result). `out` must not share
// storage with a or b.
template <class A, class B, class Out>
void tiledProduct(const A& a, const B& b, Out&& out, double alpha = 1.0, bool accumulate = false,
                  bool lowerOnly = false) {
    const Eigen::Index m = a.rows(), k = a.cols(), n = b.cols(), t = PRODUCT_TILE;
    const BlockChecks checks;
    for (Eigen::Index j = 0; j < n; j += t) {
        const Eigen::Index nj = std::min(t, n - j);
        for (Eigen::Index i = lowerOnly ? j : 0; i < m; i += t) {
            const Eigen::Index mi = std::min(t, m - i);
            auto o = out.block(i, j, mi, nj);
            if (!accumulate) o.setZero();
            for (Eigen::Index p = 0; p < k; p += t) {
                checks.check();
                const Eigen::Index kp = std::min(t, k - p);
                o.noalias() += alpha * (a.block(i, p, mi, kp) * b.block(p, j, kp, nj));
            }
        }
    }
}

// X'X of the columns of x, both triangles.
MatrixXd gramOf(const Eigen::Ref<const MatrixXd>& x);

// LU with partial pivoting of the `rows` x `cols` matrix at `data` (column
// major, `stride` apart) in place, panel by panel, as Eigen's blocked LU
// (the same pivots and factors); transpositions[i] is the row swapped with
// row i, `swaps` their number.
void blockedLu(Eigen::Index rows, Eigen::Index cols, double* data, Eigen::Index stride, int* transpositions,
               int& swaps);

// The LU factors of a square matrix computed in panels, with everything
// Eigen's PartialPivLU gives (solve, determinant, rcond).
class CheckedLu : public Eigen::PartialPivLU<MatrixXd> {
public:
    explicit CheckedLu(const ConstMap& a);
    // x = A^-1 b, a panel of b's columns at a time; b the identity when null.
    void solveInPanels(const ConstMap* b, OutMap x) const;
};

// The Cholesky factor L (lower) of the square matrix in `a`, in place
// panel by panel (the strictly upper part is left as it was); false when the
// matrix is not positive definite.
bool blockedCholesky(MatrixXd& a);

// Householder QR of `a` in place, as Eigen's HouseholderQR (its matrixQR()
// and hCoeffs()), panel by panel.
void blockedQr(MatrixXd& a, VectorXd& hCoeffs);
// q = Q's first q.cols() columns, Q = H0 H1 ... of the Householder
// reflectors stored below the diagonal of `vectors` (below the first
// subdiagonal with shift 1) with coefficients `hCoeffs`.
void formQ(const MatrixXd& vectors, const VectorXd& hCoeffs, OutMap q, Eigen::Index shift = 0);

// The real Schur form of a square matrix: T quasi upper triangular and Z
// orthogonal with A = Z T Z', as Eigen's RealSchur computes it (Hessenberg
// reduction a column at a time, then Francis double-shift QR steps a few at
// a time); false when the steps do not converge (script_lib_linalg_schur.cpp).
bool checkedRealSchur(const ConstMap& a, MatrixXd& t, MatrixXd& z);
// The eigenvectors (columns of v, not normalized) of A = Z T Z' with T
// upper triangular (all eigenvalues real).
void triangularEigenvectors(const MatrixXd& t, const MatrixXd& z, MatrixXd& v);
// The eigenvalues (ascending) and orthonormal eigenvectors of a symmetric
// matrix (its lower triangle read), as Eigen's SelfAdjointEigenSolver finds
// them; false when they do not converge.
bool checkedSymmetricEigen(const ConstMap& a, VectorXd& values, MatrixXd& vectors);
// The singular values of a matrix, descending; false when they do not converge.
bool checkedSingularValues(const ConstMap& a, VectorXd& values);
// The upper bidiagonal form of the tall (or square) b in place, as Eigen's
// UpperBidiagonalization leaves it (the reflectors' vectors below the
// diagonal and right of the superdiagonal, their coefficients on those),
// a panel of 32 columns at a time; its diagonal into d, its superdiagonal
// into e's first cols - 1 elements (script_lib_linalg_svd.cpp).
void checkedBidiagonal(MatrixXd& b, VectorXd& d, VectorXd& e);
// A = U diag(values) V' with values descending and nonnegative: U m x m and
// V n x n when `full`, else m x k and n x k (k = min(m, n)); false when the
// bidiagonal form's QR sweeps do not converge.
bool checkedSvd(const ConstMap& a, bool full, VectorXd& values, MatrixXd& u, MatrixXd& v);

}  // namespace linalg
}  // namespace lib
}  // namespace krv
