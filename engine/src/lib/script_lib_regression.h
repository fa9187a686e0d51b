// Fits shared by the regression built-ins and the cross-validated variants.
#pragma once

#include "lib/script_lib_models.h"

namespace krv {
namespace lib {
namespace models {

struct PenalisedFit {
    VectorXd coef;
    double intercept = 0;
    long long iterations = -1;
};

PenalisedFit ridgeFit(const VectorXd& y, const MatrixXd& x, double alpha, bool intercept);
PenalisedFit elasticNetFit(const VectorXd& y, const MatrixXd& x, double alpha, double l1Ratio, bool intercept,
                           long long maxIter, double tol);

}  // namespace models
}  // namespace lib
}  // namespace krv
