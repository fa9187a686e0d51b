// Evaluator of the script language: the keys of sorts and group orders,
// read once into typed arrays (texts as ranks in text order), and the
// stable permutation of rows by them.
#include <algorithm>
#include <string>
#include <vector>

#include "krv/exceptions.h"
#include "krv/interrupt.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "script/script_eval.h"
#include "vector/decimal_keys.h"
#include "vector/sort_kernels.h"
#include "vector/text_ranks.h"

namespace krv {
namespace script {

KeyColumn readKey(const Node& at, const ConstantSP& value, INDEX rows) {
    KeyColumn key;
    if (value->isScalar() || !value->isArray() || value->size() != rows) {
        fail(at, "A sort or group key must be a vector with one value per row");
    }
    const Vector* vec = static_cast<const Vector*>(value.get());
    DATA_CATEGORY cat = value->getCategory();
    if (cat == INTEGRAL || cat == LOGICAL || cat == TEMPORAL) {
        key.kind = KeyColumn::Integer;
        key.ints.resize(rows);
        if (rows > 0) vec->getLong(0, rows, key.ints.data());
    } else if (cat == DENARY && value->getType() != DT_DECIMAL128) {
        key.kind = KeyColumn::Integer;
        key.ints.resize(rows);
        if (rows > 0) vec->getDecimal64(0, rows, value->getExtraParamForType(), key.ints.data());
    } else if (cat == DENARY) {
        key.kind = KeyColumn::Wide;
        deckeys::unitsOf(*vec, key.wides);
    } else if (cat == FLOATING) {
        key.kind = KeyColumn::Floating;
        key.doubles.resize(rows);
        if (rows > 0) vec->getDouble(0, rows, key.doubles.data());
    } else if (std::vector<int> ranks; cat == LITERAL && vecimpl::textRanks(*vec, ranks)) {
        // Texts by their ranks in text order: integers to compare, the
        // distinct texts (a SYMBOL column's symbols) ordered once.
        key.kind = KeyColumn::Rank;
        key.ranks.swap(ranks);
    } else if (cat == LITERAL) {
        key.kind = KeyColumn::Text;
        key.texts.resize(rows);
        // Texts read a block at a time, the run's interrupt checked between.
        const BlockChecks checks;
        for (INDEX from = 0, to = 0; from < rows; from = to) {
            to = checks.blockEnd(from, rows);
            vec->getString(from, to - from, key.texts.data() + from);
        }
    } else {
        fail(at, "Values of type " + Util::getDataTypeString(value->getType()) + " cannot be sorted or grouped");
    }
    return key;
}

// Stable permutation of `rows` rows by the keys.
// Long inputs are sorted on the worker pool (the same permutation).
std::vector<INDEX> sortPermutation(const std::vector<KeyColumn>& keys, const std::vector<bool>& ascending, INDEX rows) {
    std::vector<INDEX> perm(rows);
    if (keys.size() == 1 && keys[0].kind != KeyColumn::Text && keys[0].kind != KeyColumn::Wide) {
        if (keys[0].kind == KeyColumn::Integer) {
            vecimpl::stableOrder(keys[0].ints.data(), rows, ascending[0], perm.data());
        } else if (keys[0].kind == KeyColumn::Rank) {
            // Few distinct texts: counted into place; many: by their bits.
            if (!vecimpl::stableOrderOfRanks(keys[0].ranks.data(), rows, ascending[0], perm.data())) {
                vecimpl::stableOrder(keys[0].ranks.data(), rows, ascending[0], perm.data());
            }
        } else {
            vecimpl::stableOrder(keys[0].doubles.data(), rows, ascending[0], perm.data());
        }
        return perm;
    }
    bool numeric = rows >= vecimpl::RADIX_MIN;
    for (const KeyColumn& key : keys) numeric &= key.kind != KeyColumn::Text && key.kind != KeyColumn::Wide;
    if (numeric) {
        // Integer, floating and rank keys (texts read as ranks): one stable
        // radix order per key, from the last key to the first, each key
        // read in the order the later keys left; the stable passes leave
        // the order of the keys together, equal rows in input order.
        for (INDEX i = 0; i < rows; ++i) perm[i] = i;
        std::vector<INDEX> step(rows), next(rows);
        std::vector<long long> ints;
        std::vector<int> ranks;
        std::vector<double> doubles;
        const BlockChecks checks;
        auto inBlocks = [&](auto&& f) {
            for (INDEX from = 0, to = 0; from < rows; from = to) {
                to = checks.blockEnd(from, rows);
                for (INDEX i = from; i < to; ++i) f(i);
            }
        };
        for (size_t k = keys.size(); k-- > 0;) {
            const KeyColumn& key = keys[k];
            if (key.kind == KeyColumn::Integer) {
                ints.resize(rows);
                inBlocks([&](INDEX i) { ints[i] = key.ints[perm[i]]; });
                vecimpl::stableOrder(ints.data(), rows, ascending[k], step.data());
            } else if (key.kind == KeyColumn::Rank) {
                ranks.resize(rows);
                inBlocks([&](INDEX i) { ranks[i] = key.ranks[perm[i]]; });
                if (!vecimpl::stableOrderOfRanks(ranks.data(), rows, ascending[k], step.data())) {
                    vecimpl::stableOrder(ranks.data(), rows, ascending[k], step.data());
                }
            } else {
                doubles.resize(rows);
                inBlocks([&](INDEX i) { doubles[i] = key.doubles[perm[i]]; });
                vecimpl::stableOrder(doubles.data(), rows, ascending[k], step.data());
            }
            inBlocks([&](INDEX i) { next[i] = perm[step[i]]; });
            perm.swap(next);
        }
        return perm;
    }
    for (INDEX i = 0; i < rows; ++i) perm[i] = i;
    vecimpl::stableSort(perm.data(), rows, [&](INDEX x, INDEX y) {
        for (size_t k = 0; k < keys.size(); ++k) {
            int c = keys[k].compare(x, y);
            if (c != 0) return ascending[k] ? c < 0 : c > 0;
        }
        return false;
    });
    return perm;
}

}  // namespace script
}  // namespace krv
