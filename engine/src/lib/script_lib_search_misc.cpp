// Vector helpers: matrices from columns, members of tables and
// dictionaries, the halves of 16-byte values, sums of tuples of results,
// and calls built from a function and a tuple of arguments.
#include <cmath>
#include <cstring>
#include <map>

#include "krv/dictionary.h"
#include "krv/function_def.h"
#include "krv/interrupt.h"
#include "krv/operator_imp.h"
#include "krv/table.h"
#include "krv/type_traits.h"
#include "lib/script_lib_statistics.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace stat {
namespace {

bool isArgument(const std::vector<ConstantSP>& args, size_t at) {
    return args.size() > at && args[at] && !(args[at]->isScalar() && args[at]->getType() == DT_VOID);
}

// matrix(X1, [X2, ...]): a matrix whose columns are the vectors and the
// columns of the matrices given, all of one length; numbers of different
// types meet in DOUBLE. matrix(type, rows, cols, [columnsCapacity],
// [defaultValue]) with the type named by a string ("DOUBLE"): a matrix of
// that many rows and columns, filled with defaultValue (0 when absent).
ConstantSP matrixBody(Heap*, std::vector<ConstantSP>& args) {
    const char* function = "matrix";
    if (args[0] && args[0]->isScalar() && args[0]->getCategory() == LITERAL) {
        std::string name = args[0]->getString();
        DATA_TYPE type = Util::getDataType(name);
        if (type == DT_VOID || type == DT_ANY || isArrayType(type))
            fail(function, "\"" + name + "\" is not a type a matrix can hold.");
        if (args.size() < 3) fail(function, "the number of rows and of columns must be given.");
        long long rows = integerArgument(args[1], function, "number of rows");
        long long cols = integerArgument(args[2], function, "number of columns");
        if (rows < 0 || cols < 0 || rows * cols > MAX_VECTOR_SIZE)
            fail(function, "the numbers of rows and columns must not be negative and the cells must fit a vector.");
        long long capacity = cols;
        if (isArgument(args, 3)) capacity = std::max(cols, integerArgument(args[3], function, "column capacity"));
        if (capacity * rows > MAX_VECTOR_SIZE) fail(function, "the column capacity is too large.");
        VectorSP m = Util::createMatrix(type, static_cast<int>(cols), static_cast<int>(rows), static_cast<int>(capacity));
        if (!m) fail(function, "\"" + name + "\" is not a type a matrix can hold.");
        if (m->size() > 0) {
            ConstantSP fill = isArgument(args, 4) ? args[4] : ConstantSP(new Int(0));
            if (!fill->isScalar()) fail(function, "the default value must be a scalar.");
            for (INDEX c = 0; c < cols; ++c)
                if (!m->setColumn(c, fill)) fail(function, "the default value does not fit the type.");
        }
        return m;
    }
    INDEX rows = -1, cols = 0;
    DATA_TYPE type = DT_VOID;
    bool mixedNumbers = false;
    for (const ConstantSP& a : args) {
        if (!a || !(a->isVector() || a->isPair() || a->isMatrix()) || a->getType() == DT_ANY ||
            isArrayType(a->getType()))
            fail(function, "the arguments must be vectors or matrices.");
        const Vector& v = static_cast<const Vector&>(*a);
        INDEX r = a->isMatrix() ? v.rows() : v.size();
        INDEX c = a->isMatrix() ? v.columns() : 1;
        if (rows >= 0 && r != rows) fail(function, "the columns must have the same length.");
        rows = r;
        cols += c;
        if (type == DT_VOID) {
            type = a->getType();
        } else if (type != a->getType()) {
            if (!isNumeric(*a) || !(typeCategory(type) == INTEGRAL || typeCategory(type) == FLOATING ||
                                    typeCategory(type) == LOGICAL))
                fail(function, "the columns must have the same type.");
            mixedNumbers = true;
        }
    }
    if (mixedNumbers) type = DT_DOUBLE;
    if (static_cast<long long>(rows) * cols > MAX_VECTOR_SIZE) fail(function, "the matrix is too large.");
    VectorSP m = Util::createMatrix(type, cols, rows, cols, args[0]->getExtraParamForType());
    if (!m) fail(function, "the columns cannot form a matrix.");
    INDEX at = 0;
    for (const ConstantSP& a : args) {
        const Vector& v = static_cast<const Vector&>(*a);
        INDEX c = a->isMatrix() ? v.columns() : 1;
        if (rows > 0 && !m->setColumn(at, a)) fail(function, "the columns cannot form a matrix.");
        at += c;
    }
    m->setNullFlag(true);
    return m;
}

// member(X, Y): X.Y, the column named Y of a table or the value of key Y of a dictionary.
ConstantSP memberBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    if (!x || !(x->isTable() || x->isDictionary())) fail("member", "the first argument must be a table or a dictionary.");
    if (x->isTable()) {
        if (!args[1] || !args[1]->isScalar() || args[1]->getCategory() != LITERAL)
            fail("member", "the member of a table must be a column name.");
        const Table& t = static_cast<const Table&>(*x);
        if (!t.contain(args[1]->getString()))
            fail("member", "the table has no column named \"" + args[1]->getString() + "\".");
    }
    if (!args[1] || !args[1]->isScalar()) fail("member", "the member must be named by a scalar.");
    ConstantSP r = x->getMember(args[1]);
    if (!r) fail("member", "there is no such member.");
    return r;
}

