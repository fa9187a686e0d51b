// STRING and BLOB vectors: texts read in bulk into a run of bytes laid out
// as Arrow lays out a large_string array.
#include <algorithm>
#include <cstring>

#include "vector/string_vector.h"

namespace krv {
namespace vecimpl {

namespace {

// A text this long or shorter moves as one fixed-size copy of its bytes and
// what follows them in the arena, which the next text overwrites (a copy of
// the exact length branches on it).
constexpr size_t SHORT_MOVE = 16;
// Texts up to this long move in such copies too, one after another (a call
// to memcpy each and a look at their bytes of its own: 1M texts of 24 bytes,
// 10 ms against 6).
constexpr size_t LONGEST_MOVE = 64;
// Texts between two looks at the room left for short moves.
constexpr INDEX TEXTS_PER_CHECK = 256;
// What a null reads as its record: a zero length, and room for a short move.
alignas(16) const char NULL_RECORD[1 + SHORT_MOVE] = {};


}  // namespace

// One pass over the elements: each text's record read, its bytes moved and
// its start written. Whether the bytes are ASCII comes from the words moved
// (a short move's, the bytes after the text included: a stray top bit there
// only costs the caller its own look), not from a second read of the bytes
// written, which waited on them (1M texts of 6 bytes: 2.4 ms to 2.8).
template <class Unit>
INDEX StringVector::writeRun(const Unit* elements, INDEX count, const char* arena, size_t arenaSize, int64_t* offsets,
                             TextRun& run, uint64_t& anyBits) {
    // The last record offsets copies of SHORT_MOVE and of LONGEST_MOVE bytes
    // read records from only (live or dead), never the arena's unwritten
    // end, whose stray bytes would say non-ASCII.
    const uint64_t movable = arenaSize > 1 + SHORT_MOVE ? arenaSize - 1 - SHORT_MOVE : 0;
    const uint64_t longMovable = arenaSize > 1 + LONGEST_MOVE ? arenaSize - 1 - LONGEST_MOVE : 0;
    // Locals: the bytes' stores could alias what the arguments point at,
    // which would then be read and written again for every text.
    char* const out = run.bytes;
    const size_t capacity = run.capacity;
    size_t at = run.size;
    uint64_t any = 0;
    for (INDEX from = 0; from < count; from += TEXTS_PER_CHECK) {
        const INDEX to = std::min<INDEX>(count, from + TEXTS_PER_CHECK);
        for (INDEX k = from; k < to;) {
            // While the room holds a short move of each text left, a loop of
            // few instructions and no look at the room; it leaves a longer
            // text, or one at the end of the arena, to the moves below.
            if (SHORT_MOVE * static_cast<size_t>(to - k + 1) <= capacity - at) {
                for (; k < to; ++k) {
                    const uint64_t off = static_cast<uint64_t>(elements[k]);
                    const char* record = off == 0 ? NULL_RECORD : arena + off;
                    const size_t len = static_cast<unsigned char>(record[0]);
                    if ((len > SHORT_MOVE) | (off > movable)) break;
                    offsets[k] = static_cast<int64_t>(at);
                    uint64_t head, tail;
                    std::memcpy(&head, record + 1, sizeof head);
                    std::memcpy(&tail, record + 1 + sizeof head, sizeof tail);
                    std::memcpy(out + at, &head, sizeof head);
                    std::memcpy(out + at + sizeof head, &tail, sizeof tail);
                    any |= head | tail;
                    at += len;
                }
                if (k == to) break;
            }
            const uint64_t off = static_cast<uint64_t>(elements[k]);
            const char* record = off == 0 ? NULL_RECORD : arena + off;
            size_t len = static_cast<unsigned char>(record[0]);
            const char* text = record + 1;
            if (len == LONG_TEXT) {
                uint32_t wide;
                std::memcpy(&wide, text, sizeof wide);
                len = wide;
                text += sizeof wide;
            }
            offsets[k] = static_cast<int64_t>(at);
            // Short moves one after another where the arena and the room
            // hold them all, else a copy of the exact length.
            if (len <= LONGEST_MOVE && off <= longMovable && LONGEST_MOVE <= capacity - at) {
                for (size_t moved = 0; moved < len; moved += SHORT_MOVE) {
                    uint64_t head, tail;
                    std::memcpy(&head, text + moved, sizeof head);
                    std::memcpy(&tail, text + moved + sizeof head, sizeof tail);
                    std::memcpy(out + at + moved, &head, sizeof head);
                    std::memcpy(out + at + moved + sizeof head, &tail, sizeof tail);
                    any |= head | tail;
                }
            } else if (len <= capacity - at) {
                copyTextBytes(out + at, text, len);
                any |= orOfBytes(text, len);
            } else {
                run.size = at;
                anyBits = any;
                return k;
            }
            at += len;
            ++k;
        }
    }
    run.size = at;
    anyBits = any;
    return count;
}

INDEX StringVector::readTexts(INDEX first, INDEX count, int64_t* offsets, TextRun& run) const {
    if (!validRange(first, count, size()) || run.size > run.capacity) return -1;
    uint64_t any = 0;
    const INDEX written = offsets_.visit(
        [&](const auto* units) { return writeRun(units + first, count, arena_, arenaSize_, offsets, run, any); });
    offsets[written] = static_cast<int64_t>(run.size);
    if (any & TEXT_TOP_BITS) run.ascii = false;
    return written;
}

}  // namespace vecimpl

INDEX readTexts(const Vector& vector, INDEX first, INDEX count, std::int64_t* offsets, TextRun& run) {
    const auto* strings = dynamic_cast<const vecimpl::StringVector*>(&vector);
    return strings == nullptr ? -1 : strings->readTexts(first, count, offsets, run);
}

long long textBytesBound(const Vector& vector) {
    const auto* strings = dynamic_cast<const vecimpl::StringVector*>(&vector);
    return strings == nullptr ? -1 : static_cast<long long>(strings->liveRecordBytes());
}

}  // namespace krv
