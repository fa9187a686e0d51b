// Gap filling of a group by on interval(time, duration, fill): after the
// groups are aggregated (one row per bin that holds rows, in key order),
// every bin missing between two rows of the same values of the other keys
// gets a row: the other keys copied, the bin's start as the interval key,
// and the other columns filled by `fill`: "prev" (the row before), "post"
// (the row after), "linear" (DOUBLE and FLOAT columns interpolated along
// the bins; other columns null), "null", or a value (null where a column
// cannot hold it).
#include "script/script_eval_query_interval.h"

#include <vector>

#include "krv/builtin_registry.h"
#include "krv/util.h"
#include "vector/label_keys.h"

namespace krv {
namespace script {
namespace {

bool isIntervalCall(const Node& n) {
    return n.kind == NodeKind::Call && !n.kids.empty() && n.kids[0] && n.kids[0]->kind == NodeKind::Var &&
           n.kids[0]->name == "interval";
}

// The bin length in raw units: a bin start minus the start of the bin before it.
long long stepOf(const ConstantSP& keys, const ConstantSP& duration) {
    const long long first = keys->getLong(0);
    ConstantSP before = Util::createConstant(keys->getType());
    before->setLong(first - 1);
    std::vector<ConstantSP> args{before, duration};
    ConstantSP start = BuiltinRegistry::find("bar")->call(nullptr, args);
    return first - start->getLong();
}

// The row of each result row (-1: an added bin) and, for added rows, the
// rows before and after and the added bin's raw start.
struct Rows {
    std::vector<INDEX> source, before, after;
    std::vector<long long> bins;
    std::vector<double> fraction;
};

}  // namespace

void fillIntervalBins(QueryRun& run, const std::function<ConstantSP(const Node&)>& evaluate) {
    const QueryDecl& q = run.q;
    if (q.contextBy || q.groupBy.empty()) return;
    size_t at = q.groupBy.size();
    for (size_t k = 0; k < q.groupBy.size(); ++k)
        if (isIntervalCall(*q.groupBy[k])) at = k;
    if (at == q.groupBy.size()) return;
    const Node& call = *q.groupBy[at];
    if (at + 1 != q.groupBy.size()) fail(call, "interval must be the last key of group by");
    if (call.kids.size() != 4 || !call.kids[2] || !call.kids[3]) return;  // the call itself reports its arguments
    const ConstantSP duration = evaluate(*call.kids[2]);
    const ConstantSP fill = evaluate(*call.kids[3]);
    const INDEX n = run.rows;
    if (n < 2 || run.columns.size() < q.groupBy.size()) return;
    ConstantSP keys = run.columns[at];
    if (keys->getCategory() != TEMPORAL && keys->getCategory() != INTEGRAL) return;
    ConstantSP durationValue = duration;
    if (durationValue->isScalar() && durationValue->getCategory() == LITERAL) {
        std::vector<ConstantSP> text{durationValue};
        durationValue = BuiltinRegistry::find("duration")->call(nullptr, text);
    }
    std::vector<long long> raw(static_cast<size_t>(n));
    static_cast<const Vector&>(*keys).getLong(0, n, raw.data());
    INDEX firstValid = 0;
    while (firstValid < n && raw[static_cast<size_t>(firstValid)] == NULL_LONG) ++firstValid;
    if (firstValid >= n) return;
    ConstantSP probe = static_cast<const Vector&>(*keys).getSubVector(firstValid, 1);
    const long long step = stepOf(probe, durationValue);
    if (step <= 0) return;
    // Rows of one group of the other keys are next to each other (groups are in key order).
    std::vector<labels::Keys> others;
    for (size_t k = 0; k < at; ++k) others.push_back(labels::readKeys(run.columns[k], "interval", "group keys"));
    auto sameGroup = [&](INDEX i, INDEX j) {
        for (const labels::Keys& o : others) {
            const bool same = labels::visit(o, [&](const auto* v) { return !(v[i] < v[j]) && !(v[j] < v[i]); });
            if (!same) return false;
        }
        return true;
    };
    Rows rows;
    long long added = 0;
    for (INDEX i = 0; i < n; ++i) {
        if (i > 0 && sameGroup(i - 1, i)) {
            const long long from = raw[static_cast<size_t>(i - 1)], to = raw[static_cast<size_t>(i)];
            if (from != NULL_LONG && to != NULL_LONG && to - from > step) {
                const long long gaps = (to - from) / step - ((to - from) % step == 0 ? 1 : 0);
                added += gaps;
                if (added + n > 2147483647LL) fail(call, "interval: too many bins to fill");
                for (long long g = 1; g <= gaps; ++g) {
                    rows.source.push_back(-1);
                    rows.before.push_back(i - 1);
                    rows.after.push_back(i);
                    rows.bins.push_back(from + g * step);
                    rows.fraction.push_back(static_cast<double>(g * step) / static_cast<double>(to - from));
                }
            }
        }
        rows.source.push_back(i);
        rows.before.push_back(i);
        rows.after.push_back(i);
        rows.bins.push_back(raw[static_cast<size_t>(i)]);
        rows.fraction.push_back(0);
    }
    if (added == 0) return;
    const INDEX total = static_cast<INDEX>(rows.source.size());
    std::string mode = fill->getCategory() == LITERAL ? fill->getString() : "value";
    for (size_t c = 0; c < run.columns.size(); ++c) {
        ConstantSP& column = run.columns[c];
        if (c == at) {
            VectorSP bins = Util::createVector(keys->getType(), total);
            for (INDEX i = 0; i < total; ++i) bins->setLong(i, rows.bins[static_cast<size_t>(i)]);
            bins->setNullFlag(true);
            column = bins;
            continue;
        }
        if (c < at || mode == "prev") {
            column = labels::gather(column, rows.before);
        } else if (mode == "post") {
            column = labels::gather(column, rows.after);
        } else {
            ConstantSP filled = labels::gather(column, rows.source);
            auto* v = static_cast<Vector*>(filled.get());
            if (mode == "linear" && column->getCategory() == FLOATING) {
                const Vector& src = static_cast<const Vector&>(*column);
                for (INDEX i = 0; i < total; ++i) {
                    if (rows.source[static_cast<size_t>(i)] >= 0) continue;
                    const double a = src.getDouble(rows.before[static_cast<size_t>(i)]);
                    const double b = src.getDouble(rows.after[static_cast<size_t>(i)]);
                    if (src.isNull(rows.before[static_cast<size_t>(i)]) || src.isNull(rows.after[static_cast<size_t>(i)])) continue;
                    v->setDouble(i, a + (b - a) * rows.fraction[static_cast<size_t>(i)]);
                }
            } else if (mode == "value") {
                for (INDEX i = 0; i < total; ++i)
                    if (rows.source[static_cast<size_t>(i)] < 0 && !v->set(i, fill)) v->setNull(i);
            }
            column = filled;
        }
    }
    run.rows = total;
}

}  // namespace script
}  // namespace krv
