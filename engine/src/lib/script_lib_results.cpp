// The result vector of a function called once per row or window
// (script_lib.h: scalarResults).
#include <algorithm>

#include "krv/type_traits.h"
#include "lib/script_lib.h"

namespace krv {
namespace lib {

ConstantSP scalarResults(const std::vector<ConstantSP>& results, const char* function) {
    DATA_TYPE type = DT_VOID;
    int scale = 0;  // decimals: the greatest scale of the results, so none is rounded
    bool typed = true;
    for (const ConstantSP& r : results) {
        if (!r || !r->isScalar()) throw RuntimeException(std::string(function) + ": func must return a scalar.");
        if (r->getType() == DT_VOID) continue;  // a null of no type fits any column
        if (type == DT_VOID) type = r->getType();
        typed &= r->getType() == type && type != DT_ANY;
        if (isDecimalType(r->getType())) scale = std::max(scale, r->getExtraParamForType());
    }
    if (type == DT_VOID) type = DT_DOUBLE;  // nothing but nulls
    const auto count = static_cast<INDEX>(results.size());
    if (typed) {
        VectorSP out = Util::createVector(type, count, count, true, isDecimalType(type) ? scale : 0);
        bool ok = static_cast<bool>(out);
        for (INDEX i = 0; ok && i < count; ++i) {
            if (results[i]->getType() == DT_VOID || results[i]->isNull()) {
                out->setNull(i);
            } else {
                ok = out->set(i, results[i]);
            }
        }
        if (ok) {
            out->setNullFlag(true);
            return out;
        }
    }
    VectorSP any = Util::createVector(DT_ANY, 0, count);
    for (const ConstantSP& r : results) any->append(r);
    return any;
}

}  // namespace lib
}  // namespace krv
