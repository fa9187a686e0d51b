// Evaluator of the script language: the grouping of a query's rows (one
// pass per key column, no allocation per row). The aggregates of a group by
// query that decompose over the rows are in script_eval_query_group_aggregate.cpp.
#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

#include "core/hash_mix.h"
#include "krv/exceptions.h"
#include "krv/interrupt.h"
#include "krv/symbol_base.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "core/long_codes.h"
#include "core/text_codes.h"
#include "runtime/worker_pool.h"
#include "script/script_eval.h"
#include "vector/sort_kernels.h"
#include "vector/unit_scan.h"

namespace krv {
namespace script {
namespace {

constexpr INDEX GROUP_BLOCK = 1024;

// The range of the non-null integral values of a column: slot(v) is 0 for
// the null and 1 + (v - lo) otherwise, so a table of span + 2 entries holds
// every value.
template <class U>
struct ValueRange {
    U lo = 0;
    unsigned long long span = 0;
    bool nulls = false;  // whether any value is the null
    size_t slot(U v) const {
        return v == nullOf<U>() ? 0
                                : static_cast<size_t>(static_cast<unsigned long long>(v) -
                                                      static_cast<unsigned long long>(lo)) + 1;
    }
};

// The least and greatest non-null values of p[from, to); false when all
// are null. `nulls` is set when a value is the null.
//
// Units of up to 4 bytes go in lanes of plain minimums and maximums the
// compiler turns into wide instructions: the null is the type's least
// value, so it never raises the greatest and is the least of all when
// present; one less than each value (wrapping) puts the null last for the
// least non-null value. On 10M INT values, one thread: 6-9 ms against
// 13-17 ms for one running bound per loop; in a two-key group by the scan
// went from a fifth of the time to a tenth (perf, bench_query
// grp_two_keys_100, one worker). LONG units keep a loop with a test per
// value: without wide 64-bit comparisons lanes measured slower.
template <class U>
bool boundsOf(const U* p, INDEX from, INDEX to, U& lo, U& hi, bool& nulls) {
    const U null = nullOf<U>();
    static_assert(std::numeric_limits<U>::is_integer && std::numeric_limits<U>::is_signed, "signed integral units");
    if constexpr (sizeof(U) <= 4) {
        using B = std::make_unsigned_t<U>;
        constexpr U top = std::numeric_limits<U>::max();
        constexpr int LANES = 16;
        U least[LANES], most[LANES], below[LANES];
        for (int j = 0; j < LANES; ++j) {
            least[j] = top;
            most[j] = null;
            below[j] = top;
        }
        auto one = [&](int j, U v) {
            least[j] = v < least[j] ? v : least[j];
            most[j] = v > most[j] ? v : most[j];
            const U w = static_cast<U>(static_cast<B>(static_cast<B>(v) - 1));  // the null -> top
            below[j] = w < below[j] ? w : below[j];
        };
        INDEX i = from;
        for (; i + LANES <= to; i += LANES) {
#pragma GCC unroll 16
            for (int j = 0; j < LANES; ++j) one(j, p[i + j]);
        }
        for (; i < to; ++i) one(0, p[i]);
        for (int j = 1; j < LANES; ++j) {
            least[0] = least[j] < least[0] ? least[j] : least[0];
            most[0] = most[j] > most[0] ? most[j] : most[0];
            below[0] = below[j] < below[0] ? below[j] : below[0];
        }
        if (least[0] == null) nulls = true;
        // A non-null value is above the null: the greatest is the null
        // only when every value is.
        if (most[0] == null) return false;
        lo = static_cast<U>(below[0] + 1);
        hi = most[0];
        return true;
    } else {
        bool any = false;
        for (INDEX i = from; i < to; ++i) {
            if (p[i] == null) {
                nulls = true;
                continue;
            }
            if (!any || p[i] < lo) lo = p[i];
            if (!any || p[i] > hi) hi = p[i];
            any = true;
        }
        return any;
    }
}

template <class U>
ValueRange<U> rangeOf(const U* p, INDEX rows) {
    U lo = 0, hi = 0;
    bool any = false, nulls = false;
    if (!pool::parallel(rows)) {
        any = boundsOf(p, 0, rows, lo, hi, nulls);
    } else {
        // A morsel per task, the morsels' bounds joined after.
        const INDEX morsels = (rows + pool::MORSEL - 1) / pool::MORSEL;
        struct Bounds {
            U lo = 0, hi = 0;
            bool any = false, nulls = false;
        };
        std::vector<Bounds> parts(static_cast<size_t>(morsels));
        pool::forMorselsChecked(rows, [&](INDEX from, INDEX to) {
            Bounds& b = parts[static_cast<size_t>(from / pool::MORSEL)];
            b.any = boundsOf(p, from, to, b.lo, b.hi, b.nulls);
        });
        for (const Bounds& b : parts) {
            nulls |= b.nulls;
            if (!b.any) continue;
            if (!any || b.lo < lo) lo = b.lo;
            if (!any || b.hi > hi) hi = b.hi;
            any = true;
        }
    }
    ValueRange<U> range;
    range.lo = lo;
    range.span = any ? static_cast<unsigned long long>(hi) - static_cast<unsigned long long>(lo) : 0;
    range.nulls = nulls;
    return range;
}

// Codes of integral values in first-seen order through a table indexed by
// value, when the values span a range of at most about the row count
// (nulls have their own place); -1 when they span more.
template <class U>
INDEX rangeCodes(const U* p, INDEX rows, INDEX* codes) {
    const ValueRange<U> range = rangeOf(p, rows);
    const unsigned long long span = range.span;
    if (span > static_cast<unsigned long long>(std::max<INDEX>(rows, 1 << 16))) return -1;
    std::vector<INDEX> direct(static_cast<size_t>(span) + 2, -1);
    INDEX distinct = 0;
    const BlockChecks checks;
    for (INDEX from = 0, to = 0; from < rows; from = to) {
        to = checks.blockEnd(from, rows);
        for (INDEX i = from; i < to; ++i) {
            INDEX& code = direct[range.slot(p[i])];
            if (code < 0) code = distinct++;
            codes[i] = code;
        }
    }
    return distinct;
}

// Groups so far (ids, count of them) split further by integral values of a
// small range, in one pass through a table indexed by (group, value); the
// new groups are numbered in first-seen order. False (nothing changed) when
// the range or the table would be large.
template <class U>
bool splitByRange(const U* p, INDEX rows, INDEX* ids, INDEX& count) {
    const ValueRange<U> range = rangeOf(p, rows);
    const unsigned long long span = range.span;
    const long long limit = std::max<INDEX>(rows, 1 << 16);
    if (span >= static_cast<unsigned long long>(limit)) return false;
    const long long slots = static_cast<long long>(span) + 2;
    if (slots * count > limit) return false;
    std::vector<INDEX> direct(static_cast<size_t>(slots * count), -1);
    INDEX next = 0;
    const BlockChecks checks;
    for (INDEX from = 0, to = 0; from < rows; from = to) {
        to = checks.blockEnd(from, rows);
        for (INDEX i = from; i < to; ++i) {
            INDEX& id = direct[static_cast<size_t>(ids[i] * slots) + range.slot(p[i])];
            if (id < 0) id = next++;
            ids[i] = id;
        }
    }
    count = next;
    return true;
}

// Checks that a key gives one value per row.
void checkKey(const Node& at, const ConstantSP& value, INDEX rows) {
    if (value->isScalar() || !value->isArray() || value->size() != rows) {
        fail(at, "A sort or group key must be a vector with one value per row");
    }
}

// Codes of one key's values in first-seen order; returns how many there are.
INDEX keyCodes(const Node& at, const ConstantSP& value, INDEX rows, INDEX* codes) {
    if (value->isScalar() || !value->isArray() || value->size() != rows) {
        fail(at, "A sort or group key must be a vector with one value per row");
    }
    const Vector* vec = static_cast<const Vector*>(value.get());
    DATA_CATEGORY cat = value->getCategory();
    if (value->getType() == DT_SYMBOL) {
        // Directly by the symbol's position in its base (the null first).
        std::vector<INDEX> direct;
        INDEX distinct = 0;
        int buf[GROUP_BLOCK];
        for (INDEX start = 0; start < rows; start += GROUP_BLOCK) {
            if (start % INTERRUPT_BLOCK == 0) checkInterrupt();
            int len = static_cast<int>(std::min(GROUP_BLOCK, rows - start));
            const int* p = vec->getIntConst(start, len, buf);
            for (int i = 0; i < len; ++i) {
                size_t slot = p[i] == NULL_INT ? 0 : static_cast<size_t>(p[i]) + 1;
                if (slot >= direct.size()) direct.resize(std::max(slot + 1, direct.size() * 2), -1);
                INDEX& code = direct[slot];
                if (code < 0) code = distinct++;
                codes[start + i] = code;
            }
        }
        return distinct;
    }
    if (cat == INTEGRAL || cat == LOGICAL || cat == TEMPORAL) {
        INDEX distinct = -1;
        if (const void* units = vec->getDataArray()) {
            visitRawType(value->getType(), [&](auto tag) {
                using U = typename decltype(tag)::type;
                if constexpr (std::is_same<U, char>::value || std::is_same<U, short>::value ||
                              std::is_same<U, int>::value || std::is_same<U, long long>::value) {
                    distinct = rangeCodes(static_cast<const U*>(units), rows, codes);
                }
            });
        }
        if (distinct >= 0) return distinct;
        LongCodes table;
        long long buf[GROUP_BLOCK];
        for (INDEX start = 0; start < rows; start += GROUP_BLOCK) {
            if (start % INTERRUPT_BLOCK == 0) checkInterrupt();
            int len = static_cast<int>(std::min(GROUP_BLOCK, rows - start));
            const long long* p = vec->getLongConst(start, len, buf);
            for (int i = 0; i < len; ++i) codes[start + i] = table.insert(p[i]);
        }
        return table.count();
    }
    if (cat == DENARY) {
        // By the unscaled values at the column's one scale: exact. DECIMAL32
        // and DECIMAL64 units as integers (by their range when it is small).
        INDEX distinct = -1;
        const void* units = vec->getDataArray();
        visitRawType(value->getType(), [&](auto tag) {
            using U = typename decltype(tag)::type;
            if constexpr (std::is_same<U, int>::value || std::is_same<U, long long>::value) {
                if (units) distinct = rangeCodes(static_cast<const U*>(units), rows, codes);
            }
        });
        if (distinct >= 0) return distinct;
        return decimalKeyCodes(*vec, rows, codes);
    }
    if (cat == FLOATING) {
        LongCodes table;
        double buf[GROUP_BLOCK];
        for (INDEX start = 0; start < rows; start += GROUP_BLOCK) {
            if (start % INTERRUPT_BLOCK == 0) checkInterrupt();
            int len = static_cast<int>(std::min(GROUP_BLOCK, rows - start));
            const double* p = vec->getDoubleConst(start, len, buf);
            for (int i = 0; i < len; ++i) {
                double d = p[i] == 0.0 ? 0.0 : p[i];
                long long bits;
                std::memcpy(&bits, &d, sizeof bits);
                codes[start + i] = table.insert(bits);
            }
        }
        return table.count();
    }
    if (cat == LITERAL) {
        // Texts in first-seen order, viewed in the vector's storage where it
        // can be (copied into the table otherwise).
        TextCodes table;
        std::string_view views[GROUP_BLOCK];
        std::vector<std::string> buf;
        for (INDEX start = 0; start < rows; start += GROUP_BLOCK) {
            if (start % INTERRUPT_BLOCK == 0) checkInterrupt();
            int len = static_cast<int>(std::min(GROUP_BLOCK, rows - start));
            if (vec->getStringView(start, len, views)) {
                for (int i = 0; i < len; ++i) codes[start + i] = table.insert(views[i], true);
                continue;
            }
            buf.resize(static_cast<size_t>(len));
            vec->getString(start, len, buf.data());
            for (int i = 0; i < len; ++i) codes[start + i] = table.insert(buf[static_cast<size_t>(i)], false);
        }
        return table.count();
    }
    fail(at, "Values of type " + Util::getDataTypeString(value->getType()) + " cannot be sorted or grouped");
}

}  // namespace

namespace {

// A key whose values map to slots 0 .. slots-1 directly: null at 0, a value
// v at v - lo + 1 (SYMBOL: its position in the base, lo 0).
struct SlotKey {
    const void* units = nullptr;
    DATA_TYPE type = DT_VOID;
    long long lo = 0;
    long long slots = 0;
    bool nulls = true;  // false when the values were all seen not to be the null
};

// The key as slots, when it is a SYMBOL or an integral key whose values
// span fewer than `limit`.
bool slotKey(const ConstantSP& value, INDEX rows, long long limit, SlotKey& key) {
    if (value->isScalar() || !value->isVector() || value->size() != rows) return false;
    const Vector* vec = static_cast<const Vector*>(value.get());
    key.units = vec->getDataArray();
    key.type = value->getType();
    if (key.units == nullptr) return false;
    if (key.type == DT_SYMBOL) {
        key.lo = 0;
        key.slots = static_cast<long long>(vec->getSymbolBase()->size()) + 1;
        return key.slots <= limit;
    }
    DATA_CATEGORY cat = value->getCategory();
    if (cat != INTEGRAL && cat != LOGICAL && cat != TEMPORAL) return false;
    bool ok = false;
    visitRawType(key.type, [&](auto tag) {
        using U = typename decltype(tag)::type;
        if constexpr (std::is_same<U, char>::value || std::is_same<U, short>::value || std::is_same<U, int>::value ||
                      std::is_same<U, long long>::value) {
            const ValueRange<U> range = rangeOf(static_cast<const U*>(key.units), rows);
            const unsigned long long span = range.span;
            if (span >= static_cast<unsigned long long>(limit)) return;
            key.lo = range.lo;
            key.slots = static_cast<long long>(span) + 2;
            key.nulls = range.nulls;
            ok = true;
        }
    });
    return ok;
}

// acc[j] += slot of row start + j, times `stride` (the keys' slots
// combined are fewer than 2^31). Units of up to 4 bytes compute in 32 bits
// (a value's offset from lo is below the key's slots), which the compiler
// turns into wide instructions, and are read ahead as the other streaming
// loops here: a block of int units is one 4 KiB page.
template <class U>
void addSlots(const U* p, long long lo, INDEX stride, INDEX start, int len, INDEX* acc) {
    const U null = nullOf<U>();
    p += start;
    if constexpr (sizeof(U) <= 4) {
        const unsigned base = static_cast<unsigned>(static_cast<int>(lo)) - 1u;
        const unsigned step = static_cast<unsigned>(stride);
        int j = 0;
        for (; j + 16 <= len; j += 16) {
            vecimpl::prefetchAhead(p + j);
            for (int k = j; k < j + 16; ++k) {
                const U v = p[k];
                const unsigned slot = v == null ? 0u : static_cast<unsigned>(static_cast<int>(v)) - base;
                acc[k] = static_cast<INDEX>(static_cast<unsigned>(acc[k]) + slot * step);
            }
        }
        for (; j < len; ++j) {
            const U v = p[j];
            const unsigned slot = v == null ? 0u : static_cast<unsigned>(static_cast<int>(v)) - base;
            acc[j] = static_cast<INDEX>(static_cast<unsigned>(acc[j]) + slot * step);
        }
    } else {
        for (int j = 0; j < len; ++j) {
            const U v = p[j];
            acc[j] += v == null ? 0 : static_cast<INDEX>(static_cast<long long>(v) - lo + 1) * stride;
        }
    }
}

// ids[i] = the group of row i by one key's slot, groups numbered in
// first-seen order through `table` (-1: no group yet), each group's first
// row appended to `firsts`; returns the count.
template <class U>
INDEX slotIds(const U* p, INDEX rows, long long lo, INDEX* table, INDEX* ids, std::vector<INDEX>& firsts) {
    const U null = nullOf<U>();
    INDEX next = 0;
    auto one = [&](INDEX i) {
        const U v = p[i];
        INDEX& id = table[v == null ? 0 : static_cast<size_t>(static_cast<long long>(v) - lo + 1)];
        if (id < 0) {
            id = next++;
            firsts.push_back(i);
        }
        ids[i] = id;
    };
    const BlockChecks checks;
    for (INDEX from = 0, to = 0; from < rows; from = to) {
        to = checks.blockEnd(from, rows);
        INDEX i = from;
        for (; i + 16 <= to; i += 16) {
            vecimpl::prefetchAhead(p + i);
            for (INDEX j = i; j < i + 16; ++j) one(j);
        }
        for (; i < to; ++i) one(i);
    }
    return next;
}

// True when the aggregates of a group by index their accumulators by key
// code (see slotGroups: at most 4 entries per group and 4096 more) however
// many groups the rows hold, or as many as the first 2^16 rows show
// already: their groups can then be left to the aggregates' pass. At most
// SPLIT_GROUPS slots, so the pass's counters stay few.
template <class U>
bool fewSlots(const U* p, INDEX rows, long long lo, long long slots) {
    constexpr long long SLACK = 4096;
    if (slots <= SLACK) return true;
    if (slots > (1 << 16)) return false;
    std::vector<unsigned char> seen(static_cast<size_t>(slots), 0);
    const U null = nullOf<U>();
    long long distinct = 0;
    const INDEX sample = std::min<INDEX>(rows, 1 << 16);
    for (INDEX i = 0; i < sample; ++i) {
        const size_t slot = p[i] == null ? 0 : static_cast<size_t>(static_cast<long long>(p[i]) - lo + 1);
        distinct += seen[slot] == 0;
        seen[slot] = 1;
    }
    return slots <= 4 * distinct + SLACK;
}

// Groups of all keys at once through a table indexed by the keys' slots
// (one pass over the rows), numbered in first-seen order, their first rows
// in `firsts` (found on the way: a scan of the codes for them read most
// rows when groups start late, as those of a late date do); false when a
// key does not map to slots or the table would be large.
// With the worker pool the sizes of the groups are counted on the way.
// One key of units up to 4 bytes on the pool: the rows' codes are left
// unwritten (grouped.slotUnits set) and the groups' first rows go to
// `firsts`; reading the key again costs no more than reading codes.
bool slotGroups(GroupedRows& grouped, INDEX rows, INDEX* ids, INDEX& count, std::vector<INDEX>& firsts) {
    const std::vector<ConstantSP>& values = grouped.keyValues;
    std::vector<INDEX>& sizes = grouped.sizes;
    const long long limit = std::max<INDEX>(rows, 1 << 16);
    std::vector<SlotKey> keys(values.size());
    long long total = 1;
    for (size_t k = 0; k < values.size(); ++k) {
        if (!slotKey(values[k], rows, limit, keys[k])) return false;
        total *= keys[k].slots;
        if (total > limit) return false;
    }
    if (keys.size() == 1 && pool::parallel(rows) && total * 2 * pool::lanesFor(rows) <= MAX_SPLIT_STATE) {
        bool narrow = false, intUnits = false, defer = false;
        visitRawType(keys[0].type, [&](auto tag) {
            using U = typename decltype(tag)::type;
            if constexpr (std::is_same<U, char>::value || std::is_same<U, short>::value ||
                          std::is_same<U, int>::value) {
                narrow = true;
                intUnits = std::is_same<U, INDEX>::value;
                defer = grouped.findInPass && fewSlots(static_cast<const U*>(keys[0].units), rows, keys[0].lo, total);
                if (defer) return;
                const U* p = static_cast<const U*>(keys[0].units);
                const U null = nullOf<U>();
                const long long lo = keys[0].lo;
                count = groupSlotsCounted(
                    rows, total,
                    [&](INDEX from, INDEX to, INDEX* first, INDEX* counts) {
                        auto one = [&](INDEX i) {
                            const U v = p[i];
                            const INDEX slot = v == null ? 0 : static_cast<INDEX>(static_cast<long long>(v) - lo + 1);
                            if (first[slot] == NO_ROW) first[slot] = i;
                            ++counts[slot];
                        };
                        INDEX i = from;
                        for (; i + 16 <= to; i += 16) {
                            vecimpl::prefetchAhead(p + i);
                            for (INDEX j = i; j < i + 16; ++j) one(j);
                        }
                        for (; i < to; ++i) one(i);
                    },
                    grouped.codeOfSlot, sizes, firsts);
            }
        });
        if (narrow) {
            grouped.slotUnits = keys[0].units;
            grouped.slotType = keys[0].type;
            grouped.slotLo = keys[0].lo;
            if (defer) {
                // The groups are found by the aggregates' pass, by key code
                // (read straight from the units when the key's range showed
                // no null; a SYMBOL key's units are not scanned for one).
                grouped.keySlots = total;
                grouped.unitsAreKeyCodes = intUnits && grouped.slotLo == 0 && !keys[0].nulls;
                grouped.pendingKeys.push_back(nullptr);  // set by formGroups
                return true;
            }
            // Aggregates index their accumulators by key code, with no
            // lookup of each row's group code, while the key's slots are
            // few: a part's accumulators then hold at most a few times the
            // groups' entries. The lookup was a third of the split
            // aggregates' time (perf, bench_query grp_sum_avg_100 and
            // grp_sum_avg_5000 with 2 workers).
            if (total <= 4LL * count + 4096) {
                grouped.keySlots = total;
                // No row in the null slot 0 and values from 0: each unit is its key code.
                grouped.unitsAreKeyCodes = intUnits && grouped.slotLo == 0 && grouped.codeOfSlot[0] < 0;
                grouped.keyCodeOf.resize(static_cast<size_t>(count));
                for (long long slot = 0; slot < total; ++slot) {
                    const INDEX code = grouped.codeOfSlot[static_cast<size_t>(slot)];
                    if (code >= 0) grouped.keyCodeOf[static_cast<size_t>(code)] = static_cast<INDEX>(slot == 0 ? total - 1 : slot - 1);
                }
            }
            return true;
        }
    }
    auto slotsOf = [&](INDEX from, INDEX to, INDEX* first) {
        if (keys.size() == 1) {
            // One key: its slot straight from its units.
            visitRawType(keys[0].type, [&](auto tag) {
                using U = typename decltype(tag)::type;
                if constexpr (std::is_same<U, char>::value || std::is_same<U, short>::value ||
                              std::is_same<U, int>::value || std::is_same<U, long long>::value) {
                    const U* p = static_cast<const U*>(keys[0].units);
                    const U null = nullOf<U>();
                    const long long lo = keys[0].lo;
                    for (INDEX i = from; i < to; ++i) {
                        const U v = p[i];
                        const INDEX slot = v == null ? 0 : static_cast<INDEX>(static_cast<long long>(v) - lo + 1);
                        ids[i] = slot;
                        if (first[slot] == NO_ROW) first[slot] = i;
                    }
                }
            });
            return;
        }
        INDEX acc[GROUP_BLOCK];
        for (INDEX start = from; start < to; start += GROUP_BLOCK) {
            if ((start - from) % INTERRUPT_BLOCK == 0) checkInterrupt();
            int len = static_cast<int>(std::min(GROUP_BLOCK, to - start));
            std::fill(acc, acc + len, 0);
            INDEX stride = 1;
            for (const SlotKey& key : keys) {
                visitRawType(key.type, [&](auto tag) {
                    using U = typename decltype(tag)::type;
                    if constexpr (std::is_same<U, char>::value || std::is_same<U, short>::value ||
                                  std::is_same<U, int>::value || std::is_same<U, long long>::value) {
                        addSlots(static_cast<const U*>(key.units), key.lo, stride, start, len, acc);
                    }
                });
                stride *= static_cast<INDEX>(key.slots);
            }
            for (int j = 0; j < len; ++j) {
                const INDEX slot = static_cast<INDEX>(acc[j]);
                ids[start + j] = slot;
                if (first[slot] == NO_ROW) first[slot] = start + j;
            }
        }
    };
    if (pool::parallel(rows) && total * pool::lanesFor(rows) <= MAX_SPLIT_STATE) {
        // Each row's slot a morsel per task, then the slots numbered in
        // first-seen order as below.
        std::vector<INDEX> kept;
        count = groupSlotsSplit(ids, rows, total, slotsOf, sizes, firsts, keys.size() > 1 ? &kept : nullptr);
        if (!kept.empty()) {
            // Aggregates index their accumulators by slot, read straight
            // from the ids: the pass mapping every row's slot to its code
            // was a fifth of a two-key group by's time (perf, bench_query
            // grp_two_keys_100, 8 workers).
            grouped.idsHoldSlots = true;
            grouped.keySlots = total;
            grouped.codeOfSlot = std::move(kept);
            grouped.keyCodeOf.resize(static_cast<size_t>(count));
            for (long long slot = 0; slot < total; ++slot) {
                const INDEX code = grouped.codeOfSlot[static_cast<size_t>(slot)];
                if (code >= 0) grouped.keyCodeOf[static_cast<size_t>(code)] = static_cast<INDEX>(slot);
            }
        }
        return true;
    }
    std::vector<INDEX> table(static_cast<size_t>(total), -1);
    if (keys.size() == 1) {
        // One key: its slot is the table's index.
        const SlotKey& key = keys[0];
        visitRawType(key.type, [&](auto tag) {
            using U = typename decltype(tag)::type;
            if constexpr (std::is_same<U, char>::value || std::is_same<U, short>::value ||
                          std::is_same<U, int>::value || std::is_same<U, long long>::value) {
                count = slotIds(static_cast<const U*>(key.units), rows, key.lo, table.data(), ids, firsts);
            }
        });
        return true;
    }
    INDEX next = 0;
    INDEX acc[GROUP_BLOCK];
    for (INDEX start = 0; start < rows; start += GROUP_BLOCK) {
        if (start % INTERRUPT_BLOCK == 0) checkInterrupt();
        int len = static_cast<int>(std::min(GROUP_BLOCK, rows - start));
        std::fill(acc, acc + len, 0);
        INDEX stride = 1;
        for (const SlotKey& key : keys) {
            visitRawType(key.type, [&](auto tag) {
                using U = typename decltype(tag)::type;
                if constexpr (std::is_same<U, char>::value || std::is_same<U, short>::value ||
                              std::is_same<U, int>::value || std::is_same<U, long long>::value) {
                    addSlots(static_cast<const U*>(key.units), key.lo, stride, start, len, acc);
                }
            });
            stride *= static_cast<INDEX>(key.slots);
        }
        for (int j = 0; j < len; ++j) {
            INDEX& id = table[static_cast<size_t>(acc[j])];
            if (id < 0) {
                id = next++;
                firsts.push_back(start + j);
            }
            ids[start + j] = id;
        }
    }
    count = next;
    return true;
}

}  // namespace

void formGroups(const std::vector<const Node*>& keyNodes, GroupedRows& grouped, INDEX rows) {
    Scratch<INDEX>& ids = grouped.ids;
    grouped.rows = rows;
    ids.reset(rows);
    INDEX count = rows > 0 ? 1 : 0;
    if (keyNodes.empty()) std::fill(ids.begin(), ids.end(), 0);
    Scratch<INDEX> codes;
    // The groups' sizes are counted once asked for (countRows()).
    grouped.sizes.clear();
    grouped.slotUnits = nullptr;
    grouped.idsHoldSlots = false;
    grouped.keyCodeOf.clear();
    grouped.keySlots = 0;
    grouped.unitsAreKeyCodes = false;
    grouped.pendingKeys.clear();
    std::vector<INDEX> first;
    bool direct = !keyNodes.empty() && slotGroups(grouped, rows, ids.data(), count, first);
    if (grouped.pending()) grouped.pendingKeys = keyNodes;
    for (size_t k = 0; k < keyNodes.size() && !direct; ++k) {
        if (k == 0) {
            count = keyCodes(*keyNodes[k], grouped.keyValues[k], rows, ids.data());
            continue;
        }
        const ConstantSP& value = grouped.keyValues[k];
        checkKey(*keyNodes[k], value, rows);
        DATA_CATEGORY cat = value->getCategory();
        const void* units = static_cast<const Vector*>(value.get())->getDataArray();
        bool split = false;
        if ((cat == INTEGRAL || cat == LOGICAL || cat == TEMPORAL) && units) {
            visitRawType(value->getType(), [&](auto tag) {
                using U = typename decltype(tag)::type;
                if constexpr (std::is_same<U, char>::value || std::is_same<U, short>::value ||
                              std::is_same<U, int>::value || std::is_same<U, long long>::value) {
                    split = splitByRange(static_cast<const U*>(units), rows, ids.data(), count);
                }
            });
        }
        if (split) continue;
        codes.reset(rows);
        INDEX distinct = keyCodes(*keyNodes[k], value, rows, codes.data());
        // Pairs (group so far, code) numbered in first-seen order: directly
        // when the pairs are few, else through a hash table.
        long long pairs = static_cast<long long>(count) * distinct;
        if (pairs <= std::max<long long>(rows, 1 << 16)) {
            std::vector<INDEX> direct(static_cast<size_t>(pairs), -1);
            INDEX next = 0;
            const BlockChecks checks;
            for (INDEX from = 0, to = 0; from < rows; from = to) {
                to = checks.blockEnd(from, rows);
                for (INDEX i = from; i < to; ++i) {
                    INDEX& id = direct[static_cast<size_t>(ids[i]) * distinct + codes[i]];
                    if (id < 0) id = next++;
                    ids[i] = id;
                }
            }
            count = next;
        } else {
            LongCodes table;
            const BlockChecks checks;
            for (INDEX from = 0, to = 0; from < rows; from = to) {
                to = checks.blockEnd(from, rows);
                for (INDEX i = from; i < to; ++i) ids[i] = table.insert(static_cast<long long>(ids[i]) * distinct + codes[i]);
            }
            count = table.count();
        }
    }
    if (grouped.pending()) return;
    if (static_cast<INDEX>(first.size()) != count) {
        // The first rows, unless found on the way: a scan of the codes
        // until each has shown (with groups that start late, most rows).
        first.assign(count, 0);
        for (INDEX i = 0, seen = 0; i < rows && seen < count; ++i) {
            if (ids[i] == seen) first[seen++] = i;
        }
    }
    orderGroups(keyNodes, grouped, count, first);
}

void orderGroups(const std::vector<const Node*>& keyNodes, GroupedRows& grouped, INDEX count, std::vector<INDEX>& first) {
    // Groups are numbered by first appearance; renumber them in key order
    // by the keys' values at their first rows.
    std::vector<KeyColumn> keys;
    VectorSP firstRows = indexVector(first);
    for (size_t k = 0; k < keyNodes.size(); ++k) {
        keys.push_back(readKey(*keyNodes[k], takeRows(grouped.keyValues[k], firstRows), count));
    }
    auto less = [&](INDEX x, INDEX y) {
        for (const KeyColumn& key : keys) {
            int c = key.compare(x, y);
            if (c != 0) return c < 0;
        }
        return false;
    };
    std::vector<INDEX>& codeOf = grouped.codeOf;
    codeOf.resize(count);
    for (INDEX g = 0; g < count; ++g) codeOf[g] = g;
    // Sorted on the pool and stopped between its pieces when the run is
    // interrupted: many groups by radix orders of the keys (sortPermutation).
    if (!std::is_sorted(codeOf.begin(), codeOf.end(), less)) {
        if (count >= vecimpl::RADIX_MIN) {
            codeOf = sortPermutation(keys, std::vector<bool>(keys.size(), true), count);
        } else {
            vecimpl::stableSort(codeOf.data(), count, less);
        }
    }
    grouped.groupOf.resize(count);
    for (INDEX g = 0; g < count; ++g) grouped.groupOf[codeOf[g]] = g;
    grouped.groupCount = count;
    grouped.firstRows.resize(count);
    for (INDEX g = 0; g < count; ++g) grouped.firstRows[g] = first[codeOf[g]];
}

}  // namespace script
}  // namespace krv
