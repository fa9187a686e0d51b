// Grouping: groups, groupby, contextby, segmentby, regroup. Rows are coded
// by their key once (join_keys.h); the function runs once per group on the
// group's rows, the common aggregates (sum, avg, count, min, max, first,
// last) in one pass over all rows instead.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <type_traits>
#include <vector>

#include "krv/builtin_registry.h"
#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/table.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/script_lib.h"
#include "lib/script_lib_grouping.h"
#include "runtime/builtin_table.h"
#include "vector/decimal_keys.h"

namespace krv {
namespace lib {

namespace {

// The values of one key at chosen rows, comparable.
// Decimal keys compare by their unscaled values (exact, the null least).
struct KeyValues {
    // The tag tells which one of the four vectors below is filled; the others stay empty. It has
    // no initial value, so keyValuesAt must set it in each of its branches before compare() is
    // called.
    enum Kind { LONG, DOUBLE, TEXT, WIDE } kind;
    std::vector<long long> longs;
    std::vector<double> doubles;
    std::vector<std::string> texts;
    std::vector<int128> wides;
    // a and b are positions among the rows handed to keyValuesAt, not row numbers of the grouped
    // data. The numeric kinds use two less-than tests instead of a subtraction, which could
    // overflow for values far apart.
    int compare(size_t a, size_t b) const {
        switch (kind) {
            case LONG: return longs[a] < longs[b] ? -1 : (longs[b] < longs[a] ? 1 : 0);
            case DOUBLE: return doubles[a] < doubles[b] ? -1 : (doubles[b] < doubles[a] ? 1 : 0);
            case WIDE: return wides[a] < wides[b] ? -1 : (wides[b] < wides[a] ? 1 : 0);
            default: return texts[a].compare(texts[b]);
        }
    }
};

// Entry i of the result belongs to rows[i]. Symbol keys are kept out of the LONG branch and end up
// as text, so they sort by their spelling and not by a number.
KeyValues keyValuesAt(const ConstantSP& key, const std::vector<INDEX>& rows) {
    KeyValues kv;
    const ConstantSP picked = gatherRows(key, rows);
    const auto& v = static_cast<const Vector&>(*picked);
    const INDEX n = static_cast<INDEX>(rows.size());
    const DATA_CATEGORY c = key->getCategory();
    if ((c == INTEGRAL || c == LOGICAL || c == TEMPORAL) && key->getType() != DT_SYMBOL) {
        kv.kind = KeyValues::LONG;
        kv.longs.resize(rows.size());
        if (n > 0) v.getLong(0, n, kv.longs.data());
    } else if (c == DENARY) {
        kv.kind = KeyValues::WIDE;
        deckeys::unitsOf(v, kv.wides);
    } else if (c == FLOATING) {
        kv.kind = KeyValues::DOUBLE;
        kv.doubles.resize(rows.size());
        if (n > 0) v.getDouble(0, n, kv.doubles.data());
    } else {
        kv.kind = KeyValues::TEXT;
        kv.texts.resize(rows.size());
        if (n > 0) v.getString(0, n, kv.texts.data());
    }
    return kv;
}

}  // namespace

// Example: one key b, null, b, a with codes 0, 1, 0, 2. Row 1 gets code -1, so group 1 has no rows
// left and kept is {0, 2} with first rows {0, 3}. Sorting by key puts a before b, so order is {1,
// 0}, old group 2 becomes 0 and old group 0 becomes 1. The codes end as 1, -1, 1, 0, firstRow as
// {3, 0} and count as 2.
void finishGrouping(Grouping& g, bool sortByKey) {
    // Rows with a null key leave their group; groups left empty vanish.
    std::vector<char> nullRow;
    for (const ConstantSP& key : g.keys) {
        if (!static_cast<const Vector&>(*key).hasNull()) continue;
        // Only the first key with nulls makes this grow and zero-fill; for later keys it changes
        // nothing, so their marks add to the earlier ones. One null among several keys is enough
        // to drop the row. Without nulls the vector stays empty, which the next loop tests.
        nullRow.resize(static_cast<size_t>(g.rows), 0);
        for (INDEX r = 0; r < g.rows; ++r)
            if (key->isNull(r)) nullRow[r] = 1;
    }
    std::vector<INDEX> first(static_cast<size_t>(g.count), -1);
    for (INDEX r = 0; r < g.rows; ++r) {
        if (!nullRow.empty() && nullRow[r]) {
            g.codes[r] = -1;
            continue;
        }
        const INDEX c = g.codes[r];
        // Rows are visited in ascending order and only the first hit is stored, so this is the
        // earliest row of the group. A group whose entry is still -1 afterwards has no rows and is
        // not kept.
        if (c >= 0 && first[c] < 0) first[c] = r;
    }
    std::vector<INDEX> kept;
    for (INDEX c = 0; c < g.count; ++c)
        if (first[c] >= 0) kept.push_back(c);
    std::vector<INDEX> keptRows(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) keptRows[i] = first[kept[i]];
    std::vector<size_t> order(kept.size());
    std::iota(order.begin(), order.end(), 0);
    // Without sorting, order stays 0, 1, 2, ... and the surviving groups keep their relative
    // order, only closing the gaps.
    if (sortByKey && kept.size() > 1) {
        std::vector<KeyValues> values;
        for (const ConstantSP& key : g.keys) values.push_back(keyValuesAt(key, keptRows));
        // Compares key by key, a later key deciding only when the earlier ones tie. a and b index
        // keptRows, which is also how the KeyValues were filled. Full ties must give false, as the
        // sort needs a strict ordering.
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            for (const KeyValues& kv : values) {
                const int c = kv.compare(a, b);
                if (c != 0) return c < 0;
            }
            return false;
        });
    }
    // Old code to new code. Vanished groups keep -1, but no row still carries such a code here,
    // because the rows that did were set to -1 above.
    std::vector<INDEX> remap(static_cast<size_t>(g.count), -1);
    g.firstRow.resize(kept.size());
    for (size_t i = 0; i < order.size(); ++i) {
        remap[kept[order[i]]] = static_cast<INDEX>(i);
        g.firstRow[i] = keptRows[order[i]];
    }
    for (INDEX& c : g.codes)
        if (c >= 0) c = remap[c];
    g.count = static_cast<INDEX>(kept.size());
}


