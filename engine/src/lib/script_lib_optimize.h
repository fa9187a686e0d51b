// Shared pieces of the optimisation built-ins (script_lib_optimize*.cpp).
#pragma once

#include <string>
#include <vector>

#include "krv/constant.h"
#include "krv/dictionary.h"
#include "krv/function_def.h"

namespace krv {
namespace lib {
namespace optimize {

// The objective a routine minimises: a function of one DOUBLE vector (or of
// one DOUBLE scalar when `scalar`) giving a number; a null or NaN result
// counts as +inf so that the search moves away from it.
class Objective {
public:
    Objective(const ConstantSP& f, Heap* heap, const char* function, const char* which = "first");
    double operator()(const std::vector<double>& x);
    double at(double x);
    // The function's result as a vector (gradients), checked to length n.
    std::vector<double> vectorAt(const std::vector<double>& x, size_t n);
    long long calls() const { return calls_; }
    // The function's result at x, unchecked.
    ConstantSP raw(const std::vector<double>& x);

private:
    FunctionDefSP f_;
    Heap* heap_;
    const char* function_;
    std::vector<ConstantSP> args_;
    long long calls_ = 0;
};

// The starting point: a numeric scalar or vector without nulls.
std::vector<double> startingPoint(const ConstantSP& v, const char* function, const char* what = "x0");

// An optional positive number (left out or NULL: `fallback`).
double optionalPositive(const std::vector<ConstantSP>& args, size_t i, double fallback, const char* function,
                        const char* what);
// An optional positive integer (left out or NULL: `fallback`).
long long optionalCount(const std::vector<ConstantSP>& args, size_t i, long long fallback, const char* function,
                        const char* what);
bool given(const std::vector<ConstantSP>& args, size_t i);

// A result dictionary in the shape of scipy's OptimizeResult.
class Result {
public:
    Result();
    Result& number(const char* key, double v);
    Result& integer(const char* key, long long v);
    Result& flag(const char* key, bool v);
    Result& text(const char* key, const std::string& v);
    Result& vector(const char* key, const std::vector<double>& v);
    ConstantSP done() { return dict_; }

private:
    DictionarySP dict_;
};

}  // namespace optimize
}  // namespace lib
}  // namespace krv
