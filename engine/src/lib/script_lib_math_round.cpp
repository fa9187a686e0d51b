// Element-wise math built-ins beside the elementary functions: rounding
// (floor, ceil, round to digits), signs, clipping, bit shifts and exclusive
// or, NaN and infinity checks and fills, and float equality within a
// tolerance. Integer inputs of floor, ceil, round, signum and the shifts keep
// their type (as numpy); nulls give null.
#include <cmath>

#include "krv/operator_imp.h"
#include "lib/script_lib_math.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace math {

// Rounding runs over doubles; nulls stay null. `f` scales before rounding:
// round to d >= 0 digits multiplies by 10^d and divides back, d < 0 divides
// by 10^-d and multiplies back, as numpy's `np.round`.
KRV_MATH_CLONES void floorRun(const double* __restrict x, double* __restrict o, int len) {
    for (int k = 0; k < len; ++k) o[k] = std::floor(x[k]);  // the null (-DBL_MAX) is whole: it stays
}
KRV_MATH_CLONES void ceilRun(const double* __restrict x, double* __restrict o, int len) {
    for (int k = 0; k < len; ++k) o[k] = std::ceil(x[k]);  // the null (-DBL_MAX) is whole: it stays
}
KRV_MATH_CLONES void rintRun(const double* __restrict x, double* __restrict o, int len) {
    // rint follows the current rounding mode, by default to nearest with halves to even: 2.5 gives
    // 2 and 3.5 gives 4.
    for (int k = 0; k < len; ++k) o[k] = std::rint(x[k]);  // the null (-DBL_MAX) is whole: it stays
}
// With two digits f is 100: 1.234 becomes 123.4, then 123, then 1.23. The null times an f of 10 or
// more overflows to an infinity, so the select after the arithmetic has to put the null back.
KRV_MATH_CLONES void roundUpRun(const double* __restrict x, double* __restrict o, int len, double f) {
    for (int k = 0; k < len; ++k) {
        const double r = std::rint(x[k] * f) / f;  // for every element: the loop stays branch-free
        o[k] = x[k] == NULL_DOUBLE ? NULL_DOUBLE : r;
    }
}
// f is the positive power of ten here too, since 0.01 has no exact double while 100 has. With
// digits = -2, 1250 becomes 12.5, then 12 (half to even), then 1200.
KRV_MATH_CLONES void roundDownRun(const double* __restrict x, double* __restrict o, int len, double f) {
    for (int k = 0; k < len; ++k) {
        const double r = std::rint(x[k] / f) * f;  // for every element: the loop stays branch-free
        o[k] = x[k] == NULL_DOUBLE ? NULL_DOUBLE : r;
    }
}
KRV_MATH_CLONES void signumRun(const double* __restrict x, double* __restrict o, int len) {
    for (int k = 0; k < len; ++k) {
        const double v = x[k];
        // The last branch hands v back, so a zero keeps its sign and a NaN stays a NaN for the
        // caller to turn into a null.
        const double r = v > 0 ? 1.0 : v < 0 ? -1.0 : v;
        // The null is a negative number, so without this select it would come out as -1.
        o[k] = v == NULL_DOUBLE ? NULL_DOUBLE : r;
    }
}

