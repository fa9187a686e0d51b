// Built-ins that change the rows of indexed series and matrices over time:
// asFreq (pandas' asfreq: the values at a regular sequence of times) and
// resample (pandas' resample(rule).agg(func): one aggregate per time bin),
// and panel (pandas' pivot_table: a matrix labelled by the distinct row and
// column values).
//
// Rules are "<count><unit>": fixed lengths ns, us, ms, s, m/min, H/h, d/D,
// or the calendar periods W (weeks ending Sunday), B (business days),
// MS/ME (month begin and end; M is ME), QS/QE (Q), YS/YE (Y).
#include <algorithm>

#include "krv/builtin_registry.h"
#include "krv/function_def.h"
#include "krv/interrupt.h"
#include "lib/calendar_math.h"
#include "lib/join_keys.h"
#include "lib/script_lib_grouping.h"
#include "lib/script_lib_indexed.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace indexed {
namespace {

using calendar::civilFromDays;
using calendar::daysFromCivil;
using calendar::daysInMonth;

struct Rule {
    std::string text;
    long long nanos = 0;  // fixed rules
    std::string period;   // calendar rules: W, B, MS, ME, QS, QE, YS, YE
    long long count = 1;
};

Rule parseRule(const ConstantSP& v, const char* function) {
    if (!v || !v->isScalar() || !(v->getCategory() == LITERAL || v->getType() == DT_DURATION) || v->isNull())
        throw RuntimeException(std::string(function) + ": the rule must be a text such as \"5min\" or \"ME\".");
    Rule r;
    r.text = v->getString();
    size_t i = 0;
    long long count = 0;
    while (i < r.text.size() && r.text[i] >= '0' && r.text[i] <= '9' && count < 1000000000)
        count = count * 10 + (r.text[i++] - '0');
    if (i == 0) count = 1;
    if (count <= 0) throw RuntimeException(std::string(function) + ": the rule's count must be positive.");
    r.count = count;
    const std::string unit = r.text.substr(i);
    static const std::pair<const char*, long long> FIXED[] = {
        {"ns", 1}, {"us", 1000}, {"ms", 1000000}, {"s", calendar::NANOS_PER_SECOND},
        {"m", 60 * calendar::NANOS_PER_SECOND}, {"min", 60 * calendar::NANOS_PER_SECOND},
        {"H", 3600 * calendar::NANOS_PER_SECOND}, {"h", 3600 * calendar::NANOS_PER_SECOND}, {"d", NANOS_PER_DAY},
        {"D", NANOS_PER_DAY}};
    for (const auto& f : FIXED)
        if (unit == f.first) {
            r.nanos = count * f.second;
            return r;
        }
    static const std::pair<const char*, const char*> PERIODS[] = {
        {"W", "W"}, {"w", "W"}, {"B", "B"}, {"MS", "MS"}, {"ME", "ME"}, {"M", "ME"}, {"QS", "QS"},
        {"QE", "QE"}, {"Q", "QE"}, {"YS", "YS"}, {"YE", "YE"}, {"Y", "YE"}, {"y", "YE"}};
    for (const auto& p : PERIODS)
        if (unit == p.first) {
            r.period = p.second;
            return r;
        }
    throw RuntimeException(std::string(function) + ": unknown rule \"" + r.text + "\".");
}

// The times of an indexed series or matrix: its row labels, temporal.
const Vector& timedArgument(const ConstantSP& x, const char* function, DATA_TYPE& type) {
    const Vector& v = labelledArgument(x, function);
    type = v.getRowLabel()->getType();
    if (Util::getCategory(type) != TEMPORAL || type == DT_MONTH)
        throw RuntimeException(std::string(function) + ": the row labels of X must be times or dates.");
    return v;
}

std::vector<long long> rawTimes(const ConstantSP& label) {
    std::vector<long long> t(static_cast<size_t>(label->size()));
    if (!t.empty()) static_cast<const Vector*>(label.get())->getLong(0, label->size(), t.data());
    return t;
}

VectorSP timesVector(DATA_TYPE type, const std::vector<long long>& raw) {
    VectorSP v = Util::createVector(type, 0, static_cast<INDEX>(raw.size()));
    if (Util::getRawType(type) == DT_INT) {
        std::vector<int> narrow(raw.begin(), raw.end());
        v->appendInt(narrow.data(), static_cast<int>(narrow.size()));
    } else {
        v->appendLong(raw.data(), static_cast<int>(raw.size()));
    }
    return v;
}

// Raw units of a temporal type in one step of a fixed rule.
long long stepOf(const Rule& r, DATA_TYPE type, const char* function) {
    const long long unit = type == DT_DATE ? NANOS_PER_DAY : calendar::nanosPerUnit(type);
    if (r.nanos % unit != 0) throw RuntimeException(std::string(function) + ": the rule is finer than the labels' unit.");
    return r.nanos / unit;
}

// The rows of `matrix` at `rows` (-1: null rows), labelled by `times`.
ConstantSP rowsAt(const ConstantSP& x, const std::vector<INDEX>& rows, const ConstantSP& times, const char* function) {
    const Vector& v = static_cast<const Vector&>(*x);
    std::vector<ConstantSP> columns;
    const INDEX r = v.rows(), n = static_cast<INDEX>(rows.size());
    std::vector<INDEX> cells(static_cast<size_t>(n));
    const BlockChecks checks;  // a column of many rows at a time
    for (INDEX c = 0; c < v.columns(); ++c) {
        checks.check();
        for (INDEX i = 0; i < n; ++i) {
            const INDEX row = rows[static_cast<size_t>(i)];
            cells[static_cast<size_t>(i)] = row < 0 ? -1 : c * r + row;
        }
        columns.push_back(labels::gather(x, cells));
    }
    return labelledMatrix(columns, n, times, v.getColumnLabel(), function);
}

// The last day of the calendar period starting on `days` (for period ends).
long long periodEnd(const std::string& period, long long days) {
    if (period == "W") return days + 6;
    long long y;
    int m, d;
    civilFromDays(days, y, m, d);
    if (period == "ME") return daysFromCivil(y, m, daysInMonth(y, m));
    if (period == "QE") return daysFromCivil(y, m + 2, daysInMonth(y, m + 2));
    return daysFromCivil(y, 12, 31);
}

// ---- asFreq ---------------------------------------------------------------------------------

// asFreq(X, rule, [method]): X at the times from its first to its last row
// label every `rule` (pandas `asfreq(rule, method)`): the row at an equal
// label, else nulls, or with method "ffill"/"pad" the last row before and
// "bfill"/"backfill" the first row after.
ConstantSP asFreqBody(Heap* heap, std::vector<ConstantSP>& args) {
    DATA_TYPE type;
    const Vector& x = timedArgument(args[0], "asFreq", type);
    parseRule(args[1], "asFreq");
    int method = 0;
    if (args.size() > 2 && args[2] && !args[2]->isNothing() && args[2]->getType() != DT_VOID) {
        const std::string m = args[2]->isScalar() && args[2]->getCategory() == LITERAL ? args[2]->getString() : "";
        if (m == "ffill" || m == "pad") method = 1;
        else if (m == "bfill" || m == "backfill") method = 2;
        else throw RuntimeException("asFreq: method must be \"ffill\", \"pad\", \"bfill\" or \"backfill\".");
    }
    const ConstantSP label = x.getRowLabel();
    const labels::Keys keys = labels::readKeys(label, "asFreq", "row labels");
    const long long* have = keys.longData;
    const size_t n = static_cast<size_t>(keys.size);
    for (size_t i = 1; i < n; ++i)
        if (have[i] == have[i - 1]) throw RuntimeException("asFreq: the row labels of X hold duplicates.");
    if (n == 0) return rowsAt(args[0], {}, label->getValue(), "asFreq");
    std::vector<ConstantSP> seqArgs{label->get(0), label->get(label->size() - 1), args[1]};
    ConstantSP times = BuiltinRegistry::find("temporalSeq")->call(heap, seqArgs);
    const std::vector<long long> want = rawTimes(times);
    std::vector<INDEX> rows(want.size(), -1);
    size_t j = 0;
    // A fine rule over a long span asks for many more rows than X has.
    const BlockChecks checks;
    for (size_t i = 0; i < want.size(); ++i) {
        if (i % INTERRUPT_BLOCK == 0) checks.check();
        while (j < n && have[j] < want[i]) ++j;
        if (j < n && have[j] == want[i]) rows[i] = static_cast<INDEX>(j);
        else if (method == 1 && j > 0) rows[i] = static_cast<INDEX>(j - 1);
        else if (method == 2 && j < n) rows[i] = static_cast<INDEX>(j);
    }
    return rowsAt(args[0], rows, times, "asFreq");
}

// ---- resample -------------------------------------------------------------------------------

std::string textOption(const std::vector<ConstantSP>& args, size_t k, const char* function, const char* what,
                       const char* fallback) {
    if (args.size() <= k || !args[k] || args[k]->isNothing() || args[k]->getType() == DT_VOID) return fallback;
    if (!args[k]->isScalar() || args[k]->getCategory() != LITERAL)
        throw RuntimeException(std::string(function) + ": " + what + " must be a text.");
    return args[k]->getString();
}

FunctionDefSP aggregateArgument(const ConstantSP& f, const char* function) {
    if (f && f->isScalar() && f->getCategory() == LITERAL) {
        FunctionDefSP def = BuiltinRegistry::find(f->getString() == "mean" ? "avg" : f->getString());
        if (!def) throw RuntimeException(std::string(function) + ": unknown function \"" + f->getString() + "\".");
        return def;
    }
    auto* def = f && f->getType() == DT_FUNCTIONDEF && f->isScalar() ? dynamic_cast<FunctionDef*>(f.get()) : nullptr;
    if (!def) throw RuntimeException(std::string(function) + ": func must be a function.");
    return FunctionDefSP(def);
}

// One aggregate per group of each column of x (codes: each row's group).
std::vector<ConstantSP> aggregateColumns(Heap* heap, const FunctionDefSP& def, const ConstantSP& x,
                                         const std::vector<INDEX>& codes, INDEX groups) {
    const std::string fast = builtinAggregate(def);
    // The rows of each group, needed by first, last and the calls per group only.
    CodeRows members;
    if (fast.empty() || fast == "first" || fast == "last") members = rowsByCode(codes, groups);
    bool haveMembers = !members.offsets.empty();
    const INDEX cols = x->isMatrix() ? x->columns() : 1;
    std::vector<ConstantSP> out;
    for (INDEX c = 0; c < cols; ++c) {
        ConstantSP column = x->isMatrix() ? static_cast<const Vector*>(x.get())->getColumn(c) : x;
        ConstantSP values;
        if (!fast.empty()) values = fastAggregate(fast, column, codes, groups, members);
        if (!values) {
            if (!haveMembers) {
                members = rowsByCode(codes, groups);
                haveMembers = true;
            }
            FunctionArgs fargs;
            fargs.values = {column};
            fargs.perRow = {true};
            fargs.rows = column->size();
            values = collect(callPerGroup(heap, def, fargs, members, groups, true), def->getName().c_str());
        }
        out.push_back(values);
    }
    return out;
}

// resample(X, rule, func, [closed], [label], [origin]): func over the rows of
// each time bin of `rule`, as pandas `X.resample(rule, closed=, label=,
// origin=).agg(func)`: every bin from the first to the last row's, an
// empty bin giving null (count: 0). Fixed rules bin from `origin`
// ("start_day": midnight of the first day, "epoch", "start", or a time),
// bins closed on the left (or "right") and labelled by their left (or
// "right") edge; calendar rules take pandas' defaults (ME, QE, YE and W
// closed and labelled on the right, MS, QS, YS and B on the left).
ConstantSP resampleBody(Heap* heap, std::vector<ConstantSP>& args) {
    DATA_TYPE type;
    const Vector& x = timedArgument(args[0], "resample", type);
    const Rule rule = parseRule(args[1], "resample");
    const FunctionDefSP func = aggregateArgument(args[2], "resample");
    const std::string closed = textOption(args, 3, "resample", "closed", "");
    const std::string labelSide = textOption(args, 4, "resample", "label", "");
    for (const std::string* s : {&closed, &labelSide})
        if (!s->empty() && *s != "left" && *s != "right")
            throw RuntimeException("resample: closed and label must be \"left\" or \"right\".");
    const ConstantSP label = x.getRowLabel();
    const labels::Keys keys = labels::readKeys(label, "resample", "row labels");
    const long long* t = keys.longData;
    const INDEX n = keys.size;
    std::vector<INDEX> codes(static_cast<size_t>(n));
    ConstantSP times;
    if (n == 0) return rowsAt(args[0], {}, label->getValue(), "resample");
    if (rule.nanos > 0) {
        const long long step = stepOf(rule, type, "resample");
        long long origin = 0;
        const bool hasOrigin = args.size() > 5 && args[5] && !args[5]->isNothing() && args[5]->getType() != DT_VOID;
        if (hasOrigin && args[5]->isScalar() && args[5]->getCategory() == TEMPORAL) {
            if (args[5]->getType() != type) throw RuntimeException("resample: origin must have the row labels' type.");
            origin = args[5]->getLong();
        } else {
            const std::string o = textOption(args, 5, "resample", "origin", "start_day");
            const long long perDay = calendar::unitsPerDay(type);
            if (o == "start_day") origin = perDay > 0 ? floorDiv(t[0], perDay) * perDay : 0;
            else if (o == "start") origin = t[0];
            else if (o == "epoch") origin = 0;
            else throw RuntimeException("resample: origin must be \"start_day\", \"start\", \"epoch\" or a time.");
        }
        const bool right = closed == "right";
        const long long shift = labelSide == "right" ? 1 : 0;
        auto bin = [&](long long v) { return right ? -floorDiv(origin - v, step) - 1 : floorDiv(v - origin, step); };
        const long long first = bin(t[0]), last = bin(t[static_cast<size_t>(n - 1)]);
        if (last - first >= MAX_VECTOR_SIZE) throw RuntimeException("resample: too many bins.");
        const INDEX bins = static_cast<INDEX>(last - first + 1);
        for (INDEX i = 0; i < n; ++i) codes[static_cast<size_t>(i)] = static_cast<INDEX>(bin(t[static_cast<size_t>(i)]) - first);
        std::vector<long long> edges(static_cast<size_t>(bins));
        for (INDEX k = 0; k < bins; ++k) edges[static_cast<size_t>(k)] = origin + (first + k + shift) * step;
        times = timesVector(type, edges);
    } else {
        if (rule.count != 1) throw RuntimeException("resample: a calendar rule takes a count of 1.");
        if (!closed.empty() || !labelSide.empty())
            throw RuntimeException("resample: closed and label apply to fixed rules; calendar rules take pandas' defaults.");
        if (!calendar::hasDate(type)) throw RuntimeException("resample: a calendar rule needs dates.");
        std::vector<ConstantSP> binArgs{label, new String(rule.period)};
        const std::vector<long long> starts = rawTimes(BuiltinRegistry::find("transFreq")->call(heap, binArgs));
        const long long perDay = calendar::unitsPerDay(type);
        const bool ends = rule.period == "ME" || rule.period == "QE" || rule.period == "YE" || rule.period == "W";
        std::vector<long long> binLabel(static_cast<size_t>(n));
        for (INDEX i = 0; i < n; ++i) {
            const long long s = starts[static_cast<size_t>(i)];
            binLabel[static_cast<size_t>(i)] = ends ? periodEnd(rule.period, floorDiv(s, perDay)) * perDay : s;
        }
        VectorSP ends2 = timesVector(type, {binLabel.front(), binLabel.back()});
        std::vector<ConstantSP> seqArgs{ends2->get(0), ends2->get(1), new String(rule.period)};
        times = BuiltinRegistry::find("temporalSeq")->call(heap, seqArgs);
        const std::vector<long long> seq = rawTimes(times);
        size_t j = 0;
        for (INDEX i = 0; i < n; ++i) {
            while (j + 1 < seq.size() && seq[j] < binLabel[static_cast<size_t>(i)]) ++j;
            codes[static_cast<size_t>(i)] = static_cast<INDEX>(j);
        }
    }
    const INDEX bins = times->size();
    std::vector<ConstantSP> columns = aggregateColumns(heap, func, args[0], codes, bins);
    return labelledMatrix(columns, bins, times, x.getColumnLabel(), "resample");
}

// ---- panel ----------------------------------------------------------------------------------

// panel(row, col, metrics, [func=avg]): a matrix with a row per distinct
// `row` value and a column per distinct `col` value (both ascending), each
// cell func over the metrics of its rows, as pandas `pivot_table(values,
// index=row, columns=col, aggfunc=func)`; empty cells are null, rows with a
// null row or column value are left out.
ConstantSP panelBody(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP &row = args[0], &col = args[1], &metrics = args[2];
    for (const ConstantSP* v : {&row, &col, &metrics})
        if (!*v || !(*v)->isVector() || (*v)->isMatrix() || (*v)->getType() == DT_ANY)
            throw RuntimeException("panel: row, col and metrics must be vectors.");
    if (row->size() != col->size() || row->size() != metrics->size())
        throw RuntimeException("panel: row, col and metrics must have the same length.");
    const FunctionDefSP func = args.size() > 3 && args[3] && !args[3]->isNothing()
                                   ? aggregateArgument(args[3], "panel")
                                   : BuiltinRegistry::find("avg");
    const Grouping gr = groupingOf(row, "panel", "row", false);
    const Grouping gc = groupingOf(col, "panel", "col", false);
    const long long cells = static_cast<long long>(gr.count) * gc.count;
    if (cells > MAX_VECTOR_SIZE) throw RuntimeException("panel: the result is too large.");
    const INDEX n = row->size();
    std::vector<INDEX> codes(static_cast<size_t>(n));
    for (INDEX i = 0; i < n; ++i) {
        const INDEX r = gr.codes[static_cast<size_t>(i)], c = gc.codes[static_cast<size_t>(i)];
        codes[static_cast<size_t>(i)] = r < 0 || c < 0 ? -1 : c * gr.count + r;
    }
    std::vector<ConstantSP> flat = aggregateColumns(heap, func, metrics, codes, static_cast<INDEX>(cells));
    std::vector<ConstantSP> columns;
    for (INDEX c = 0; c < gc.count; ++c)
        columns.push_back(static_cast<const Vector*>(flat[0].get())->getSubVector(c * gr.count, gr.count));
    return labelledMatrix(columns, gr.count, labels::gather(row, gr.firstRow), labels::gather(col, gc.firstRow),
                          "panel");
}

const bool registeredIndexedResample = [] {
    static const BuiltinEntry entries[] = {
        {"asFreq", &asFreqBody, 2, 3},      // as pandas `Series.asfreq(rule, method)`
        {"resample", &resampleBody, 3, 6},  // as pandas `resample(rule, closed, label, origin).agg(func)`
        {"panel", &panelBody, 3, 4},        // as pandas `pivot_table(values, index, columns, aggfunc)`
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace indexed
}  // namespace lib
}  // namespace krv
