// Eigenvalue decompositions in steps the run's interrupt is checked
// between. The real Schur form: the Hessenberg reduction one column at a
// time, its orthogonal factor in tiles, then Eigen's Francis double-shift QR
// iteration a few steps at a time, each call going on from the form the last
// one left; the eigenvectors of a triangular form one at a time. A
// symmetric matrix: the tridiagonal reduction one column at a time, then
// one implicit QR step of Eigen's at a time on the tridiagonal form.
// Singular values alone: the bidiagonal reduction a panel at a time, then
// the eigenvalues (+-s) of its Golub-Kahan tridiagonal form the same way
// (with the vectors: script_lib_linalg_svd.cpp).
#include <Eigen/Eigenvalues>
#include <Eigen/SVD>
#include <limits>

#include "lib/script_lib_linalg.h"

namespace krv {
namespace lib {
namespace linalg {

namespace {

using Eigen::Index;

// Francis steps a call takes. Eigen's iteration shifts exceptionally on the
// tenth step spent on one eigenvalue and keeps that shift to itself until
// the eigenvalue is found; a call of at most nine steps never shifts so,
// and so leaves a form the next call can go on from.
constexpr Index STEPS_A_CALL = 9;
// Calls in a row that find no eigenvalue before the rest is left to one
// call (with its exceptional shifts): matrices on which the plain shifts
// cycle, such as permutations.
constexpr int STALLED_CALLS = 3;

// Eigenvalues found so far: the zeros below the diagonal.
Index splits(const MatrixXd& t) {
    Index count = 0;
    for (Index i = 1; i < t.rows(); ++i) count += t(i, i - 1) == 0.0;
    return count;
}

// The eigenvalues of the symmetric tridiagonal matrix of diagonal `values`
// and subdiagonal `sub` into `values` (unordered), the rotations applied to
// the columns of the n x n `vectors` when given: implicit QR steps with
// Wilkinson shifts on the unreduced block at the end, a subdiagonal element
// taken as zero as Eigen's SelfAdjointEigenSolver takes it, and at most its
// 30 steps an eigenvalue; false past them.
bool tridiagonalEigen(VectorXd& values, VectorXd& sub, double* vectors) {
    const Index n = values.size();
    const double tiny = (std::numeric_limits<double>::min)(), inverseEps = 1.0 / std::numeric_limits<double>::epsilon();
    const Index most = 30 * n;
    Index end = n - 1, start = 0, steps = 0;
    const BlockChecks checks;
    while (end > 0) {
        checks.check();
        for (Index i = start; i < end; ++i) {
            if (std::abs(sub[i]) < tiny) {
                sub[i] = 0.0;
            } else {
                const double scaled = inverseEps * sub[i];
                if (scaled * scaled <= std::abs(values[i]) + std::abs(values[i + 1])) sub[i] = 0.0;
            }
        }
        while (end > 0 && sub[end - 1] == 0.0) --end;
        if (end <= 0) break;
        if (++steps > most) return false;
        start = end - 1;
        while (start > 0 && sub[start - 1] != 0.0) --start;
        Eigen::internal::tridiagonal_qr_step<Eigen::ColMajor>(values.data(), sub.data(), start, end, vectors, n);
    }
    return true;
}

}  // namespace

bool checkedRealSchur(const ConstMap& a, MatrixXd& t, MatrixXd& z) {
    const Index n = a.rows();
    const double scale = n > 0 ? a.cwiseAbs().maxCoeff() : 0.0;
    if (n < 2 || !(scale >= (std::numeric_limits<double>::min)()) || !std::isfinite(scale)) {
        // Eigen's own answer for a matrix too small to reduce, zero or not finite.
        Eigen::RealSchur<MatrixXd> rs(a);
        if (rs.info() != Eigen::Success) return false;
        t = rs.matrixT();
        z = rs.matrixU();
        return true;
    }
    // Hessenberg reduction of A / scale: reflector i zeroes column i below its subdiagonal.
    MatrixXd h = a / scale;
    VectorXd coeffs(n - 1), temp(n);
    const BlockChecks checks;
    for (Index i = 0; i < n - 1; ++i) {
        checks.check();
        const Index rest = n - i - 1;
        double beta;
        double tau;
        h.col(i).tail(rest).makeHouseholderInPlace(tau, beta);
        h(i + 1, i) = beta;
        coeffs(i) = tau;
        h.bottomRightCorner(rest, rest).applyHouseholderOnTheLeft(h.col(i).tail(rest - 1), tau, temp.data());
        h.rightCols(rest).applyHouseholderOnTheRight(h.col(i).tail(rest - 1), tau, temp.data());
    }
    MatrixXd q(n, n);
    formQ(h, coeffs, OutMap(q.data(), n, n), 1);
    if (n > 2) h.bottomLeftCorner(n - 2, n - 2).triangularView<Eigen::Lower>().setZero();

    // Francis steps, a few a call, each call on the form the last one left
    // (the first on H and Q). Eigen's own bound on the steps holds for all.
    Eigen::RealSchur<MatrixXd> rs(n);
    rs.setMaxIterations(STEPS_A_CALL);
    checks.check();
    rs.computeFromHessenberg(h, q, true);
    const Index most = Eigen::RealSchur<MatrixXd>::m_maxIterationsPerRow * n;
    Index steps = STEPS_A_CALL, found = splits(rs.matrixT());
    int stalled = 0;
    while (rs.info() != Eigen::Success) {
        checks.check();
        if (steps > most) return false;
        if (stalled >= STALLED_CALLS) rs.setMaxIterations(most - steps);
        rs.computeFromHessenberg(rs.matrixT(), rs.matrixU(), true);
        steps += stalled >= STALLED_CALLS ? most : STEPS_A_CALL;
        const Index now = splits(rs.matrixT());
        stalled = now > found ? 0 : stalled + 1;
        found = now;
    }
    t = rs.matrixT() * scale;
    z = rs.matrixU();
    return true;
}

void triangularEigenvectors(const MatrixXd& t, const MatrixXd& z, MatrixXd& v) {
    const Index n = t.rows();
    const double eps = std::numeric_limits<double>::epsilon();
    // x = the eigenvectors of T by back substitution, as Eigen's EigenSolver
    // finds them for real eigenvalues (a zero divisor taken as eps |T|, a
    // growing vector scaled down).
    double norm = 0;
    for (Index j = 0; j < n; ++j) norm += t.row(j).segment(j, n - j).cwiseAbs().sum();
    MatrixXd x = MatrixXd::Zero(n, n);
    const BlockChecks checks;
    for (Index k = n - 1; k >= 0; --k) {
        checks.check();
        const double p = t(k, k);
        x(k, k) = 1.0;
        for (Index i = k - 1; i >= 0; --i) {
            const double w = t(i, i) - p;
            const double r = t.row(i).segment(i + 1, k - i).dot(x.col(k).segment(i + 1, k - i));
            x(i, k) = w != 0.0 ? -r / w : -r / (eps * norm);
            const double size = std::abs(x(i, k));
            if ((eps * size) * size > 1.0) x.col(k).segment(i, k - i + 1) /= size;
        }
    }
    // Back to the eigenvectors of A = Z T Z'.
    v.resize(n, n);
    tiledProduct(z, x, v);
}

bool checkedSymmetricEigen(const ConstMap& a, VectorXd& values, MatrixXd& vectors) {
    const Index n = a.rows();
    MatrixXd m = a;
    double scale = n > 0 ? m.triangularView<Eigen::Lower>().toDenseMatrix().cwiseAbs().maxCoeff() : 0.0;
    if (scale == 0.0) scale = 1.0;
    m.triangularView<Eigen::Lower>() /= scale;
    const BlockChecks checks;
    // Tridiagonal reduction of the lower triangle, as Eigen's: reflector i
    // zeroes column i below its subdiagonal.
    VectorXd coeffs(std::max<Index>(n - 1, 0));
    for (Index i = 0; i + 1 < n; ++i) {
        checks.check();
        const Index rest = n - i - 1;
        double beta, tau;
        m.col(i).tail(rest).makeHouseholderInPlace(tau, beta);
        m(i + 1, i) = 1.0;
        coeffs.tail(rest).noalias() =
            m.bottomRightCorner(rest, rest).selfadjointView<Eigen::Lower>() * (tau * m.col(i).tail(rest));
        coeffs.tail(rest) += (tau * -0.5 * coeffs.tail(rest).dot(m.col(i).tail(rest))) * m.col(i).tail(rest);
        m.bottomRightCorner(rest, rest).selfadjointView<Eigen::Lower>().rankUpdate(m.col(i).tail(rest),
                                                                                  coeffs.tail(rest), -1.0);
        m(i + 1, i) = beta;
        coeffs(i) = tau;
    }
    values = m.diagonal();
    VectorXd sub = n > 1 ? VectorXd(m.diagonal(-1)) : VectorXd(0);
    vectors.resize(n, n);
    if (n > 1) formQ(m, coeffs, OutMap(vectors.data(), n, n), 1);
    else vectors.setIdentity();
    if (!tridiagonalEigen(values, sub, vectors.data())) return false;
    // Ascending, the vectors with their values.
    for (Index i = 0; i + 1 < n; ++i) {
        Index k;
        values.segment(i, n - i).minCoeff(&k);
        if (k > 0) {
            std::swap(values[i], values[k + i]);
            vectors.col(i).swap(vectors.col(k + i));
        }
    }
    values *= scale;
    return true;
}

bool checkedSingularValues(const ConstMap& a, VectorXd& values) {
    const Index k = std::min(a.rows(), a.cols());
    values.resize(k);
    if (k == 0) return true;
    // The bidiagonal form B of A (of A' when A is wide) scaled by its largest
    // element, as Eigen's UpperBidiagonalization computes it.
    double scale = a.cwiseAbs().maxCoeff();
    if (!std::isfinite(scale)) {
        // Eigen's answer for an infinite element, at once.
        values = Eigen::BDCSVD<MatrixXd>(a).singularValues();
        return true;
    }
    if (scale == 0.0) scale = 1.0;
    MatrixXd b = a.rows() >= a.cols() ? MatrixXd(a / scale) : MatrixXd(a.transpose() / scale);
    VectorXd d, e;  // B's diagonal and superdiagonal (k - 1 of it)
    checkedBidiagonal(b, d, e);
    // The Golub-Kahan form of B: zero diagonal, subdiagonal d0 e0 d1 e1 ...;
    // its eigenvalues are B's singular values and their negatives.
    VectorXd diagonal = VectorXd::Zero(2 * k), sub(2 * k - 1);
    for (Index i = 0; i < k; ++i) {
        sub(2 * i) = d(i);
        if (i + 1 < k) sub(2 * i + 1) = e(i);
    }
    if (!tridiagonalEigen(diagonal, sub, nullptr)) return false;
    std::sort(diagonal.data(), diagonal.data() + 2 * k, [](double p, double q) { return p > q; });
    for (Index i = 0; i < k; ++i) values(i) = std::abs(diagonal(i)) * scale;
    std::sort(values.data(), values.data() + k, [](double p, double q) { return p > q; });
    return true;
}

}  // namespace linalg
}  // namespace lib
}  // namespace krv
