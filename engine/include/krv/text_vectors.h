// Bulk building of STRING and BLOB vectors.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "krv/vector.h"

namespace krv {

// Room in a STRING or BLOB vector for `count` more non-empty texts holding
// `bytes` bytes in all, made at once: appending them then moves and maps no
// more memory. False, with nothing done, for a vector of another type.
bool reserveTexts(Vector& vector, std::size_t bytes, std::size_t count);

// Views of the texts [first, first + count) of a source, written to out
// (count is at most a few hundred); an empty view is the null.
using TextViews = std::function<void(INDEX first, int count, std::string_view* out)>;

// Appends the n texts of `views` to a STRING or BLOB vector, split across
// the engine's workers for large n (krv/worker_pool.h): a first pass sums
// each part's record bytes, the text store grows once to their total, and
// each part then writes its records from the offset where the parts before
// it end. The vector is the one appending the texts in order on one thread
// makes, record offsets included. `views` is called from several threads at
// once, twice for each text; it must touch no Python object and give the
// same texts both times. False, with nothing done, for a vector of another
// type; a text longer than 4294967295 bytes, or texts that changed between
// the passes, throw with nothing appended.
bool appendTexts(Vector& vector, INDEX n, const TextViews& views);

}  // namespace krv
