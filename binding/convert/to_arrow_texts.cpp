// STRING and SYMBOL vectors into Arrow large_string arrays, each text read
// from the engine once and copied once; nothing is made per element.
//
// A long vector is read in parts on the engine's workers with the GIL
// released, each part into its own Arrow chunk, so that no part waits for
// the sizes of the parts before it (one array would take a pass to size the
// texts first and a second to copy them).
#include "convert/to_arrow_texts.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "convert/to_numpy_bulk.h"
#include "core/exceptions.h"
#include "core/helpers.h"
#include "krv/exceptions.h"
#include "krv/symbol_base.h"
#include "krv/text_bytes.h"
#include "krv/text_vectors.h"
#include "krv/worker_pool.h"
#include "pycache/pyobjs.h"

namespace py = pybind11;

namespace converter {

namespace {

using krv::INDEX;

// Texts read at a time, on the stack of the thread at work.
constexpr int VIEWS = 512;
// Elements of a part when a vector is split: few chunks, yet enough parts
// for the workers to share out on a busy machine.
constexpr INDEX TEXT_PART = INDEX(1) << 16;

// Whether the texts at `bytes` between consecutive `offsets` (count + 1 of
// them) are UTF-8: the whole run at once when it is ASCII, else text by
// text (a sequence may not run from one text into the next).
template <class Off>
bool textsAreUtf8(const char* bytes, const Off* offsets, INDEX count) {
    if (krv::asciiOnly(bytes + offsets[0], static_cast<std::size_t>(offsets[count] - offsets[0]))) return true;
    for (INDEX i = 0; i < count; ++i) {
        const std::string_view text(bytes + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i]));
        if (!pybind_kalvero::validUtf8(text)) return false;
    }
    return true;
}

// body(p) for every part p in [0, parts): on this thread for one part, else
// on the engine's workers with the GIL released.
template <class Body>
void forParts(INDEX parts, const Body& body) {
    if (parts == 1) {
        body(INDEX(0));
        return;
    }
    py::gil_scoped_release release;
    krv::pool::parallelFor(parts, body);
}

// Memory of malloc's, freed when the holder goes unless released.
struct Malloced {
    void* p = nullptr;
    Malloced() = default;
    Malloced(const Malloced&) = delete;
    Malloced& operator=(const Malloced&) = delete;
    ~Malloced() { std::free(p); }
    void* release() {
        void* out = p;
        p = nullptr;
        return out;
    }
};

void* checkedRealloc(void* p, std::size_t bytes) {
    void* q = std::realloc(p, std::max<std::size_t>(bytes, 1));
    if (q == nullptr) throw krv::MemoryException();
    return q;
}

// One part of the texts: elements [first, first + count).
struct Part {
    INDEX first = 0, count = 0, nulls = 0;
    int64_t* offsets = nullptr;  // count + 1 of them, in the shared buffer
    char* room = nullptr;        // the part's room in the shared bytes buffer
    std::size_t roomSize = 0, roomAt = 0;
    Malloced spilled, bits;      // the bytes once they outgrow the room
    std::size_t size = 0, capacity = 0;
    bool invalid = false;
};

// Reads a part's texts through `window` into its buffers: its room while
// they fit there, else memory of its own that grows.
template <bool NULLS, class Window>
void readPart(Part& part, bool checkTexts, const Window& window) {
    std::string_view views[VIEWS];
    bool nulls[VIEWS];
    uint8_t* bits = nullptr;
    if (NULLS) {
        part.bits.p = checkedRealloc(nullptr, (static_cast<std::size_t>(part.count) + 7) / 8);
        bits = static_cast<uint8_t*>(part.bits.p);
    }
    char* out = part.room;
    std::size_t capacity = part.roomSize;
    int64_t* const off = part.offsets;
    int64_t at = 0;
    for (INDEX done = 0; done < part.count; done += VIEWS) {
        const int c = static_cast<int>(std::min<INDEX>(VIEWS, part.count - done));
        window(part.first + done, c, views, nulls);
        std::size_t bytes = 0;
        for (int i = 0; i < c; ++i) bytes += views[i].size();
        const std::size_t need = static_cast<std::size_t>(at) + bytes;
        if (need > capacity) {
            capacity = std::max(need, 2 * capacity);
            const bool first = part.spilled.p == nullptr;
            part.spilled.p = checkedRealloc(part.spilled.p, capacity);
            if (first && at > 0) std::memcpy(part.spilled.p, out, static_cast<std::size_t>(at));
            out = static_cast<char*>(part.spilled.p);
        }
        // Locals: stores through the buffers' pointers could alias captured
        // ones, which would then be read again for every text.
        char* const dst = out;
        int64_t* const o = off + done;
        int64_t next = at;
        for (int i = 0; i < c; ++i) {
            const std::size_t len = views[i].size();
            o[i] = next;
            krv::copyTextBytes(dst + next, views[i].data(), len);
            next += static_cast<int64_t>(len);
        }
        at = next;
        if (NULLS) {
            // Windows start at a multiple of 8 elements of the part.
            for (int j = 0; j < c; j += 8) {
                uint8_t byte = 0;
                for (int b = 0; b < 8 && j + b < c; ++b) {
                    byte |= static_cast<uint8_t>(!nulls[j + b]) << b;
                    part.nulls += nulls[j + b];
                }
                bits[(done + j) >> 3] = byte;
            }
        }
    }
    off[part.count] = at;
    part.size = static_cast<std::size_t>(at);
    if (checkTexts && !textsAreUtf8(out, off, part.count)) part.invalid = true;
}

