// The distinct values of a column (distinct_values.h).
#include "lib/distinct_values.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>

#include "core/key_set.h"
#include "core/text_codes.h"
#include "krv/interrupt.h"
#include "krv/type_traits.h"
#include "lib/column_texts.h"
#include "lib/decimal_folds.h"
#include "lib/script_lib.h"

namespace krv {
namespace lib {
namespace {

// The values met so far: each new one counted, and its position kept when asked.
class Found {
public:
    Found(DistinctValues& out, bool positions) : out_(out), positions_(positions) {}
    void value(INDEX row) {
        ++out_.count;
        if (positions_) out_.firsts.push_back(row);
    }
    void null(INDEX row) {
        if (out_.null) return;
        out_.null = true;
        value(row);
    }

private:
    DistinctValues& out_;
    bool positions_;
};

template <class U>
constexpr bool IS_INTEGER_UNIT =
    std::is_same<U, short>::value || std::is_same<U, int>::value || std::is_same<U, long long>::value;

// Calls f(units, start, len) for v's blocks of units U in order (in place
// where v stores U; decimals at their own scale), the run's interrupt
// checked between blocks.
template <class U, class F>
void forUnitBlocks(const Vector& v, F&& f) {
    const BlockChecks checks;
    const bool decimal = isDecimalType(v.getType());
    const INDEX n = v.size();
    U buf[CHUNK];
    for (INDEX start = 0; start < n; start += CHUNK) {
        if (start % INTERRUPT_BLOCK == 0) checks.check();
        const int len = static_cast<int>(std::min<INDEX>(CHUNK, n - start));
        const U* p;
        if constexpr (std::is_same<U, char>::value) p = v.getCharConst(start, len, buf);
        else if constexpr (std::is_same<U, short>::value) p = v.getShortConst(start, len, buf);
        else if constexpr (std::is_same<U, float>::value) p = v.getFloatConst(start, len, buf);
        else if constexpr (std::is_same<U, double>::value) p = v.getDoubleConst(start, len, buf);
        else if constexpr (std::is_same<U, int>::value)
            p = decimal ? dec::unitWindow<U>(v, start, len, buf) : v.getIntConst(start, len, buf);
        else p = decimal ? dec::unitWindow<U>(v, start, len, buf) : v.getLongConst(start, len, buf);
        f(p, start, len);
    }
}

// Inserts the keys of v's blocks in a KeySet in order, keys(units, len,
// keys) making a block's keys; `null` (the set's free mark) stands for the
// null. Once the set outgrows the caches the slot of a key some places
// ahead is asked for before its turn, so the memory reads of the probes
// overlap. A set about to grow while most of a block's keys were new is
// grown at once to what the rows left would fill at that block's rate (up
// to sixteen times its size), rather than doubled again and again.
template <class U, class K>
void insertKeys(const Vector& v, KeySet& set, unsigned long long null, Found& found, K&& keysOf) {
    constexpr int AHEAD = 16;
    const INDEX n = v.size();
    unsigned long long keys[CHUNK];
    size_t fresh = 0;  // new keys of the last block
    forUnitBlocks<U>(v, [&](const U* p, INDEX start, int len) {
        if (set.room() < static_cast<size_t>(len) && fresh * 2 > static_cast<size_t>(CHUNK)) {
            const double rate = static_cast<double>(fresh) / CHUNK;
            const size_t projected = set.size() + static_cast<size_t>(rate * static_cast<double>(n - start));
            set.reserve(std::min(projected, set.size() * 16));
        }
        keysOf(p, len, keys);
        const size_t before = set.size();
        int i = 0;
        if (set.large()) {
            for (; i + AHEAD < len; ++i) {
                set.prefetch(keys[i + AHEAD]);
                if (keys[i] == null) found.null(start + i);
                else if (set.insert(keys[i])) found.value(start + i);
            }
        }
        for (; i < len; ++i) {
            if (keys[i] == null) found.null(start + i);
            else if (set.insert(keys[i])) found.value(start + i);
        }
        fresh = len == CHUNK ? set.size() - before : 0;
    });
}

// BOOL and CHAR: a mark per possible unit.
void charUnits(const Vector& v, Found& found) {
    char seen[256] = {};
    forUnitBlocks<char>(v, [&](const char* p, INDEX start, int len) {
        for (int i = 0; i < len; ++i) {
            char& s = seen[static_cast<unsigned char>(p[i])];
            if (s) continue;
            s = 1;
            if (p[i] == nullOf<char>()) found.null(start + i);
            else found.value(start + i);
        }
    });
}

// SHORT, INT, LONG, the temporal types and DECIMAL32/64 by their units: a
// bit per value when the values span a range of a few times their count
// (or a small one), else a KeySet.
template <class U>
void integerUnits(const Vector& v, Found& found) {
    const U null = nullOf<U>();
    // The null is the unit's least value: the least present value is the
    // least with the nulls raised to the greatest.
    U lo = std::numeric_limits<U>::max(), hi = null;
    forUnitBlocks<U>(v, [&](const U* p, INDEX, int len) {
        U l = lo, h = hi;
        for (int i = 0; i < len; ++i) {
            const U x = p[i];
            l = std::min(l, x == null ? std::numeric_limits<U>::max() : x);
            h = std::max(h, x);
        }
        lo = l;
        hi = h;
    });
    const INDEX n = v.size();
    const bool any = lo <= hi;
    const unsigned long long span = any ? static_cast<unsigned long long>(static_cast<long long>(hi)) -
                                              static_cast<unsigned long long>(static_cast<long long>(lo))
                                        : 0;
    const unsigned long long bitsLimit = std::max<unsigned long long>(8ULL * static_cast<unsigned long long>(n), 1ULL << 16);
    if (!any || span < bitsLimit) {
        std::vector<uint64_t> seen(static_cast<size_t>(span >> 6) + 1, 0);
        const unsigned long long base = static_cast<unsigned long long>(static_cast<long long>(lo));
        forUnitBlocks<U>(v, [&](const U* p, INDEX start, int len) {
            for (int i = 0; i < len; ++i) {
                if (p[i] == null) {
                    found.null(start + i);
                    continue;
                }
                const unsigned long long at = static_cast<unsigned long long>(static_cast<long long>(p[i])) - base;
                uint64_t& word = seen[static_cast<size_t>(at >> 6)];
                const uint64_t bit = uint64_t(1) << (at & 63);
                if (word & bit) continue;
                word |= bit;
                found.value(start + i);
            }
        });
        return;
    }
    const unsigned long long nullKey = static_cast<unsigned long long>(NULL_LONG);
    KeySet set(nullKey);
    insertKeys<U>(v, set, nullKey, found, [&](const U* p, int len, unsigned long long* keys) {
        for (int i = 0; i < len; ++i) {
            keys[i] = p[i] == null ? nullKey : static_cast<unsigned long long>(static_cast<long long>(p[i]));
        }
    });
}

// FLOAT and DOUBLE by the bits of their values: -0.0 as 0.0; a NaN (which
// no vector stores) as the null.
template <class U>
void floatingUnits(const Vector& v, Found& found) {
    using Bits = typename std::conditional<sizeof(U) == 8, uint64_t, uint32_t>::type;
    const auto keyOf = [](U x) {
        Bits bits;
        std::memcpy(&bits, &x, sizeof bits);
        return static_cast<unsigned long long>(bits);
    };
    const U null = nullOf<U>();
    const unsigned long long nullKey = keyOf(null);
    KeySet set(nullKey);
    insertKeys<U>(v, set, nullKey, found, [&](const U* p, int len, unsigned long long* keys) {
        for (int i = 0; i < len; ++i) {
            U x = p[i];
            if (x == 0) x = 0;
            if (x != x) x = null;
            keys[i] = keyOf(x);
        }
    });
}

// Texts by their text (SYMBOL by its symbols), other types by their text
// form; the null reads as the empty text.
void textValues(const Vector& v, Found& found, DistinctValues& out) {
    TextCodes table;
    struct Scan {
        TextCodes& table;
        Found& found;
        INDEX next;
        INDEX code(std::string_view text, bool stable) { return table.insert(text, stable); }
        void codes(const std::string_view* texts, int len, INDEX* out) { table.insertAll(texts, len, true, out); }
        void put(INDEX row, INDEX code) {
            if (code != next) return;
            ++next;
            found.value(row);
        }
    } scan{table, found, 0};
    forTexts(v, scan);
    out.null = table.find(std::string_view()) >= 0;
}

}  // namespace

DistinctValues distinctValues(const Vector& v, bool positions) {
    DistinctValues out;
    Found found(out, positions);
    const bool done = v.getCategory() != LITERAL && visitRawType(v.getType(), [&](auto tag) {
        using U = typename decltype(tag)::type;
        if constexpr (std::is_same<U, char>::value) {
            charUnits(v, found);
            return true;
        } else if constexpr (IS_INTEGER_UNIT<U>) {
            integerUnits<U>(v, found);
            return true;
        } else if constexpr (std::is_floating_point<U>::value) {
            floatingUnits<U>(v, found);
            return true;
        } else {
            return false;
        }
    });
    if (!done) textValues(v, found, out);
    return out;
}

}  // namespace lib
}  // namespace krv
