// Arithmetic, bit and unary operators.
//
// Each operator picks a computing type from the operand types (INT, LONG,
// DOUBLE, unscaled int128 decimals, or the width of a temporal type) and runs
// one block kernel over both operands; see operator_kernels.h.
#include <cmath>
#include <limits>
#include <type_traits>

#include "krv/decimal.h"
#include "ops/decimal_wide.h"
#include "ops/operator_arith_decimal.h"
#include "krv/expression.h"
#include "krv/operator_imp.h"
#include "core/int_math.h"
#include "core/int_overflow.h"
#include "ops/operand_reuse.h"
#include "ops/operator_arith_funcs.h"
#include "ops/operator_kernels.h"
#include "vector/label_keys.h"

namespace krv {

using namespace opimpl;

void opimpl::throwOverflowOf(const char* op, DATA_TYPE type) { throwIntegerOverflow(op, type); }

namespace {
// The error of a temporal shift or difference whose count does not fit its type.
[[noreturn, gnu::cold]] void throwOutOfRange(const char* op, DATA_TYPE type) {
    throw RuntimeException(std::string(op) + ": the result is out of the range of " + Util::getDataTypeString(type) +
                           ".");
}
}  // namespace

int opimpl::checkedRunWidth() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512bw"))
        return 2;
    return __builtin_cpu_supports("avx2") ? 1 : 0;
}

namespace {

// DIV is the script's `/`: the quotient of integers rounded down, the true
// quotient (RATIO) as soon as an operand is floating or decimal. FLOOR_DIV
// rounds down for every type (Python's //).
enum class Arith { ADD, SUB, MUL, RATIO, DIV, FLOOR_DIV, MOD, POW };

// ---- element functions ----------------------------------------------------------------------
// + - * are in ops/operator_arith_funcs.h. A zero divisor gives the null.

struct RatioF {
    double operator()(double x, double y) const { return y == 0 ? NULL_DOUBLE : x / y; }
};
// Floor division (Python's //). A floating quotient is worked out as Python
// works it out (from the floor remainder, so 7.0 // 0.1 is 69.0 as the
// remainder says, not the 70.0 of rounding 7.0 / 0.1 first).
template <class T>
struct FloorDivF {
    T operator()(T x, T y) const {
        if (y == 0) return nullOf<T>();
        if constexpr (std::is_integral<T>::value) {
            return floorDiv<T>(x, y);
        } else {
            T mod = std::fmod(x, y);
            T div = (x - mod) / y;
            if (mod != 0 && ((y < 0) != (mod < 0))) div -= 1;
            if (div == 0) return std::copysign(T(0), x / y);
            T floored = std::floor(div);
            if (div - floored > T(0.5)) floored += 1;
            return floored;
        }
    }
};
template <class T>
struct ModF {
    T operator()(T x, T y) const {
        if (y == 0) return nullOf<T>();
        if constexpr (std::is_integral<T>::value) return floorMod<T>(x, y);
        T r = std::fmod(x, y);
        if (r != 0 && ((r < 0) != (y < 0))) r += y;
        return r;
    }
};
struct PowF {
    double operator()(double x, double y) const { return std::pow(x, y); }
};

// A temporal count shifted by an integral count, or the difference of two
// counts, in the counts' own width T. A result the type cannot hold (or its
// null) is refused, as temporalAdd refuses it, rather than wrapped into
// another time: the checked runs of + and - find it once per block. With
// DAY (a time of day), a result outside [0, day) is out of the type's range
// too, found in the same pass: its sign, or that of day - 1 - result.
template <class T, bool SUBTRACT, bool DAY = false>
struct ShiftF {
    static constexpr const char* overflowName = SUBTRACT ? "sub" : "add";
    static constexpr bool smallOperandsExact = false;
    DATA_TYPE type;  // the result's
    T day = 0;       // units of one day, with DAY
    T operator()(T x, T y) const { return SUBTRACT ? SubF<T>()(x, y) : AddF<T>()(x, y); }
    T operator()(T x, T y, T& bad) const {
        const T r = SUBTRACT ? SubF<T>()(x, y, bad) : AddF<T>()(x, y, bad);
        if constexpr (DAY) {
            using U = std::make_unsigned_t<T>;
            bad |= static_cast<T>(static_cast<U>(r) | (static_cast<U>(day - 1) - static_cast<U>(r)));
        }
        return r;
    }
    [[noreturn]] void rangeError() const { throwOutOfRange(overflowName, type); }
};

// The same for 32-bit counts and a LONG count, computed in 64 bits; `day`
// bounds a time of day (0: no bound).
template <bool SUBTRACT>
struct WideShiftF {
    DATA_TYPE type;
    long long day = 0;
    int operator()(long long x, long long y) const {
        long long r;
        const bool over = SUBTRACT ? __builtin_sub_overflow(x, y, &r) : __builtin_add_overflow(x, y, &r);
        if (over || !fitsUnit<int>(r) || (day > 0 && (r < 0 || r >= day))) throwOutOfRange(SUBTRACT ? "sub" : "add", type);
        return static_cast<int>(r);
    }
};

// Decimal arithmetic on unscaled values, each operand at its own scale: the
// operands meet at the result's scale inside the step (so a null on one side
// never has the other rescaled), and a middle step that leaves int128 is
// taken again in 256 bits (ops/decimal_wide.h). Only a result that does not
// fit int128 (or lands on its smallest value, the null) is an overflow; the
// result's type narrows it further (Output).
struct DecimalF {
    Arith op;
    DATA_TYPE type;  // result type and scale, for the overflow message
    int scale;
    int shiftA = 0;  // digits x gains to reach the common scale (not for MUL)
    int shiftB = 0;  // the same for y
    int drop = 0;    // digits a product loses to fit the largest scale
    int128 unitA = 1, unitB = 1;  // 10^shiftA, 10^shiftB

