// The singular value decomposition with its vectors in steps the run's
// interrupt is checked between: the bidiagonal reduction a panel at a time,
// U and V formed from its reflectors a tile at a time, then the bidiagonal
// form's SVD by implicit QR sweeps (Golub-Kahan steps with the shift of the
// trailing 2x2 block, Demmel-Kahan zero-shift steps when the shift would
// cost the small values their relative accuracy, as LAPACK's bdsqr), each
// sweep's rotations applied to U's and V's columns before the next check.
#include <Eigen/Jacobi>
#include <Eigen/SVD>
#include <limits>

#include "krv/worker_pool.h"
#include "lib/script_lib_linalg.h"

namespace krv {
namespace lib {
namespace linalg {

namespace {

using Eigen::Index;

constexpr double ROUNDOFF = std::numeric_limits<double>::epsilon() / 2;  // the unit roundoff, as LAPACK's
constexpr double SAFE_MIN = (std::numeric_limits<double>::min)();

// c, s, r with c f + s g = r and -s f + c g = 0 (c >= 0 when f != 0).
inline void rotation(double f, double g, double& c, double& s, double& r) {
    if (g == 0.0) {
        c = 1.0;
        s = 0.0;
        r = f;
    } else if (f == 0.0) {
        c = 0.0;
        s = std::copysign(1.0, g);
        r = std::abs(g);
    } else {
        const double h = std::hypot(f, g);
        r = std::copysign(h, f);
        c = std::abs(f) / h;
        s = g / r;
    }
}

// The smaller and the larger singular value of [f g; 0 h], without over-
// or underflow and to high relative accuracy.
void twoByTwoValues(double f, double g, double h, double& small, double& large) {
    const double fa = std::abs(f), ga = std::abs(g), ha = std::abs(h);
    const double fhmn = std::min(fa, ha), fhmx = std::max(fa, ha);
    if (fhmn == 0.0) {
        small = 0.0;
        large = fhmx == 0.0 ? ga : std::max(fhmx, ga) * std::sqrt(1.0 + std::pow(std::min(fhmx, ga) / std::max(fhmx, ga), 2));
        return;
    }
    if (ga < fhmx) {
        const double as = 1.0 + fhmn / fhmx, at = (fhmx - fhmn) / fhmx, au = (ga / fhmx) * (ga / fhmx);
        const double c = 2.0 / (std::sqrt(as * as + au) + std::sqrt(at * at + au));
        small = fhmn * c;
        large = fhmx / c;
        return;
    }
    const double au = fhmx / ga;
    if (au == 0.0) {
        small = (fhmn * fhmx) / ga;
        large = ga;
        return;
    }
    const double as = 1.0 + fhmn / fhmx, at = (fhmx - fhmn) / fhmx;
    const double c = 1.0 / (std::sqrt(1.0 + (as * au) * (as * au)) + std::sqrt(1.0 + (at * au) * (at * au)));
    small = 2.0 * (fhmn * c) * au;
    large = ga / (c + c);
}

// The rotations of QR sweeps on the columns of U and of V, kept until
// some sweeps' worth are there and then applied a strip of rows at a time:
// the strip stays in cache through all of them, where a sweep at a time
// would read the whole of U and V from memory for each. Rotation j of a
// sweep from column `from` takes columns from + j and from + j + 1 to
// [c x + s y, -s x + c y]; the sweep's rotations run forward or backward.
class RotationQueue {
public:
    explicit RotationQueue(Index size) : size_(size) {}
    // A sweep's rotations; c and s of U's and of V's.
    void add(Index from, Index count, bool backward, const double* uc, const double* us, const double* vc,
             const double* vs) {
        sweeps_.push_back({from, count, backward, uc_.size()});
        uc_.insert(uc_.end(), uc, uc + count);
        us_.insert(us_.end(), us, us + count);
        vc_.insert(vc_.end(), vc, vc + count);
        vs_.insert(vs_.end(), vs, vs + count);
        widest_ = std::max(widest_, count + 1);
    }
    bool full() const { return static_cast<Index>(uc_.size()) >= 16 * size_; }
    // Applies the rotations kept and forgets them: the strips of U's and
    // V's rows are independent, and go to the query workers when worth it.
    void apply(MatrixXd& u, MatrixXd& v) {
        // Rows a strip: its columns some hundred kilobytes.
        const Index strip = std::max<Index>(64, std::min<Index>(512, (Index(1) << 15) / std::max<Index>(widest_, 1)) / 8 * 8);
        const Index uStrips = (u.rows() + strip - 1) / strip, vStrips = (v.rows() + strip - 1) / strip;
        const auto run = [&](INDEX t) {
            const bool left = t < uStrips;
            MatrixXd& m = left ? u : v;
            const Index r = (left ? t : t - uStrips) * strip;
            applyToRows(m, r, std::min(strip, m.rows() - r), left ? uc_ : vc_, left ? us_ : vs_);
        };
        const double work = static_cast<double>(uc_.size()) * static_cast<double>(u.rows() + v.rows());
        if (pool::workerCount() > 1 && work >= 1e7) {
            pool::parallelFor(uStrips + vStrips, [&](INDEX t) {
                checkInterrupt();
                run(t);
            });
        } else {
            const BlockChecks checks;
            for (Index t = 0; t < uStrips + vStrips; ++t) {
                checks.check();
                run(t);
            }
        }
        sweeps_.clear();
        uc_.clear();
        us_.clear();
        vc_.clear();
        vs_.clear();
        widest_ = 0;
    }

private:
    struct Sweep {
        Index from, count;
        bool backward;
        size_t at;
    };
    // Every sweep kept, in turn, on rows [r, r + len) of m, eight rows at a
    // time held in registers: the column a rotation leaves to the next is
    // carried, not stored and read again.
    void applyToRows(MatrixXd& m, Index r, Index len, const std::vector<double>& cs, const std::vector<double>& ss) const {
        Index at = r;
        for (; at + 8 <= r + len; at += 8) applyToBlock<8>(m, at, cs, ss);
        for (; at < r + len; ++at) applyToBlock<1>(m, at, cs, ss);
    }
    template <int R>
    void applyToBlock(MatrixXd& m, Index r, const std::vector<double>& cs, const std::vector<double>& ss) const {
        using Rows = Eigen::Array<double, R, 1>;
        const Index stride = m.outerStride();
        double* base = m.data() + r;
        for (const Sweep& sw : sweeps_) {
            const double* c = cs.data() + sw.at;
            const double* s = ss.data() + sw.at;
            double* col = base + sw.from * stride;
            if (!sw.backward) {
                Rows x = Eigen::Map<const Rows>(col);
                for (Index j = 0; j < sw.count; ++j) {
                    const Rows y = Eigen::Map<const Rows>(col + (j + 1) * stride);
                    Eigen::Map<Rows>(col + j * stride) = c[j] * x + s[j] * y;
                    x = c[j] * y - s[j] * x;
                }
                Eigen::Map<Rows> last(col + sw.count * stride);
                last = x;
            } else {
                Rows y = Eigen::Map<const Rows>(col + sw.count * stride);
                for (Index j = sw.count - 1; j >= 0; --j) {
                    const Rows x = Eigen::Map<const Rows>(col + j * stride);
                    Eigen::Map<Rows>(col + (j + 1) * stride) = c[j] * y - s[j] * x;
                    y = c[j] * x + s[j] * y;
                }
                Eigen::Map<Rows> first(col);
                first = y;
            }
        }
    }

