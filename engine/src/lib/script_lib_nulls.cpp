// Built-ins over nulls: SQL's IFNULL, NULLIF, COALESCE and BETWEEN,
// null-aware comparison and arithmetic with a fill value, tests for nulls,
// dropping nulls (pandas `dropna`), linear interpolation inside runs of nulls
// (pandas `interpolate(limit_area="inside")`), and the aggregates all, any
// and exists.
#include <algorithm>
#include <cmath>

#include "krv/expression.h"
#include "krv/operator_imp.h"
#include "krv/table.h"
#include "lib/script_lib_nulls.h"
#include "ops/decimal_meet.h"
#include "ops/operator_kernels.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {

// Implements null-aware built-ins over engine values: picking a fallback where a value is null,
// masking or dropping nulls, three-valued range tests and truth aggregates. nullFlags is the
// shared base: it writes one 0/1 byte per element, which dropna, nullIf, nullCompare, withNullFill
// and between match by position with values or results. Typed loops run over contiguous storage
// where they can, and other inputs go to engine operators or, through callBuiltin, to built-ins
// looked up by name. nullFlags casts its argument to Vector unchecked, so callers deal with
// scalars first. The two lists at the end register the bodies with their argument counts.
void nullFlags(const ConstantSP& x, std::vector<char>& out) {
    INDEX n = x->size();
    out.assign(n, 0);
    if (n == 0) return;
    const Vector* vec = static_cast<const Vector*>(x.get());
    const void* data = vec->getDataArray();
    bool done = visitRawType(x->getType(), [&](auto tag) {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_void<T>::value || std::is_same<T, KalvString>::value) {
            return false;
        } else {
            // Returning false leaves `done` unset and sends x to the slower paths below. A SYMBOL
            // vector goes there too even when it has raw storage, so its nulls are judged by text
            // and not by the stored units.
            if (!data || vec->isArrayVector() || x->getType() == DT_SYMBOL) return false;
            const T* p = static_cast<const T*>(data);
            for (INDEX i = 0; i < n; ++i) out[i] = unitIsNull(p[i]);
            return true;
        }
    });
    if (done) return;
    if (x->getCategory() == LITERAL) {
        std::string_view buf[CHUNK];
        for (INDEX s = 0; s < n; s += CHUNK) {
            int len = static_cast<int>(std::min<INDEX>(CHUNK, n - s));
            // A failed view fetch affects this chunk only: its elements are asked one by one, and
            // the next chunk tries the views again.
            if (!vec->getStringView(s, len, buf)) {
                for (int k = 0; k < len; ++k) out[s + k] = x->isNull(s + k);
                continue;
            }
            // For text, null and the empty string are the same thing.
            for (int k = 0; k < len; ++k) out[s + k] = buf[k].empty();
        }
        return;
    }
    if (isNumeric(*x) || x->getCategory() == TEMPORAL) {
        long long buf[CHUNK];
        bool floating = x->getCategory() == FLOATING;
        double dbuf[CHUNK];
        for (INDEX s = 0; s < n; s += CHUNK) {
            int len = static_cast<int>(std::min<INDEX>(CHUNK, n - s));
            // Floating values are read as doubles and other non-decimal numbers and temporals as
            // long long, so one null test per branch serves every width. Decimals are asked
            // element by element instead of being converted.
            if (floating) {
                const double* p = vec->getDoubleConst(s, len, dbuf);
                for (int k = 0; k < len; ++k) out[s + k] = unitIsNull(p[k]);
            } else if (x->getCategory() != DENARY) {
                const long long* p = vec->getLongConst(s, len, buf);
                for (int k = 0; k < len; ++k) out[s + k] = p[k] == NULL_LONG;
            } else {
                for (int k = 0; k < len; ++k) out[s + k] = x->isNull(s + k);
            }
        }
        return;
    }
    for (INDEX i = 0; i < n; ++i) out[i] = x->isNull(i);
}

// Copies the bytes unchanged into BOOL storage, so flags must hold valid BOOL values; the callers
// here pass 0 and 1. The null flag is not touched.
VectorSP boolVector(const std::vector<char>& flags) {
    VectorSP out = Util::createVector(DT_BOOL, static_cast<INDEX>(flags.size()));
    if (!flags.empty()) std::copy(flags.begin(), flags.end(), static_cast<char*>(out->getDataArray()));
    return out;
}

// Resolves the name at each call and throws if nothing is found, so a misspelt name shows up only
// when that path runs. The arguments are taken by value because call() is handed a vector it may
// modify.
ConstantSP callBuiltin(Heap* heap, const char* name, std::vector<ConstantSP> args) {
    FunctionDefSP f = Util::getFuncDefFromHeap(nullptr, name);
    if (!f) throw RuntimeException(std::string("the built-in '") + name + "' is not available.");
    return f->call(heap, args);
}