// memberModify!(obj, func, index, [parameters]): replaces each member of a
// tuple (at the positions `index`) or of a dictionary (at the keys `index`)
// by func(member, parameters...) in place and returns obj. A tuple of
// parameters gives several arguments; one other value is one argument.
ConstantSP memberModifyBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = "memberModify!";
    const ConstantSP& obj = args[0];
    const bool tuple = obj && obj->isVector() && obj->getType() == DT_ANY && !obj->isMatrix();
    if (!obj || !(tuple || obj->isDictionary())) fail(fn, "obj must be a tuple or a dictionary.");
    if (obj->isReadOnly()) fail(fn, "obj is read-only.");
    if (!args[1] || !dynamic_cast<FunctionDef*>(args[1].get())) fail(fn, "func must be a function.");
    FunctionDefSP f(static_cast<FunctionDef*>(args[1].get()));
    const ConstantSP& index = args[2];
    if (!index || !(index->isScalar() || (index->isVector() && !index->isMatrix())) || index->getType() == DT_ANY)
        fail(fn, "index must be a scalar or a vector.");
    if (tuple && index->getCategory() != INTEGRAL) fail(fn, "the index of a tuple must be integral.");
    std::vector<ConstantSP> extra;
    if (isArgument(args, 3)) {
        if (args[3]->isTuple()) {
            for (INDEX k = 0; k < args[3]->size(); ++k) extra.push_back(args[3]->get(k));
        } else {
            extra.push_back(args[3]);
        }
    }
    const INDEX count = index->isScalar() ? 1 : index->size();
    std::vector<ConstantSP> callArgs;
    for (INDEX k = 0; k < count; ++k) {
        ConstantSP at = index->isScalar() ? index : index->get(k);
        ConstantSP member;
        if (tuple) {
            const long long i = at->isNull() ? -1 : at->getLong();
            if (i < 0 || i >= obj->size()) fail(fn, "the index " + at->getString() + " is out of the tuple's range.");
            member = obj->get(static_cast<INDEX>(i));
        } else {
            if (!static_cast<Dictionary&>(*obj).contains(at)) fail(fn, "the dictionary has no key " + at->getString() + ".");
            member = obj->getMember(at);
            if (!member) fail(fn, "the dictionary has no key " + at->getString() + ".");
        }
        callArgs.clear();
        callArgs.push_back(member);
        callArgs.insert(callArgs.end(), extra.begin(), extra.end());
        ConstantSP value = f->call(heap, callArgs);
        if (!value) fail(fn, "func returned nothing.");
        const bool ok = tuple ? obj->set(static_cast<INDEX>(at->getLong()), value) : obj->set(at, value);
        if (!ok) fail(fn, "the member at " + at->getString() + " cannot be replaced.");
    }
    return obj;
}