    Index size_, widest_ = 0;
    std::vector<Sweep> sweeps_;
    std::vector<double> uc_, us_, vc_, vs_;
};

// The SVD of the upper bidiagonal B (diagonal d, superdiagonal e) times
// the U and V it came from: on return d holds the singular values
// (descending, nonnegative), U <- U Ub and V <- V Vb with B = Ub S Vb'.
// False when the sweeps do not converge.
bool bidiagonalSvd(VectorXd& d, VectorXd& e, MatrixXd& u, MatrixXd& v) {
    const Index n = d.size();
    const BlockChecks checks;
    if (n > 1) {
        const double tol = std::max(10.0, std::min(100.0, std::pow(ROUNDOFF, -0.125))) * ROUNDOFF;
        double smax = d.cwiseAbs().maxCoeff();
        if (n > 1) smax = std::max(smax, e.head(n - 1).cwiseAbs().maxCoeff());
        // Threshold for a negligible element: relative to the smallest
        // singular value's estimate.
        double sminoa = std::abs(d[0]), mu = sminoa;
        for (Index i = 1; i < n && sminoa > 0.0; ++i) {
            mu = std::abs(d[i]) * (mu / (mu + std::abs(e[i - 1])));
            sminoa = std::min(sminoa, mu);
        }
        sminoa /= std::sqrt(static_cast<double>(n));
        const double maxIter = 6.0 * static_cast<double>(n) * static_cast<double>(n);
        const double thresh = std::max(tol * sminoa, maxIter * SAFE_MIN);
        std::vector<double> cr(n), sr(n), cl(n), sl(n);
        Index m = n - 1, oldll = -1, oldm = -1;
        double iter = 0.0;
        bool down = true;
        RotationQueue queue(n);
        while (m > 0) {
            checks.check();
            if (queue.full()) queue.apply(u, v);
            if (iter > maxIter) return false;
            // The unreduced block [ll, m] at the bottom.
            Index ll = m - 1;
            smax = std::abs(d[m]);
            for (; ll >= 0; --ll) {
                const double abss = std::abs(d[ll]), abse = std::abs(e[ll]);
                if (abse <= thresh) {
                    e[ll] = 0.0;
                    break;
                }
                smax = std::max({smax, abss, abse});
            }
            if (ll == m - 1) {
                --m;
                continue;
            }
            ++ll;
            if (ll == m - 1) {
                // A 2x2 block: its SVD at once.
                Eigen::Matrix2d block;
                block << d[ll], e[ll], 0.0, d[m];
                Eigen::JacobiRotation<double> left, right;
                Eigen::internal::real_2x2_jacobi_svd(block, 0, 1, &left, &right);
                block.applyOnTheLeft(0, 1, left);
                block.applyOnTheRight(0, 1, right);
                d[ll] = block(0, 0);
                d[m] = block(1, 1);
                e[ll] = 0.0;
                // Eigen's rotation (c, s) on the right of [x y] is [c x - s y, s x + c y].
                const double uc = left.c(), us = left.s(), vc = right.c(), vs = -right.s();
                queue.add(ll, 1, false, &uc, &us, &vc, &vs);
                m -= 2;
                continue;
            }
            // A new block is chased from its larger end.
            if (ll > oldm || m < oldll) down = std::abs(d[ll]) >= std::abs(d[m]);
            // Relative convergence tests.
            double sminl;
            bool split = false;
            if (down) {
                if (std::abs(e[m - 1]) <= tol * std::abs(d[m])) {
                    e[m - 1] = 0.0;
                    continue;
                }
                mu = std::abs(d[ll]);
                sminl = mu;
                for (Index i = ll; i < m; ++i) {
                    if (std::abs(e[i]) <= tol * mu) {
                        e[i] = 0.0;
                        split = true;
                        break;
                    }
                    mu = std::abs(d[i + 1]) * (mu / (mu + std::abs(e[i])));
                    sminl = std::min(sminl, mu);
                }
            } else {
                if (std::abs(e[ll]) <= tol * std::abs(d[ll])) {
                    e[ll] = 0.0;
                    continue;
                }
                mu = std::abs(d[m]);
                sminl = mu;
                for (Index i = m - 1; i >= ll; --i) {
                    if (std::abs(e[i]) <= tol * mu) {
                        e[i] = 0.0;
                        split = true;
                        break;
                    }
                    mu = std::abs(d[i]) * (mu / (mu + std::abs(e[i])));
                    sminl = std::min(sminl, mu);
                }
            }
            if (split) continue;
            oldll = ll;
            oldm = m;
            // The shift: the smaller singular value of the 2x2 block at the
            // far end, none when it is negligible against the near end.
            double shift = 0.0, r;
            if (static_cast<double>(n) * tol * (sminl / smax) > std::max(ROUNDOFF, 0.01 * tol)) {
                double sll;
                if (down) {
                    sll = std::abs(d[ll]);
                    twoByTwoValues(d[m - 1], e[m - 1], d[m], shift, r);
                } else {
                    sll = std::abs(d[m]);
                    twoByTwoValues(d[ll], e[ll], d[ll + 1], shift, r);
                }
                if (sll > 0.0 && (shift / sll) * (shift / sll) < ROUNDOFF) shift = 0.0;
            }
            iter += static_cast<double>(m - ll);
            const Index count = m - ll;
            double cs, sn, oldcs, oldsn, h, f, g, cosr, sinr, cosl, sinl;
            if (shift == 0.0) {
                if (down) {
                    cs = 1.0;
                    oldcs = 1.0;
                    oldsn = 0.0;
                    for (Index i = ll; i < m; ++i) {
                        rotation(d[i] * cs, e[i], cs, sn, r);
                        if (i > ll) e[i - 1] = oldsn * r;
                        rotation(oldcs * r, d[i + 1] * sn, oldcs, oldsn, d[i]);
                        cr[i - ll] = cs;
                        sr[i - ll] = sn;
                        cl[i - ll] = oldcs;
                        sl[i - ll] = oldsn;
                    }
                    h = d[m] * cs;
                    d[m] = h * oldcs;
                    e[m - 1] = h * oldsn;
                    queue.add(ll, count, false, cl.data(), sl.data(), cr.data(), sr.data());
                    if (std::abs(e[m - 1]) <= thresh) e[m - 1] = 0.0;
                } else {
                    cs = 1.0;
                    oldcs = 1.0;
                    oldsn = 0.0;
                    for (Index i = m; i > ll; --i) {
                        rotation(d[i] * cs, e[i - 1], cs, sn, r);
                        if (i < m) e[i] = oldsn * r;
                        rotation(oldcs * r, d[i - 1] * sn, oldcs, oldsn, d[i]);
                        cr[i - ll - 1] = cs;
                        sr[i - ll - 1] = -sn;
                        cl[i - ll - 1] = oldcs;
                        sl[i - ll - 1] = -oldsn;
                    }
                    h = d[ll] * cs;
                    d[ll] = h * oldcs;
                    e[ll] = h * oldsn;
                    queue.add(ll, count, true, cr.data(), sr.data(), cl.data(), sl.data());
                    if (std::abs(e[ll]) <= thresh) e[ll] = 0.0;
                }
            } else if (down) {
                f = (std::abs(d[ll]) - shift) * (std::copysign(1.0, d[ll]) + shift / d[ll]);
                g = e[ll];
                for (Index i = ll; i < m; ++i) {
                    rotation(f, g, cosr, sinr, r);
                    if (i > ll) e[i - 1] = r;
                    f = cosr * d[i] + sinr * e[i];
                    e[i] = cosr * e[i] - sinr * d[i];
                    g = sinr * d[i + 1];
                    d[i + 1] = cosr * d[i + 1];
                    rotation(f, g, cosl, sinl, r);
                    d[i] = r;
                    f = cosl * e[i] + sinl * d[i + 1];
                    d[i + 1] = cosl * d[i + 1] - sinl * e[i];
                    if (i < m - 1) {
                        g = sinl * e[i + 1];
                        e[i + 1] = cosl * e[i + 1];
                    }
                    cr[i - ll] = cosr;
                    sr[i - ll] = sinr;
                    cl[i - ll] = cosl;
                    sl[i - ll] = sinl;
                }
                e[m - 1] = f;
                queue.add(ll, count, false, cl.data(), sl.data(), cr.data(), sr.data());
                if (std::abs(e[m - 1]) <= thresh) e[m - 1] = 0.0;
            } else {
                f = (std::abs(d[m]) - shift) * (std::copysign(1.0, d[m]) + shift / d[m]);
                g = e[m - 1];
                for (Index i = m; i > ll; --i) {
                    rotation(f, g, cosr, sinr, r);
                    if (i < m) e[i] = r;
                    f = cosr * d[i] + sinr * e[i - 1];
                    e[i - 1] = cosr * e[i - 1] - sinr * d[i];
                    g = sinr * d[i - 1];
                    d[i - 1] = cosr * d[i - 1];
                    rotation(f, g, cosl, sinl, r);
                    d[i] = r;
                    f = cosl * e[i - 1] + sinl * d[i - 1];
                    d[i - 1] = cosl * d[i - 1] - sinl * e[i - 1];
                    if (i > ll + 1) {
                        g = sinl * e[i - 2];
                        e[i - 2] = cosl * e[i - 2];
                    }
                    cr[i - ll - 1] = cosr;
                    sr[i - ll - 1] = -sinr;
                    cl[i - ll - 1] = cosl;
                    sl[i - ll - 1] = -sinl;
                }
                e[ll] = f;
                if (std::abs(e[ll]) <= thresh) e[ll] = 0.0;
                queue.add(ll, count, true, cr.data(), sr.data(), cl.data(), sl.data());
            }
        }
        queue.apply(u, v);
    }
    // Nonnegative, descending, the vectors with their values.
    for (Index i = 0; i < n; ++i) {
        if (d[i] < 0.0) {
            d[i] = -d[i];
            v.col(i) *= -1.0;
        }
    }
    checks.check();
    for (Index i = 0; i + 1 < n; ++i) {
        Index k;
        d.segment(i, n - i).maxCoeff(&k);
        if (k > 0) {
            std::swap(d[i], d[i + k]);
            u.col(i).swap(u.col(i + k));
            v.col(i).swap(v.col(i + k));
        }
    }
    return true;
}

}  // namespace

void checkedBidiagonal(MatrixXd& b, VectorXd& d, VectorXd& e) {
    // A panel of `width` columns costs about 3 width / k of the reduction
    // with no check inside it (Eigen's helper): 32 columns from k = 1536,
    // fewer below, so that a stop lands within about a sixteenth of the
    // work in a small matrix too.
    const Index rows = b.rows(), cols = b.cols(), k = cols, width = std::clamp<Index>(k / 48, 8, 32);
    d = VectorXd::Zero(k);
    e = VectorXd::Zero(k);
    MatrixXd x(rows, width), y(cols, width);
    const BlockChecks checks;
    for (Index j = 0; j < k; j += width) {
        checks.check();
        const Index bs = std::min(k - j, width);
        auto rest = b.block(j, j, rows - j, cols - j);
        if (j + bs == cols || cols - j < 48) {
            Eigen::internal::upperbidiagonalization_inplace_unblocked(rest, d.data() + j, e.data() + j, x.data());
            break;
        }
        Eigen::internal::upperbidiagonalization_blocked_helper<decltype(rest)>(
            rest, d.data() + j, e.data() + j, bs, x.topLeftCorner(rows - j, bs), y.topLeftCorner(cols - j, bs));
    }
}

bool checkedSvd(const ConstMap& a, bool full, VectorXd& values, MatrixXd& u, MatrixXd& v) {
    const Index rows = a.rows(), cols = a.cols(), k = std::min(rows, cols);
    double scale = k > 0 ? a.cwiseAbs().maxCoeff() : 0.0;
    if (k == 0 || !std::isfinite(scale)) {
        // Eigen's answer for an empty matrix or one with an infinite element, at once.
        const unsigned options =
            full ? (Eigen::ComputeFullU | Eigen::ComputeFullV) : (Eigen::ComputeThinU | Eigen::ComputeThinV);
        Eigen::BDCSVD<MatrixXd> svd(a, options);
        values = svd.singularValues();
        u = svd.matrixU();
        v = svd.matrixV();
        return true;
    }
    if (scale == 0.0) scale = 1.0;
    // The SVD of A' when A is wide: A = V S U' from A' = U S V'.
    const bool wide = rows < cols;
    MatrixXd b = wide ? MatrixXd(a.transpose() / scale) : MatrixXd(a / scale);
    const Index m = b.rows(), n = b.cols();
    VectorXd d, e;
    checkedBidiagonal(b, d, e);
    // B = Qu' A Qv: Qu from the reflectors below the diagonal (their
    // coefficients on it), Qv from those right of the superdiagonal.
    MatrixXd qu(m, full ? m : n), qv(n, n);
    formQ(b, VectorXd(b.diagonal()), OutMap(qu.data(), qu.rows(), qu.cols()), 0);
    if (n > 1) {
        const MatrixXd bt = b.topRows(n).transpose();
        formQ(bt, VectorXd(b.diagonal(1)), OutMap(qv.data(), n, n), 1);
    } else {
        qv.setIdentity();
    }
    if (!bidiagonalSvd(d, e, qu, qv)) return false;
    values = d * scale;
    if (wide) {
        u = std::move(qv);
        v = std::move(qu);
    } else {
        u = std::move(qu);
        v = std::move(qv);
    }
    return true;
}

}  // namespace linalg
}  // namespace lib
}  // namespace krv