    [[noreturn]] void overflow() const { decimal_util::throwOverflow(type, scale); }

    int128 checked(int128 r) const {
        if (r == nullOf<int128>()) overflow();
        return r;
    }
    int128 fromWide(const decwide::Wide& w) const {
        int128 r;
        if (!decwide::toInt128(w, r)) overflow();
        return r;
    }
    // v * 10^shift as a wide value.
    static decwide::Wide widened(int128 v, int shift) { return decwide::timesPow10(decwide::Wide::of(v), shift); }
    // x and y at the common scale; false when either leaves int128.
    bool common(int128 x, int128 y, int128& cx, int128& cy) const {
        return !__builtin_mul_overflow(x, unitA, &cx) && !__builtin_mul_overflow(y, unitB, &cy);
    }

    // The exact product x y.
    static decwide::Wide product(int128 x, int128 y) {
        decwide::Wide p;
        p.negative = (x < 0) != (y < 0);
        decwide::mulFull(decwide::Wide::of(x).lo, decwide::Wide::of(y).lo, p.hi, p.lo);
        return p;
    }

    // x y past int128, less its `drop` digits. A drop past 38 digits is
    // taken only from products that end in that many zeros (see
    // exactProductDrop), so in two exact steps. Out of line, as the other
    // rare steps, so the common steps stay small.
    [[gnu::noinline, gnu::cold]] int128 wideProduct(int128 x, int128 y) const {
        decwide::Wide p = product(x, y);
        for (int left = drop; left > 0; left -= 38)
            p = decwide::dividedRounded(p, static_cast<decwide::u128>(decimal_util::pow10_128(std::min(left, 38))));
        return fromWide(p);
    }