// Throws on every call, and callers rely on that by carrying on without a return. The parts join
// into one sentence: ("dropna", "threshold", "a non-negative integer") gives "dropna: the
// threshold must be a non-negative integer."
void argumentError(const char* function, const std::string& what, const std::string& must) {
    throw RuntimeException(std::string(function) + ": the " + what + " must be " + must + ".");
}

// The raw copy needs INDEX to have the same width as a DT_INT element. An empty list gives an
// empty vector, which takeRows turns into a result with no rows.
VectorSP positionsOf(const std::vector<INDEX>& positions) {
    VectorSP v = Util::createVector(DT_INT, static_cast<INDEX>(positions.size()));
    if (!positions.empty()) std::copy(positions.begin(), positions.end(), static_cast<INDEX*>(v->getDataArray()));
    return v;
}

// Applies the same positions to each column of a table or matrix, so rows stay aligned, and
// indexes a plain vector directly. Rows come out in the order of `positions`, which dropna builds
// ascending.
ConstantSP takeRows(Heap* heap, const ConstantSP& x, const VectorSP& positions) {
    auto at = [&](const ConstantSP& v) {
        std::vector<ConstantSP> a{v, positions};
        return OperatorImp::at(heap, a);
    };
    if (x->isTable()) {
        const Table* t = static_cast<const Table*>(x.get());
        std::vector<std::string> names;
        std::vector<ConstantSP> cols;
        for (INDEX c = 0; c < t->columns(); ++c) {
            names.push_back(t->getColumnName(c));
            cols.push_back(at(t->getColumn(c)));
        }
        return Util::createTable(names, cols);
    }
    if (x->isMatrix()) {
        const Vector* m = static_cast<const Vector*>(x.get());
        INDEX cols = m->columns();
        // The matrix is created with its final shape, positions->size() rows by cols columns, and
        // with x's extra type parameter, since each setColumn below fills one column that already
        // exists.
        VectorSP out = Util::createMatrix(x->getType(), cols, positions->size(), cols, x->getExtraParamForType());
        for (INDEX c = 0; c < cols; ++c) out->setColumn(c, at(m->getColumn(c)));
        return out;
    }
    return at(x);
}

