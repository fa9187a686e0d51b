// Evaluator of the script language: a grouping's rows read by group code
// or key code, counted, and put in group order and back (the grouping
// itself is formed in script_eval_query_group.cpp).
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "krv/interrupt.h"
#include "krv/type_traits.h"
#include "krv/vector.h"
#include "runtime/worker_pool.h"
#include "script/script_eval.h"
#include "vector/unit_scan.h"

namespace krv {
namespace script {
namespace {

constexpr INDEX ROWS_BLOCK = 1024;

// out[j] = the key code of p[j]: v - lo, the null nullCode. In 32 bits (a
// non-null value minus the least is at most the span), the units of 16
// rows copied to a local array and the null chosen by a mask, the form in
// which the compiler's -O2 vectoriser takes the loop: these codes are
// computed for every block of a group by pass whose key may hold the null
// (a SYMBOL key: its null flag is not relied on), and the scalar loop was
// a fifth of the pass's time (perf, grp_sum_avg_100 with 8 workers).
template <class U>
void keyCodesOf(const U* __restrict p, int len, INDEX null, unsigned lo, INDEX nullCode, INDEX* __restrict out) {
    int j = 0;
    for (; j + 16 <= len; j += 16) {
        vecimpl::prefetchAhead(p + j);
        INDEX v[16];
        for (int k = 0; k < 16; ++k) v[k] = p[j + k];
        for (int k = 0; k < 16; ++k) {
            const unsigned code = static_cast<unsigned>(v[k]) - lo;
            const unsigned isNull = 0u - static_cast<unsigned>(v[k] == null);
            out[j + k] = static_cast<INDEX>((code & ~isNull) | (static_cast<unsigned>(nullCode) & isNull));
        }
    }
    for (; j < len; ++j) {
        const INDEX v = p[j];
        out[j] = v == null ? nullCode : static_cast<INDEX>(static_cast<unsigned>(v) - lo);
    }
}

}  // namespace

// The place in group order of each code's first row.
std::vector<INDEX> GroupedRows::startsByCode() const {
    std::vector<INDEX> next(groupCount);
    for (INDEX g = 0; g < groupCount; ++g) next[codeOf[g]] = offsets[g];
    return next;
}

const INDEX* GroupedRows::codes(INDEX start, int len, INDEX* buf) const {
    if (idsWritten() || idsHoldSlots) return ids.data() + start;
    if (!byKeyCode()) return slotCodes(start, len, buf);
    if (unitsAreKeyCodes) return static_cast<const INDEX*>(slotUnits) + start;
    visitRawType(slotType, [&](auto tag) {
        using U = typename decltype(tag)::type;
        if constexpr (std::is_same<U, char>::value || std::is_same<U, short>::value || std::is_same<U, int>::value) {
            const U* p = static_cast<const U*>(slotUnits) + start;
            keyCodesOf(p, len, nullOf<U>(), static_cast<unsigned>(slotLo), static_cast<INDEX>(keySlots - 1), buf);
        }
    });
    return buf;
}

const INDEX* GroupedRows::slotCodes(INDEX start, int len, INDEX* buf) const {
    visitRawType(slotType, [&](auto tag) {
        using U = typename decltype(tag)::type;
        if constexpr (std::is_same<U, char>::value || std::is_same<U, short>::value || std::is_same<U, int>::value) {
            const U* p = static_cast<const U*>(slotUnits) + start;
            const U null = nullOf<U>();
            // The map shifted so that a value indexes it directly (the
            // null tested apart); locals, so the stores into buf are not
            // taken to change them.
            const INDEX* map = codeOfSlot.data() + 1;
            const long long lo = slotLo;
            const INDEX nullCode = codeOfSlot[0];
            // The units read ahead as every streaming loop here does: a
            // block of int units is one 4 KiB page, where the hardware's
            // stream detection starts over. Without it the lookups waited
            // on memory and split group by aggregates lost to one thread
            // (bench_query grp_sum_avg_100, 30M rows: 2 workers 101 ms
            // against 1 worker 66 ms; 56 ms with it).
            auto one = [&](int j) {
                const U v = p[j];
                buf[j] = v == null ? nullCode : map[static_cast<long long>(v) - lo];
            };
            int j = 0;
            for (; j + 16 <= len; j += 16) {
                vecimpl::prefetchAhead(p + j);
                for (int k = j; k < j + 16; ++k) one(k);
            }
            for (; j < len; ++j) one(j);
        }
    });
    return buf;
}

void GroupedRows::writeIds() {
    if (idsWritten()) return;
    INDEX* out = ids.data();
    if (idsHoldSlots) {
        const INDEX* code = codeOfSlot.data();
        pool::forMorsels(rows, [&](INDEX from, INDEX to) {
            for (INDEX i = from; i < to; ++i) out[i] = code[out[i]];
        });
        idsHoldSlots = false;
        return;
    }
    pool::forMorsels(rows, [&](INDEX from, INDEX to) {
        INDEX buf[ROWS_BLOCK];
        for (INDEX start = from; start < to; start += ROWS_BLOCK) {
            if ((start - from) % INTERRUPT_BLOCK == 0) checkInterrupt();
            const int len = static_cast<int>(std::min(ROWS_BLOCK, to - start));
            const INDEX* c = slotCodes(start, len, buf);
            std::memcpy(out + start, c, sizeof(INDEX) * static_cast<size_t>(len));
        }
    });
    slotUnits = nullptr;
}

void GroupedRows::countRows() {
    writeIds();
    if (!offsets.empty()) return;
    if (static_cast<INDEX>(sizes.size()) != groupCount && !countRowsSplit(ids.data(), rows, groupCount, sizes)) {
        sizes.assign(groupCount, 0);
        const INDEX* id = ids.data();
        INDEX* size = sizes.data();
        INDEX i = 0;
        if (groupCount <= (1 << 16)) {
            // Four counters per group, for rows in turn: a group's next row
            // rarely waits on the count its last one is still writing.
            std::vector<INDEX> more(static_cast<size_t>(groupCount) * 3, 0);
            INDEX* c1 = more.data();
            INDEX* c2 = c1 + groupCount;
            INDEX* c3 = c2 + groupCount;
            for (; i + 4 <= rows; i += 4) {
                vecimpl::prefetchAhead(id + i);
                ++size[id[i]];
                ++c1[id[i + 1]];
                ++c2[id[i + 2]];
                ++c3[id[i + 3]];
            }
            for (INDEX g = 0; g < groupCount; ++g) size[g] += c1[g] + c2[g] + c3[g];
        }
        for (; i < rows; ++i) ++size[id[i]];
    }
    offsets.assign(groupCount + 1, 0);
    for (INDEX g = 0; g < groupCount; ++g) offsets[g + 1] = offsets[g] + sizes[codeOf[g]];
}

void GroupedRows::sortRows() {
    if (order) return;
    countRows();
    order = newPositions(rows, orderData_);
    auto move = [&](INDEX from, INDEX to, INDEX* next) {
        const BlockChecks checks;
        for (INDEX s = from, e = from; s < to; s = e) {
            e = checks.blockEnd(s, to);
            for (INDEX i = s; i < e; ++i) orderData_[next[ids[i]]++] = i;
        }
    };
    if (forGroupedParts(*this, move)) return;
    std::vector<INDEX> next = startsByCode();
    move(0, rows, next.data());
}

void GroupedRows::partition(DATA_TYPE type, const void* byRow, void* byGroup) const {
    visitRawType(type, [&](auto tag) {
        using U = typename decltype(tag)::type;
        if constexpr (unitWidth<U>() > 0) {
            const U* s = static_cast<const U*>(byRow);
            U* d = static_cast<U*>(byGroup);
            auto move = [&](INDEX from, INDEX to, INDEX* next) {
                const BlockChecks checks;
                for (INDEX b = from, e = from; b < to; b = e) {
                    e = checks.blockEnd(b, to);
                    for (INDEX i = b; i < e; ++i) d[next[ids[i]]++] = s[i];
                }
            };
            if (forGroupedParts(*this, move)) return;
            std::vector<INDEX> next = startsByCode();
            move(0, rows, next.data());
        }
    });
}

void GroupedRows::unpartition(DATA_TYPE type, const void* byGroup, void* byRow) const {
    visitRawType(type, [&](auto tag) {
        using U = typename decltype(tag)::type;
        if constexpr (unitWidth<U>() > 0) {
            const U* s = static_cast<const U*>(byGroup);
            U* d = static_cast<U*>(byRow);
            auto move = [&](INDEX from, INDEX to, INDEX* next) {
                const BlockChecks checks;
                for (INDEX b = from, e = from; b < to; b = e) {
                    e = checks.blockEnd(b, to);
                    for (INDEX i = b; i < e; ++i) d[i] = s[next[ids[i]]++];
                }
            };
            if (forGroupedParts(*this, move)) return;
            std::vector<INDEX> next = startsByCode();
            move(0, rows, next.data());
        }
    });
}

}  // namespace script
}  // namespace krv