// Reads a part of a STRING vector's texts with the engine's bulk read, which
// writes the bytes and offsets in one pass over the elements and tells
// whether the bytes are ASCII: its room while they fit there, else memory
// of its own that grows. False for a vector the bulk read does not take.
bool readStringPart(Part& part, const krv::Vector& v) {
    krv::TextRun run;
    run.bytes = part.room;
    run.capacity = part.roomSize;
    for (INDEX done = 0;;) {
        const INDEX got = krv::readTexts(v, part.first + done, part.count - done, part.offsets + done, run);
        if (got < 0) return false;
        done += got;
        if (done == part.count) break;
        const std::size_t capacity = std::max(2 * run.capacity, run.size + 64);
        const bool first = part.spilled.p == nullptr;
        part.spilled.p = checkedRealloc(part.spilled.p, capacity);
        if (first && run.size > 0) std::memcpy(part.spilled.p, run.bytes, run.size);
        run.bytes = static_cast<char*>(part.spilled.p);
        run.capacity = capacity;
    }
    part.size = run.size;
    if (!run.ascii && !textsAreUtf8(run.bytes, part.offsets, part.count)) part.invalid = true;
    return true;
}

// A buffer of pyarrow's over memory of malloc's, which it frees.
py::object ownedBuffer(const py::object& pa, Malloced& memory, std::size_t size) {
    if (memory.p == nullptr) memory.p = checkedRealloc(nullptr, 1);
    void* p = memory.p;
    py::capsule owner(p, [](void* q) { std::free(q); });
    memory.release();
    return pa.attr("foreign_buffer")(reinterpret_cast<std::uintptr_t>(p), size, owner);
}

// The n texts `window` gives as a large_string array (a chunked one when
// read in parts), or None when one is no valid UTF-8 (read(part) tells).
// window(first, count, views, nulls) writes the views of texts [first,
// first + count) and, with NULLS, whether each is null; read(part) fills a
// part's buffers from them, or on its own. Both read engine memory only,
// for the workers call them.
//
// The buffers come from pyarrow's pool, which keeps the pages of the
// buffers freed before (new memory of malloc's was new pages each time,
// which the kernel clears as the texts are first written). Each part's
// room for its bytes is a guess made from its first texts, so that the
// parts need no pass of their own to size them; a part whose bytes outgrow
// it takes memory of its own. A single part takes `bound` bytes of room
// instead when that is known (not negative).
template <bool NULLS, class Window, class Read>
py::object largeStrings(INDEX n, long long bound, const Window& window, const Read& read) {
    const auto& cache = pybind_kalvero::getPyObjects();
    const py::object& pa = cache.pyarrow.pyarrowModule;
    const bool split = n >= PARALLEL_FILL_MIN && krv::pool::workerCount() > 1;
    const INDEX size = split ? TEXT_PART : std::max<INDEX>(n, 1);
    const INDEX count = std::max<INDEX>((n + size - 1) / size, 1);
    // Each part's offsets follow the previous part's: its count + 1 of them.
    py::object offsets = pa.attr("allocate_buffer")(sizeof(int64_t) * static_cast<std::size_t>(n + count));
    auto* off = reinterpret_cast<int64_t*>(offsets.attr("address").cast<std::uintptr_t>());
    std::vector<Part> parts(static_cast<std::size_t>(count));
    std::size_t rooms = 0;
    for (INDEX p = 0; p < count; ++p) {
        Part& part = parts[static_cast<std::size_t>(p)];
        part.first = p * size;
        part.count = std::min<INDEX>(size, n - part.first);
        part.offsets = off + part.first + p;
        if (count == 1 && bound >= 0) {
            part.roomSize = static_cast<std::size_t>(bound) + 64;
            rooms = part.roomSize;
            break;
        }
        // A quarter more than the part's first texts say, and a little.
        std::string_view views[VIEWS];
        bool nulls[VIEWS];
        const int sample = static_cast<int>(std::min<INDEX>(VIEWS, part.count));
        std::size_t bytes = 0;
        if (sample > 0) window(part.first, sample, views, nulls);
        for (int i = 0; i < sample; ++i) bytes += views[i].size();
        const std::size_t average = sample == 0 ? 0 : (bytes + sample - 1) / static_cast<std::size_t>(sample);
        const std::size_t guess = average * static_cast<std::size_t>(part.count);
        part.roomSize = guess + guess / 4 + 64;
        part.roomAt = rooms;
        rooms += part.roomSize;
    }
    py::object roomBuffer = pa.attr("allocate_buffer")(std::max<std::size_t>(rooms, 1));
    char* roomData = reinterpret_cast<char*>(roomBuffer.attr("address").cast<std::uintptr_t>());
    for (Part& part : parts) part.room = roomData + part.roomAt;
    forParts(count, [&](INDEX p) { read(parts[static_cast<std::size_t>(p)]); });
    for (const Part& part : parts)
        if (part.invalid) return py::none();
    py::list chunks;
    for (Part& part : parts) {
        const std::size_t offsetBytes = sizeof(int64_t) * (static_cast<std::size_t>(part.count) + 1);
        py::object offsetsOfPart =
            offsets.attr("slice")(reinterpret_cast<char*>(part.offsets) - reinterpret_cast<char*>(off), offsetBytes);
        py::object validity = py::none();
        if (NULLS && part.nulls > 0)
            validity = ownedBuffer(pa, part.bits, (static_cast<std::size_t>(part.count) + 7) / 8);
        py::object bytes = part.spilled.p != nullptr ? ownedBuffer(pa, part.spilled, part.size)
                                                     : roomBuffer.attr("slice")(part.roomAt, part.size);
        chunks.append(pa.attr("LargeStringArray")
                          .attr("from_buffers")(part.count, offsetsOfPart, bytes, validity, NULLS ? part.nulls : 0));
    }
    if (count == 1) return chunks[0];
    return pa.attr("chunked_array")(chunks, pa.attr("large_string")());
}