// highLong / lowLong: the upper and lower 8 bytes of 16-byte values
// (INT128, UUID, IPADDR, COMPLEX, POINT) as LONG; highDouble / lowDouble
// the same as DOUBLE (for COMPLEX the imaginary and the real part, for
// POINT y and x).
template <bool HIGH, class T>
ConstantSP half(const ConstantSP& x, const char* function) {
    if (!x || !(x->isScalar() || x->isVector() || x->isPair()) || x->isMatrix())
        fail(function, "the argument must be a scalar or a vector.");
    DATA_TYPE t = x->getType();
    if (!(t == DT_INT128 || t == DT_UUID || t == DT_IPADDR || t == DT_COMPLEX || t == DT_POINT))
        fail(function, "the argument must be of a 16-byte type (INT128, UUID, IPADDR, COMPLEX or POINT).");
    constexpr DATA_TYPE OUT = std::is_same_v<T, double> ? DT_DOUBLE : DT_LONG;
    const T null = std::is_same_v<T, double> ? static_cast<T>(NULL_DOUBLE) : static_cast<T>(NULL_LONG);
    auto take = [&](const unsigned char* bytes, bool isNull) {
        if (isNull) return null;
        T v;
        std::memcpy(&v, bytes + (HIGH ? 8 : 0), sizeof v);
        return v;
    };
    if (x->isScalar()) {
        T v = take(x->getBinary(), x->isNull());
        if constexpr (std::is_same_v<T, double>) return doubleScalar(v);
        else return new Long(v);
    }
    const Vector& vec = static_cast<const Vector&>(*x);
    const INDEX n = vec.size();
    VectorSP out = Util::createVector(OUT, n);
    T* o = static_cast<T*>(out->getDataArray());
    unsigned char buf[CHUNK * 16];
    for (INDEX start = 0; start < n; start += CHUNK) {
        const int len = static_cast<int>(std::min<INDEX>(CHUNK, n - start));
        const unsigned char* b = vec.getBinaryConst(start, len, 16, buf);
        for (int k = 0; k < len; ++k) o[start + k] = take(b + 16 * k, vec.isNull(start + k));
    }
    out->setNullFlag(true);
    return out;
}

ConstantSP highLongBody(Heap*, std::vector<ConstantSP>& args) { return half<true, long long>(args[0], "highLong"); }
ConstantSP lowLongBody(Heap*, std::vector<ConstantSP>& args) { return half<false, long long>(args[0], "lowLong"); }
ConstantSP highDoubleBody(Heap*, std::vector<ConstantSP>& args) { return half<true, double>(args[0], "highDouble"); }
ConstantSP lowDoubleBody(Heap*, std::vector<ConstantSP>& args) { return half<false, double>(args[0], "lowDouble"); }

// tupleSum(X): X is a tuple of results of several calls. When each result
// is a tuple (all of one length), element k of the result is the sum of
// element k of every tuple; otherwise the results themselves are summed.
ConstantSP tupleSumBody(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    if (!x || !x->isTuple()) fail("tupleSum", "the argument must be a tuple of tuples.");
    const INDEX n = x->size();
    if (n == 0) return Util::createVector(DT_ANY, 0);
    auto sum = [&](auto element) {
        ConstantSP total = element(0);
        for (INDEX i = 1; i < n; ++i) {
            std::vector<ConstantSP> pair{total, element(i)};
            total = OperatorImp::add(heap, pair);
        }
        return total;
    };
    INDEX width = -1;
    for (INDEX i = 0; i < n; ++i) {
        ConstantSP e = x->get(i);
        if (!e || !e->isTuple()) return sum([&](INDEX k) { return x->get(k); });
        if (width >= 0 && e->size() != width) fail("tupleSum", "the tuples must have the same length.");
        width = e->size();
    }
    VectorSP out = Util::createVector(DT_ANY, 0, width);
    for (INDEX k = 0; k < width; ++k) out->append(sum([&](INDEX i) { return x->get(i)->get(k); }));
    return out;
}

// makeUnifiedCall(func, args): the call of func with the elements of the
// tuple args as its arguments (code, as makeCall builds it).
ConstantSP makeUnifiedCallBody(Heap* heap, std::vector<ConstantSP>& args) {
    if (!args[0] || !args[0]->isScalar() || !(args[0]->getType() == DT_FUNCTIONDEF || args[0]->getType() == DT_CODE))
        fail("makeUnifiedCall", "the first argument must be a function.");
    const ConstantSP& tuple = args[1];
    if (!tuple || !(tuple->isTuple() || tuple->isVector() || tuple->isPair()) || tuple->isMatrix())
        fail("makeUnifiedCall", "the arguments must be given as a tuple.");
    std::vector<ConstantSP> all{args[0]};
    for (INDEX i = 0; i < tuple->size(); ++i) all.push_back(tuple->get(i));
    return OperatorImp::makeCall(heap, all);
}