    // The floor quotient and remainder of x and y at the common scale where
    // one of them leaves int128 there (only one is rescaled: the other is
    // at the common scale already). The remainder is smaller than the
    // divisor, so it is computed without the divisor at that scale when the
    // divisor is the one that left: the dividend is then the smaller. The
    // quotient is returned, or the overflow raised when it leaves int128;
    // the remainder goes to `rest` when asked for.
    [[gnu::noinline, gnu::cold]] int128 wideFloorDivMod(int128 x, int128 y, int128* rest) const {
        const decwide::Wide wx = widened(x, shiftA), wy = widened(y, shiftB);
        int128 cx, q = 0, r;
        if (decwide::toInt128(wx, cx)) {
            // |y| at the common scale exceeds int128, so |cx| < |cy|.
            const bool apart = cx != 0 && (cx < 0) != (y < 0);
            if (rest) *rest = apart ? fromWide(decwide::plus(wx, wy)) : cx;
            return apart ? -1 : 0;
        }
        decwide::Wide quotient;
        const decwide::u128 d = decwide::Wide::of(y).lo;
        const decwide::u128 m = decwide::dividedWithRest(wx, d, quotient);
        r = static_cast<int128>(m);
        if (x < 0) r = -r;
        quotient.negative = quotient.negative != (y < 0) && !quotient.zero();
        if (r != 0 && (r < 0) != (y < 0)) {
            r += y;
            quotient = decwide::plus(quotient, decwide::Wide::of(-1));
        }
        if (rest) {
            *rest = r;
            return 0;
        }
        if (!decwide::toInt128(quotient, q)) overflow();
        return q;
    }

