// Classifiers over integer labels: gaussianNB and multinomialNB (naive
// Bayes as scikit-learn fits them) and knn (k nearest neighbours by
// Euclidean distance, majority vote); predict reaches them through
// predictClassifier.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "krv/interrupt.h"
#include "lib/script_lib_models.h"
#include "lib/script_lib_models_trees.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace models {
namespace {

// Training input shared by the three fits: y[i] is the label of row i of x. readLabelled
// guarantees at least one row and equal lengths, so the fits index both by the same i. An empty
// names means X came without column names, and the model then gets no "xColNames".
struct Labelled {
    std::vector<long long> y;
    MatrixXd x;
    std::vector<std::string> names;
};

// The checks on Y come before X is converted, so a bad label vector fails early. Nulls are refused
// before the labels are read, because a null must not end up as a class of its own.
Labelled readLabelled(const ConstantSP& yArg, const ConstantSP& xArg, const char* fn) {
    Labelled d;
    if (!yArg || !yArg->isVector() || yArg->isMatrix() || yArg->getCategory() != INTEGRAL)
        fail(fn, "Y must be a vector of integer labels.");
    const INDEX n = yArg->size();
    if (n == 0) fail(fn, "Y must not be empty.");
    if (static_cast<const Vector&>(*yArg).hasNull(0, n)) fail(fn, "Y must not contain null labels.");
    d.y.resize(static_cast<size_t>(n));
    for (INDEX i = 0; i < n; ++i) d.y[i] = yArg->getLong(i);
    DenseMatrix x(xArg, fn, true, true, "X");
    if (x.rows() != n) fail(fn, "X must have as many rows as Y has labels.");
    d.x = x.map();
    d.names = x.columnNames();
    return d;
}

// Sorted distinct labels: {3, 1, 3} gives {1, 3}. A label's position here is its class index, the
// row it owns in the fitted matrices. The sort must come first: std::unique drops only adjacent
// repeats, and the fits look labels up with std::lower_bound.
std::vector<long long> classesOf(const std::vector<long long>& y) {
    std::vector<long long> c(y);
    std::sort(c.begin(), c.end());
    c.erase(std::unique(c.begin(), c.end()), c.end());
    return c;
}

using trees::longsOf;
using trees::longVector;

// gaussianNB(Y, X, [varSmoothing=1e-9]): as scikit-learn `GaussianNB`:
// per-class means and variances (plus varSmoothing times the largest
// feature variance) and class priors from the label frequencies.
ConstantSP gaussianNBBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "gaussianNB";
    Labelled d = readLabelled(args[0], args[1], fn);
    double smoothing = 1e-9;
    if (linalg::isGiven(args, 2)) smoothing = stat::numberArgument(args[2], fn, "varSmoothing");
    // The negated comparison also refuses NaN, which `smoothing < 0` would let through.
    if (!(smoothing >= 0)) fail(fn, "varSmoothing must not be negative.");
    std::vector<long long> classes = classesOf(d.y);
    const Eigen::Index k = static_cast<Eigen::Index>(classes.size()), p = d.x.cols(), n = d.x.rows();
    MatrixXd theta = MatrixXd::Zero(k, p), var = MatrixXd::Zero(k, p);
    VectorXd count = VectorXd::Zero(k);
    std::vector<Eigen::Index> at(static_cast<size_t>(n));
    InterruptBudget budget;  // a row's work: its features
    for (Eigen::Index i = 0; i < n; ++i) {
        budget.spend(p + 1);
        // The lookup always hits, since classes was built from these same labels. The index is
        // kept because the variance pass needs it again.
        at[i] = std::lower_bound(classes.begin(), classes.end(), d.y[i]) - classes.begin();
        theta.row(at[i]) += d.x.row(i);
        count(at[i]) += 1;
    }
    // count(c) is at least 1, as each class comes from some row, so neither this division nor the
    // one for var meets a zero.
    for (Eigen::Index c = 0; c < k; ++c) theta.row(c) /= count(c);
    // Squared deviations need the finished means, hence a second pass over the rows. The sum is
    // divided by the class count, not count - 1: the values 1 and 3 have mean 2 and variance 1.
    for (Eigen::Index i = 0; i < n; ++i) {
        budget.spend(p + 1);
        var.row(at[i]) += (d.x.row(i) - theta.row(at[i])).array().square().matrix();
    }
    for (Eigen::Index c = 0; c < k; ++c) var.row(c) /= count(c);
    VectorXd mean = d.x.colwise().mean().transpose();
    // Variance of each feature over all rows, whatever their class, and the largest of them. The
    // guard is there because maxCoeff must not run on an empty expression.
    const double maxVar = p > 0 ? ((d.x.rowwise() - mean.transpose()).colwise().squaredNorm() / static_cast<double>(n)).maxCoeff() : 0.0;
    // Prediction divides by var and takes its logarithm, so a feature that is constant within one
    // class needs this lift above zero. With a largest variance of 4 and the default smoothing,
    // 4e-9 is added to each entry.
    var.array() += smoothing * maxVar;
    Model m("gaussianNB");
    // classPrior and the rows of theta and var follow the order of classes; predictClassifier
    // relies on that to turn a column index back into a label.
    m.set("classes", longVector(classes)).set("classPrior", linalg::toVector(count / static_cast<double>(n)));
    m.set("theta", linalg::toMatrix(theta, fn)).set("var", linalg::toMatrix(var, fn));
    if (!d.names.empty()) m.set("xColNames", stringVector(d.names));
    return m.done();
}