namespace {

using namespace opimpl;

// Picks the branch in integerRounding, roundOne and runOf below; the digits argument counts for
// ROUND alone.
enum class Rounding { FLOOR, CEIL, ROUND, SIGNUM };

// 10^-digits rounding of an integer, halves to even (as numpy on integers); p = 10^-digits.
struct IntegerRound {
    __int128 p;
    template <class T>
    __int128 operator()(T x) const {
        // Works in 128 bits so that rounding a LONG near its limits away from zero cannot overflow
        // before the caller checks the range.
        __int128 v = x;
        __int128 q = v / p, r = v % p;
        // C++ division truncates towards zero, so a negative remainder is moved into 0..p-1 and q
        // becomes the floor. For -25 with p = 10, q = -2 and r = -5 turn into q = -3 and r = 5.
        if (r < 0) { r += p; --q; }
        // Above half goes up; exactly half goes up only from an odd q. So 35 (q = 3, r = 5) gives
        // 40, 25 (q = 2) stays at 20, and -25 (q = -3) gives -20.
        if (2 * r > p || (2 * r == p && (q & 1))) ++q;
        return q * p;
    }
};

// Integer path of roundingPlain: it stays in the integer type T, so a LONG beyond 2^53 loses no
// digits by passing through a double. The lambdas hold no null test and count on unaryKernel for
// that.
template <class T>
ConstantSP integerRounding(const char* function, const Operand& a, Rounding how, int digits) {
    if (how == Rounding::SIGNUM)
        return unaryKernel<T, T>(function, a, a.type, 0, {}, [](T x) { return static_cast<T>(x > 0 ? 1 : x < 0 ? -1 : 0); });
    // An integer is already whole, so floor, ceil and round to zero or more digits change nothing.
    // getValue() is returned instead of the argument because the registration below declares these
    // results to be values of their own.
    if (how != Rounding::ROUND || digits >= 0) return a.vec ? a.vec->getValue() : a.value->getValue();
    // 10^38 is the largest power of ten that a signed 128-bit integer holds, so the loop below
    // must not go past it.
    if (digits < -38) digits = -38;
    __int128 p = 1;
    for (int i = 0; i < -digits; ++i) p *= 10;
    IntegerRound round{p};
    return unaryKernel<T, T>(function, a, a.type, 0, {}, [round, function](T x) {
        __int128 r = round(x);
        // The allowed range comes from the null N of T: N+1 up to -(N+1). A result equal to the
        // null is refused too, as it would read back as missing. Adding 1 before negating keeps
        // the negation in range. Rounding the INT 2147483647 to tens gives 2147483650, which
        // raises.
        if (r <= static_cast<__int128>(nullOf<T>()) || r > -static_cast<__int128>(nullOf<T>() + 1))
            throw RuntimeException(std::string(function) + ": a result does not fit " +
                                   (sizeof(T) == 8 ? "LONG" : sizeof(T) == 4 ? "INT" : sizeof(T) == 2 ? "SHORT" : "CHAR") + ".");
        return static_cast<T>(r);
    });
}

// Scalar counterpart of the run functions above; the two must change together, or a scalar and a
// one-element vector would round differently. It has no null test, so the caller handles a null
// first.
double roundOne(double v, Rounding how, int digits, double f) {
    switch (how) {
        case Rounding::FLOOR: return std::floor(v);
        case Rounding::CEIL: return std::ceil(v);
        case Rounding::SIGNUM: return v > 0 ? 1.0 : v < 0 ? -1.0 : v;
        default: return digits >= 0 ? std::rint(v * f) / f : std::rint(v / f) * f;
    }
}

// Integers branch off to integerRounding; FLOAT, DOUBLE, decimals and the untyped null go on
// through doubles. mapForms has already taken tables and array vectors apart before this is
// called.
ConstantSP roundingPlain(const char* function, const ConstantSP& x, Rounding how, int digits) {
    Operand a = operandOf(function, x);
    switch (a.type) {
        // A BOOL is rounded as an INT and so gives an INT: floor(true) is 1.
        case DT_BOOL: return roundingPlain(function, castTo(function, x, DT_INT, 0), how, digits);
        case DT_CHAR: return integerRounding<char>(function, a, how, digits);
        case DT_SHORT: return integerRounding<short>(function, a, how, digits);
        case DT_INT: return integerRounding<int>(function, a, how, digits);
        case DT_LONG: return integerRounding<long long>(function, a, how, digits);
        default: break;
    }
    // f is a power with a non-negative exponent for either sign of digits; the sign decides later
    // whether to multiply or divide by it first.
    const double f = std::pow(10.0, digits >= 0 ? digits : -digits);
    const DATA_TYPE outType = a.type == DT_FLOAT ? DT_FLOAT : DT_DOUBLE;
    if (!a.vec) {
        if (x->isNull()) return Util::createNullConstant(outType);
        double r = roundOne(x->getDouble(), how, digits, f);
        if (outType == DT_FLOAT) return new Float(static_cast<float>(r));
        // A scalar does not pass through Output, which makes the nulls for vectors, so a NaN or
        // infinite DOUBLE is turned into the null here.
        return std::isfinite(r) ? ConstantSP(new Double(r)) : Util::createNullConstant(DT_DOUBLE);
    }
    Shape shape = shapeOf(a);
    // FLOAT input is read as double as well: scaling and rounding happen in double precision, and
    // the result is narrowed once at the end.
    Column<double> column(a, shape.size);
    double buf[BLOCK_SIZE];
    // Rounds one block into the shared buf. The next call overwrites it, so each caller loop must
    // hand the block to its Output before asking for another.
    auto runOf = [&](INDEX start, int len) {
        const double* v = column.read(start, len);
        switch (how) {
            case Rounding::FLOOR: floorRun(v, buf, len); break;
            case Rounding::CEIL: ceilRun(v, buf, len); break;
            case Rounding::SIGNUM: signumRun(v, buf, len); break;
            default:
                // Zero digits need no scaling, so the plain rint loop saves a multiplication and a
                // division by 1.
                if (digits == 0) rintRun(v, buf, len);
                else if (digits > 0) roundUpRun(v, buf, len, f);
                else roundDownRun(v, buf, len, f);
        }
    };
    if (outType == DT_FLOAT) {
        Output<float> out(function, shape, DT_FLOAT, 0);
        float fbuf[BLOCK_SIZE];
        for (INDEX start = 0; start < shape.size; start += BLOCK_SIZE) {
            const int len = static_cast<int>(std::min<INDEX>(BLOCK_SIZE, shape.size - start));
            runOf(start, len);
            // The DOUBLE null lies far outside the range of float, so it is swapped for the FLOAT
            // null by a test and not by the cast.
            for (int k = 0; k < len; ++k) fbuf[k] = buf[k] == NULL_DOUBLE ? NULL_FLOAT : static_cast<float>(buf[k]);
            // put takes no position, so the blocks must arrive in order from the start.
            out.put(fbuf, len);
        }
        return out.result();
    }
    Output<double> out(function, shape, DT_DOUBLE, 0);
    for (INDEX start = 0; start < shape.size; start += BLOCK_SIZE) {
        const int len = static_cast<int>(std::min<INDEX>(BLOCK_SIZE, shape.size - start));
        runOf(start, len);
        out.put(buf, len);
    }
    return out.result();
}

ConstantSP rounding(const char* function, const ConstantSP& x, Rounding how, int digits = 0) {
    return mapForms(function, x, [&](const ConstantSP& v) { return roundingPlain(function, v, how, digits); });
}

ConstantSP floorBody(Heap*, std::vector<ConstantSP>& args) { return rounding("floor", args[0], Rounding::FLOOR); }
ConstantSP ceilBody(Heap*, std::vector<ConstantSP>& args) { return rounding("ceil", args[0], Rounding::CEIL); }
ConstantSP signumBody(Heap*, std::vector<ConstantSP>& args) { return rounding("signum", args[0], Rounding::SIGNUM); }

ConstantSP roundBody(Heap*, std::vector<ConstantSP>& args) {
    int digits = 0;
    if (args.size() > 1) {
        const ConstantSP& d = args[1];
        // A BOOL is refused here as well, since its category is LOGICAL and not INTEGRAL. A
        // missing or null count raises instead of falling back to 0.
        if (!d || !d->isScalar() || d->getCategory() != INTEGRAL || d->isNull())
            throwNotIntegral("round", "number of digits");
        long long n = d->getLong();
        // The clamp comes before the narrowing to int, so a LONG such as 5000000000 becomes 400
        // instead of wrapping, and the later negation of digits cannot overflow.
        digits = static_cast<int>(std::max<long long>(-400, std::min<long long>(400, n)));
    }
    return rounding("round", args[0], Rounding::ROUND, digits);
}

// ---- signbit ---------------------------------------------------------------------------------

ConstantSP signbitPlain(const ConstantSP& x) {
    // Integers and decimals are read as doubles too. The sign bit is not the same as a test for
    // less than zero: -0.0 gives true.
    Operand a = operandOf("signbit", x);
    if (!a.vec) return x->isNull() ? Util::createNullConstant(DT_BOOL) : ConstantSP(new Bool(std::signbit(x->getDouble())));
    Shape shape = shapeOf(a);
    Column<double> column(a, shape.size);
    Output<char> out("signbit", shape, DT_BOOL, 0);
    char buf[BLOCK_SIZE];
    for (INDEX start = 0; start < shape.size; start += BLOCK_SIZE) {
        const int len = static_cast<int>(std::min<INDEX>(BLOCK_SIZE, shape.size - start));
        const double* v = column.read(start, len);
        // The null has its sign bit set, so it must be caught first or it would come out as true.
        for (int k = 0; k < len; ++k) buf[k] = v[k] == NULL_DOUBLE ? NULL_CHAR : static_cast<char>(std::signbit(v[k]));
        out.put(buf, len);
    }
    return out.result();
}

ConstantSP signbitBody(Heap*, std::vector<ConstantSP>& args) { return mapForms("signbit", args[0], &signbitPlain); }

// ---- clip ------------------------------------------------------------------------------------

int integralRank(DATA_TYPE t) { return t == DT_LONG ? 4 : t == DT_INT || t == DT_BOOL ? 3 : t == DT_SHORT ? 2 : t == DT_CHAR ? 1 : 0; }

// C is the type the comparisons run in, R the type stored. The value kept is the element or one of
// its bounds, so the cast to R fits as long as clipPlain picks an R wide enough for the argument
// and both bounds.
template <class C, class R>
ConstantSP clipKernel(const char* function, const Operand& a, const Operand* lo, const Operand* hi, const Shape& shape,
                      DATA_TYPE type) {
    Column<C> cx(a, shape.size);
    // A missing bound gets a column over the argument as a placeholder. Its pointer l or h stays
    // null in the loop, so the placeholder is not read.
    Column<C> cl(lo ? *lo : a, shape.size);
    Column<C> ch(hi ? *hi : a, shape.size);
    Output<R> out(function, shape, type, 0);
    R buf[BLOCK_SIZE];
    for (INDEX start = 0; start < shape.size; start += BLOCK_SIZE) {
        const int len = static_cast<int>(std::min<INDEX>(BLOCK_SIZE, shape.size - start));
        const C* x = cx.read(start, len);
        const C* l = lo ? cl.read(start, len) : nullptr;
        const C* h = hi ? ch.read(start, len) : nullptr;
        for (int k = 0; k < len; ++k) {
            C v = x[k];
            // The null is noted before v is clamped: a DOUBLE null is the lowest finite value, and
            // the lower bound would otherwise lift it to an ordinary number.
            bool null = isNullValue(v);
            if (l) { null = null || isNullValue(l[k]); v = v < l[k] ? l[k] : v; }
            // The upper bound is applied last, which is what makes it win: clip(5, 10, 3) is first
            // lifted to 10 and then cut to 3.
            if (h) { null = null || isNullValue(h[k]); v = v > h[k] ? h[k] : v; }
            buf[k] = null ? nullOf<R>() : static_cast<R>(v);
        }
        out.put(buf, len);
    }
    return out.result();
}

// clip(x, lo, hi): x limited to [lo, hi] (hi wins when lo > hi), as numpy
// `np.clip`. An untyped NULL bound is no bound (numpy's None); a null element
// of a bound gives null.
ConstantSP clipPlain(const char* function, const ConstantSP& x, const ConstantSP& loV, const ConstantSP& hiV) {
    Operand a = operandOf(function, x);
    // Returns whether there is a bound to apply, and fills o only then. The flag must be checked
    // before lo or hi is used, as an untyped NULL leaves the operand unset.
    auto bound = [&](const ConstantSP& v, Operand& o) {
        if (!v) throwNotNumeric(function, "bound");
        if (v->isScalar() && v->getType() == DT_VOID) return false;
        if (!(v->isScalar() || v->isArray()) || !isNumericType(v->getType()) || v->getType() == DT_ANY)
            throwNotNumeric(function, "bound");
        o = operandOf(function, v);
        return true;
    };
    Operand lo, hi;
    const bool hasLo = bound(loV, lo), hasHi = bound(hiV, hi);
    Shape shape = shapeOf(a);
    for (const Operand* o : {hasLo ? &lo : nullptr, hasHi ? &hi : nullptr}) {
        if (!o) continue;
        Shape s = shapeOf(function, a, *o);
        // A scalar argument takes the shape of the first vector bound: clip(5, [1, 7], 9) gives
        // [5, 7]. A second vector bound is then compared with that size, so bounds of 3 and 4
        // elements raise even though the argument fits either.
        if (shape.scalar) shape = s;
        else if (!s.scalar && s.size != shape.size)
            throw RuntimeException(std::string(function) + ": the bounds must be scalars or of the argument's size.");
    }
    // DT_VOID marks a missing bound here, so the loop below skips it and it has no say in the
    // result type.
    DATA_TYPE types[] = {a.type, hasLo ? lo.type : DT_VOID, hasHi ? hi.type : DT_VOID};
    bool integral = true, anyDouble = false;
    DATA_TYPE widest = DT_CHAR;
    for (DATA_TYPE t : types) {
        if (t == DT_VOID) continue;
        // Rank 0 means not an integer or BOOL. Otherwise the widest type wins, with BOOL counted
        // as INT: a SHORT with INT bounds gives INT, and a BOOL with CHAR bounds gives INT.
        if (integralRank(t) == 0) integral = false;
        else if (integralRank(t) > integralRank(widest)) widest = t == DT_BOOL ? DT_INT : t;
        // FLOAT survives only if nothing among the three is DOUBLE or decimal. A FLOAT argument
        // with INT bounds stays FLOAT, with a DOUBLE bound it becomes DOUBLE; an INT argument with
        // a FLOAT bound also gives DOUBLE.
        if (t != DT_FLOAT && integralRank(t) == 0) anyDouble = true;
    }
    // Comes after the checks, so bad bounds raise even for an untyped null argument.
    if (a.type == DT_VOID) return Util::createNullConstant(DT_DOUBLE);
    const Operand* l = hasLo ? &lo : nullptr;
    const Operand* h = hasHi ? &hi : nullptr;
    // Every integer case compares as long long, so an argument and bounds of different widths meet
    // in one type without loss.
    if (integral) {
        switch (widest) {
            case DT_CHAR: return clipKernel<long long, char>(function, a, l, h, shape, DT_CHAR);
            case DT_SHORT: return clipKernel<long long, short>(function, a, l, h, shape, DT_SHORT);
            case DT_INT: return clipKernel<long long, int>(function, a, l, h, shape, DT_INT);
            default: return clipKernel<long long, long long>(function, a, l, h, shape, DT_LONG);
        }
    }
    if (a.type == DT_FLOAT && !anyDouble) return clipKernel<double, float>(function, a, l, h, shape, DT_FLOAT);
    return clipKernel<double, double>(function, a, l, h, shape, DT_DOUBLE);
}

ConstantSP clipBody(Heap*, std::vector<ConstantSP>& args) {
    // Each numeric column of a table is clipped with the same bounds, so a vector bound must fit
    // the columns' length; for an array vector it must fit the flattened values.
    return mapForms("clip", args[0], [&](const ConstantSP& x) { return clipPlain("clip", x, args[1], args[2]); });
}

// clip!(x, lo, hi): clip of a vector or matrix in place; the vector keeps its type.
ConstantSP clipInPlaceBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    // The result is written into the argument itself, so the forms that mapForms would rebuild as
    // new objects, tables and array vectors, are refused, and so are scalars.
    if (!x || !x->isArray() || isArrayType(x->getType()) || !isNumericType(x->getType()) || x->getType() == DT_VOID)
        throw RuntimeException("clip!: the argument must be a numeric vector or matrix.");
    if (x->isReadOnly()) throw RuntimeException("clip!: the vector is read-only.");
    const DATA_TYPE type = x->getType();
    // The whole result is computed before the first write, so an error in the bounds leaves the
    // vector as it was.
    ConstantSP r = clipPlain("clip!", x, args[1], args[2]);
    if (r->getType() != type) {
        // Bounds can widen the result: an INT vector with LONG bounds comes back as LONG and is
        // cast to INT again below. A floating result for an integer vector raises instead, since
        // the cast would drop fractions.
        if (typeCategory(type) != FLOATING && typeCategory(r->getType()) == FLOATING)
            throw RuntimeException("clip!: floating bounds cannot clip an integer vector in place.");
        r = castTo("clip!", r, type, x->getExtraParamForType());
    }
    Vector& v = static_cast<Vector&>(*x);
    const Vector& rv = static_cast<const Vector&>(*r);
    const INDEX n = v.size();
    for (INDEX start = 0; start < n; start += BLOCK_SIZE) {
        const int len = static_cast<int>(std::min<INDEX>(BLOCK_SIZE, n - start));
        bool ok = true;
        switch (type) {
            // Each type is moved through its own getter and setter, so a LONG does not pass
            // through a double and lose low digits.
            case DT_DOUBLE: { double b[BLOCK_SIZE]; ok = v.setDouble(start, len, rv.getDoubleConst(start, len, b)); break; }
            case DT_FLOAT: { float b[BLOCK_SIZE]; ok = v.setFloat(start, len, rv.getFloatConst(start, len, b)); break; }
            case DT_LONG: { long long b[BLOCK_SIZE]; ok = v.setLong(start, len, rv.getLongConst(start, len, b)); break; }
            case DT_INT: { int b[BLOCK_SIZE]; ok = v.setInt(start, len, rv.getIntConst(start, len, b)); break; }
            case DT_SHORT: { short b[BLOCK_SIZE]; ok = v.setShort(start, len, rv.getShortConst(start, len, b)); break; }
            case DT_CHAR: { char b[BLOCK_SIZE]; ok = v.setChar(start, len, rv.getCharConst(start, len, b)); break; }
            case DT_BOOL: { char b[BLOCK_SIZE]; ok = v.setBool(start, len, rv.getBoolConst(start, len, b)); break; }
            default: throw RuntimeException("clip!: the argument must be a numeric vector or matrix.");
        }
        // The setters report failure by their return value. Blocks written before the failing one
        // stay written.
        if (!ok) throw RuntimeException("clip!: cannot write the clipped values.");
    }
    // A null in a bound vector can bring nulls into a vector that had none. The flag is only
    // raised here, not lowered when there are none.
    if (rv.getNullFlag()) v.setNullFlag(true);
    return x;
}

