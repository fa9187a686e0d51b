// The zig zag indicator: the turning points of a price series whose moves
// reach a minimum change, joined by straight lines (as R's TTR `ZigZag`).
#include <algorithm>
#include <cmath>
#include <vector>

#include "lib/script_lib.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

const char* const FN = "zigzag";

bool flagArgument(const std::vector<ConstantSP>& args, size_t i, bool fallback, const char* what) {
    if (args.size() <= i || !args[i] || (args[i]->isScalar() && args[i]->getType() == DT_VOID)) return fallback;
    const ConstantSP& v = args[i];
    if (!v->isScalar() || v->getType() != DT_BOOL || v->isNull())
        throw RuntimeException(std::string(FN) + ": " + what + " must be a boolean.");
    return v->getBool();
}

// The high and low series: one vector for both, or two columns (a matrix or
// a tuple of two vectors) of highs then lows.
void readSeries(const ConstantSP& hl, std::vector<double>& high, std::vector<double>& low) {
    auto read = [](const ConstantSP& v, std::vector<double>& out) {
        Doubles d(v, FN, "HL");
        out.assign(d.data(), d.data() + d.size());
    };
    if (hl && hl->isMatrix()) {
        const Vector& m = static_cast<const Vector&>(*hl);
        if (m.columns() != 2) throw RuntimeException(std::string(FN) + ": a matrix HL must have two columns, high and low.");
        read(m.getColumn(0), high);
        read(m.getColumn(1), low);
        return;
    }
    if (hl && hl->isTuple()) {
        if (hl->size() != 2 || !hl->get(0)->isVector() || !hl->get(1)->isVector() ||
            hl->get(0)->size() != hl->get(1)->size())
            throw RuntimeException(std::string(FN) + ": a tuple HL must hold two vectors of one length, high and low.");
        read(hl->get(0), high);
        read(hl->get(1), low);
        return;
    }
    if (!hl || !hl->isVector()) throw RuntimeException(std::string(FN) + ": HL must be a numeric vector, a two-column matrix or a tuple of two vectors.");
    read(hl, high);
    low = high;
}

// zigzag(HL, [change=10], [percent=true], [retrace=false], [lastExtreme=true]).
// A move counts once it reaches `change` (percent of the last turning point,
// or price units); with `retrace`, once it gives back `change` of the move
// before it. Ties of an extreme take the last (or first) row. The turning
// points keep their price, the rows between them are interpolated linearly,
// and the rows before the first and after the last turning point are null.
// Leading null rows are skipped; a null after them is refused.
ConstantSP zigzagBody(Heap*, std::vector<ConstantSP>& args) {
    std::vector<double> high, low;
    readSeries(args[0], high, low);
    double change = 10;
    if (args.size() > 1 && args[1] && !(args[1]->isScalar() && args[1]->getType() == DT_VOID)) {
        const ConstantSP& c = args[1];
        if (!c->isScalar() || !isNumeric(*c) || c->isNull() || !(c->getDouble() > 0) || !std::isfinite(c->getDouble()))
            throw RuntimeException(std::string(FN) + ": change must be a positive number.");
        change = c->getDouble();
    }
    const bool percent = flagArgument(args, 2, true, "percent");
    const bool retrace = flagArgument(args, 3, false, "retrace");
    const bool lastExtreme = flagArgument(args, 4, true, "lastExtreme");
    if (percent) change /= 100.0;

    const INDEX n = static_cast<INDEX>(high.size());
    double* out;
    VectorSP result = doubleVector(n, out);
    for (INDEX i = 0; i < n; ++i) out[i] = NULL_DOUBLE;
    INDEX start = 0;
    while (start < n && (high[start] == NULL_DOUBLE || low[start] == NULL_DOUBLE)) ++start;
    for (INDEX i = start; i < n; ++i) {
        if (high[i] == NULL_DOUBLE || low[i] == NULL_DOUBLE)
            throw RuntimeException(std::string(FN) + ": HL must not hold nulls after its first value.");
    }
    if (n - start < 2) return result;

    // The last confirmed turning point (ref) and the extreme of the move since (pivot).
    double refPrice = (high[start] + low[start]) / 2, pivotPrice = (high[start + 1] + low[start + 1]) / 2;
    INDEX refAt = start, pivotAt = start + 1;
    int trend = 0;  // 1 up, -1 down, 0 not known yet
    std::vector<INDEX> turns;
    for (INDEX i = start + 1; i < n; ++i) {
        double lowest = percent ? pivotPrice * (1.0 - change) : pivotPrice - change;
        double highest = percent ? pivotPrice * (1.0 + change) : pivotPrice + change;
        const double top = std::max(pivotPrice, high[i]);
        const double bottom = std::min(pivotPrice, low[i]);
        if (trend == 0) {
            if (retrace) {
                trend = pivotPrice >= refPrice ? 1 : -1;
            } else {
                if (bottom <= lowest) trend = -1;
                if (top >= highest) trend = 1;
            }
        }
        if (trend == -1) {
            if (low[i] == bottom && (lastExtreme || low[i] != low[i - 1])) {
                pivotPrice = low[i];
                pivotAt = i;
            }
            if (retrace) highest = pivotPrice + (refPrice - pivotPrice) * change;
            if (high[i] >= highest) {
                out[refAt] = refPrice;
                turns.push_back(refAt);
                refPrice = pivotPrice;
                refAt = pivotAt;
                pivotPrice = high[i];
                pivotAt = i;
                trend = 1;
                continue;
            }
        }
        if (trend == 1) {
            if (high[i] == top && (lastExtreme || high[i] != high[i - 1])) {
                pivotPrice = high[i];
                pivotAt = i;
            }
            if (retrace) lowest = pivotPrice - (pivotPrice - refPrice) * change;
            if (low[i] <= lowest) {
                out[refAt] = refPrice;
                turns.push_back(refAt);
                refPrice = pivotPrice;
                refAt = pivotAt;
                pivotPrice = low[i];
                pivotAt = i;
                trend = -1;
            }
        }
    }
    // The last two points: the last turn and the extreme of the move after it.
    out[refAt] = refPrice;
    turns.push_back(refAt);
    if (pivotAt != refAt) {
        out[pivotAt] = pivotPrice;
        turns.push_back(pivotAt);
    }
    for (size_t k = 1; k < turns.size(); ++k) {
        const INDEX a = turns[k - 1], b = turns[k];
        if (b <= a + 1) continue;
        const double step = (out[b] - out[a]) / static_cast<double>(b - a);
        for (INDEX i = a + 1; i < b; ++i) out[i] = out[a] + step * static_cast<double>(i - a);
    }
    return result;
}

const bool registeredIndicatorsZigzag = [] {
    const BuiltinEntry entries[] = {
        {"zigzag", &zigzagBody, 1, 5},  // as R TTR `ZigZag(HL, change, percent, retrace, lastExtreme)`
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