Grouping groupingOf(const ConstantSP& by, const char* function, const char* what, bool members) {
    Grouping g;
    const auto bad = [&] {
        return RuntimeException(std::string(function) + ": the " + what +
                                " must be a vector, a tuple of vectors of one length or a table.");
    };
    if (!by) throw bad();
    if (by->isTable()) {
        const auto& t = static_cast<const Table&>(*by);
        for (INDEX c = 0; c < t.columns(); ++c) {
            g.keys.push_back(t.getColumn(c));
            g.keyNames.push_back(t.getColumnName(c));
        }
    } else if (by->isVector() && by->getType() == DT_ANY) {
        for (INDEX i = 0; i < by->size(); ++i) g.keys.push_back(by->get(i));
    } else if (by->isVector() && !by->isMatrix()) {
        g.keys.push_back(by);
    }
    // No key was collected: by is a scalar, a matrix, an empty tuple or a table without columns.
    // This must come before keys[0] is read.
    if (g.keys.empty()) throw bad();
    g.rows = g.keys[0]->size();
    // Every key needs one value per row, since codes, null marks and first rows are all indexed by
    // the same row number. A nested tuple is refused by the DT_ANY test.
    for (const ConstantSP& k : g.keys)
        if (!k || !k->isVector() || k->isScalar() || k->getType() == DT_ANY || k->size() != g.rows) throw bad();
    if (g.keyNames.empty()) {
        for (size_t k = 0; k < g.keys.size(); ++k)
            g.keyNames.push_back(g.keys.size() == 1 ? "key" : "key" + std::to_string(k + 1));
    }
    g.count = groupCodes(g.keys, g.codes, function);
    finishGrouping(g, true);
    // Must follow finishGrouping, which renumbers the codes and changes the count; row lists built
    // earlier would belong to the old group numbers.
    if (members) g.members = rowsByCode(g.codes, g.count);
    return g;
}

FunctionDefSP functionArgument(const ConstantSP& value, const char* function) {
    auto* def = value && value->getType() == DT_FUNCTIONDEF && value->isScalar()
                    ? dynamic_cast<FunctionDef*>(value.get())
                    : nullptr;
    if (!def) throw RuntimeException(std::string(function) + ": the first argument must be a function.");
    return FunctionDefSP(def);
}

