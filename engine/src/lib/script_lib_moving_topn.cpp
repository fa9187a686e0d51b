// Moving windows over the top rows of each window: the rows of the window
// are ordered by a second column S (ascending unless asked otherwise; rows
// whose S is null take no place), the first `top` of them are kept, and the
// statistic (avg, sum, std, var, corr, covar, beta, wsum, percentile) is
// taken over their non-null values. Equal S values keep the oldest row
// first (tiesMethod 'oldest', as pandas `nsmallest(keep='first')`) or the
// latest ('latest').
//
// A window of up to 64 rows keeps its ranked rows in a short sorted array.
// Longer ones keep them in a Fenwick tree over their place in that order,
// holding counts and shifted power sums, so a window's top rows are a prefix
// of the tree: O(log w) a row. Places come from sorting two segments of rows
// at a time (see lib/moving_order.h for the scheme).
#include <algorithm>
#include <cmath>
#include <string>

#include "krv/array_vector.h"
#include "krv/interrupt.h"
#include "runtime/builtin_table.h"
#include "lib/moving_window.h"
#include "lib/script_lib.h"
#include "vector/decimal_keys.h"

namespace krv {
namespace lib {
namespace {

// Sums kept per row: x, x^2 (one column) or x, y, x^2, y^2, xy (two columns).
constexpr int SUMS = 5;

// The order of rows: by S, equal S by age.
struct RowOrder {
    const double* s;
    bool ascending, latest;
    bool operator()(INDEX a, INDEX b) const {
        if (s[a] != s[b]) return ascending ? s[a] < s[b] : s[a] > s[b];
        return latest ? a > b : a < b;
    }
};

struct TopRows {
    TopRows(const double* x, const double* y, const double* s, INDEX n, int window, bool ascending, bool latest)
        : x_(x), y_(y), s_(s), n_(n), window_(window), segment_(std::max<INDEX>(window, 256)),
          ascending_(ascending), latest_(latest) {
        if (small()) sorted_.reserve(static_cast<size_t>(window) + 1);
    }

    // Windows of up to SMALL rows are sorted afresh at each row instead.
    static constexpr int SMALL = 64;
    bool small() const { return window_ <= SMALL; }

    // A run that was interrupted (krv/interrupt.h) stops here, every CHUNK rows.
    void advance(INDEX i) {
        if (i % CHUNK == 0) checkInterrupt();
        if (small()) {
            // The window's ranked rows in order, in a short sorted array.
            auto order = before();
            if (i >= window_ && s_[i - window_] != NULL_DOUBLE) {
                sorted_.erase(std::lower_bound(sorted_.begin(), sorted_.end(), i - window_, order));
            }
            if (s_[i] != NULL_DOUBLE) sorted_.insert(std::upper_bound(sorted_.begin(), sorted_.end(), i, order), i);
            return;
        }
        if (i % segment_ == 0) place(i);
        change(i, 1);
        if (i >= window_) change(i - window_, -1);
    }

    // Over the first `top` ranked rows of the window: rows with present
    // values, and their sums (shifted by shiftX, shiftY).
    struct Totals {
        INDEX count = 0;
        double sum[SUMS] = {0, 0, 0, 0, 0};
    };
    Totals topTotals(INDEX top) const {
        INDEX k = std::min<INDEX>(top, ranked_);
        Totals t;
        if (k == 0) return t;
        // Largest prefix of places holding k ranked rows.
        int pos = 0;
        INDEX left = k;
        int step = 1;
        while (step * 2 <= size_) step *= 2;
        for (; step > 0; step /= 2) {
            int next = pos + step;
            if (next <= size_ && entries_[static_cast<size_t>(next)] <= left) {
                pos = next;
                left -= entries_[static_cast<size_t>(next)];
                t.count += present_[static_cast<size_t>(next)];
                for (int m = 0; m < SUMS; ++m) t.sum[m] += sums_[static_cast<size_t>(next) * SUMS + m];
            }
        }
        return t;
    }
    // The first `top` ranked rows of the window, in rank order.
    template <class Visit>
    void visitTop(INDEX top, Visit visit) {
        if (small()) {
            size_t k = std::min<size_t>(static_cast<size_t>(top), sorted_.size());
            for (size_t r = 0; r < k; ++r) visit(sorted_[r]);
            return;
        }
        INDEX k = std::min<INDEX>(top, ranked_);
        for (INDEX r = 0; r < k; ++r) visit(rowAt_[static_cast<size_t>(select(r))]);
    }
    double shiftX = 0, shiftY = 0;

private:
    RowOrder before() const { return RowOrder{s_, ascending_, latest_}; }

