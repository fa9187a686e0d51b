// STRING and BLOB vectors: many texts appended in parts, on the worker pool
// for large counts, into a text store sized once.
#include <algorithm>
#include <type_traits>
#include <vector>

#include "krv/exceptions.h"
#include "krv/text_vectors.h"
#include "runtime/worker_pool.h"
#include "vector/string_vector.h"

namespace krv {
namespace vecimpl {

namespace {

// Views asked of the source at a time, on the stack of the thread at work.
constexpr int VIEWS = 512;

// body(p) for every part p in [0, parts): on this thread for one part, else
// on the pool.
template <class Body>
void forParts(INDEX parts, const Body& body) {
    if (parts == 1) {
        body(INDEX(0));
        return;
    }
    pool::parallelFor(parts, body);
}

}  // namespace

void StringVector::appendInParts(INDEX n, const std::function<void(INDEX, int, std::string_view*)>& views) {
    if (n <= 0) return;
    checkCount(static_cast<long long>(size()) + n);
    const INDEX part = pool::parallel(n) ? pool::MORSEL : n;
    const INDEX parts = static_cast<INDEX>((static_cast<long long>(n) + part - 1) / part);
    // each(first, texts, count) over part p's texts, VIEWS at a time.
    auto visit = [&](INDEX p, auto&& each) {
        const INDEX first = p * part;
        const INDEX end = static_cast<INDEX>(std::min<long long>(n, static_cast<long long>(first) + part));
        std::string_view texts[VIEWS];
        for (INDEX at = first; at < end; at += VIEWS) {
            const int count = static_cast<int>(std::min<INDEX>(VIEWS, end - at));
            views(at, count, texts);
            each(at, texts, count);
        }
    };

    // The record bytes of each part.
    struct Part {
        size_t bytes = 0;
        size_t longest = 0;
        bool anyEmpty = false;
        size_t start = 0;  // from the first record appended
    };
    std::vector<Part> found(static_cast<size_t>(parts));
    forParts(parts, [&](INDEX p) {
        Part& f = found[static_cast<size_t>(p)];
        visit(p, [&](INDEX, const std::string_view* texts, int count) {
            for (int k = 0; k < count; ++k) {
                const size_t len = texts[k].size();
                f.longest = std::max(f.longest, len);
                f.bytes += len == 0 ? 0 : recordSize(len);
                f.anyEmpty |= len == 0;
            }
        });
    });
    size_t total = 0, longest = 0;
    bool anyEmpty = false;
    for (Part& f : found) {
        f.start = total;
        total += f.bytes;
        longest = std::max(longest, f.longest);
        anyEmpty |= f.anyEmpty;
    }
    checkLength(longest);

    // One growth for all records (offsets widen here when the store passes
    // what 32 bits hold), then each part writes into its own range.
    if (total > 0) growArena(total);
    offsets_.ensureExtra(n);
    const INDEX held = size();
    const size_t base = arenaSize_;
    offsets_.visit([&](auto* units) {
        using Unit = std::remove_pointer_t<decltype(units)>;
        forParts(parts, [&](INDEX p) {
            const Part& f = found[static_cast<size_t>(p)];
            char* at = arena_ + base + f.start;
            char* const end = at + f.bytes;
            visit(p, [&](INDEX first, const std::string_view* texts, int count) {
                Unit* out = units + held + first;
                for (int k = 0; k < count; ++k) {
                    const size_t len = texts[k].size();
                    if (len == 0) {
                        out[k] = 0;
                        continue;
                    }
                    if (recordSize(len) > static_cast<size_t>(end - at))
                        throw RuntimeException("The texts changed while they were copied.");
                    out[k] = static_cast<Unit>(at - arena_);
                    at = writeRecord(at, texts[k]);
                }
            });
            if (at != end) throw RuntimeException("The texts changed while they were copied.");
        });
    });
    arenaSize_ = base + total;
    offsets_.setSize(held + n);
    if (anyEmpty) containNull_ = true;
    changed();
}

}  // namespace vecimpl

bool appendTexts(Vector& vector, INDEX n, const TextViews& views) {
    auto* strings = dynamic_cast<vecimpl::StringVector*>(&vector);
    if (strings == nullptr) return false;
    strings->appendInParts(n, views);
    return true;
}

}  // namespace krv
