// Retention of local databases: setRetentionPolicy.
//
// setRetentionPolicy(dbHandle, retentionHours, [retentionDimension],
// [hoursToColdVolume]) drops, from every table of a database partitioned by
// time, the partitions whose whole time range lies more than retentionHours
// before now (the local wall clock, as now() gives it): a VALUE or LIST
// partition of a date ends where the next day (month, hour, ...) begins, a
// RANGE partition at its upper boundary. retentionDimension picks the level
// of a COMPO database (0 or 1). Each table loses its old partitions in one
// manifest replacement (as dropPartition); the policy applies when called,
// as no background work runs in a one-node engine. Cold volumes need a
// cluster: hoursToColdVolume is refused.
#include <algorithm>
#include <limits>

#include "krv/catalog.h"
#include "krv/exceptions.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "runtime/builtin_table.h"
#include "runtime/file_access.h"
#include "storage/catalog_store.h"
#include "storage/file_io.h"

namespace krv {
namespace lib {
namespace {

constexpr long long MS_PER_HOUR = 3600000LL;
constexpr long long MS_PER_DAY = 24 * MS_PER_HOUR;

// Days since 1970-01-01 of the first day of a month (year*12 + month-1).
long long daysOfMonth(long long months) {
    long long y = months >= 0 ? months / 12 : -((-months + 11) / 12);
    const long long m = months - y * 12 + 1;  // 1..12
    // Civil date to days (proleptic Gregorian).
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The wall-clock milliseconds at which a count of a dated temporal type
// begins; false for types without a date.
bool startMillis(DATA_TYPE type, long long count, long long& ms) {
    switch (type) {
        case DT_DATE: ms = count * MS_PER_DAY; return true;
        case DT_MONTH: ms = daysOfMonth(count) * MS_PER_DAY; return true;
        case DT_DATEHOUR: ms = count * MS_PER_HOUR; return true;
        case DT_DATETIME: ms = count * 1000; return true;
        case DT_TIMESTAMP: ms = count; return true;
        case DT_NANOTIMESTAMP: ms = count / 1000000 + (count % 1000000 > 0 ? 1 : 0); return true;
        default: return false;
    }
}

// The partitions of `level` whose time range ends at or before `cutoff`.
std::vector<int> expired(const char* fn, const std::string& path, const Domain& level, long long cutoff) {
    const ConstantSP& scheme = level.getScheme();
    const PARTITION_TYPE type = level.getPartitionType();
    DATA_TYPE t = type == LIST ? scheme->get(0)->getType() : scheme->getType();
    long long probe;
    if (type == HASH || type == SEQ || !startMillis(t, 0, probe))
        throw RuntimeException(std::string(fn) + ": the database " + path +
                               " is not partitioned by dates or times (VALUE, RANGE or LIST of a dated type).");
    std::vector<int> out;
    for (int p = 0; p < level.partitions(); ++p) {
        long long end = std::numeric_limits<long long>::min();
        if (type == RANGE) {
            startMillis(t, scheme->getLong(p + 1), end);
        } else if (type == VALUE) {
            startMillis(t, scheme->getLong(p) + 1, end);
        } else {
            ConstantSP values = scheme->get(p);
            for (INDEX i = 0; i < values->size(); ++i) {
                long long e;
                startMillis(t, values->getLong(i) + 1, e);
                end = std::max(end, e);
            }
        }
        if (end <= cutoff) out.push_back(p);
    }
    return out;
}

long long integerArgument(const char* fn, const std::vector<ConstantSP>& args, size_t i, const char* what) {
    if (i >= args.size() || !args[i] || !args[i]->isScalar() || args[i]->getCategory() != INTEGRAL || args[i]->isNull())
        throw IllegalArgumentException(fn, std::string(fn) + ": " + what + " must be an integer.");
    return args[i]->getLong();
}

bool given(const std::vector<ConstantSP>& args, size_t i) {
    return i < args.size() && args[i] && !args[i]->isNothing() && !(args[i]->isScalar() && args[i]->isNull());
}

ConstantSP setRetentionPolicyBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = "setRetentionPolicy";
    // It drops partitions, now and as they age.
    files::adminOnly(heap, fn);
    std::string path;
    if (auto* handle = dynamic_cast<SystemHandle*>(args[0].get())) path = handle->getDatabasePath();
    else if (args[0] && args[0]->isScalar() && args[0]->getCategory() == LITERAL) path = args[0]->getString();
    else throw IllegalArgumentException(fn, "setRetentionPolicy: the database must be a database handle or path.");
    const std::string dir = catalog::databaseDir(fn, path);
    const long long hours = integerArgument(fn, args, 1, "retentionHours");
    if (hours <= 0) throw IllegalArgumentException(fn, "setRetentionPolicy: retentionHours must be positive.");
    const long long dimension = given(args, 2) ? integerArgument(fn, args, 2, "retentionDimension") : 0;
    if (given(args, 3))
        throw RuntimeException("setRetentionPolicy: hoursToColdVolume moves data to cold volumes, which need a cluster "
                               "of nodes; this engine runs as one node.");
    catalog::DatabaseMeta meta;
    {
        if (!fileio::exists(dir)) throw RuntimeException("setRetentionPolicy: the database " + path + " does not exist.");
        fileio::DirLock lock(dir);
        if (!catalog::readDatabase(dir, meta))
            throw RuntimeException("setRetentionPolicy: the database " + path + " does not exist.");
    }
    const bool compo = meta.domain->getPartitionType() == COMPO;
    if (dimension < 0 || dimension > (compo ? 1 : 0))
        throw IllegalArgumentException(fn, std::string("setRetentionPolicy: retentionDimension must be ") +
                                               (compo ? "0 or 1" : "0") + " for the database " + path + ".");
    const DomainSP level = compo ? catalog::compoLevels(*meta.domain)[static_cast<size_t>(dimension)] : meta.domain;
    if (hours > std::numeric_limits<long long>::max() / MS_PER_HOUR / 2)
        throw IllegalArgumentException(fn, "setRetentionPolicy: retentionHours is too large.");
    const long long cutoff = Util::toLocalTimestamp(Util::getEpochTime()) - hours * MS_PER_HOUR;
    std::vector<int> old = expired(fn, path, *level, cutoff);
    if (old.empty()) return new Void();
    std::sort(old.begin(), old.end());
    for (const std::string& name : meta.tables) {
        catalog::DfsTableSP table = catalog::loadDfsTable(dir, name, meta.domain);
        if (table->partitionColumn() < 0) continue;  // a dimension table has no time
        std::vector<int> drop;
        for (int p : table->partitionIds()) {
            const int at = compo ? (dimension == 0 ? catalog::compoFirst(p) : catalog::compoSecond(p)) : p;
            if (std::binary_search(old.begin(), old.end(), at)) drop.push_back(p);
        }
        if (!drop.empty()) table->dropPartitions(drop);
    }
    return new Void();
}

const bool registeredStorageRetention = [] {
    static const BuiltinEntry entries[] = {
        {"setRetentionPolicy", &setRetentionPolicyBody, 2, 4},  // drops the partitions older than the retention, now
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