FunctionArgs functionArgs(const ConstantSP& value, const char* function) {
    FunctionArgs out;
    if (!value) throw RuntimeException(std::string(function) + ": the function's arguments are missing.");
    if (value->isTable()) {
        const auto& t = static_cast<const Table&>(*value);
        for (INDEX c = 0; c < t.columns(); ++c) out.values.push_back(t.getColumn(c));
    } else if (value->isVector() && value->getType() == DT_ANY) {
        for (INDEX i = 0; i < value->size(); ++i) out.values.push_back(value->get(i));
    } else {
        out.values.push_back(value);
    }
    for (const ConstantSP& v : out.values) {
        // Scalars, matrices and empty arguments are not split by row; argsAt hands them unchanged
        // to each call. They take no part in the length check, so rows stays -1 when no argument
        // is per row.
        const bool perRow = v && v->isVector() && !v->isScalar() && !v->isMatrix();
        out.perRow.push_back(perRow);
        if (!perRow) continue;
        if (out.rows >= 0 && v->size() != out.rows)
            throw RuntimeException(std::string(function) + ": the function's arguments must have the same length.");
        out.rows = v->size();
    }
    return out;
}

// out is meant to be reused from call to call: it is resized once to the argument count, and then
// each slot is overwritten.
void argsAt(const FunctionArgs& args, const ConstantSP& rows, std::vector<ConstantSP>& out) {
    out.resize(args.values.size());
    for (size_t k = 0; k < args.values.size(); ++k)
        out[k] = args.perRow[k] ? args.values[k]->get(rows) : args.values[k];
}

ConstantSP collect(const std::vector<ConstantSP>& results, const char* function) {
    const auto count = static_cast<INDEX>(results.size());
    DATA_TYPE type = DT_VOID;
    int extra = 0;
    bool typed = true;
    for (const ConstantSP& r : results) {
        if (!r) continue;
        // Empty and void results count as nulls and leave the type open. A vector or an ANY value
        // ends the search and forces the ANY vector, as does a second scalar type further down. So
        // 1, null, 2 stays typed, while an int followed by a double does not.
        if (!r->isScalar() || r->getType() == DT_ANY || r->getType() == DT_VOID) {
            typed = r->isScalar() && r->getType() == DT_VOID;
            if (!typed) break;
            continue;
        }
        if (type == DT_VOID) {
            type = r->getType();
            // The extra parameter comes from the first result that has a type; later results are
            // compared by type alone.
            extra = r->getExtraParamForType();
        } else if (r->getType() != type) {
            typed = false;
            break;
        }
    }
    if (typed) {
        // There was no typed result at all, either because there were no calls or because they
        // gave only nulls; the vector is then of doubles.
        if (type == DT_VOID) type = DT_DOUBLE;
        VectorSP out = Util::createVector(type, 0, count, true, extra);
        const ConstantSP null = Util::createNullConstant(type, extra);
        bool ok = static_cast<bool>(out);
        for (INDEX i = 0; i < count && ok; ++i) {
            const ConstantSP& r = results[i];
            // A refused append ends the loop with ok false, and the partly filled vector is
            // dropped for the ANY vector below, which starts again from the first result.
            ok = out->append(r && r->getType() != DT_VOID ? r : null);
        }
        if (ok) return out;
    }
    VectorSP any = Util::createVector(DT_ANY, 0, count);
    for (const ConstantSP& r : results) any->append(r ? r : Util::createNullConstant(DT_DOUBLE));
    (void)function;
    return any;
}

std::string builtinAggregate(const FunctionDefSP& def) {
    static const char* const names[] = {"sum", "avg", "count", "min", "max", "first", "last"};
    for (const char* name : names) {
        if (def->getName() != name) continue;
        FunctionDefSP builtin = BuiltinRegistry::find(name);
        // The name alone is not enough: the definition must be the very object in the registry. A
        // user's function that happens to be called sum is therefore called per group and not
        // replaced by the fast pass.
        if (builtin && builtin.get() == def.get()) return name;
    }
    return "";
}

