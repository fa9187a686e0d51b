// Shared machinery of the element-wise math built-ins (script_lib_math*.cpp).
//
// A function is written once for the plain forms (a scalar, or a vector, pair
// or matrix of a plain type) and lifted to the other forms here: a table maps
// its numeric columns (other columns are kept as they are), an array vector
// maps its values and keeps its rows.
#pragma once

#include <string>
#include <vector>

#include "krv/array_vector.h"
#include "krv/table.h"
#include "lib/script_lib.h"
#include "ops/operator_kernels.h"

// Run functions carry clones for wider vector units, picked when the library
// loads; the compiler vectorises each clone's loop for its unit. Sanitizer
// and fuzzing builds keep one version: the clone resolvers run while the
// library is relocated, before the sanitizer runtimes are ready.
#ifdef KRV_NO_TARGET_CLONES
#define KRV_MATH_CLONES
#else
#define KRV_MATH_CLONES __attribute__((target_clones("default", "arch=x86-64-v3", "arch=x86-64-v4")))
#endif

namespace krv {
namespace lib {
namespace math {

[[noreturn]] inline void throwNotNumeric(const char* function, const char* what = "argument") {
    throw RuntimeException(std::string(function) + ": the " + what + " must be numeric.");
}

[[noreturn]] inline void throwNotIntegral(const char* function, const char* what = "argument") {
    throw RuntimeException(std::string(function) + ": the " + what + " must be an integer.");
}

// True for the types the numeric functions read: BOOL, integers, FLOAT, DOUBLE,
// decimals and the untyped null.
inline bool isNumericType(DATA_TYPE t) {
    DATA_CATEGORY c = typeCategory(t);
    return c == LOGICAL || c == INTEGRAL || c == FLOATING || c == DENARY || t == DT_VOID;
}

// `plain(value)` for a scalar, vector, pair or matrix; lifted to tables and
// array vectors as described above. Other forms raise "<f>: the argument must be numeric.".
template <class Plain>
ConstantSP mapForms(const char* function, const ConstantSP& x, Plain plain) {
    if (!x) throwNotNumeric(function);
    if (x->isTable()) {
        const Table& t = static_cast<const Table&>(*x);
        std::vector<std::string> names;
        std::vector<ConstantSP> columns;
        for (INDEX c = 0; c < t.columns(); ++c) {
            names.push_back(t.getColumnName(c));
            ConstantSP col = t.getColumn(c);
            DATA_TYPE type = col->getType();
            bool numeric = isArrayType(type) ? isNumericType(static_cast<DATA_TYPE>(type - ARRAY_TYPE_BASE))
                                             : isNumericType(type) && type != DT_VOID;
            columns.push_back(numeric ? mapForms(function, col, plain) : col);
        }
        return Util::createTable(names, columns);
    }
    if (x->isVector() && isArrayType(x->getType())) {
        auto* av = dynamic_cast<const FastArrayVector*>(x.get());
        if (!av) throwNotNumeric(function);
        ConstantSP values = plain(ConstantSP(av->getValueVector()));
        if (!values->isVector()) throwNotNumeric(function);
        ConstantSP index = av->getIndexVector()->getValue();  // a copy: the result owns its rows
        return new FastArrayVector(VectorSP(static_cast<Vector*>(index.get())),
                                   VectorSP(static_cast<Vector*>(values.get())));
    }
    if (!(x->isScalar() || x->isArray()) || x->getType() == DT_ANY || !isNumericType(x->getType()))
        throwNotNumeric(function);
    return plain(x);
}

}  // namespace math
}  // namespace lib
}  // namespace krv
