// Built-ins that change vectors, dictionaries and sets in place (names
// ending in "!"), and `replace`: values equal to one value become another,
// fills of nulls, pushing and popping, removing elements from either end,
// erasing keys, updating dictionary values with a function.
#include <cmath>

#include "krv/dictionary.h"
#include "krv/expression.h"
#include "krv/operator_imp.h"
#include "krv/set.h"
#include "lib/script_lib_mutation.h"
#include "lib/script_lib_nulls.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

ConstantSP call2(ConstantSP (*fn)(Heap*, std::vector<ConstantSP>&), Heap* heap, const ConstantSP& a,
                 const ConstantSP& b) {
    std::vector<ConstantSP> args{a, b};
    return fn(heap, args);
}

// INT positions of the true elements of a BOOL vector.
ConstantSP truePositions(Heap* heap, const ConstantSP& mask) { return call2(&OperatorImp::at, heap, mask, Expression::void_); }

// Positions of `x` whose element equals `old` (a null `old` matches the nulls).
ConstantSP matchingPositions(Heap* heap, const ConstantSP& x, const ConstantSP& old, const char* function) {
    if (!old || !old->isScalar()) throw RuntimeException(std::string(function) + ": the old value must be a scalar.");
    ConstantSP mask = old->isNull() ? callBuiltin(heap, "isNull", {x}) : call2(&OperatorImp::equal, heap, x, old);
    return truePositions(heap, mask);
}

void assignPositions(Heap* heap, const ConstantSP& target, const ConstantSP& positions, const ConstantSP& value,
                     const char* function) {
    if (positions->size() == 0) return;
    std::vector<ConstantSP> a{target, positions, value};
    try {
        OperatorImp::fillInPlace(heap, a);
    } catch (const RuntimeException& e) {
        throw RuntimeException(std::string(function) + ": " + e.what());
    }
}

ConstantSP replaceIn(Heap* heap, const ConstantSP& x, const ConstantSP& old, const ConstantSP& now, const char* function) {
    if (!now || !now->isScalar()) throw RuntimeException(std::string(function) + ": the new value must be a scalar.");
    assignPositions(heap, x, matchingPositions(heap, x, old, function), now, function);
    return x;
}

// replace(X, oldValue, newValue): a copy of X with every element equal to oldValue set to newValue.
ConstantSP replaceBody(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    if (x->isScalar()) {
        bool same = args[1]->isNull() ? x->isNull() : (!x->isNull() && call2(&OperatorImp::equal, heap, x, args[1])->getBool());
        return same ? args[2] : x;
    }
    if (!x->isVector() || x->isTable()) throw RuntimeException("replace: the first argument must be a scalar or a vector.");
    return replaceIn(heap, x->getValue(), args[1], args[2], "replace");
}

ConstantSP replaceInPlaceBody(Heap* heap, std::vector<ConstantSP>& args) {
    changeableVector(args[0], "replace!");
    return replaceIn(heap, args[0], args[1], args[2], "replace!");
}

// fill!(obj, index, value): obj[index] = value in place.
ConstantSP fillInPlaceBody(Heap* heap, std::vector<ConstantSP>& args) {
    if (!args[0]->isVector() && !args[0]->isDictionary() && !args[0]->isTable()) {
        throw RuntimeException("fill!: the first argument must be a vector, a dictionary or a table.");
    }
    if (args[0]->isReadOnly()) throw RuntimeException("fill!: the first argument is read-only.");
    std::vector<ConstantSP> a{args[0], args[1], args[2]};
    OperatorImp::fillInPlace(heap, a);
    return args[0];
}

// The columns of a table to fill in place, or the vector itself.
template <class F>
ConstantSP eachColumnInPlace(const ConstantSP& x, const char* function, F&& fill) {
    if (x->isTable()) {
        BasicTable& t = rowChangeableTable(x, function);
        LockGuard<TableLock> guard(t.getLock());
        // A keyed table's keys change through its own operations only: a
        // null key filled in place could repeat a key. Checked before any
        // column changes.
        for (INDEX c = 0; c < t.columns(); ++c) {
            if (!t.isKeyColumn(c) || !static_cast<const Vector&>(*t.getColumn(c)).hasNull()) continue;
            try {
                t.columnToWriteIn(t.getColumnName(c));
            } catch (const RuntimeException& e) {
                throw RuntimeException(std::string(function) + ": " + e.what());
            }
        }
        for (INDEX c = 0; c < t.columns(); ++c) fill(t.getColumnToWrite(c));
        return x;
    }
    changeableVector(x, function);
    fill(x);
    return x;
}

