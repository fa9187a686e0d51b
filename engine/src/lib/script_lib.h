// Shared helpers of the built-in function library (script_lib_*.cpp).
#pragma once

#include <string>
#include <vector>

#include "krv/constant.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "krv/vector.h"

namespace krv {
namespace lib {

// Elements read or written per block by the library's loops.
constexpr INDEX CHUNK = 1024;

// The most elements a vector holds (positions are INDEX values). Sizes taken
// from arguments are checked against it before anything is allocated.
constexpr long long MAX_VECTOR_SIZE = 2147483647;

inline bool isNumeric(const Constant& v) {
    DATA_CATEGORY c = v.getCategory();
    return c == INTEGRAL || c == FLOATING || c == LOGICAL || c == DENARY;
}

// The values of a numeric scalar or vector (or NULL) as doubles (nulls as NULL_DOUBLE):
// the storage itself for a DOUBLE vector, else one converted copy.
class Doubles {
public:
    Doubles(const ConstantSP& value, const char* function, const char* what = "argument") {
        if (value && value->isScalar() && value->getType() == DT_VOID) {
            // NULL: one null value.
            copy_.push_back(NULL_DOUBLE);
            data_ = copy_.data();
            size_ = 1;
            return;
        }
        if (!value || !(value->isScalar() || value->isVector() || value->isPair()) || !isNumeric(*value)) {
            throw RuntimeException(std::string(function) + ": the " + what + " must be a numeric scalar or vector.");
        }
        if (value->isScalar()) {
            copy_.push_back(value->isNull() ? NULL_DOUBLE : value->getDouble());
            data_ = copy_.data();
            size_ = 1;
            return;
        }
        const Vector* vec = static_cast<const Vector*>(value.get());
        size_ = vec->size();
        if (vec->getType() == DT_DOUBLE && vec->getDataArray()) {
            data_ = static_cast<const double*>(vec->getDataArray());
            return;
        }
        copy_.resize(size_);
        if (size_ > 0 && !vec->getDouble(0, size_, copy_.data())) {
            throw RuntimeException(std::string(function) + ": the " + what + " cannot be read as numbers.");
        }
        data_ = copy_.data();
    }
    const double* data() const { return data_; }
    INDEX size() const { return size_; }
    double operator[](INDEX i) const { return data_[i]; }

private:
    const double* data_ = nullptr;
    INDEX size_ = 0;
    std::vector<double> copy_;
};

// A DOUBLE vector of `size` elements whose storage the caller fills.
inline VectorSP doubleVector(INDEX size, double*& out) {
    VectorSP v = Util::createVector(DT_DOUBLE, size);
    out = static_cast<double*>(v->getDataArray());
    v->setNullFlag(true);
    return v;
}

inline ConstantSP doubleScalar(double v) { return new Double(v); }

// The results of a function called once per row or window: a typed vector
// when every result is a scalar of one type (untyped nulls fit any type;
// only nulls give DOUBLE), else a tuple. A result that is not a scalar
// raises "<function>: func must return a scalar.".
ConstantSP scalarResults(const std::vector<ConstantSP>& results, const char* function);

// The argument as an integer window length of at least 1.
inline int windowArgument(const ConstantSP& value, const char* function) {
    if (!value || !value->isScalar() || value->getCategory() != INTEGRAL || value->isNull() || value->getLong() < 1 ||
        value->getLong() > INT32_MAX) {
        throw RuntimeException(std::string(function) + ": the window must be a positive integer.");
    }
    return static_cast<int>(value->getLong());
}

// A table of the given columns: vectors of one length, scalars repeated
// (all scalars: one row). Throws RuntimeException for other values.
ConstantSP tableOf(const std::vector<std::string>& names, const std::vector<ConstantSP>& values);

// A type named by text ("INT", "DOUBLE[]", "DECIMAL32(2)") or by its code:
// its type and scale; raises naming `function` otherwise.
void typeArgument(const ConstantSP& v, const char* function, DATA_TYPE& type, int& scale);

}  // namespace lib
}  // namespace krv