// ---- bits ------------------------------------------------------------------------------------

template <class T, bool kLeft>
struct Shift {
    T operator()(long long x, long long n) const {
        using U = std::make_unsigned_t<T>;
        constexpr long long bits = static_cast<long long>(sizeof(T) * 8);
        const T v = static_cast<T>(x);
        // C++ leaves a shift by a negative count or by the full width undefined, so these are
        // settled first: a left shift gives 0, a right shift fills with the sign. For a CHAR -8,
        // rshift by 1 gives -4 and by 100 gives -1.
        if (n < 0 || n >= bits) return kLeft ? T(0) : (v < 0 ? T(-1) : T(0));
        // Shifting the unsigned form avoids overflow of a signed value; bits beyond the width of T
        // are dropped. The CHAR 65 shifted by 2 is 260, which leaves 4.
        if (kLeft) return static_cast<T>(static_cast<U>(v) << n);
        return static_cast<T>(v >> n);
    }
};

template <bool kLeft>
ConstantSP shiftPlain(const char* function, const ConstantSP& x, const ConstantSP& n) {
    Operand a = operandOf(function, x);
    if (!n || !(n->isScalar() || n->isArray()) || (typeCategory(n->getType()) != INTEGRAL && n->getType() != DT_VOID))
        throwNotIntegral(function, "shift");
    Operand b = operandOf(function, n);
    Shape shape = shapeOf(function, a, b);
    // The result has the type of x whatever the type of the count: a CHAR shifted by a LONG stays
    // CHAR. Both are read as long long, and Shift cuts x back to its own width.
    switch (a.type) {
        case DT_CHAR: return binaryKernel<long long, char, true>(function, a, b, shape, {}, {}, DT_CHAR, 0, Shift<char, kLeft>{});
        case DT_SHORT: return binaryKernel<long long, short, true>(function, a, b, shape, {}, {}, DT_SHORT, 0, Shift<short, kLeft>{});
        case DT_INT: return binaryKernel<long long, int, true>(function, a, b, shape, {}, {}, DT_INT, 0, Shift<int, kLeft>{});
        case DT_LONG: return binaryKernel<long long, long long, true>(function, a, b, shape, {}, {}, DT_LONG, 0, Shift<long long, kLeft>{});
        case DT_VOID: return Util::createNullConstant(DT_INT);
        default: throwNotIntegral(function);
    }
}