ConstantSP nullFillInPlaceBody(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP& y = args[1];
    if (!y->isScalar() && !(y->isVector() && y->size() == args[0]->size())) {
        throw RuntimeException("nullFill!: the fill must be a scalar or a vector as long as the first argument.");
    }
    return eachColumnInPlace(args[0], "nullFill!", [&](const ConstantSP& col) {
        ConstantSP positions = truePositions(heap, callBuiltin(heap, "isNull", {col}));
        ConstantSP value = y->isScalar() ? y : call2(&OperatorImp::at, heap, y, positions);
        assignPositions(heap, col, positions, value, "nullFill!");
    });
}

// Each null takes its nearest earlier (forward) or later value, in place.
ConstantSP directedFill(Heap* heap, const ConstantSP& x, const char* fill, const char* function) {
    return eachColumnInPlace(x, function, [&](const ConstantSP& col) {
        if (!static_cast<Vector*>(col.get())->hasNull()) return;
        ConstantSP filled = callBuiltin(heap, fill, {col});
        static_cast<Vector*>(col.get())->fill(0, col->size(), filled);
    });
}

ConstantSP ffillInPlaceBody(Heap* heap, std::vector<ConstantSP>& args) { return directedFill(heap, args[0], "ffill", "ffill!"); }
ConstantSP bfillInPlaceBody(Heap* heap, std::vector<ConstantSP>& args) { return directedFill(heap, args[0], "bfill", "bfill!"); }

// Nulls between two values take the straight line between them; leading and
// trailing nulls stay. Integral columns take the line rounded to the nearest integer.
void linearFill(Heap* heap, const ConstantSP& col, const char* function) {
    if (!static_cast<Vector*>(col.get())->hasNull()) return;
    DATA_CATEGORY cat = col->getCategory();
    if (cat != INTEGRAL && cat != FLOATING) throw RuntimeException(std::string(function) + ": the values must be integers or floating numbers.");
    Doubles x(col, function);
    const INDEX n = x.size();
    std::vector<INDEX> where;
    std::vector<double> values;
    INDEX last = -1;
    for (INDEX i = 0; i < n; ++i) {
        if (x[i] == NULL_DOUBLE || (cat == FLOATING && std::isnan(x[i]) && col->isNull(i))) continue;
        if (last >= 0 && i - last > 1) {
            for (INDEX k = last + 1; k < i; ++k) {
                const double v = linePoint(x[last], x[i], k - last, i - last);
                where.push_back(k);
                values.push_back(cat == INTEGRAL ? std::nearbyint(v) : v);
            }
        }
        last = i;
    }
    if (where.empty()) return;
    VectorSP pos = Util::createVector(DT_INT, 0, static_cast<INDEX>(where.size()));
    pos->appendInt(where.data(), static_cast<int>(where.size()));
    VectorSP val = Util::createVector(DT_DOUBLE, 0, static_cast<INDEX>(values.size()));
    val->appendDouble(values.data(), static_cast<int>(values.size()));
    ConstantSP typed = val;
    if (cat == INTEGRAL) {
        std::vector<ConstantSP> castArgs{val, new Int(Util::encodeType(col->getType(), 0))};
        typed = OperatorImp::cast(heap, castArgs);
    }
    assignPositions(heap, col, pos, typed, function);
}

ConstantSP lfillInPlaceBody(Heap* heap, std::vector<ConstantSP>& args) {
    return eachColumnInPlace(args[0], "lfill!", [&](const ConstantSP& col) {
        if (args[0]->isTable() && col->getCategory() != INTEGRAL && col->getCategory() != FLOATING) return;
        linearFill(heap, col, "lfill!");
    });
}

// pop!(X): removes the last element and returns it.
ConstantSP popBody(Heap*, std::vector<ConstantSP>& args) {
    Vector& v = changeableVector(args[0], "pop!");
    if (v.size() == 0) throw RuntimeException("pop!: the vector is empty.");
    ConstantSP last = v.get(v.size() - 1);
    v.resize(v.size() - 1);
    return last;
}

ConstantSP pushBody(Heap* heap, std::vector<ConstantSP>& args) {
    if (!args[0]->isTable()) changeableVector(args[0], "push!");
    callBuiltin(heap, "append!", {args[0], args[1]});
    return args[0];
}

// join!(X, Y): join(X, Y) kept in X: Y's elements (a scalar or a vector)
// appended to the vector X, converted to X's type; X keeps its type, so Y
// must convert to it (an error otherwise, X unchanged).
ConstantSP joinInPlaceBody(Heap* heap, std::vector<ConstantSP>& args) {
    changeableVector(args[0], "join!");
    if (args[0]->isMatrix() || args[0]->isArrayVector())
        throw RuntimeException("join!: the first argument must be a vector.");
    if (!args[1] || !(args[1]->isScalar() || args[1]->isVector()) || args[1]->isTable() || args[1]->isMatrix())
        throw RuntimeException("join!: the second argument must be a scalar or a vector.");
    try {
        callBuiltin(heap, "append!", {args[0], args[1]});
    } catch (const RuntimeException& e) {
        std::string message = e.what();
        if (message.rfind("append!: ", 0) == 0) message = message.substr(9);
        throw RuntimeException("join!: " + message);
    }
    return args[0];
}

