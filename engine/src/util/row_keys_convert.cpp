// Keys given for a key column read as values of that column's type.
#include <vector>

#include "krv/exceptions.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "util/row_keys.h"

namespace krv {

namespace {

ConstantSP castVector(const ConstantSP& v, DATA_TYPE type, int scale) {
    std::vector<ConstantSP> castArgs{v, ConstantSP(new Int(Util::encodeType(type, scale)))};
    return OperatorImp::cast(nullptr, castArgs);
}

}  // namespace

// Each key there and back: a key whose value changes has no exact form there.
ConstantSP keysInColumnType(const ConstantSP& keys, DATA_TYPE type, int scale, std::vector<char>& absent) {
    const DATA_CATEGORY given = keys->getCategory();
    if (keys->getType() == type && keys->getExtraParamForType() == scale) return keys;
    if (given == LITERAL || Util::getCategory(type) == LITERAL || given == MIXED) return keys;
    const INDEX n = keys->size();
    auto exact = [&](const ConstantSP& key, ConstantSP& value) {
        value = castVector(key, type, scale);
        ConstantSP back = castVector(value, keys->getType(), keys->getExtraParamForType());
        std::vector<ConstantSP> eqArgs{back, key};
        return OperatorImp::equal(nullptr, eqArgs);
    };
    ConstantSP converted, same;
    try {
        same = exact(keys, converted);
    } catch (const RuntimeException&) {
        // Some value out of the column's range: one key at a time.
        VectorSP out = Util::createVector(type, 0, n, true, scale);
        for (INDEX i = 0; i < n; ++i) {
            ConstantSP one = keys->get(i), value;
            bool ok = false;
            try {
                ok = one->isNull() || exact(one, value)->getBool() == 1;
            } catch (const RuntimeException&) {
            }
            if (!ok) absent[static_cast<size_t>(i)] = 1;
            if (!out->append(ok && !one->isNull() ? value : Util::createNullConstant(type, scale)))
                throw RuntimeException("a key cannot be read.");
        }
        return out;
    }
    for (INDEX i = 0; i < n; ++i)
        if (!keys->isNull(i) && same->getBool(i) != 1) absent[static_cast<size_t>(i)] = 1;
    return converted;
}

}  // namespace krv