template <bool kLeft>
ConstantSP shiftBody(Heap*, std::vector<ConstantSP>& args) {
    const char* function = kLeft ? "lshift" : "rshift";
    const ConstantSP& x = args[0];
    // Checked ahead of mapForms so that a plain argument of a wrong type gets the integer message
    // and not the numeric one. Tables and array vectors pass, as their own type says nothing about
    // their elements.
    if (x && !x->isTable() && !isArrayType(x->getType()) && typeCategory(x->getType()) != INTEGRAL && x->getType() != DT_VOID)
        throwNotIntegral(function);
    return mapForms(function, x, [&](const ConstantSP& v) {
        // Checks what mapForms has unpacked: a table with a FLOAT column raises here, while a
        // non-numeric column is kept without reaching this point.
        if (typeCategory(v->getType()) != INTEGRAL && v->getType() != DT_VOID) throwNotIntegral(function);
        return shiftPlain<kLeft>(function, v, args[1]);
    });
}

ConstantSP xorBody(Heap* heap, std::vector<ConstantSP>& args) {
    // The checks give xor its own error message; the work is that of the engine's bitwise
    // operator.
    for (const ConstantSP& v : args) {
        DATA_CATEGORY c = v ? typeCategory(v->getType()) : NOTHING;
        if (!v || !(v->isScalar() || v->isArray()) || isArrayType(v->getType()) ||
            (c != INTEGRAL && c != LOGICAL && v->getType() != DT_VOID))
            throw RuntimeException("xor: the arguments must be integers or booleans.");
    }
    return OperatorImp::bitXor(heap, args);
}