// multinomialNB(Y, X, [alpha=1.0]): as scikit-learn `MultinomialNB(alpha)`
// over counts (non-negative features): smoothed per-class feature log
// probabilities and class log priors from the label frequencies.
ConstantSP multinomialNBBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "multinomialNB";
    Labelled d = readLabelled(args[0], args[1], fn);
    double alpha = 1.0;
    if (linalg::isGiven(args, 2)) alpha = stat::numberArgument(args[2], fn, "alpha");
    if (!(alpha >= 0)) fail(fn, "alpha must not be negative.");
    if ((d.x.array() < 0).any()) fail(fn, "X must not hold negative values.");
    std::vector<long long> classes = classesOf(d.y);
    const Eigen::Index k = static_cast<Eigen::Index>(classes.size()), p = d.x.cols(), n = d.x.rows();
    MatrixXd counts = MatrixXd::Zero(k, p);
    VectorXd count = VectorXd::Zero(k);
    InterruptBudget budget;  // a row's work: its features
    for (Eigen::Index i = 0; i < n; ++i) {
        budget.spend(p + 1);
        const Eigen::Index c = std::lower_bound(classes.begin(), classes.end(), d.y[i]) - classes.begin();
        counts.row(c) += d.x.row(i);
        count(c) += 1;
    }
    // The floor of 1e-10 applies even for alpha = 0; without it, a feature never counted in a
    // class would give log(0). With alpha = 1 the class counts {3, 0} become {4, 1}, hence
    // log(0.8) and log(0.2).
    counts.array() += std::max(alpha, 1e-10);
    MatrixXd logProb(k, p);
    for (Eigen::Index c = 0; c < k; ++c) logProb.row(c) = (counts.row(c) / counts.row(c).sum()).array().log().matrix();
    Model m("multinomialNB");
    m.set("classes", longVector(classes));
    // Stored as a logarithm, unlike the plain classPrior of gaussianNB, because prediction adds it
    // to the scores directly.
    m.set("classLogPrior", linalg::toVector((count / static_cast<double>(n)).array().log().matrix()));
    m.set("featureLogProb", linalg::toMatrix(logProb, fn));
    if (!d.names.empty()) m.set("xColNames", stringVector(d.names));
    return m.done();
}

// knn(Y, X, [k=5]): a k-nearest-neighbours classifier as scikit-learn
// `KNeighborsClassifier(k)`: it keeps the training data; predict votes
// among the k nearest rows (Euclidean), a tie going to the smallest label.
ConstantSP knnBody(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "knn";
    Labelled d = readLabelled(args[0], args[1], fn);
    long long k = 5;
    if (linalg::isGiven(args, 2)) k = stat::integerArgument(args[2], fn, "k");
    // Prediction places the element at k - 1 and reads the first k distances, so both bounds
    // matter there.
    if (k < 1 || k > d.x.rows()) fail(fn, "k must lie between 1 and the number of rows.");
    Model m("knn");
    m.set("k", ConstantSP(new Long(k))).set("labels", longVector(d.y)).set("data", linalg::toMatrix(d.x, fn));
    if (!d.names.empty()) m.set("xColNames", stringVector(d.names));
    return m.done();
}

// Initialising this constant is what runs the registration, before any built-in can be looked up
// by name. The two numbers match the bodies: two required arguments and an optional third.
const bool registeredModelsClassify = [] {
    const BuiltinEntry entries[] = {
        {"gaussianNB", &gaussianNBBody, 2, 3},        // as scikit-learn `GaussianNB(var_smoothing)`
        {"multinomialNB", &multinomialNBBody, 2, 3},  // as scikit-learn `MultinomialNB(alpha)`
        {"knn", &knnBody, 2, 3},                      // as scikit-learn `KNeighborsClassifier(k)`
    };
    return registerBuiltins(entries);
}();

}  // namespace

