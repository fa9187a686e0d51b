// Built-ins called from compiled code straight through their kernels: the
// aggregates over a local or attribute vector of DOUBLE, LONG or INT, and
// the elementary functions of a number. The argument is evaluated once and
// its kind read; anything else (another form, type or argument count, a
// null number) is left to the built-in itself, boxed, so results and error
// texts are the built-in's own.
#include <cfloat>
#include <cmath>

#include "jit/jit_exprs.h"
#include "jit/jit_numeric_kernels.h"
#include "lib/aggregate_kernels.h"

namespace krv {
namespace jit {

namespace {

// A DOUBLE result: NaN and the infinities (a sum past the largest double)
// are the null, as a DOUBLE scalar of the engine stores them.
void setDouble(VortanValue& out, double x) {
    const bool null = !numeric::plain(x);
    out.setFloating(DOUBLE, null ? 0 : x);
    if (null) out.setNull();
}

void setIntegral(VortanValue& out, int kind, long long x, bool null) {
    out.setInteger(kind, null ? 0 : x);
    if (null) out.setNull();
}

// The value's vector when it is a plain DOUBLE, LONG or INT vector.
const Vector* plainVector(const VortanValue& v) {
    if (v.getKind() != COUNTER) return nullptr;
    const Constant* c = v.getObjectPointer();
    if (!c || c->getForm() != DF_VECTOR || c->isScalar() || !c->isArray()) return nullptr;
    const DATA_TYPE t = c->getType();
    if (t != DT_DOUBLE && t != DT_LONG && t != DT_INT) return nullptr;
    return static_cast<const Vector*>(c);
}

// The null of the vector's type, as an empty or all-null aggregate gives it.
void setNullOf(DATA_TYPE t, VortanValue& out) {
    if (t == DT_DOUBLE) setDouble(out, NULL_DOUBLE);
    else setIntegral(out, t == DT_LONG ? LONG : INT, 0, true);
}

// Element i of the vector as the built-ins' scalar would unbox.
void element(const Vector& vec, INDEX i, VortanValue& out) {
    switch (vec.getType()) {
        case DT_DOUBLE: setDouble(out, vec.getDouble(i)); return;
        case DT_LONG: {
            const long long x = vec.getLong(i);
            setIntegral(out, LONG, x, x == NULL_LONG);
            return;
        }
        default: {
            const int x = vec.getInt(i);
            setIntegral(out, INT, x, x == NULL_INT);
            return;
        }
    }
}

INDEX extremeAt(const Vector& vec, bool wantMax) {
    const INDEX n = vec.size();
    switch (vec.getType()) {
        case DT_DOUBLE:
            return lib::agg::extremePosition<double>(n, wantMax, lib::agg::mayHoldNull(vec),
                                                     [&](INDEX start, int len, double* buf) {
                                                         return vec.getDoubleConst(start, len, buf);
                                                     });
        case DT_LONG:
            return lib::agg::extremePosition<long long>(n, wantMax, vec.getNullFlag(),
                                                        [&](INDEX start, int len, long long* buf) {
                                                            return lib::agg::unitWindow<long long>(vec, start, len, buf);
                                                        });
        default:
            return lib::agg::extremePosition<int>(n, wantMax, vec.getNullFlag(), [&](INDEX start, int len, int* buf) {
                return lib::agg::unitWindow<int>(vec, start, len, buf);
            });
    }
}

// How many elements tail(v, count) of an n-element vector takes (count
// absent: 1); false for a count only the built-in reads (a DOUBLE, a null,
// another form).
bool tailLength(const VortanValue* count, INDEX n, INDEX& take) {
    long long want = 1;
    if (count) {
        if (!fastKind(*count) || count->getKind() == DOUBLE) return false;
        want = count->getInteger();
    }
    take = static_cast<INDEX>(std::max<long long>(0, std::min<long long>(want, n)));
    return true;
}

// A built-in of a vector run on the vector; false to leave it to the built-in.
bool vectorKernel(KernelCallExpr::Op op, const Vector& vec, const VortanValue* count, VortanValue& out) {
    using Op = KernelCallExpr::Op;
    const DATA_TYPE type = vec.getType();
    switch (op) {
        case Op::Size: out.setInteger(INT, vec.size()); return true;
        case Op::Count: out.setInteger(INT, static_cast<INDEX>(lib::agg::countAsDoubles(vec))); return true;
        case Op::Sum:
            if (type == DT_DOUBLE) {
                lib::agg::DoubleSum s = lib::agg::sumAsDoubles(vec);
                setDouble(out, s.count() > 0 ? s.total() : NULL_DOUBLE);
            } else {
                lib::agg::IntegralSum s =
                    type == DT_LONG ? lib::agg::sumUnits<long long>(vec) : lib::agg::sumUnits<int>(vec);
                const long long total = s.value("sum", type);
                setIntegral(out, LONG, total, total == NULL_LONG);
            }
            return true;
        case Op::Avg: {
            lib::agg::DoubleSum s = lib::agg::sumAsDoubles(vec);
            const double mean = s.count() > 0 ? s.total() / s.count() : NULL_DOUBLE;
            // A sum that left the doubles: the built-in's mean in smaller units.
            if (mean != NULL_DOUBLE && !(std::fabs(mean) <= DBL_MAX)) return false;
            setDouble(out, mean);
            return true;
        }
        case Op::Min:
        case Op::Max: {
            const INDEX at = extremeAt(vec, op == Op::Max);
            if (at >= 0) element(vec, at, out);
            else setNullOf(type, out);
            return true;
        }
        case Op::First:
        case Op::Last: {
            const INDEX n = vec.size();
            if (n == 0) setNullOf(type, out);
            else element(vec, op == Op::First ? 0 : n - 1, out);
            return true;
        }
        case Op::Tail: {
            const INDEX n = vec.size();
            INDEX take;
            if (!tailLength(count, n, take)) return false;
            unbox(vec.getSubVector(n - take, take), out);
            return true;
        }
        default: return false;
    }
}

// An elementary function of a number (not null) run directly; false to
// leave it to the built-in. NaN and the infinities of a result become the
// null, as the built-ins make them.
bool numberKernel(KernelCallExpr::Op op, const VortanValue& v, VortanValue& out) {
    using Op = KernelCallExpr::Op;
    if (!fastKind(v)) return false;
    const int kind = v.getKind();
    if (op == Op::Abs) {
        if (kind == DOUBLE) out.setFloating(DOUBLE, std::fabs(v.getFloating()));
        else out.setInteger(kind, v.getInteger() < 0 ? -v.getInteger() : v.getInteger());
        return true;
    }
    const double x = kind == DOUBLE ? v.getFloating() : static_cast<double>(v.getInteger());
    double r;
    switch (op) {
        case Op::Sqrt: r = ::sqrt(x); break;
        case Op::Log: r = ::log(x); break;
        case Op::Exp: r = ::exp(x); break;
        default: return false;
    }
    setDouble(out, std::isfinite(r) ? r : NULL_DOUBLE);
    return true;
}

// An aggregate of the last `count` elements of the vector (tail's count
// rules), read in place as the aggregate reads the vector tail makes: one
// block of at most agg::BLOCK values, summed as that vector's only block.
// False for a longer tail or a count tail leaves to the built-in.
bool tailKernel(KernelCallExpr::Op op, const Vector& vec, const VortanValue* count, VortanValue& out) {
    using Op = KernelCallExpr::Op;
    namespace agg = lib::agg;
    const INDEX n = vec.size();
    INDEX take;
    if (!tailLength(count, n, take) || take > agg::BLOCK) return false;
    const INDEX from = n - take;
    const int len = static_cast<int>(take);
    const DATA_TYPE type = vec.getType();
    switch (op) {
        case Op::Size: out.setInteger(INT, take); return true;
        case Op::First:
        case Op::Last:
            if (take == 0) setNullOf(type, out);
            else element(vec, op == Op::First ? from : n - 1, out);
            return true;
        case Op::Count:
        case Op::Avg:
        case Op::Sum: {
            if (op == Op::Sum && type != DT_DOUBLE) {
                int present = 0;
                agg::Wide total;
                if (type == DT_LONG) {
                    long long buf[agg::BLOCK];
                    total = agg::blockIntegralSum(agg::unitWindow<long long>(vec, from, len, buf), len, true, present);
                } else {
                    int buf[agg::BLOCK];
                    total = agg::blockIntegralSum(agg::unitWindow<int>(vec, from, len, buf), len, true, present);
                }
                const long long sum = agg::longOrOverflow(total, present > 0, "sum", type);
                setIntegral(out, LONG, sum, sum == NULL_LONG);
                return true;
            }
            double buf[agg::BLOCK];
            agg::DoubleSum s;
            if (len > 0) s.add(vec.getDoubleConst(from, len, buf), len, true);
            if (op == Op::Count) out.setInteger(INT, static_cast<INDEX>(s.count()));
            else if (op == Op::Sum) setDouble(out, s.count() > 0 ? s.total() : NULL_DOUBLE);
            else {
                const double mean = s.count() > 0 ? s.total() / s.count() : NULL_DOUBLE;
                if (mean != NULL_DOUBLE && !(std::fabs(mean) <= DBL_MAX)) return false;  // as above
                setDouble(out, mean);
            }
            return true;
        }
        case Op::Min:
        case Op::Max: {
            const bool wantMax = op == Op::Max;
            INDEX at;
            if (type == DT_DOUBLE) {
                at = agg::extremePosition<double>(take, wantMax, true, [&](INDEX start, int l, double* buf) {
                    return vec.getDoubleConst(from + start, l, buf);
                });
            } else if (type == DT_LONG) {
                at = agg::extremePosition<long long>(take, wantMax, true, [&](INDEX start, int l, long long* buf) {
                    return agg::unitWindow<long long>(vec, from + start, l, buf);
                });
            } else {
                at = agg::extremePosition<int>(take, wantMax, true, [&](INDEX start, int l, int* buf) {
                    return agg::unitWindow<int>(vec, from + start, l, buf);
                });
            }
            if (at >= 0) element(vec, from + at, out);
            else setNullOf(type, out);
            return true;
        }
        default: return false;
    }
}

}  // namespace

KernelCallExpr::Op KernelCallExpr::opOf(const std::string& name, size_t argCount) {
    if (argCount == 1) {
        static const std::pair<const char*, Op> ones[] = {
            {"size", Op::Size}, {"count", Op::Count}, {"sum", Op::Sum},   {"avg", Op::Avg},   {"min", Op::Min},
            {"max", Op::Max},   {"first", Op::First}, {"last", Op::Last}, {"tail", Op::Tail}, {"abs", Op::Abs},
            {"sqrt", Op::Sqrt}, {"log", Op::Log},     {"exp", Op::Exp}};
        for (const auto& [n, op] : ones)
            if (name == n) return op;
    }
    if (argCount == 2 && name == "tail") return Op::Tail;
    return Op::None;
}

void KernelCallExpr::eval(Ctx& c, VortanValue& out) {
    if (ofTail) {
        // An aggregate of tail(v, k): read over the last k elements of v in place.
        auto& inner = static_cast<KernelCallExpr&>(*args[0]);
        VortanValue s0, s1;
        const VortanValue& a = operand(*inner.args[0], c, s0);
        const VortanValue* b = inner.args.size() > 1 ? &operand(*inner.args[1], c, s1) : nullptr;
        if (const Vector* vec = plainVector(a)) {
            // A kernel's error (an integer sum past LONG) carries the call's position, as the built-in's does.
            if (guarded(this->at, [&] { return tailKernel(op, *vec, b, out); })) return;
        }
        VortanValue part;
        inner.apply(c, a, b, part);
        apply(c, part, nullptr, out);
        return;
    }
    VortanValue s0, s1;
    const VortanValue& a = operand(*args[0], c, s0);
    const VortanValue* b = args.size() > 1 ? &operand(*args[1], c, s1) : nullptr;
    apply(c, a, b, out);
}

void KernelCallExpr::apply(Ctx& c, const VortanValue& a, const VortanValue* b, VortanValue& out) {
    if (const Vector* vec = plainVector(a)) {
        if (op != Op::Abs && op != Op::Sqrt && op != Op::Log && op != Op::Exp &&
            guarded(this->at, [&] { return vectorKernel(op, *vec, b, out); }))
            return;
    } else if (!b && numberKernel(op, a, out)) {
        return;
    }
    std::vector<ConstantSP> boxed{box(a)};
    if (b) boxed.push_back(box(*b));
    c.settleBorrowed();
    ConstantSP result = guarded(this->at, [&] { return function->call(c.heap, boxed); });
    unbox(result ? result : Expression::void_, out);
}

bool KernelCallExpr::aggregates(Op op) {
    return op == Op::Size || op == Op::Count || op == Op::Sum || op == Op::Avg || op == Op::Min || op == Op::Max ||
           op == Op::First || op == Op::Last;
}

}  // namespace jit
}  // namespace krv