// ---- NaN and infinities ----------------------------------------------------------------------

bool includeNullArgument(const std::vector<ConstantSP>& args, size_t i, const char* function) {
    // An omitted argument means false. A given one must be a true BOOL: the integer 1 is refused.
    if (args.size() <= i) return false;
    const ConstantSP& v = args[i];
    if (!v || !v->isScalar() || typeCategory(v->getType()) != LOGICAL || v->isNull())
        throw RuntimeException(std::string(function) + ": includeNull must be a boolean.");
    return v->getBool();
}

// Per element: true for NaN and the infinities (with includeNull, nulls too).
template <class C, class Sink>
void nanInfRuns(const Operand& a, INDEX size, bool includeNull, Sink sink) {
    Column<C> column(a, size);
    char buf[BLOCK_SIZE];
    for (INDEX start = 0; start < size; start += BLOCK_SIZE) {
        const int len = static_cast<int>(std::min<INDEX>(BLOCK_SIZE, size - start));
        const C* v = column.read(start, len);
        // The null is an ordinary finite number to isfinite, so it needs its own test, placed
        // first. The buffer holds exactly 0 or 1, which lets countNanInf add the bytes up.
        for (int k = 0; k < len; ++k)
            buf[k] = static_cast<char>(v[k] == nullOf<C>() ? includeNull : !std::isfinite(v[k]));
        // The buffer is reused for the next block, so the sink has to consume it during the call.
        sink(buf, len);
    }
}

