// Built-ins over sets of values and duplicates: union, intersection,
// difference and symmetric difference (as Python's set operations, over sets
// or vectors), duplicate flags (pandas `duplicated`), stable hash buckets,
// the codes of a SYMBOL vector, one-hot columns (pandas `get_dummies`),
// splitting a vector into nearly equal parts (numpy `array_split`), value
// equality of two objects and a checksum of a value's bytes.
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include <zlib.h>

#include "krv/dictionary.h"
#include "krv/interrupt.h"
#include "krv/operator_imp.h"
#include "krv/set.h"
#include "krv/table.h"
#include "krv/decimal.h"
#include "core/key_set.h"
#include "lib/duplicate_rows.h"
#include "lib/script_lib_nulls.h"
#include "ops/decimal_meet.h"
#include "runtime/builtin_table.h"
#include "vector/decimal_keys.h"

namespace krv {
namespace lib {
namespace {

// The elements of a set, vector or scalar as a vector (a set's in its order).
ConstantSP membersOf(const ConstantSP& x, const char* function) {
    if (x->isSet()) return x->keys();
    if (x->isScalar()) {
        VectorSP v = Util::createVector(x->getType(), 0, 1, true, x->getExtraParamForType());
        if (!v || !v->append(x)) argumentError(function, "arguments", "sets, vectors or scalars");
        return v;
    }
    if ((x->isVector() || x->isPair()) && !x->isArrayVector() && x->getType() != DT_ANY) return x;
    argumentError(function, "arguments", "sets or vectors of scalars");
}

enum class KeyKind { LONG, DOUBLE, TEXT, WIDE };

KeyKind kindOf(DATA_TYPE t) {
    switch (Util::getCategory(t)) {
        case LOGICAL:
        case INTEGRAL:
        case TEMPORAL: return t == DT_SYMBOL ? KeyKind::TEXT : KeyKind::LONG;
        case FLOATING: return KeyKind::DOUBLE;
        case LITERAL: return KeyKind::TEXT;
        case BINARY:
        case DENARY: return KeyKind::WIDE;
        default: return KeyKind::TEXT;
    }
}

// Comparable keys of the elements of vectors of one kind.
struct Keys {
    KeyKind kind;
    int scale = 0;
    bool decimalSide = false;  // WIDE keys of decimals (and whole numbers beside them)
    std::vector<long long> longs;
    std::vector<double> doubles;
    std::vector<std::string> texts;
    std::vector<int128> wides;
    // Decimals: 0 where a value has no exact form at `scale` (a DECIMAL128
    // value too large for it): it equals no value of the other side.
    std::vector<char> exact;
    bool allExact = true;

