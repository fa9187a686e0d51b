// Partition selection: the partitions of a stored table whose rows may
// satisfy a where condition (storage/partition_selection.h). A partition is
// left out only when no row it can hold satisfies the condition: a VALUE or
// LIST partition holds only its values, so the condition is evaluated over
// them; a RANGE partition holds the values from its lower boundary up to
// (not including) its upper one, so a comparison of the column, or of a
// non-decreasing function of it, is checked at the ends; a HASH partition
// can hold any value, so only `=` and `in` of the column itself say which
// buckets their values fall into. A COMPO table's partitions are checked
// level by level, each level's condition on its own column.
#include <climits>
#include <map>

#include "krv/type_traits.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "storage/catalog_store.h"
#include "storage/key_alternatives.h"
#include "storage/partition_selection.h"

namespace krv {
namespace catalog {

namespace {

using storage::BoundOp;
using storage::PartitionCondition;

// More intervals than this (a long `in` of a function of the column) are
// not checked one by one against RANGE partitions: those partitions stay.
constexpr size_t MAX_INTERVALS = 256;

bool isTrue(const ConstantSP& verdicts, INDEX i) {
    const char b = verdicts->getBool(i);
    return b != 0 && b != CHAR_MIN;
}

// A BOOL vector of n verdicts, or null.
ConstantSP verdictsOf(const ConstantSP& v, INDEX n) {
    if (!v || !v->isVector() || v->getType() != DT_BOOL || v->size() != n) return nullptr;
    return v;
}

// `values` as a vector of the column's type; exact[i] false where a value
// does not keep itself there (out of the type's range, or null). Null when
// the column's kind is not one of these.
ConstantSP asColumn(const ConstantSP& values, DATA_TYPE type, int extra, std::vector<char>& exact) {
    const INDEX n = values->size();
    exact.assign(static_cast<size_t>(n), 1);
    const DATA_CATEGORY c = typeCategory(type);
    if (values->getCategory() != c) return nullptr;
    if (c == INTEGRAL || c == FLOATING) {
        VectorSP out = Util::createVector(type, 0, n, true, extra);
        if (!out) return nullptr;
        for (INDEX i = 0; i < n; ++i) {
            if (c == INTEGRAL) {
                const long long raw = values->getLong(i);
                out->appendLong(&raw, 1);
                exact[static_cast<size_t>(i)] = !values->isNull(i) && !out->isNull(i) && out->getLong(i) == raw;
            } else {
                const double raw = values->getDouble(i);
                out->appendDouble(&raw, 1);
                exact[static_cast<size_t>(i)] = !values->isNull(i) && !out->isNull(i) && out->getDouble(i) == raw;
            }
        }
        return out;
    }
    if (c == LITERAL || ((c == TEMPORAL || c == LOGICAL) && values->getType() == type)) {
        for (INDEX i = 0; i < n; ++i) exact[static_cast<size_t>(i)] = !values->isNull(i);
        return values;
    }
    return nullptr;
}

// A vector of the column's type of the given raw integers (INTEGRAL and
// TEMPORAL columns), exact as asColumn says.
ConstantSP rawColumn(const std::vector<long long>& raws, DATA_TYPE type, int extra, std::vector<char>& exact) {
    const INDEX n = static_cast<INDEX>(raws.size());
    exact.assign(raws.size(), 0);
    VectorSP out = Util::createVector(type, 0, n, true, extra);
    if (!out) return nullptr;
    if (n > 0) out->appendLong(raws.data(), static_cast<int>(n));
    for (INDEX i = 0; i < n; ++i)
        exact[static_cast<size_t>(i)] = !out->isNull(i) && out->getLong(i) == raws[static_cast<size_t>(i)];
    return out;
}

// The condition's `=` / `in` values as a vector of the column's type
// without nulls; null when they cannot all be taken so (`nulls`: one of
// them was null).
ConstantSP equalValues(const PartitionCondition& c, DATA_TYPE type, int extra, bool& nulls) {
    nulls = false;
    if (!c.equals || !c.identity || !storage::keyComparable(type, *c.equals)) return nullptr;
    ConstantSP given = c.equals;
    if (given->isScalar()) {
        VectorSP one = Util::createVector(given->getType(), 0, 1, true, given->getExtraParamForType());
        if (!one || !one->append(given)) return nullptr;
        given = one;
    } else if (!given->isVector() || given->getForm() != DF_VECTOR) {
        return nullptr;
    }
    std::vector<INDEX> kept;
    for (INDEX i = 0; i < given->size(); ++i) {
        if (given->isNull(i)) nulls = true;
        else kept.push_back(i);
    }
    if (kept.size() != static_cast<size_t>(given->size())) {
        VectorSP some = Util::createVector(given->getType(), 0, static_cast<INDEX>(kept.size()), true,
                                           given->getExtraParamForType());
        if (!some) return nullptr;
        for (INDEX i : kept)
            if (!some->append(given->get(i))) return nullptr;
        given = some;
    }
    std::vector<char> exact;
    ConstantSP values = asColumn(given, type, extra, exact);
    if (!values) return nullptr;
    for (char e : exact)
        if (!e) return nullptr;
    return values;
}

// For each partition of one level (a VALUE, RANGE, LIST or HASH domain)
// whether a row of it, its column of `type`, may satisfy the condition.
std::vector<char> levelReach(const Domain& domain, DATA_TYPE type, int extra, const PartitionCondition& c) {
    const int n = domain.partitions();
    std::vector<char> may(static_cast<size_t>(std::max(n, 0)), 1);
    const ConstantSP& scheme = domain.getScheme();
    // The partitions the `=` / `in` values fall into (exact for a RANGE or HASH scheme).
    auto byEquals = [&](bool nullsStored) {
        bool nulls = false;
        ConstantSP values = equalValues(c, type, extra, nulls);
        if (!values || (nulls && nullsStored)) return false;
        std::fill(may.begin(), may.end(), 0);
        for (INDEX k = 0; k < values->size(); ++k) {
            const int p = partitionOf(domain, values, k);
            if (p >= 0 && p < n) may[static_cast<size_t>(p)] = 1;
        }
        return true;
    };
    // The condition over the values a partition can hold (VALUE and LIST):
    // owner[i] is the partition of values[i].
    auto byValues = [&](const ConstantSP& values, const std::vector<int>& owners) {
        std::vector<char> exact;
        ConstantSP own = asColumn(values, type, extra, exact);
        if (!own || !c.holds) return;
        ConstantSP verdicts = verdictsOf(c.holds(own), own->size());
        if (!verdicts) return;
        std::fill(may.begin(), may.end(), 0);
        for (INDEX i = 0; i < own->size(); ++i)
            if (!exact[static_cast<size_t>(i)] || isTrue(verdicts, i))
                may[static_cast<size_t>(owners[static_cast<size_t>(i)])] = 1;
    };
    switch (domain.getPartitionType()) {
        case VALUE: {
            std::vector<int> owners;
            for (int p = 0; p < n; ++p) owners.push_back(p);
            byValues(scheme, owners);
            break;
        }
        case LIST: {
            if (scheme->size() == 0) break;
            const ConstantSP first = scheme->get(0);
            VectorSP values = Util::createVector(first->getType(), 0, 0, true, first->getExtraParamForType());
            std::vector<int> owners;
            bool whole = values != nullptr;
            for (INDEX p = 0; p < scheme->size() && whole; ++p) {
                ConstantSP list = scheme->get(p);
                whole = values->append(list);
                owners.insert(owners.end(), static_cast<size_t>(list->size()), static_cast<int>(p));
            }
            if (whole && static_cast<INDEX>(owners.size()) == values->size()) byValues(values, owners);
            break;
        }
        case HASH: byEquals(true); break;
        case RANGE: {
            if (byEquals(false)) break;
            const INDEX bounds = scheme->size();
            if (bounds < 2 || n != bounds - 1 || !c.holds) break;
            const DATA_CATEGORY category = typeCategory(type);
            const bool discrete = (category == INTEGRAL || category == TEMPORAL) && scheme->getCategory() == category &&
                                  (category != TEMPORAL || scheme->getType() == type);
            // Partition p holds values from lows[p] up to highs[p]: its least
            // and greatest value (`discrete`), else its boundaries, the upper
            // one left out. An interval may meet it when highs[p] is above
            // its lower end and lows[p] below its upper one; false when a
            // comparison cannot be made.
            auto byIntervals = [&](const ConstantSP& lows, const ConstantSP& highs, std::vector<char>& met) {
                std::fill(met.begin(), met.end(), 0);
                for (const PartitionCondition::Interval& iv : c.intervals) {
                    const BoundOp above = discrete && !iv.lowOpen ? BoundOp::Ge : BoundOp::Gt;
                    const BoundOp below = iv.highOpen ? BoundOp::Lt : BoundOp::Le;
                    ConstantSP low = iv.low ? verdictsOf(c.compare(highs, above, iv.low), n) : nullptr;
                    ConstantSP high = iv.high ? verdictsOf(c.compare(lows, below, iv.high), n) : nullptr;
                    if ((iv.low && !low) || (iv.high && !high)) return false;
                    for (int p = 0; p < n; ++p)
                        if ((!low || isTrue(low, p)) && (!high || isTrue(high, p))) met[static_cast<size_t>(p)] = 1;
                }
                return true;
            };
            const bool ranged = c.ranged && c.compare && c.intervals.size() <= MAX_INTERVALS;
            std::vector<char> met(static_cast<size_t>(n), 1);
            if (discrete) {
                std::vector<long long> lo, hi;
                for (INDEX i = 0; i + 1 < bounds; ++i) {
                    lo.push_back(scheme->getLong(i));
                    hi.push_back(scheme->getLong(i + 1) - 1);
                }
                std::vector<char> loExact, hiExact;
                ConstantSP lows = rawColumn(lo, type, extra, loExact);
                ConstantSP highs = rawColumn(hi, type, extra, hiExact);
                if (!lows || !highs) break;
                // A partition of one value: the condition over it.
                ConstantSP single = verdictsOf(c.holds(lows), n);
                if (ranged && !byIntervals(lows, highs, met)) std::fill(met.begin(), met.end(), 1);
                for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
                    if (!loExact[i] || !hiExact[i]) continue;
                    may[i] = single && lo[i] == hi[i] ? isTrue(single, static_cast<INDEX>(i)) : met[i];
                }
                break;
            }
            // Texts and floating values: a value below the upper boundary may
            // be as close to it as any bound below it.
            if (!ranged || !c.identity || (category != LITERAL && category != FLOATING) ||
                scheme->getCategory() != category || !scheme->isVector())
                break;
            const Vector& all = static_cast<const Vector&>(*scheme);
            if (byIntervals(all.getSubVector(0, n), all.getSubVector(1, n), met)) may = met;
            break;
        }
        default: break;
    }
    return may;
}

// Whether the partition (its index in each level) may hold a row the
// condition holds for; `reach` gives a COMPO-level condition's verdicts.
bool reaches(const PartitionCondition& c, const int level[2],
             const std::function<const std::vector<char>*(const PartitionCondition&, int&)>& reach) {
    switch (c.kind) {
        case PartitionCondition::AND:
            for (const PartitionCondition& k : c.kids)
                if (!reaches(k, level, reach)) return false;
            return true;
        case PartitionCondition::OR:
            for (const PartitionCondition& k : c.kids)
                if (reaches(k, level, reach)) return true;
            return c.kids.empty();
        case PartitionCondition::COLUMN: {
            int l = -1;
            const std::vector<char>* may = reach(c, l);
            if (!may || l < 0) return true;
            const int at = level[l];
            return at < 0 || static_cast<size_t>(at) >= may->size() || (*may)[static_cast<size_t>(at)] != 0;
        }
        default: return true;
    }
}

}  // namespace

bool DfsTable::partitionsReached(const storage::PartitionCondition& condition, std::set<int>& out) const {
    DomainSP domain;
    std::vector<int> ids;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!domain_ || partitionColumn_ < 0 || domain_->getPartitionType() == SEQ) return false;
        domain = domain_;
        for (const auto& p : partitions_)
            if (inView(p.first)) ids.push_back(p.first);
    }
    std::set<int> kept = reachedAmong(condition, domain, ids);
    if (kept.size() == ids.size()) return false;
    out = std::move(kept);
    return true;
}

