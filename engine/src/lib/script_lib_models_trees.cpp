// CART trees for the tree ensembles: one grower shared by the random
// forests (here) and the boosted ensembles (script_lib_models_boost.cpp).
#include "lib/script_lib_models_trees.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "krv/interrupt.h"

namespace krv {
namespace lib {
namespace models {
namespace trees {
namespace {

struct Entry {
    double v;
    int row;
};

struct Split {
    int feature = -1;
    double threshold = 0;
    double score = -std::numeric_limits<double>::infinity();
};

struct Task {
    int node, begin, end;
    long long depth;
};

class Grower {
public:
    Grower(const Data& d, const std::vector<double>& w, const Options& o, std::mt19937_64& rng, Forest& out)
        : d_(d), w_(w), o_(o), rng_(rng), out_(out), p_(static_cast<int>(d.x.cols())) {
        const int k = std::max(d.classes, 1);
        nodeClass_.resize(k);
        leftClass_.resize(k);
        rightClass_.resize(k);
        perm_.resize(static_cast<size_t>(p_));
        pure_.resize(static_cast<size_t>(out.nodes()));  // indexed by node, after the trees grown before
    }

    void run() {
        for (size_t r = 0; r < w_.size(); ++r)
            if (w_[r] > 0) rows_.push_back(static_cast<int>(r));
        if (rows_.empty()) fail("tree", "no row has a positive weight.");
        const int root = newNode(0, static_cast<int>(rows_.size()));
        out_.roots.push_back(root);
        std::vector<Task> stack{{root, 0, static_cast<int>(rows_.size()), 0}};
        const BlockChecks checks;  // a node's split looks at its rows
        while (!stack.empty()) {
            checks.check();
            Task t = stack.back();
            stack.pop_back();
            const int m = t.end - t.begin;
            if (pure_[t.node] || (o_.maxDepth > 0 && t.depth >= o_.maxDepth) || m < 2 || m < 2 * o_.minSamplesLeaf)
                continue;
            stats(t.begin, t.end);
            Split s = best(t.begin, t.end);
            if (s.feature < 0) continue;
            const int f = s.feature;
            const double thr = s.threshold;
            int* mid = std::partition(rows_.data() + t.begin, rows_.data() + t.end,
                                      [&](int r) { return d_.x(r, f) <= thr; });
            const int cut = static_cast<int>(mid - rows_.data());
            const int l = newNode(t.begin, cut), r = newNode(cut, t.end);
            out_.feature[t.node] = f;
            out_.threshold[t.node] = thr;
            out_.left[t.node] = l;
            out_.right[t.node] = r;
            stack.push_back({r, cut, t.end, t.depth + 1});
            stack.push_back({l, t.begin, cut, t.depth + 1});
        }
    }

private:
    // The weighted class totals (or sums of y) of rows [b, e); true when
    // every row has the same class (or the same y).
    bool stats(int b, int e) {
        if (d_.cls) {
            std::fill(nodeClass_.begin(), nodeClass_.end(), 0.0);
            nodeW_ = 0;
            const int first = (*d_.cls)[rows_[b]];
            bool same = true;
            for (int i = b; i < e; ++i) {
                const int r = rows_[i], c = (*d_.cls)[r];
                nodeClass_[c] += w_[r];
                nodeW_ += w_[r];
                same = same && c == first;
            }
            return same;
        }
        nodeW_ = nodeSum_ = 0;
        const double first = (*d_.y)(rows_[b]);
        bool same = true;
        for (int i = b; i < e; ++i) {
            const int r = rows_[i];
            nodeW_ += w_[r];
            nodeSum_ += w_[r] * (*d_.y)(r);
            same = same && (*d_.y)(r) == first;
        }
        return same;
    }

    int newNode(int b, int e) {
        const int id = out_.nodes();
        const bool same = stats(b, e);
        out_.feature.push_back(-1);
        out_.threshold.push_back(0);
        out_.left.push_back(-1);
        out_.right.push_back(-1);
        pure_.push_back(same ? 1 : 0);
        if (d_.cls) {
            for (double c : nodeClass_) out_.value.push_back(c / nodeW_);
        } else {
            out_.value.push_back(nodeSum_ / nodeW_);
        }
        return id;
    }

    double entropyScore(const std::vector<double>& cw, double w) const {
        double s = 0;
        for (double c : cw)
            if (c > 0) s += c * std::log(c / w);
        return s;
    }