    void read(const ConstantSP& v) {
        INDEX n = v->size();
        const Vector* vec = static_cast<const Vector*>(v.get());
        longs.clear(), doubles.clear(), texts.clear(), wides.clear(), exact.clear();
        allExact = true;
        if (n == 0) return;
        switch (kind) {
            case KeyKind::LONG:
                longs.resize(n);
                vec->getLong(0, n, longs.data());
                break;
            case KeyKind::DOUBLE:
                doubles.resize(n);
                vec->getDouble(0, n, doubles.data());
                for (double& d : doubles) {
                    if (d == 0) d = 0;  // -0.0 and 0.0 are one value
                    if (std::isnan(d)) d = NULL_DOUBLE;
                }
                break;
            case KeyKind::TEXT:
                texts.resize(n);
                vec->getString(0, n, texts.data());
                break;
            case KeyKind::WIDE:
                wides.resize(n);
                if (deckeys::keyableWithDecimal(*v) && decimalSide) {
                    exact.resize(n);
                    for (INDEX start = 0; start < n; start += deckeys::BLOCK) {
                        const int len = static_cast<int>(std::min<INDEX>(deckeys::BLOCK, n - start));
                        deckeys::readAt(*vec, scale, start, len, wides.data() + start, exact.data() + start);
                    }
                    allExact = std::find(exact.begin(), exact.end(), 0) == exact.end();
                } else {
                    const unsigned char* p = vec->getBinaryConst(0, n, 16, reinterpret_cast<unsigned char*>(wides.data()));
                    if (p != reinterpret_cast<const unsigned char*>(wides.data())) std::memcpy(wides.data(), p, 16 * static_cast<size_t>(n));
                }
                break;
        }
    }
};

struct Int128Hash {
    size_t operator()(int128 v) const {
        uint64_t lo = static_cast<uint64_t>(v), hi = static_cast<uint64_t>(static_cast<unsigned __int128>(v) >> 64);
        return std::hash<uint64_t>()(lo ^ (hi * 0x9E3779B97F4A7C15ULL));
    }
};

// Calls f(keysVector) with the typed key vector of `keys`.
template <class F>
decltype(auto) withKeys(Keys& k, F&& f) {
    switch (k.kind) {
        case KeyKind::LONG: return f(k.longs);
        case KeyKind::DOUBLE: return f(k.doubles);
        case KeyKind::TEXT: return f(k.texts);
        default: return f(k.wides);
    }
}

// A set of 64-bit members (LONG or DOUBLE keys) in the engine's flat key
// set: a member is its bits (0.0 and -0.0 are one member); the one key the
// flat set keeps for free slots is a member on its own flag.
template <class T>
class FlatMembers {
public:
    void reserve(size_t n) { set_.reserve(n); }
    bool insert(T v) {
        const unsigned long long k = key(v);
        if (k != FREE) return set_.insert(k);
        const bool added = !hasFree_;
        hasFree_ = true;
        return added;
    }
    bool contains(T v) const {
        const unsigned long long k = key(v);
        return k == FREE ? hasFree_ : set_.contains(k);
    }

private:
    static constexpr unsigned long long FREE = ~0ULL;
    static unsigned long long key(T v) {
        if constexpr (std::is_same<T, double>::value) {
            if (v == 0) v = 0;
            unsigned long long bits;
            std::memcpy(&bits, &v, sizeof bits);
            return bits;
        } else {
            return static_cast<unsigned long long>(v);
        }
    }
    KeySet set_{FREE};
    bool hasFree_ = false;
};

// A node set of the other members.
template <class T, class Hash = std::hash<T>>
class NodeMembers {
public:
    void reserve(size_t n) { set_.reserve(n); }
    bool insert(const T& v) { return set_.insert(v).second; }
    bool contains(const T& v) const { return set_.count(v) > 0; }

private:
    std::unordered_set<T, Hash> set_;
};

template <class T>
using HashSetOf = typename std::conditional<
    std::is_same<T, long long>::value || std::is_same<T, double>::value, FlatMembers<T>,
    typename std::conditional<std::is_same<T, int128>::value, NodeMembers<T, Int128Hash>, NodeMembers<T>>::type>::type;

// Adds the values to the set, the run's interrupt checked between blocks.
template <class Set, class V>
void insertAll(Set& set, const V& values, const BlockChecks& checks) {
    const size_t n = values.size();
    set.reserve(n);
    for (size_t from = 0, to = 0; from < n; from = to) {
        to = checks.blockEnd(from, n);
        for (size_t i = from; i < to; ++i) set.insert(values[i]);
    }
}

// The kind two member vectors share; an error when they cannot meet.
KeyKind commonKind(const ConstantSP& a, const ConstantSP& b, const char* function, int& scale) {
    KeyKind ka = kindOf(a->getType()), kb = kindOf(b->getType());
    scale = std::max(a->getExtraParamForType(), b->getExtraParamForType());
    // A decimal beside a decimal or a whole number: compared by exact value.
    const bool da = a->getCategory() == DENARY, db = b->getCategory() == DENARY;
    if ((da || db) && deckeys::keyableWithDecimal(*a) && deckeys::keyableWithDecimal(*b)) {
        scale = std::max(deckeys::scaleOf(*a), deckeys::scaleOf(*b));
        return KeyKind::WIDE;
    }
    if (ka == kb) {
        if (ka == KeyKind::WIDE && (a->getCategory() == DENARY) != (b->getCategory() == DENARY)) ka = KeyKind::TEXT;
        else return ka;
    }
    bool numA = isNumeric(*a), numB = isNumeric(*b);
    if (numA && numB) return KeyKind::DOUBLE;
    if (ka == KeyKind::TEXT && kb == KeyKind::TEXT) return KeyKind::TEXT;
    throw RuntimeException(std::string(function) + ": values of type " + Util::getDataTypeString(a->getType()) + " and " +
                           Util::getDataTypeString(b->getType()) + " cannot be compared.");
}

// The set of `members` (a vector), in their order, appended a block at a
// time between stop checks.
ConstantSP setOf(const ConstantSP& members, const char* function) {
    DATA_TYPE type = members->getType();
    const INDEX n = members->size();
    SetSP out = Util::createSet(type, nullptr, n, members->getExtraParamForType());
    if (!out) throw RuntimeException(std::string(function) + ": values of type " + Util::getDataTypeString(type) + " cannot form a set.");
    const BlockChecks checks;
    for (INDEX from = 0, to = 0; from < n; from = to) {
        to = checks.blockEnd(from, n);
        const ConstantSP part =
            from == 0 && to == n ? members : static_cast<const Vector&>(*members).getSubVector(from, to - from);
        if (!out->append(part)) throw RuntimeException(std::string(function) + ": the values cannot form a set.");
    }
    return out;
}

// The elements of a (then b) that the operation keeps, distinct, as a set.
enum class SetOp { UNION, INTERSECTION, DIFFERENCE, SYMMETRIC };

ConstantSP setOperation(Heap* heap, std::vector<ConstantSP>& args, SetOp op, const char* function) {
    ConstantSP a = membersOf(args[0], function);
    ConstantSP b = membersOf(args[1], function);
    int scale;
    Keys ka, kb;
    ka.kind = kb.kind = commonKind(a, b, function, scale);
    if (op == SetOp::UNION && a->getType() == b->getType() && (ka.kind == KeyKind::LONG || ka.kind == KeyKind::DOUBLE))
        // Numbers of one type: the set of both, which the set's own append
        // makes distinct (first occurrences, in order) in one pass.
        return setOf(callBuiltin(heap, "join", {a, b}), function);
    ka.scale = kb.scale = scale;
    ka.decimalSide = kb.decimalSide = ka.kind == KeyKind::WIDE && deckeys::keyableWithDecimal(*a) &&
                                      deckeys::keyableWithDecimal(*b);
    ka.read(a);
    kb.read(b);
    DATA_TYPE meetType;
    int meetScale;
    // A union keeps every value: one without a form at the common scale does not fit the result.
    if ((op == SetOp::UNION || op == SetOp::SYMMETRIC) && (!ka.allExact || !kb.allExact) &&
        opimpl::decimalMeet(*a, *b, meetType, meetScale))
        decimal_util::throwOverflow(meetType, meetScale);
    std::vector<INDEX> keepA, keepB;
    withKeys(ka, [&](auto& va) {
        using T = typename std::decay<decltype(va)>::type::value_type;
        auto& vb = *reinterpret_cast<std::vector<T>*>(withKeys(kb, [](auto& v) { return static_cast<void*>(&v); }));
        const BlockChecks checks;
        HashSetOf<T> inB;  // the members of b that a's are looked up in (a union looks none up)
        if (op != SetOp::UNION && kb.allExact) {
            insertAll(inB, vb, checks);
        } else if (op != SetOp::UNION) {
            // A value of b with no form at the common scale is no member to find.
            for (size_t i = 0; i < vb.size(); ++i)
                if (kb.exact[i]) inB.insert(vb[i]);
        }
        HashSetOf<T> seen;
        seen.reserve(va.size() + (op == SetOp::UNION || op == SetOp::SYMMETRIC ? vb.size() : 0));
        HashSetOf<T> inA;
        if (op == SetOp::SYMMETRIC) insertAll(inA, va, checks);
        // Values of a with no form at the common scale, by their own units (they
        // are in no intersection and each once in a difference).
        std::unordered_set<int128, Int128Hash> seenInexact;
        const Vector* aVec = static_cast<const Vector*>(a.get());
        for (INDEX i = 0; i < static_cast<INDEX>(va.size()); ++i) {
            if (i % INTERRUPT_BLOCK == 0) checks.check();
            if (!ka.allExact && !ka.exact[i]) {
                int128 own = 0;
                if (deckeys::isDecimal(*a)) aVec->getDecimal128(i, 1, deckeys::scaleOf(*a), &own);
                else own = aVec->getLong(i);
                if (op == SetOp::DIFFERENCE && seenInexact.insert(own).second) keepA.push_back(i);
                continue;
            }
            const T& v = va[i];
            bool keep = op == SetOp::UNION || (op == SetOp::INTERSECTION) == inB.contains(v);
            if (keep && seen.insert(v)) keepA.push_back(i);
        }
        if (op == SetOp::UNION || op == SetOp::SYMMETRIC) {
            for (INDEX i = 0; i < static_cast<INDEX>(vb.size()); ++i) {
                if (i % INTERRUPT_BLOCK == 0) checks.check();
                const T& v = vb[i];
                if (op == SetOp::SYMMETRIC && inA.contains(v)) continue;
                if (seen.insert(v)) keepB.push_back(i);
            }
        }
        return 0;
    });
    ConstantSP fromA = takeRows(heap, a, positionsOf(keepA));
    ConstantSP members = fromA;
    if (!keepB.empty()) members = callBuiltin(heap, "join", {fromA, takeRows(heap, b, positionsOf(keepB))});
    return setOf(members, function);
}

ConstantSP unionBody(Heap* h, std::vector<ConstantSP>& a) { return setOperation(h, a, SetOp::UNION, "union"); }
ConstantSP intersectionBody(Heap* h, std::vector<ConstantSP>& a) { return setOperation(h, a, SetOp::INTERSECTION, "intersection"); }
ConstantSP differenceBody(Heap* h, std::vector<ConstantSP>& a) { return setOperation(h, a, SetOp::DIFFERENCE, "difference"); }
ConstantSP symmetricDifferenceBody(Heap* h, std::vector<ConstantSP>& a) {
    return setOperation(h, a, SetOp::SYMMETRIC, "symmetricDifference");
}

// keep: "first" (0, the default), "last" (1) or "none"/false (2), as pandas' keep=.
int keepArgument(const std::vector<ConstantSP>& args, size_t k, const char* function) {
    if (args.size() <= k || args[k]->isNothing()) return 0;
    const ConstantSP& v = args[k];
    if (v->isScalar() && v->getCategory() == LITERAL) {
        std::string s = Util::lower(v->getString());
        if (s == "first") return 0;
        if (s == "last") return 1;
        if (s == "none" || s == "false") return 2;
    } else if (v->isScalar() && v->getType() == DT_BOOL && !v->isNull() && !v->getBool()) {
        return 2;
    } else if (v->isScalar() && v->getCategory() == INTEGRAL && !v->isNull() && v->getLong() >= 0 && v->getLong() <= 2) {
        return v->getInt();
    }
    argumentError(function, "keep", "\"first\", \"last\" or \"none\"");
}

// Duplicate flags of rows given as 64-bit words, equal rows equal words
// (keep: 0 first, 1 last, 2 none), about `distinct` of them (0: unknown).
ConstantSP duplicatedWords(const std::vector<uint64_t>& words, int keep, size_t distinct = 0) {
    const INDEX n = static_cast<INDEX>(words.size());
    VectorSP out = Util::createVector(DT_BOOL, n);
    char* o = static_cast<char*>(out->getDataArray());
    const BlockChecks checks;
    // f(i) for the rows [from, to), forwards or backwards, a block at a time.
    const auto rows = [&](bool forwards, auto&& f) {
        for (INDEX done = 0, next = 0; done < n; done = next) {
            next = checks.blockEnd(done, n);
            if (forwards) {
                for (INDEX i = done; i < next; ++i) f(i);
            } else {
                for (INDEX i = n - 1 - done; i > n - 1 - next; --i) f(i);
            }
        }
    };
    if (keep == 0) {
        rowkeys::WordSet set(distinct);
        rows(true, [&](INDEX i) { o[i] = !set.insert(words[i]); });
    } else if (keep == 1) {
        rowkeys::WordSet set(distinct);
        rows(false, [&](INDEX i) { o[i] = !set.insert(words[i]); });
    } else {
        // Duplicated at all: a later copy (seen from the front) or an earlier one (from the back).
        rowkeys::WordSet front(distinct), back(distinct);
        rows(true, [&](INDEX i) { o[i] = !front.insert(words[i]); });
        rows(false, [&](INDEX i) { o[i] |= !back.insert(words[i]); });
    }
    return out;
}

// isDuplicated(x, [keep="first"]), as pandas `Series.duplicated(keep=...)`;
// for a tuple of vectors, duplicated rows as pandas `DataFrame.duplicated`.
ConstantSP isDuplicatedBody(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    int keep = keepArgument(args, 1, "isDuplicated");
    std::vector<ConstantSP> cols;
    if (x->isTuple()) {
        for (INDEX i = 0; i < x->size(); ++i) cols.push_back(x->get(i));
    } else if (x->isTable()) {
        for (INDEX i = 0; i < x->columns(); ++i) cols.push_back(static_cast<const Table*>(x.get())->getColumn(i));
    } else {
        cols.push_back(membersOf(x, "isDuplicated"));
    }
    if (cols.empty()) argumentError("isDuplicated", "argument", "a vector, a tuple of vectors or a table");
    INDEX n = cols[0]->size();
    std::vector<uint64_t> words;
    if (cols.size() == 1 && cols[0]->isVector() && rowkeys::columnWords(static_cast<const Vector&>(*cols[0]), words))
        return duplicatedWords(words, keep);
    {
        // Columns of numbers and symbols only: one code a row, its copies found by one table.
        std::vector<std::vector<uint64_t>> columns;
        std::vector<bool> small;
        for (const ConstantSP& c : cols) {
            if (!c->isVector() || c->size() != n || !rowkeys::columnWords(static_cast<const Vector&>(*c), words))
                break;
            columns.push_back(std::move(words));
            words.clear();
            small.push_back(c->getType() == DT_SYMBOL);  // ids below the base's size: codes already
        }
        if (columns.size() == cols.size()) {
            std::vector<uint64_t> keys;
            const uint64_t span = rowkeys::rowCodes(columns, small, keys);
            return duplicatedWords(keys, keep, static_cast<size_t>(std::min<uint64_t>(span, keys.size())));
        }
    }
    // Row ids: equal rows share an id (dense codes, one column at a time):
    // a column of numbers or symbols by one word a row (a symbol by its id),
    // any other by its keys.
    std::vector<INDEX> ids(n, 0);
    std::vector<uint64_t> next;
    for (size_t col = 0; col < cols.size(); ++col) {
        const ConstantSP& c = cols[col];
        if (!c->isVector() || c->size() != n) argumentError("isDuplicated", "columns", "vectors of one length");
        if (rowkeys::columnWords(static_cast<const Vector&>(*c), words)) {
            // Two columns of words in a row, the first of them the first
            // column: the pair of words codes the rows at once.
            const bool two = col == 0 && col + 1 < cols.size() && cols[col + 1]->isVector() &&
                             cols[col + 1]->size() == n &&
                             rowkeys::columnWords(static_cast<const Vector&>(*cols[col + 1]), next);
            rowkeys::PairCodes codes;
            const BlockChecks checks;
            for (INDEX i = 0; i < n; ++i) {
                if (i % INTERRUPT_BLOCK == 0) checks.check();
                ids[i] = two ? codes.code(words[i], next[i]) : codes.code(static_cast<uint64_t>(ids[i]), words[i]);
            }
            if (two) ++col;
            continue;
        }
        Keys k;
        k.kind = kindOf(c->getType());
        k.scale = c->getExtraParamForType();
        k.read(membersOf(c, "isDuplicated"));
        withKeys(k, [&](auto& v) {
            using T = typename std::decay<decltype(v)>::type::value_type;
            using Pair = std::pair<INDEX, T>;
            struct PairHash {
                size_t operator()(const Pair& p) const {
                    size_t h;
                    if constexpr (std::is_same<T, int128>::value) h = Int128Hash()(p.second);
                    else h = std::hash<T>()(p.second);
                    return h ^ (static_cast<size_t>(p.first) * 0x9E3779B97F4A7C15ULL);
                }
            };
            std::unordered_map<Pair, INDEX, PairHash> codes;
            codes.reserve(n);
            const BlockChecks checks;
            for (INDEX i = 0; i < n; ++i) {
                if (i % INTERRUPT_BLOCK == 0) checks.check();
                auto it = codes.emplace(Pair(ids[i], v[i]), static_cast<INDEX>(codes.size())).first;
                ids[i] = it->second;
            }
            return 0;
        });
    }
    (void)heap;
    VectorSP out = Util::createVector(DT_BOOL, n);
    char* o = static_cast<char*>(out->getDataArray());
    std::vector<INDEX> count(n, 0);
    if (keep == 2) {
        for (INDEX i = 0; i < n; ++i) ++count[ids[i]];
        for (INDEX i = 0; i < n; ++i) o[i] = count[ids[i]] > 1;
    } else if (keep == 0) {
        for (INDEX i = 0; i < n; ++i) o[i] = count[ids[i]]++ > 0;
    } else {
        for (INDEX i = n - 1; i >= 0; --i) o[i] = count[ids[i]]++ > 0;
    }
    return out;
}

// FNV-1a over bytes: the same hash on every platform and in every run.
uint32_t fnv1a(const char* p, size_t len) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < len; ++i) {
        h ^= static_cast<unsigned char>(p[i]);
        h *= 16777619u;
    }
    return h;
}

// hashBucket(x, buckets): a bucket in [0, buckets) for each value, stable
// across runs: an integer's (or temporal count's) value modulo the count,
// FNV-1a of a text's bytes or of a value's 8 or 16 bytes otherwise; null for null.
ConstantSP hashBucketBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& b = args[1];
    if (!b->isScalar() || b->getCategory() != INTEGRAL || b->isNull() || b->getLong() <= 0 || b->getLong() > INT32_MAX) {
        argumentError("hashBucket", "bucket count", "a positive integer");
    }
    long long buckets = b->getLong();
    ConstantSP x = membersOf(args[0], "hashBucket");
    INDEX n = x->size();
    Keys k;
    k.kind = kindOf(x->getType());
    k.scale = x->getExtraParamForType();
    k.read(x);
    VectorSP out = Util::createVector(DT_INT, n);
    int* o = static_cast<int*>(out->getDataArray());
    bool anyNull = false;
    std::vector<char> nulls;
    nullFlags(x, nulls);
    for (INDEX i = 0; i < n; ++i) {
        if (nulls[i]) {
            o[i] = NULL_INT;
            anyNull = true;
            continue;
        }
        uint64_t h;
        switch (k.kind) {
            case KeyKind::LONG: {
                long long v = k.longs[i] % buckets;
                o[i] = static_cast<int>(v < 0 ? v + buckets : v);
                continue;
            }
            case KeyKind::DOUBLE: h = fnv1a(reinterpret_cast<const char*>(&k.doubles[i]), 8); break;
            case KeyKind::TEXT: h = fnv1a(k.texts[i].data(), k.texts[i].size()); break;
            default: h = fnv1a(reinterpret_cast<const char*>(&k.wides[i]), 16); break;
        }
        o[i] = static_cast<int>(h % static_cast<uint64_t>(buckets));
    }
    out->setNullFlag(anyNull);
    if (args[0]->isScalar()) return out->get(0);
    return out;
}

