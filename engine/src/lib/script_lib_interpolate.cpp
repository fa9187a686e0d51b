// Interpolation and polynomial built-ins: one-dimensional interpolation of
// sampled points at new abscissae, least-squares polynomial fits and their
// evaluation. Nulls in the new abscissae give nulls; points outside the
// sampled range give null rather than a guessed extrapolation.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "lib/script_lib.h"
#include "lib/script_lib_linalg.h"
#include "krv/interrupt.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

std::string lowerOf(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The sampled points (x, y) without nulls, sorted by x; duplicates of x are
// an error because the function they sample would not be one.
void samples(const ConstantSP& xs, const ConstantSP& ys, const char* fn, std::vector<double>& x,
             std::vector<double>& y) {
    Doubles dx(xs, fn, "X"), dy(ys, fn, "Y");
    if (dx.size() != dy.size()) throw RuntimeException(std::string(fn) + ": X and Y must have the same length.");
    std::vector<INDEX> idx;
    idx.reserve(static_cast<size_t>(dx.size()));
    for (INDEX i = 0; i < dx.size(); ++i)
        if (dx[i] != NULL_DOUBLE && dy[i] != NULL_DOUBLE) idx.push_back(i);
    std::stable_sort(idx.begin(), idx.end(), [&](INDEX a, INDEX b) { return dx[a] < dx[b]; });
    x.resize(idx.size());
    y.resize(idx.size());
    for (size_t k = 0; k < idx.size(); ++k) {
        x[k] = dx[idx[k]];
        y[k] = dy[idx[k]];
        if (k > 0 && x[k] == x[k - 1]) throw RuntimeException(std::string(fn) + ": X must not repeat a value.");
    }
}

enum class Kind { Linear, Nearest, Zero, Previous, Next, Spline };

// Solves the B-spline interpolation of degree k with scipy's knot choice
// (make_interp_spline / interp1d: not-a-knot for odd k, mid-points for even).
struct BSpline {
    std::vector<double> t, c;
    int k = 0;

    // The k+1 non-zero basis values at x in span [t[i], t[i+1]) (de Boor).
    void basis(double x, int i, double* b) const {
        double left[8], right[8];
        b[0] = 1.0;
        for (int j = 1; j <= k; ++j) {
            left[j] = x - t[i + 1 - j];
            right[j] = t[i + j] - x;
            double saved = 0.0;
            for (int r = 0; r < j; ++r) {
                const double temp = b[r] / (right[r + 1] + left[j - r]);
                b[r] = saved + right[r + 1] * temp;
                saved = left[j - r] * temp;
            }
            b[j] = saved;
        }
    }
    int span(double x) const {
        const int n = static_cast<int>(c.size());
        auto it = std::upper_bound(t.begin() + k, t.begin() + n, x);
        int i = static_cast<int>(it - t.begin()) - 1;
        return std::min(std::max(i, k), n - 1);
    }
    double operator()(double x) const { return at(x, span(x)); }
    // The spline at x, whose span (as span(x) gives it) is i.
    double at(double x, int i) const {
        double b[8];
        double s = 0.0;
        basis(x, i, b);
        for (int j = 0; j <= k; ++j) s += c[i - k + j] * b[j];
        return s;
    }
};

// BSpline::span for many points in any order: the knots' interval cut into
// as many buckets of one width as there are coefficients, each knowing the
// range of knots its points can fall among, so that a point's search runs
// over a few neighbouring knots rather than all of them (points in random
// order made the whole search a miss of the cache per step).
class SpanIndex {
public:
    explicit SpanIndex(const BSpline& sp) : sp_(sp) {
        const int n = static_cast<int>(sp.c.size());
        lo_ = sp.t[sp.k];
        const double hi = sp.t[n];
        buckets_ = std::max(1, n);
        width_ = (hi - lo_) / buckets_;
        if (!(width_ > 0) || !std::isfinite(width_)) return;
        edges_.resize(static_cast<size_t>(buckets_) + 1);
        first_.resize(static_cast<size_t>(buckets_) + 1);
        for (int b = 0; b <= buckets_; ++b) {
            edges_[b] = lo_ + width_ * b;
            first_[b] = static_cast<int>(std::upper_bound(sp.t.begin() + sp.k, sp.t.begin() + n, edges_[b]) - sp.t.begin());
        }
    }
    int span(double x) const {
        if (edges_.empty() || !(x >= edges_[0]) || !(x < edges_[buckets_])) return sp_.span(x);
        int b = std::min(buckets_ - 1, std::max(0, static_cast<int>((x - lo_) / width_)));
        while (b > 0 && x < edges_[b]) --b;
        while (b < buckets_ - 1 && x >= edges_[b + 1]) ++b;
        // Every knot before first_[b] is at most edges_[b] <= x; every one
        // from first_[b + 1] on is past edges_[b + 1] > x.
        const int n = static_cast<int>(sp_.c.size());
        const auto from = sp_.t.begin() + first_[b], to = sp_.t.begin() + first_[b + 1];
        const int i = static_cast<int>(std::upper_bound(from, to, x) - sp_.t.begin()) - 1;
        return std::min(std::max(i, sp_.k), n - 1);
    }
    int buckets() const { return edges_.empty() ? 1 : buckets_; }
    // The bucket span(x) starts its search from (0 before the interval and
    // for NaN, the last one past it): points taken in the order of their
    // buckets read the knots and coefficients forward.
    int bucket(double x) const {
        if (edges_.empty() || !(x >= edges_[0])) return 0;
        if (!(x < edges_[buckets_])) return buckets_ - 1;
        return std::min(buckets_ - 1, std::max(0, static_cast<int>((x - lo_) / width_)));
    }

private:
    const BSpline& sp_;
    double lo_ = 0, width_ = 0;
    int buckets_ = 1;
    std::vector<double> edges_;
    std::vector<int> first_;
};

// Where splev puts its points in the order of the knots first: past this
// many coefficients (the knots, coefficients and buckets of fewer stay in a
// core's cache), for at least this many points, this many at a time.
constexpr INDEX SCATTER_MIN_COEFFICIENTS = 1 << 14;
constexpr INDEX SCATTER_MIN_POINTS = 1 << 12;
constexpr INDEX SCATTER_CHUNK = 1 << 22;

// A point of splev: where to evaluate, its place in its chunk, its bucket.
struct Query {
    double v;
    uint32_t at;
    uint32_t key;
};

// Stable sort of q by key (at most maxKey): least significant digit first,
// 11 bits a pass, each pass a read and a write of q in order.
void sortByKey(std::vector<Query>& q, std::vector<Query>& spare, uint32_t maxKey, const BlockChecks& checks) {
    constexpr int BITS = 11;
    constexpr uint32_t DIGITS = 1u << BITS;
    spare.resize(q.size());
    std::vector<size_t> start(DIGITS);
    for (int shift = 0; shift < 32 && (maxKey >> shift) != 0; shift += BITS) {
        std::fill(start.begin(), start.end(), 0);
        for (size_t j = 0; j < q.size(); ++j) {
            if (j % INTERRUPT_BLOCK == 0) checks.check();
            ++start[(q[j].key >> shift) & (DIGITS - 1)];
        }
        size_t sum = 0;
        for (size_t& s : start) {
            const size_t c = s;
            s = sum;
            sum += c;
        }
        for (size_t j = 0; j < q.size(); ++j) {
            if (j % INTERRUPT_BLOCK == 0) checks.check();
            spare[start[(q[j].key >> shift) & (DIGITS - 1)]++] = q[j];
        }
        q.swap(spare);
    }
}

BSpline interpolatingSpline(const std::vector<double>& x, const std::vector<double>& y, int k, const char* fn) {
    const int n = static_cast<int>(x.size());
    if (n < k + 1) throw RuntimeException(std::string(fn) + ": at least " + std::to_string(k + 1) + " points are needed.");
    BSpline s;
    s.k = k;
    if (k % 2 == 1) {
        s.t.assign(k + 1, x.front());
        for (int i = (k - 1) / 2 + 1; i < n - (k - 1) / 2 - 1; ++i) s.t.push_back(x[i]);
        s.t.insert(s.t.end(), k + 1, x.back());
    } else {
        s.t.assign(k + 1, x.front());
        for (int i = k / 2; i < n - k / 2 - 1; ++i) s.t.push_back(0.5 * (x[i] + x[i + 1]));
        s.t.insert(s.t.end(), k + 1, x.back());
    }
    // The collocation matrix is banded: row r holds the k+1 basis values of
    // x[r]'s span, near the diagonal. It is solved as a band (kl columns
    // below the diagonal, ku above, kl more for the fill-in of the row
    // swaps) by Gaussian elimination with partial pivoting: the pivots of a
    // dense LU's, in O(n k^2).
    s.c.assign(n, 0.0);  // span() reads the number of coefficients
    std::vector<int> spans(static_cast<size_t>(n));
    int kl = 0, ku = 0;
    for (int r = 0; r < n; ++r) {
        spans[static_cast<size_t>(r)] = s.span(x[r]);
        kl = std::max(kl, r - (spans[static_cast<size_t>(r)] - k));
        ku = std::max(ku, spans[static_cast<size_t>(r)] - r);
    }
    const int width = 2 * kl + ku + 1;
    std::vector<double> band(static_cast<size_t>(n) * static_cast<size_t>(width), 0.0);
    auto at = [&](int r, int col) -> double& {
        return band[static_cast<size_t>(r) * static_cast<size_t>(width) + static_cast<size_t>(col - r + kl)];
    };
    std::vector<double> rhs(y);
    double b[8];
    for (int r = 0; r < n; ++r) {
        const int i = spans[static_cast<size_t>(r)];
        s.basis(x[r], i, b);
        for (int j = 0; j <= k; ++j) at(r, i - k + j) = b[j];
    }
    const BlockChecks checks;
    for (int j = 0; j < n; ++j) {
        if (j % 4096 == 0) checks.check();
        const int last = std::min(n - 1, j + kl), right = std::min(n - 1, j + kl + ku);
        int pivot = j;
        for (int r = j + 1; r <= last; ++r)
            if (std::fabs(at(r, j)) > std::fabs(at(pivot, j))) pivot = r;
        if (pivot != j) {
            for (int col = j; col <= right; ++col) std::swap(at(j, col), at(pivot, col));
            std::swap(rhs[static_cast<size_t>(j)], rhs[static_cast<size_t>(pivot)]);
        }
        const double d = at(j, j);
        for (int r = j + 1; r <= last; ++r) {
            const double f = at(r, j) / d;
            if (f == 0) continue;
            at(r, j) = 0;
            for (int col = j + 1; col <= right; ++col) at(r, col) -= f * at(j, col);
            rhs[static_cast<size_t>(r)] -= f * rhs[static_cast<size_t>(j)];
        }
    }
    for (int j = n - 1; j >= 0; --j) {
        double v = rhs[static_cast<size_t>(j)];
        const int right = std::min(n - 1, j + kl + ku);
        for (int col = j + 1; col <= right; ++col) v -= at(j, col) * s.c[static_cast<size_t>(col)];
        s.c[static_cast<size_t>(j)] = v / at(j, j);
    }
    return s;
}

// interpolate(X, Y, newX, [method='linear']): the values at newX of the
// function sampled at (X, Y), as scipy `interp1d(X, Y, kind=method,
// bounds_error=False)(newX)`; outside [min(X), max(X)] the result is null.
ConstantSP interpolateBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "interpolate";
    std::vector<double> x, y;
    samples(args[0], args[1], fn, x, y);
    std::string method = "linear";
    if (args.size() > 3 && args[3]->getType() != DT_VOID) {
        if (args[3]->getType() != DT_STRING || !args[3]->isScalar())
            throw RuntimeException("interpolate: the method must be a string.");
        method = lowerOf(args[3]->getString());
    }
    Kind kind;
    int degree = 0;
    if (method == "linear" || method == "slinear") kind = Kind::Linear;
    else if (method == "nearest") kind = Kind::Nearest;
    else if (method == "zero") kind = Kind::Zero;
    else if (method == "previous") kind = Kind::Previous;
    else if (method == "next") kind = Kind::Next;
    else if (method == "quadratic") kind = Kind::Spline, degree = 2;
    else if (method == "cubic") kind = Kind::Spline, degree = 3;
    else
        throw RuntimeException(
            "interpolate: the method must be linear, nearest, zero, slinear, quadratic, cubic, previous or next.");
    if (x.empty()) throw RuntimeException("interpolate: X and Y need at least one non-null point.");
    if (x.size() < 2 && kind != Kind::Nearest && kind != Kind::Previous && kind != Kind::Next)
        throw RuntimeException("interpolate: at least 2 points are needed.");
    BSpline spline;
    if (kind == Kind::Spline) spline = interpolatingSpline(x, y, degree, fn);
    Doubles nx(args[2], fn, "newX");
    double* out;
    const INDEX m = nx.size();
    VectorSP result = doubleVector(m, out);
    const double lo = x.front(), hi = x.back();
    const INDEX n = static_cast<INDEX>(x.size());
    const BlockChecks checks;
    for (INDEX i = 0; i < m; ++i) {
        if (i % INTERRUPT_BLOCK == 0) checks.check();
        const double v = nx[i];
        if (v == NULL_DOUBLE || std::isnan(v) || v < lo || v > hi) {
            out[i] = NULL_DOUBLE;
            continue;
        }
        // j: first sample with x[j] >= v (1..n-1 for interior points)
        INDEX j = static_cast<INDEX>(std::lower_bound(x.begin(), x.end(), v) - x.begin());
        double r;
        switch (kind) {
            case Kind::Linear: {
                if (j == 0) j = 1;
                const double x0 = x[j - 1], x1 = x[j];
                r = y[j - 1] + (y[j] - y[j - 1]) * ((v - x0) / (x1 - x0));
                break;
            }
            case Kind::Nearest: {
                // half-way points round down, as interp1d
                if (x[j] == v || j == 0) r = y[j];
                else r = (v - x[j - 1] <= x[j] - v) ? y[j - 1] : y[j];
                break;
            }
            case Kind::Zero:  // a spline of degree 0: the previous sample's value
            case Kind::Previous:
                r = (j < n && x[j] == v) ? y[j] : y[j - 1];
                break;
            case Kind::Next:
                r = y[j];
                break;
            default:
                r = spline(v);
        }
        out[i] = std::isfinite(r) ? r : NULL_DOUBLE;
    }
    if (args[2]->isScalar()) return new Double(out[0]);
    return result;
}

