// Dense kernels of the linear-algebra built-ins in blocks: products tile by
// tile, LU, Cholesky and Householder QR panel by panel (each panel factored
// by Eigen's own kernel, the trailing update as a tiled product), solves a
// panel of right-hand sides at a time. The run's interrupt is checked
// between blocks; a block takes some tens of milliseconds at most.
#include "lib/script_lib_linalg.h"

namespace krv {
namespace lib {
namespace linalg {

namespace {

using Eigen::Index;

// Columns of a panel: as Eigen's blocked factorizations choose them (an
// eighth of the size, a multiple of 16, within [8, `most`]).
Index panelWidth(Index size, Index most) {
    Index width = size / 8;
    width = (width / 16) * 16;
    return std::min(std::max(width, Index(8)), most);
}

// Right-hand sides a solve takes at a time: some hundred million multiply-adds.
Index solvePanel(Index n) {
    const Index width = (Index(1) << 27) / std::max<Index>(n * n, 1);
    return std::min(std::max(width, Index(16)), std::max<Index>(n, 1));
}

}  // namespace

MatrixXd gramOf(const Eigen::Ref<const MatrixXd>& x) {
    MatrixXd g(x.cols(), x.cols());
    tiledProduct(x.transpose(), x, g, 1.0, false, true);
    g.triangularView<Eigen::StrictlyUpper>() = g.transpose();
    return g;
}

void blockedLu(Index rows, Index cols, double* data, Index stride, int* transpositions, int& swaps) {
    using Impl = Eigen::internal::partial_lu_impl<double, Eigen::ColMajor, int>;
    using Map = Eigen::Map<MatrixXd, 0, Eigen::OuterStride<>>;
    Map lu(data, rows, cols, Eigen::OuterStride<>(stride));
    const Index size = std::min(rows, cols);
    swaps = 0;
    if (size <= 16) {
        Impl::blocked_lu(rows, cols, data, stride, transpositions, swaps);
        return;
    }
    const Index width = panelWidth(size, 256);
    const BlockChecks checks;
    for (Index k = 0; k < size; k += width) {
        checks.check();
        const Index bs = std::min(size - k, width);
        const Index trows = rows - k - bs, tcols = cols - k - bs;
        // The panel [A11; A21], its rows swapped within it.
        int panelSwaps = 0;
        Impl::blocked_lu(trows + bs, bs, &lu.coeffRef(k, k), stride, transpositions + k, panelSwaps, 16);
        swaps += panelSwaps;
        for (Index i = k; i < k + bs; ++i) {
            const int pivot = (transpositions[i] += static_cast<int>(k));
            lu.block(0, 0, rows, k).row(i).swap(lu.block(0, 0, rows, k).row(pivot));
            if (tcols > 0) lu.block(0, k + bs, rows, tcols).row(i).swap(lu.block(0, k + bs, rows, tcols).row(pivot));
        }
        if (tcols > 0) {
            // A12 = A11^-1 A12, then A22 -= A21 A12.
            auto a12 = lu.block(k, k + bs, bs, tcols);
            for (Index j = 0; j < tcols; j += PRODUCT_TILE) {
                checks.check();
                lu.block(k, k, bs, bs).triangularView<Eigen::UnitLower>().solveInPlace(
                    a12.middleCols(j, std::min(PRODUCT_TILE, tcols - j)));
            }
            if (trows > 0)
                tiledProduct(lu.block(k + bs, k, trows, bs), a12, lu.block(k + bs, k + bs, trows, tcols), -1.0, true);
        }
    }
}

CheckedLu::CheckedLu(const ConstMap& a) {
    m_lu = a;
    const Index n = m_lu.rows();
    m_l1_norm = n > 0 ? m_lu.cwiseAbs().colwise().sum().maxCoeff() : 0.0;
    m_rowsTranspositions.resize(n);
    int swaps = 0;
    if (n > 0) blockedLu(n, n, m_lu.data(), n, &m_rowsTranspositions.coeffRef(0), swaps);
    m_det_p = swaps % 2 ? -1 : 1;
    m_p = m_rowsTranspositions;
    m_isInitialized = true;
}

void CheckedLu::solveInPanels(const ConstMap* b, OutMap x) const {
    const Index n = m_lu.rows(), cols = x.cols(), width = solvePanel(n);
    const BlockChecks checks;
    for (Index j = 0; j < cols; j += width) {
        checks.check();
        const Index w = std::min(width, cols - j);
        if (b) x.middleCols(j, w) = solve(b->middleCols(j, w));
        else x.middleCols(j, w) = solve(MatrixXd::Identity(n, n).middleCols(j, w));
    }
}

bool blockedCholesky(MatrixXd& a) {
    using Llt = Eigen::internal::llt_inplace<double, Eigen::Lower>;
    const Index size = a.rows();
    const Index width = panelWidth(size, 128);
    const BlockChecks checks;
    for (Index k = 0; k < size; k += width) {
        checks.check();
        const Index bs = std::min(width, size - k), rs = size - k - bs;
        auto a11 = a.block(k, k, bs, bs);
        if (Llt::unblocked(a11) >= 0) return false;
        if (rs > 0) {
            auto a21 = a.block(k + bs, k, rs, bs);
            for (Index i = 0; i < rs; i += PRODUCT_TILE) {
                checks.check();
                a11.adjoint().triangularView<Eigen::Upper>().solveInPlace<Eigen::OnTheRight>(
                    a21.middleRows(i, std::min(PRODUCT_TILE, rs - i)));
            }
            // A22 -= A21 A21' on and below the diagonal.
            tiledProduct(a21, a21.transpose(), a.block(k + bs, k + bs, rs, rs), -1.0, true, true);
        }
    }
    return true;
}

void blockedQr(MatrixXd& a, VectorXd& hCoeffs) {
    const Index rows = a.rows(), cols = a.cols(), size = std::min(rows, cols);
    hCoeffs.resize(size);
    VectorXd temp(cols);
    const Index width = 48;
    // The first panel's update of the trailing columns is a quarter of the
    // work of a matrix of some hundreds of columns: it is applied a tile of
    // a quarter of the columns at a time (32 to PRODUCT_TILE), so that a
    // stop lands soon in any build.
    const Index tile = std::clamp<Index>(cols / 4, 32, PRODUCT_TILE);
    Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> t(width, width);
    const BlockChecks checks;
    for (Index k = 0; k < size; k += width) {
        checks.check();
        const Index bs = std::min(size - k, width), tcols = cols - k - bs, brows = rows - k;
        auto panel = a.block(k, k, brows, bs);
        auto coeffs = hCoeffs.segment(k, bs);
        Eigen::internal::householder_qr_inplace_unblocked(panel, coeffs, temp.data());
        if (tcols == 0) continue;
        // The panel's reflectors H = I - V T V' applied to the trailing
        // columns as H' (as Eigen's apply_block_householder_on_the_left,
        // with T made once for all the tiles), a tile at a time.
        auto tf = t.topLeftCorner(bs, bs);
        Eigen::internal::make_block_householder_triangular_factor(tf, panel, coeffs);
        const Eigen::TriangularView<const decltype(panel), Eigen::UnitLower> v(panel);
        MatrixXd product;
        for (Index j = 0; j < tcols; j += tile) {
            checks.check();
            auto trailing = a.block(k, k + bs + j, brows, std::min(tile, tcols - j));
            product.noalias() = v.adjoint() * trailing;
            product = tf.triangularView<Eigen::Upper>().adjoint() * product;
            trailing.noalias() -= v * product;
        }
    }
}

void formQ(const MatrixXd& vectors, const VectorXd& hCoeffs, OutMap q, Index shift) {
    const Index m = q.rows(), cols = q.cols(), length = hCoeffs.size(), group = 48;
    q.setZero();
    for (Index i = 0; i < std::min(m, cols); ++i) q(i, i) = 1.0;
    // Q = H0 H1 ... applied to the identity's columns: the last group of
    // reflectors first, each group on a tile of columns at a time.
    const BlockChecks checks;
    for (Index end = length; end > 0; end -= group) {
        const Index k = std::max<Index>(0, end - group), bs = end - k;
        const auto block = vectors.block(k + shift, k, m - k - shift, bs);
        for (Index j = 0; j < cols; j += PRODUCT_TILE) {
            checks.check();
            auto tile = q.block(k + shift, j, m - k - shift, std::min(PRODUCT_TILE, cols - j));
            Eigen::internal::apply_block_householder_on_the_left(tile, block, hCoeffs.segment(k, bs), true);
        }
    }
}

}  // namespace linalg
}  // namespace lib
}  // namespace krv