namespace {

ConstantSP isNullMask(Heap* heap, const ConstantSP& x) { return callBuiltin(heap, "isNull", {x}); }

bool anyValidInTuple(const ConstantSP& x) {
    for (INDEX i = 0; i < x->size(); ++i) {
        if (!x->get(i)->isNull()) return true;
    }
    return false;
}

// x where it is valid, else y (a scalar or a vector of x's length); the two
// meet in the wider type as iif's choices do.
ConstantSP fillWhereNull(Heap* heap, const ConstantSP& x, const ConstantSP& y, const char* function) {
    // Decimals meet in the widest type at the greatest scale, every value exact.
    if (ConstantSP decimals = opimpl::fillDecimalNulls(x, y); !decimals.isNull()) return decimals;
    // A scalar x decides for the whole result: a null x returns y as it is, even a vector, while a
    // valid x comes back as a scalar even when y is a vector.
    if (x->isScalar()) return x->isNull() ? y : x;
    if (!x->isVector() && !x->isPair()) argumentError(function, "first argument", "a scalar or a vector");
    if (!y->isScalar() && (!y->isArray() || y->size() != x->size())) {
        argumentError(function, "second argument", "a scalar or a vector as long as the first");
    }
    // A list of untyped nulls ([NULL, NULL]) takes y's values and type.
    if (x->getType() == DT_ANY && !anyValidInTuple(x)) {
        // A scalar y is repeated to x's length, so the result is still as long as x: [NULL, NULL]
        // filled with 5 gives [5, 5].
        return y->isScalar() ? callBuiltin(heap, "take", {y, new Int(x->size())}) : y->getValue();
    }
    // Same type and scale over contiguous storage: one pass.
    // (Not SYMBOL: two symbol vectors may code their texts differently.)
    if (x->getType() == y->getType() && x->getExtraParamForType() == y->getExtraParamForType() && !x->isArrayVector() &&
        x->getType() != DT_SYMBOL) {
        const Vector* xv = static_cast<const Vector*>(x.get());
        VectorSP out;
        bool done = visitRawType(x->getType(), [&](auto tag) {
            using T = typename decltype(tag)::type;
            if constexpr (std::is_void<T>::value || std::is_same<T, KalvString>::value) {
                return false;
            } else {
                // Both sides must expose raw storage for the typed loop. Returning false here
                // leaves `out` unset and falls through to the iif call at the end.
                if (!xv->getDataArray() || (!y->isScalar() && !static_cast<const Vector*>(y.get())->getDataArray())) {
                    return false;
                }
                // A scalar fill for decimals or 16-byte units is left to iif; only the
                // vector-to-vector loop below handles those types.
                if (y->isScalar() && (x->getCategory() == DENARY || sizeof(T) == 16)) return false;
                INDEX n = x->size();
                // The loops overwrite this storage in place, so they depend on getValue() giving a
                // value separate from the caller's x.
                out = static_cast<Vector*>(x->getValue().get());
                // x may be a pair, which passed the check above, and the result has to be an
                // ordinary vector.
                out->setForm(DF_VECTOR);
                T* o = static_cast<T*>(out->getDataArray());
                if (y->isScalar()) {
                    // Storing y in a one-element vector of x's type lets the engine encode it;
                    // reading that element back raw gives a fill of exactly the unit type T that
                    // the loop writes.
                    ConstantSP one = Util::createVector(x->getType(), 1, 0, true, x->getExtraParamForType());
                    static_cast<Vector*>(one.get())->set(0, y);
                    T fill = static_cast<const T*>(static_cast<Vector*>(one.get())->getDataArray())[0];
                    for (INDEX i = 0; i < n; ++i) o[i] = unitIsNull(o[i]) ? fill : o[i];
                    // After a scalar fill, nulls can remain only if the fill is itself null, and
                    // then only if x was flagged as having some.
                    out->setNullFlag(unitIsNull(fill) && xv->getNullFlag());
                } else {
                    const T* f = static_cast<const T*>(static_cast<const Vector*>(y.get())->getDataArray());
                    bool anyNull = false;
                    for (INDEX i = 0; i < n; ++i) {
                        // A null in both inputs survives, so the flag is recomputed from the
                        // results: [1, null, null] with [9, 8, null] gives [1, 8, null] and a set
                        // flag.
                        T v = unitIsNull(o[i]) ? f[i] : o[i];
                        o[i] = v;
                        anyNull |= unitIsNull(v);
                    }
                    out->setNullFlag(anyNull);
                }
                return true;
            }
        });
        if (done) return out;
    }
    // The general path, for differing types or storage that is not contiguous. The mask is true
    // where x is null, so y has to be the first choice and x the second.
    return callBuiltin(heap, "iif", {isNullMask(heap, x), y, x});
}

// ifNull(x, y), as SQL `IFNULL(x, y)`: x where it is valid, else y.
ConstantSP ifNullBody(Heap* heap, std::vector<ConstantSP>& args) {
    return fillWhereNull(heap, args[0], args[1], "ifNull");
}

// ifValid(x, y): x where it is valid, else y (the same choice as ifNull,
// named for the test it makes).
ConstantSP ifValidBody(Heap* heap, std::vector<ConstantSP>& args) {
    return fillWhereNull(heap, args[0], args[1], "ifValid");
}

// nullIf(x, y), as SQL `NULLIF(x, y)`: null where x equals y, else x.
ConstantSP nullIfBody(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    const ConstantSP& y = args[1];
    if (x->isScalar() && y->isScalar()) {
        // Answered before the comparison, because the engine would call two nulls equal. With a
        // null y nothing can match, and a null x is already the result.
        if (x->isNull() || y->isNull()) return x;
        std::vector<ConstantSP> a{x, y};
        ConstantSP eq = OperatorImp::equal(heap, a);
        return eq->getBool() ? Util::createNullConstant(x->getType(), x->getExtraParamForType()) : x;
    }
    if (!x->isArray() && !x->isScalar()) argumentError("nullIf", "first argument", "a scalar or a vector");
    // When x is a scalar, y may have any length, and the result takes its length from the
    // comparison.
    if (!y->isScalar() && (!y->isArray() || (!x->isScalar() && y->size() != x->size()))) {
        argumentError("nullIf", "second argument", "a scalar or a vector as long as the first");
    }
    std::vector<ConstantSP> a{x, y};
    ConstantSP eq = OperatorImp::equal(heap, a);
    // Two nulls compare equal in the engine; SQL's NULLIF keeps them as they are.
    std::vector<char> flags;
    // Only a vector y needs flags by position. For a scalar y the list stays empty and the
    // clearing loop below does nothing; a null scalar y returns x's values before that loop.
    if (!y->isScalar()) nullFlags(y, flags);
    char* e = static_cast<char*>(static_cast<Vector*>(eq.get())->getDataArray());
    if (y->isScalar() && y->isNull()) return x->getValue();
    // Drops the matches that come from a null y. With x = [1, null, 3] and y = [1, null, 4], eq
    // goes from [1, 1, 0] to [1, 0, 0], and the result is [null, null, 3].
    for (size_t i = 0; i < flags.size(); ++i) e[i] = e[i] && !flags[i];
    // A scalar x is repeated to the length of the comparison so that iif has a value for each
    // position.
    ConstantSP base = x->isScalar() ? callBuiltin(heap, "take", {x, new Int(eq->size())}) : x;
    ConstantSP nullX = Util::createNullConstant(x->getType(), x->getExtraParamForType());
    // Where no typed null can be made for x's type, the untyped null stands in, so iif does not
    // receive an empty handle.
    if (!nullX) nullX = Expression::null_;
    return callBuiltin(heap, "iif", {eq, nullX, base});
}

// Folds the arguments from left to right into `out`. n is the common length of the vector
// arguments, or -1 when all are scalars, and with n >= 0 scalars are repeated to that length. For
// coalesce(NULL, [NULL, 2], 7), n is 2, `out` becomes [NULL, 2], and filling with 7 gives [7, 2].
ConstantSP coalesceValues(Heap* heap, const std::vector<ConstantSP>& args, INDEX n) {
    ConstantSP out = args[0];
    if (out->isScalar() && n >= 0) {
        if (!out->isNull()) return callBuiltin(heap, "take", {out, new Int(n)});
    }
    for (size_t k = 1; k < args.size(); ++k) {
        if (out->isScalar() && !out->isNull()) {
            return n >= 0 ? callBuiltin(heap, "take", {out, new Int(n)}) : out;
        }
        // A scalar that gets here is null, so it adds nothing and the next argument replaces it
        // whole. From then on `out` is no longer a scalar and later arguments go through
        // fillWhereNull.
        if (out->isScalar() && n >= 0) {
            out = args[k]->isScalar() ? callBuiltin(heap, "take", {args[k], new Int(n)}) : args[k];
            continue;
        }
        // Reached only when all arguments are scalars. The next one replaces the null, and if none
        // is valid the last argument is returned.
        if (out->isScalar()) {
            out = args[k];
            continue;
        }
        out = fillWhereNull(heap, out, args[k], "coalesce");
        // Stops once no null is left, so later arguments are neither read nor allowed to widen the
        // type. A DT_ANY result does not stop the loop, whatever its null flag says.
        if (!static_cast<Vector*>(out.get())->getNullFlag() && out->getType() != DT_ANY) break;
    }
    return out;
}

// coalesce(x1, x2, ...), as SQL `COALESCE`: per element the first valid argument.
ConstantSP coalesceBody(Heap* heap, std::vector<ConstantSP>& args) {
    if (args.size() < 2) throw RuntimeException("coalesce: at least two arguments are required.");
    // -1 means no vector has been seen yet, so an empty vector (length 0) still counts as one and
    // fixes the common length.
    INDEX n = -1;
    for (const ConstantSP& a : args) {
        if (!a->isScalar() && !a->isArray()) argumentError("coalesce", "arguments", "scalars or vectors");
        if (!a->isScalar()) {
            if (n >= 0 && a->size() != n) argumentError("coalesce", "vector arguments", "of one length");
            n = a->size();
        }
    }
    // Decimal arguments (with whole numbers) meet in the widest type at the
    // greatest scale, every value exact.
    DATA_TYPE meetType = DT_VOID;
    int meetScale = 0;
    bool decimals = true;
    for (const ConstantSP& a : args) {
        const DATA_TYPE t = a->getType();
        const opimpl::Kind k = opimpl::kindOf(t);
        // One array vector, pair or matrix among the arguments rules out the exact decimal path
        // for the whole call.
        if (a->isArrayVector() || !(a->isScalar() || a->isVector())) {
            decimals = false;
        } else if (k == opimpl::K_DECIMAL) {
            // Type and scale are maximised separately: a wide decimal of scale 2 and a narrow one
            // of scale 4 meet in the wide type at scale 4, which neither argument has by itself.
            if (meetType == DT_VOID || opimpl::decimalWidthRank(t) > opimpl::decimalWidthRank(meetType)) meetType = t;
            meetScale = std::max(meetScale, a->getExtraParamForType());
        } else if (k != opimpl::K_INTEGRAL && k != opimpl::K_BOOL && k != opimpl::K_VOID) {
            decimals = false;
        }
    }
    // meetType is still DT_VOID when no argument is a decimal, so integer-only calls take the
    // general route, as does a mix of decimals with floating values or text.
    if (!decimals || meetType == DT_VOID) return coalesceValues(heap, args, n);
    return opimpl::firstValidDecimal(args, meetType, meetScale);
}

// nullCompare(func, x, y): func(x, y) for a comparison func, null where x or y is null.
ConstantSP nullCompareBody(Heap* heap, std::vector<ConstantSP>& args) {
    if (args[0]->getType() != DT_FUNCTIONDEF) argumentError("nullCompare", "first argument", "a comparison function");
    FunctionDefSP f = static_cast<FunctionDef*>(args[0].get());
    std::vector<ConstantSP> a{args[1], args[2]};
    ConstantSP r = f->call(heap, a);
    // The BOOL check is what permits the char access below; any other result type would have a
    // different element layout.
    if (r->getType() != DT_BOOL) argumentError("nullCompare", "function", "a comparison that gives BOOL values");
    if (r->isScalar()) {
        // A scalar result needs only the scalar arguments tested; one null on either side makes
        // the answer unknown, whatever func returned.
        if (args[1]->isScalar() && args[1]->isNull()) return Util::createNullConstant(DT_BOOL);
        if (args[2]->isScalar() && args[2]->isNull()) return Util::createNullConstant(DT_BOOL);
        return r;
    }
    ConstantSP out = r->getValue();
    char* o = static_cast<char*>(static_cast<Vector*>(out.get())->getDataArray());
    INDEX n = out->size();
    bool anyNull = false;
    for (int k = 1; k <= 2; ++k) {
        const ConstantSP& v = args[k];
        if (v->isScalar()) {
            if (v->isNull()) {
                // A null scalar is compared with each element, so it makes the entire result null.
                std::fill(o, o + n, NULL_BOOL);
                anyNull = true;
            }
            continue;
        }
        std::vector<char> flags;
        nullFlags(v, flags);
        // Flags can be applied only where argument and result match position by position; an
        // argument of another length is passed over.
        if (static_cast<INDEX>(flags.size()) != n) continue;
        for (INDEX i = 0; i < n; ++i) {
            if (flags[i]) {
                o[i] = NULL_BOOL;
                anyNull = true;
            }
        }
    }
    static_cast<Vector*>(out.get())->setNullFlag(anyNull);
    return out;
}

// Searches recursively and stops at the first null. A dictionary is judged by its values and not
// its keys, a set by its keys, and a tuple by looking inside each element, so a null nested in an
// inner vector counts.
bool anyNullIn(const ConstantSP& x) {
    if (x->isScalar()) return x->isNull();
    if (x->isTable()) {
        const Table* t = static_cast<const Table*>(x.get());
        for (INDEX c = 0; c < t->columns(); ++c) {
            if (anyNullIn(t->getColumn(c))) return true;
        }
        return false;
    }
    if (x->isDictionary()) return anyNullIn(x->values());
    if (x->isSet()) return anyNullIn(x->keys());
    if (x->getType() == DT_ANY && x->isVector()) {
        for (INDEX i = 0; i < x->size(); ++i) {
            if (anyNullIn(x->get(i))) return true;
        }
        return false;
    }
    if (x->isArray()) return static_cast<const Vector*>(x.get())->hasNull();
    return false;
}

// hasNull(x): whether x (a scalar, vector, matrix, table, tuple) holds a null.
ConstantSP hasNullBody(Heap*, std::vector<ConstantSP>& args) { return new Bool(anyNullIn(args[0]) ? 1 : 0); }

// A missing or skipped argument gives the default, but an explicit null BOOL is an error and not a
// request for the default. The size test must come first, since args may be shorter than k.
bool boolArg(const std::vector<ConstantSP>& args, size_t k, bool dflt, const char* function, const char* what) {
    if (args.size() <= k || args[k]->isNothing()) return dflt;
    if (!args[k]->isScalar() || args[k]->getType() != DT_BOOL || args[k]->isNull()) {
        argumentError(function, what, "a BOOL scalar");
    }
    return args[k]->getBool() != 0;
}

// dropna(x, [byRow=true], [thresh]), as pandas `dropna`: a vector without its
// nulls; a matrix or table without the rows (byRow) or columns holding a
// null, or with fewer than `thresh` valid values.
ConstantSP dropnaBody(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    bool byRow = boolArg(args, 1, true, "dropna", "byRow flag");
    // -1 stands for "not given". It has to differ from 0, which is a valid threshold that keeps
    // every row or column.
    long long thresh = -1;
    if (args.size() > 2 && !args[2]->isNothing()) {
        if (!args[2]->isScalar() || args[2]->getCategory() != INTEGRAL || args[2]->isNull() || args[2]->getLong() < 0) {
            argumentError("dropna", "threshold", "a non-negative integer");
        }
        thresh = args[2]->getLong();
    }
    if (x->isScalar()) return x;
    if (x->isVector() && !x->isArrayVector()) {
        std::vector<char> flags;
        nullFlags(x, flags);
        std::vector<INDEX> keep;
        keep.reserve(flags.size());
        for (INDEX i = 0; i < static_cast<INDEX>(flags.size()); ++i) {
            if (!flags[i]) keep.push_back(i);
        }
        // With nothing to drop, the values are returned without building positions and indexing.
        if (keep.size() == flags.size()) return x->getValue();
        return takeRows(heap, x, positionsOf(keep));
    }
    if (!x->isMatrix() && !x->isTable()) argumentError("dropna", "argument", "a vector, matrix or table");
    INDEX cols = x->columns();
    INDEX rows = x->rows();
    auto column = [&](INDEX c) {
        return x->isTable() ? static_cast<const Table*>(x.get())->getColumn(c)
                            : static_cast<const Vector*>(x.get())->getColumn(c);
    };
    std::vector<char> flags;
    if (byRow) {
        // Counts valid values per row while walking column by column, so a single flags buffer is
        // reused for all columns.
        std::vector<INDEX> valid(rows, 0);
        for (INDEX c = 0; c < cols; ++c) {
            nullFlags(column(c), flags);
            for (INDEX r = 0; r < rows; ++r) valid[r] += !flags[r];
        }
        // Without a threshold a row needs a valid value in each column. With 3 columns, a row
        // holding one null counts 2: dropped by default, kept when thresh is 2.
        long long need = thresh >= 0 ? thresh : cols;
        std::vector<INDEX> keep;
        for (INDEX r = 0; r < rows; ++r) {
            if (valid[r] >= need) keep.push_back(r);
        }
        return takeRows(heap, x, positionsOf(keep));
    }
    // The same rule turned round: by default a column must be valid in all rows. In a table with
    // no rows, need is 0 and every column is kept.
    long long need = thresh >= 0 ? thresh : rows;
    std::vector<INDEX> keep;
    for (INDEX c = 0; c < cols; ++c) {
        nullFlags(column(c), flags);
        INDEX valid = 0;
        for (char f : flags) valid += !f;
        if (valid >= need) keep.push_back(c);
    }
    // A table is rebuilt from the kept columns so that names and types stay with them; a matrix
    // has one type and is filled column by column below.
    if (x->isTable()) {
        const Table* t = static_cast<const Table*>(x.get());
        std::vector<std::string> names;
        std::vector<ConstantSP> kept;
        for (INDEX c : keep) {
            names.push_back(t->getColumnName(c));
            kept.push_back(t->getColumn(c));
        }
        return Util::createTable(names, kept);
    }
    INDEX k = static_cast<INDEX>(keep.size());
    VectorSP out = Util::createMatrix(x->getType(), k, rows, k, x->getExtraParamForType());
    for (INDEX i = 0; i < k; ++i) out->setColumn(i, column(keep[i]));
    return out;
}

// withNullFill(func, x, y, fill), as pandas `Series.add(other, fill_value=fill)`:
// func(x, y) where a null on one side only is taken as `fill`.
ConstantSP withNullFillBody(Heap* heap, std::vector<ConstantSP>& args) {
    if (args[0]->getType() != DT_FUNCTIONDEF) argumentError("withNullFill", "first argument", "a function");
    const ConstantSP& fill = args[3];
    if (!fill->isScalar() || fill->isNull()) argumentError("withNullFill", "fill value", "a non-null scalar");
    ConstantSP x = args[1];
    ConstantSP y = args[2];
    if (!x->isScalar() && !x->isArray()) argumentError("withNullFill", "second argument", "a scalar or a vector");
    if (!y->isScalar() && !y->isArray()) argumentError("withNullFill", "third argument", "a scalar or a vector");
    if (!x->isScalar() && !y->isScalar() && x->size() != y->size()) {
        argumentError("withNullFill", "vector arguments", "of one length");
    }
    // Two scalars are treated as length 1, so the flag arrays and the loop below serve them as
    // well.
    INDEX n = x->isScalar() ? (y->isScalar() ? 1 : y->size()) : x->size();
    std::vector<char> nx, ny;
    if (x->isScalar()) nx.assign(n, x->isNull()); else nullFlags(x, nx);
    if (y->isScalar()) ny.assign(n, y->isNull()); else nullFlags(y, ny);
    std::vector<char> fillX(n), fillY(n);
    bool anyX = false, anyY = false;
    for (INDEX i = 0; i < n; ++i) {
        // A position that is null on both sides is filled on neither. With x = [1, null, null], y
        // = [10, 20, null] and fill 0, only x[1] is replaced, and addition gives [11, 20, null].
        fillX[i] = nx[i] && !ny[i];
        fillY[i] = ny[i] && !nx[i];
        anyX |= fillX[i];
        anyY |= fillY[i];
    }
    FunctionDefSP f = static_cast<FunctionDef*>(args[0].get());
    if (x->isScalar() && y->isScalar()) {
        std::vector<ConstantSP> a{anyX ? fill : x, anyY ? fill : y};
        return f->call(heap, a);
    }
    // Each side is rebuilt only if it needs a fill. A scalar has to be repeated first, because it
    // may be filled at some positions only: a null x against y = [1, null] becomes [fill, null].
    // The masks were computed beforehand, so replacing x does not affect y's turn.
    if (anyX) x = callBuiltin(heap, "iif", {boolVector(fillX), fill, x->isScalar() ? callBuiltin(heap, "take", {x, new Int(n)}) : x});
    if (anyY) y = callBuiltin(heap, "iif", {boolVector(fillY), fill, y->isScalar() ? callBuiltin(heap, "take", {y, new Int(n)}) : y});
    std::vector<ConstantSP> a{x, y};
    return f->call(heap, a);
}

// lfill(x), as pandas `Series.interpolate(limit_area="inside")`: each run of
// nulls between two valid values filled on the straight line between them
// (by position); leading and trailing nulls stay. DOUBLE result.
ConstantSP lfillBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    // A scalar has no neighbours to interpolate between and comes back unchanged, in its own type.
    if (x->isScalar()) return x;
    if (!x->isVector() || !isNumeric(*x) || x->isArrayVector()) argumentError("lfill", "argument", "a numeric vector");
    Doubles d(x, "lfill");
    INDEX n = d.size();
    double* o;
    VectorSP out = doubleVector(n, o);
    // Position of the latest valid value, or -1 before the first one, which is what keeps leading
    // nulls from being filled.
    INDEX last = -1;
    for (INDEX i = 0; i < n; ++i) {
        double v = d[i];
        if (unitIsNull(v)) {
            // Written as null for now; if a later valid value closes the run, the loop below
            // overwrites it. A trailing run is never closed and stays null.
            o[i] = NULL_DOUBLE;
            continue;
        }
        o[i] = v;
        if (last >= 0 && last < i - 1) {
            const double a = d[last];
            // For [1, null, null, 4], i is 3 and last is 0, so positions 1 and 2 lie 1 and 2 steps
            // along a span of 3 and become 2 and 3.
            for (INDEX k = last + 1; k < i; ++k) o[k] = linePoint(a, v, k - last, i - last);
        }
        last = i;
    }
    return out;
}