// The coefficients of a polynomial, highest power first, as a vector of doubles.
std::vector<double> coefficients(const ConstantSP& v, const char* fn) {
    Doubles d(v, fn, "coefficients");
    std::vector<double> c(d.data(), d.data() + d.size());
    for (double e : c)
        if (e == NULL_DOUBLE) throw RuntimeException(std::string(fn) + ": the coefficients must not be null.");
    if (c.empty()) throw RuntimeException(std::string(fn) + ": the coefficients must not be empty.");
    return c;
}

// Horner's rule over every element of x (nulls stay null).
ConstantSP evaluate(const std::vector<double>& c, const ConstantSP& xs, const char* fn) {
    Doubles x(xs, fn, "X");
    double* out;
    VectorSP result = doubleVector(x.size(), out);
    const size_t deg = c.size();
    // Every element takes a step per coefficient, of which there may be
    // many: blocks of about INTERRUPT_BLOCK steps.
    const INDEX block = std::max<INDEX>(1, INTERRUPT_BLOCK / static_cast<INDEX>(deg));
    const double* px = x.data();
    const double* pc = c.data();
    const BlockChecks checks;
    for (INDEX from = 0, to = 0; from < x.size(); from = to) {
        to = checks.blockEnd(from, x.size(), block);
        for (INDEX i = from; i < to; ++i) {
            const double v = px[i];
            double s = pc[0];
            for (size_t k = 1; k < deg; ++k) s = s * v + pc[k];
            out[i] = v == NULL_DOUBLE || !std::isfinite(s) ? NULL_DOUBLE : s;
        }
    }
    if (xs->isScalar()) return new Double(out[0]);
    return result;
}

