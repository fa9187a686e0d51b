// The group of each element of a vector of group labels, for the built-ins
// that take one (anova, manova): each label looked up once in a hash table,
// the labels read block by block, with a check for a stop between blocks.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "krv/interrupt.h"
#include "krv/vector.h"

namespace krv {
namespace lib {

// Numbers the groups of `group` (a vector) 0, 1, ... in the order their
// labels first appear, into ids (one per element; -1 for a null label when
// skipNull); returns how many groups there are. Labels of numbers and
// temporal values are one group per value; others, per text.
inline int groupIds(const ConstantSP& group, bool skipNull, std::vector<int>& ids) {
    const Vector& labels = static_cast<const Vector&>(*group);
    const INDEX n = labels.size();
    ids.assign(static_cast<size_t>(n), -1);
    const BlockChecks checks;
    constexpr int BLOCK = 4096;
    const DATA_CATEGORY category = labels.getCategory();
    const bool integral = category == INTEGRAL || category == TEMPORAL || category == LOGICAL;
    const bool floating = category == FLOATING;
    std::unordered_map<long long, int> byNumber;
    std::unordered_map<std::string, int> byText;
    std::vector<long long> lk(BLOCK);
    std::vector<double> dk(BLOCK);
    std::vector<std::string> sk(integral || floating ? 0 : BLOCK);
    for (INDEX s = 0; s < n; s += BLOCK) {
        checks.check();
        const int len = static_cast<int>(std::min<INDEX>(BLOCK, n - s));
        if (integral) labels.getLong(s, len, lk.data());
        else if (floating) labels.getDouble(s, len, dk.data());
        else labels.getString(s, len, sk.data());
        for (int k = 0; k < len; ++k) {
            const INDEX i = s + k;
            if (skipNull && labels.isNull(i)) continue;
            int id;
            if (integral || floating) {
                long long key = lk[k];
                if (floating) {
                    const double d = dk[k] == 0 ? 0.0 : dk[k];  // -0.0 and 0.0 are one label
                    std::memcpy(&key, &d, sizeof key);
                }
                id = byNumber.emplace(key, static_cast<int>(byNumber.size())).first->second;
            } else {
                id = byText.emplace(sk[k], static_cast<int>(byText.size())).first->second;
            }
            ids[static_cast<size_t>(i)] = id;
        }
    }
    return static_cast<int>(integral || floating ? byNumber.size() : byText.size());
}

}  // namespace lib
}  // namespace krv