// symbolCode(x): the codes of a SYMBOL vector's elements in its symbol base.
ConstantSP symbolCodeBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    if (x->getType() != DT_SYMBOL || !x->isVector()) argumentError("symbolCode", "argument", "a SYMBOL vector");
    INDEX n = x->size();
    VectorSP out = Util::createVector(DT_INT, n);
    int* o = static_cast<int*>(out->getDataArray());
    const Vector* v = static_cast<const Vector*>(x.get());
    for (INDEX s = 0; s < n; s += CHUNK) {
        int len = static_cast<int>(std::min<INDEX>(CHUNK, n - s));
        const int* p = v->getIntConst(s, len, o + s);
        if (p != o + s) std::memcpy(o + s, p, sizeof(int) * len);
    }
    return out;
}

// oneHot(table, columns), as pandas `get_dummies(df, columns=...)`: the other
// columns, then for each named column a BOOL column "<column>_<value>" per
// distinct valid value, in sorted order.
ConstantSP oneHotBody(Heap* heap, std::vector<ConstantSP>& args) {
    if (!args[0]->isTable()) argumentError("oneHot", "first argument", "a table");
    const Table* t = static_cast<const Table*>(args[0].get());
    const ConstantSP& names = args[1];
    if (names->getCategory() != LITERAL || !(names->isScalar() || names->isVector())) {
        argumentError("oneHot", "columns", "a column name or a vector of them");
    }
    std::vector<std::string> encode;
    for (INDEX i = 0; i < (names->isScalar() ? 1 : names->size()); ++i) {
        std::string name = names->isScalar() ? names->getString() : names->getString(i);
        if (t->getColumnIndex(name) < 0) throw RuntimeException("oneHot: the table has no column '" + name + "'.");
        encode.push_back(name);
    }
    std::vector<std::string> outNames;
    std::vector<ConstantSP> outCols;
    for (INDEX c = 0; c < t->columns(); ++c) {
        if (std::find(encode.begin(), encode.end(), t->getColumnName(c)) != encode.end()) continue;
        outNames.push_back(t->getColumnName(c));
        outCols.push_back(t->getColumn(c));
    }
    for (const std::string& name : encode) {
        ConstantSP col = t->getColumn(t->getColumnIndex(name));
        ConstantSP valid = callBuiltin(heap, "dropna", {col});
        ConstantSP levels = callBuiltin(heap, "sort", {callBuiltin(heap, "distinct", {valid})});
        INDEX n = col->size();
        Keys k;
        k.kind = kindOf(col->getType());
        k.scale = col->getExtraParamForType();
        k.read(col);
        Keys kl = k;
        kl.read(levels);
        std::vector<INDEX> code(n, -1);
        const BlockChecks checks;  // a pass over the rows for each level
        withKeys(k, [&](auto& v) {
            using T = typename std::decay<decltype(v)>::type::value_type;
            auto& lv = *reinterpret_cast<std::vector<T>*>(withKeys(kl, [](auto& x) { return static_cast<void*>(&x); }));
            std::unordered_map<T, INDEX, typename std::conditional<std::is_same<T, int128>::value, Int128Hash, std::hash<T>>::type> at;
            for (INDEX j = 0; j < static_cast<INDEX>(lv.size()); ++j) at.emplace(lv[j], j);
            for (INDEX i = 0; i < n; ++i) {
                if (i % INTERRUPT_BLOCK == 0) checks.check();
                auto it = at.find(v[i]);
                if (it != at.end()) code[i] = it->second;
            }
            return 0;
        });
        std::vector<std::string> levelText(levels->size());
        if (levels->size() > 0) static_cast<Vector*>(levels.get())->getString(0, levels->size(), levelText.data());
        for (INDEX j = 0; j < levels->size(); ++j) {
            checks.check();
            VectorSP flag = Util::createVector(DT_BOOL, n);
            char* f = static_cast<char*>(flag->getDataArray());
            for (INDEX i = 0; i < n; ++i) f[i] = code[i] == j;
            outNames.push_back(name + "_" + levelText[j]);
            outCols.push_back(flag);
        }
    }
    TableSP out = Util::createTable(outNames, outCols);
    if (!out) throw RuntimeException("oneHot: the new column names clash with existing ones.");
    return out;
}

