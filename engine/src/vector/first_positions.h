// The first position of each of many values in a vector, in time linear in
// the two counts: the smaller side goes into a hash table once (a slot holds
// a position of that side), the larger side is read once against it.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/hash_mix.h"
#include "krv/interrupt.h"
#include "krv/types.h"

namespace krv {
namespace vecimpl {

// Hashes and equality of the units compared by find: a unit equals another
// when == says so, so -0.0 hashes as 0.0 and a NaN equals nothing.
struct UnitHash {
    template <class T>
    uint64_t operator()(T v) const {
        if constexpr (std::is_floating_point<T>::value) {
            const double d = v == 0 ? 0.0 : static_cast<double>(v);
            uint64_t bits;
            std::memcpy(&bits, &d, sizeof bits);
            return mix64(bits);
        } else if constexpr (sizeof(T) == 16) {
            const auto u = static_cast<unsigned __int128>(v);
            return mix64(static_cast<uint64_t>(u) ^ mix64(static_cast<uint64_t>(u >> 64)));
        } else {
            return mix64(static_cast<uint64_t>(static_cast<long long>(v)));
        }
    }
    uint64_t operator()(std::string_view v) const { return mix64(std::hash<std::string_view>()(v)); }
};

// For each j < ny with valid[j], out[j] = the first i < nx with
// xAt(i) == yAt(j), else -1; out[j] = -1 where !valid[j]. xAt and yAt give
// units of type U by position. The run's interrupt is checked between blocks.
template <class U, class XAt, class YAt>
void firstPositions(INDEX nx, XAt xAt, INDEX ny, YAt yAt, const char* valid, INDEX* out) {
    const UnitHash hash;
    const BlockChecks checks;
    for (INDEX j = 0; j < ny; ++j) out[j] = -1;
    if (nx == 0 || ny == 0) return;
    // Open addressing over positions of the hashed side, at most half full.
    const INDEX hashed = ny <= nx ? ny : nx;
    size_t slotCount = 16;
    while (slotCount < 2 * static_cast<size_t>(hashed)) slotCount <<= 1;
    const size_t mask = slotCount - 1;
    std::vector<INDEX> slots(slotCount, -1);

    if (ny <= nx) {
        // The distinct values sought: rep[j] is the first j' with yAt(j') ==
        // yAt(j), whose out[] gets the answer; x is read until each was met.
        std::vector<INDEX> rep(static_cast<size_t>(ny), -1);
        INDEX distinct = 0;
        for (INDEX from = 0, to = 0; from < ny; from = to) {
            to = checks.blockEnd(from, ny);
            for (INDEX j = from; j < to; ++j) {
                if (!valid[j]) continue;
                const U u = yAt(j);
                if (!(u == u)) continue;  // a NaN is found nowhere
                size_t s = hash(u) & mask;
                while (slots[s] >= 0 && !(yAt(slots[s]) == u)) s = (s + 1) & mask;
                if (slots[s] < 0) {
                    slots[s] = j;
                    ++distinct;
                }
                rep[j] = slots[s];
            }
        }
        INDEX left = distinct;
        for (INDEX from = 0, to = 0; from < nx && left > 0; from = to) {
            to = checks.blockEnd(from, nx);
            for (INDEX i = from; i < to && left > 0; ++i) {
                const U u = xAt(i);
                for (size_t s = hash(u) & mask; slots[s] >= 0; s = (s + 1) & mask) {
                    if (yAt(slots[s]) == u) {
                        if (out[slots[s]] < 0) {
                            out[slots[s]] = i;
                            --left;
                        }
                        break;
                    }
                }
            }
        }
        for (INDEX j = 0; j < ny; ++j)
            if (rep[j] >= 0 && rep[j] != j) out[j] = out[rep[j]];
        return;
    }
    // Fewer elements than values sought: x's first positions go in the table.
    for (INDEX from = 0, to = 0; from < nx; from = to) {
        to = checks.blockEnd(from, nx);
        for (INDEX i = from; i < to; ++i) {
            const U u = xAt(i);
            if (!(u == u)) continue;
            size_t s = hash(u) & mask;
            while (slots[s] >= 0 && !(xAt(slots[s]) == u)) s = (s + 1) & mask;
            if (slots[s] < 0) slots[s] = i;
        }
    }
    for (INDEX from = 0, to = 0; from < ny; from = to) {
        to = checks.blockEnd(from, ny);
        for (INDEX j = from; j < to; ++j) {
            if (!valid[j]) continue;
            const U u = yAt(j);
            for (size_t s = hash(u) & mask; slots[s] >= 0; s = (s + 1) & mask) {
                if (xAt(slots[s]) == u) {
                    out[j] = slots[s];
                    break;
                }
            }
        }
    }
}

}  // namespace vecimpl
}  // namespace krv