// coevent(event, eventTime, window, [orderSensitive=false]): for every two
// events that happen within `window` of each other (eventTime ascending, in
// its own units), one hit for their pair of event values; a table
// (event1, event2, hits) in the order the pairs first occur. Not order
// sensitive, a pair is named with the lesser value first; order sensitive,
// the earlier event first.
ConstantSP coeventBody(Heap*, std::vector<ConstantSP>& args) {
    const char* function = "coevent";
    const ConstantSP &event = args[0], &time = args[1];
    if (!event || !(event->isVector() || event->isPair()) || event->isMatrix() || event->getType() == DT_ANY)
        fail(function, "the events must be a vector.");
    if (!time || !(time->isVector() || time->isPair()) || time->isMatrix() ||
        !(time->getCategory() == TEMPORAL || time->getCategory() == INTEGRAL))
        fail(function, "the event times must be a temporal or integral vector.");
    checkSameSize(event->size(), time->size(), function);
    if (!args[2] || !args[2]->isScalar() || !(args[2]->getCategory() == INTEGRAL) || args[2]->isNull() ||
        args[2]->getLong() < 0)
        fail(function, "the window must be a non-negative integer.");
    const long long window = args[2]->getLong();
    const bool ordered = boolArgument(args, 3, false, function, "orderSensitive flag");
    const INDEX n = event->size();
    std::vector<long long> t(n);
    if (n > 0) static_cast<const Vector&>(*time).getLong(0, n, t.data());
    for (INDEX i = 1; i < n; ++i)
        if (t[i] != NULL_LONG && t[i - 1] != NULL_LONG && t[i] < t[i - 1])
            fail(function, "the event times must be ascending.");
    return withSortKeys(event, function, [&](const auto& keys, auto isNull) -> ConstantSP {
        // Pairs by the positions of their first occurrence; counts in first-seen order.
        std::map<std::pair<INDEX, INDEX>, size_t> seen;
        std::vector<std::pair<INDEX, INDEX>> pairs;
        std::vector<long long> hits;
        // The first position of each value, so that a pair is keyed by values.
        std::map<std::decay_t<decltype(keys[0])>, INDEX> firstOf;
        std::vector<INDEX> rep(n);
        const BlockChecks checks;
        for (INDEX i = 0; i < n; ++i) {
            if (i % INTERRUPT_BLOCK == 0) checks.check();
            rep[i] = firstOf.emplace(keys[i], i).first->second;
        }
        // Every event meets each one within its window: up to the square of the events.
        InterruptBudget budget;
        for (INDEX i = 0; i < n; ++i) {
            if (isNull(i) || t[i] == NULL_LONG) continue;
            for (INDEX j = i + 1; j < n && t[j] != NULL_LONG && t[j] - t[i] <= window; ++j) {
                budget.spend(1);
                if (isNull(j)) continue;
                INDEX a = rep[i], b = rep[j];
                if (!ordered && keys[b] < keys[a]) std::swap(a, b);
                auto it = seen.emplace(std::make_pair(a, b), pairs.size());
                if (it.second) {
                    pairs.emplace_back(a, b);
                    hits.push_back(0);
                }
                ++hits[it.first->second];
            }
        }
        const INDEX m = static_cast<INDEX>(pairs.size());
        VectorSP first = Util::createVector(DT_INT, m), second = Util::createVector(DT_INT, m);
        VectorSP count = Util::createVector(DT_LONG, m);
        for (INDEX k = 0; k < m; ++k) {
            static_cast<int*>(first->getDataArray())[k] = pairs[k].first;
            static_cast<int*>(second->getDataArray())[k] = pairs[k].second;
            static_cast<long long*>(count->getDataArray())[k] = hits[k];
        }
        return Util::createTable({"event1", "event2", "hits"},
                                 {event->get(ConstantSP(first)), event->get(ConstantSP(second)), count});
    });
}