// partition(x, n), as numpy `array_split(x, n)`: n consecutive parts, the
// first len(x) % n of them one element longer.
ConstantSP partitionBody(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    if (!(x->isVector() || x->isTable())) argumentError("partition", "first argument", "a vector or table");
    const ConstantSP& k = args[1];
    if (!k->isScalar() || k->getCategory() != INTEGRAL || k->isNull() || k->getLong() <= 0 || k->getLong() > MAX_VECTOR_SIZE) {
        argumentError("partition", "part count", "a positive integer");
    }
    INDEX parts = k->getInt();
    INDEX n = x->rows();
    INDEX base = n / parts, extra = n % parts;
    VectorSP out = Util::createVector(DT_ANY, 0, parts);
    INDEX start = 0;
    for (INDEX p = 0; p < parts; ++p) {
        INDEX len = base + (p < extra ? 1 : 0);
        out->append(takeRows(heap, x, Util::createIndexVector(start, len)));
        start += len;
    }
    return out;
}

bool sameValue(Heap* heap, const ConstantSP& a, const ConstantSP& b);

bool sameElements(Heap* heap, const ConstantSP& a, const ConstantSP& b) {
    if (a->size() != b->size()) return false;
    if (a->getType() == DT_ANY || b->getType() == DT_ANY || a->isArrayVector() || b->isArrayVector()) {
        if (a->getType() != b->getType()) return false;
        for (INDEX i = 0; i < a->size(); ++i) {
            if (!sameValue(heap, a->get(i), b->get(i))) return false;
        }
        return true;
    }
    bool numbers = isNumeric(*a) && isNumeric(*b);
    if (!numbers && a->getType() != b->getType()) {
        if (!(a->getCategory() == LITERAL && b->getCategory() == LITERAL)) return false;
    }
    if (a->size() == 0) return true;
    std::vector<ConstantSP> args{a, b};
    ConstantSP eq = OperatorImp::equal(heap, args);
    if (eq->isScalar()) return eq->getBool() != 0;
    const char* e = static_cast<const char*>(static_cast<Vector*>(eq.get())->getDataArray());
    for (INDEX i = 0; i < eq->size(); ++i) {
        if (e[i] != 1) return false;
    }
    return true;
}

