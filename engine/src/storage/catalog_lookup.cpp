// A query's `where` of `=` and `in` over a stored table: when a condition is
// on a partitioning column, only the partitions its values fall into are
// scanned (partition pruning); the other conditions are checked on their rows.
#include <algorithm>
#include <cstring>
#include <string_view>
#include <set>
#include <unordered_set>

#include "krv/type_traits.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "storage/catalog_store.h"
#include "storage/key_alternatives.h"

namespace krv {
namespace catalog {

namespace {

// One condition: the column and its alternatives, as integers or texts.
struct Condition {
    INDEX column;
    bool text;
    std::unordered_set<long long> numbers;
    std::vector<std::string> texts;
    std::unordered_set<std::string_view> views;
};

constexpr int LOOKUP_BLOCK = 1024;

// Clears keep[k] for each of the len rows from `start` of `column` that the
// condition does not hold for.
void check(const Condition& c, const Vector& column, INDEX start, int len, char* keep) {
    std::string_view views[LOOKUP_BLOCK];
    long long numbers[LOOKUP_BLOCK];
    const bool read = c.text ? column.getStringView(start, len, views) : column.getLong(start, len, numbers);
    for (int k = 0; k < len; ++k) {
        if (!keep[k]) continue;
        if (column.isNull(start + k)) {
            keep[k] = 0;
        } else if (c.text) {
            keep[k] = read ? c.views.count(views[k]) > 0 : c.views.count(column.getString(start + k)) > 0;
        } else {
            keep[k] = c.numbers.count(read ? numbers[k] : column.getLong(start + k)) > 0;
        }
    }
}

}  // namespace

int DfsTable::lastLookupPartitions() const { return lastLookupPartitions_.load(); }

ConstantSP DfsTable::lookupKeys(const std::vector<INDEX>& columns, const std::vector<ConstantSP>& values) const {
    if (partitionColumn_ < 0 || columns.empty() || columns.size() != values.size()) return nullptr;
    std::lock_guard<std::mutex> guard(mutex_);
    if (!domain_ || dropped_) return nullptr;
    std::vector<DomainSP> levels;
    std::vector<INDEX> levelColumns;
    partitionLevels(domain_, levels, levelColumns);
    std::vector<Condition> conditions(columns.size());
    // Per level: the partitions the conditions leave, when a condition is on its column.
    std::vector<std::unordered_set<int>> allowed(levels.size());
    std::vector<bool> constrained(levels.size(), false);
    INDEX total = 0;
    for (const auto& p : partitions_)
        if (inView(p.first))
            for (const Segment& s : p.second.segments) total += std::max<INDEX>(s.count, 0);
    for (size_t i = 0; i < columns.size(); ++i) {
        if (storage::mayCompareElementwise(values[i], total)) return nullptr;
        const DATA_TYPE type = schema_->getColumnType(columns[i]);
        VectorSP alts = storage::keyAlternatives(type, values[i]);
        if (!alts) return nullptr;
        Condition& c = conditions[i];
        c.column = columns[i];
        c.text = typeCategory(type) == LITERAL;
        for (INDEX k = 0; k < alts->size(); ++k) {
            if (c.text) c.texts.push_back(alts->getString(k));
            else c.numbers.insert(alts->getLong(k));
        }
        for (const std::string& t : c.texts) c.views.insert(t);
        for (size_t l = 0; l < levels.size(); ++l) {
            if (levelColumns[l] != columns[i]) continue;
            constrained[l] = true;
            for (INDEX k = 0; k < alts->size(); ++k) {
                const int p = partitionOf(*levels[l], alts, k);
                if (p >= 0) allowed[l].insert(p);
            }
        }
    }
    if (std::find(constrained.begin(), constrained.end(), true) == constrained.end()) return nullptr;

    // The table's rows are its partitions' in ascending order, each
    // partition's segments in order. A read view's rows become those of the
    // partitions the conditions leave (when it has read none yet): the
    // positions are then among those only, and the other partitions are
    // never read, a damaged one among them. A table's own positions count
    // every partition's rows.
    const bool narrow = view_ && !all_;
    std::vector<INDEX> rows;
    std::set<int> kept;
    INDEX offset = 0;
    int scanned = 0;
    char keep[LOOKUP_BLOCK];
    for (const auto& p : partitions_) {
        if (!inView(p.first)) continue;
        const int level[2] = {partitionColumn2_ >= 0 ? compoFirst(p.first) : p.first, compoSecond(p.first)};
        bool wanted = true;
        for (size_t l = 0; l < levels.size() && wanted; ++l)
            wanted = !constrained[l] || allowed[l].count(level[l]) > 0;
        if (!wanted) {
            if (!narrow)
                for (const Segment& s : p.second.segments) offset += std::max<INDEX>(s.count, 0);
            continue;
        }
        if (!p.second.damage.empty()) throw RuntimeException(p.second.damage);
        ++scanned;
        kept.insert(p.first);
        for (const Segment& s : p.second.segments) {
            const TableSP part = segmentRowsLocked(p.first, s);
            const INDEX n = part->rows();
            for (INDEX start = 0; start < n; start += LOOKUP_BLOCK) {
                const int len = static_cast<int>(std::min<INDEX>(LOOKUP_BLOCK, n - start));
                std::memset(keep, 1, static_cast<size_t>(len));
                for (const Condition& c : conditions)
                    check(c, static_cast<const Vector&>(*part->getColumn(c.column)), start, len, keep);
                for (int k = 0; k < len; ++k)
                    if (keep[k]) rows.push_back(offset + start + k);
            }
            offset += n;
        }
    }
    (origin_ ? origin_->lastLookupPartitions_ : lastLookupPartitions_).store(scanned);
    if (narrow) {
        restricted_ = true;
        only_ = std::move(kept);
    }
    VectorSP out = Util::createVector(DT_INT, static_cast<INDEX>(rows.size()));
    if (!rows.empty()) std::memcpy(out->getDataArray(), rows.data(), rows.size() * sizeof(INDEX));
    return out;
}

}  // namespace catalog
}  // namespace krv
