// Elementary math built-ins: roots, exponentials, logarithms, trigonometric
// and hyperbolic functions and their inverses, angle units, square and
// reciprocal. Each maps every element as its <cmath> function does; integer,
// BOOL and decimal inputs give DOUBLE, FLOAT stays FLOAT; nulls give null, and
// a result that is NaN or infinite is a DOUBLE null, as everywhere in the engine.
//
// The DOUBLE runs are loops the compiler vectorises: <cmath> functions are
// declared with glibc's vector variants (libmvec), so each clone of a run
// calls the variant of its vector unit.
#include <cmath>

#include "krv/interrupt.h"
#include "lib/script_lib_math.h"
#include "runtime/builtin_table.h"

// glibc's vector variants of these functions (libmvec); the declarations add
// the vector-variant attribute to the functions <cmath> declares.
#define KRV_VECTOR_VARIANT(F) __attribute__((simd("notinbranch"))) double F(double) noexcept;
extern "C" {
KRV_VECTOR_VARIANT(cbrt)
KRV_VECTOR_VARIANT(exp)
KRV_VECTOR_VARIANT(exp2)
KRV_VECTOR_VARIANT(expm1)
KRV_VECTOR_VARIANT(log)
KRV_VECTOR_VARIANT(log2)
KRV_VECTOR_VARIANT(log10)
KRV_VECTOR_VARIANT(log1p)
KRV_VECTOR_VARIANT(sin)
KRV_VECTOR_VARIANT(cos)
KRV_VECTOR_VARIANT(tan)
KRV_VECTOR_VARIANT(asin)
KRV_VECTOR_VARIANT(acos)
KRV_VECTOR_VARIANT(atan)
KRV_VECTOR_VARIANT(sinh)
KRV_VECTOR_VARIANT(cosh)
KRV_VECTOR_VARIANT(tanh)
KRV_VECTOR_VARIANT(asinh)
KRV_VECTOR_VARIANT(acosh)
KRV_VECTOR_VARIANT(atanh)
}
#undef KRV_VECTOR_VARIANT