bool sameValue(Heap* heap, const ConstantSP& a, const ConstantSP& b) {
    // One object is equal to itself, however large (a tuple may hold one
    // part many times over: x = [x, x] has 2^61 leaves in little memory).
    if (a.get() == b.get()) return true;
    // Each nested value a step of the walk, which stops with its run.
    checkInterrupt();
    if (a->getForm() != b->getForm()) return false;
    if (a->isScalar()) {
        if (a->isNull() || b->isNull()) return a->isNull() && b->isNull() && (a->getType() == b->getType() || (isNumeric(*a) && isNumeric(*b)));
        if (a->getType() == DT_FUNCTIONDEF || b->getType() == DT_FUNCTIONDEF) return a.get() == b.get();
        return sameElements(heap, a, b);
    }
    if (a->isTable()) {
        const Table* ta = static_cast<const Table*>(a.get());
        const Table* tb = static_cast<const Table*>(b.get());
        if (ta->columns() != tb->columns() || ta->rows() != tb->rows()) return false;
        for (INDEX c = 0; c < ta->columns(); ++c) {
            if (ta->getColumnName(c) != tb->getColumnName(c)) return false;
            if (!sameElements(heap, ta->getColumn(c), tb->getColumn(c))) return false;
        }
        return true;
    }
    if (a->isDictionary()) {
        if (a->size() != b->size()) return false;
        ConstantSP keys = a->keys();
        for (INDEX i = 0; i < keys->size(); ++i) {
            ConstantSP key = keys->get(i);
            if (!static_cast<const Dictionary*>(b.get())->contains(key)) return false;
            if (!sameValue(heap, a->get(key), b->get(key))) return false;
        }
        return true;
    }
    if (a->isSet()) {
        if (a->size() != b->size()) return false;
        ConstantSP keys = a->keys();
        for (INDEX i = 0; i < keys->size(); ++i) {
            if (!static_cast<const Set*>(b.get())->contains(keys->get(i))) return false;
        }
        return true;
    }
    if (a->isMatrix() && (a->rows() != b->rows() || a->columns() != b->columns())) return false;
    return sameElements(heap, a, b);
}

