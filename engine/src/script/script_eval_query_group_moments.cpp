// Evaluator of the script language: std, var, stdp, varp, wavg and wsum of a
// group by query's columns for all groups at once, in loops over the rows
// into per-group sums, computed as the built-ins compute them over each
// group's rows: every sum taken in row order within its group, so each
// group's value is the one the built-in gives for the group's rows.
#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "krv/interrupt.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/weighted_mean.h"
#include "script/script_eval.h"
#include "script/script_eval_query_group_pass.h"

namespace krv {
namespace script {
namespace {

constexpr INDEX MOMENT_BLOCK = 1024;

// Calls f(row, code, x, [w]) for every row, the values read as doubles
// (the null as NULL_DOUBLE), a block at a time with the run's interrupt
// checked between blocks.
template <class F>
void forRows(const GroupedRows& grouped, const Vector& x, const Vector* w, INDEX rows, F&& f) {
    INDEX codes[MOMENT_BLOCK];
    double xs[MOMENT_BLOCK], ws[MOMENT_BLOCK];
    const BlockChecks checks;
    checks.eachRun(rows, MOMENT_BLOCK, [&](INDEX start, int len) {
        const INDEX* c = grouped.codes(start, len, codes);
        const double* px = x.getDoubleConst(start, len, xs);
        const double* pw = w ? w->getDoubleConst(start, len, ws) : nullptr;
        for (int i = 0; i < len; ++i) f(c[i], px[i], pw ? pw[i] : 0.0);
    });
}

VectorSP doublesOfGroups(const GroupedRows& grouped, const std::vector<double>& byCode) {
    const INDEX groups = grouped.groupCount;
    VectorSP out = Util::createVector(DT_DOUBLE, groups);
    auto* p = static_cast<double*>(out->getDataArray());
    bool nulls = false;
    for (INDEX g = 0; g < groups; ++g) {
        p[g] = byCode[static_cast<size_t>(grouped.accumulatorOf(g))];
        nulls |= p[g] == NULL_DOUBLE;
    }
    out->setNullFlag(nulls);
    return out;
}

// The sample or population variance (or its root) of each group: the mean
// of its non-null values from their sum in row order, then the sum of the
// squared deviations from it in row order. Empty (left to the built-in)
// when a group's sums leave the doubles, which the built-in takes another way.
ConstantSP variances(const GroupedRows& grouped, const Vector& x, INDEX rows, bool sample, bool root) {
    const size_t space = static_cast<size_t>(grouped.codeSpace());
    std::vector<double> sum(space, 0.0);
    std::vector<INDEX> n(space, 0);
    forRows(grouped, x, nullptr, rows, [&](INDEX c, double v, double) {
        if (v == NULL_DOUBLE) return;
        sum[static_cast<size_t>(c)] += v;
        ++n[static_cast<size_t>(c)];
    });
    std::vector<double>& mean = sum;
    for (size_t c = 0; c < space; ++c) {
        if (n[c] == 0) continue;
        mean[c] = sum[c] / n[c];
        if (!(std::fabs(mean[c]) <= DBL_MAX)) return {};
    }
    std::vector<double> s2(space, 0.0);
    forRows(grouped, x, nullptr, rows, [&](INDEX c, double v, double) {
        if (v == NULL_DOUBLE) return;
        const double d = v - mean[static_cast<size_t>(c)];
        s2[static_cast<size_t>(c)] += d * d;
    });
    const INDEX need = sample ? 2 : 1;
    for (size_t c = 0; c < space; ++c) {
        if (n[c] < need) {
            s2[c] = NULL_DOUBLE;
            continue;
        }
        const double var = s2[c] / (sample ? n[c] - 1 : n[c]);
        if (!(var <= DBL_MAX)) return {};
        s2[c] = root ? std::sqrt(var) : var;
    }
    return doublesOfGroups(grouped, s2);
}

// wavg (lib/weighted_mean.h, pairs in row order) or wsum (the plain sum of
// the products in row order) of each group's pairs where both are present.
ConstantSP weighted(const GroupedRows& grouped, const Vector& x, const Vector& w, INDEX rows, bool average) {
    const size_t space = static_cast<size_t>(grouped.codeSpace());
    std::vector<double> out(space, NULL_DOUBLE);
    if (average) {
        std::vector<lib::WeightedMean> means(space);
        forRows(grouped, x, &w, rows, [&](INDEX c, double v, double wt) {
            if (v != NULL_DOUBLE && wt != NULL_DOUBLE) means[static_cast<size_t>(c)].add(v, wt);
        });
        for (size_t c = 0; c < space; ++c) {
            const double r = means[c].mean();
            out[c] = std::isfinite(r) ? r : NULL_DOUBLE;
        }
        return doublesOfGroups(grouped, out);
    }
    std::vector<char> any(space, 0);
    std::vector<double> sum(space, 0.0);
    forRows(grouped, x, &w, rows, [&](INDEX c, double v, double wt) {
        if (v == NULL_DOUBLE || wt == NULL_DOUBLE) return;
        sum[static_cast<size_t>(c)] += v * wt;
        any[static_cast<size_t>(c)] = 1;
    });
    for (size_t c = 0; c < space; ++c) out[c] = any[c] ? sum[c] : NULL_DOUBLE;
    return doublesOfGroups(grouped, out);
}

bool readsAsDoubles(const ConstantSP& v, INDEX rows) {
    if (!v || v->isScalar() || !v->isVector() || v->size() != rows) return false;
    const DATA_CATEGORY cat = v->getCategory();
    return (cat == INTEGRAL || cat == FLOATING) && !static_cast<const Vector*>(v.get())->isArrayVector();
}

}  // namespace

ConstantSP groupMoments(const std::string& name, const ConstantSP& x, const ConstantSP& w,
                        const GroupedRows& grouped, INDEX rows) {
    if (grouped.pending() || !readsAsDoubles(x, rows)) return {};
    const Vector& vx = *static_cast<const Vector*>(x.get());
    if (name == "wavg" || name == "wsum") {
        if (!readsAsDoubles(w, rows)) return {};
        return weighted(grouped, vx, *static_cast<const Vector*>(w.get()), rows, name == "wavg");
    }
    if (w) return {};
    if (name == "std") return variances(grouped, vx, rows, true, true);
    if (name == "var") return variances(grouped, vx, rows, true, false);
    if (name == "stdp") return variances(grouped, vx, rows, false, true);
    if (name == "varp") return variances(grouped, vx, rows, false, false);
    return {};
}

}  // namespace script
}  // namespace krv
