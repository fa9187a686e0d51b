// Key codes of the joins and grouping functions (join_keys.h).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <string>
#include <type_traits>

#include "krv/exceptions.h"
#include "krv/interrupt.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "core/long_codes.h"
#include "core/text_codes.h"
#include "core/wide_codes.h"
#include "lib/column_texts.h"
#include "lib/join_keys.h"
#include "lib/script_lib.h"
#include "runtime/worker_pool.h"
#include "vector/decimal_keys.h"
#include "vector/unfilled_vector.h"

namespace krv {
namespace lib {
namespace {

// How a pair of key columns is compared: as 64-bit integers, as doubles by their bits, as strings,
// or as exact decimal values. kindOf picks one kind for both sides, so that build and probe values
// go through the same reading before they meet in a table.
enum class KeyKind { LONG, DOUBLE, TEXT, DECIMAL };

// DT_SYMBOL is left out whatever its category, so that a symbol column is not matched by value
// against integers here.
bool integralLike(const Constant& v) {
    const DATA_CATEGORY c = v.getCategory();
    return (c == INTEGRAL || c == LOGICAL || c == TEMPORAL) && v.getType() != DT_SYMBOL;
}

// The order of the tests matters: integers first, then exact decimals, then doubles, then text, so
// a pair takes the strictest comparison that fits it. groupCodes passes the same column twice, and
// then neither throw can be reached, because the two types are equal.
KeyKind kindOf(const ConstantSP& a, const ConstantSP& b, const char* function) {
    const DATA_CATEGORY ca = a->getCategory(), cb = b->getCategory();
    if (integralLike(*a) && integralLike(*b)) {
        // A temporal column goes only with its own type, as equal stored numbers of two temporal
        // types need not be the same time. Two non-temporal columns of different integral types
        // pass and are compared as 64-bit integers.
        if ((ca == TEMPORAL || cb == TEMPORAL) && a->getType() != b->getType())
            throw RuntimeException(std::string(function) + ": matching columns of types " +
                                   Util::getDataTypeString(a->getType()) + " and " +
                                   Util::getDataTypeString(b->getType()) + " cannot be compared.");
        return KeyKind::LONG;
    }
    // A decimal beside a decimal or a whole number: by the exact values.
    if ((deckeys::isDecimal(*a) || deckeys::isDecimal(*b)) && deckeys::keyableWithDecimal(*a) &&
        deckeys::keyableWithDecimal(*b))
        return KeyKind::DECIMAL;
    // Only pairs that the tests above did not take get here, for example an integral column beside
    // a floating one.
    const auto numeric = [](const Constant& v) {
        const DATA_CATEGORY c = v.getCategory();
        return c == INTEGRAL || c == LOGICAL || c == FLOATING || c == DENARY;
    };
    if (numeric(*a) && numeric(*b)) return KeyKind::DOUBLE;
    // The two types may differ here, since both sides are compared by their text.
    if (ca == LITERAL && cb == LITERAL) return KeyKind::TEXT;
    if (a->getType() == b->getType()) return KeyKind::TEXT;  // any other type by its text
    throw RuntimeException(std::string(function) + ": matching columns of types " +
                           Util::getDataTypeString(a->getType()) + " and " + Util::getDataTypeString(b->getType()) +
                           " cannot be compared.");
}

// Checks a key column before the cast to Vector. The result refers into the caller's smart
// pointer, which must stay alive while it is used.
const Vector& vectorOf(const ConstantSP& v, INDEX rows, const char* function) {
    if (!v || v->isScalar() || !v->isVector() || v->size() != rows)
        throw RuntimeException(std::string(function) + ": a key must be a vector with one value per row.");
    return static_cast<const Vector&>(*v);
}

// Reads a column block by block as 64-bit keys of the given kind and calls
// f(start, len, keys).
template <class F>
void forLongKeys(const Vector& vec, KeyKind kind, F&& f) {
    const INDEX rows = vec.size();
    // The keys handed to f may lie in these buffers, which the next block overwrites, so f has to
    // finish with them before it returns.
    long long buf[CHUNK];
    double dbuf[CHUNK];
    for (INDEX start = 0; start < rows; start += CHUNK) {
        // start moves in steps of CHUNK, so the check runs at row 0 and then at common multiples
        // of CHUNK and INTERRUPT_BLOCK.
        if (start % INTERRUPT_BLOCK == 0) checkInterrupt();
        const int len = static_cast<int>(std::min(CHUNK, rows - start));
        if (kind == KeyKind::LONG) {
            f(start, len, vec.getLongConst(start, len, buf));
            continue;
        }
        const double* d = vec.getDoubleConst(start, len, dbuf);
        // From here on two doubles are equal when their 64 bits are, so values that must match but
        // differ in bits are brought to one form first. NaN has many bit patterns, and 0.0 and
        // -0.0 differ in the sign bit. x is a copy, so the column itself is not changed.
        for (int i = 0; i < len; ++i) {
            double x = d[i];
            if (std::isnan(x)) x = NULL_DOUBLE;  // NaN is the null
            if (x == 0.0) x = 0.0;               // -0 equals 0
            std::memcpy(&buf[i], &x, sizeof x);
        }
        f(start, len, buf);
    }
}

// Codes of decimal keys by their exact values at the build side's scale
// (64-bit keys unless the build side is DECIMAL128): a probe value with a
// digit past that scale, or beyond the keys' width, equals no build value.
template <class Key, class Codes>
INDEX decimalCodesOf(const Vector& build, const Vector* probe, INDEX* bc, INDEX* pc) {
    static_assert(CHUNK <= deckeys::BLOCK, "blocks the decimal reader takes");
    // Both sides are read at the build side's scale. With a build scale of 2, 1.50 has the key
    // 150; a probe value 1.5 is also read as 150 and matches, while 1.505 has no exact key at that
    // scale and gets -1.
    const int scale = deckeys::scaleOf(build);
    Codes table;
    Key keys[CHUNK];
    char ok[CHUNK];
    const auto each = [&](const Vector& v, auto&& f) {
        const INDEX rows = v.size();
        for (INDEX start = 0; start < rows; start += CHUNK) {
            if (start % INTERRUPT_BLOCK == 0) checkInterrupt();
            const int len = static_cast<int>(std::min(CHUNK, rows - start));
            if constexpr (std::is_same<Key, long long>::value) deckeys::readAt64(v, scale, start, len, keys, ok);
            else deckeys::readAt(v, scale, start, len, keys, ok);
            f(start, len);
        }
    };
    // The build side is read at its own scale, so ok is not consulted. This pass must be complete
    // before the probe pass looks anything up.
    each(build, [&](INDEX start, int len) {
        for (int i = 0; i < len; ++i) bc[start + i] = table.insert(keys[i]);
    });
    if (probe) {
        each(*probe, [&](INDEX start, int len) {
            for (int i = 0; i < len; ++i) pc[start + i] = ok[i] ? table.find(keys[i]) : -1;
        });
    }
    return table.count();
}

// The build side alone sets the key width: a DECIMAL128 probe beside a narrower build still uses
// 64-bit keys, and its values that do not fit drop out through their ok flag.
INDEX decimalCodes(const Vector& build, const Vector* probe, INDEX* bc, INDEX* pc) {
    if (build.getType() == DT_DECIMAL128) return decimalCodesOf<int128, WideCodes>(build, probe, bc, pc);
    return decimalCodesOf<long long, LongCodes>(build, probe, bc, pc);
}

// Codes of one pair of columns: build rows numbered, probe rows looked up.
INDEX columnCodes(const Vector& build, const Vector* probe, KeyKind kind, INDEX* bc, INDEX* pc) {
    // bc needs one slot per build row and pc one per probe row; pc is not touched when probe is
    // null. The result is the number of distinct build keys. Probe keys are only looked up, so
    // they add nothing to that count.
    if (kind == KeyKind::DECIMAL) return decimalCodes(build, probe, bc, pc);
    if (kind == KeyKind::TEXT) {
        TextCodes table;
        struct Build {
            TextCodes& table;
            INDEX* out;
            INDEX code(std::string_view s, bool stable) { return table.insert(s, stable); }
            // The parameter out hides the member of the same name: this writes to the array passed
            // in, while put writes to the column's own codes.
            void codes(const std::string_view* s, int len, INDEX* out) { table.insertAll(s, len, true, out); }
            void put(INDEX row, INDEX c) { out[row] = c; }
        } b{table, bc};
        forTexts(build, b);
        if (probe) {
            struct Probe {
                TextCodes& table;
                INDEX* out;
                INDEX code(std::string_view s, bool) { return table.find(s); }
                void codes(const std::string_view* s, int len, INDEX* out) { table.findAll(s, len, out); }
                void put(INDEX row, INDEX c) { out[row] = c; }
            } p{table, pc};
            forTexts(*probe, p);
        }
        return table.count();
    }
    // Integral keys of a small range: a table indexed by value.
    if (kind == KeyKind::LONG) {
        // any makes the first value set both bounds; without it, the starting zeros would stay in
        // the range of a column holding only 5 and 9, or only negative values.
        long long lo = 0, hi = 0;
        bool any = false;
        forLongKeys(build, kind, [&](INDEX, int len, const long long* p) {
            for (int i = 0; i < len; ++i) {
                if (!any || p[i] < lo) lo = p[i];
                if (!any || p[i] > hi) hi = p[i];
                any = true;
            }
        });
        // The subtraction is unsigned because hi - lo can overflow a signed 64-bit integer; modulo
        // 2^64 it gives the true distance for every pair with lo <= hi.
        const unsigned long long span =
            any ? static_cast<unsigned long long>(hi) - static_cast<unsigned long long>(lo) : 0;
        // Keeps the direct table in proportion to the input: 1,000 rows allow spans below 65,536,
        // and 100,000 rows allow spans below 200,000. Wider ranges go to the hash table further
        // down.
        const unsigned long long limit = std::max<unsigned long long>(2ULL * static_cast<unsigned long long>(build.size()), 1 << 16);
        if (any && span < limit) {
            // One slot per value from lo to hi, both included, with -1 for a value not seen yet.
            // Build values 7, 3, 7 give lo 3, span 4 and five slots; their codes come out as 0, 1,
            // 0, in order of first appearance.
            std::vector<INDEX> direct(static_cast<size_t>(span) + 1, -1);
            INDEX next = 0;
            forLongKeys(build, kind, [&](INDEX start, int len, const long long* p) {
                for (int i = 0; i < len; ++i) {
                    INDEX& c = direct[static_cast<size_t>(static_cast<unsigned long long>(p[i]) - static_cast<unsigned long long>(lo))];
                    if (c < 0) c = next++;
                    bc[start + i] = c;
                }
            });
            if (probe) {
                forLongKeys(*probe, kind, [&](INDEX start, int len, const long long* p) {
                    for (int i = 0; i < len; ++i) {
                        // With lo 3 and span 4, a probe value 9 has offset 6 and is refused before
                        // the table is read. A value 5 is within the range but its slot still
                        // holds -1, so it also comes out as no match.
                        const unsigned long long off =
                            static_cast<unsigned long long>(p[i]) - static_cast<unsigned long long>(lo);
                        pc[start + i] = p[i] < lo || off > span ? -1 : direct[static_cast<size_t>(off)];
                    }
                });
            }
            return next;
        }
    }
    // Handles doubles by their bits, integers whose range is too wide for the direct table, and an
    // empty build side, for which no range was found.
    LongCodes table;
    forLongKeys(build, kind, [&](INDEX start, int len, const long long* p) {
        for (int i = 0; i < len; ++i) bc[start + i] = table.insert(p[i]);
    });
    if (probe) {
        forLongKeys(*probe, kind, [&](INDEX start, int len, const long long* p) {
            for (int i = 0; i < len; ++i) pc[start + i] = table.find(p[i]);
        });
    }
    return table.count();
}

// Folds one more column's codes into the tuple codes so far.
INDEX combine(std::vector<INDEX>& build, const std::vector<INDEX>& colBuild, INDEX colCount,
              std::vector<INDEX>* probe, const std::vector<INDEX>* colProbe) {
    LongCodes pairs;
    // Gives each pair of codes its own number, since b is below colCount: with colCount 3, the
    // pair (2, 1) becomes 7 and (1, 2) becomes 5. The casts come before the product so that it is
    // computed in 64 bits.
    const auto key = [colCount](INDEX a, INDEX b) {
        return static_cast<long long>(a) * static_cast<long long>(colCount) + b;
    };
    for (size_t i = 0; i < build.size(); ++i) {
        if (i % INTERRUPT_BLOCK == 0) checkInterrupt();
        // The pair is numbered anew, so the codes count distinct tuples and do not grow with the
        // product of the column counts. That keeps the next column's pair keys small too.
        build[i] = pairs.insert(key(build[i], colBuild[i]));
    }
    if (probe) {
        for (size_t i = 0; i < probe->size(); ++i) {
            if (i % INTERRUPT_BLOCK == 0) checkInterrupt();
            INDEX& c = (*probe)[i];
            const INDEX k = (*colProbe)[i];
            // A miss in one column makes the whole tuple a miss, and the -1 stays through all
            // later columns. A negative code must not reach key, where it could produce the number
            // of another pair.
            c = c < 0 || k < 0 ? -1 : pairs.find(key(c, k));
        }
    }
    return pairs.count();
}

}  // namespace

// Encodes the columns one at a time and folds each into the tuple codes so far. probe must have at
// least as many columns as build, as it is indexed by the same k. In the result, rows with equal
// codes have equal key tuples, and a probe row without a matching build tuple has a negative code.
KeyCodes encodeKeys(const std::vector<ConstantSP>& build, const std::vector<ConstantSP>& probe, const char* function) {
    KeyCodes out;
    const INDEX nb = build.empty() ? 0 : build[0]->size();
    const INDEX np = probe.empty() ? 0 : probe[0]->size();
    out.build.assign(static_cast<size_t>(nb), 0);
    out.probe.assign(static_cast<size_t>(np), 0);
    out.count = nb > 0 ? 1 : 0;
    std::vector<INDEX> cb, cp;
    for (size_t k = 0; k < build.size(); ++k) {
        const Vector& b = vectorOf(build[k], nb, function);
        const Vector& p = vectorOf(probe[k], np, function);
        const KeyKind kind = kindOf(build[k], probe[k], function);
        // SYMBOL keys on both sides: by their ids, as whole numbers.
        SymbolIds ids;
        const bool symbols = kind == KeyKind::TEXT && symbolIds(build[k], probe[k], ids);
        // bk and pk may refer to vectors held by ids, so ids has to live until the end of this
        // pass of the loop.
        const Vector& bk = symbols ? static_cast<const Vector&>(*ids.a) : b;
        const Vector& pk = symbols ? static_cast<const Vector&>(*ids.b) : p;
        const KeyKind read = symbols ? KeyKind::LONG : kind;
        // The first column's codes are already the tuple codes, so they are written straight to
        // the result with no folding.
        if (k == 0) {
            out.count = columnCodes(bk, &pk, read, out.build.data(), out.probe.data());
            continue;
        }
        cb.resize(static_cast<size_t>(nb));
        cp.resize(static_cast<size_t>(np));
        const INDEX count = columnCodes(bk, &pk, read, cb.data(), cp.data());
        out.count = combine(out.build, cb, count, &out.probe, &cp);
    }
    return out;
}

// The build half of encodeKeys alone: rows with equal keys get equal codes, and the result is the
// number of groups. With no probe side, no row is left without a code.
INDEX groupCodes(const std::vector<ConstantSP>& keys, std::vector<INDEX>& codes, const char* function) {
    const INDEX n = keys.empty() ? 0 : keys[0]->size();
    codes.assign(static_cast<size_t>(n), 0);
    INDEX count = n > 0 ? 1 : 0;
    std::vector<INDEX> col;
    for (size_t k = 0; k < keys.size(); ++k) {
        const Vector& v = vectorOf(keys[k], n, function);
        const KeyKind kind = kindOf(keys[k], keys[k], function);
        if (k == 0) {
            count = columnCodes(v, nullptr, kind, codes.data(), nullptr);
            continue;
        }
        col.resize(static_cast<size_t>(n));
        const INDEX c = columnCodes(v, nullptr, kind, col.data(), nullptr);
        count = combine(codes, col, c, nullptr, nullptr);
    }
    return count;
}

const Table& tableArgument(const ConstantSP& value, const char* function, const char* which) {
    if (!value || !value->isTable())
        throw RuntimeException(std::string(function) + ": the " + which + " argument must be a table.");
    return static_cast<const Table&>(*value);
}

// The names keep their order and duplicates are not removed. An empty vector passes the first test
// and is refused after the loop.
std::vector<std::string> columnNames(const ConstantSP& value, const char* function, const char* what) {
    if (!value || value->getCategory() != LITERAL || !(value->isScalar() || value->isVector()))
        throw RuntimeException(std::string(function) + ": the " + what + " must be a string or a string vector.");
    std::vector<std::string> names;
    for (INDEX i = 0; i < value->size(); ++i) names.push_back(value->getString(i));
    if (names.empty()) throw RuntimeException(std::string(function) + ": the " + what + " name no column.");
    return names;
}

// A counting sort of row numbers by code; the rows of code c are rows[offsets[c]] up to, but not
// including, rows[offsets[c + 1]], in ascending order. Codes must be below count, and rows with a
// negative code are left out. Codes {1, -1, 0, 1} with count 2 give offsets {0, 1, 3} and rows {2,
// 0, 3}.
CodeRows rowsByCode(const std::vector<INDEX>& codes, INDEX count) {
    CodeRows out;
    out.offsets.assign(static_cast<size_t>(count) + 1, 0);
    const INDEX n = static_cast<INDEX>(codes.size());
    const BlockChecks checks;
    for (INDEX from = 0, to = 0; from < n; from = to) {
        to = checks.blockEnd(from, n);
        for (INDEX r = from; r < to; ++r)
            if (codes[r] >= 0) ++out.offsets[static_cast<size_t>(codes[r]) + 1];
    }
    // Each count was stored one slot past its code, so this running sum turns slot c into the
    // start of code c and the last slot into the total.
    for (INDEX c = 0; c < count; ++c) out.offsets[c + 1] += out.offsets[c];
    out.rows.resize(static_cast<size_t>(out.offsets[count]));
    // A separate write cursor per code, because offsets must keep the starts for the caller. The
    // final total is no start and is left off.
    std::vector<INDEX> next(out.offsets.begin(), out.offsets.end() - 1);
    for (INDEX from = 0, to = 0; from < n; from = to) {
        to = checks.blockEnd(from, n);
        for (INDEX r = from; r < to; ++r)
            if (codes[r] >= 0) out.rows[next[codes[r]]++] = r;
    }
    return out;
}

namespace {

// Copies elements as plain units of their width, so one routine serves every type of that width. A
// negative row leaves its target slot as it was, so the caller must provide storage where that is
// acceptable.
template <class U>
void gatherUnits(const U* src, U* dst, const INDEX* rows, INDEX n) {
    pool::forMorselsChecked(n, [&](INDEX from, INDEX to) {
        INDEX k = from;
        for (; k + 16 <= to; k += 16) {
            // Asks early for the first source element of the next batch. At the last batch k + 16
            // may equal to, and rows[k] is used so that the index stays within this range.
            __builtin_prefetch(src + rows[k + 16 < to ? k + 16 : k]);
            for (INDEX j = k; j < k + 16; ++j)
                if (rows[j] >= 0) dst[j] = src[rows[j]];
        }
        for (; k < to; ++k)
            if (rows[k] >= 0) dst[k] = src[rows[k]];
    });
}

}  // namespace

// Scans the positions once, by morsels, for what gatherRows needs to choose its path: whether a
// row is missing, the highest row, and whether each position equals its index. The array is not
// copied, so it must outlive this object.
RowPositions::RowPositions(const INDEX* positions, INDEX n) : rows(positions), count(n) {
    struct Seen {
        bool missing = false, identity = true;
        INDEX top = -1;
    };
    auto scan = [&](INDEX from, INDEX to, Seen& s) {
        bool identity = true, absent = false;
        INDEX top = -1;
        for (INDEX k = from; k < to; ++k) {
            const INDEX r = rows[k];
            absent |= r < 0;
            top = r > top ? r : top;
            identity &= r == k;
        }
        s.missing = absent;
        s.top = top;
        s.identity = identity;
    };
    // Rounded up, so a partial last morsel has its own slot. Each morsel writes only to its slot,
    // and the slots are merged after the parallel run.
    std::vector<Seen> parts(static_cast<size_t>((n + pool::MORSEL - 1) / pool::MORSEL));
    pool::forMorselsChecked(n, [&](INDEX from, INDEX to) {
        if (to - from > pool::MORSEL) {
            // One call for the whole run (kept on this thread): its morsels in turn.
            for (INDEX s = from; s < to; s += pool::MORSEL)
                scan(s, std::min(to, s + pool::MORSEL), parts[static_cast<size_t>(s / pool::MORSEL)]);
            return;
        }
        scan(from, to, parts[static_cast<size_t>(from / pool::MORSEL)]);
    });
    bool identity = true;
    for (const Seen& s : parts) {
        missing |= s.missing;
        highest = std::max(highest, s.top);
        identity &= s.identity;
    }
    // Also true for a mere prefix 0 to n - 1 and for no positions at all, which is why gatherRows
    // compares the count with the column's size as well.
    inOrder = identity;
}

// Scans the positions on each call; to gather several columns by the same rows, build one
// RowPositions and use the other overload.
ConstantSP gatherRows(const ConstantSP& column, const std::vector<INDEX>& rows) {
    return gatherRows(column, RowPositions(rows));
}

ConstantSP gatherRows(const ConstantSP& column, const RowPositions& at) {
    const INDEX* rows = at.rows;
    const INDEX n = at.count;
    auto* self = dynamic_cast<const Vector*>(column.get());
    const void* src = self ? self->getDataArray() : nullptr;
    const int unit = self ? self->getUnitLength() : 0;
    // True only for a vector with contiguous storage of a width gatherUnits handles. It implies
    // that self is not null, which the tests below rely on.
    const bool units = src != nullptr && !self->isArrayVector() && !self->isMatrix() &&
                       (unit == 1 || unit == 2 || unit == 4 || unit == 8 || unit == 16);
    if (self && at.inOrder && n == self->size() && !self->isMatrix()) {
        // Every row in order: one copy, by morsels for storage of units.
        if (!units || !pool::parallel(n)) return column->getValue();
        void* unfilled = nullptr;
        ConstantSP result = vecimpl::unfilledLike(*self, n, unfilled);
        if (!result || unfilled == nullptr) return column->getValue();
        auto* out = static_cast<Vector*>(result.get());
        char* dst = static_cast<char*>(unfilled);
        pool::forMorselsChecked(n, [&](INDEX from, INDEX to) {
            std::memcpy(dst + static_cast<size_t>(from) * unit, static_cast<const char*>(src) + static_cast<size_t>(from) * unit,
                        static_cast<size_t>(to - from) * unit);
        });
        // Raw bytes were copied, so the null flag has to be carried over separately.
        out->setNullFlag(self->getNullFlag());
        return result;
    }
    // A position past the end would read outside the storage, so such a gather goes through the
    // column's own get.
    if (!units || at.highest >= self->size()) return column->get(indexVector(std::vector<INDEX>(rows, rows + n)));
    // Storage left unwritten when every row is gathered into it (no null to
    // fill first): the gather itself, checked by morsels, takes its pages.
    void* dst = nullptr;
    ConstantSP result;
    if (!at.missing) result = vecimpl::unfilledLike(*self, n, dst);
    // With n of 0 a null dst is no failure, as nothing will be written through it.
    if (!result || (dst == nullptr && n > 0)) {
        result = self->getInstance(n);
        auto* made = static_cast<Vector*>(result.get());
        if (!made->resize(n) || made->getDataArray() == nullptr)
            return column->get(indexVector(std::vector<INDEX>(rows, rows + n)));
        dst = made->getDataArray();
    }
    auto* out = static_cast<Vector*>(result.get());
    switch (unit) {
        case 1: gatherUnits(static_cast<const uint8_t*>(src), static_cast<uint8_t*>(dst), rows, n); break;
        case 2: gatherUnits(static_cast<const uint16_t*>(src), static_cast<uint16_t*>(dst), rows, n); break;
        case 4: gatherUnits(static_cast<const uint32_t*>(src), static_cast<uint32_t*>(dst), rows, n); break;
        case 8: gatherUnits(static_cast<const uint64_t*>(src), static_cast<uint64_t*>(dst), rows, n); break;
        // Only a width of 16 is left here, since units admits no others.
        default:
            gatherUnits(static_cast<const unsigned __int128*>(src), static_cast<unsigned __int128*>(dst), rows, n);
            break;
    }
    // May be set although no null was gathered, when the source has nulls only in rows not taken.
    out->setNullFlag(self->getNullFlag() || at.missing);
    return result;
}

// The bytes are copied as they are, so INDEX must have the width of a DT_INT element.
ConstantSP indexVector(const std::vector<INDEX>& positions) {
    const auto n = static_cast<INDEX>(positions.size());
    VectorSP v = Util::createVector(DT_INT, n);
    if (n > 0) std::memcpy(v->getDataArray(), positions.data(), sizeof(INDEX) * static_cast<size_t>(n));
    v->setNullFlag(false);  // -1 is out of range: Vector::get gives a null there
    return v;
}

}  // namespace lib
}  // namespace krv