py::object stringsToArrow(const krv::Vector& v) {
    auto window = [&v](INDEX first, int count, std::string_view* views, bool*) {
        if (!v.getStringView(first, count, views))
            throw pybind_kalvero::BindDataException("Cannot read the texts of a vector.");
    };
    // A vector of the engine's own texts reads them in bulk, its room sized
    // from its live records; any other through views of its texts.
    const long long bound = krv::textBytesBound(v);
    if (bound >= 0)
        return largeStrings<false>(v.size(), bound, window, [&](Part& part) {
            if (!readStringPart(part, v))
                throw pybind_kalvero::BindDataException("Cannot read the texts of a vector.");
        });
    return largeStrings<false>(v.size(), -1, window, [&](Part& part) { readPart<false>(part, true, window); });
}

// The texts of a SYMBOL vector through its base's packed texts, which hold
// each text's bytes in order (SymbolBase::PackedRange): the elements'
// look-ups touch few cache lines, where the base's own objects of its texts
// took one or two misses each (1M distinct symbols, 29 ms to 12 on one core).
py::object symbolsToArrow(const krv::Vector& v) {
    krv::SymbolBaseSP base = v.getSymbolBase();
    if (!base) return py::none();
    using Range = krv::SymbolBase::PackedRange;
    const krv::SymbolBase::PackedRanges ranges = base->packedTexts();
    std::vector<const Range*> at(ranges.size());
    bool ascii = true;
    for (size_t r = 0; r < ranges.size(); ++r) {
        at[r] = ranges[r].get();
        ascii &= ranges[r]->ascii;
    }
    const unsigned count = ranges.empty() ? 0u
                                          : static_cast<unsigned>((ranges.size() - 1) * Range::RANGE + ranges.back()->count());
    auto window = [&](INDEX first, int c, std::string_view* views, bool* nulls) {
        int buf[VIEWS];
        const int* k = v.getIntConst(first, c, buf);
        for (int i = 0; i < c; ++i) {
            // A position outside the base is the null.
            const unsigned position = static_cast<unsigned>(k[i]);
            const bool null = position >= count;
            nulls[i] = null;
            views[i] = null ? std::string_view()
                            : at[position >> Range::BITS]->at(static_cast<int>(position & (Range::RANGE - 1)));
        }
    };
    // Texts of ASCII only need no check; others are checked as they are copied.
    return largeStrings<true>(v.size(), -1, window, [&](Part& part) { readPart<true>(part, !ascii, window); });
}

}  // namespace

py::object textsToArrow(const krv::Vector& vector) {
    if (!pybind_kalvero::getPyObjects().pyarrow.pyarrowImported) return py::none();
    switch (vector.getType()) {
        case krv::DT_STRING: return stringsToArrow(vector);
        case krv::DT_SYMBOL: return symbolsToArrow(vector);
        default: return py::none();
    }
}

}  // namespace converter