INDEX countArgument(const ConstantSP& v, const char* function) {
    if (!v || !v->isScalar() || v->getCategory() != INTEGRAL || v->isNull() || v->getLong() < 0) {
        throw RuntimeException(std::string(function) + ": the count must be a non-negative integer.");
    }
    return static_cast<INDEX>(std::min<long long>(v->getLong(), MAX_VECTOR_SIZE));
}

// Drops the first (head) or last `count` elements of a vector in place.
void dropEnd(Vector& v, INDEX count, bool head) {
    const INDEX n = v.size();
    count = std::min(count, n);
    if (count == 0) return;
    if (head && count < n) {
        ConstantSP rest = v.getSubVector(count, n - count);
        v.fill(0, n - count, rest);
    }
    v.resize(n - count);
}

ConstantSP removeEnd(std::vector<ConstantSP>& args, bool head, const char* function) {
    const INDEX count = args.size() > 1 ? countArgument(args[1], function) : 1;
    if (args[0]->isTable()) {
        BasicTable& t = rowChangeableTable(args[0], function);
        LockGuard<TableLock> guard(t.getLock());
        for (INDEX c = 0; c < t.columns(); ++c) dropEnd(*static_cast<Vector*>(t.getColumnToWrite(c).get()), count, head);
        keyedRowsChanged(t);
        return args[0];
    }
    dropEnd(changeableVector(args[0], function), count, head);
    return args[0];
}

ConstantSP removeHeadBody(Heap*, std::vector<ConstantSP>& args) { return removeEnd(args, true, "removeHead!"); }
ConstantSP removeTailBody(Heap*, std::vector<ConstantSP>& args) { return removeEnd(args, false, "removeTail!"); }

// erase!(dict or set, keys): removes the keys (those absent are ignored).
ConstantSP eraseBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    if (x->isReadOnly()) throw RuntimeException("erase!: the first argument is read-only.");
    if (auto* d = dynamic_cast<Dictionary*>(x.get())) {
        d->remove(args[1]);
        return x;
    }
    if (auto* s = dynamic_cast<Set*>(x.get())) {
        s->remove(args[1]);
        return x;
    }
    throw RuntimeException("erase!: the first argument must be a dictionary or a set.");
}

// clear!(obj): removes every element, key or row; obj keeps its type and schema.
ConstantSP clearBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    if (x->isReadOnly()) throw RuntimeException("clear!: the argument is read-only.");
    if (auto* d = dynamic_cast<Dictionary*>(x.get())) {
        d->clear();
    } else if (auto* s = dynamic_cast<Set*>(x.get())) {
        s->clear();
    } else if (x->isTable()) {
        auto* t = static_cast<Table*>(x.get());
        try {
            LockGuard<TableLock> guard(t->getTableType() == STREAMTBL ? nullptr : t->getLock());
            t->clear();
        } catch (const RuntimeException& e) {
            throw RuntimeException(std::string("clear!: ") + e.what());
        }
        keyedRowsChanged(*t);
    } else if (x->isVector()) {
        static_cast<Vector*>(x.get())->clear();
    } else {
        throw RuntimeException("clear!: the argument must be a vector, a dictionary, a set or a table.");
    }
    return x;
}

// appendTuple!(tuple, y, wholistic = false): y becomes one element of the
// tuple (wholistic, or a scalar), else each element of y does.
ConstantSP appendTupleBody(Heap*, std::vector<ConstantSP>& args) {
    Vector& tuple = changeableVector(args[0], "appendTuple!");
    if (tuple.getType() != DT_ANY) throw RuntimeException("appendTuple!: the first argument must be a tuple.");
    const ConstantSP& y = args[1];
    const bool whole = args.size() > 2 && !args[2]->isNull() && args[2]->getBool();
    const INDEX start = tuple.size();
    if (whole || y->isScalar() || !y->isVector()) {
        tuple.resize(start + 1);
        tuple.set(start, y);
        return args[0];
    }
    const INDEX m = y->size();
    if (start + static_cast<long long>(m) > MAX_VECTOR_SIZE) throw RuntimeException("appendTuple!: the tuple would be too long.");
    tuple.resize(start + m);
    for (INDEX i = 0; i < m; ++i) tuple.set(start + i, y->get(i));
    return args[0];
}

FunctionDefSP functionAt(const std::vector<ConstantSP>& args, size_t i, const char* function, const char* what) {
    auto* f = i < args.size() && args[i]->getType() == DT_FUNCTIONDEF ? dynamic_cast<FunctionDef*>(args[i].get()) : nullptr;
    if (!f) throw RuntimeException(std::string(function) + ": " + what + " must be a function.");
    return FunctionDefSP(f);
}

