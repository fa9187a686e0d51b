// Decision trees of the tree ensembles (randomForestClassifier,
// randomForestRegressor, adaBoostClassifier, adaBoostRegressor): CART trees
// grown as scikit-learn's DecisionTree* grow them (best split of each node
// over a random subset of the features, midpoint thresholds, `x <= threshold`
// going left), kept for all trees of a model in flat arrays.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "lib/script_lib_models.h"

namespace krv {
namespace lib {
namespace models {
namespace trees {

// The nodes of every tree of a model. A leaf has feature -1; an inner node
// sends a row to `left` when its value of `feature` is at most `threshold`.
// Each node holds `width` values: the class weight fractions of its rows
// for a classifier, their weighted mean for a regressor.
struct Forest {
    int width = 1;
    std::vector<int> feature, left, right, roots;
    std::vector<double> threshold, value;

    int nodes() const { return static_cast<int>(feature.size()); }
    // Appends the trees of `other`, their node indices shifted past the
    // nodes already here.
    void append(const Forest& other) {
        const int base = nodes();
        for (int i = 0; i < other.nodes(); ++i) {
            feature.push_back(other.feature[i]);
            threshold.push_back(other.threshold[i]);
            left.push_back(other.left[i] < 0 ? -1 : other.left[i] + base);
            right.push_back(other.right[i] < 0 ? -1 : other.right[i] + base);
        }
        value.insert(value.end(), other.value.begin(), other.value.end());
        for (int r : other.roots) roots.push_back(r + base);
    }
    // The leaf a row of x reaches from the root of tree t.
    int leaf(int t, const MatrixXd& x, Eigen::Index row) const {
        int at = roots[static_cast<size_t>(t)];
        while (feature[at] >= 0) at = x(row, feature[at]) <= threshold[at] ? left[at] : right[at];
        return at;
    }
};

struct Options {
    long long maxDepth = 0;  // 0: no limit
    long long minSamplesLeaf = 1;
    long long maxFeatures = 0;  // features tried at each node (at least this many non-constant ones)
    bool entropy = false;       // classifiers: entropy in place of the Gini impurity
};

// The training data of a tree: x (rows by features) and either the class
// index of each row (classes > 0) or its response y.
struct Data {
    const MatrixXd& x;
    const std::vector<int>* cls = nullptr;
    int classes = 0;
    const VectorXd* y = nullptr;
};

// Grows one tree over the rows with a positive weight and appends it to
// `out`; `rng` picks the features tried at each node when maxFeatures is
// below the number of features.
void grow(const Data& data, const std::vector<double>& weight, const Options& options, std::mt19937_64& rng,
          Forest& out);

// The named numeric x columns and the response column of a table form
// (table, yColName, xColNames, ...).
TableData readTraining(std::vector<ConstantSP>& args, const char* fn);

// The class index of each label of y (the labels must be integers) and the
// sorted distinct labels.
std::vector<int> classIndices(const VectorXd& y, std::vector<long long>& classes, const char* fn);

// maxFeatures argument: "sqrt", "log2", "all", a count, or a fraction in (0, 1].
long long maxFeaturesArgument(const std::vector<ConstantSP>& args, size_t at, const char* otherwise, long long p,
                              const char* fn);
long long countArgument(const std::vector<ConstantSP>& args, size_t at, long long otherwise, long long least,
                        const char* fn, const char* what);

// The forest into and out of a model dictionary ("feature", "threshold",
// "left", "right", "value", "roots"); load checks every index so that a
// damaged model cannot send a lookup out of its arrays or round a loop.
void store(Model& m, const Forest& f, const char* fn);
Forest load(const ConstantSP& model, Eigen::Index features, int width, const char* fn);

ConstantSP longVector(const std::vector<long long>& v);
std::vector<long long> longsOf(const ConstantSP& v);

}  // namespace trees

// The predictions of a tree-ensemble model for the rows of X.
ConstantSP predictEnsemble(const std::string& kind, const ConstantSP& model, const MatrixXd& x, const char* fn);
bool isEnsembleModel(const std::string& kind);

}  // namespace models
}  // namespace lib
}  // namespace krv
