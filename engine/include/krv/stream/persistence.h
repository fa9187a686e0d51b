// Persistence of shared stream tables: an append log under
// <home>/streaming/persistence/<name>/.
#pragma once

#include "krv/stream/stream_table.h"

namespace krv {

struct PersistenceOptions {
    bool asynWrite = true;
    bool compress = true;
    long long cacheSize = 0;
    long long retentionMinutes = 1440;
    bool flushSync = false;
    long long preCache = -1;  // -1: the default (cacheSize, all rows when 0)
};

// Starts persisting a shared stream table; throws RuntimeException on refusal.
void enablePersistence(const StreamTableSP& table, const PersistenceOptions& options);
// Stops persisting; `clear` also deletes the log.
void disablePersistence(const StreamTableSP& table, bool clear);
// The persistence dictionary of the table (every key present, off values when not persisted).
ConstantSP persistenceMeta(const StreamTableSP& table);

}  // namespace krv