// dictUpdate!(dict, func, keys, parameters[, initFunc]): for each key in order,
// dict[key] = func(dict[key], parameter) when the key is present, else
// initFunc(parameter) (or the parameter itself without initFunc).
ConstantSP dictUpdateBody(Heap* heap, std::vector<ConstantSP>& args) {
    auto* d = dynamic_cast<Dictionary*>(args[0].get());
    if (!d) throw RuntimeException("dictUpdate!: the first argument must be a dictionary.");
    if (args[0]->isReadOnly()) throw RuntimeException("dictUpdate!: the dictionary is read-only.");
    FunctionDefSP func = functionAt(args, 1, "dictUpdate!", "the second argument");
    FunctionDefSP init;
    if (args.size() > 4 && !args[4]->isNothing()) init = functionAt(args, 4, "dictUpdate!", "initFunc");
    const ConstantSP& keys = args[2];
    const ConstantSP& params = args[3];
    const INDEX n = keys->isScalar() ? 1 : keys->size();
    if (!params->isScalar() && params->size() != n) {
        throw RuntimeException("dictUpdate!: keys and parameters must have the same length.");
    }
    // A synchronized dictionary (syncDict) is updated whole: other threads'
    // accesses wait for the update to end (a wait that would close a cycle
    // with the tables the functions read is refused, before anything changed).
    Dictionary::WholeUpdate whole(d->getLock());
    for (INDEX i = 0; i < n; ++i) {
        ConstantSP key = keys->isScalar() ? keys : keys->get(i);
        ConstantSP param = params->isScalar() ? params : params->get(i);
        ConstantSP value;
        if (d->contains(key)) {
            std::vector<ConstantSP> a{d->get(key), param};
            value = func->call(heap, a);
        } else if (init) {
            std::vector<ConstantSP> a{param};
            value = init->call(heap, a);
        } else {
            value = param;
        }
        if (!d->set(key, value)) throw RuntimeException("dictUpdate!: the dictionary cannot hold the value for key " + key->getString() + ".");
    }
    return args[0];
}

// isort!(X, [ascending,] indices): indices (a vector as long as X) receives isort(X, ascending).
ConstantSP isortInPlaceBody(Heap* heap, std::vector<ConstantSP>& args) {
    if (args.size() == 2) args.insert(args.begin() + 1, ConstantSP(new Bool(true)));
    Vector& out = changeableVector(args[2], "isort!");
    if (out.size() != args[0]->size() || out.getCategory() != INTEGRAL) {
        throw RuntimeException("isort!: indices must be an integral vector as long as the first argument.");
    }
    ConstantSP order = callBuiltin(heap, "isort", {args[0], args[1]});
    if (order->size() > 0) out.fill(0, order->size(), order);
    return args[2];
}

const bool registeredMutation = [] {
    const BuiltinEntry entries[] = {
        {"replace", &replaceBody, 3, 3},                // as pandas `Series.replace(old, new)`
        {"replace!", &replaceInPlaceBody, 3, 3},        // as pandas `Series.replace(old, new, inplace=True)`
        {"fill!", &fillInPlaceBody, 3, 3},              // as numpy `x[index] = value`
        {"nullFill!", &nullFillInPlaceBody, 2, 2},      // as pandas `Series.fillna(y, inplace=True)`
        {"ffill!", &ffillInPlaceBody, 1, 1},            // as pandas `Series.ffill(inplace=True)`
        {"bfill!", &bfillInPlaceBody, 1, 1},            // as pandas `Series.bfill(inplace=True)`
        {"lfill!", &lfillInPlaceBody, 1, 1},            // as pandas `interpolate(limit_area="inside", inplace=True)`
        {"pop!", &popBody, 1, 1},                       // as Python `list.pop()`
        {"push!", &pushBody, 2, 2},                     // as Python `list.append`/`extend`
        {"join!", &joinInPlaceBody, 2, 2},             // as Python `list.extend`: join kept in X
        {"removeHead!", &removeHeadBody, 1, 2},         // as `del x[:n]`
        {"removeTail!", &removeTailBody, 1, 2},         // as `del x[-n:]`
        {"erase!", &eraseBody, 2, 2},                   // as Python `dict.pop`/`set.discard` over keys
        {"clear!", &clearBody, 1, 1},                   // as Python `list.clear()`
        {"appendTuple!", &appendTupleBody, 2, 3},       // as Python `list.append` (wholistic) / `extend`
        {"dictUpdate!", &dictUpdateBody, 4, 5},         // as `d[k] = f(d[k], p)` per key
        {"isort!", &isortInPlaceBody, 2, 3},            // as numpy `np.argsort(x, kind="stable", out=...)`
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
