// Built-ins called from compiled code straight through their kernels: the
// aggregates over a local or attribute vector of DOUBLE, LONG or INT, and
// the elementary functions of a number. The argument is evaluated once and
// its kind read; anything else (another form, type or argument count, a
// null number) is left to the built-in itself, boxed, so results and error
// texts are the built-in's own.
#include <cmath>

#include "jit/jit_exprs.h"
#include "lib/aggregate_kernels.h"

namespace krv {
namespace jit {

namespace {

void setDouble(VortanValue& out, double x) {
    out.setFloating(DOUBLE, x == NULL_DOUBLE ? 0 : x);
    if (x == NULL_DOUBLE) out.setNull();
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

int kindOf(DATA_TYPE t) { return t == DT_DOUBLE ? DOUBLE : t == DT_LONG ? LONG : INT; }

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
                setIntegral(out, LONG, s.total, s.count == 0 || s.total == NULL_LONG);
            }
            return true;
        case Op::Avg: {
            lib::agg::DoubleSum s = lib::agg::sumAsDoubles(vec);
            setDouble(out, s.count() > 0 ? s.total() / s.count() : NULL_DOUBLE);
            return true;
        }
        case Op::Min:
        case Op::Max: {
            const INDEX at = extremeAt(vec, op == Op::Max);
            if (at >= 0) {
                element(vec, at, out);
            } else {
                setIntegral(out, kindOf(type), 0, true);
                if (type == DT_DOUBLE) setDouble(out, NULL_DOUBLE);
            }
            return true;
        }
        case Op::First:
        case Op::Last: {
            const INDEX n = vec.size();
            if (n == 0) {
                if (type == DT_DOUBLE) setDouble(out, NULL_DOUBLE);
                else setIntegral(out, kindOf(type), 0, true);
            } else {
                element(vec, op == Op::First ? 0 : n - 1, out);
            }
            return true;
        }
        case Op::Tail: {
            long long want = 1;
            if (count) {
                if (!fastKind(*count) || count->getKind() == DOUBLE) return false;
                want = count->getInteger();
            }
            const INDEX n = vec.size();
            const INDEX take = static_cast<INDEX>(std::max<long long>(0, std::min<long long>(want, n)));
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
    VortanValue s0, s1;
    const VortanValue& a = operand(*args[0], c, s0);
    const VortanValue* b = args.size() > 1 ? &operand(*args[1], c, s1) : nullptr;
    if (const Vector* vec = plainVector(a)) {
        if (op != Op::Abs && op != Op::Sqrt && op != Op::Log && op != Op::Exp && vectorKernel(op, *vec, b, out)) return;
    } else if (!b && numberKernel(op, a, out)) {
        return;
    }
    std::vector<ConstantSP> boxed{box(a)};
    if (b) boxed.push_back(box(*b));
    ConstantSP result = guarded(this->at, [&] { return function->call(c.heap, boxed); });
    unbox(result ? result : Expression::void_, out);
}

}  // namespace jit
}  // namespace krv
