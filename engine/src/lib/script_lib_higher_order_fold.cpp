// Folds of the engine's add, sub and mul over INT, LONG and DOUBLE vectors in
// one pass over the storage, giving what accumulate and reduce give by
// calling the operator per element: an integer result that does not fit its
// type (or lands on its null) raises the operator's integer overflow error,
// a null operand gives the null (which then carries forward), and a DOUBLE
// result that is NaN or infinite is the null.
#include <algorithm>
#include <cmath>
#include <type_traits>

#include "core/int_overflow.h"
#include "krv/operator_imp.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/script_lib.h"
#include "lib/script_lib_higher_order.h"

namespace krv {
namespace lib {
namespace higher_order {
namespace {

// Takes over a fold when the operator is add, sub or multiply and the vector is INT, LONG or
// DOUBLE, and declines other calls with an empty ConstantSP. foldOperator makes that choice and
// picks the element type T; fold then walks the vector in blocks from readBlock and carries one
// accumulator through apply. With running set, each intermediate value goes into a new vector;
// otherwise the last accumulator comes back as a scalar.
enum class FoldOp { ADD, SUB, MUL };

template <class T>
T nullOfType() {
    if constexpr (std::is_same<T, int>::value) return NULL_INT;
    else if constexpr (std::is_same<T, long long>::value) return NULL_LONG;
    else return NULL_DOUBLE;
}

template <class T>
T apply(FoldOp op, T a, T b) {
    const T null = nullOfType<T>();
    // The null is an ordinary value of T, so without this test the arithmetic below would compute
    // with it.
    if (a == null || b == null) return null;
    if constexpr (std::is_integral<T>::value) {
        T r;
        // The builtins report overflow, where plain signed arithmetic would be undefined
        // behaviour.
        const bool over = op == FoldOp::ADD   ? __builtin_add_overflow(a, b, &r)
                          : op == FoldOp::SUB ? __builtin_sub_overflow(a, b, &r)
                                              : __builtin_mul_overflow(a, b, &r);
        // A result equal to the null still fits T, so the builtin does not flag it; unchecked, it
        // would later read as a missing value.
        if (over || r == null)
            throwIntegerOverflow(op == FoldOp::ADD ? "add" : op == FoldOp::SUB ? "subtract" : "multiply",
                                 std::is_same<T, int>::value ? DT_INT : DT_LONG);
        return r;
    } else {
        const T r = op == FoldOp::ADD ? a + b : op == FoldOp::SUB ? a - b : a * b;
        // For example, 1e308 * 10 is infinite and becomes the null, which makes the rest of the
        // fold null too.
        return std::isfinite(r) ? r : null;
    }
}

template <class T>
void readBlock(const Vector& v, INDEX start, int len, T* buf, const T*& out) {
    if constexpr (std::is_same<T, int>::value) out = v.getIntConst(start, len, buf);
    else if constexpr (std::is_same<T, long long>::value) out = v.getLongConst(start, len, buf);
    else out = v.getDoubleConst(start, len, buf);
}

template <class T>
ConstantSP fold(FoldOp op, const Vector& x, const ConstantSP& init, bool running) {
    const INDEX n = x.size();
    DATA_TYPE type = x.getType();
    VectorSP out;
    T* dst = nullptr;
    if (running) {
        out = Util::createVector(type, n);
        dst = static_cast<T*>(out->getDataArray());
        if (!dst) return ConstantSP();
    }
    T buf[CHUNK];
    T acc = 0;
    bool started = false;
    if (init) {
        if constexpr (std::is_same<T, int>::value) acc = init->isNull() ? NULL_INT : init->getInt();
        else if constexpr (std::is_same<T, long long>::value) acc = init->isNull() ? NULL_LONG : init->getLong();
        else acc = init->isNull() ? NULL_DOUBLE : init->getDouble();
        started = true;
    }
    for (INDEX start = 0; start < n; start += CHUNK) {
        // The last block may be short: n = CHUNK + 3 gives lengths CHUNK and 3.
        const int len = static_cast<int>(std::min<INDEX>(CHUNK, n - start));
        const T* p = nullptr;
        readBlock(x, start, len, buf, p);
        int k = 0;
        // Without init the first element seeds the accumulator uncombined, so sub over [10, 3, 2]
        // runs 10, 7, 5; with init 100 it runs 90, 87, 85. Reading p[0] relies on foldOperator
        // having turned away empty vectors.
        if (!started) {
            acc = p[0];
            if (dst) dst[0] = acc;
            started = true;
            k = 1;
        }
        for (; k < len; ++k) {
            acc = apply(op, acc, p[k]);
            if (dst) dst[start + k] = acc;
        }
    }
    if (running) {
        // The values were written straight through dst without tracking nulls, so the flag is set
        // whether or not one was stored.
        out->setNullFlag(true);
        return out;
    }
    if constexpr (std::is_same<T, int>::value) return acc == NULL_INT ? Util::createNullConstant(type) : ConstantSP(new Int(acc));
    else if constexpr (std::is_same<T, long long>::value)
        return acc == NULL_LONG ? Util::createNullConstant(type) : ConstantSP(new Long(acc));
    else return acc == NULL_DOUBLE ? Util::createNullConstant(type) : ConstantSP(new Double(acc));
}

}  // namespace

ConstantSP foldOperator(const FunctionDefSP& function, const ConstantSP& x, const ConstantSP& init, bool running) {
    if (function->getFunctionDefType() != SYSTEM_FUNC || !x || !x->isVector() || x->size() == 0) return ConstantSP();
    auto* system = dynamic_cast<SystemFunction*>(function.get());
    if (!system) return ConstantSP();
    FoldOp op;
    // The operator is recognised by its entry address, so a function that merely shares its name
    // does not match.
    if (system->getEntry() == &OperatorImp::add) op = FoldOp::ADD;
    else if (system->getEntry() == &OperatorImp::sub) op = FoldOp::SUB;
    else if (system->getEntry() == &OperatorImp::multiply) op = FoldOp::MUL;
    else return ConstantSP();
    const DATA_TYPE type = x->getType();
    // T comes from x alone, so init must have exactly that type: a DOUBLE init over an INT vector
    // is declined, not narrowed by getInt.
    if (init && !(init->isScalar() && init->getType() == type)) return ConstantSP();
    const Vector& v = static_cast<const Vector&>(*x);
    switch (type) {
        case DT_INT: return fold<int>(op, v, init, running);
        case DT_LONG: return fold<long long>(op, v, init, running);
        case DT_DOUBLE: return fold<double>(op, v, init, running);
        default: return ConstantSP();
    }
}

}  // namespace higher_order
}  // namespace lib
}  // namespace krv