    // The best split of rows [b, e) over the features tried: the largest
    // decrease of weighted impurity, even when that decrease is zero (as
    // scikit-learn splits XOR-like data); none when every tried feature is
    // constant over the rows or no cut leaves minSamplesLeaf rows each side.
    Split best(int b, int e) {
        Split bestSplit;
        const int m = e - b;
        const long long msl = o_.minSamplesLeaf;
        for (int j = 0; j < p_; ++j) perm_[j] = j;
        const bool sample = o_.maxFeatures < p_;
        long long tried = 0;
        for (int j = 0; j < p_ && tried < o_.maxFeatures; ++j) {
            if (sample) {
                std::uniform_int_distribution<int> pick(j, p_ - 1);
                std::swap(perm_[j], perm_[pick(rng_)]);
            }
            const int f = perm_[j];
            buf_.resize(static_cast<size_t>(m));
            double lo = std::numeric_limits<double>::infinity(), hi = -lo;
            for (int i = 0; i < m; ++i) {
                const int r = rows_[b + i];
                const double v = d_.x(r, f);
                buf_[i] = {v, r};
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            if (!(hi > lo)) continue;
            ++tried;
            std::sort(buf_.begin(), buf_.end(), [](const Entry& a, const Entry& c) { return a.v < c.v; });
            double wl = 0, sl = 0, sql = 0, sqr = 0;
            if (d_.cls) {
                std::fill(leftClass_.begin(), leftClass_.end(), 0.0);
                rightClass_ = nodeClass_;
                for (double c : rightClass_) sqr += c * c;
            }
            for (int i = 0; i + 1 < m; ++i) {
                const int r = buf_[i].row;
                const double w = w_[r];
                wl += w;
                if (d_.cls) {
                    const int c = (*d_.cls)[r];
                    sql += w * (2 * leftClass_[c] + w);
                    leftClass_[c] += w;
                    sqr -= w * (2 * rightClass_[c] - w);
                    rightClass_[c] -= w;
                } else {
                    sl += w * (*d_.y)(r);
                }
                if (!(buf_[i + 1].v > buf_[i].v)) continue;
                const int nl = i + 1;
                if (nl < msl || m - nl < msl) continue;
                const double wr = nodeW_ - wl;
                if (!(wl > 0 && wr > 0)) continue;
                double score;
                if (!d_.cls) {
                    const double sr = nodeSum_ - sl;
                    score = sl * sl / wl + sr * sr / wr;
                } else if (o_.entropy) {
                    score = entropyScore(leftClass_, wl) + entropyScore(rightClass_, wr);
                } else {
                    score = sql / wl + sqr / wr;
                }
                if (score > bestSplit.score) {
                    bestSplit.score = score;
                    bestSplit.feature = f;
                    double t = buf_[i].v + (buf_[i + 1].v - buf_[i].v) / 2;
                    if (!(t < buf_[i + 1].v)) t = buf_[i].v;  // the midpoint rounded up onto the right value
                    bestSplit.threshold = t;
                }
            }
        }
        return bestSplit;
    }

    const Data& d_;
    const std::vector<double>& w_;
    const Options& o_;
    std::mt19937_64& rng_;
    Forest& out_;
    const int p_;
    std::vector<int> rows_, perm_;
    std::vector<char> pure_;
    std::vector<Entry> buf_;
    std::vector<double> nodeClass_, leftClass_, rightClass_;
    double nodeW_ = 0, nodeSum_ = 0;
};

std::vector<int> intsOf(const ConstantSP& v, const char* fn, const char* key) {
    if (!v->isVector() || v->getCategory() != INTEGRAL) fail(fn, std::string("the model's \"") + key + "\" must be integers.");
    std::vector<int> out(static_cast<size_t>(v->size()));
    for (INDEX i = 0; i < v->size(); ++i) out[i] = v->getInt(i);
    return out;
}

ConstantSP intVector(const std::vector<int>& v) {
    VectorSP out = Util::createVector(DT_INT, static_cast<INDEX>(v.size()));
    if (!v.empty()) out->setInt(0, static_cast<int>(v.size()), v.data());
    return out;
}

}  // namespace

void grow(const Data& data, const std::vector<double>& weight, const Options& options, std::mt19937_64& rng,
          Forest& out) {
    Grower(data, weight, options, rng, out).run();
}

TableData readTraining(std::vector<ConstantSP>& args, const char* fn) {
    TableData d = readTable(args, fn);
    for (Eigen::Index i = 0; i < d.y.size(); ++i)
        if (!std::isfinite(d.y(i))) fail(fn, "the y column must hold finite numbers.");
    for (Eigen::Index c = 0; c < d.x.cols(); ++c)
        for (Eigen::Index i = 0; i < d.x.rows(); ++i)
            if (std::isnan(d.x(i, c))) fail(fn, "the x columns must not hold NaN.");
    return d;
}

std::vector<int> classIndices(const VectorXd& y, std::vector<long long>& classes, const char* fn) {
    classes.clear();
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        if (y(i) != std::floor(y(i)) || std::fabs(y(i)) > 9.0e15) fail(fn, "the y column must hold integer class labels.");
        classes.push_back(static_cast<long long>(y(i)));
    }
    std::sort(classes.begin(), classes.end());
    classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
    std::vector<int> out(static_cast<size_t>(y.size()));
    for (Eigen::Index i = 0; i < y.size(); ++i)
        out[i] = static_cast<int>(std::lower_bound(classes.begin(), classes.end(), static_cast<long long>(y(i))) -
                                  classes.begin());
    return out;
}

long long maxFeaturesArgument(const std::vector<ConstantSP>& args, size_t at, const char* otherwise, long long p,
                              const char* fn) {
    const char* msg = "maxFeatures must be \"sqrt\", \"log2\", \"all\", a positive count or a fraction in (0, 1].";
    const ConstantSP v = linalg::isGiven(args, at) ? args[at] : ConstantSP(new String(otherwise));
    if (!v->isScalar() || v->isNull()) fail(fn, msg);
    long long k;
    if (v->getCategory() == LITERAL) {
        const std::string s = v->getString();
        if (s == "sqrt") k = static_cast<long long>(std::sqrt(static_cast<double>(p)));
        else if (s == "log2") k = static_cast<long long>(std::log2(static_cast<double>(p)));
        else if (s == "all") k = p;
        else fail(fn, msg);
    } else if (v->getCategory() == INTEGRAL) {
        k = v->getLong();
        if (k < 1) fail(fn, msg);
        if (k > p) fail(fn, "maxFeatures must not exceed the number of x columns.");
    } else if (v->getCategory() == FLOATING) {
        const double f = v->getDouble();
        if (!(f > 0 && f <= 1)) fail(fn, msg);
        k = static_cast<long long>(f * static_cast<double>(p));
    } else {
        fail(fn, msg);
    }
    return std::max<long long>(1, k);
}

long long countArgument(const std::vector<ConstantSP>& args, size_t at, long long otherwise, long long least,
                        const char* fn, const char* what) {
    if (!linalg::isGiven(args, at)) return otherwise;
    const long long v = stat::integerArgument(args[at], fn, what);
    if (v < least) fail(fn, std::string(what) + " must be at least " + std::to_string(least) + ".");
    return v;
}

ConstantSP longVector(const std::vector<long long>& v) {
    VectorSP out = Util::createVector(DT_LONG, static_cast<INDEX>(v.size()));
    for (size_t i = 0; i < v.size(); ++i) out->setLong(static_cast<INDEX>(i), v[i]);
    return out;
}

std::vector<long long> longsOf(const ConstantSP& v) {
    std::vector<long long> out(static_cast<size_t>(v->size()));
    for (INDEX i = 0; i < v->size(); ++i) out[i] = v->getLong(i);
    return out;
}

void store(Model& m, const Forest& f, const char* fn) {
    m.set("feature", intVector(f.feature)).set("left", intVector(f.left)).set("right", intVector(f.right));
    m.set("threshold", linalg::toVector(Eigen::Map<const VectorXd>(f.threshold.data(), f.nodes())));
    if (f.width == 1)
        m.set("value", linalg::toVector(Eigen::Map<const VectorXd>(f.value.data(), f.nodes())));
    else  // one row per node
        m.set("value", linalg::toMatrix(Eigen::Map<const MatrixXd>(f.value.data(), f.width, f.nodes()).transpose(), fn));
    m.set("roots", intVector(f.roots));
}

Forest load(const ConstantSP& model, Eigen::Index features, int width, const char* fn) {
    Forest f;
    f.width = width;
    f.feature = intsOf(member(model, "feature", fn), fn, "feature");
    f.left = intsOf(member(model, "left", fn), fn, "left");
    f.right = intsOf(member(model, "right", fn), fn, "right");
    f.roots = intsOf(member(model, "roots", fn), fn, "roots");
    VectorXd thr = vectorMember(model, "threshold", fn);
    f.threshold.assign(thr.data(), thr.data() + thr.size());
    MatrixXd value = matrixMember(model, "value", fn);
    const int n = f.nodes();
    if (static_cast<int>(f.left.size()) != n || static_cast<int>(f.right.size()) != n || thr.size() != n ||
        value.rows() != n || value.cols() != width || f.roots.empty())
        fail(fn, "the model's trees are damaged.");
    MatrixXd rowMajor = value.transpose();
    f.value.assign(rowMajor.data(), rowMajor.data() + rowMajor.size());
    for (int i = 0; i < n; ++i) {
        if (f.feature[i] >= features) fail(fn, "X must have as many columns as the model's features.");
        // children come after their parent, so a walk down always ends
        if (f.feature[i] >= 0 && !(f.left[i] > i && f.left[i] < n && f.right[i] > i && f.right[i] < n))
            fail(fn, "the model's trees are damaged.");
    }
    for (int r : f.roots)
        if (r < 0 || r >= n) fail(fn, "the model's trees are damaged.");
    return f;
}

}  // namespace trees
}  // namespace models
}  // namespace lib
}  // namespace krv
