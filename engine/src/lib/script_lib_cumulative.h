// Shared argument handling of the cumulative, exponentially weighted and
// row-wise built-ins (script_lib_cumulative*.cpp, script_lib_ewm.cpp,
// script_lib_row*.cpp).
#pragma once

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "lib/script_lib.h"
#include "lib/script_lib_statistics_noise.h"

namespace krv {
namespace lib {
namespace cum {

inline bool isIntegralOrBool(const Constant& v) {
    DATA_CATEGORY c = v.getCategory();
    return c == INTEGRAL || c == LOGICAL;
}

// The units of running moments (cumulative and row-wise Welford states):
// deviations from the first value, halved and times a power of two lowered
// when a value lies so far away that its square could overflow. A finite
// result (the spread of 1e308 and 1) stays finite, and nothing changes for
// other data but exact powers of two.
struct Scaled {
    static constexpr double LIMIT = 0x1p400;
    double shift = 0, scale = 1;
    // The deviation of x in the state's units; `rescale(f)` is called first
    // when the units must shrink by f.
    template <class Rescale>
    double deviation(double x, Rescale rescale) {
        double t = (x * 0.5 - shift * 0.5) * scale;
        if (__builtin_expect(!(std::fabs(t) <= LIMIT), 0) && std::fabs(x) <= DBL_MAX) {
            const double f = std::ldexp(1.0, -std::ilogb(t) - 1);
            scale *= f;
            rescale(f);
            t = (x * 0.5 - shift * 0.5) * scale;
        }
        return t;
    }
    // Powers of two a quantity of units^k gains back in the values' own units.
    int exponent(int k) const { return k * (1 - std::ilogb(scale)); }
};

// Running means, squared deviations and co-deviation of pairs (x, y)
// (Welford), for the cumulative and the row-wise pairwise statistics. The
// pairs enter as deviations from the first pair, so the running means stay
// small and keep the digits of data far from zero; each side in its own
// units (Scaled). The cumulative statistics step the means by a deviation
// times the count's inverse, the row-wise ones by a deviation over the
// count (`ByInverse` false); the two may differ in the last digit.
template <bool ByInverse>
struct CoMoments {
    INDEX count = 0;
    Scaled ux, uy;
    double mx = 0, my = 0, m2x = 0, m2y = 0, cxy = 0;
    void add(double x, double y) {
        if (count == 0) {
            ux.shift = x;
            uy.shift = y;
        }
        x = ux.deviation(x, [this](double f) {
            mx *= f;
            m2x *= f * f;
            cxy *= f;
        });
        y = uy.deviation(y, [this](double f) {
            my *= f;
            m2y *= f * f;
            cxy *= f;
        });
        ++count;
        const double n = static_cast<double>(count);
        const double dx = x - mx, dy = y - my;
        if (ByInverse) {
            const double inverse = 1.0 / n;
            mx += dx * inverse;
            my += dy * inverse;
        } else {
            mx += dx / n;
            my += dy / n;
        }
        cxy += dx * (y - my);
        m2x += dx * (x - mx);
        m2y += dy * (y - my);
    }
    // A spread that is rounding noise of the running mean counts as none.
    bool flat(double m2, double mean) const { return centredSpreadIsNoise(m2, static_cast<double>(count), mean); }
};


// A result that overflowed (infinite) or is undefined (NaN) is the null, as
// everywhere in the engine.
inline void nullNonFinite(double* o, INDEX n) {
    for (INDEX i = 0; i < n; ++i) o[i] = std::isfinite(o[i]) ? o[i] : NULL_DOUBLE;
}

// True when optional argument i was not given (absent, or NULL).
inline bool absent(const std::vector<ConstantSP>& args, size_t i) {
    return i >= args.size() || !args[i] || args[i]->isNothing() ||
           (args[i]->isScalar() && args[i]->getType() == DT_VOID);
}

// Optional BOOL argument i (a non-null scalar), `fallback` when absent.
inline bool boolArgument(const std::vector<ConstantSP>& args, size_t i, bool fallback, const char* function,
                         const char* what) {
    if (absent(args, i)) return fallback;
    const ConstantSP& v = args[i];
    if (!v->isScalar() || !(v->getCategory() == LOGICAL || v->getCategory() == INTEGRAL) || v->isNull()) {
        throw RuntimeException(std::string(function) + ": " + what + " must be a boolean.");
    }
    return v->getBool() != 0;
}

// Optional numeric scalar argument i, `fallback` when absent.
inline double numberArgument(const std::vector<ConstantSP>& args, size_t i, double fallback, const char* function,
                             const char* what) {
    if (absent(args, i)) return fallback;
    const ConstantSP& v = args[i];
    if (!v->isScalar() || !isNumeric(*v) || v->isNull()) {
        throw RuntimeException(std::string(function) + ": " + what + " must be a number.");
    }
    return v->getDouble();
}

// Optional STRING argument i, `fallback` when absent.
inline std::string textArgument(const std::vector<ConstantSP>& args, size_t i, const char* fallback,
                                const char* function, const char* what) {
    if (absent(args, i)) return fallback;
    const ConstantSP& v = args[i];
    if (!v->isScalar() || v->getCategory() != LITERAL) {
        throw RuntimeException(std::string(function) + ": " + what + " must be a string.");
    }
    return v->getString();
}

// The argument must be a vector (or a pair); matrices are handled by `columnwise`.
inline void requireVector(const ConstantSP& v, const char* function, const char* what = "argument") {
    if (!v || !(v->isVector() || v->isPair()) || v->isTuple() || isArrayType(v->getType())) {
        throw RuntimeException(std::string(function) + ": the " + what + " must be a vector.");
    }
}

// `f(vector)` (a vector of the same length) over a vector, over each column of
// a matrix (the result a matrix of the same shape), or over a scalar taken as
// a one-element vector (the result that element).
template <class F>
ConstantSP columnwise(const ConstantSP& x, const char* function, F f) {
    if (x && x->isScalar()) {
        DATA_TYPE type = x->getType() == DT_VOID ? DT_DOUBLE : x->getType();
        VectorSP one = Util::createVector(type, 1, 0, true, x->getExtraParamForType());
        if (!one) throw RuntimeException(std::string(function) + ": the argument must be a vector.");
        if (x->getType() == DT_VOID || x->isNull()) {
            one->setNull(0);
        } else if (!one->set(0, x)) {
            throw RuntimeException(std::string(function) + ": the argument must be a vector.");
        }
        return f(ConstantSP(one))->get(0);
    }
    if (x && x->isMatrix()) {
        const Vector& m = static_cast<const Vector&>(*x);
        INDEX cols = m.columns(), rows = m.rows();
        VectorSP result;
        for (INDEX c = 0; c < cols; ++c) {
            ConstantSP column = f(m.getColumn(c));
            if (!result) {
                result = Util::createMatrix(column->getType(), static_cast<int>(cols), static_cast<int>(rows),
                                            static_cast<int>(cols), column->getExtraParamForType());
            }
            if (!result->setColumn(c, column)) {
                throw RuntimeException(std::string(function) + ": the matrix result could not be built.");
            }
        }
        if (!result) return x->getValue();
        result->setNullFlag(true);
        return result;
    }
    requireVector(x, function);
    return f(x);
}

// `f(x, y)` (two vectors of one length to a vector of that length) over two
// vectors, or column by column over two matrices of one shape (a vector
// pairs with every column of a matrix of as many rows).
template <class F>
ConstantSP columnwisePair(const ConstantSP& x, const ConstantSP& y, const char* function, F f) {
    bool mx = x && x->isMatrix(), my = y && y->isMatrix();
    if (!mx && !my) return f(x, y);
    const ConstantSP& m = mx ? x : y;
    INDEX cols = m->columns(), rows = m->rows();
    auto shapeOk = [&](const ConstantSP& v, bool matrix) {
        return matrix ? v->columns() == cols && v->rows() == rows : v && (v->isVector() || v->isPair()) && v->size() == rows;
    };
    if (!shapeOk(x, mx) || !shapeOk(y, my)) {
        throw RuntimeException(std::string(function) + ": the two arguments must have the same shape.");
    }
    VectorSP result;
    for (INDEX c = 0; c < cols; ++c) {
        ConstantSP a = mx ? static_cast<const Vector&>(*x).getColumn(c) : x;
        ConstantSP b = my ? static_cast<const Vector&>(*y).getColumn(c) : y;
        ConstantSP column = f(a, b);
        if (!result) {
            result = Util::createMatrix(column->getType(), static_cast<int>(cols), static_cast<int>(rows),
                                        static_cast<int>(cols), column->getExtraParamForType());
        }
        if (!result->setColumn(c, column)) {
            throw RuntimeException(std::string(function) + ": the matrix result could not be built.");
        }
    }
    if (!result) return m->getValue();
    result->setNullFlag(true);
    return result;
}

}  // namespace cum
}  // namespace lib
}  // namespace krv