// eqObj(a, b): whether two objects hold equal values: the same form and
// shape, equal elements (numbers by value across types, nulls equal to
// nulls), tables with the same column names, dictionaries with the same items.
ConstantSP eqObjBody(Heap* heap, std::vector<ConstantSP>& args) { return new Bool(sameValue(heap, args[0], args[1]) ? 1 : 0); }

// objectChecksum(x): the CRC-32 (zlib `crc32`) of the value's serialised bytes.
ConstantSP objectChecksumBody(Heap*, std::vector<ConstantSP>& args) {
    std::string bytes;
    try {
        bytes = Util::marshall(args[0]);
    } catch (const RuntimeException& e) {
        throw RuntimeException(std::string("objectChecksum: ") + e.what());
    }
    uLong crc = ::crc32(0L, Z_NULL, 0);
    const Bytef* p = reinterpret_cast<const Bytef*>(bytes.data());
    size_t left = bytes.size();
    while (left > 0) {
        uInt step = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
        crc = ::crc32(crc, p, step);
        p += step;
        left -= step;
    }
    return new Long(static_cast<long long>(crc));
}

// isOrderedDict(x): whether x is a dictionary created as ordered.
ConstantSP isOrderedDictBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    return new Bool(x->isDictionary() && static_cast<const Dictionary*>(x.get())->isOrdered() ? 1 : 0);
}