template <class Sink>
void nanInfScan(const char* function, const ConstantSP& x, bool includeNull, Shape& shape, Sink sink) {
    Operand a = operandOf(function, x);
    shape = shapeOf(a);
    // FLOAT is scanned as float so that it is compared with its own null. Other types are read as
    // double; among integers only a null can then count, and only with includeNull.
    if (a.type == DT_FLOAT) nanInfRuns<float>(a, shape.size, includeNull, sink);
    else nanInfRuns<double>(a, shape.size, includeNull, sink);
}

// isNanInf(x, [includeNull=false]): as numpy `~np.isfinite(x)`; a null is NaN only with includeNull.
ConstantSP isNanInfBody(Heap*, std::vector<ConstantSP>& args) {
    const bool includeNull = includeNullArgument(args, 1, "isNanInf");
    return mapForms("isNanInf", args[0], [&](const ConstantSP& x) {
        // Output needs the shape before the scan starts, so it is worked out here; nanInfScan then
        // sets the same variable again to the same shape.
        Shape shape = shapeOf(operandOf("isNanInf", x));
        Output<char> out("isNanInf", shape, DT_BOOL, 0);
        nanInfScan("isNanInf", x, includeNull, shape, [&](const char* b, int len) { out.put(b, len); });
        return out.result();
    });
}