// Kleene AND of two BOOL values (null unknown).
inline char and3(char a, char b) {
    // False is tested before null because one false side settles the answer: 5 between NULL and 3
    // is false, while 2 between NULL and 3 is unknown.
    if (a == 0 || b == 0) return 0;
    if (a == NULL_BOOL || b == NULL_BOOL) return NULL_BOOL;
    return 1;
}

// between(x, lo:hi), as SQL `x BETWEEN lo AND hi`: lo <= x <= hi, with SQL's
// unknown (a BOOL null) where a null decides the answer.
ConstantSP betweenBody(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    const ConstantSP& range = args[1];
    // A two-element vector is accepted as well as a pair; the first element is the lower bound and
    // the order is not checked, so lo > hi matches no value.
    if (!range->isPair() && !(range->isVector() && range->size() == 2)) {
        argumentError("between", "range", "a pair lo:hi");
    }
    if (!x->isScalar() && !x->isArray()) argumentError("between", "first argument", "a scalar or a vector");
    ConstantSP lo = range->get(0);
    ConstantSP hi = range->get(1);
    // Numbers against numeric bounds: one pass over the values.
    if (x->isVector() && !x->isArrayVector() && isNumeric(*x) && x->getCategory() != DENARY &&
        (lo->isNull() || (isNumeric(*lo) && lo->getCategory() != DENARY)) &&
        (hi->isNull() || (isNumeric(*hi) && hi->getCategory() != DENARY))) {
        Doubles d(x, "between");
        const bool loNull = lo->isNull(), hiNull = hi->isNull();
        // The 0 for a null bound is only a placeholder: the loop for null bounds tests loNull and
        // hiNull before it looks at l or h.
        const double l = loNull ? 0 : lo->getDouble(), h = hiNull ? 0 : hi->getDouble();
        INDEX n = d.size();
        VectorSP out = Util::createVector(DT_BOOL, n);
        char* o = static_cast<char*>(out->getDataArray());
        const double* p = d.data();
        // A null bound sets the flag from the start, even if every answer turns out to be false;
        // only the branch without null bounds works it out from the values.
        bool anyNull = loNull || hiNull;
        if (!anyNull) {
            // Branch-free so the loop vectorises: NULL_BOOL is -128, the
            // null mask (0 or 1) times -128 plus the in-range bit.
            int nulls = 0;
            for (INDEX i = 0; i < n; ++i) {
                const double v = p[i];
                // v != v holds only for NaN, so a NaN counts as null here alongside the engine's
                // own marker.
                const int isNull = (v == NULL_DOUBLE) | (v != v);
                const int in = (v >= l) & (v <= h);
                o[i] = static_cast<char>(isNull ? -128 : in);
                nulls |= isNull;
            }
            anyNull = nulls != 0;
        } else {
            for (INDEX i = 0; i < n; ++i) {
                const double v = p[i];
                const bool isNull = v == NULL_DOUBLE || v != v;
                char a = isNull || loNull ? NULL_BOOL : static_cast<char>(v >= l);
                char b = isNull || hiNull ? NULL_BOOL : static_cast<char>(v <= h);
                o[i] = and3(a, b);
            }
        }
        out->setNullFlag(anyNull);
        return out;
    }
    std::vector<ConstantSP> a1{x, lo};
    std::vector<ConstantSP> a2{x, hi};
    // Text, temporal and decimal values are compared by the engine's operators. What those return
    // for nulls does not matter, since the code below uses a comparison only when x and that bound
    // are both valid.
    ConstantSP geLo = OperatorImp::ge(heap, a1);
    ConstantSP leHi = OperatorImp::le(heap, a2);
    bool loNull = lo->isNull(), hiNull = hi->isNull();
    if (x->isScalar()) {
        char a = x->isNull() || loNull ? NULL_BOOL : geLo->getBool();
        char b = x->isNull() || hiNull ? NULL_BOOL : leHi->getBool();
        char r = and3(a, b);
        return r == NULL_BOOL ? Util::createNullConstant(DT_BOOL) : ConstantSP(new Bool(r));
    }
    std::vector<char> nx;
    nullFlags(x, nx);
    INDEX n = x->size();
    VectorSP out = Util::createVector(DT_BOOL, n);
    char* o = static_cast<char*>(out->getDataArray());
    const char* g = static_cast<const char*>(static_cast<Vector*>(geLo.get())->getDataArray());
    const char* l = static_cast<const char*>(static_cast<Vector*>(leHi.get())->getDataArray());
    bool anyNull = false;
    for (INDEX i = 0; i < n; ++i) {
        char a = nx[i] || loNull ? NULL_BOOL : g[i];
        char b = nx[i] || hiNull ? NULL_BOOL : l[i];
        o[i] = and3(a, b);
        // Unlike the numeric path with a null bound, the flag is set here only if some answer
        // really is null.
        anyNull |= o[i] == NULL_BOOL;
    }
    out->setNullFlag(anyNull);
    return out;
}

