// Row-wise sums and extremes of decimals (rowSum, rowMax, rowMin): exact,
// over the values' unscaled units. The result has the type and scale `+`
// gives the columns: the widest decimal type among them and the largest
// scale (integer and boolean columns count as scale 0); a row's sum that
// the type cannot hold is the decimal overflow error.
#include <algorithm>
#include <vector>

#include "lib/decimal_folds.h"
#include "lib/script_lib_row.h"

namespace krv {
namespace lib {
namespace row {
namespace {

// The decimal type of a result: widest type, largest scale.
struct DecimalResult {
    DATA_TYPE type = DT_VOID;
    int scale = 0;
    bool exact = true;  // no floating column
    void take(DATA_TYPE t, int s) {
        if (isArrayType(t)) t = static_cast<DATA_TYPE>(t - ARRAY_TYPE_BASE);
        const DATA_CATEGORY c = typeCategory(t);
        if (c == FLOATING) exact = false;
        if (c != DENARY) return;
        if (type == DT_VOID || typeWidth(t) > typeWidth(type)) type = t;
        scale = std::max(scale, s);
    }
};

template <class U>
struct SumUnits {
    dec::Total total;
    bool any = false;
    DATA_TYPE type;
    int scale;
    void add(int128 v, INDEX) {
        if (v != NULL_INT128_DECIMAL) {
            total.add(v);
            any = true;
        }
    }
    U result() const { return any ? total.value<U>(type, scale) : nullOf<U>(); }
};

template <class U, bool WantMax>
struct ExtremeUnits {
    int128 best = 0;
    bool any = false;
    DATA_TYPE type;
    int scale;
    void add(int128 v, INDEX) {
        if (v != NULL_INT128_DECIMAL && (!any || (WantMax ? v > best : v < best))) {
            best = v;
            any = true;
        }
    }
    // The kept value may not fit the result's scale (read saturated, see Rows).
    U result() const {
        if (!any) return nullOf<U>();
        if (!fitsUnit<U>(best) || best == SATURATED_UNITS || best == -SATURATED_UNITS)
            decimal_util::throwOverflow(type, scale);
        return static_cast<U>(best);
    }
};

}  // namespace

bool decimalRows(const std::vector<ConstantSP>& args, DATA_TYPE& type, int& scale) {
    DecimalResult r;
    auto column = [&](const ConstantSP& v) {
        if (v && v->getType() != DT_VOID) r.take(v->getType(), v->getExtraParamForType());
    };
    for (const ConstantSP& v : args) {
        if (v && v->isTable()) {
            const Table& t = static_cast<const Table&>(*v);
            for (INDEX c = 0; c < t.columns(); ++c) {
                ConstantSP col = t.getColumn(c);
                if (numericType(col->getType())) column(col);
            }
        } else if (v && v->isTuple()) {
            for (INDEX i = 0; i < v->size(); ++i) column(v->get(i));
        } else {
            column(v);
        }
    }
    type = r.type;
    scale = r.scale;
    return r.exact && r.type != DT_VOID;
}

ConstantSP decimalRowFold(std::vector<ConstantSP>& args, const char* name, DATA_TYPE type, int scale, int which) {
    // Extremes keep one value: the others need not fit the result's scale.
    Rows<int128> in(args, 0, args.size(), name, "argument", scale, which != 0);
    VectorSP out = dec::vectorOf(type, scale, in.rows());
    dec::visitDecimal(type, [&](auto tag) {
        using U = typename decltype(tag)::type;
        U* o = static_cast<U*>(out->getDataArray());
        if (which == 0) foldRows(in, SumUnits<U>{dec::Total(), false, type, scale}, o);
        else if (which > 0) foldRows(in, ExtremeUnits<U, true>{0, false, type, scale}, o);
        else foldRows(in, ExtremeUnits<U, false>{0, false, type, scale}, o);
    });
    return out;
}

}  // namespace row
}  // namespace lib
}  // namespace krv
