// Shared helpers of the regression and model built-ins
// (script_lib_regression*.cpp, script_lib_models*.cpp): a model is an engine
// dictionary keyed by strings holding its kind under "modelName" and its
// fitted parameters; predict, saveModel and loadModel read it back.
#pragma once

#include <string>
#include <vector>

#include "krv/interrupt.h"
#include "lib/script_lib_linalg.h"

namespace krv {
namespace lib {
namespace models {

using linalg::DenseMatrix;
using linalg::MatrixXd;
using linalg::VectorXd;
using stat::fail;

// The names of the x columns: one string or a vector of strings.
inline std::vector<std::string> columnNamesArgument(const ConstantSP& v, const char* function, const char* what) {
    std::vector<std::string> names;
    if (v && v->isScalar() && v->getCategory() == LITERAL && !v->isNull()) {
        names.push_back(v->getString());
        return names;
    }
    if (!v || !v->isVector() || v->getCategory() != LITERAL || v->size() == 0)
        fail(function, std::string(what) + " must be a string or a non-empty vector of strings.");
    for (INDEX i = 0; i < v->size(); ++i) names.push_back(v->getString(i));
    return names;
}

// The named numeric columns of a table into `out`, one column after another
// (column-major, the table's rows a column), the run's stop checked
// between blocks of rows.
inline void readTableColumns(const ConstantSP& value, const std::vector<std::string>& names, const char* function,
                             double* out) {
    if (!value || !value->isTable()) fail(function, "the data must be a table.");
    const Table& t = static_cast<const Table&>(*value);
    const INDEX n = t.rows();
    const BlockChecks checks;
    for (size_t c = 0; c < names.size(); ++c, out += n) {
        if (!t.contain(names[c])) fail(function, "the table has no column \"" + names[c] + "\".");
        ConstantSP col = t.getColumn(names[c]);
        if (!isNumeric(*col) || isArrayType(col->getType()) || col->getType() == DT_ANY)
            fail(function, "the column \"" + names[c] + "\" is not numeric.");
        const Vector& v = static_cast<const Vector&>(*col);
        for (INDEX from = 0; from < n;) {
            const INDEX to = checks.blockEnd(from, n);
            if (v.hasNull(from, to - from))
                fail(function, "the column \"" + names[c] + "\" must not contain null elements.");
            for (INDEX start = from; start < to; start += CHUNK) {
                int len = static_cast<int>(std::min<INDEX>(CHUNK, to - start));
                v.getDouble(start, len, out + start);
            }
            from = to;
        }
    }
}

inline INDEX tableRows(const ConstantSP& value, const char* function) {
    if (!value || !value->isTable()) fail(function, "the data must be a table.");
    return static_cast<const Table&>(*value).rows();
}

// The named numeric columns of a table as a column-major matrix.
inline MatrixXd tableColumns(const ConstantSP& value, const std::vector<std::string>& names, const char* function) {
    MatrixXd m(tableRows(value, function), static_cast<Eigen::Index>(names.size()));
    readTableColumns(value, names, function, m.data());
    return m;
}

// The response and regressors of the table forms: (table, yColName, xColNames, ...).
struct TableData {
    VectorXd y;
    MatrixXd x;  // led by a column of ones when read with an intercept
    std::vector<std::string> xNames;
    std::string yName;
};

// With `intercept` x is led by a column of ones (the design of a fit with an
// intercept, read without a second copy).
inline TableData readTable(std::vector<ConstantSP>& args, const char* fn, bool intercept = false) {
    TableData d;
    std::vector<std::string> yName = columnNamesArgument(args[1], fn, "yColName");
    if (yName.size() != 1) fail(fn, "yColName must be one column name.");
    d.yName = yName[0];
    d.xNames = columnNamesArgument(args[2], fn, "xColNames");
    const INDEX n = tableRows(args[0], fn);
    d.y.resize(n);
    readTableColumns(args[0], yName, fn, d.y.data());
    const Eigen::Index lead = intercept ? 1 : 0;
    d.x.resize(n, static_cast<Eigen::Index>(d.xNames.size()) + lead);
    readTableColumns(args[0], d.xNames, fn, d.x.data() + lead * n);
    if (intercept) d.x.col(0).setOnes();
    if (d.y.size() == 0) fail(fn, "the table must not be empty.");
    return d;
}

inline ConstantSP stringVector(const std::vector<std::string>& names) {
    VectorSP v = Util::createVector(DT_STRING, 0, static_cast<INDEX>(names.size()));
    for (const std::string& s : names) v->append(ConstantSP(new String(s)));
    return v;
}

inline std::vector<std::string> stringsOf(const ConstantSP& v) {
    std::vector<std::string> out;
    if (!v) return out;
    for (INDEX i = 0; i < v->size(); ++i) out.push_back(v->getString(i));
    return out;
}

class Model {
public:
    explicit Model(const char* name) : dict_(Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr)) {
        set("modelName", ConstantSP(new String(name)));
    }
    Model& set(const char* key, const ConstantSP& value) {
        dict_->set(new String(key), value);
        return *this;
    }
    Model& set(const char* key, double value) { return set(key, linalg::doubleOrNull(value)); }
    ConstantSP done() { return dict_; }

private:
    DictionarySP dict_;
};

// A member of a model dictionary, or an error naming the missing key.
inline ConstantSP member(const ConstantSP& model, const char* key, const char* function) {
    ConstantSP v = model->get(ConstantSP(new String(key)));
    if (!v || v->isNothing() || (v->isScalar() && v->getType() == DT_VOID && v->isNull()))
        fail(function, std::string("the model has no \"") + key + "\".");
    return v;
}

inline bool hasMember(const ConstantSP& model, const char* key) {
    ConstantSP v = model->get(ConstantSP(new String(key)));
    return v && !v->isNothing() && !(v->isScalar() && v->getType() == DT_VOID);
}

inline VectorXd vectorMember(const ConstantSP& model, const char* key, const char* function) {
    DenseMatrix d(member(model, key, function), function, true, false, key);
    return d.map().col(0);
}

inline MatrixXd matrixMember(const ConstantSP& model, const char* key, const char* function) {
    DenseMatrix d(member(model, key, function), function, true, false, key);
    return d.map();
}

// The labels a classifier of script_lib_models_classify.cpp (gaussianNB,
// multinomialNB, knn) gives the rows of X.
ConstantSP predictClassifier(const std::string& kind, const ConstantSP& model, const MatrixXd& x, const char* fn);

// The values of a piecewiseLinFit model at X (a scalar for a scalar).
ConstantSP predictPiecewise(const ConstantSP& model, const ConstantSP& x, const char* fn);

// The most likely component of a gmm model for each row of X.
ConstantSP predictMixture(const ConstantSP& model, const MatrixXd& x, const char* fn);

}  // namespace models
}  // namespace lib
}  // namespace krv