// One call of the function per group; results in group order.
std::vector<ConstantSP> callPerGroup(Heap* heap, const FunctionDefSP& def, const FunctionArgs& args,
                                     const CodeRows& members, INDEX groups, bool skipEmpty) {
    // Skipped groups keep an empty pointer in their slot, so results[g] belongs to group g either
    // way. The rows of group g are members.rows from offsets[g] up to, not including, offsets[g +
    // 1], so offsets needs groups + 1 entries.
    std::vector<ConstantSP> results(static_cast<size_t>(groups));
    std::vector<ConstantSP> callArgs;
    std::vector<INDEX> rows;
    for (INDEX g = 0; g < groups; ++g) {
        if (skipEmpty && members.offsets[g] == members.offsets[g + 1]) continue;
        rows.assign(members.rows.begin() + members.offsets[g], members.rows.begin() + members.offsets[g + 1]);
        argsAt(args, indexVector(rows), callArgs);
        results[g] = def->call(heap, callArgs);
    }
    return results;
}

namespace {

// args.rows is -1 when no argument is per row; such calls fit any number of rows.
void checkLength(const FunctionArgs& args, INDEX rows, const char* function) {
    if (args.rows >= 0 && args.rows != rows)
        throw RuntimeException(std::string(function) +
                               ": the function's arguments and the grouping column must have the same length.");
}

// groups(X): each distinct value of X to the positions holding it, values
// in ascending order, nulls left out.
ConstantSP groupsBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    if (!x || !x->isVector() || x->isMatrix() || x->getType() == DT_ANY || x->isTable())
        throw RuntimeException("groups: the argument must be a vector.");
    Grouping g = groupingOf(x, "groups", "argument");
    DictionarySP d = Util::createDictionary(x->getType(), nullptr, DT_ANY, nullptr, true, x->getExtraParamForType());
    if (!d) throw RuntimeException("groups: values of type " + Util::getDataTypeString(x->getType()) +
                                   " cannot be dictionary keys.");
    // Keys and values are both built in group order, so they pair up by position. For 3, 1, 3,
    // null the groups are 1 with rows {1} and 3 with rows {0, 2}; firstRow is {1, 0}, which picks
    // the keys 1 and 3.
    const ConstantSP keys = x->get(indexVector(g.firstRow));
    VectorSP values = Util::createVector(DT_ANY, 0, g.count);
    for (INDEX c = 0; c < g.count; ++c) {
        std::vector<INDEX> rows(g.members.rows.begin() + g.members.offsets[c],
                                g.members.rows.begin() + g.members.offsets[c + 1]);
        values->append(indexVector(rows));
    }
    if (g.count > 0 && !d->set(keys, values))
        throw RuntimeException("groups: these values cannot be dictionary keys.");
    return d;
}

