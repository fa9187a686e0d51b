// Built-ins over vectors (ranges, take, reverse, sorting, distinct values,
// nulls and their filling, heads and tails, concatenation; the conditional
// choice iif is in script_lib_vector_choice.cpp). Whole-vector work goes
// through index vectors and the operators' gather and scatter.
#include <algorithm>
#include <type_traits>

#include "krv/expression.h"
#include "krv/interrupt.h"
#include "krv/operator_imp.h"
#include "krv/table.h"
#include "krv/type_traits.h"
#include "lib/distinct_values.h"
#include "ops/decimal_meet.h"
#include "lib/script_lib.h"
#include "lib/script_lib_vector.h"
#include "runtime/builtin_table.h"
#include "script/script_eval.h"
#include "runtime/worker_pool.h"
#include "vector/decimal_keys.h"
#include "vector/sort_kernels.h"
#include "vector/text_ranks.h"
#include "vector/unfilled_vector.h"

namespace krv {
namespace lib {

// The type two numeric types meet in: DOUBLE with a floating one, else the wider integral.
DATA_TYPE widerNumeric(DATA_TYPE a, DATA_TYPE b) {
    if (a == b) return a;
    if (Util::getCategory(a) == FLOATING || Util::getCategory(b) == FLOATING) return DT_DOUBLE;
    auto rank = [](DATA_TYPE t) { return t == DT_LONG ? 4 : t == DT_INT ? 3 : t == DT_SHORT ? 2 : 1; };
    return rank(a) >= rank(b) ? a : b;
}

void requireArray(const ConstantSP& v, const char* function) {
    if (!v || !(v->isVector() || v->isPair())) {
        throw RuntimeException(std::string(function) + ": the argument must be a vector.");
    }
}

namespace {

ConstantSP call2(SystemFunctionEntry entry, Heap* heap, const ConstantSP& a, const ConstantSP& b) {
    std::vector<ConstantSP> args{a, b};
    return entry(heap, args);
}

VectorSP positionsVector(const std::vector<INDEX>& positions) {
    const INDEX n = static_cast<INDEX>(positions.size());
    VectorSP v = Util::createVector(DT_INT, n);
    INDEX* out = static_cast<INDEX*>(v->getDataArray());
    pool::forMorsels(n, [&](INDEX from, INDEX to) { std::copy(positions.data() + from, positions.data() + to, out + from); });
    return v;
}

long long integerArgument(const ConstantSP& v, const char* function, const char* what) {
    if (!v || !v->isScalar() || v->getCategory() != INTEGRAL || v->isNull()) {
        throw RuntimeException(std::string(function) + ": the " + what + " must be an integer.");
    }
    return v->getLong();
}

// ---- ranges and shapes ----------------------------------------------------------------------

// start, start + 1, ..., start + n - 1 (none of them null) as a vector of
// `type`, its units T: written once, block by block, so that a run that was
// interrupted stops (krv/interrupt.h).
template <class T>
VectorSP countFrom(DATA_TYPE type, T start, INDEX n) {
    void* units = nullptr;
    VectorSP out = vecimpl::unfilledVector(type, n, units);
    T* o = static_cast<T*>(units);
    const BlockChecks checks;
    for (INDEX s = 0, e = 0; s < n; s = e) {
        e = checks.blockEnd(s, n);
        for (INDEX i = s; i < e; ++i) o[i] = static_cast<T>(start + i);
    }
    out->setNullFlag(false);
    return out;
}

ConstantSP tilBody(Heap*, std::vector<ConstantSP>& args) {
    long long n = integerArgument(args[0], "til", "count");
    if (n < 0 || n > MAX_VECTOR_SIZE) throw RuntimeException("til: the count must be between 0 and 2147483647.");
    return countFrom<int>(DT_INT, 0, static_cast<INDEX>(n));
}

// seq(start, end): start, start + 1, ..., end.
ConstantSP seqBody(Heap*, std::vector<ConstantSP>& args) {
    long long a = integerArgument(args[0], "seq", "start");
    long long b = integerArgument(args[1], "seq", "end");
    if (b < a) return Util::createVector(DT_INT, 0);
    // end - start in unsigned arithmetic: exact for any two LONG values with start <= end.
    unsigned long long span = static_cast<unsigned long long>(b) - static_cast<unsigned long long>(a);
    if (span >= static_cast<unsigned long long>(MAX_VECTOR_SIZE)) throw RuntimeException("seq: the range is too long.");
    INDEX n = static_cast<INDEX>(span + 1);
    // INT when every value is a valid INT (INT32_MIN is its null), else LONG.
    if (a > INT32_MIN && b <= INT32_MAX) return countFrom<int>(DT_INT, static_cast<int>(a), n);
    return countFrom<long long>(DT_LONG, a, n);
}

// take(x, n): n elements of x, repeating it as needed; negative n takes from the end.
ConstantSP takeBody(Heap* heap, std::vector<ConstantSP>& args) {
    long long n = integerArgument(args[1], "take", "count");
    const ConstantSP& x = args[0];
    if (!x) throw RuntimeException("take: the first argument is empty.");
    long long count = n < 0 ? -n : n;
    if (count > MAX_VECTOR_SIZE) throw RuntimeException("take: the count is too large.");
    if (x->isScalar()) {
        VectorSP out = Util::createVector(x->getType() == DT_VOID ? DT_ANY : x->getType(), static_cast<INDEX>(count),
                                          0, true, x->getExtraParamForType());
        if (!out) throw RuntimeException("take: values of this type cannot form a vector.");
        if (count > 0) out->fill(0, static_cast<INDEX>(count), x);
        return out;
    }
    requireArray(x, "take");
    INDEX size = x->size();
    if (size == 0) {
        if (count > 0) throw RuntimeException("take: cannot take elements from an empty vector.");
        return x->getValue();
    }
    // Positions cycling through x: from its start, or for a negative count
    // from where the last `count` elements of the repetition begin.
    VectorSP positions = Util::createVector(DT_INT, static_cast<INDEX>(count));
    INDEX* p = static_cast<INDEX*>(positions->getDataArray());
    INDEX k = n >= 0 ? 0 : static_cast<INDEX>((size - count % size) % size);
    for (INDEX i = 0; i < count; ++i) {
        p[i] = k;
        if (++k == size) k = 0;
    }
    return call2(&OperatorImp::at, heap, x, positions);
}

ConstantSP rowsBody(Heap*, std::vector<ConstantSP>& args) { return new Int(args[0]->rows()); }
ConstantSP colsBody(Heap*, std::vector<ConstantSP>& args) { return new Int(args[0]->columns()); }
ConstantSP atBody(Heap* heap, std::vector<ConstantSP>& args) {
    std::vector<ConstantSP> a{args[0], args.size() > 1 ? args[1] : Expression::void_};
    return OperatorImp::at(heap, a);
}

ConstantSP reverseBody(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    if (x->isScalar()) return x;
    INDEX n = x->rows();
    std::vector<INDEX> positions(n);
    for (INDEX i = 0; i < n; ++i) positions[i] = n - 1 - i;
    if (x->isTable()) {
        const Table* t = static_cast<const Table*>(x.get());
        std::vector<std::string> names;
        std::vector<ConstantSP> cols;
        VectorSP p = positionsVector(positions);
        for (INDEX c = 0; c < t->columns(); ++c) {
            names.push_back(t->getColumnName(c));
            cols.push_back(call2(&OperatorImp::at, heap, t->getColumn(c), p));
        }
        return Util::createTable(names, cols);
    }
    requireArray(x, "reverse");
    return call2(&OperatorImp::at, heap, x, positionsVector(positions));
}

// ---- sorting --------------------------------------------------------------------------------

// A stable order of the elements as an INT vector; nulls first when ascending.
VectorSP sortOrder(const ConstantSP& x, bool ascending, const char* function) {
    requireArray(x, function);
    INDEX n = x->size();
    // Written straight into the result (no zeroed copy first).
    VectorSP result = Util::createVector(DT_INT, 0, 1);
    void* storage = nullptr;
    VectorSP unfilled = vecimpl::unfilledLike(*result, n, storage);
    if (unfilled && (storage || n == 0)) {
        result = unfilled;
    } else {
        result = Util::createVector(DT_INT, n);
        storage = result->getDataArray();
    }
    result->setNullFlag(false);
    INDEX* order = static_cast<INDEX*>(storage);
    const Vector* vec = static_cast<const Vector*>(x.get());
    DATA_CATEGORY cat = x->getCategory();
    auto sortBy = [&](const auto& keys) {
        for (INDEX i = 0; i < n; ++i) order[i] = i;
        if (ascending) {
            vecimpl::stableSort(order, n, [&](INDEX a, INDEX b) { return keys[a] < keys[b]; });
        } else {
            vecimpl::stableSort(order, n, [&](INDEX a, INDEX b) { return keys[b] < keys[a]; });
        }
    };
    // Keys of 4 and 8 bytes read in place: their raw order, the null least,
    // is the order of their values.
    const void* units = vec->getDataArray();
    const DATA_TYPE type = x->getType();
    if (units && !vec->isArrayVector() && (cat == INTEGRAL || cat == TEMPORAL) && (type == DT_INT || type == DT_LONG ||
                                                                               type == DT_DATE || type == DT_TIMESTAMP ||
                                                                               type == DT_NANOTIMESTAMP)) {
        if (type == DT_INT || type == DT_DATE) {
            vecimpl::stableOrder(static_cast<const int*>(units), n, ascending, order);
        } else {
            vecimpl::stableOrder(static_cast<const long long*>(units), n, ascending, order);
        }
    } else if (units && type == DT_DOUBLE && !vec->isArrayVector()) {
        vecimpl::stableOrder(static_cast<const double*>(units), n, ascending, order);
    } else if (cat == INTEGRAL || cat == LOGICAL || cat == TEMPORAL) {
        std::vector<long long> keys(n);
        if (n > 0) vec->getLong(0, n, keys.data());
        vecimpl::stableOrder(keys.data(), n, ascending, order);
    } else if (cat == DENARY && type != DT_DECIMAL128) {
        // By the unscaled values at the vector's one scale: exact.
        std::vector<long long> keys(n);
        if (n > 0) vec->getDecimal64(0, n, x->getExtraParamForType(), keys.data());
        vecimpl::stableOrder(keys.data(), n, ascending, order);
    } else if (cat == DENARY) {
        std::vector<int128> keys;
        deckeys::unitsOf(*vec, keys);
        sortBy(keys);
    } else if (cat == FLOATING) {
        std::vector<double> keys(n);
        if (n > 0) vec->getDouble(0, n, keys.data());
        vecimpl::stableOrder(keys.data(), n, ascending, order);
    } else if (std::vector<int> ranks; cat == LITERAL && vecimpl::textRanks(*vec, ranks)) {
        // By the ranks of the texts in text order: integers, radix-sorted
        // when long; the distinct texts are ordered once.
        vecimpl::stableOrder(ranks.data(), n, ascending, order);
    } else if (cat == LITERAL) {
        std::vector<std::string> keys(n);
        if (n > 0) vec->getString(0, n, keys.data());
        sortBy(keys);
    } else {
        throw RuntimeException(std::string(function) + ": values of type " + Util::getDataTypeString(x->getType()) +
                               " cannot be sorted.");
    }
    return result;
}

bool ascendingArgument(std::vector<ConstantSP>& args, const char* function) {
    if (args.size() < 2 || !args[1] || args[1]->isNothing()) return true;
    if (!args[1]->isScalar() || args[1]->isNull()) {
        throw RuntimeException(std::string(function) + ": the order must be a BOOL scalar.");
    }
    return args[1]->getBool() != 0;
}

// The values of a long INT, LONG or DOUBLE vector (or one of the temporal
// types held as those) sorted by value, without the order: half the memory
// moved, and no gather. Null for other input (and doubles with a NaN).
VectorSP sortedByValue(const ConstantSP& x, bool ascending) {
    if (!x || !x->isVector() || x->size() < vecimpl::RADIX_MIN) return {};
    const Vector* vec = static_cast<const Vector*>(x.get());
    const void* units = vec->getDataArray();
    if (!units || vec->isArrayVector()) return {};
    const DATA_TYPE type = x->getType();
    const bool four = type == DT_INT || type == DT_DATE;
    const bool eight = type == DT_LONG || type == DT_TIMESTAMP || type == DT_NANOTIMESTAMP;
    if (!four && !eight && type != DT_DOUBLE) return {};
    const INDEX n = vec->size();
    void* out = nullptr;
    VectorSP sorted = vecimpl::unfilledLike(*vec, n, out);
    if (!sorted || !out) return {};
    bool done;
    if (four) {
        done = vecimpl::sortValues(static_cast<const int*>(units), n, ascending, static_cast<int*>(out));
    } else if (eight) {
        done = vecimpl::sortValues(static_cast<const long long*>(units), n, ascending, static_cast<long long*>(out));
    } else {
        done = vecimpl::sortValues(static_cast<const double*>(units), n, ascending, static_cast<double*>(out));
    }
    if (!done) return {};
    sorted->setNullFlag(vec->getNullFlag());
    return sorted;
}

ConstantSP sortBody(Heap* heap, std::vector<ConstantSP>& args) {
    const bool ascending = ascendingArgument(args, "sort");
    if (VectorSP sorted = sortedByValue(args[0], ascending)) return sorted;
    if (args[0] && args[0]->isVector() && !args[0]->isMatrix() && !args[0]->isScalar()) {
        // Texts: each distinct text sorted once and written as often as it occurs.
        if (VectorSP sorted = vecimpl::sortedTexts(*static_cast<const Vector*>(args[0].get()), ascending)) return sorted;
    }
    VectorSP order = sortOrder(args[0], ascending, "sort");
    if (args[0]->isVector()) return script::takeRows(args[0], order);  // gathered on the query workers
    return call2(&OperatorImp::at, heap, args[0], order);
}

ConstantSP sortInPlaceBody(Heap* heap, std::vector<ConstantSP>& args) {
    const bool ascending = ascendingArgument(args, "sort!");
    ConstantSP sorted = sortedByValue(args[0], ascending);
    if (!sorted) sorted = call2(&OperatorImp::at, heap, args[0], sortOrder(args[0], ascending, "sort!"));
    static_cast<Vector*>(args[0].get())->fill(0, sorted->size(), sorted);
    return args[0];
}

ConstantSP isortBody(Heap*, std::vector<ConstantSP>& args) {
    return sortOrder(args[0], ascendingArgument(args, "isort"), "isort");
}

// ---- membership ----------------------------------------------------------------------------------

// The texts of a plain STRING or BLOB vector at `positions`, appended from
// views of its storage to a new vector of the type (a text is written
// once, not gathered through the general path); empty for other vectors.
VectorSP textsAt(const Vector& x, const std::vector<INDEX>& positions) {
    const DATA_TYPE type = x.getType();
    if ((type != DT_STRING && type != DT_BLOB) || x.isArrayVector() || !x.isVector() || x.isMatrix()) return {};
    const INDEX n = static_cast<INDEX>(positions.size());
    VectorSP out = Util::createVector(type, 0, n);
    if (!out) return {};
    constexpr int BLOCK = 1024;
    std::string_view views[BLOCK];
    const BlockChecks checks;
    const bool viewed = checks.eachRun(n, BLOCK, [&](INDEX start, int len) {
        for (int k = 0; k < len; ++k) {
            if (!x.getStringView(positions[static_cast<size_t>(start + k)], 1, views + k)) return false;
        }
        out->appendString(views, len);
        return true;
    });
    return viewed ? out : VectorSP();
}

// distinct(x): each value of x once, in the order of its first occurrence
// (the null one value). Every type nunique, set and isDuplicated take:
// decimals by their units, UUID, IPADDR, INT128 and the complex types by
// their values.
ConstantSP distinctBody(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    requireArray(x, "distinct");
    const DATA_CATEGORY cat = x->getCategory();
    if (cat != INTEGRAL && cat != LOGICAL && cat != TEMPORAL && cat != FLOATING && cat != LITERAL && cat != DENARY &&
        cat != BINARY && cat != COMPLEX) {
        throw RuntimeException("distinct: values of type " + Util::getDataTypeString(x->getType()) +
                               " are not supported.");
    }
    DistinctValues found = distinctValues(*static_cast<const Vector*>(x.get()), true);
    if (VectorSP texts = textsAt(*static_cast<const Vector*>(x.get()), found.firsts)) return texts;
    VectorSP positions = positionsVector(found.firsts);
    if (x->isVector()) return script::takeRows(x, positions);  // gathered on the query workers
    return call2(&OperatorImp::at, heap, x, positions);
}

// find(x, target): the first position of target (or of each of its elements) in x, else -1.
ConstantSP findBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    requireArray(x, "find");
    const Vector* vec = static_cast<const Vector*>(x.get());
    const ConstantSP& target = args[1];
    if (target->isScalar()) return new Int(vec->find(0, vec->size(), target));
    INDEX n = target->size();
    VectorSP out = Util::createVector(DT_INT, n);
    int* o = static_cast<int*>(out->getDataArray());
    const auto* targets = target->isVector() || target->isPair() ? dynamic_cast<const Vector*>(target.get()) : nullptr;
    if (targets) {
        // One hash of the searched vector or of the targets, not a scan per target.
        vec->findEach(*targets, o);
        return out;
    }
    InterruptBudget budget;  // each target is a scan of x
    for (INDEX i = 0; i < n; ++i) {
        budget.spend(vec->size() + 1);
        o[i] = vec->find(0, vec->size(), target->get(i));
    }
    return out;
}

// ---- nulls ------------------------------------------------------------------------------------

// BOOL per element: whether it is null (or valid).
ConstantSP nullMask(const ConstantSP& x, bool wantNull) {
    if (x->isScalar()) return new Bool((x->isNull() == wantNull) ? 1 : 0);
    requireArray(x, wantNull ? "isNull" : "isValid");
    INDEX n = x->size();
    VectorSP out = Util::createVector(DT_BOOL, n);
    char* o = static_cast<char*>(out->getDataArray());
    if (isNumeric(*x)) {
        Doubles d(x, wantNull ? "isNull" : "isValid");
        for (INDEX i = 0; i < n; ++i) o[i] = (d[i] == NULL_DOUBLE) == wantNull;
    } else {
        for (INDEX i = 0; i < n; ++i) o[i] = x->isNull(i) == wantNull;
    }
    return out;
}

ConstantSP isNullBody(Heap*, std::vector<ConstantSP>& args) { return nullMask(args[0], true); }
ConstantSP isValidBody(Heap*, std::vector<ConstantSP>& args) { return nullMask(args[0], false); }

// nullFill(x, y): x with its nulls replaced by y (a scalar, or a vector of x's length).
ConstantSP nullFillBody(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    const ConstantSP& y = args[1];
    // Decimals meet in the widest type at the greatest scale, every value exact.
    if (ConstantSP decimals = opimpl::fillDecimalNulls(x, y); !decimals.isNull()) return decimals;
    if (x->isScalar()) return x->isNull() ? y : x;
    ConstantSP positions = call2(&OperatorImp::at, heap, nullMask(x, true), Expression::void_);
    ConstantSP copy = x->getValue();
    if (positions->size() == 0) return copy;
    ConstantSP fill = y->isScalar() ? y : call2(&OperatorImp::at, heap, y, positions);
    std::vector<ConstantSP> a{copy, positions, fill};
    OperatorImp::fillInPlace(heap, a);
    return copy;
}

// Gathers each null's nearest earlier (forward) or later (backward) value.
ConstantSP fillNulls(Heap* heap, const ConstantSP& x, bool forward, const char* function) {
    if (x && x->isScalar()) return x;
    requireArray(x, function);
    ConstantSP mask = nullMask(x, true);
    const char* isNull = static_cast<const char*>(static_cast<Vector*>(mask.get())->getDataArray());
    INDEX n = x->size();
    std::vector<INDEX> source(n);
    INDEX last = -1;
    for (INDEX k = 0; k < n; ++k) {
        INDEX i = forward ? k : n - 1 - k;
        if (!isNull[i]) last = i;
        source[i] = isNull[i] && last >= 0 ? last : i;
    }
    return call2(&OperatorImp::at, heap, x, positionsVector(source));
}

ConstantSP ffillBody(Heap* heap, std::vector<ConstantSP>& args) { return fillNulls(heap, args[0], true, "ffill"); }
ConstantSP bfillBody(Heap* heap, std::vector<ConstantSP>& args) { return fillNulls(heap, args[0], false, "bfill"); }

// ---- parts and joins --------------------------------------------------------------------------

ConstantSP edge(Heap* heap, std::vector<ConstantSP>& args, bool head) {
    const char* function = head ? "head" : "tail";
    long long n = args.size() > 1 && args[1] && !args[1]->isNothing() ? integerArgument(args[1], function, "count") : 1;
    const ConstantSP& x = args[0];
    INDEX size = x->rows();
    INDEX count = static_cast<INDEX>(std::max<long long>(0, std::min<long long>(n, size)));
    ConstantSP range = Util::createIndexVector(head ? 0 : size - count, count);
    if (x->isTable()) {
        const Table* t = static_cast<const Table*>(x.get());
        std::vector<std::string> names;
        std::vector<ConstantSP> cols;
        for (INDEX c = 0; c < t->columns(); ++c) {
            names.push_back(t->getColumnName(c));
            cols.push_back(call2(&OperatorImp::at, heap, t->getColumn(c), range));
        }
        return Util::createTable(names, cols);
    }
    requireArray(x, function);
    return call2(&OperatorImp::at, heap, x, range);
}

ConstantSP headBody(Heap* heap, std::vector<ConstantSP>& args) { return edge(heap, args, true); }
ConstantSP tailBody(Heap* heap, std::vector<ConstantSP>& args) { return edge(heap, args, false); }

// join(a, b): the elements of a followed by those of b, in a's type (ANY when they differ).
ConstantSP joinBody(Heap*, std::vector<ConstantSP>& args) {
    ConstantSP a = args[0];
    ConstantSP b = args[1];
    // Decimals of two types or scales meet in the widest type at the greatest
    // scale, every value exact.
    DATA_TYPE meetType;
    int meetScale;
    if (!isArrayType(a->getType()) && !isArrayType(b->getType()) && (a->isScalar() || a->isVector()) &&
        (b->isScalar() || b->isVector()) && opimpl::decimalMeet(*a, *b, meetType, meetScale)) {
        a = opimpl::decimalAt("join", a, meetType, meetScale);
        b = opimpl::decimalAt("join", b, meetType, meetScale);
    }
    DATA_TYPE type = a->getType();
    bool numbers = isNumeric(*a) && isNumeric(*b) && a->getCategory() != DENARY && b->getCategory() != DENARY;
    if (numbers) type = widerNumeric(type, b->getType());
    bool sameKind = (b->getType() == type || numbers) && type != DT_VOID;
    VectorSP out = sameKind ? Util::createVector(type, 0, a->size() + b->size(), true,
                                                 type == a->getType() ? a->getExtraParamForType() : 0)
                            : VectorSP();
    auto appendAll = [](const VectorSP& v, const ConstantSP& part) {
        return part->isScalar() ? v->append(part) : v->append(part, 0, part->size());
    };
    if (out && appendAll(out, a) && appendAll(out, b)) return out;
    out = Util::createVector(DT_ANY, 0, a->size() + b->size());
    for (const ConstantSP& part : {a, b}) {
        if (part->isScalar()) {
            out->append(part);
        } else {
            for (INDEX i = 0; i < part->size(); ++i) out->append(part->get(i));
        }
    }
    return out;
}

// flatten(x): the elements of the vectors an ANY vector holds, one level deep.
ConstantSP flattenBody(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    if (x->getType() != DT_ANY || !x->isVector()) return x;
    if (x->size() == 0) return x->getValue();
    ConstantSP out = x->get(0);
    if (out->isScalar()) {
        std::vector<ConstantSP> one{out, Util::createVector(out->getType(), 0, 0, true, out->getExtraParamForType())};
        if (!one[1]) one[1] = Util::createVector(DT_ANY, 0);
        out = joinBody(heap, one);
    }
    for (INDEX i = 1; i < x->size(); ++i) {
        std::vector<ConstantSP> pair{out, x->get(i)};
        out = joinBody(heap, pair);
    }
    return out;
}

const bool registeredVector = [] {
    const BuiltinEntry entries[] = {
        {"til", &tilBody, 1, 1},
        {"seq", &seqBody, 2, 2},
        {"take", &takeBody, 2, 2},
        {"rows", &rowsBody, 1, 1},
        {"cols", &colsBody, 1, 1},
        {"at", &atBody, 1, 2},
        {"reverse", &reverseBody, 1, 1},
        {"sort", &sortBody, 1, 2},
        {"sort!", &sortInPlaceBody, 1, 2},
        {"isort", &isortBody, 1, 2},
        {"distinct", &distinctBody, 1, 1},
        {"find", &findBody, 2, 2},
        {"isNull", &isNullBody, 1, 1},
        {"isValid", &isValidBody, 1, 1},
        {"nullFill", &nullFillBody, 2, 2},
        {"ffill", &ffillBody, 1, 1},
        {"bfill", &bfillBody, 1, 1},
        {"head", &headBody, 1, 2},
        {"tail", &tailBody, 1, 2},
        {"join", &joinBody, 2, 2},
        {"flatten", &flattenBody, 1, 1},
    };
    // Each gives a new vector, or for a scalar the argument it picks.
    for (SystemFunctionEntry body : {&isNullBody, &isValidBody, &nullFillBody, &ffillBody, &bfillBody,
                                     &tilBody, &seqBody, &takeBody}) {
        declareMadeResult(body);
    }
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