// countNanInf(x, [includeNull=false]): as numpy `np.count_nonzero(~np.isfinite(x))`.
ConstantSP countNanInfBody(Heap*, std::vector<ConstantSP>& args) {
    const bool includeNull = includeNullArgument(args, 1, "countNanInf");
    long long count = 0;
    auto countOf = [&](const ConstantSP& x) {
        Shape shape;
        nanInfScan("countNanInf", x, includeNull, shape, [&](const char* b, int len) {
            for (int k = 0; k < len; ++k) count += b[k];
        });
        // The argument is returned only because mapForms needs a value to rebuild the table or
        // array vector with; that rebuilt value is dropped, and count carries the answer across
        // the columns.
        return x;
    };
    mapForms("countNanInf", args[0], countOf);  // over every numeric column of a table
    return new Long(count);
}

// nanInfFill(x, y): NaN and the infinities replaced by y, as numpy
// `np.where(np.isfinite(x), x, y)`; nulls stay null.
ConstantSP nanInfFillBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& fill = args[1];
    if (!fill || !fill->isScalar() || !isNumericType(fill->getType()) || fill->getType() == DT_VOID)
        throwNotNumeric("nanInfFill", "fill value");
    const double y = fill->getDouble();
    return mapForms("nanInfFill", args[0], [&](const ConstantSP& x) -> ConstantSP {
        Operand a = operandOf("nanInfFill", x);
        // Types other than FLOAT and DOUBLE cannot hold a NaN or an infinity, so their values are
        // returned unchanged, in their own type.
        if (a.type != DT_FLOAT && a.type != DT_DOUBLE) return x->getValue();
        if (!a.vec) {
            if (x->isNull() || std::isfinite(x->getDouble())) return x->getValue();
            return a.type == DT_FLOAT ? ConstantSP(new Float(static_cast<float>(y))) : ConstantSP(new Double(y));
        }
        if (a.type == DT_FLOAT) {
            return unaryKernel<float, float>("nanInfFill", a, DT_FLOAT, 0, {}, [y](float v) {
                return std::isfinite(v) ? v : static_cast<float>(y);
            });
        }
        // The DOUBLE null is finite, so the same test that keeps ordinary numbers keeps nulls as
        // well.
        return unaryKernel<double, double>("nanInfFill", a, DT_DOUBLE, 0, {}, [y](double v) {
            return std::isfinite(v) ? v : y;
        });
    });
}

// eqFloat(x, y, [precision=9]): |x - y| <= 10^-precision element-wise, as
// numpy `np.isclose(x, y, rtol=0, atol=10**-precision)`; a null gives null.
ConstantSP eqFloatBody(Heap*, std::vector<ConstantSP>& args) {
    int precision = 9;
    if (args.size() > 2) {
        const ConstantSP& p = args[2];
        // The upper limit of 300 keeps 10^-precision within the normal range of a double, so the
        // tolerance does not sink to zero.
        if (!p || !p->isScalar() || p->getCategory() != INTEGRAL || p->isNull() || p->getLong() < 0 || p->getLong() > 300)
            throw RuntimeException("eqFloat: the precision must be an integer between 0 and 300.");
        precision = static_cast<int>(p->getLong());
    }
    // Two operands are matched element by element without mapForms, so tables and array vectors
    // are refused here.
    for (size_t i = 0; i < 2; ++i) {
        const ConstantSP& v = args[i];
        if (!v || !(v->isScalar() || v->isArray()) || isArrayType(v->getType()) || !isNumericType(v->getType()) ||
            v->getType() == DT_ANY)
            throwNotNumeric("eqFloat", "arguments");
    }
    const double tolerance = std::pow(10.0, -precision);
    Operand a = operandOf("eqFloat", args[0]);
    Operand b = operandOf("eqFloat", args[1]);
    Shape shape = shapeOf("eqFloat", a, b);
    return binaryKernel<double, char, true>("eqFloat", a, b, shape, {}, {}, DT_BOOL, 0, [tolerance](double x, double y) {
        // The equality test comes first for infinities: their difference is NaN, which would fail
        // the comparison although both are the same. With precision 2, 1.0 and 1.005 are equal,
        // 1.0 and 1.02 are not.
        return static_cast<char>(x == y || std::fabs(x - y) <= tolerance);
    });
}