    // One element's step for the operation OP, which each kernel fixes
    // when it is compiled (DecimalStep).
    template <Arith OP>
    int128 step(int128 x, int128 y) const {
        if constexpr (OP == Arith::ADD || OP == Arith::SUB) {
            int128 r, cx, cy;
            const bool sub = OP == Arith::SUB;
            if (common(x, y, cx, cy) &&
                !(sub ? __builtin_sub_overflow(cx, cy, &r) : __builtin_add_overflow(cx, cy, &r)))
                return checked(r);
            decwide::Wide wy = widened(y, shiftB);
            if (sub) wy.negative = !wy.negative && !wy.zero();
            return fromWide(decwide::plus(widened(x, shiftA), wy));
        } else if constexpr (OP == Arith::MUL) {
            int128 r;
            if (!__builtin_mul_overflow(x, y, &r)) {
                if (drop == 0) return checked(r);
                bool over = false;
                r = decimal_util::rescale128(r, drop, 0, over);
                if (over) overflow();
                return checked(r);
            }
            return wideProduct(x, y);
        } else if constexpr (OP == Arith::RATIO) {
            // x 10^shiftA 10^scale / (y 10^shiftB), that is x 10^(shiftA +
            // scale - shiftB) / y (shiftB <= scale), rounded half away from zero.
            if (y == 0) return nullOf<int128>();
            decwide::Wide n = widened(x, shiftA + scale - shiftB);
            const int128 dy = y;
            int128 nx;
            if (decwide::toInt128(n, nx)) return checked(roundedQuotient<int128>(nx, dy));
            n.negative = n.negative != (dy < 0);
            return fromWide(decwide::dividedRounded(n, decwide::Wide::of(dy).lo));
        } else if constexpr (OP == Arith::FLOOR_DIV) {
            if (y == 0) return nullOf<int128>();
            int128 q, r, cx, cy;
            if (common(x, y, cx, cy)) q = floorDiv(cx, cy);
            else q = wideFloorDivMod(x, y, nullptr);
            if (__builtin_mul_overflow(q, decimal_util::pow10_128(scale), &r)) overflow();
            return checked(r);
        } else if constexpr (OP == Arith::MOD) {
            if (y == 0) return nullOf<int128>();
            int128 cx, cy;
            if (common(x, y, cx, cy)) return floorMod(cx, cy);
            int128 rest;
            wideFloorDivMod(x, y, &rest);
            return rest;
        } else {
            overflow();
        }
    }
};

// DecimalF's step for one operation, as a kernel's element function.
template <Arith OP>
struct DecimalStep {
    DecimalF f;
    int128 operator()(int128 x, int128 y) const { return f.template step<OP>(x, y); }
};

template <Arith OP>
ConstantSP decimalKernel(const char* name, const Operand& a, const Operand& b, const Shape& shape, ReadSpec ra,
                         ReadSpec rb, const DecimalF& f) {
    return binaryKernel<int128, int128, true>(name, a, b, shape, ra, rb, f.type, f.scale, DecimalStep<OP>{f});
}

// ---- dispatch -----------------------------------------------------------------------------------

template <class T>
ConstantSP numeric(const char* name, Arith op, const Operand& a, const Operand& b, const Shape& shape, DATA_TYPE type) {
    switch (op) {
        case Arith::ADD: return binaryKernel<T, T, true>(name, a, b, shape, {}, {}, type, 0, AddF<T>());
        case Arith::SUB: return binaryKernel<T, T, true>(name, a, b, shape, {}, {}, type, 0, SubF<T>());
        case Arith::MUL: return binaryKernel<T, T, true>(name, a, b, shape, {}, {}, type, 0, MulF<T>());
        case Arith::DIV:  // resolved by arithmeticOf: here only integers
        case Arith::FLOOR_DIV: return binaryKernel<T, T, true>(name, a, b, shape, {}, {}, type, 0, FloorDivF<T>());
        case Arith::MOD: return binaryKernel<T, T, true>(name, a, b, shape, {}, {}, type, 0, ModF<T>());
        case Arith::RATIO:
            if constexpr (std::is_same<T, double>::value)
                return binaryKernel<double, double, true>(name, a, b, shape, {}, {}, type, 0, RatioF());
            break;
        case Arith::POW:
            if constexpr (std::is_same<T, double>::value)
                return binaryKernel<double, double, true>(name, a, b, shape, {}, {}, type, 0, PowF());
            break;
    }
    throw RuntimeException(std::string(name) + ": no integer form.");
}

template <class T, bool DAY>
ConstantSP shiftBy(const char* name, const Operand& a, const Operand& b, const Shape& shape, DATA_TYPE type,
                   bool subtract, T day) {
    if (subtract) return binaryKernel<T, T, true>(name, a, b, shape, {}, {}, type, 0, ShiftF<T, true, DAY>{type, day});
    return binaryKernel<T, T, true>(name, a, b, shape, {}, {}, type, 0, ShiftF<T, false, DAY>{type, day});
}

ConstantSP temporal(const char* name, Arith op, const Operand& a, const Operand& b, const Shape& shape, DATA_TYPE ta,
                    DATA_TYPE tb) {
    Kind ka = kindOf(ta), kb = kindOf(tb);
    DATA_TYPE type;
    if (op == Arith::ADD && ka == K_TEMPORAL && kb == K_INTEGRAL) type = ta;
    else if (op == Arith::ADD && ka == K_INTEGRAL && kb == K_TEMPORAL) type = tb;
    else if (op == Arith::SUB && ka == K_TEMPORAL && kb == K_INTEGRAL) type = ta;
    else if (op == Arith::SUB && ka == K_TEMPORAL && ta == tb) type = typeWidth(ta) == 4 ? DT_INT : DT_LONG;
    else throwIncompatible(name, *a.value, *b.value);
    const bool subtract = op == Arith::SUB;
    // A time of day stays inside one day.
    const long long day = unitsInDay(type);
    if (typeWidth(type) == 4 && (ta == DT_LONG || tb == DT_LONG)) {
        if (subtract) return binaryKernel<long long, int, true>(name, a, b, shape, {}, {}, type, 0, WideShiftF<true>{type, day});
        return binaryKernel<long long, int, true>(name, a, b, shape, {}, {}, type, 0, WideShiftF<false>{type, day});
    }
    if (typeWidth(type) == 4) {
        if (day > 0) return shiftBy<int, true>(name, a, b, shape, type, subtract, static_cast<int>(day));
        return shiftBy<int, false>(name, a, b, shape, type, subtract, 0);
    }
    if (day > 0) return shiftBy<long long, true>(name, a, b, shape, type, subtract, day);
    return shiftBy<long long, false>(name, a, b, shape, type, subtract, 0);
}

// The digits the products x y of unscaled values at scale `scale` (past
// DECIMAL128's 38) lose so that each is held exactly: the fewest that bring
// the scale to 38 and every product into int128. A product that ends in
// fewer zeros than that has no exact DECIMAL128 form at any scale, and is
// refused with the overflow error rather than rounded.
int exactProductDrop(const Operand& a, const Operand& b, const Shape& shape, ReadSpec ra, ReadSpec rb, int scale) {
    const int most = decimal_util::maxScale(DT_DECIMAL128);
    int drop = scale - most;
    Column<int128> ca(a, shape.size, ra), cb(b, shape.size, rb);
    const BlockChecks checks;
    // The fewest digits that make every product fit, then whether each
    // product ends in that many zeros.
    for (int pass = 0; pass < 2; ++pass) {
        for (INDEX start = 0; start < shape.size; start += BLOCK_SIZE) {
            if (start % INTERRUPT_BLOCK == 0) checks.check();
            const int len = static_cast<int>(std::min<INDEX>(BLOCK_SIZE, shape.size - start));
            const int128* x = ca.read(start, len);
            const int128* y = cb.read(start, len);
            for (int k = 0; k < len; ++k) {
                if (isNullValue(x[k]) || isNullValue(y[k])) continue;
                int128 r;
                const bool wide = __builtin_mul_overflow(x[k], y[k], &r);
                if (pass == 0) {
                    if (wide) drop = std::max(drop, decwide::digitsOverInt128(DecimalF::product(x[k], y[k])));
                } else if (wide ? !decwide::endsInZeros(DecimalF::product(x[k], y[k]), drop)
                                : drop > most ? r != 0 : r % decimal_util::pow10_128(drop) != 0) {
                    throw RuntimeException("Decimal overflow: the product of decimals at scales " +
                                           std::to_string(ra.scale) + " and " + std::to_string(rb.scale) +
                                           " has no exact DECIMAL128 form at any scale.");
                }
            }
        }
        if (drop > scale) decimal_util::throwOverflow(DT_DECIMAL128, 0);
    }
    return drop;
}

ConstantSP decimal(const char* name, Arith op, const Operand& a, const Operand& b, const Shape& shape, DATA_TYPE ta,
                   DATA_TYPE tb) {
    const int sa = kindOf(ta) == K_DECIMAL ? a.scale : 0;
    const int sb = kindOf(tb) == K_DECIMAL ? b.scale : 0;
    DATA_TYPE type = decimalWidthRank(ta) >= decimalWidthRank(tb) ? ta : tb;
    ReadSpec ra, rb;
    ra.scale = sa;
    rb.scale = sb;
    DecimalF f{op, type, std::max(sa, sb)};
    if (op == Arith::MUL) {
        f.scale = sa + sb;
        if (f.scale > decimal_util::maxScale(type)) type = DT_DECIMAL128;
        if (f.scale > decimal_util::maxScale(type)) {
            f.drop = exactProductDrop(a, b, shape, ra, rb, f.scale);
            f.scale -= f.drop;
        }
    } else {
        f.shiftA = f.scale - sa;
        f.shiftB = f.scale - sb;
        f.unitA = decimal_util::pow10_128(f.shiftA);
        f.unitB = decimal_util::pow10_128(f.shiftB);
    }
    f.type = type;
    // A null operand gives nulls whatever the other holds: its values are not
    // read at the result's scale (where one may not fit).
    if ((!a.vec && a.value->isNull()) || (!b.vec && b.value->isNull())) {
        Output<int128> out(name, shape, type, f.scale);
        int128 nulls[BLOCK_SIZE];
        std::fill(nulls, nulls + BLOCK_SIZE, nullOf<int128>());
        for (INDEX start = 0; start < shape.size; start += BLOCK_SIZE)
            out.put(nulls, static_cast<int>(std::min<INDEX>(BLOCK_SIZE, shape.size - start)));
        return out.result();
    }
    // Two decimal operands whose result stays in DECIMAL32 or DECIMAL64
    // with no digit dropped: + - / of one scale and * of any two need no
    // rescaling and no step in 128 bits.
    const bool oneScale = sa == sb && (op == Arith::ADD || op == Arith::SUB || op == Arith::RATIO);
    if (!shape.scalar && kindOf(ta) == K_DECIMAL && kindOf(tb) == K_DECIMAL &&
        (type == DT_DECIMAL32 || type == DT_DECIMAL64) && (oneScale || (op == Arith::MUL && f.drop == 0))) {
        const UnitOp unitOp = op == Arith::ADD   ? UnitOp::ADD
                              : op == Arith::SUB ? UnitOp::SUB
                              : op == Arith::MUL ? UnitOp::MUL
                                                 : UnitOp::RATIO;
        return unitDecimalArith(unitOp, a, b, shape, type, f.scale);
    }
    switch (op) {
        case Arith::ADD: return decimalKernel<Arith::ADD>(name, a, b, shape, ra, rb, f);
        case Arith::SUB: return decimalKernel<Arith::SUB>(name, a, b, shape, ra, rb, f);
        case Arith::MUL: return decimalKernel<Arith::MUL>(name, a, b, shape, ra, rb, f);
        case Arith::RATIO: return decimalKernel<Arith::RATIO>(name, a, b, shape, ra, rb, f);
        case Arith::FLOOR_DIV: return decimalKernel<Arith::FLOOR_DIV>(name, a, b, shape, ra, rb, f);
        case Arith::MOD: return decimalKernel<Arith::MOD>(name, a, b, shape, ra, rb, f);
        default: return decimalKernel<Arith::POW>(name, a, b, shape, ra, rb, f);
    }
}

ConstantSP arithmeticOf(const char* name, Arith op, std::vector<ConstantSP>& args, Handed handed);

// Labelled matrices (indexed series and matrices) align on their labels
// first; the aligned operands are not the ones handed over.
ConstantSP arithmetic(const char* name, Arith op, std::vector<ConstantSP>& args, Handed handed = Handed()) {
    labels::Alignment aligned;
    if (labels::alignOperands(name, args, aligned))
        return aligned.labelResult(arithmeticOf(name, op, aligned.plain, Handed()));
    return arithmeticOf(name, op, args, handed);
}

ConstantSP arithmeticOf(const char* name, Arith op, std::vector<ConstantSP>& args, Handed handed) {
    Operand a = operandOf(name, argument(args, 0, name), handed.first);
    Operand b = operandOf(name, argument(args, 1, name), handed.second);
    Shape shape = shapeOf(name, a, b);
    // A VOID operand is a null of the other operand's type (of an integral
    // offset next to a temporal value, except as the left side of a difference).
    DATA_TYPE ta = a.type, tb = b.type;
    if (ta == DT_VOID && tb == DT_VOID) ta = tb = DT_DOUBLE;
    else if (ta == DT_VOID) ta = kindOf(tb) == K_TEMPORAL && op != Arith::SUB ? DT_LONG : tb;
    else if (tb == DT_VOID) tb = kindOf(ta) == K_TEMPORAL ? DT_LONG : ta;
    Kind ka = kindOf(ta), kb = kindOf(tb);
    // The script's `/`: the true quotient of a floating or decimal operand.
    if (op == Arith::DIV && (ka == K_FLOATING || kb == K_FLOATING || ka == K_DECIMAL || kb == K_DECIMAL))
        op = Arith::RATIO;

    if (ka == K_TEMPORAL || kb == K_TEMPORAL) return temporal(name, op, a, b, shape, ta, tb);
    if (ka == K_DECIMAL || kb == K_DECIMAL) {
        Kind other = ka == K_DECIMAL ? kb : ka;
        if (other == K_FLOATING || (op == Arith::POW && (other == K_DECIMAL || other == K_INTEGRAL || other == K_BOOL)))
            return numeric<double>(name, op, a, b, shape, DT_DOUBLE);
        if (other == K_DECIMAL || other == K_INTEGRAL || other == K_BOOL) return decimal(name, op, a, b, shape, ta, tb);
        throwIncompatible(name, *a.value, *b.value);
    }
    if (!isNumericKind(ka) || !isNumericKind(kb)) throwIncompatible(name, *a.value, *b.value);
    if (op == Arith::RATIO || op == Arith::POW || ka == K_FLOATING || kb == K_FLOATING)
        return numeric<double>(name, op, a, b, shape, DT_DOUBLE);
    if (ta == DT_LONG || tb == DT_LONG) return numeric<long long>(name, op, a, b, shape, DT_LONG);
    return numeric<int>(name, op, a, b, shape, DT_INT);
}

// ---- bits ----------------------------------------------------------------------------------------

enum class Bit { AND, OR, XOR };

template <class T>
struct BitF {
    Bit op;
    T operator()(T x, T y) const {
        return op == Bit::AND ? (x & y) : op == Bit::OR ? (x | y) : (x ^ y);
    }
};

// BOOL with BOOL: the truth values (a raw byte other than 0 is true).
struct LogicF {
    Bit op;
    char operator()(char x, char y) const { return BitF<char>{op}(x != 0, y != 0); }
};

ConstantSP bits(const char* name, Bit op, std::vector<ConstantSP>& args, Handed handed = Handed()) {
    Operand a = operandOf(name, argument(args, 0, name), handed.first);
    Operand b = operandOf(name, argument(args, 1, name), handed.second);
    Shape shape = shapeOf(name, a, b);
    Kind ka = kindOf(a.type), kb = kindOf(b.type);
    auto integral = [](Kind k) { return k == K_BOOL || k == K_INTEGRAL || k == K_VOID; };
    if (!integral(ka) || !integral(kb)) throwIncompatible(name, *a.value, *b.value);
    if ((ka == K_BOOL || ka == K_VOID) && (kb == K_BOOL || kb == K_VOID))
        return binaryKernel<char, char, true>(name, a, b, shape, {}, {}, DT_BOOL, 0, LogicF{op});
    if (a.type == DT_LONG || b.type == DT_LONG)
        return binaryKernel<long long, long long, true>(name, a, b, shape, {}, {}, DT_LONG, 0, BitF<long long>{op});
    return binaryKernel<int, int, true>(name, a, b, shape, {}, {}, DT_INT, 0, BitF<int>{op});
}

// ---- unary -----------------------------------------------------------------------------------------

template <bool kAbs>
struct UnaryF {
    template <class T>
    T operator()(T x) const {
        if constexpr (std::is_integral<T>::value || std::is_same<T, int128>::value) {
            T n = static_cast<T>(-x);
            return kAbs ? (x < 0 ? n : x) : n;
        } else {
            return kAbs ? std::fabs(x) : -x;
        }
    }
};

template <bool kAbs>
ConstantSP unary(const char* name, std::vector<ConstantSP>& args) {
    Operand a = operandOf(name, argument(args, 0, name));
    const DATA_TYPE t = a.type;
    UnaryF<kAbs> f;
    switch (t) {
        case DT_VOID: return a.value->getValue();
        case DT_BOOL: case DT_INT: return unaryKernel<int, int>(name, a, DT_INT, 0, {}, f);
        case DT_CHAR: return unaryKernel<char, char>(name, a, t, 0, {}, f);
        case DT_SHORT: return unaryKernel<short, short>(name, a, t, 0, {}, f);
        case DT_LONG: return unaryKernel<long long, long long>(name, a, t, 0, {}, f);
        case DT_FLOAT: return unaryKernel<float, float>(name, a, t, 0, {}, f);
        case DT_DOUBLE: return unaryKernel<double, double>(name, a, t, 0, {}, f);
        case DT_DECIMAL32: case DT_DECIMAL64: case DT_DECIMAL128: {
            ReadSpec rs;
            rs.scale = a.scale;
            return unaryKernel<int128, int128>(name, a, t, a.scale, rs, f);
        }
        default: throwIncompatible(name, *a.value);
    }
}

}  // namespace