// polynomial(X, coeffs): the polynomial with coefficients coeffs (highest
// power first) at every element of X, as numpy `polyval(coeffs, X)`.
ConstantSP polynomialBody(Heap*, std::vector<ConstantSP>& args) {
    return evaluate(coefficients(args[1], "polynomial"), args[0], "polynomial");
}

// polyPredict(model, X): the fitted polynomial of polyFit at X.
ConstantSP polyPredictBody(Heap*, std::vector<ConstantSP>& args) {
    return evaluate(coefficients(args[0], "polyPredict"), args[1], "polyPredict");
}

// polyFit(X, Y, n): least-squares coefficients of the degree-n polynomial
// through (X, Y), highest power first, as numpy `polyfit(X, Y, n)`; pairs
// with a null are left out.
ConstantSP polyFitBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "polyFit";
    Doubles dx(args[0], fn, "X"), dy(args[1], fn, "Y");
    if (dx.size() != dy.size()) throw RuntimeException("polyFit: X and Y must have the same length.");
    if (!args[2]->isScalar() || args[2]->getCategory() != INTEGRAL || args[2]->isNull() || args[2]->getLong() < 0 ||
        args[2]->getLong() > 64)
        throw RuntimeException("polyFit: the degree must be an integer from 0 to 64.");
    const int deg = static_cast<int>(args[2]->getLong());
    std::vector<double> x, y;
    for (INDEX i = 0; i < dx.size(); ++i)
        if (dx[i] != NULL_DOUBLE && dy[i] != NULL_DOUBLE) x.push_back(dx[i]), y.push_back(dy[i]);
    const int m = static_cast<int>(x.size());
    if (m < deg + 1) throw RuntimeException("polyFit: fewer non-null points than the degree plus one.");
    const int p = deg + 1;
    if (linalg::isTall(m, p)) {
        // Many points: the same problem over the triangular factor of the
        // scaled rows [V | y], made a block of rows at a time (a
        // decomposition of all of them in one call takes seconds unchecked).
        auto powers = [&](int i, double* row) {
            double v = 1.0;
            for (int k = deg; k >= 0; --k) row[k] = v, v *= x[i];
        };
        Eigen::VectorXd scale = Eigen::VectorXd::Zero(p);
        std::vector<double> row(static_cast<size_t>(p));
        const BlockChecks checks;
        for (int i = 0; i < m; ++i) {
            if (i % INTERRUPT_BLOCK == 0) checks.check();
            powers(i, row.data());
            for (int k = 0; k < p; ++k) scale(k) += row[k] * row[k];
        }
        for (int k = 0; k < p; ++k) scale(k) = scale(k) == 0 ? 1 : std::sqrt(scale(k));
        const Eigen::MatrixXd factor = linalg::tallFactor(m, p + 1, [&](Eigen::Index from, Eigen::Index count,
                                                                        Eigen::Ref<Eigen::MatrixXd> out) {
            for (Eigen::Index r = 0; r < count; ++r) {
                const int i = static_cast<int>(from + r);
                powers(i, row.data());
                for (int k = 0; k < p; ++k) out(r, k) = row[k] / scale(k);
                out(r, p) = y[i];
            }
        });
        Eigen::VectorXd c = factor.topLeftCorner(p, p)
                                .completeOrthogonalDecomposition()
                                .solve(Eigen::VectorXd(factor.col(p).head(p)))
                                .cwiseQuotient(scale);
        double* out;
        VectorSP result = doubleVector(p, out);
        for (int k = 0; k < p; ++k) out[k] = std::isfinite(c(k)) ? c(k) : NULL_DOUBLE;
        return result;
    }
    // Vandermonde rows, columns scaled to unit norm as numpy does for conditioning.
    Eigen::MatrixXd a(m, deg + 1);
    Eigen::VectorXd b(m);
    for (int i = 0; i < m; ++i) {
        double p = 1.0;
        for (int k = deg; k >= 0; --k) a(i, k) = p, p *= x[i];
        b(i) = y[i];
    }
    Eigen::VectorXd scale = a.colwise().norm().transpose();
    for (int k = 0; k <= deg; ++k)
        if (scale(k) == 0) scale(k) = 1;
    a = a * scale.cwiseInverse().asDiagonal();
    Eigen::VectorXd c = a.completeOrthogonalDecomposition().solve(b).cwiseQuotient(scale);
    double* out;
    VectorSP result = doubleVector(deg + 1, out);
    for (int k = 0; k <= deg; ++k) out[k] = std::isfinite(c(k)) ? c(k) : NULL_DOUBLE;
    return result;
}

