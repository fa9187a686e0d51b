// iif(cond, a, b): the conditional choice, element by element. A plain
// BOOL condition over values of one fixed-width type, or of texts, takes
// one pass;
// decimals meet at the widest type and scale; other values are filled in by
// the operators' gather and scatter.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "krv/expression.h"
#include "krv/interrupt.h"
#include "krv/operator_imp.h"
#include "krv/symbol_base.h"
#include "krv/type_traits.h"
#include "lib/script_lib.h"
#include "lib/script_lib_nulls.h"
#include "lib/script_lib_vector.h"
#include "ops/decimal_meet.h"
#include "runtime/builtin_table.h"
#include "vector/string_vector.h"
#include "vector/unfilled_vector.h"

namespace krv {
namespace lib {
namespace {

ConstantSP at(Heap* heap, const ConstantSP& x, const ConstantSP& where) {
    std::vector<ConstantSP> args{x, where};
    return OperatorImp::at(heap, args);
}

// iif of decimals (beside decimals or whole numbers): the result in the
// widest type at the greatest scale, each value the one chosen, exact; a
// chosen value that does not fit there raises the decimal overflow error
// (one not chosen does not matter).
ConstantSP decimalChoice(Heap* heap, const ConstantSP& cond, const ConstantSP& a, const ConstantSP& b, DATA_TYPE type,
                         int scale) {
    const INDEX n = cond->size();
    ConstantSP positions = at(heap, cond, Expression::void_);
    std::vector<INDEX> others;
    {
        const INDEX taken = positions->size();
        std::vector<INDEX> chosen(static_cast<size_t>(taken));
        for (INDEX i = 0; i < taken; ++i) chosen[i] = positions->getIndex(i);
        others.reserve(static_cast<size_t>(n - taken));
        for (INDEX i = 0, k = 0; i < n; ++i) {
            if (k < taken && chosen[k] == i) ++k;
            else if (!cond->isNull(i)) others.push_back(i);  // a null condition gives null
        }
    }
    VectorSP out = Util::createVector(type, n, n, true, scale);
    for (INDEX i = 0; i < n; ++i) out->setNull(i);
    const auto place = [&](const ConstantSP& from, const ConstantSP& where) {
        if (where->size() == 0) return;
        ConstantSP values = from->isScalar() ? from : at(heap, from, where);
        std::vector<ConstantSP> fillArgs{out, where, opimpl::decimalAt("iif", values, type, scale)};
        OperatorImp::fillInPlace(heap, fillArgs);
    };
    place(a, positions);
    place(b, positionsOf(others));
    if (cond->isMatrix()) out->reshape(cond->columns(), cond->rows());
    return out;
}

// The unsigned unit of a value's width, for choosing between two values by
// a mask rather than by a branch.
template <size_t W> struct MaskUnit;
template <> struct MaskUnit<1> { using type = uint8_t; };
template <> struct MaskUnit<2> { using type = uint16_t; };
template <> struct MaskUnit<4> { using type = uint32_t; };
template <> struct MaskUnit<8> { using type = uint64_t; };
template <> struct MaskUnit<16> { using type = unsigned __int128; };

// x where `pick`, else y, bit for bit.
template <class T>
inline T blend(bool pick, T x, T y) {
    using U = typename MaskUnit<sizeof(T)>::type;
    U ux, uy;
    std::memcpy(&ux, &x, sizeof(T));
    std::memcpy(&uy, &y, sizeof(T));
    const U m = static_cast<U>(U(0) - static_cast<U>(pick));
    const U r = static_cast<U>((ux & m) | (uy & static_cast<U>(~m)));
    T out;
    std::memcpy(&out, &r, sizeof(T));
    return out;
}

// The one pass of iif over a BOOL condition's storage c and the values
// (each a vector's storage or, where it is null, the scalar one): a where c
// is true, b where false, null where c is null. Both values are read at
// every element and the choice made by masks, in blocks of eight the
// compiler turns into wide instructions: a branch on a condition of mixed
// values mispredicts about every other element, which cost iif over 1M
// random choices about four times the time of this pass.
template <class T>
void choose(const char* c, const T* a, T aOne, const T* b, T bOne, T* out, INDEX n) {
    constexpr INDEX LANES = 8;
    const T null = nullOf<T>();
    const auto run = [&](auto at, auto bt) {
        const auto pick = [&](INDEX i) {
            const char k = c[i];
            out[i] = blend<T>(k == NULL_CHAR, null, blend<T>(k != 0, at(i), bt(i)));
        };
        INDEX i = 0;
        for (; i + LANES <= n; i += LANES) {
#pragma GCC unroll 8
            for (INDEX j = 0; j < LANES; ++j) pick(i + j);
        }
        for (; i < n; ++i) pick(i);
    };
    const auto vec = [](const T* p) { return [p](INDEX i) { return p[i]; }; };
    const auto one = [](T v) { return [v](INDEX) { return v; }; };
    if (a && b) run(vec(a), vec(b));
    else if (a) run(vec(a), one(bOne));
    else if (b) run(one(aOne), vec(b));
    else run(one(aOne), one(bOne));
}

// iif in one pass where it can: a plain BOOL condition and values of one
// fixed-width type (scalars, NULL, or plain vectors); empty otherwise.
ConstantSP chooseInOnePass(const ConstantSP& cond, const ConstantSP& a, const ConstantSP& b, DATA_TYPE type) {
    const auto plain = [](const ConstantSP& v) {
        return !v->isMatrix() && !v->isTable() && !isArrayType(v->getType()) && v->getType() != DT_ANY;
    };
    if (cond->getType() != DT_BOOL || !plain(cond) || !plain(a) || !plain(b) || isDecimalType(type) ||
        typeCategory(type) == LITERAL)
        return ConstantSP();
    const auto data = [](const ConstantSP& v) -> const void* {
        return v->isVector() ? static_cast<const Vector&>(*v).getDataArray() : nullptr;
    };
    const auto* c = static_cast<const char*>(data(cond));
    if (!c) return ConstantSP();
    const INDEX n = cond->size();
    for (const ConstantSP* v : {&a, &b}) {
        const ConstantSP& x = *v;
        if (x->isScalar() ? !(x->getType() == type || x->getType() == DT_VOID) : x->getType() != type || !data(x))
            return ConstantSP();
    }
    return visitRawType(type, [&](auto tag) -> ConstantSP {
        using T = typename decltype(tag)::type;
        if constexpr (!std::is_arithmetic<T>::value && !std::is_same<T, int128>::value &&
                      !std::is_same<T, uint128>::value) {
            return ConstantSP();
        } else {
            // A scalar's value by way of a one-element vector of its type.
            const auto one = [&](const ConstantSP& x) -> T {
                if (x->getType() == DT_VOID || x->isNull()) return nullOf<T>();
                VectorSP v = Util::createVector(type, 1, 1, true, x->getExtraParamForType());
                v->set(0, x);
                return static_cast<const T*>(v->getDataArray())[0];
            };
            // Every element is written: the result is not zeroed first.
            // Types whose vectors keep no contiguous units take the general path.
            void* units = nullptr;
            VectorSP out = vecimpl::unfilledOf(type, n, units);
            if (!out || (n > 0 && !units)) return ConstantSP();
            const T* pa = a->isScalar() ? nullptr : static_cast<const T*>(data(a));
            const T* pb = b->isScalar() ? nullptr : static_cast<const T*>(data(b));
            const T aOne = pa ? T() : one(a), bOne = pb ? T() : one(b);
            choose<T>(c, pa, aOne, pb, bOne, static_cast<T*>(units), n);
            const auto nulls = [](const ConstantSP& x) {
                return x->isScalar() ? x->getType() == DT_VOID || x->isNull() : static_cast<const Vector&>(*x).getNullFlag();
            };
            out->setNullFlag(nulls(a) || nulls(b) || static_cast<const Vector&>(*cond).getNullFlag());
            return out;
        }
    });
}

// The codes of one SYMBOL value of iif in the result's base: a scalar's
// one code (`one`), or a vector's codes in `codes` (its own where it shares
// the base, else translated into `own`, each symbol of its base looked up
// once). False where the vector keeps no contiguous codes.
bool symbolCodes(const ConstantSP& x, SymbolBase& base, const SymbolBaseSP& baseSP, INDEX n, std::vector<int>& own,
                 const int*& codes, int& one) {
    codes = nullptr;
    one = NULL_INT;
    if (x->isScalar()) {
        if (x->getType() != DT_VOID && !x->isNull()) one = base.insert(x->getString());
        return true;
    }
    const Vector& v = static_cast<const Vector&>(*x);
    const auto* data = static_cast<const int*>(v.getDataArray());
    if (!data) return false;
    SymbolBaseSP from = v.getSymbolBase();
    if (from == baseSP) {
        codes = data;
        return true;
    }
    own.resize(static_cast<size_t>(n));
    const int symbols = from ? from->size() : 0;
    const BlockChecks checks;
    if (symbols <= n) {
        constexpr int UNSEEN = -2;
        std::vector<int> memo(static_cast<size_t>(symbols), UNSEEN);
        checks.eachRun(n, static_cast<int>(CHUNK), [&](INDEX start, int len) {
            for (INDEX i = start; i < start + len; ++i) {
                const int code = data[i];
                if (code < 0 || code >= symbols) {
                    own[static_cast<size_t>(i)] = NULL_INT;
                    continue;
                }
                int& m = memo[static_cast<size_t>(code)];
                if (m == UNSEEN) m = from->getSymbol(code).empty() ? NULL_INT : base.insert(from->getSymbol(code));
                own[static_cast<size_t>(i)] = m;
            }
        });
    } else {
        // A base far larger than the vector: its rows' texts looked up a block at a time.
        const std::string* texts[CHUNK];
        std::string_view views[CHUNK];
        checks.eachRun(n, static_cast<int>(CHUNK), [&](INDEX start, int len) {
            from->getSymbols(data + start, len, texts);
            for (int k = 0; k < len; ++k) views[k] = *texts[k];
            base.insert(views, len, own.data() + start);
        });
    }
    codes = own.data();
    return true;
}

// iif over SYMBOL values: the codes chosen in one pass, in the base of the
// first vector among the values (the texts of the others added to it).
ConstantSP chooseSymbols(const char* c, const ConstantSP& cond, const ConstantSP& a, const ConstantSP& b) {
    const INDEX n = cond->size();
    void* units = nullptr;
    const ConstantSP& shape = !a->isScalar() ? a : b;
    VectorSP out = shape->isScalar() ? vecimpl::unfilledOf(DT_SYMBOL, n, units)
                                     : vecimpl::unfilledLike(static_cast<const Vector&>(*shape), n, units);
    if (!out || (n > 0 && !units)) return ConstantSP();
    const SymbolBaseSP base = out->getSymbolBase();
    if (!base) return ConstantSP();
    std::vector<int> ownA, ownB;
    const int *pa, *pb;
    int aOne, bOne;
    if (!symbolCodes(a, *base, base, n, ownA, pa, aOne) || !symbolCodes(b, *base, base, n, ownB, pb, bOne))
        return ConstantSP();
    choose<int>(c, pa, aOne, pb, bOne, static_cast<int*>(units), n);
    const auto nulls = [](const ConstantSP& x, int one) {
        return x->isScalar() ? one == NULL_INT : static_cast<const Vector&>(*x).getNullFlag();
    };
    out->setNullFlag(nulls(a, aOne) || nulls(b, bOne) || static_cast<const Vector&>(*cond).getNullFlag());
    return out;
}

// Bytes of the arena record of a text of `length` bytes (none for the null).
size_t recordBytes(size_t length) { return length == 0 ? 0 : length + (length < 255 ? 2 : 6); }

// iif between two scalar texts (or NULL) into `out`: each block's texts
// written as the stream of lengths and bytes the vector takes in bulk, each
// row's piece (a text's length and bytes, padded) copied whole by the index
// of its side, so that no row costs a branch on its condition or length.
void chooseTwoTexts(const char* c, INDEX n, const std::string& sa, const std::string& sb,
                    vecimpl::StringVector& out) {
    constexpr size_t WIDE = 16;  // pieces up to this size move as one fixed copy
    const size_t longest = std::max(sa.size(), sb.size()) + sizeof(uint32_t);
    const size_t room = longest <= WIDE ? WIDE : longest;
    // Pieces of the true, the false and the null rows, each `room` bytes.
    std::vector<char> pieces(3 * room, 0);
    size_t sizes[3];
    const std::string* texts[3] = {&sa, &sb, nullptr};
    for (int side = 0; side < 3; ++side) {
        const uint32_t length = texts[side] ? static_cast<uint32_t>(texts[side]->size()) : 0;
        char* piece = pieces.data() + side * room;
        std::memcpy(piece, &length, sizeof length);
        if (length) std::memcpy(piece + sizeof length, texts[side]->data(), length);
        sizes[side] = sizeof length + length;
    }
    // A block's stream, and room past its end for the vector's 16-byte reads.
    std::vector<char> stream(static_cast<size_t>(CHUNK) * room + WIDE);
    const BlockChecks checks;
    // Rows that choose by a fixed copy, or by a copy of each piece's size.
    const auto write = [&](const char* k, int len, char* w, auto fixed) {
        for (int i = 0; i < len; ++i) {
            const int side = k[i] == NULL_CHAR ? 2 : k[i] == 0 ? 1 : 0;
            const char* piece = pieces.data() + static_cast<size_t>(side) * room;
            if constexpr (decltype(fixed)::value) std::memcpy(w, piece, WIDE);
            else std::memcpy(w, piece, sizes[side]);
            w += sizes[side];
        }
        return w;
    };
    checks.eachRun(n, static_cast<int>(CHUNK), [&](INDEX start, int len) {
        char* w = room == WIDE ? write(c + start, len, stream.data(), std::true_type())
                               : write(c + start, len, stream.data(), std::false_type());
        size_t used = 0;
        const size_t bytes = static_cast<size_t>(w - stream.data());
        if (!out.appendLengthPrefixed(stream.data(), bytes + WIDE, len, used) || used != bytes)
            throw RuntimeException("iif: the chosen texts could not be appended.");
    });
}

// iif over texts (STRING, BLOB and SYMBOL values, scalars, NULL or plain
// vectors of the result's type) in one pass: a block of the chosen texts'
// views at a time appended to the result, whose arena is sized once for
// all of them; SYMBOL values by their codes. Empty where a value keeps no
// views of its texts.
ConstantSP chooseTexts(const ConstantSP& cond, const ConstantSP& a, const ConstantSP& b, DATA_TYPE type) {
    const auto plain = [](const ConstantSP& v) {
        return !v->isMatrix() && !v->isTable() && !isArrayType(v->getType()) && v->getType() != DT_ANY;
    };
    if ((type != DT_STRING && type != DT_BLOB && type != DT_SYMBOL) || cond->getType() != DT_BOOL || !plain(cond) ||
        !plain(a) || !plain(b) || !cond->isVector())
        return ConstantSP();
    const auto* c = static_cast<const char*>(static_cast<const Vector&>(*cond).getDataArray());
    if (!c) return ConstantSP();
    std::string_view probe[1];
    for (const ConstantSP* v : {&a, &b}) {
        const ConstantSP& x = *v;
        if (x->isScalar() ? !(x->getType() == type || x->getType() == DT_VOID) : x->getType() != type) return ConstantSP();
        if (type != DT_SYMBOL && !x->isScalar() && !static_cast<const Vector&>(*x).getStringView(0, 0, probe))
            return ConstantSP();
    }
    if (type == DT_SYMBOL) return chooseSymbols(c, cond, a, b);
    const INDEX n = cond->size();
    const auto textOf = [](const ConstantSP& x) {
        return x->isScalar() && x->getType() != DT_VOID && !x->isNull() ? x->getString() : std::string();
    };
    const std::string sa = textOf(a), sb = textOf(b);
    const auto* va = a->isScalar() ? nullptr : static_cast<const Vector*>(a.get());
    const auto* vb = b->isScalar() ? nullptr : static_cast<const Vector*>(b.get());
    // The arena's bytes: a scalar's record for each row choosing it, at
    // most a vector's live records for the rows choosing it.
    // (A condition holds 1, 0 or the null; counted without a branch.)
    INDEX trues = 0, falses = 0;
    for (INDEX i = 0; i < n; ++i) {
        trues += c[i] == 1;
        falses += c[i] == 0;
    }
    const auto bound = [](const Vector* v, const std::string& one, INDEX rows) {
        if (!v) return recordBytes(one.size()) * static_cast<size_t>(rows);
        const auto* texts = dynamic_cast<const vecimpl::StringVector*>(v);
        return texts ? texts->liveRecordBytes() : 0;
    };
    VectorSP out = Util::createVector(type, 0, n);
    auto* texts = dynamic_cast<vecimpl::StringVector*>(out.get());
    // (and the bytes past the last record a bulk append asks to have free).
    if (texts) texts->reserveTexts(bound(va, sa, trues) + bound(vb, sb, falses) + 64, 0);
    constexpr size_t SHORT_TEXT = 4096;
    if (texts && !va && !vb && sa.size() <= SHORT_TEXT && sb.size() <= SHORT_TEXT) {
        chooseTwoTexts(c, n, sa, sb, *texts);
        return out;
    }
    // The views of a block: the true values', the false values' and the
    // nulls' (a scalar's view repeated); each row's taken by its index, not
    // by a branch, which a condition of mixed values would mispredict.
    std::vector<std::string_view> buffers(4 * static_cast<size_t>(CHUNK));
    std::string_view* views[3] = {buffers.data(), buffers.data() + CHUNK, buffers.data() + 2 * CHUNK};
    std::string_view* chosen = buffers.data() + 3 * CHUNK;
    if (!va) std::fill(views[0], views[0] + CHUNK, std::string_view(sa));
    if (!vb) std::fill(views[1], views[1] + CHUNK, std::string_view(sb));
    const BlockChecks checks;
    checks.eachRun(n, static_cast<int>(CHUNK), [&](INDEX start, int len) {
        if (va) va->getStringView(start, len, views[0]);
        if (vb) vb->getStringView(start, len, views[1]);
        const char* k = c + start;
        for (int i = 0; i < len; ++i) {
            const int side = k[i] == NULL_CHAR ? 2 : k[i] == 0 ? 1 : 0;
            chosen[i] = views[side][i];
        }
        out->appendString(chosen, len);
    });
    return out;
}

// The place of a temporal type among those it meets: dates and times of
// dates (1-6) or times of day (11-14), coarse to fine; 0 for the others.
int temporalRank(DATA_TYPE t) {
    switch (t) {
        case DT_MONTH: return 1;
        case DT_DATE: return 2;
        case DT_DATEHOUR: return 3;
        case DT_DATETIME: return 4;
        case DT_TIMESTAMP: return 5;
        case DT_NANOTIMESTAMP: return 6;
        case DT_MINUTE: return 11;
        case DT_SECOND: return 12;
        case DT_TIME: return 13;
        case DT_NANOTIME: return 14;
        default: return 0;
    }
}

// The type the values of iif meet in, whatever their order: numbers in the
// wider one (1 or 2.5 gives DOUBLE), temporal values of one kind in the
// finer unit (a DATE and a TIMESTAMP give TIMESTAMP), texts in STRING, a
// NULL in the other's type; decimals as decimalChoice meets them. Values
// that have no type in common (a number and a text, a date and a time of
// day) are refused: no value is turned into another kind in silence.
DATA_TYPE choiceType(const Constant& a, const Constant& b, bool numbers) {
    const DATA_TYPE ta = a.getType(), tb = b.getType();
    if (tb == DT_VOID || ta == tb) return ta;
    if (ta == DT_VOID) return tb;
    if (numbers) return widerNumeric(ta, tb);
    if (a.getCategory() == DENARY || b.getCategory() == DENARY) return tb;
    const int ra = temporalRank(ta), rb = temporalRank(tb);
    if (ra && rb && (ra > 10) == (rb > 10)) return ra > rb ? ta : tb;
    if (a.getCategory() == LITERAL && b.getCategory() == LITERAL && ta != DT_BLOB && tb != DT_BLOB) return DT_STRING;
    throw RuntimeException("iif: the true values (" + Util::getDataTypeString(ta) + ") and the false values (" +
                           Util::getDataTypeString(tb) + ") have no type in common.");
}

// iif(cond, a, b): a where cond is true, b where it is false, null where it
// is null (element-wise; scalars broadcast).
ConstantSP iifBody(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP& cond = args[0];
    const ConstantSP& a = args[1];
    const ConstantSP& b = args[2];
    const bool numbers = isNumeric(*a) && isNumeric(*b) && a->getCategory() != DENARY && b->getCategory() != DENARY;
    const DATA_TYPE type = choiceType(*a, *b, numbers);
    // Values of another type than the result's are cast to it (numbers, temporal values, texts).
    const bool meet = a->getType() != b->getType() && a->getType() != DT_VOID && b->getType() != DT_VOID &&
                      a->getCategory() != DENARY && b->getCategory() != DENARY;
    auto castTo = [&](const ConstantSP& v, DATA_TYPE to, int scale) {
        std::vector<ConstantSP> castArgs{v, new Int(Util::encodeType(to, scale))};
        return OperatorImp::cast(heap, castArgs);
    };
    if (cond->isScalar()) {
        if (!cond->isNull()) return cond->getBool() ? a : b;
        // A null condition: the null of the values' type, as long as they are.
        const ConstantSP& shape = !b->isScalar() ? b : a;
        const int extra = shape->getType() == type ? shape->getExtraParamForType() : 0;
        if (shape->isScalar()) return Util::createNullConstant(type, extra);
        VectorSP out = Util::createVector(type, shape->size(), shape->size(), true, extra);
        for (INDEX i = 0; i < out->size(); ++i) out->setNull(i);
        out->setNullFlag(true);
        return out;
    }
    requireArray(cond, "iif");
    INDEX n = cond->size();
    for (int k = 1; k <= 2; ++k) {
        if (!args[k]->isScalar() && args[k]->size() != n) {
            throw RuntimeException("iif: the values must be scalars or vectors as long as the condition.");
        }
    }
    DATA_TYPE meetType;
    int meetScale;
    if (opimpl::decimalMeet(*a, *b, meetType, meetScale) && !isArrayType(a->getType()) && !isArrayType(b->getType()))
        return decimalChoice(heap, cond, a, b, meetType, meetScale);
    {
        // Numbers of another type than the result's are cast first, a pass each.
        const auto as = [&](const ConstantSP& v) {
            return meet && v->getType() != type ? castTo(v, type, 0) : v;
        };
        const ConstantSP x = as(a), y = as(b);
        if (ConstantSP out = chooseInOnePass(cond, x, y, type)) return out;
        if (ConstantSP out = chooseTexts(cond, x, y, type)) return out;
    }
    // A NULL false value: the nulls of the true values' type.
    const bool voidB = b->isScalar() && b->getType() == DT_VOID && a->getType() != DT_VOID;
    std::vector<ConstantSP> takeArgs{voidB ? Util::createNullConstant(a->getType(), a->getExtraParamForType()) : b,
                                     new Int(n)};
    ConstantSP out = b->isScalar() ? callBuiltin(heap, "take", takeArgs) : b->getValue();
    if (meet && out->getType() != type) out = castTo(out, type, 0);
    ConstantSP positions = at(heap, cond, Expression::void_);
    if (positions->size() > 0) {
        ConstantSP chosen = a->isScalar() ? a : at(heap, a, positions);
        if (chosen->getType() != out->getType() && chosen->getType() != DT_VOID) {
            chosen = castTo(chosen, out->getType(), out->getExtraParamForType());
        }
        std::vector<ConstantSP> fillArgs{out, positions, chosen};
        OperatorImp::fillInPlace(heap, fillArgs);
    }
    // A null condition gives null.
    if (cond->isVector() && static_cast<const Vector&>(*cond).hasNull()) {
        for (INDEX i = 0; i < n; ++i)
            if (cond->isNull(i)) out->setNull(i);
        if (out->isVector()) static_cast<Vector&>(*out).setNullFlag(true);
    }
    return out;
}

const bool registeredChoice = [] {
    const BuiltinEntry entries[] = {
        {"iif", &iifBody, 3, 3},
    };
    // A new vector, or for a scalar condition the argument it picks.
    declareMadeResult(&iifBody);
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