// all(x) / any(x), as numpy `all` / `any` over the valid elements: whether
// every (some) valid element is non-zero. all of nothing is true, any false.
ConstantSP truthAggregate(const ConstantSP& x, bool wantAll, const char* function) {
    if (x->isScalar()) {
        // A null scalar counts as no valid element, so it gives the same answer as an empty
        // vector: true for all, false for any.
        if (x->isNull()) return new Bool(wantAll ? 1 : 0);
        if (!isNumeric(*x)) argumentError(function, "argument", "numeric or BOOL");
        return new Bool(x->getDouble() != 0 ? 1 : 0);
    }
    // Tested before the type check so that an empty vector is accepted whatever its element type.
    if (x->isArray() && !x->isArrayVector() && x->size() == 0) return new Bool(wantAll ? 1 : 0);
    if (x->isTable() || x->isArrayVector() || !x->isArray() || !isNumeric(*x)) {
        argumentError(function, "argument", "a numeric or BOOL scalar, vector or matrix");
    }
    Doubles d(x, function);
    for (INDEX i = 0; i < d.size(); ++i) {
        double v = d[i];
        // Nulls are skipped before the zero test, and the first deciding value ends the loop. For
        // [null, 0, 3], all stops at the 0 with false, and any goes on to the 3 and returns true.
        if (unitIsNull(v)) continue;
        if (wantAll && v == 0) return new Bool(0);
        if (!wantAll && v != 0) return new Bool(1);
    }
    return new Bool(wantAll ? 1 : 0);
}