// splrep(X, Y, [k=3]): the interpolating B-spline of degree k (1..5) through
// (X, Y) as a tuple (t, c, k), as scipy's FITPACK `splrep(X, Y, k=k, s=0)`:
// the same knots, c padded with k+1 zeros to the length of t.
ConstantSP splrepBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "splrep";
    long long k = 3;
    if (args.size() > 2 && args[2]->getType() != DT_VOID) {
        if (!args[2]->isScalar() || args[2]->getCategory() != INTEGRAL || args[2]->getLong() < 1 ||
            args[2]->getLong() > 5)
            throw RuntimeException("splrep: k must be an integer from 1 to 5.");
        k = args[2]->getLong();
    }
    Doubles dx(args[0], fn, "X"), dy(args[1], fn, "Y");
    if (dx.size() != dy.size()) throw RuntimeException("splrep: X and Y must have the same length.");
    std::vector<double> x(dx.data(), dx.data() + dx.size()), y(dy.data(), dy.data() + dy.size());
    for (size_t i = 0; i < x.size(); ++i) {
        if (x[i] == NULL_DOUBLE || y[i] == NULL_DOUBLE) throw RuntimeException("splrep: X and Y must not hold nulls.");
        if (i > 0 && !(x[i] > x[i - 1])) throw RuntimeException("splrep: X must be strictly increasing.");
    }
    BSpline sp = interpolatingSpline(x, y, static_cast<int>(k), fn);
    double *to, *co;
    VectorSP t = doubleVector(static_cast<INDEX>(sp.t.size()), to);
    VectorSP c = doubleVector(static_cast<INDEX>(sp.t.size()), co);
    std::copy(sp.t.begin(), sp.t.end(), to);
    std::fill(co, co + sp.t.size(), 0.0);
    std::copy(sp.c.begin(), sp.c.end(), co);
    VectorSP tck = Util::createVector(DT_ANY, 0, 3);
    tck->append(t);
    tck->append(c);
    tck->append(new Int(static_cast<int>(k)));
    return tck;
}