// groupby(func, funcArgs, groupingCol): a table of each group's key and
// func's value over the group's rows, groups in key order.
ConstantSP groupbyBody(Heap* heap, std::vector<ConstantSP>& args) {
    const FunctionDefSP def = functionArgument(args[0], "groupby");
    const FunctionArgs fargs = functionArgs(args[1], "groupby");
    const ConstantSP& by = args[2];
    // Tries the pass without hashing first. It needs a single plain key vector and one per-row
    // argument of the same length, because slotGroupby reads both by the same row number without
    // checking. When it returns false nothing has been kept, and the general way below starts
    // afresh.
    if (by && by->isVector() && !by->isMatrix() && by->getType() != DT_ANY && fargs.values.size() == 1 &&
        fargs.perRow[0] && fargs.rows == by->size()) {
        ConstantSP keys, values;
        if (slotGroupby(builtinAggregate(def), by, fargs.values[0], keys, values)) {
            const std::vector<std::string> names{"key", def->getName() == "key" ? "key_value" : def->getName()};
            return Util::createTable(names, {keys, values});
        }
    }
    Grouping g = groupingOf(args[2], "groupby", "grouping column", false);
    // Has to come before fastAggregate, which reads codes[r] for the rows of the argument and
    // would run past the end of codes if the argument were longer.
    checkLength(fargs, g.rows, "groupby");
    ConstantSP result;
    const std::string fast = builtinAggregate(def);
    const bool fastArgs = !fast.empty() && fargs.values.size() == 1 && fargs.perRow[0];
    // The row lists were not asked for above, because sums, counts and extremes need only the
    // codes. They are built here for first and last, which pick rows from them, and for functions
    // that must be called per group.
    if (!fastArgs || fast == "first" || fast == "last") g.members = rowsByCode(g.codes, g.count);
    if (fastArgs) result = fastAggregate(fast, fargs.values[0], g.codes, g.count, g.members);
    if (!result) {
        // Reached with no lists when a fast aggregate turned the argument down, for instance sum
        // of text; the ordinary calls then need them.
        if (g.members.offsets.empty()) g.members = rowsByCode(g.codes, g.count);
        result = collect(callPerGroup(heap, def, fargs, g.members, g.count), "groupby");
    }
    std::vector<std::string> names;
    std::vector<ConstantSP> columns;
    // All rows of a group share their key values, so one row per group is enough to fill the key
    // columns.
    const ConstantSP firstRows = indexVector(g.firstRow);
    for (size_t k = 0; k < g.keys.size(); ++k) {
        names.push_back(g.keyNames[k]);
        columns.push_back(g.keys[k]->get(firstRows));
    }
    // A function without a name gives a column called value. The loop then lengthens the name
    // until it differs from the key columns: sum grouped by a table column named sum becomes
    // sum_value.
    std::string name = def->getName().empty() ? std::string("value") : def->getName();
    while (std::find(names.begin(), names.end(), name) != names.end()) name += "_value";
    names.push_back(name);
    columns.push_back(result);
    return Util::createTable(names, columns);
}

// The values of func per group put back on the group's rows: a vector of
// the group's length row by row, a scalar on every row of the group; rows
// of no group get a null.
ConstantSP scatter(const std::vector<ConstantSP>& results, const CodeRows& members, INDEX groups, INDEX rows,
                   const char* function) {
    // position[row] is the index of the row's value in the concatenated pieces. Example: group 0
    // has rows {0, 2} and gives the scalar 7, group 1 has rows {1, 3} and gives the vector 5, 6.
    // The pieces form 7, 5, 6, position is 0, 1, 0, 2, and the rows get 7, 5, 7, 6.
    std::vector<INDEX> position(static_cast<size_t>(rows), -1);
    std::vector<ConstantSP> pieces;
    INDEX at = 0;
    for (INDEX g = 0; g < groups; ++g) {
        const INDEX b = members.offsets[g], e = members.offsets[g + 1];
        const ConstantSP& r = results[g];
        if (r && r->isScalar()) {
            for (INDEX k = b; k < e; ++k) position[members.rows[k]] = at;
            pieces.push_back(r);
            ++at;
            continue;
        }
        // The length must match exactly, since the k-th value goes to the k-th row of the group.
        // An empty result is refused here too.
        if (!r || !r->isVector() || r->isMatrix() || r->size() != e - b)
            throw RuntimeException(std::string(function) +
                                   ": the function must give a scalar or a vector as long as its group.");
        for (INDEX k = b; k < e; ++k) position[members.rows[k]] = at + (k - b);
        pieces.push_back(r);
        at += e - b;
    }
    // All pieces in one vector, then each row picks its value.
    VectorSP all;
    for (const ConstantSP& p : pieces) {
        if (!all) {
            all = Util::createVector(p->getType() == DT_VOID ? DT_DOUBLE : p->getType(), 0, at, true,
                                     p->getExtraParamForType());
            if (!all) all = Util::createVector(DT_ANY, 0, at);
        }
        if (!all->append(p)) {
            // Pieces of different types: fall back to an ANY vector.
            VectorSP any = Util::createVector(DT_ANY, 0, at);
            // Starts over with all pieces, including those not yet reached, hence the break
            // afterwards. Vectors go in element by element so that each value lands on the index
            // that position already holds.
            for (const ConstantSP& q : pieces) {
                if (q->isScalar()) any->append(q);
                else
                    for (INDEX i = 0; i < q->size(); ++i) any->append(q->get(i));
            }
            all = any;
            break;
        }
    }
    // There were no groups, so no pieces either. Any rows present all have position -1 and come
    // out as nulls.
    if (!all) all = Util::createVector(DT_DOUBLE, 0);
    return gatherRows(all, position);
}