ConstantSP allBody(Heap*, std::vector<ConstantSP>& args) { return truthAggregate(args[0], true, "all"); }
ConstantSP anyBody(Heap*, std::vector<ConstantSP>& args) { return truthAggregate(args[0], false, "any"); }

// exists(x), as SQL `EXISTS (subquery)`: whether a table, vector or
// container has at least one row (a scalar: whether it is valid).
ConstantSP existsBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    if (x->isScalar()) return new Bool(x->isNull() ? 0 : 1);
    // Only the row count matters, not the contents, so a vector holding nothing but nulls still
    // exists.
    return new Bool(x->rows() > 0 ? 1 : 0);
}

// The two numbers are the fewest and most arguments. The bodies index args up to the minimum
// without checking its size, so lowering one means adding a check; optional arguments, as in
// dropna, are tested for in the body.
const bool registeredNulls = registerBuiltins({
        {"ifNull", &ifNullBody, 2, 2},                  // as SQL IFNULL(x, y)
        {"ifValid", &ifValidBody, 2, 2},                // x where valid, else y
        {"nullIf", &nullIfBody, 2, 2},                  // as SQL NULLIF(x, y)
        {"coalesce", &coalesceBody, 2, 1024},           // as SQL COALESCE(x1, x2, ...)
        {"nullCompare", &nullCompareBody, 3, 3},        // as SQL comparison: unknown when a side is NULL
        {"hasNull", &hasNullBody, 1, 1},                // as pandas `Series.hasnans`
        {"dropna", &dropnaBody, 1, 3},                  // as pandas `dropna(axis, thresh)`
        {"withNullFill", &withNullFillBody, 4, 4},      // as pandas `Series.add(other, fill_value=...)`
        {"lfill", &lfillBody, 1, 1},                    // as pandas `interpolate(limit_area="inside")`
        {"between", &betweenBody, 2, 2},                // as SQL x BETWEEN lo AND hi
        {"exists", &existsBody, 1, 1},                  // as SQL EXISTS (subquery)
});
// These two have their own call because the trailing `true` applies to a whole list and not to a
// single entry.
const bool registeredAggregates = registerBuiltins({
        {"all", &allBody, 1, 1},  // as numpy `all` over valid elements
        {"any", &anyBody, 1, 1},  // as numpy `any` over valid elements
}, true);

}  // namespace
}  // namespace lib
}  // namespace krv
