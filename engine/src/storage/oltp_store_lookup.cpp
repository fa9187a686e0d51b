// Key lookups of the OLTP store: the rows a query's `where` of `=` and `in`
// on key columns selects, found through the key indexes.
#include <algorithm>
#include <cstring>

#include "krv/type_traits.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "storage/key_alternatives.h"
#include "storage/oltp_store.h"

namespace krv {
namespace oltp {

namespace {

// Combinations of alternatives looked up one by one; beyond this the scan is cheaper.
constexpr size_t MAX_COMBINATIONS = 1 << 16;

}  // namespace

ConstantSP Store::lookup(const ConnectionState* conn, const StoredTable& table, const std::vector<INDEX>& columns,
                         const std::vector<ConstantSP>& values) const {
    const size_t m = columns.size();
    if (m == 0 || values.size() != m) return nullptr;
    if (m == 1 && table.primary.size() == 1 && table.primary[0] == columns[0] && table.primaryRows.integral() &&
        values[0] && values[0]->isScalar())
        return lookupOne(conn, table, *values[0]);
    // keyAt[i]: the position in `columns` of the key's i-th column.
    std::vector<size_t> keyAt(m);
    auto covers = [&](const std::vector<int>& key) {
        if (key.size() < m) return false;
        for (size_t i = 0; i < m; ++i) {
            auto at = std::find(columns.begin(), columns.end(), key[i]);
            if (at == columns.end()) return false;
            keyAt[i] = static_cast<size_t>(at - columns.begin());
        }
        return true;
    };
    const KeyIndex* secondary = nullptr;
    const bool primary = table.primary.size() == m && covers(table.primary);
    if (!primary) {
        for (const KeyIndex& k : table.secondary) {
            if (covers(k.columns)) {
                secondary = &k;
                break;
            }
        }
        if (!secondary) return nullptr;
    }
    const std::vector<int>& keyColumns = primary ? table.primary : secondary->columns;
    std::vector<VectorSP> alts(m);
    size_t combinations = 1;
    for (size_t i = 0; i < m; ++i) {
        alts[i] = storage::keyAlternatives(static_cast<DATA_TYPE>(table.columns[keyColumns[i]].type), values[keyAt[i]]);
        if (!alts[i]) return nullptr;
        combinations *= static_cast<size_t>(alts[i]->size());
        if (combinations > MAX_COMBINATIONS) return nullptr;
    }
    // The key texts of every combination (an integral primary key is looked up by value).
    const bool byValue = primary && table.primaryRows.integral();
    std::vector<std::string> keys;
    keys.reserve(byValue ? 0 : combinations);
    std::vector<INDEX> at(m, 0);
    for (size_t done = 0; !byValue && done < combinations; ++done) {
        std::string key;
        for (size_t i = 0; i < m; ++i) appendKeyPart(*alts[i], at[i], key);
        keys.push_back(std::move(key));
        for (size_t i = m; i-- > 0;) {
            if (++at[i] < alts[i]->size()) break;
            at[i] = 0;
        }
    }

    std::vector<INDEX> rows;
    std::lock_guard<std::mutex> guard(mutex_);
    const INDEX committed = table.data->rows();
    const Pending* pending = nullptr;
    if (conn && txnOwner_ == conn) {
        auto it = pending_.find(&table);
        if (it != pending_.end()) pending = &it->second;
    }
    // The rows this connection sees: a vector as long as they are may be an element-wise `=`.
    const INDEX visible = committed + (pending && pending->rows ? pending->rows->rows() : 0);
    for (const ConstantSP& v : values)
        if (storage::mayCompareElementwise(v, visible)) return nullptr;
    if (primary) {
        RowKey rowKey;
        for (size_t k = 0; k < combinations; ++k) {
            if (byValue) {
                rowKey.value = alts[0]->getLong(static_cast<INDEX>(k));
            } else {
                rowKey.text = keys[k];
            }
            const RowKey& key = rowKey;
            INDEX row = table.primaryRows.find(key);
            if (row >= 0) rows.push_back(row);
            if (!pending) continue;
            row = pending->primary.find(key);
            if (row >= 0) rows.push_back(committed + row);
        }
    } else {
        const std::multimap<std::string, INDEX>* own =
            pending ? &pending->secondary[static_cast<size_t>(secondary - table.secondary.data())] : nullptr;
        // The rows whose key text starts with the text of the leading values.
        auto rowsOf = [&](const std::multimap<std::string, INDEX>& index, INDEX offset) {
            for (const std::string& key : keys) {
                for (auto it = index.lower_bound(key); it != index.end() && it->first.compare(0, key.size(), key) == 0;
                     ++it)
                    rows.push_back(offset + it->second);
            }
        };
        rowsOf(secondary->rows, 0);
        if (own) rowsOf(*own, committed);
    }
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    ++indexLookups_;
    VectorSP out = Util::createVector(DT_INT, static_cast<INDEX>(rows.size()));
    if (!rows.empty()) std::memcpy(out->getDataArray(), rows.data(), rows.size() * sizeof(INDEX));
    return out;
}

// One value of the single integral primary-key column: as lookup() finds
// it, without building the alternatives.
ConstantSP Store::lookupOne(const ConnectionState* conn, const StoredTable& table, const Constant& value) const {
    if (!storage::keyComparable(static_cast<DATA_TYPE>(table.columns[table.primary[0]].type), value) || value.isNull())
        return nullptr;
    RowKey key;
    key.value = value.getLong();
    INDEX rows[2];
    int found = 0;
    std::lock_guard<std::mutex> guard(mutex_);
    INDEX row = table.primaryRows.find(key);
    if (row >= 0) rows[found++] = row;
    if (conn && txnOwner_ == conn) {
        auto it = pending_.find(&table);
        if (it != pending_.end()) {
            row = it->second.primary.find(key);
            if (row >= 0) rows[found++] = table.data->rows() + row;
        }
    }
    ++indexLookups_;
    VectorSP out = Util::createVector(DT_INT, found);
    if (found > 0) std::memcpy(out->getDataArray(), rows, static_cast<size_t>(found) * sizeof(INDEX));
    return out;
}

}  // namespace oltp
}  // namespace krv