// makeKey(X1, X2, ...) / makeSortedKey(...): one BLOB key per row that
// joins the row's values: equal rows give equal keys. The keys of
// makeSortedKey also compare (as bytes) in the order of the rows' values,
// column by column, nulls first. Scalars repeat for every row.
template <bool SORTED>
ConstantSP makeKeyOf(std::vector<ConstantSP>& args, const char* function) {
    INDEX rows = -1;
    bool allScalars = true;
    for (const ConstantSP& a : args) {
        if (!a || !(a->isScalar() || a->isVector() || a->isPair()) || a->isMatrix() || a->getType() == DT_ANY ||
            isArrayType(a->getType()))
            fail(function, "the arguments must be scalars or vectors.");
        if (a->isScalar()) continue;
        allScalars = false;
        if (rows >= 0 && a->size() != rows) fail(function, "the vectors must have the same length.");
        rows = a->size();
    }
    if (allScalars) rows = 1;
    auto putBigEndian = [](std::string& out, unsigned long long u) {
        for (int b = 7; b >= 0; --b) out.push_back(static_cast<char>((u >> (8 * b)) & 0xff));
    };
    std::vector<std::string> keys(static_cast<size_t>(rows));
    long long lbuf[CHUNK];
    double dbuf[CHUNK];
    for (const ConstantSP& a : args) {
        const DATA_CATEGORY c = a->getCategory();
        const bool scalar = a->isScalar();
        for (INDEX start = 0; start < rows; start += CHUNK) {
            const int len = static_cast<int>(std::min<INDEX>(CHUNK, rows - start));
            if (c == INTEGRAL || c == TEMPORAL || c == LOGICAL) {
                if (scalar) std::fill(lbuf, lbuf + len, a->isNull() ? NULL_LONG : a->getLong());
                else static_cast<const Vector&>(*a).getLong(start, len, lbuf);
                for (int k = 0; k < len; ++k) {
                    std::string& key = keys[start + k];
                    if (lbuf[k] == NULL_LONG) {
                        key.push_back('\0');
                        continue;
                    }
                    key.push_back('\1');
                    unsigned long long u = static_cast<unsigned long long>(lbuf[k]);
                    putBigEndian(key, SORTED ? u ^ (1ULL << 63) : u);
                }
            } else if (c == FLOATING || c == DENARY) {
                if (scalar) std::fill(dbuf, dbuf + len, a->isNull() ? NULL_DOUBLE : a->getDouble());
                else static_cast<const Vector&>(*a).getDouble(start, len, dbuf);
                for (int k = 0; k < len; ++k) {
                    std::string& key = keys[start + k];
                    double d = dbuf[k];
                    if (d == NULL_DOUBLE || std::isnan(d)) {
                        key.push_back('\0');
                        continue;
                    }
                    key.push_back('\1');
                    if (d == 0) d = 0;  // -0.0 and 0.0 are one value
                    unsigned long long u;
                    std::memcpy(&u, &d, sizeof u);
                    // Order-preserving bits: negatives flipped whole, positives in their sign bit.
                    if (SORTED) u = (u >> 63) ? ~u : u ^ (1ULL << 63);
                    putBigEndian(key, u);
                }
            } else {
                for (int k = 0; k < len; ++k) {
                    std::string& key = keys[start + k];
                    const INDEX i = start + k;
                    if (scalar ? a->isNull() : a->isNull(i)) {
                        key.push_back('\0');
                        continue;
                    }
                    key.push_back('\1');
                    const std::string text = scalar ? a->getString() : a->getString(i);
                    // Zero bytes escaped and the text closed by two zeros, so that a
                    // prefix sorts first and no text runs into the next column.
                    for (char ch : text) {
                        key.push_back(ch);
                        if (ch == '\0') key.push_back('\xff');
                    }
                    key.push_back('\0');
                    key.push_back('\0');
                }
            }
        }
    }
    if (allScalars) return new String(DT_BLOB, keys[0]);
    VectorSP out = Util::createVector(DT_BLOB, 0, rows);
    for (INDEX start = 0; start < rows; start += CHUNK) {
        const int len = static_cast<int>(std::min<INDEX>(CHUNK, rows - start));
        out->appendString(keys.data() + start, len);
    }
    return out;
}

ConstantSP makeKeyBody(Heap*, std::vector<ConstantSP>& args) { return makeKeyOf<false>(args, "makeKey"); }
ConstantSP makeSortedKeyBody(Heap*, std::vector<ConstantSP>& args) {
    return makeKeyOf<true>(args, "makeSortedKey");
}

const bool registeredSearchMisc = [] {
    const BuiltinEntry entries[] = {
        {"matrix", &matrixBody, 1, 128},               // as numpy `np.column_stack(columns)`
        {"member", &memberBody, 2, 2},                 // X.Y of a table or dictionary, as pandas `df[name]`
        {"memberModify!", &memberModifyBody, 3, 4},    // obj[i] = func(obj[i], ...) in place, as Python `d[k] = f(d[k])`
        {"highLong", &highLongBody, 1, 1},             // the upper 8 bytes as LONG, as `(x >> 64) & mask`
        {"lowLong", &lowLongBody, 1, 1},               // the lower 8 bytes as LONG
        {"highDouble", &highDoubleBody, 1, 1},         // the upper 8 bytes as DOUBLE (numpy `z.imag`)
        {"lowDouble", &lowDoubleBody, 1, 1},           // the lower 8 bytes as DOUBLE (numpy `z.real`)
        {"tupleSum", &tupleSumBody, 1, 1},             // as `tuple(map(sum, zip(*results)))`
        {"makeUnifiedCall", &makeUnifiedCallBody, 2, 2},  // makeCall(func, args...) with args as a tuple
        {"coevent", &coeventBody, 3, 4},               // counts of event pairs within a time window
        {"makeKey", &makeKeyBody, 1, 128},             // one BLOB key per row, as pandas `MultiIndex` codes
        {"makeSortedKey", &makeSortedKeyBody, 1, 128},  // the same, ordered as the rows' values
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace stat
}  // namespace lib
}  // namespace krv