void DfsTable::partitionLevels(const DomainSP& domain, std::vector<DomainSP>& levels,
                               std::vector<INDEX>& columns) const {
    levels.clear();
    columns.assign(1, partitionColumn_);
    if (partitionColumn2_ >= 0) {
        levels = compoLevels(*domain);
        columns.push_back(partitionColumn2_);
    } else {
        levels.push_back(domain);
    }
}

std::set<int> DfsTable::reachedAmong(const storage::PartitionCondition& condition, const DomainSP& domain,
                                     const std::vector<int>& ids) const {
    std::set<int> kept;
    if (!domain || partitionColumn_ < 0 || domain->getPartitionType() == SEQ) {
        kept.insert(ids.begin(), ids.end());
        return kept;
    }
    std::vector<DomainSP> levels;
    std::vector<INDEX> columns;
    partitionLevels(domain, levels, columns);
    // Each condition on a partitioning column, checked once against its level.
    std::map<const PartitionCondition*, std::vector<char>> checked;
    auto reach = [&](const PartitionCondition& c, int& level) -> const std::vector<char>* {
        for (size_t l = 0; l < columns.size(); ++l)
            if (columns[l] == c.column) level = static_cast<int>(l);
        if (level < 0) return nullptr;
        auto it = checked.find(&c);
        if (it == checked.end()) {
            const DATA_TYPE type = schema_->getColumnType(c.column);
            const int extra = schema_->getColumnExtraParam(c.column);
            it = checked.emplace(&c, levelReach(*levels[static_cast<size_t>(level)], type, extra, c)).first;
        }
        return &it->second;
    };
    for (int id : ids) {
        const bool compo = partitionColumn2_ >= 0;
        const int level[2] = {compo ? compoFirst(id) : id, compo ? compoSecond(id) : -1};
        if (reaches(condition, level, reach)) kept.insert(id);
    }
    return kept;
}

void DfsTable::narrowView(const std::set<int>& partitions) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!view_ || all_) return;
    std::set<int> kept;
    for (int p : partitions)
        if (inView(p)) kept.insert(p);
    restricted_ = true;
    only_ = std::move(kept);
    (origin_ ? origin_->lastLookupPartitions_ : lastLookupPartitions_).store(static_cast<int>(only_.size()));
}

}  // namespace catalog
}  // namespace krv
