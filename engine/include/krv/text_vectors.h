// Bulk building of STRING and BLOB vectors.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Where texts read in bulk go, laid out as Arrow lays out a large_string
// array: their bytes one after another, and where each starts.
struct TextRun {
    char* bytes = nullptr;
    std::size_t capacity = 0;  // room at bytes
    std::size_t size = 0;      // bytes written: where the next text starts
    // Stays true while every byte written is ASCII; false says some byte
    // may not be (the bytes are then the caller's to look at).
    bool ascii = true;
};

// Writes the texts [first, first + count) of a STRING or BLOB vector into
// `run` from run.bytes + run.size on, each text's start to offsets[k] and
// the end of the last one written to offsets[written], in one pass over the
// elements. It stops before a text that does not fit in run.capacity and
// returns the texts written, to be called again for the rest once there is
// more room; -1, with nothing written, for a vector of another kind or a
// range outside the vector. The null is the empty text.
INDEX readTexts(const Vector& vector, INDEX first, INDEX count, std::int64_t* offsets, TextRun& run);

// At least the bytes of all the texts of a STRING or BLOB vector as a rule
// (the bytes of its live records), a run's room sized at once; -1 for a
// vector of another kind.
long long textBytesBound(const Vector& vector);

}  // namespace krv