ConstantSP OperatorImp::add(Heap*, std::vector<ConstantSP>& args) { return arithmetic("add", Arith::ADD, args); }
ConstantSP OperatorImp::sub(Heap*, std::vector<ConstantSP>& args) { return arithmetic("sub", Arith::SUB, args); }
ConstantSP OperatorImp::multiply(Heap*, std::vector<ConstantSP>& args) { return arithmetic("multiply", Arith::MUL, args); }
ConstantSP OperatorImp::ratio(Heap*, std::vector<ConstantSP>& args) { return arithmetic("ratio", Arith::RATIO, args); }
ConstantSP OperatorImp::divide(Heap*, std::vector<ConstantSP>& args) { return arithmetic("divide", Arith::DIV, args); }
ConstantSP OperatorImp::floorDivide(Heap*, std::vector<ConstantSP>& args) {
    return arithmetic("floorDivide", Arith::FLOOR_DIV, args);
}
ConstantSP OperatorImp::mod(Heap*, std::vector<ConstantSP>& args) { return arithmetic("mod", Arith::MOD, args); }
ConstantSP OperatorImp::power(Heap*, std::vector<ConstantSP>& args) { return arithmetic("power", Arith::POW, args); }

ConstantSP OperatorImp::bitAnd(Heap*, std::vector<ConstantSP>& args) { return bits("bitAnd", Bit::AND, args); }
ConstantSP OperatorImp::bitOr(Heap*, std::vector<ConstantSP>& args) { return bits("bitOr", Bit::OR, args); }
ConstantSP OperatorImp::bitXor(Heap*, std::vector<ConstantSP>& args) { return bits("bitXor", Bit::XOR, args); }