const bool registeredSets = registerBuiltins({
        {"union", &unionBody, 2, 2},                              // as Python `set(a) | set(b)`
        {"intersection", &intersectionBody, 2, 2},                // as Python `set(a) & set(b)`
        {"difference", &differenceBody, 2, 2},                    // as Python `set(a) - set(b)`
        {"symmetricDifference", &symmetricDifferenceBody, 2, 2},  // as Python `set(a) ^ set(b)`
        {"isDuplicated", &isDuplicatedBody, 1, 2},                // as pandas `duplicated(keep=...)`
        {"hashBucket", &hashBucketBody, 2, 2},                    // stable hash modulo a bucket count
        {"symbolCode", &symbolCodeBody, 1, 1},                    // as pandas `Categorical.codes`
        {"oneHot", &oneHotBody, 2, 2},                            // as pandas `get_dummies(df, columns=...)`
        {"partition", &partitionBody, 2, 2},                      // as numpy `array_split(x, n)`
        {"eqObj", &eqObjBody, 2, 2},                              // as pandas `Series.equals`
        {"objectChecksum", &objectChecksumBody, 1, 1},            // as zlib `crc32` of the serialised value
        {"isOrderedDict", &isOrderedDictBody, 1, 1},              // as Python `isinstance(d, OrderedDict)`
});

}  // namespace
}  // namespace lib
}  // namespace krv