// contextby(func, funcArgs, groupingCol): func over each group's rows, its
// values placed back on those rows (as pandas' groupby().transform).
ConstantSP contextbyBody(Heap* heap, std::vector<ConstantSP>& args) {
    const FunctionDefSP def = functionArgument(args[0], "contextby");
    const FunctionArgs fargs = functionArgs(args[1], "contextby");
    const Grouping g = groupingOf(args[2], "contextby", "grouping column");
    checkLength(fargs, g.rows, "contextby");
    // A common aggregate: its value per group, then each row takes its group's.
    const std::string fast = builtinAggregate(def);
    if (!fast.empty() && fargs.values.size() == 1 && fargs.perRow[0]) {
        const ConstantSP values = fastAggregate(fast, fargs.values[0], g.codes, g.count, g.members);
        // The codes serve directly as positions in the per-group values: with values 10, 30 and
        // codes 1, 0, 1 the rows get 30, 10, 30.
        if (values) return gatherRows(values, g.codes);
    }
    return scatter(callPerGroup(heap, def, fargs, g.members, g.count), g.members, g.count, g.rows, "contextby");
}

// segmentby(func, funcArgs, segment): as contextby over runs of equal
// consecutive values of segment (a null is a value here).
ConstantSP segmentbyBody(Heap* heap, std::vector<ConstantSP>& args) {
    const FunctionDefSP def = functionArgument(args[0], "segmentby");
    const FunctionArgs fargs = functionArgs(args[1], "segmentby");
    const ConstantSP& seg = args[2];
    if (!seg || !seg->isVector() || seg->isMatrix() || seg->getType() == DT_ANY)
        throw RuntimeException("segmentby: the segment must be a vector.");
    const INDEX n = seg->size();
    checkLength(fargs, n, "segmentby");
    std::vector<INDEX> codes;
    // The codes are used only to compare neighbours. finishGrouping is not called, so rows with a
    // null keep their code and form runs like other values.
    groupCodes({seg}, codes, "segmentby");
    CodeRows runs;
    runs.offsets.push_back(0);
    // A run ends where the code changes, and r == n closes the last one. Codes 0, 0, 1, 0 give
    // offsets 0, 2, 3, 4: three runs, the last apart from the first although their values are
    // equal.
    for (INDEX r = 1; r <= n; ++r)
        if (r == n || codes[r] != codes[r - 1]) runs.offsets.push_back(r);
    if (n == 0) runs.offsets.assign(1, 0);
    runs.rows.resize(static_cast<size_t>(n));
    // Runs are consecutive rows, so listing the rows run by run is just 0, 1, 2, ...
    std::iota(runs.rows.begin(), runs.rows.end(), 0);
    const INDEX count = static_cast<INDEX>(runs.offsets.size()) - 1;
    const std::string fast = builtinAggregate(def);
    if (!fast.empty() && fargs.values.size() == 1 && fargs.perRow[0]) {
        // The run number of each row takes the place of the group code. The codes themselves would
        // merge separate runs of the same value.
        std::vector<INDEX> runOf(static_cast<size_t>(n));
        for (INDEX g = 0; g < count; ++g)
            std::fill(runOf.begin() + runs.offsets[g], runOf.begin() + runs.offsets[g + 1], g);
        const ConstantSP values = fastAggregate(fast, fargs.values[0], runOf, count, runs);
        if (values) return gatherRows(values, runOf);
    }
    return scatter(callPerGroup(heap, def, fargs, runs, count), runs, count, n, "segmentby");
}

// The initializer is run for its side effect, the registration, when the namespace's variables are
// initialised. The bodies index args without looking at its size: groups needs one argument, the
// others three.
const bool registeredGrouping = [] {
    const BuiltinEntry entries[] = {
        {"groups", &groupsBody, 1, 1},        // as pandas `Series.groupby(x).indices` (keys sorted, nulls left out)
        {"groupby", &groupbyBody, 3, 3},      // as pandas `groupby(keys).agg(func)`
        {"contextby", &contextbyBody, 3, 3},  // as pandas `groupby(keys).transform(func)`
        {"segmentby", &segmentbyBody, 3, 3},  // as pandas `groupby((s != s.shift()).cumsum()).transform(func)`
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
