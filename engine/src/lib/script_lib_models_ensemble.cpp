// Tree ensembles over a table's named columns: random forests (bootstrap
// rows and a random subset of features at each node, drawn from the
// session's random source) and AdaBoost (SAMME for classes, AdaBoost.R2 for
// a response), as scikit-learn fits them; predict reaches them through
// predictEnsemble.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "krv/interrupt.h"
#include "lib/script_lib_models_trees.h"
#include "runtime/builtin_table.h"
#include "runtime/random_source.h"

namespace krv {
namespace lib {
namespace models {
namespace {

using trees::Forest;

const char* const RFC = "randomForestClassifier";
const char* const RFR = "randomForestRegressor";
const char* const ABC = "adaBoostClassifier";
const char* const ABR = "adaBoostRegressor";

void describe(Model& m, const TableData& d) {
    m.set("xColNames", stringVector(d.xNames)).set("yColName", ConstantSP(new String(d.yName)));
}

double positiveNumber(const std::vector<ConstantSP>& args, size_t at, double otherwise, const char* fn,
                      const char* what) {
    if (!linalg::isGiven(args, at)) return otherwise;
    const double v = stat::numberArgument(args[at], fn, what);
    if (!(v > 0) || !std::isfinite(v)) fail(fn, std::string(what) + " must be a positive number.");
    return v;
}

// The class index a classifier tree gives row i: its leaf's most weighted class.
int treeClass(const Forest& f, int t, const MatrixXd& x, Eigen::Index i) {
    const double* v = f.value.data() + static_cast<size_t>(f.leaf(t, x, i)) * f.width;
    return static_cast<int>(std::max_element(v, v + f.width) - v);
}

// randomForest*(table, yColName, xColNames, [numTrees=100], [maxFeatures],
// [maxDepth=0 (no limit)], [minSamplesLeaf=1], [criterion="gini"]
// (classifier only; or "entropy")): each tree grown on a bootstrap sample
// of the rows (n draws with replacement, a row drawn k times weighing k).
ConstantSP forest(Heap* heap, std::vector<ConstantSP>& args, bool classify) {
    const char* fn = classify ? RFC : RFR;
    TableData d = trees::readTraining(args, fn);
    const Eigen::Index n = d.x.rows(), p = d.x.cols();
    const long long numTrees = trees::countArgument(args, 3, 100, 1, fn, "numTrees");
    trees::Options o;
    o.maxFeatures = trees::maxFeaturesArgument(args, 4, classify ? "sqrt" : "all", p, fn);
    o.maxDepth = trees::countArgument(args, 5, 0, 0, fn, "maxDepth");
    o.minSamplesLeaf = trees::countArgument(args, 6, 1, 1, fn, "minSamplesLeaf");
    if (classify) {
        const std::string criterion = stat::stringArgument(args, 7, "gini", fn, "criterion");
        if (criterion != "gini" && criterion != "entropy") fail(fn, "criterion must be \"gini\" or \"entropy\".");
        o.entropy = criterion == "entropy";
    }
    std::vector<long long> classes;
    std::vector<int> cls;
    trees::Data data{d.x};
    if (classify) {
        cls = trees::classIndices(d.y, classes, fn);
        data.cls = &cls;
        data.classes = static_cast<int>(classes.size());
    } else {
        data.y = &d.y;
    }
    Forest f;
    f.width = classify ? data.classes : 1;
    std::mt19937_64& rng = RandomSource::of(heap).engine;
    std::uniform_int_distribution<Eigen::Index> draw(0, n - 1);
    std::vector<double> weight(static_cast<size_t>(n));
    for (long long t = 0; t < numTrees; ++t) {
        std::fill(weight.begin(), weight.end(), 0.0);
        for (Eigen::Index i = 0; i < n; ++i) weight[draw(rng)] += 1;
        trees::grow(data, weight, o, rng, f);
    }
    Model m(fn);
    if (classify) m.set("classes", trees::longVector(classes));
    trees::store(m, f, fn);
    describe(m, d);
    return m.done();
}

ConstantSP randomForestClassifierBody(Heap* heap, std::vector<ConstantSP>& args) { return forest(heap, args, true); }
ConstantSP randomForestRegressorBody(Heap* heap, std::vector<ConstantSP>& args) { return forest(heap, args, false); }

// adaBoostClassifier(table, yColName, xColNames, [numEstimators=50],
// [learningRate=1.0], [maxDepth=1]): SAMME over trees of maxDepth grown on
// the boosted row weights; it stops early at a perfect tree (kept with
// weight 1) or at one no better than chance (dropped).
ConstantSP adaBoostClassifierBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = ABC;
    TableData d = trees::readTraining(args, fn);
    const Eigen::Index n = d.x.rows();
    const long long rounds = trees::countArgument(args, 3, 50, 1, fn, "numEstimators");
    const double rate = positiveNumber(args, 4, 1.0, fn, "learningRate");
    trees::Options o;
    o.maxDepth = trees::countArgument(args, 5, 1, 1, fn, "maxDepth");
    o.maxFeatures = d.x.cols();
    std::vector<long long> classes;
    std::vector<int> cls = trees::classIndices(d.y, classes, fn);
    const int k = static_cast<int>(classes.size());
    trees::Data data{d.x, &cls, k, nullptr};
    Forest f;
    f.width = k;
    std::mt19937_64 unused;  // every feature is tried: the grower draws nothing
    std::vector<double> w(static_cast<size_t>(n), 1.0 / static_cast<double>(n)), alphas;
    std::vector<char> wrong(static_cast<size_t>(n));
    for (long long m = 0; m < rounds; ++m) {
        Forest one;
        one.width = k;
        trees::grow(data, w, o, unused, one);
        double err = 0, total = 0;
        for (Eigen::Index i = 0; i < n; ++i) {
            wrong[i] = treeClass(one, 0, d.x, i) != cls[i];
            err += wrong[i] ? w[i] : 0.0;
            total += w[i];
        }
        err /= total;
        double alpha;
        bool last = m + 1 == rounds;
        if (err <= 0) {
            alpha = 1.0;
            last = true;
        } else if (err >= 1.0 - 1.0 / k) {
            if (alphas.empty()) fail(fn, "the first tree is no better than chance; the ensemble cannot be fitted.");
            break;
        } else {
            alpha = rate * (std::log((1 - err) / err) + std::log(k - 1.0));
        }
        f.append(one);
        alphas.push_back(alpha);
        if (last) break;
        double sum = 0;
        for (Eigen::Index i = 0; i < n; ++i) {
            if (wrong[i]) w[i] *= std::exp(alpha);
            sum += w[i];
        }
        if (!(sum > 0) || !std::isfinite(sum)) break;
        for (double& v : w) v /= sum;
    }
    Model m(fn);
    m.set("classes", trees::longVector(classes));
    trees::store(m, f, fn);
    m.set("estimatorWeights", linalg::toVector(Eigen::Map<const VectorXd>(alphas.data(), alphas.size())));
    describe(m, d);
    return m.done();
}

// adaBoostRegressor(table, yColName, xColNames, [numEstimators=50],
// [learningRate=1.0], [loss="linear" / "square" / "exponential"],
// [maxDepth=3]): AdaBoost.R2 (Drucker 1997): each tree grown on n rows
// drawn with replacement in proportion to the boosted weights (from the
// session's random source), its loss the absolute errors scaled by their
// largest; predict takes the weighted median of the trees.
ConstantSP adaBoostRegressorBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = ABR;
    TableData d = trees::readTraining(args, fn);
    const Eigen::Index n = d.x.rows();
    const long long rounds = trees::countArgument(args, 3, 50, 1, fn, "numEstimators");
    const double rate = positiveNumber(args, 4, 1.0, fn, "learningRate");
    const std::string loss = stat::stringArgument(args, 5, "linear", fn, "loss");
    if (loss != "linear" && loss != "square" && loss != "exponential")
        fail(fn, "loss must be \"linear\", \"square\" or \"exponential\".");
    trees::Options o;
    o.maxDepth = trees::countArgument(args, 6, 3, 1, fn, "maxDepth");
    o.maxFeatures = d.x.cols();
    trees::Data data{d.x, nullptr, 0, &d.y};
    Forest f;
    std::mt19937_64& rng = RandomSource::of(heap).engine;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> w(static_cast<size_t>(n), 1.0 / static_cast<double>(n)), counts(static_cast<size_t>(n)),
        cdf(static_cast<size_t>(n)), err(static_cast<size_t>(n)), weights;
    for (long long m = 0; m < rounds; ++m) {
        std::partial_sum(w.begin(), w.end(), cdf.begin());
        const double top = cdf.back();
        std::fill(counts.begin(), counts.end(), 0.0);
        for (Eigen::Index i = 0; i < n; ++i) {
            const double u = unit(rng) * top;
            const size_t at = std::upper_bound(cdf.begin(), cdf.end(), u) - cdf.begin();
            counts[std::min(at, static_cast<size_t>(n - 1))] += 1;
        }
        Forest one;
        trees::grow(data, counts, o, rng, one);
        double most = 0;
        for (Eigen::Index i = 0; i < n; ++i) {
            err[i] = std::fabs(one.value[one.leaf(0, d.x, i)] - d.y(i));
            if (w[i] > 0) most = std::max(most, err[i]);
        }
        double estErr = 0;
        for (Eigen::Index i = 0; i < n; ++i) {
            double e = most > 0 ? err[i] / most : err[i];
            if (loss == "square") e *= e;
            else if (loss == "exponential") e = 1 - std::exp(-e);
            err[i] = e;
            estErr += w[i] * e;
        }
        double weight;
        bool last = m + 1 == rounds;
        if (estErr <= 0) {
            weight = 1.0;
            last = true;
        } else if (estErr >= 0.5) {
            if (!weights.empty()) break;  // dropped; a first tree stays with weight 0
            weight = 0.0;
            last = true;
        } else {
            const double beta = estErr / (1 - estErr);
            weight = rate * std::log(1 / beta);
            if (!last) {
                double sum = 0;
                for (Eigen::Index i = 0; i < n; ++i) {
                    if (w[i] > 0) w[i] *= std::pow(beta, (1 - err[i]) * rate);
                    sum += w[i];
                }
                if (!(sum > 0) || !std::isfinite(sum)) last = true;
                else for (double& v : w) v /= sum;
            }
        }
        f.append(one);
        weights.push_back(weight);
        if (last) break;
    }
    Model m(fn);
    trees::store(m, f, fn);
    m.set("estimatorWeights", linalg::toVector(Eigen::Map<const VectorXd>(weights.data(), weights.size())));
    describe(m, d);
    return m.done();
}

const bool registeredModelsEnsemble = [] {
    const BuiltinEntry entries[] = {
        {RFC, &randomForestClassifierBody, 3, 8},  // as scikit-learn `RandomForestClassifier(n_estimators, max_features, max_depth, min_samples_leaf, criterion)`
        {RFR, &randomForestRegressorBody, 3, 7},   // as scikit-learn `RandomForestRegressor(n_estimators, max_features, max_depth, min_samples_leaf)`
        {ABC, &adaBoostClassifierBody, 3, 6},      // as scikit-learn `AdaBoostClassifier(DecisionTreeClassifier(max_depth), n_estimators, learning_rate)` (SAMME)
        {ABR, &adaBoostRegressorBody, 3, 7},       // as scikit-learn `AdaBoostRegressor(DecisionTreeRegressor(max_depth), n_estimators, learning_rate, loss)` (AdaBoost.R2)
    };
    return registerBuiltins(entries);
}();

}  // namespace

bool isEnsembleModel(const std::string& kind) { return kind == RFC || kind == RFR || kind == ABC || kind == ABR; }

// Forests: the class of the largest mean class fraction, or the mean of the
// trees; SAMME: the class of the largest sum of tree weights voting for it;
// AdaBoost.R2: the weighted median of the trees (the smallest prediction at
// which the cumulative weight reaches half the total).
ConstantSP predictEnsemble(const std::string& kind, const ConstantSP& model, const MatrixXd& x, const char* fn) {
    const bool classify = kind == RFC || kind == ABC;
    std::vector<long long> classes;
    if (classify) {
        classes = trees::longsOf(member(model, "classes", fn));
        if (classes.empty()) fail(fn, "the model has no classes.");
    }
    const Forest f = trees::load(model, x.cols(), classify ? static_cast<int>(classes.size()) : 1, fn);
    const int numTrees = static_cast<int>(f.roots.size());
    VectorXd alpha;
    if (kind == ABC || kind == ABR) {
        alpha = vectorMember(model, "estimatorWeights", fn);
        if (alpha.size() != numTrees) fail(fn, "the model's trees are damaged.");
    }
    const Eigen::Index n = x.rows();
    // Each row walks down every tree.
    const BlockChecks checks;
    if (classify) {
        const int k = f.width;
        std::vector<long long> out(static_cast<size_t>(n));
        std::vector<double> score(static_cast<size_t>(k));
        for (Eigen::Index i = 0; i < n; ++i) {
            checks.check();
            std::fill(score.begin(), score.end(), 0.0);
            for (int t = 0; t < numTrees; ++t) {
                if (kind == RFC) {
                    const double* v = f.value.data() + static_cast<size_t>(f.leaf(t, x, i)) * k;
                    for (int c = 0; c < k; ++c) score[c] += v[c];
                } else {
                    score[treeClass(f, t, x, i)] += alpha(t);
                }
            }
            out[i] = classes[std::max_element(score.begin(), score.end()) - score.begin()];
        }
        return trees::longVector(out);
    }
    VectorXd out(n);
    std::vector<std::pair<double, double>> votes(static_cast<size_t>(numTrees));
    for (Eigen::Index i = 0; i < n; ++i) {
        checks.check();
        if (kind == RFR) {
            double s = 0;
            for (int t = 0; t < numTrees; ++t) s += f.value[f.leaf(t, x, i)];
            out(i) = s / numTrees;
            continue;
        }
        double total = 0;
        for (int t = 0; t < numTrees; ++t) {
            votes[t] = {f.value[f.leaf(t, x, i)], alpha(t)};
            total += alpha(t);
        }
        std::stable_sort(votes.begin(), votes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        double acc = 0;
        out(i) = votes.back().first;
        for (const auto& v : votes) {
            acc += v.second;
            if (acc >= 0.5 * total) {
                out(i) = v.first;
                break;
            }
        }
    }
    return linalg::toVector(out);
}

}  // namespace models
}  // namespace lib
}  // namespace krv
