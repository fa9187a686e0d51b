// Joins on time: the as-of join (aj), the window joins (wj, pwj) and asof.
//
// The last matching column is the time; the leading ones match exactly. The
// right rows of each leading key are put in time order once (a counting
// sort by key after one stable sort by time when the right table is not in
// time order already); each left row then finds its place by galloping from
// where the previous left row of its key stopped, so a left table in time
// order is one pass. Right rows with a null time never match; a left row
// with a null time matches nothing.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "krv/builtin_registry.h"
#include "krv/decimal.h"
#include "krv/exceptions.h"
#include "krv/function_def.h"
#include "krv/interrupt.h"
#include "krv/meta_code.h"
#include "krv/scalar.h"
#include "krv/table.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/aggregate_kernels.h"
#include "lib/join_keys.h"
#include "lib/range_aggregates.h"
#include "lib/script_lib.h"
#include "lib/script_lib_joins.h"
#include "lib/script_lib_timewindow.h"
#include "runtime/builtin_table.h"
#include "script/script_ast.h"
#include "vector/decimal_keys.h"
#include "vector/sort_kernels.h"

namespace krv {
namespace lib {
namespace {

bool integralLike(const Constant& v) {
    const DATA_CATEGORY c = v.getCategory();
    return (c == INTEGRAL || c == LOGICAL || c == TEMPORAL) && v.getType() != DT_SYMBOL;
}
bool numeric(const Constant& v) {
    const DATA_CATEGORY c = v.getCategory();
    return c == INTEGRAL || c == LOGICAL || c == FLOATING || c == DENARY;
}

// Times as long long (integral and temporal of one type), as int128 (a
// decimal beside a decimal or whole numbers: their unscaled values at the
// greater scale, exact) or double.
enum class TimeKind { LONG, DOUBLE, DECIMAL };
TimeKind timeKind(const Constant& a, const Constant& b, const char* function) {
    if (integralLike(a) && integralLike(b) &&
        (a.getType() == b.getType() || (a.getCategory() != TEMPORAL && b.getCategory() != TEMPORAL)))
        return TimeKind::LONG;
    if ((deckeys::isDecimal(a) || deckeys::isDecimal(b)) && deckeys::keyableWithDecimal(a) &&
        deckeys::keyableWithDecimal(b))
        return TimeKind::DECIMAL;
    if (numeric(a) && numeric(b)) return TimeKind::DOUBLE;
    throw RuntimeException(std::string(function) + ": the time columns must both be numeric or of one temporal type.");
}

template <class T>
void readTimes(const Constant& column, std::vector<T>& out, int scale = 0, const char* function = "") {
    const INDEX n = column.size();
    out.resize(static_cast<size_t>(n));
    if (n == 0) return;
    if constexpr (std::is_same<T, int128>::value) {
        readDecimalTimes(column, scale, out.data(), function);
    } else if constexpr (std::is_same<T, long long>::value) {
        if (column.isScalar()) out[0] = column.getLong();
        else static_cast<const Vector&>(column).getLong(0, n, out.data());
    } else {
        if (column.isScalar()) out[0] = column.getDouble();
        else static_cast<const Vector&>(column).getDouble(0, n, out.data());
        for (double& d : out)
            if (std::isnan(d)) d = NULL_DOUBLE;
    }
}

template <class T>
constexpr T nullTime() {
    if constexpr (std::is_same<T, long long>::value) return NULL_LONG;
    else if constexpr (std::is_same<T, int128>::value) return NULL_INT128_DECIMAL;
    else return NULL_DOUBLE;
}

// The right rows of each leading key in time order, and their times.
template <class T>
struct TimeLine {
    std::vector<INDEX> offsets;  // group g: positions offsets[g] .. offsets[g + 1]
    std::vector<INDEX> rows;     // right row at each position
    std::vector<T> times;        // its time
    std::vector<INDEX> leftCodes;
    const T* leftTimes = nullptr;  // the left column's storage, or leftCopy
    std::vector<T> leftCopy;
    INDEX groups = 0;
};

// `scale`: the scale decimal times are read at (-1: the times' greater one).
template <class T>
TimeLine<T> timeLine(const JoinInput& in, int scale = -1) {
    TimeLine<T> line;
    const size_t leading = in.leftKeys.size() - 1;
    const INDEX nr = in.right->rows(), nl = in.left->rows();
    std::vector<INDEX> rightCodes;
    if (leading > 0) {
        std::vector<ConstantSP> rk(in.rightKeyColumns.begin(), in.rightKeyColumns.begin() + leading);
        std::vector<ConstantSP> lk(in.leftKeyColumns.begin(), in.leftKeyColumns.begin() + leading);
        KeyCodes codes = encodeKeys(rk, lk, in.function);
        rightCodes.swap(codes.build);
        line.leftCodes.swap(codes.probe);
        line.groups = codes.count;
    } else {
        rightCodes.assign(static_cast<size_t>(nr), 0);
        line.leftCodes.assign(static_cast<size_t>(nl), 0);
        line.groups = 1;
    }
    std::vector<T> rightTimes;
    const Constant& leftTime = *in.leftKeyColumns.back();
    if (scale < 0) scale = decimalTimeScale(leftTime, *in.rightKeyColumns.back());
    readTimes(*in.rightKeyColumns.back(), rightTimes, scale, in.function);
    const void* units = leftTime.isVector() ? static_cast<const Vector&>(leftTime).getDataArray() : nullptr;
    bool direct = false;
    if constexpr (std::is_same<T, long long>::value) {
        visitRawType(leftTime.getType(), [&](auto tag) {
            direct = units != nullptr && std::is_same<typename decltype(tag)::type, long long>::value;
        });
    }
    if (direct) {
        line.leftTimes = static_cast<const T*>(units);
    } else {
        readTimes(leftTime, line.leftCopy, scale, in.function);
        line.leftTimes = line.leftCopy.data();
    }
    const T null = nullTime<T>();
    for (INDEX r = 0; r < nr; ++r)
        if (rightTimes[r] == null) rightCodes[r] = -1;
    bool sorted = true;
    for (INDEX r = 1; r < nr && sorted; ++r) sorted = !(rightTimes[r] < rightTimes[r - 1]);
    std::vector<INDEX> order;
    if (!sorted) {
        order.resize(static_cast<size_t>(nr));
        std::iota(order.begin(), order.end(), 0);
        vecimpl::stableSort(order.data(), nr, [&](INDEX a, INDEX b) { return rightTimes[a] < rightTimes[b]; });
    }
    line.offsets.assign(static_cast<size_t>(line.groups) + 1, 0);
    for (INDEX c : rightCodes)
        if (c >= 0) ++line.offsets[static_cast<size_t>(c) + 1];
    for (INDEX g = 0; g < line.groups; ++g) line.offsets[g + 1] += line.offsets[g];
    const INDEX total = line.offsets[line.groups];
    line.rows.resize(static_cast<size_t>(total));
    line.times.resize(static_cast<size_t>(total));
    std::vector<INDEX> next(line.offsets.begin(), line.offsets.end() - 1);
    for (INDEX k = 0; k < nr; ++k) {
        const INDEX r = sorted ? k : order[k];
        const INDEX c = rightCodes[r];
        if (c < 0) continue;
        const INDEX at = next[c]++;
        line.rows[at] = r;
        line.times[at] = rightTimes[r];
    }
    return line;
}

// The first position in [b, e) whose time is above t (times ascending),
// galloping from `hint` (the answer of the previous search of the group).
template <class T>
INDEX upperBound(const T* times, INDEX b, INDEX e, INDEX hint, T t) {
    if (hint > b && times[hint - 1] > t) return static_cast<INDEX>(std::upper_bound(times + b, times + hint, t) - times);
    if (hint >= e || times[hint] > t) return hint;
    INDEX lo = hint, step = 1, hi = hint + 1;
    while (hi < e && times[hi] <= t) {
        lo = hi;
        step *= 2;
        hi = lo + step > e ? e : lo + step;
    }
    return static_cast<INDEX>(std::upper_bound(times + lo + 1, times + hi, t) - times);
}

template <class T>
INDEX lowerBound(const T* times, INDEX b, INDEX e, INDEX hint, T t) {
    if (hint > b && times[hint - 1] >= t) return static_cast<INDEX>(std::lower_bound(times + b, times + hint, t) - times);
    if (hint >= e || times[hint] >= t) return hint;
    INDEX lo = hint, step = 1, hi = hint + 1;
    while (hi < e && times[hi] < t) {
        lo = hi;
        step *= 2;
        hi = lo + step > e ? e : lo + step;
    }
    return static_cast<INDEX>(std::lower_bound(times + lo + 1, times + hi, t) - times);
}

void checkTimeKeys(const JoinInput& in) {
    if (in.leftKeys.empty())
        throw RuntimeException(std::string(in.function) + ": no matching column is given.");
}

// ---- aj ---------------------------------------------------------------------------

template <class T>
std::vector<INDEX> asofRows(const JoinInput& in) {
    TimeLine<T> line = timeLine<T>(in);
    const INDEX nl = in.left->rows();
    std::vector<INDEX> hint(line.offsets.begin(), line.offsets.end() - 1);
    std::vector<INDEX> matched(static_cast<size_t>(nl), -1);
    const T null = nullTime<T>();
    for (INDEX r = 0; r < nl; ++r) {
        if (r % INTERRUPT_BLOCK == 0) checkInterrupt();
        const INDEX g = line.leftCodes[r];
        const T t = line.leftTimes[r];
        if (g < 0 || t == null) continue;
        const INDEX b = line.offsets[g], e = line.offsets[g + 1];
        const INDEX p = upperBound(line.times.data(), b, e, hint[g], t);
        hint[g] = p;
        if (p > b) matched[r] = line.rows[p - 1];
    }
    return matched;
}

// aj(leftTable, rightTable, matchingCols, [rightMatchingCols]): each left
// row with the last right row of its leading keys whose time is at or
// before the left row's (nulls when there is none).
ConstantSP ajBody(Heap*, std::vector<ConstantSP>& args) {
    const JoinInput in = joinInput(args, "aj", 2);
    checkTimeKeys(in);
    const TimeKind kind = timeKind(*in.leftKeyColumns.back(), *in.rightKeyColumns.back(), "aj");
    std::vector<INDEX> rightRows = kind == TimeKind::LONG      ? asofRows<long long>(in)
                                   : kind == TimeKind::DECIMAL ? asofRows<int128>(in)
                                                               : asofRows<double>(in);
    std::vector<INDEX> leftRows(rightRows.size());
    std::iota(leftRows.begin(), leftRows.end(), 0);
    return joinResult(in, leftRows, rightRows, true, false);
}

// ---- asof -------------------------------------------------------------------------

template <class T>
void asofPositions(const std::vector<T>& sorted, const std::vector<T>& values, INDEX* out) {
    INDEX hint = 0;
    const INDEX n = static_cast<INDEX>(sorted.size());
    for (size_t i = 0; i < values.size(); ++i) {
        hint = upperBound(sorted.data(), 0, n, hint, values[i]);
        out[i] = hint - 1;
    }
}

// A decimal (or whole) time as an exact key at any scale: its whole part
// and its fraction at `scale` digits, compared in that order (the null
// first). Unlike the value at `scale`, which a DECIMAL128 value of many
// whole digits does not fit, every value has this form.
using SplitTime = std::pair<int128, int128>;

void readSplitTimes(const Constant& column, int scale, std::vector<SplitTime>& out) {
    const INDEX n = column.size();
    out.resize(static_cast<size_t>(n));
    const int own = deckeys::scaleOf(column);
    const int128 unit = decimal_util::pow10_128(own), widen = decimal_util::pow10_128(scale - own);
    std::vector<int128> raw(static_cast<size_t>(n));
    if (column.isScalar()) {
        raw[0] = column.isNull() ? NULL_INT128_DECIMAL
                                 : (deckeys::isDecimal(column) ? column.getDecimal128(own) : column.getLong());
    } else if (n > 0) {
        const auto& v = static_cast<const Vector&>(column);
        char ok[deckeys::BLOCK];
        for (INDEX start = 0; start < n; start += deckeys::BLOCK) {
            const int len = static_cast<int>(std::min<INDEX>(deckeys::BLOCK, n - start));
            deckeys::readAt(v, own, start, len, raw.data() + start, ok);
        }
    }
    for (INDEX i = 0; i < n; ++i) {
        const int128 r = raw[i];
        if (r == NULL_INT128_DECIMAL) {
            out[i] = SplitTime(NULL_INT128_DECIMAL, 0);
            continue;
        }
        int128 whole = r / unit, frac = r % unit;
        if (frac < 0) {
            whole -= 1;
            frac += unit;
        }
        out[i] = SplitTime(whole, frac * widen);
    }
}

// asof(sortedX, Y): for each y the position of the last element of X at or
// below it, -1 when there is none.
ConstantSP asofBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    const ConstantSP& y = args[1];
    if (!x || !x->isVector() || x->isTable())
        throw RuntimeException("asof: the first argument must be a sorted vector.");
    if (!y || !(y->isScalar() || y->isVector()) || y->isTable())
        throw RuntimeException("asof: the second argument must be a scalar or a vector.");
    const INDEX n = y->size();
    VectorSP out = Util::createVector(DT_INT, y->isScalar() ? 1 : n);
    auto* p = static_cast<INDEX*>(out->getDataArray());
    const bool text = x->getCategory() == LITERAL && y->getCategory() == LITERAL;
    if (text) {
        std::vector<std::string> sx(static_cast<size_t>(x->size())), sy(static_cast<size_t>(y->size()));
        if (!sx.empty()) static_cast<const Vector&>(*x).getString(0, x->size(), sx.data());
        if (y->isScalar()) sy[0] = y->getString();
        else if (!sy.empty()) static_cast<const Vector&>(*y).getString(0, n, sy.data());
        for (size_t i = 0; i < sy.size(); ++i)
            p[i] = static_cast<INDEX>(std::upper_bound(sx.begin(), sx.end(), sy[i]) - sx.begin()) - 1;
    } else {
        const bool comparable = (integralLike(*x) && integralLike(*y) &&
                                 (x->getType() == y->getType() ||
                                  (x->getCategory() != TEMPORAL && y->getCategory() != TEMPORAL))) ||
                                (numeric(*x) && numeric(*y));
        if (!comparable)
            throw RuntimeException("asof: X and Y must both be numeric, both strings or of one temporal type.");
        const TimeKind kind = timeKind(*x, *y, "asof");
        const auto run = [&](auto tag) {
            using T = decltype(tag);
            std::vector<T> sx, sy;
            const int scale = decimalTimeScale(*x, *y);
            if constexpr (std::is_same<T, SplitTime>::value) {
                readSplitTimes(*x, scale, sx);
                readSplitTimes(*y, scale, sy);
            } else {
                readTimes(*x, sx, scale, "asof");
                readTimes(*y, sy, scale, "asof");
            }
            for (size_t i = 1; i < sx.size(); ++i)
                if (sx[i] < sx[i - 1]) throw RuntimeException("asof: the first argument must be sorted ascending.");
            asofPositions(sx, sy, p);
        };
        if (kind == TimeKind::LONG) run(0LL);
        else if (kind == TimeKind::DECIMAL) run(SplitTime());
        else run(0.0);
    }
    if (y->isScalar()) return new Int(p[0]);
    return out;
}

// ---- wj, pwj ----------------------------------------------------------------------

// One aggregate of a window join: a function over right columns (and
// constants), e.g. avg(bid) or wavg(price, qty).
struct WindowAggregate {
    std::string function;
    std::string name;                  // the result column: function_column...
    std::vector<INDEX> columns;        // right column of each argument, -1 for a constant
    std::vector<ConstantSP> constants;
};

void addAggregate(const script::Node& node, const Table& right, const char* function,
                  std::vector<WindowAggregate>& out) {
    using script::NodeKind;
    const script::Node* call = &node;
    std::string alias;
    if (call->kind == NodeKind::Alias && !call->kids.empty()) {
        alias = call->name;
        call = call->kids[0].get();
    }
    if (call->kind != NodeKind::Call || call->kids.empty() || !call->kids[0] || call->kids[0]->kind != NodeKind::Var)
        throw RuntimeException(std::string(function) +
                               ": each aggregate must be a call of a function on right table columns, e.g. <avg(price)>.");
    WindowAggregate agg;
    agg.function = call->kids[0]->name;
    agg.name = agg.function;
    for (size_t k = 1; k < call->kids.size(); ++k) {
        const script::Node* a = call->kids[k].get();
        if (a && a->kind == NodeKind::Var && right.getColumnIndex(a->name) >= 0) {
            agg.columns.push_back(right.getColumnIndex(a->name));
            agg.constants.emplace_back();
            agg.name += "_" + a->name;
        } else if (a && a->kind == NodeKind::Literal && a->value) {
            agg.columns.push_back(-1);
            agg.constants.push_back(a->value);
        } else {
            throw RuntimeException(std::string(function) + ": an aggregate's arguments must be right table columns or constants" +
                                   (a && a->kind == NodeKind::Var ? " (no column " + a->name + " in the right table)." : "."));
        }
    }
    if (agg.columns.empty() || agg.columns[0] < 0)
        throw RuntimeException(std::string(function) + ": an aggregate's first argument must be a right table column.");
    if (!alias.empty()) agg.name = alias;
    out.push_back(std::move(agg));
}

std::vector<WindowAggregate> windowAggregates(const ConstantSP& value, const Table& right, const char* function) {
    std::vector<WindowAggregate> out;
    std::vector<ConstantSP> codes;
    if (value && value->getType() == DT_CODE && value->isScalar()) {
        codes.push_back(value);
    } else if (value && value->getType() == DT_ANY && value->isVector()) {
        for (INDEX i = 0; i < value->size(); ++i) codes.push_back(value->get(i));
    }
    if (codes.empty())
        throw RuntimeException(std::string(function) + ": the aggregates must be meta code, e.g. <[avg(bid), max(ask)]>.");
    for (const ConstantSP& code : codes) {
        auto* cv = dynamic_cast<const script::CodeValue*>(code.get());
        if (!cv || !cv->node())
            throw RuntimeException(std::string(function) + ": the aggregates must be meta code, e.g. <[avg(bid), max(ask)]>.");
        const script::Node* node = cv->node().get();
        if (node->kind == script::NodeKind::MetaCode && !node->kids.empty()) node = node->kids[0].get();
        if (node->kind == script::NodeKind::Vector) {
            for (const auto& kid : script::vectorElements(*node)) addAggregate(*kid, right, function, out);
        } else {
            addAggregate(*node, right, function, out);
        }
    }
    return out;
}

// The values of the aggregates over each left row's window [lo, hi) of the
// right rows in group order (`ordered` holds the right columns so ordered).
ConstantSP aggregateWindows(Heap* heap, const WindowAggregate& agg, const std::vector<ConstantSP>& ordered,
                            const std::vector<INDEX>& lo, const std::vector<INDEX>& hi, const char* function) {
    const INDEX nl = static_cast<INDEX>(lo.size());
    const std::string& f = agg.function;
    FunctionDefSP def;
    auto definition = [&]() -> FunctionDefSP& {
        if (!def) def = Util::getFuncDefFromHeap(heap, f);
        if (!def) throw RuntimeException(std::string(function) + ": the function " + f + " is not defined.");
        return def;
    };
    std::vector<ConstantSP> callArgs(agg.columns.size());
    // The aggregate called on window r's rows.
    auto callOn = [&](INDEX r) {
        for (size_t k = 0; k < agg.columns.size(); ++k)
            callArgs[k] = agg.columns[k] < 0 ? agg.constants[k]
                                             : static_cast<const Vector&>(*ordered[agg.columns[k]])
                                                   .getSubVector(lo[r], hi[r] - lo[r]);
        std::vector<ConstantSP> call(callArgs);
        ConstantSP result = definition()->call(heap, call);
        if (!result || !result->isScalar())
            throw RuntimeException(std::string(function) + ": the aggregate " + f + " must give one value per window.");
        return result;
    };
    // The built-ins with a running form: a cost per window that does not grow with its rows.
    {
        std::vector<ConstantSP> columns;
        for (size_t k = 0; k < agg.columns.size(); ++k)
            columns.push_back(agg.columns[k] < 0 ? agg.constants[k] : ordered[agg.columns[k]]);
        if (ConstantSP out = ranges::aggregate(f, columns, lo, hi, callOn)) return out;
    }
    // Any other function: one call per non-empty window.
    definition();
    std::vector<ConstantSP> results(static_cast<size_t>(nl));
    DATA_TYPE type = DT_VOID;
    int extra = 0;  // a decimal's scale
    const BlockChecks checks;
    for (INDEX r = 0; r < nl; ++r) {
        if (r % INTERRUPT_BLOCK == 0) checks.check();
        if (hi[r] <= lo[r]) continue;
        results[r] = callOn(r);
        if (type == DT_VOID) {
            type = results[r]->getType();
            extra = results[r]->getExtraParamForType();
        }
    }
    if (type == DT_VOID) type = DT_DOUBLE;
    VectorSP out = Util::createVector(type, 0, nl, true, extra);
    const ConstantSP null = Util::createNullConstant(type, extra);
    for (INDEX r = 0; r < nl; ++r) {
        if (!out->append(results[r] ? results[r] : null))
            throw RuntimeException(std::string(function) + ": the aggregate " + f + " gives values of different types.");
    }
    return out;
}

template <class T>
T windowBound(const ConstantSP& window, INDEX k, int scale) {
    if constexpr (std::is_same<T, long long>::value) {
        return window->getLong(k);
    } else if constexpr (std::is_same<T, int128>::value) {
        int128 raw = 0;
        deckeys::exactAt(*window->get(k), scale, raw);  // decimalWindowScale found its exact form
        return raw;
    } else {
        return window->getDouble(k);
    }
}

// t + w, held at the ends of int128 for decimal times rather than wrapping
// (no time lies beyond them).
template <class T>
T shifted(T t, T w) {
    if constexpr (std::is_same<T, int128>::value) {
        int128 r;
        if (!__builtin_add_overflow(t, w, &r) && r != NULL_INT128_DECIMAL) return r;
        return w > 0 ? ~NULL_INT128_DECIMAL : NULL_INT128_DECIMAL + 1;
    } else {
        return t + w;
    }
}

// wj / pwj(leftTable, rightTable, window, aggs, matchingCols, [rightMatchingCols]):
// for each left row of time t, the aggregates over the right rows of its
// leading keys whose time lies in [t + window[0], t + window[1]]; pwj also
// takes the last right row at or before the window's start (the prevailing
// value) when none lies exactly there.
template <class T>
void windows(const JoinInput& in, const ConstantSP& window, bool prevailing, std::vector<INDEX>& lo,
             std::vector<INDEX>& hi, std::vector<INDEX>& order, int scale = -1) {
    TimeLine<T> line = timeLine<T>(in, scale);
    const T w0 = windowBound<T>(window, 0, scale), w1 = windowBound<T>(window, 1, scale);
    const INDEX nl = in.left->rows();
    lo.assign(static_cast<size_t>(nl), 0);
    hi.assign(static_cast<size_t>(nl), 0);
    std::vector<INDEX> hintLo(line.offsets.begin(), line.offsets.end() - 1), hintHi = hintLo;
    const T null = nullTime<T>();
    for (INDEX r = 0; r < nl; ++r) {
        if (r % INTERRUPT_BLOCK == 0) checkInterrupt();
        const INDEX g = line.leftCodes[r];
        const T t = line.leftTimes[r];
        if (g < 0 || t == null) continue;
        const INDEX b = line.offsets[g], e = line.offsets[g + 1];
        const T start = shifted(t, w0), end = shifted(t, w1);
        INDEX l;
        l = lowerBound(line.times.data(), b, e, hintLo[g], start);
        hintLo[g] = l;
        // The prevailing value: the last row before the start, unless a row lies at it.
        if (prevailing && l > b && (l == e || line.times[l] != start)) --l;
        const INDEX h = upperBound(line.times.data(), b, e, hintHi[g], end);
        hintHi[g] = h;
        lo[r] = l;
        hi[r] = std::max(l, h);
    }
    order.swap(line.rows);
}

ConstantSP windowJoin(Heap* heap, std::vector<ConstantSP>& args, const char* function, bool prevailing) {
    std::vector<ConstantSP> joinArgs{args[0], args[1], args[4]};
    if (args.size() > 5) joinArgs.push_back(args[5]);
    const JoinInput in = joinInput(joinArgs, function, 2, false);
    checkTimeKeys(in);
    ConstantSP window = args[2];
    if (window && (window->isPair() || window->isVector()) && window->size() == 2 && window->getType() == DT_DURATION) {
        // Durations (-1m:0m) become offsets in the unit of the times.
        const DATA_TYPE timeType = in.leftKeyColumns.back()->getType();
        VectorSP offsets = Util::createVector(DT_LONG, 2);
        for (INDEX i = 0; i < 2; ++i) offsets->setLong(i, timewindow::durationInUnit(window->get(i), timeType, function, false));
        window = offsets;
    }
    if (!window || !(window->isPair() || window->isVector()) || window->size() != 2 || !numeric(*window) ||
        window->isNull(0) || window->isNull(1) || window->getDouble(0) > window->getDouble(1))
        throw RuntimeException(std::string(function) +
                               ": the window must be a pair of numbers a:b with a <= b, offsets from each left row's time.");
    const std::vector<WindowAggregate> aggs = windowAggregates(args[3], *in.right, function);
    const TimeKind kind = timeKind(*in.leftKeyColumns.back(), *in.rightKeyColumns.back(), function);
    if (kind == TimeKind::LONG && window->getCategory() != INTEGRAL)
        throw RuntimeException(std::string(function) + ": the window of integral or temporal times must be integers.");
    std::vector<INDEX> lo, hi, order;
    if (kind == TimeKind::LONG) windows<long long>(in, window, prevailing, lo, hi, order);
    else if (kind == TimeKind::DECIMAL)
        windows<int128>(in, window, prevailing, lo, hi, order,
                        decimalWindowScale(*in.leftKeyColumns.back(), *in.rightKeyColumns.back(), window, function));
    else windows<double>(in, window, prevailing, lo, hi, order);
    // The right columns the aggregates read, in group order.
    std::vector<ConstantSP> ordered(static_cast<size_t>(in.right->columns()));
    std::vector<std::string> names;
    std::vector<ConstantSP> columns;
    for (INDEX c = 0; c < in.left->columns(); ++c) {
        names.push_back(in.left->getColumnName(c));
        columns.push_back(in.left->getColumn(c)->getValue());  // a copy: the result shares nothing
    }
    for (const WindowAggregate& agg : aggs) {
        for (INDEX c : agg.columns)
            if (c >= 0 && !ordered[c]) ordered[c] = gatherRows(in.right->getColumn(c), order);
        if (in.left->getColumnIndex(agg.name) >= 0 || std::find(names.begin(), names.end(), agg.name) != names.end())
            throw RuntimeException(std::string(function) + ": the result column " + agg.name + " is named twice.");
        names.push_back(agg.name);
        columns.push_back(aggregateWindows(heap, agg, ordered, lo, hi, function));
    }
    return Util::createTable(names, columns);
}

ConstantSP wjBody(Heap* heap, std::vector<ConstantSP>& args) { return windowJoin(heap, args, "wj", false); }
ConstantSP pwjBody(Heap* heap, std::vector<ConstantSP>& args) { return windowJoin(heap, args, "pwj", true); }

const bool registeredJoinsAsof = [] {
    const BuiltinEntry entries[] = {
        {"aj", &ajBody, 3, 4},      // as-of join, as pandas `merge_asof(direction="backward", by=..., on=...)`
        {"asof", &asofBody, 2, 2},  // as numpy `searchsorted(x, y, side="right") - 1`
        {"wj", &wjBody, 5, 6},      // window join: aggregates of the right rows in [t + a, t + b], as kdb+ `wj1`
        {"pwj", &pwjBody, 5, 6},    // window join with the value prevailing at t + a, as kdb+ `wj`
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