namespace krv {
namespace lib {
namespace math {

using RunFn = void (*)(const double*, double*, int);
using OneFn = double (*)(double);

// NAME##Run maps a run of doubles (nulls stay null); NAME##One maps one value.
#define KRV_MATH_RUN(NAME, EXPR)                                                                 \
    KRV_MATH_CLONES void NAME##Run(const double* __restrict x, double* __restrict o, int len) {  \
        for (int k = 0; k < len; ++k) {                                                          \
            const double v = x[k];                                                               \
            const double r = (EXPR);                                                             \
            o[k] = v == NULL_DOUBLE ? NULL_DOUBLE : r;                                           \
        }                                                                                        \
    }                                                                                            \
    double NAME##One(double v) { return (EXPR); }

KRV_MATH_RUN(sqrt, std::sqrt(v))
KRV_MATH_RUN(cbrt, ::cbrt(v))
KRV_MATH_RUN(exp, ::exp(v))
KRV_MATH_RUN(exp2, ::exp2(v))
KRV_MATH_RUN(expm1, ::expm1(v))
KRV_MATH_RUN(log, ::log(v))
KRV_MATH_RUN(log2, ::log2(v))
KRV_MATH_RUN(log10, ::log10(v))
KRV_MATH_RUN(log1p, ::log1p(v))
KRV_MATH_RUN(sin, ::sin(v))
KRV_MATH_RUN(cos, ::cos(v))
KRV_MATH_RUN(tan, ::tan(v))
KRV_MATH_RUN(asin, ::asin(v))
KRV_MATH_RUN(acos, ::acos(v))
KRV_MATH_RUN(atan, ::atan(v))
KRV_MATH_RUN(sinh, ::sinh(v))
KRV_MATH_RUN(cosh, ::cosh(v))
KRV_MATH_RUN(tanh, ::tanh(v))
KRV_MATH_RUN(asinh, ::asinh(v))
KRV_MATH_RUN(acosh, ::acosh(v))
KRV_MATH_RUN(atanh, ::atanh(v))
KRV_MATH_RUN(deg2rad, v*(M_PI / 180.0))
KRV_MATH_RUN(rad2deg, v*(180.0 / M_PI))
KRV_MATH_RUN(square, v* v)
KRV_MATH_RUN(reciprocal, 1.0 / v)
#undef KRV_MATH_RUN

namespace {

using namespace opimpl;

ConstantSP doubleOrNull(double r) {
    return std::isfinite(r) ? ConstantSP(new Double(r)) : Util::createNullConstant(DT_DOUBLE);
}

// One function over a scalar, vector, pair or matrix.
ConstantSP floatingPlain(const char* function, const ConstantSP& x, RunFn run, OneFn one) {
    Operand a = operandOf(function, x);
    if (!a.vec) return x->isNull() ? Util::createNullConstant(a.type == DT_FLOAT ? DT_FLOAT : DT_DOUBLE)
                                   : a.type == DT_FLOAT ? ConstantSP(new Float(static_cast<float>(one(x->getDouble()))))
                                                        : doubleOrNull(one(x->getDouble()));
    Shape shape = shapeOf(a);
    // Tens of nanoseconds an element (a trigonometric function): a check
    // every block of them.
    const BlockChecks checks;
    if (a.type == DT_FLOAT) {
        // FLOAT keeps its type, as numpy's float32; a NaN or an infinity
        // becomes the null as Output stores it, as in every FLOAT vector.
        Column<float> column(a, shape.size);
        Output<float> out(function, shape, DT_FLOAT, 0);
        float buf[BLOCK_SIZE];
        for (INDEX start = 0; start < shape.size; start += BLOCK_SIZE) {
            checks.check();
            const int len = static_cast<int>(std::min<INDEX>(BLOCK_SIZE, shape.size - start));
            const float* v = column.read(start, len);
            for (int k = 0; k < len; ++k)
                buf[k] = v[k] == NULL_FLOAT ? NULL_FLOAT : static_cast<float>(one(static_cast<double>(v[k])));
            out.put(buf, len);
        }
        return out.result();
    }
    Column<double> column(a, shape.size);
    Output<double> out(function, shape, DT_DOUBLE, 0);
    double buf[BLOCK_SIZE];
    for (INDEX start = 0; start < shape.size; start += BLOCK_SIZE) {
        checks.check();
        const int len = static_cast<int>(std::min<INDEX>(BLOCK_SIZE, shape.size - start));
        run(column.read(start, len), buf, len);
        out.put(buf, len);  // NaN and infinities become the null here
    }
    return out.result();
}

ConstantSP floating(const char* function, std::vector<ConstantSP>& args, RunFn run, OneFn one) {
    return mapForms(function, args[0], [&](const ConstantSP& x) { return floatingPlain(function, x, run, one); });
}

#define KRV_MATH_BODY(NAME)                                                    \
    ConstantSP NAME##Body(Heap*, std::vector<ConstantSP>& args) {              \
        return floating(#NAME, args, &NAME##Run, &NAME##One);                  \
    }

KRV_MATH_BODY(sqrt)
KRV_MATH_BODY(cbrt)
KRV_MATH_BODY(exp)
KRV_MATH_BODY(exp2)
KRV_MATH_BODY(expm1)
KRV_MATH_BODY(log)
KRV_MATH_BODY(log2)
KRV_MATH_BODY(log10)
KRV_MATH_BODY(log1p)
KRV_MATH_BODY(sin)
KRV_MATH_BODY(cos)
KRV_MATH_BODY(tan)
KRV_MATH_BODY(asin)
KRV_MATH_BODY(acos)
KRV_MATH_BODY(atan)
KRV_MATH_BODY(sinh)
KRV_MATH_BODY(cosh)
KRV_MATH_BODY(tanh)
KRV_MATH_BODY(asinh)
KRV_MATH_BODY(acosh)
KRV_MATH_BODY(atanh)
KRV_MATH_BODY(deg2rad)
KRV_MATH_BODY(rad2deg)
KRV_MATH_BODY(square)
KRV_MATH_BODY(reciprocal)
#undef KRV_MATH_BODY

const bool registeredMath = [] {
    const BuiltinEntry entries[] = {
        {"sqrt", &sqrtBody, 1, 1},              // as numpy `np.sqrt` (C `sqrt`)
        {"cbrt", &cbrtBody, 1, 1},              // as numpy `np.cbrt` (C `cbrt`)
        {"exp", &expBody, 1, 1},                // as numpy `np.exp` (C `exp`)
        {"exp2", &exp2Body, 1, 1},              // as numpy `np.exp2` (C `exp2`)
        {"expm1", &expm1Body, 1, 1},            // as numpy `np.expm1` (C `expm1`)
        {"log", &logBody, 1, 1},                // as numpy `np.log` (C `log`)
        {"log2", &log2Body, 1, 1},              // as numpy `np.log2` (C `log2`)
        {"log10", &log10Body, 1, 1},            // as numpy `np.log10` (C `log10`)
        {"log1p", &log1pBody, 1, 1},            // as numpy `np.log1p` (C `log1p`)
        {"sin", &sinBody, 1, 1},                // as numpy `np.sin` (C `sin`)
        {"cos", &cosBody, 1, 1},                // as numpy `np.cos` (C `cos`)
        {"tan", &tanBody, 1, 1},                // as numpy `np.tan` (C `tan`)
        {"asin", &asinBody, 1, 1},              // as numpy `np.arcsin` (C `asin`)
        {"acos", &acosBody, 1, 1},              // as numpy `np.arccos` (C `acos`)
        {"atan", &atanBody, 1, 1},              // as numpy `np.arctan` (C `atan`)
        {"sinh", &sinhBody, 1, 1},              // as numpy `np.sinh` (C `sinh`)
        {"cosh", &coshBody, 1, 1},              // as numpy `np.cosh` (C `cosh`)
        {"tanh", &tanhBody, 1, 1},              // as numpy `np.tanh` (C `tanh`)
        {"asinh", &asinhBody, 1, 1},            // as numpy `np.arcsinh` (C `asinh`)
        {"acosh", &acoshBody, 1, 1},            // as numpy `np.arccosh` (C `acosh`)
        {"atanh", &atanhBody, 1, 1},            // as numpy `np.arctanh` (C `atanh`)
        {"deg2rad", &deg2radBody, 1, 1},        // as numpy `np.deg2rad`
        {"rad2deg", &rad2degBody, 1, 1},        // as numpy `np.rad2deg`
        {"square", &squareBody, 1, 1},          // as numpy `np.square` (DOUBLE for integers)
        {"reciprocal", &reciprocalBody, 1, 1},  // as numpy `np.reciprocal` of floats (DOUBLE for integers)
    };
    // Each maps its argument into a value of its own.
    return declareMadeResults(entries) && registerBuiltins(entries);
}();

}  // namespace
}  // namespace math
}  // namespace lib
}  // namespace krv