// knn votes and returns early. The two Bayes kinds fill a table of scores, one row per row of x
// and one column per class, and share the final pick. Any kind other than "knn" and "gaussianNB"
// takes the multinomial branch.
ConstantSP predictClassifier(const std::string& kind, const ConstantSP& model, const MatrixXd& x, const char* fn) {
    const Eigen::Index n = x.rows();
    std::vector<long long> out(static_cast<size_t>(n));
    if (kind == "knn") {
        MatrixXd data = matrixMember(model, "data", fn);
        std::vector<long long> labels = longsOf(member(model, "labels", fn));
        const long long k = member(model, "k", fn)->getLong();
        if (x.cols() != data.cols()) fail(fn, "X must have as many columns as the model's data.");
        std::vector<std::pair<double, long long>> dist(static_cast<size_t>(data.rows()));
        InterruptBudget budget;  // a row's work: the model's rows
        for (Eigen::Index i = 0; i < n; ++i) {
            budget.spend(data.rows());
            // Squared distances rank rows as true distances do, so no root is taken. The list is
            // refilled for each row because nth_element reorders it. Pairs compare by label when
            // distances are equal, so the smaller label gets the last place among the k.
            for (Eigen::Index j = 0; j < data.rows(); ++j) dist[j] = {(data.row(j) - x.row(i)).squaredNorm(), labels[j]};
            // Only the set of the k smallest is needed, not their order, so a full sort is
            // avoided.
            std::nth_element(dist.begin(), dist.begin() + (k - 1), dist.end());
            std::map<long long, int> votes;
            for (long long j = 0; j < k; ++j) ++votes[dist[j].second];
            long long best = 0;
            int most = -1;
            // The map runs through labels in ascending order and only a strictly larger count
            // replaces the best, so votes {2: 2, 5: 2, 7: 1} give 2.
            for (const auto& v : votes)
                if (v.second > most) {
                    most = v.second;
                    best = v.first;
                }
            out[i] = best;
        }
        return longVector(out);
    }
    std::vector<long long> classes = longsOf(member(model, "classes", fn));
    const Eigen::Index k = static_cast<Eigen::Index>(classes.size());
    MatrixXd joint(n, k);
    if (kind == "gaussianNB") {
        MatrixXd theta = matrixMember(model, "theta", fn), var = matrixMember(model, "var", fn);
        VectorXd prior = vectorMember(model, "classPrior", fn);
        if (x.cols() != theta.cols()) fail(fn, "X must have as many columns as the model's features.");
        InterruptBudget budget;  // a row's work: its features
        for (Eigen::Index c = 0; c < k; ++c) {
            // The part of the log density that does not depend on the row, computed once per
            // class. Summing logarithms avoids the underflow a product of many small densities
            // would cause. A prior of 0.5 and one feature of variance 1 give about -0.693 - 0.919
            // = -1.612.
            const double base = std::log(prior(c)) - 0.5 * (2 * M_PI * var.row(c).array()).log().sum();
            for (Eigen::Index i = 0; i < n; ++i) {
                budget.spend(x.cols() + 1);
                // A value 2 away from the class mean, at variance 1, lowers the score by 2.
                joint(i, c) = base - 0.5 * ((x.row(i) - theta.row(c)).array().square() / var.row(c).array()).sum();
            }
        }
    } else {
        MatrixXd logProb = matrixMember(model, "featureLogProb", fn);
        VectorXd prior = vectorMember(model, "classLogPrior", fn);
        if (x.cols() != logProb.cols()) fail(fn, "X must have as many columns as the model's features.");
        // Each count is multiplied by its feature's log probability and summed, then the class's
        // log prior is added to its column. The multinomial coefficient is left out: it is the
        // same for each class of a row and cannot change which is largest.
        joint = (x * logProb.transpose()).rowwise() + prior.transpose();
    }
    // The scores are not normalised into probabilities, since that would shift a whole row equally
    // and leave the winning column unchanged.
    for (Eigen::Index i = 0; i < n; ++i) {
        Eigen::Index at;
        joint.row(i).maxCoeff(&at);
        out[i] = classes[at];
    }
    return longVector(out);
}

}  // namespace models
}  // namespace lib
}  // namespace krv