    // The place of the r-th ranked row of the window (0-based).
    int select(INDEX r) const {
        int pos = 0;
        int step = 1;
        while (step * 2 <= size_) step *= 2;
        for (; step > 0; step /= 2) {
            int next = pos + step;
            if (next <= size_ && entries_[static_cast<size_t>(next)] <= r) {
                pos = next;
                r -= entries_[static_cast<size_t>(next)];
            }
        }
        return pos;
    }

    bool present(INDEX j) const { return x_[j] != NULL_DOUBLE && (!y_ || y_[j] != NULL_DOUBLE); }

    void place(INDEX i) {
        base_ = std::max<INDEX>(0, i - segment_);
        INDEX end = std::min(n_, i + segment_);
        order_.clear();
        double tx = 0, ty = 0;
        INDEX count = 0;
        for (INDEX j = base_; j < end; ++j) {
            if (s_[j] == NULL_DOUBLE) continue;
            order_.push_back(j);
            if (present(j)) {
                tx += x_[j];
                ty += y_ ? y_[j] : 0;
                ++count;
            }
        }
        shiftX = count ? tx / count : 0;
        shiftY = count ? ty / count : 0;
        std::sort(order_.begin(), order_.end(), before());
        places_.assign(static_cast<size_t>(end - base_), -1);
        size_ = static_cast<int>(order_.size());
        rowAt_.assign(order_.begin(), order_.end());
        for (int p = 0; p < size_; ++p) places_[static_cast<size_t>(order_[static_cast<size_t>(p)] - base_)] = p;
        entries_.assign(static_cast<size_t>(size_) + 1, 0);
        present_.assign(static_cast<size_t>(size_) + 1, 0);
        sums_.assign((static_cast<size_t>(size_) + 1) * SUMS, 0.0);
        ranked_ = 0;
        for (INDEX j = std::max<INDEX>(0, i - window_); j < i; ++j) change(j, 1);
    }

    void change(INDEX j, int delta) {
        int p = places_[static_cast<size_t>(j - base_)];
        if (p < 0) return;
        ranked_ += delta;
        double v[SUMS] = {0, 0, 0, 0, 0};
        int has = present(j) ? 1 : 0;
        if (has) {
            double dx = x_[j] - shiftX, dy = y_ ? y_[j] - shiftY : 0;
            v[0] = dx;
            v[1] = dy;
            v[2] = dx * dx;
            v[3] = dy * dy;
            v[4] = dx * dy;
        }
        for (int k = p + 1; k <= size_; k += k & -k) {
            entries_[static_cast<size_t>(k)] += delta;
            present_[static_cast<size_t>(k)] += delta * has;
            if (has) {
                for (int m = 0; m < SUMS; ++m) sums_[static_cast<size_t>(k) * SUMS + m] += delta * v[m];
            }
        }
    }