// splev(X, tck, [ext=0]): the B-spline (t, c, k) of splrep at X; outside the
// knots ext 0 extrapolates, 1 gives 0, 2 raises, 3 gives the end value, as
// scipy `splev(X, tck, ext=ext)`.
ConstantSP splevBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "splev";
    const ConstantSP& tck = args[1];
    if (!tck->isVector() || tck->getType() != DT_ANY || tck->size() != 3)
        throw RuntimeException("splev: tck must be the tuple (t, c, k) given by splrep.");
    ConstantSP kv = tck->get(2);
    if (!kv->isScalar() || kv->getCategory() != INTEGRAL || kv->getLong() < 1 || kv->getLong() > 5)
        throw RuntimeException("splev: tck must be the tuple (t, c, k) given by splrep.");
    BSpline sp;
    sp.k = static_cast<int>(kv->getLong());
    Doubles dt(tck->get(0), fn, "knots"), dc(tck->get(1), fn, "coefficients");
    const INDEX nc = dt.size() - sp.k - 1;
    if (nc < sp.k + 1 || dc.size() < nc) throw RuntimeException("splev: tck must be the tuple (t, c, k) given by splrep.");
    sp.t.assign(dt.data(), dt.data() + dt.size());
    sp.c.assign(dc.data(), dc.data() + nc);
    for (double e : sp.t)
        if (e == NULL_DOUBLE) throw RuntimeException("splev: the knots must not hold nulls.");
    long long ext = 0;
    if (args.size() > 2 && args[2]->getType() != DT_VOID) {
        if (!args[2]->isScalar() || args[2]->getCategory() != INTEGRAL || args[2]->getLong() < 0 ||
            args[2]->getLong() > 3)
            throw RuntimeException("splev: ext must be 0, 1, 2 or 3.");
        ext = args[2]->getLong();
    }
    const double lo = sp.t[sp.k], hi = sp.t[nc];
    Doubles x(args[0], fn, "X");
    double* out;
    VectorSP result = doubleVector(x.size(), out);
    const SpanIndex spans(sp);
    const BlockChecks checks;
    // Settles point i where ext decides it alone (null, 0 outside, an
    // error) and returns false; otherwise leaves in v where to evaluate.
    const auto settle = [&](INDEX i, double& v) {
        v = x[i];
        if (v == NULL_DOUBLE) {
            out[i] = NULL_DOUBLE;
            return false;
        }
        if (v < lo || v > hi) {
            if (ext == 1) {
                out[i] = 0.0;
                return false;
            }
            if (ext == 2) throw RuntimeException("splev: X holds a value outside the interval of the knots.");
            if (ext == 3) v = v < lo ? lo : hi;
        }
        return true;
    };
    const auto value = [&](double v) {
        const double r = sp.at(v, spans.span(v));
        return std::isfinite(r) ? r : NULL_DOUBLE;
    };
    if (nc <= SCATTER_MIN_COEFFICIENTS || x.size() < SCATTER_MIN_POINTS) {
        // The knots stay in the cache: each point in its own turn.
        for (INDEX i = 0; i < x.size(); ++i) {
            if (i % INTERRUPT_BLOCK == 0) checks.check();
            double v;
            if (settle(i, v)) out[i] = value(v);
        }
    } else {
        // Many knots: points in random order would miss the cache at each
        // knot they read. A chunk of points at a time is put in the order
        // of their buckets (unless it is in that order already), evaluated
        // walking the knots forward, each value written back to its point.
        std::vector<Query> order, spare;
        const INDEX chunk = std::min<INDEX>(x.size(), SCATTER_CHUNK);
        order.reserve(static_cast<size_t>(chunk));
        for (INDEX base = 0; base < x.size(); base += chunk) {
            const INDEX end = std::min<INDEX>(x.size(), base + chunk);
            order.clear();
            bool ordered = true;
            uint32_t last = 0;
            for (INDEX i = base; i < end; ++i) {
                if ((i - base) % INTERRUPT_BLOCK == 0) checks.check();
                double v;
                if (!settle(i, v)) continue;
                const uint32_t key = static_cast<uint32_t>(spans.bucket(v));
                ordered = ordered && key >= last;
                last = key;
                order.push_back({v, static_cast<uint32_t>(i - base), key});
            }
            if (!ordered) sortByKey(order, spare, static_cast<uint32_t>(spans.buckets() - 1), checks);
            double* const at = out + base;
            for (size_t j = 0; j < order.size(); ++j) {
                if (j % INTERRUPT_BLOCK == 0) checks.check();
                at[order[j].at] = value(order[j].v);
            }
        }
    }
    if (args[0]->isScalar()) return new Double(out[0]);
    return result;
}

const BuiltinEntry entries[] = {
    {"splrep", splrepBody, 2, 3},            // as scipy `interpolate.splrep(X, Y, k=k, s=0)`
    {"splev", splevBody, 2, 3},              // as scipy `interpolate.splev(X, tck, ext=ext)`
    {"interpolate", interpolateBody, 3, 4},  // as scipy `interp1d(X, Y, kind, bounds_error=False)(newX)`
    {"polyFit", polyFitBody, 3, 3},          // as numpy `polyfit(X, Y, n)`
    {"polynomial", polynomialBody, 2, 2},    // as numpy `polyval(coeffs, X)`
    {"polyPredict", polyPredictBody, 2, 2},  // as numpy `polyval(model, X)`
};

const bool registeredInterpolate = registerBuiltins(entries);

}  // namespace
}  // namespace lib
}  // namespace krv