// eqPercent(X, Y, [percent]): X and Y equal within `percent` percent of Y,
// |x - y| <= |y| * percent / 100 (default 0.0001 percent); a null on either
// side gives null.
ConstantSP eqPercentBody(Heap*, std::vector<ConstantSP>& args) {
    double percent = 0.0001;
    if (args.size() > 2) {
        const ConstantSP& p = args[2];
        // Written as a negated range test so that a NaN, which fails both comparisons, is refused
        // too.
        if (!p || !p->isScalar() || !isNumericType(p->getType()) || p->getType() == DT_VOID || p->isNull() ||
            !(p->getDouble() >= 0 && p->getDouble() <= 100))
            throw RuntimeException("eqPercent: the percent must be a number between 0 and 100.");
        percent = p->getDouble();
    }
    for (size_t i = 0; i < 2; ++i) {
        const ConstantSP& v = args[i];
        if (!v || !(v->isScalar() || v->isArray()) || isArrayType(v->getType()) || !isNumericType(v->getType()) ||
            v->getType() == DT_ANY)
            throwNotNumeric("eqPercent", "arguments");
    }
    const double ratio = percent / 100.0;
    Operand a = operandOf("eqPercent", args[0]);
    Operand b = operandOf("eqPercent", args[1]);
    Shape shape = shapeOf("eqPercent", a, b);
    return binaryKernel<double, char, true>("eqPercent", a, b, shape, {}, {}, DT_BOOL, 0, [ratio](double x, double y) {
        // The tolerance is taken from y, so swapping the arguments can change the answer. With 9.5
        // percent, x = 100 and y = 110 differ by 10 against 10.45 and are equal; x = 110 and y =
        // 100 have 9.5 and are not. For y = 0 only an exact zero matches.
        return static_cast<char>(x == y || std::fabs(x - y) <= std::fabs(y) * ratio);
    });
}

// Initialising this constant runs the registration when the library loads. The two numbers of each
// entry are the least and the most arguments, so the bodies test the size of args only for
// optional ones. clip! returns its own argument and so must stay out of the list of bodies
// declared to make their result.
const bool registeredMathRound = [] {
    const BuiltinEntry entries[] = {
        {"floor", &floorBody, 1, 1},             // as numpy `np.floor` (integers keep their type)
        {"ceil", &ceilBody, 1, 1},               // as numpy `np.ceil` (integers keep their type)
        {"round", &roundBody, 1, 2},             // as numpy `np.round(x, digits)`: halves to even
        {"signum", &signumBody, 1, 1},           // as numpy `np.sign`
        {"signbit", &signbitBody, 1, 1},         // as numpy `np.signbit`
        {"clip", &clipBody, 3, 3},               // as numpy `np.clip`
        {"clip!", &clipInPlaceBody, 3, 3},       // as numpy `np.clip(x, lo, hi, out=x)`
        {"lshift", &shiftBody<true>, 2, 2},      // as numpy `np.left_shift`
        {"rshift", &shiftBody<false>, 2, 2},     // as numpy `np.right_shift` (arithmetic)
        {"xor", &xorBody, 2, 2},                 // as numpy `np.bitwise_xor`
        {"isNanInf", &isNanInfBody, 1, 2},       // as numpy `~np.isfinite`
        {"countNanInf", &countNanInfBody, 1, 2}, // as numpy `np.count_nonzero(~np.isfinite(x))`
        {"nanInfFill", &nanInfFillBody, 2, 2},   // as numpy `np.where(np.isfinite(x), x, y)`
        {"eqFloat", &eqFloatBody, 2, 3},         // as numpy `np.isclose(x, y, rtol=0, atol=10**-precision)`
        {"eqPercent", &eqPercentBody, 2, 3},     // as numpy `np.isclose(x, y, rtol=percent/100, atol=0)`
    };
    // The roundings map their argument into a value of their own (a copy when nothing changes).
    for (SystemFunctionEntry body : {&floorBody, &ceilBody, &roundBody, &signumBody}) declareMadeResult(body);
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace math
}  // namespace lib
}  // namespace krv