    const double *x_, *y_, *s_;
    INDEX n_, window_, segment_;
    bool ascending_, latest_;
    INDEX base_ = 0;
    int size_ = 0;
    INDEX ranked_ = 0;
    std::vector<INDEX> order_, rowAt_, sorted_;
    std::vector<int> places_, entries_, present_;
    std::vector<double> sums_;
};

bool isAbsent(const std::vector<ConstantSP>& args, size_t i) {
    return args.size() <= i || !args[i] || (args[i]->isScalar() && args[i]->getType() == DT_VOID);
}

// The arguments after the columns: window, top, [ascending=true], [tiesMethod='oldest'].
struct TopOptions {
    int window = 1;
    INDEX top = 1;
    bool ascending = true;
    bool latest = false;
    TopOptions(const std::vector<ConstantSP>& args, size_t at, const char* name) {
        window = windowArgument(args[at], name);
        const ConstantSP& t = args[at + 1];
        if (!t || !t->isScalar() || t->getCategory() != INTEGRAL || t->isNull() || t->getLong() < 1) {
            throw RuntimeException(std::string(name) + ": top must be a positive integer.");
        }
        top = static_cast<INDEX>(std::min<long long>(t->getLong(), window));
        if (!isAbsent(args, at + 2)) {
            const ConstantSP& a = args[at + 2];
            if (!a->isScalar() || a->isNull() || a->getCategory() != LOGICAL) {
                throw RuntimeException(std::string(name) + ": ascending must be a boolean.");
            }
            ascending = a->getBool();
        }
        if (!isAbsent(args, at + 3)) {
            const ConstantSP& m = args[at + 3];
            std::string text = m->isScalar() && m->getCategory() == LITERAL ? m->getString() : "";
            if (text != "oldest" && text != "latest") {
                throw RuntimeException(std::string(name) + ": tiesMethod must be 'oldest' or 'latest'.");
            }
            latest = text == "latest";
        }
    }
};

Doubles column(const ConstantSP& v, const char* name, const char* what) {
    moving::requireNumeric(v, name, what);
    return Doubles(v, name, what);
}

void sameLength(const Doubles& a, const Doubles& b, const char* name, const char* what) {
    if (a.size() != b.size()) throw RuntimeException(std::string(name) + ": " + what + " must have the same length.");
}

enum class Stat { Avg, Sum, Std, Stdp, Var, Varp, Corr, Covar, Beta, Wsum };

// The statistic of the totals; null where it has too few values.
double statistic(Stat stat, const TopRows::Totals& t, double shiftX, double shiftY) {
    double n = static_cast<double>(t.count);
    const double* s = t.sum;
    switch (stat) {
        case Stat::Avg: return t.count ? shiftX + s[0] / n : NULL_DOUBLE;
        case Stat::Sum: return t.count ? s[0] + n * shiftX : NULL_DOUBLE;
        case Stat::Std:
        case Stat::Stdp:
        case Stat::Var:
        case Stat::Varp: {
            int ddof = stat == Stat::Std || stat == Stat::Var ? 1 : 0;
            if (t.count <= ddof) return NULL_DOUBLE;
            double css = std::max(0.0, s[2] - s[0] * s[0] / n);
            // A spread within rounding of the values' scale counts as none.
            if (css <= 1e-14 * (s[2] + n * shiftX * shiftX)) css = 0;
            double var = css / (n - ddof);
            return stat == Stat::Std || stat == Stat::Stdp ? std::sqrt(var) : var;
        }
        case Stat::Wsum:
            return t.count ? s[4] + shiftY * s[0] + shiftX * s[1] + n * shiftX * shiftY : NULL_DOUBLE;
        case Stat::Corr:
        case Stat::Covar:
        case Stat::Beta: {
            if (t.count < 2) return NULL_DOUBLE;
            double cxy = s[4] - s[0] * s[1] / n;
            double cxx = std::max(0.0, s[2] - s[0] * s[0] / n), cyy = std::max(0.0, s[3] - s[1] * s[1] / n);
            double tiny = 1e-14;
            double scaleX = s[2] + n * shiftX * shiftX, scaleY = s[3] + n * shiftY * shiftY;
            bool flatX = cxx <= tiny * scaleX, flatY = cyy <= tiny * scaleY;
            if (stat == Stat::Covar) return flatX || flatY ? 0.0 : cxy / (n - 1);
            if (stat == Stat::Beta) return flatY ? NULL_DOUBLE : cxy / cyy;  // beta(Y, X): X second
            if (flatX || flatY) return NULL_DOUBLE;
            return std::max(-1.0, std::min(1.0, cxy / std::sqrt(cxx * cyy)));
        }
    }
    return NULL_DOUBLE;
}

ConstantSP topStatistic(std::vector<ConstantSP>& args, const char* name, Stat stat, bool pair) {
    Doubles x = column(args[0], name, "X");
    Doubles y = pair ? column(args[1], name, "Y") : Doubles(args[0], name, "X");
    Doubles s = column(deckeys::orderCodesOfDecimal(args[pair ? 2 : 1]), name, "S");  // decimal keys exactly
    sameLength(x, s, name, pair ? "X, Y and S" : "X and S");
    if (pair) sameLength(x, y, name, "X, Y and S");
    TopOptions opt(args, pair ? 3 : 2, name);
    INDEX n = x.size();
    double* o;
    VectorSP out = doubleVector(n, o);
    const double* yv = pair ? y.data() : nullptr;
    TopRows rows(x.data(), yv, s.data(), n, opt.window, opt.ascending, opt.latest);
    // A few top rows (or those of a short window) are gathered and summed
    // around their own means (exact for close values); many are summed from
    // the tree.
    const bool gather = opt.top <= 32 || rows.small();
    std::vector<INDEX> picked;
    picked.reserve(static_cast<size_t>(opt.top));
    for (INDEX i = 0; i < n; ++i) {
        rows.advance(i);
        if (i < opt.window - 1) {
            o[i] = NULL_DOUBLE;
            continue;
        }
        if (!gather) {
            o[i] = statistic(stat, rows.topTotals(opt.top), rows.shiftX, rows.shiftY);
            continue;
        }
        picked.clear();
        rows.visitTop(opt.top, [&](INDEX j) {
            if (x[j] != NULL_DOUBLE && (!yv || yv[j] != NULL_DOUBLE)) picked.push_back(j);
        });
        TopRows::Totals t;
        t.count = static_cast<INDEX>(picked.size());
        double mx = 0, my = 0;
        for (INDEX j : picked) {
            mx += x[j];
            my += yv ? yv[j] : 0;
        }
        if (t.count) {
            mx /= static_cast<double>(t.count);
            my /= static_cast<double>(t.count);
        }
        for (INDEX j : picked) {
            double dx = x[j] - mx, dy = yv ? yv[j] - my : 0;
            t.sum[0] += dx;
            t.sum[1] += dy;
            t.sum[2] += dx * dx;
            t.sum[3] += dy * dy;
            t.sum[4] += dx * dy;
        }
        o[i] = statistic(stat, t, mx, my);
    }
    return moving::shaped(args[0], out);
}

ConstantSP mavgTopNBody(Heap*, std::vector<ConstantSP>& args) { return topStatistic(args, "mavgTopN", Stat::Avg, false); }
ConstantSP msumTopNBody(Heap*, std::vector<ConstantSP>& args) { return topStatistic(args, "msumTopN", Stat::Sum, false); }
ConstantSP mstdTopNBody(Heap*, std::vector<ConstantSP>& args) { return topStatistic(args, "mstdTopN", Stat::Std, false); }
ConstantSP mstdpTopNBody(Heap*, std::vector<ConstantSP>& args) { return topStatistic(args, "mstdpTopN", Stat::Stdp, false); }
ConstantSP mvarTopNBody(Heap*, std::vector<ConstantSP>& args) { return topStatistic(args, "mvarTopN", Stat::Var, false); }
ConstantSP mvarpTopNBody(Heap*, std::vector<ConstantSP>& args) { return topStatistic(args, "mvarpTopN", Stat::Varp, false); }
ConstantSP mcorrTopNBody(Heap*, std::vector<ConstantSP>& args) { return topStatistic(args, "mcorrTopN", Stat::Corr, true); }
ConstantSP mcovarTopNBody(Heap*, std::vector<ConstantSP>& args) { return topStatistic(args, "mcovarTopN", Stat::Covar, true); }
ConstantSP mbetaTopNBody(Heap*, std::vector<ConstantSP>& args) { return topStatistic(args, "mbetaTopN", Stat::Beta, true); }
ConstantSP mwsumTopNBody(Heap*, std::vector<ConstantSP>& args) { return topStatistic(args, "mwsumTopN", Stat::Wsum, true); }

// mpercentileTopN(X, percent, S, window, top, [ascending], [tiesMethod]):
// the linear-interpolated percentile of the top rows' non-null values
// (O(top) a row: they are gathered and partially sorted).
ConstantSP mpercentileTopNBody(Heap*, std::vector<ConstantSP>& args) {
    const char* name = "mpercentileTopN";
    Doubles x = column(args[0], name, "X");
    const ConstantSP& p = args[1];
    if (!p || !p->isScalar() || !isNumeric(*p) || p->isNull() || p->getDouble() < 0 || p->getDouble() > 100) {
        throw RuntimeException("mpercentileTopN: percent must be a number between 0 and 100.");
    }
    double q = p->getDouble() / 100;
    Doubles s = column(deckeys::orderCodesOfDecimal(args[2]), name, "S");  // decimal keys exactly
    sameLength(x, s, name, "X and S");
    TopOptions opt(args, 3, name);
    INDEX n = x.size();
    double* o;
    VectorSP out = doubleVector(n, o);
    TopRows rows(x.data(), nullptr, s.data(), n, opt.window, opt.ascending, opt.latest);
    std::vector<double> values;
    values.reserve(static_cast<size_t>(opt.top));
    for (INDEX i = 0; i < n; ++i) {
        rows.advance(i);
        o[i] = NULL_DOUBLE;
        if (i < opt.window - 1) continue;
        values.clear();
        rows.visitTop(opt.top, [&](INDEX j) {
            if (x[j] != NULL_DOUBLE) values.push_back(x[j]);
        });
        if (values.empty()) continue;
        double pos = q * static_cast<double>(values.size() - 1);
        size_t k = static_cast<size_t>(std::floor(pos));
        std::nth_element(values.begin(), values.begin() + k, values.end());
        double lower = values[k];
        double frac = pos - static_cast<double>(k);
        o[i] = frac == 0 ? lower : lower + (*std::min_element(values.begin() + k + 1, values.end()) - lower) * frac;
    }
    return moving::shaped(args[0], out);
}

// movingTopNIndex(X, window, top, [ascending=true], [tiesMethod='oldest']):
// the rows of each window's first `top` values in X's order (nulls left
// out; the first windows hold the rows seen so far), an INT array vector.
ConstantSP movingTopNIndexBody(Heap*, std::vector<ConstantSP>& args) {
    const char* name = "movingTopNIndex";
    Doubles x = column(deckeys::orderCodesOfDecimal(args[0]), name, "X");  // decimals compared exactly
    TopOptions opt(args, 1, name);
    INDEX n = x.size();
    if (static_cast<long long>(n) * opt.top > MAX_VECTOR_SIZE) {
        throw RuntimeException("movingTopNIndex: the windows hold more rows than a vector can.");
    }
    TopRows rows(x.data(), nullptr, x.data(), n, opt.window, opt.ascending, opt.latest);
    VectorSP ends = Util::createVector(DT_INT, n);
    int* e = static_cast<int*>(ends->getDataArray());
    std::vector<int> picked;
    picked.reserve(static_cast<size_t>(std::min<long long>(static_cast<long long>(n) * opt.top, 1 << 20)));
    for (INDEX i = 0; i < n; ++i) {
        rows.advance(i);
        rows.visitTop(opt.top, [&](INDEX j) { picked.push_back(static_cast<int>(j)); });
        e[i] = static_cast<int>(picked.size());
    }
    VectorSP values = Util::createVector(DT_INT, static_cast<INDEX>(picked.size()));
    if (!picked.empty()) values->setInt(0, static_cast<INDEX>(picked.size()), picked.data());
    return new FastArrayVector(ends, values);
}

const bool registeredMovingTopn = [] {
    // Each as pandas over the window's rows sorted by S (stable) and cut to
    // the first `top`: `w.sort_values(S, kind='stable').head(top).X.mean()`, ...
    const BuiltinEntry entries[] = {
        {"mavgTopN", &mavgTopNBody, 4, 6},                // ... .X.mean()
        {"msumTopN", &msumTopNBody, 4, 6},                // ... .X.sum()
        {"mstdTopN", &mstdTopNBody, 4, 6},                // ... .X.std()
        {"mstdpTopN", &mstdpTopNBody, 4, 6},              // ... .X.std(ddof=0)
        {"mvarTopN", &mvarTopNBody, 4, 6},                // ... .X.var()
        {"mvarpTopN", &mvarpTopNBody, 4, 6},              // ... .X.var(ddof=0)
        {"mcorrTopN", &mcorrTopNBody, 5, 7},              // ... .X.corr(.Y)
        {"mcovarTopN", &mcovarTopNBody, 5, 7},            // ... .X.cov(.Y)
        {"mbetaTopN", &mbetaTopNBody, 5, 7},              // ... .Y.cov(.X) / .X.var() for mbetaTopN(Y, X, ...)
        {"mwsumTopN", &mwsumTopNBody, 5, 7},              // ... (.X * .Y).sum()
        {"mpercentileTopN", &mpercentileTopNBody, 5, 7},  // ... .X.quantile(p / 100)
        {"movingTopNIndex", &movingTopNIndexBody, 3, 5},  // ... .index[:top] of each window sorted by X
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
