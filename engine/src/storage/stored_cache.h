// The rows of stored tables kept in memory: a process-wide cache with a
// limit in bytes, which the stored tables fill as they read their segment
// files (and the whole-table copies they build for reads of every row) and
// which lets the least recently used entries go when it is full. What it
// holds counts as memory the process holds for its users (heldMemory()):
// on a node it fills the node's account, and it is given back as a request
// starts while the node is short of room (remote/node_budget.h), as well as
// by clearAllCache().
// An entry is only the cache's own reference: a read that took the rows
// keeps them for as long as it needs them, whatever the cache lets go.
#pragma once

#include <cstdint>
#include <string>

#include "krv/table.h"

namespace krv {
namespace catalog {
namespace storedcache {

// The rows kept under `key`, or null (counted as recently used).
TableSP find(const std::string& key);
// Keeps `rows` under `key` when they fit the limit, letting the least
// recently used entries go as needed.
void put(const std::string& key, const TableSP& rows);
// Lets go of the entry under `key`, if any.
void erase(const std::string& key);
// Lets go of the entries whose key starts with `prefix` (a table's folder).
void eraseUnder(const std::string& prefix);
// Lets go of every entry, and gives the allocator's free pages back to the system.
void clear();
// Lets go of least recently used entries until the cache holds at most
// `bytes`; does nothing when another thread is working on the cache.
void shrinkTo(int64_t bytes) noexcept;

// The bytes the entries hold (an estimate from their row counts and column widths).
int64_t bytes();
// The limit (bytes); process-wide.
int64_t limit();
void setLimit(int64_t bytes);
// The limit a process starts with.
int64_t defaultLimit();

}  // namespace storedcache
}  // namespace catalog
}  // namespace krv