ConstantSP opimpl::add(std::vector<ConstantSP>& args, Handed h) { return arithmetic("add", Arith::ADD, args, h); }
ConstantSP opimpl::sub(std::vector<ConstantSP>& args, Handed h) { return arithmetic("sub", Arith::SUB, args, h); }
ConstantSP opimpl::multiply(std::vector<ConstantSP>& args, Handed h) { return arithmetic("multiply", Arith::MUL, args, h); }
ConstantSP opimpl::ratio(std::vector<ConstantSP>& args, Handed h) { return arithmetic("ratio", Arith::RATIO, args, h); }
ConstantSP opimpl::divide(std::vector<ConstantSP>& args, Handed h) { return arithmetic("divide", Arith::DIV, args, h); }
ConstantSP opimpl::mod(std::vector<ConstantSP>& args, Handed h) { return arithmetic("mod", Arith::MOD, args, h); }
ConstantSP opimpl::bitAnd(std::vector<ConstantSP>& args, Handed h) { return bits("bitAnd", Bit::AND, args, h); }
ConstantSP opimpl::bitOr(std::vector<ConstantSP>& args, Handed h) { return bits("bitOr", Bit::OR, args, h); }
ConstantSP opimpl::bitXor(std::vector<ConstantSP>& args, Handed h) { return bits("bitXor", Bit::XOR, args, h); }

ConstantSP OperatorImp::neg(Heap*, std::vector<ConstantSP>& args) { return unary<false>("neg", args); }
ConstantSP OperatorImp::abs(Heap*, std::vector<ConstantSP>& args) { return unary<true>("abs", args); }

}  // namespace krv
