// Built-ins that make or describe values: empty vectors of a type, array
// vectors, pairs and points, decimals at a scale and their exact product,
// new table columns, a table's schema, a description of any value, and
// Python `struct`-style packing of values into a BLOB and back.
#include <algorithm>
#include <cstring>

#include "krv/array_vector.h"
#include "krv/decimal.h"
#include "krv/dictionary.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/mutex.h"
#include "krv/table.h"
#include "krv/table_lock.h"
#include "lib/script_lib_nulls.h"
#include "runtime/builtin_table.h"
#include "runtime/file_access.h"
#include "storage/catalog_store.h"

namespace krv {
namespace lib {

// A type named by text ("INT", "DOUBLE[]", "DECIMAL32(2)") or by its code.
void typeArgument(const ConstantSP& v, const char* function, DATA_TYPE& type, int& scale) {
    // Cleared first because callers such as makeArray pass an uninitialised int, and a plain name
    // like "INT" never sets it again.
    scale = 0;
    if (v && v->isScalar() && v->getCategory() == LITERAL) {
        // Trimming and upper-casing come before any parsing, so " decimal32(2) " is read the same
        // way as "DECIMAL32(2)".
        std::string name = Util::upper(Util::trim(v->getString()));
        size_t open = name.find('(');
        // Splits off a scale only when the text ends in ")". For "DECIMAL32(2)" the bracket is at
        // 9 and the length is 12, so the digits are the 12 - 9 - 2 = 1 character from position 10,
        // "2", and the name left over is "DECIMAL32".
        if (open != std::string::npos && name.back() == ')') {
            std::string digits = name.substr(open + 1, name.size() - open - 2);
            // std::stoi throws on text that does not start with a number, as in "DECIMAL32()", and
            // on a number too big for an int. Both become the usual argument error instead of a
            // standard library exception reaching the script.
            try {
                scale = std::stoi(digits);
            } catch (...) {
                argumentError(function, "type", "a type name such as INT or DECIMAL32(2)");
            }
            name = name.substr(0, open);
        }
        type = Util::getDataType(name);
        // DT_VOID is also the answer for a name that is not known, so the literal name VOID has to
        // be let through separately.
        if (type == DT_VOID && name != "VOID") throw RuntimeException(std::string(function) + ": unknown type " + v->getString() + ".");
        return;
    }
    if (!v || !v->isScalar() || v->getCategory() != INTEGRAL || v->isNull()) {
        argumentError(function, "type", "a type name or a type code");
    }
    // One integer code carries both the type and the scale; decimalBody packs such a code with
    // Util::encodeType.
    Util::decodeType(v->getInt(), type, scale);
}

namespace {

// Reads the optional count at position k. A missing or omitted argument returns dflt unchecked,
// while a given one must lie in 0..MAX_VECTOR_SIZE, which is what lets makeArray cast the result
// to INDEX without losing bits.
long long countArg(const std::vector<ConstantSP>& args, size_t k, long long dflt, const char* function, const char* what) {
    if (args.size() <= k || args[k]->isNothing()) return dflt;
    const ConstantSP& v = args[k];
    if (!v->isScalar() || v->getCategory() != INTEGRAL || v->isNull() || v->getLong() < 0 || v->getLong() > MAX_VECTOR_SIZE) {
        argumentError(function, what, "an integer between 0 and 2147483647");
    }
    return v->getLong();
}

// array(type, [size=0], [capacity=size], [default]): a vector of `size`
// elements (the default value, else zeros / nulls) with room for `capacity`.
ConstantSP makeArray(std::vector<ConstantSP>& args, const char* function) {
    DATA_TYPE type;
    int scale;
    typeArgument(args[0], function, type, scale);
    long long size = countArg(args, 1, 0, function, "size");
    // A capacity below the size is raised to it rather than refused: size 10 with capacity 4
    // reserves 10. Without a capacity the default is the size itself.
    long long capacity = std::max(size, countArg(args, 2, size, function, "capacity"));
    VectorSP out = Util::createVector(type, static_cast<INDEX>(size), static_cast<INDEX>(capacity), true, scale);
    if (!out) throw RuntimeException(std::string(function) + ": type " + Util::getDataTypeString(type) + " has no vector form.");
    // The default value fills existing elements only. With size 0 it is neither stored nor
    // checked, so elements appended later into the spare capacity do not get it.
    if (args.size() > 3 && !args[3]->isNothing() && size > 0) {
        if (!args[3]->isScalar()) argumentError(function, "default value", "a scalar");
        if (isArrayType(type)) argumentError(function, "default value", "absent for an array vector");
        out->fill(0, static_cast<INDEX>(size), args[3]);
    }
    return out;
}

ConstantSP arrayBody(Heap*, std::vector<ConstantSP>& args) { return makeArray(args, "array"); }
// Shares makeArray with array; the name passed in only changes the error messages.
ConstantSP bigarrayBody(Heap*, std::vector<ConstantSP>& args) { return makeArray(args, "bigarray"); }

ConstantSP arrayVectorBody(Heap* heap, std::vector<ConstantSP>& args) { return OperatorImp::arrayVector(heap, args); }

// fixedLengthArrayVector(v1, v2, ...): an array vector whose row i is
// [v1[i], v2[i], ...] (numpy `column_stack`); a tuple of vectors works too.
ConstantSP fixedLengthArrayVectorBody(Heap* heap, std::vector<ConstantSP>& args) {
    // Tuples are opened one level, so (v1, v2) as one argument equals v1, v2 as two, and both
    // styles can be mixed. A tuple nested deeper stays a DT_ANY part and is refused below.
    std::vector<ConstantSP> parts;
    for (const ConstantSP& a : args) {
        if (a->isTuple()) {
            for (INDEX i = 0; i < a->size(); ++i) parts.push_back(a->get(i));
        } else {
            parts.push_back(a);
        }
    }
    // At least one argument is registered as required, so this is reached only when the arguments
    // are all empty tuples.
    if (parts.empty()) argumentError("fixedLengthArrayVector", "arguments", "vectors");
    // -1 means that no vector has been met yet. The vectors must agree on one length and scalars
    // are stretched to it; if there are only scalars, the result is a single row.
    INDEX n = -1;
    for (const ConstantSP& p : parts) {
        if (!(p->isVector() || p->isScalar()) || p->isArrayVector() || p->getType() == DT_ANY) {
            argumentError("fixedLengthArrayVector", "arguments", "scalars or vectors of one type");
        }
        if (p->isVector()) {
            if (n >= 0 && p->size() != n) argumentError("fixedLengthArrayVector", "vectors", "of one length");
            n = p->size();
        }
    }
    if (n < 0) n = 1;
    INDEX k = static_cast<INDEX>(parts.size());
    // Multiplied as long long so that the test itself cannot overflow. It also keeps the int
    // arithmetic below in range: n * k, the positions j * n + i and the last row end n * k.
    if (static_cast<long long>(n) * k > MAX_VECTOR_SIZE) throw RuntimeException("fixedLengthArrayVector: the result is too large.");
    // All columns end to end, then gathered row by row.
    ConstantSP all = parts[0]->isScalar() ? callBuiltin(heap, "take", {parts[0], new Int(n)}) : parts[0];
    // Each scalar is repeated n times before joining, so part j occupies exactly the cells j * n
    // to j * n + n - 1. The position formula below depends on that.
    for (INDEX j = 1; j < k; ++j) {
        ConstantSP p = parts[j]->isScalar() ? callBuiltin(heap, "take", {parts[j], new Int(n)}) : parts[j];
        all = callBuiltin(heap, "join", {all, p});
    }
    // Joining parts of incompatible types can give a DT_ANY vector, which cannot serve as the flat
    // values of an array vector. This is where a mix of types is caught.
    if (all->getType() == DT_ANY) argumentError("fixedLengthArrayVector", "arguments", "of one type");
    VectorSP pos = Util::createVector(DT_INT, n * k);
    int* q = static_cast<int*>(pos->getDataArray());
    // Turns column order into row order. With n = 2 and k = 3 the joined values are a0 a1 b0 b1 c0
    // c1, and the positions 0 2 4 1 3 5 gather them as a0 b0 c0 a1 b1 c1.
    for (INDEX i = 0; i < n; ++i) {
        for (INDEX j = 0; j < k; ++j) q[i * k + j] = j * n + i;
    }
    std::vector<ConstantSP> a{all, pos};
    ConstantSP values = OperatorImp::at(heap, a);
    VectorSP ends = Util::createVector(DT_INT, n);
    int* e = static_cast<int*>(ends->getDataArray());
    // Row i ends just before (i + 1) * k, so for n = 2 and k = 3 the ends are 3 and 6. The last
    // end equals the number of gathered values.
    for (INDEX i = 0; i < n; ++i) e[i] = (i + 1) * k;
    std::vector<ConstantSP> b{ends, values};
    return OperatorImp::arrayVector(heap, b);
}

ConstantSP pairBody(Heap* heap, std::vector<ConstantSP>& args) { return OperatorImp::pair(heap, args); }

// point(x, y): a POINT (or a vector of them) from coordinates.
ConstantSP pointBody(Heap*, std::vector<ConstantSP>& args) {
    Doubles x(args[0], "point", "x coordinate");
    Doubles y(args[1], "point", "y coordinate");
    bool scalar = args[0]->isScalar() && args[1]->isScalar();
    if (scalar) return new Point(x[0], y[0]);
    INDEX n = std::max(x.size(), y.size());
    // Only real scalars are stretched to the other side's length; a one-element vector next to a
    // longer one is an error.
    if ((x.size() != n && !args[0]->isScalar()) || (y.size() != n && !args[1]->isScalar())) {
        argumentError("point", "coordinates", "scalars or vectors of one length");
    }
    VectorSP out = Util::createVector(DT_POINT, 0, n);
    for (INDEX i = 0; i < n; ++i) {
        // A scalar coordinate holds a single value, so it is read at index 0 for every point.
        out->append(ConstantSP(new Point(x[args[0]->isScalar() ? 0 : i], y[args[1]->isScalar() ? 0 : i])));
    }
    return out;
}

// decimal32/64/128(x, scale): x cast to the decimal type at `scale`.
template <DATA_TYPE T>
ConstantSP decimalBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* function = T == DT_DECIMAL32 ? "decimal32" : T == DT_DECIMAL64 ? "decimal64" : "decimal128";
    const ConstantSP& s = args[1];
    // 9, 18 and 38 are the highest powers of ten that fit signed 32, 64 and 128 bit integers. At a
    // larger scale even the value 1 could not be stored.
    int maxScale = T == DT_DECIMAL32 ? 9 : T == DT_DECIMAL64 ? 18 : 38;
    if (!s->isScalar() || s->getCategory() != INTEGRAL || s->isNull() || s->getLong() < 0 || s->getLong() > maxScale) {
        argumentError(function, "scale", "an integer between 0 and " + std::to_string(maxScale));
    }
    // The cast takes its target as one integer, so the type and the scale are packed together.
    std::vector<ConstantSP> a{args[0], new Int(Util::encodeType(T, s->getInt()))};
    return OperatorImp::cast(heap, a);
}

// A rank for comparing decimal types, not a size in bytes. 0 means "not a decimal", which is how
// integer factors are recognised.
int decimalWidth(DATA_TYPE t) { return t == DT_DECIMAL32 ? 1 : t == DT_DECIMAL64 ? 2 : t == DT_DECIMAL128 ? 3 : 0; }

// decimalMultiply(a, b, scale): the exact product of two decimals (or
// integers) rounded half away from zero to `scale`, in the wider of the two
// decimal types; a product that does not fit raises an error.
ConstantSP decimalMultiplyBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& a = args[0];
    const ConstantSP& b = args[1];
    for (const ConstantSP& v : {a, b}) {
        if (!(v->isScalar() || v->isVector()) || (v->getCategory() != DENARY && v->getCategory() != INTEGRAL)) {
            argumentError("decimalMultiply", "factors", "decimal or integer scalars or vectors");
        }
    }
    const ConstantSP& s = args[2];
    // On a tie the type of a is used. An integer ranks 0, so integer times DECIMAL32 gives
    // DECIMAL32; when both factors are integers the rank is still 0 and the next line picks
    // DECIMAL64.
    DATA_TYPE type = decimalWidth(a->getType()) >= decimalWidth(b->getType()) ? a->getType() : b->getType();
    if (decimalWidth(type) == 0) type = DT_DECIMAL64;
    int maxScale = type == DT_DECIMAL32 ? 9 : type == DT_DECIMAL64 ? 18 : 38;
    if (!s->isScalar() || s->getCategory() != INTEGRAL || s->isNull() || s->getLong() < 0 || s->getLong() > maxScale) {
        argumentError("decimalMultiply", "scale", "an integer between 0 and " + std::to_string(maxScale));
    }
    int scale = s->getInt();
    // An integer factor counts as a decimal of scale 0, so it adds nothing to the scale of the
    // product.
    int sa = a->getCategory() == DENARY ? a->getExtraParamForType() : 0;
    int sb = b->getCategory() == DENARY ? b->getExtraParamForType() : 0;
    INDEX n = a->isScalar() ? (b->isScalar() ? 1 : b->size()) : a->size();
    if (!a->isScalar() && !b->isScalar() && a->size() != b->size()) argumentError("decimalMultiply", "vectors", "of one length");
    // A scalar factor is kept once and read at index 0 in the loop, instead of being copied n
    // times.
    std::vector<int128> ra(a->isScalar() ? 1 : n), rb(b->isScalar() ? 1 : n);
    // Reads a factor as unscaled 128 bit integers at its own scale, so 1.25 at scale 2 becomes
    // 125. Integer nulls are translated to the decimal null, since otherwise NULL_LONG would be
    // multiplied like an ordinary number.
    auto read = [](const ConstantSP& v, int sc, std::vector<int128>& out) {
        if (v->isScalar()) {
            out[0] = v->isNull() ? NULL_INT128_DECIMAL : (v->getCategory() == DENARY ? v->getDecimal128(sc) : static_cast<int128>(v->getLong()));
            return;
        }
        if (out.empty()) return;
        if (v->getCategory() == DENARY) {
            static_cast<Vector*>(v.get())->getDecimal128(0, static_cast<int>(out.size()), sc, out.data());
        } else {
            std::vector<long long> tmp(out.size());
            static_cast<Vector*>(v.get())->getLong(0, static_cast<int>(out.size()), tmp.data());
            for (size_t i = 0; i < out.size(); ++i) out[i] = tmp[i] == NULL_LONG ? NULL_INT128_DECIMAL : static_cast<int128>(tmp[i]);
        }
    };
    read(a, sa, ra);
    read(b, sb, rb);
    // The allowed range is symmetric, from -limit to limit, so INT32_MIN and INT64_MIN are refused
    // as results. For DECIMAL128 the limit is the null value with all its bits flipped.
    const int128 limit = type == DT_DECIMAL32 ? static_cast<int128>(INT32_MAX)
                         : type == DT_DECIMAL64 ? static_cast<int128>(INT64_MAX)
                                                : ~static_cast<int128>(0) ^ NULL_INT128_DECIMAL;
    auto pow10 = [](int e) {
        int128 p = 1;
        for (int i = 0; i < e; ++i) p *= 10;
        return p;
    };
    // The raw product has scale sa + sb, and shift is how many digits must go. 1.25 * 0.5 is 125 *
    // 5 = 625 at scale 3: for scale 2 the shift is 1 and it is divided by 10, for scale 5 the
    // shift is -2 and it is multiplied by 100.
    int shift = sa + sb - scale;
    int128 div = shift > 0 ? pow10(shift) : 1;
    int128 mul = shift < 0 ? pow10(-shift) : 1;
    std::vector<int128> out(n);
    for (INDEX i = 0; i < n; ++i) {
        int128 x = ra[a->isScalar() ? 0 : i], y = rb[b->isScalar() ? 0 : i];
        if (x == NULL_INT128_DECIMAL || y == NULL_INT128_DECIMAL) {
            out[i] = NULL_INT128_DECIMAL;
            continue;
        }
        int128 p;
        // Overflow is tested on the exact product before any digits are dropped, so a product
        // beyond 128 bits raises an error even if its rounded value would have fitted.
        if (__builtin_mul_overflow(x, y, &p)) throw RuntimeException("decimalMultiply: the product overflows.");
        if (shift > 0) {
            // Division truncates toward zero and the remainder has the sign of p. 625 / 10 gives
            // 62 remainder 5, and twice 5 reaches 10, so the result is 63. The direction comes
            // from p because q may be 0: -5 / 10 gives 0 remainder -5 and must become -1.
            int128 q = p / div, r = p % div;
            int128 twice = (r < 0 ? -r : r) * 2;
            if (twice >= div) q += p < 0 ? -1 : 1;
            p = q;
        } else if (mul != 1 && __builtin_mul_overflow(p, mul, &p)) {
            throw RuntimeException("decimalMultiply: the product overflows.");
        }
        // Tested after rescaling, because both rounding up and multiplying can push a value past
        // the limit of the result type.
        if (p > limit || p < -limit) throw RuntimeException("decimalMultiply: the product does not fit " + Util::getDataTypeString(type) + ".");
        out[i] = p;
    }
    VectorSP v = Util::createVector(type, n, 0, true, scale);
    v->setDecimal128(0, n, scale, out.data());
    // The work is done on a vector in every case; two scalar factors get its single element back.
    if (a->isScalar() && b->isScalar()) return v->get(0);
    return v;
}

// addColumn(table, names, types): new columns of nulls added to the table in place.
ConstantSP addColumnBody(Heap* heap, std::vector<ConstantSP>& args) {
    if (!args[0]->isTable()) argumentError("addColumn", "first argument", "a table");
    // Only a BasicTable offers the addColumns call used below, so any other kind of table is
    // turned away before anything is touched.
    auto* table = dynamic_cast<BasicTable*>(args[0].get());
    if (!table) throw RuntimeException("addColumn: the columns of this table cannot change.");
    files::sharedTableChange(heap, "addColumn", *table);
    const ConstantSP& names = args[1];
    const ConstantSP& types = args[2];
    if (names->getCategory() != LITERAL || !(names->isScalar() || names->isVector())) {
        argumentError("addColumn", "column names", "a string or a vector of strings");
    }
    INDEX k = names->isScalar() ? 1 : names->size();
    INDEX tk = types->isScalar() ? 1 : types->size();
    if (tk != k) argumentError("addColumn", "types", "one per column name");
    std::vector<std::string> colNames;
    std::vector<ConstantSP> cols;
    // The new columns are as long as the table when they are added: no
    // other session's append lands between their sizing and the addition.
    LockGuard<TableLock> writeGuard(table->getLock());
    INDEX rows = table->rows();
    // Every column is named, typed and built before addColumns is called once for all of them. A
    // bad third name therefore leaves the table without the first two columns as well.
    for (INDEX i = 0; i < k; ++i) {
        std::string name = names->isScalar() ? names->getString() : names->getString(i);
        if (!Util::isVariableCandidate(name)) throw RuntimeException("addColumn: '" + name + "' is not a valid column name.");
        DATA_TYPE type;
        int scale;
        typeArgument(types->isScalar() ? types : types->get(i), "addColumn", type, scale);
        VectorSP col = Util::createVector(type, 0, rows, true, scale);
        if (!col || type == DT_VOID) throw RuntimeException("addColumn: a column cannot hold " + Util::getDataTypeString(type) + ".");
        if (rows > 0) {
            // createNullConstant may return an empty pointer, hence the test before fill. Array
            // vector columns are only resized, while other columns are explicitly filled with
            // nulls of their type and scale.
            ConstantSP null = Util::createNullConstant(type, scale);
            if (isArrayType(type)) col->resize(rows);
            else {
                col->resize(rows);
                if (null) col->fill(0, rows, null);
            }
        }
        colNames.push_back(name);
        cols.push_back(col);
    }
    try {
        table->addColumns(colNames, cols);
    } catch (const RuntimeException& e) {
        throw RuntimeException(std::string("addColumn: ") + e.what());
    }
    // Returns the same table object that was passed in, not a copy.
    return args[0];
}

// schema(table): a dictionary whose "colDefs" is a table of the columns'
// names, type names, type codes and decimal scales.
ConstantSP schemaBody(Heap*, std::vector<ConstantSP>& args) {
    if (!args[0]->isTable()) argumentError("schema", "argument", "a table");
    const Table* t = static_cast<const Table*>(args[0].get());
    INDEX k = t->columns();
    VectorSP names = Util::createVector(DT_STRING, 0, k);
    VectorSP typeNames = Util::createVector(DT_STRING, 0, k);
    VectorSP typeInts = Util::createVector(DT_INT, k);
    VectorSP scales = Util::createVector(DT_INT, k);
    for (INDEX c = 0; c < k; ++c) {
        std::string n = t->getColumnName(c);
        DATA_TYPE type = t->getColumnType(c);
        int scale = t->getColumnExtraParam(c);
        std::string tn = Util::getDataTypeString(type);
        // The element type is tested so that arrays of decimals show their scale too, placed
        // before the brackets: a DECIMAL32 array at scale 2 reads "DECIMAL32(2)[]". Other types
        // keep their plain name.
        if (Util::getCategory(arrayElementType(type)) == DENARY) {
            std::string base = Util::getDataTypeString(arrayElementType(type));
            tn = base + "(" + std::to_string(scale) + ")" + (isArrayType(type) ? "[]" : "");
        }
        names->appendString(&n, 1);
        typeNames->appendString(&tn, 1);
        typeInts->setInt(c, type);
        scales->setInt(c, scale);
    }
    DictionarySP d = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr, true);
    TableSP colDefs = Util::createTable({"name", "typeString", "typeInt", "extra"}, {names, typeNames, typeInts, scales});
    // The cast gives null for other kinds of table, so "comment" is a column of colDefs for
    // catalog tables only, and code reading the schema must not count on it.
    if (auto* stored = dynamic_cast<const catalog::DfsTable*>(t)) {
        // A stored table's columns carry comments (setColumnComment).
        VectorSP comments = Util::createVector(DT_STRING, 0, k);
        for (INDEX c = 0; c < k; ++c) {
            std::string text = stored->columnComment(t->getColumnName(c));
            comments->appendString(&text, 1);
        }
        // The static_cast relies on Util::createTable having produced a BasicTable.
        static_cast<BasicTable*>(colDefs.get())->setColumn(-1, "comment", comments);
    }
    d->set(new String("colDefs"), colDefs);
    return d;
}

// constantDesc(x): a dictionary describing a value: its form, type, size,
// rows, columns and (for decimals) scale.
ConstantSP constantDescBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    DictionarySP d = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr, true);
    d->set(new String("form"), new String(Util::getDataFormString(x->getForm())));
    d->set(new String("type"), new String(Util::getDataTypeString(x->getType())));
    d->set(new String("typeInt"), new Int(x->getType()));
    d->set(new String("size"), new Int(x->size()));
    // Scalars are reported as 1 by 1 without asking the value for its rows and columns.
    d->set(new String("rows"), new Int(x->isScalar() ? 1 : x->rows()));
    d->set(new String("columns"), new Int(x->isScalar() ? 1 : x->columns()));
    // The second test looks at the element type, so an array vector of decimals gets a "scale"
    // entry as well. For other values the key is absent.
    if (x->getCategory() == DENARY || Util::getCategory(arrayElementType(x->getType())) == DENARY) {
        d->set(new String("scale"), new Int(x->getExtraParamForType()));
    }
    // The cast to Vector is valid only for these forms, so "hasNull" is missing from the
    // description of scalars, tables and dictionaries.
    if ((x->isVector() || x->isMatrix()) && !x->isTable()) {
        d->set(new String("hasNull"), new Bool(static_cast<Vector*>(x.get())->hasNull() ? 1 : 0));
    }
    d->set(new String("readOnly"), new Bool(x->isReadOnly() ? 1 : 0));
    return d;
}

}  // namespace

namespace {
// Registration happens as a side effect of initialising this constant. The two numbers are the
// least and most arguments accepted: bodies index args up to the minimum without checking, and
// must test args.size() for optional ones, as countArg does for array.
const bool registeredContainersMake = registerBuiltins({
        {"array", &arrayBody, 1, 4},                                     // as numpy `full(size, default, dtype)` with a capacity
        {"bigarray", &bigarrayBody, 1, 4},                               // as array: one storage serves both
        {"arrayVector", &arrayVectorBody, 2, 2},                         // as pyarrow `ListArray.from_arrays(offsets, values)`
        {"fixedLengthArrayVector", &fixedLengthArrayVectorBody, 1, 1024},  // as numpy `column_stack`
        {"pair", &pairBody, 2, 2},                                       // two scalars as a pair a:b
        {"point", &pointBody, 2, 2},                                     // a POINT(x, y)
        {"decimal32", &decimalBody<DT_DECIMAL32>, 2, 2},                 // as Python `Decimal(x).quantize(10**-scale)`
        {"decimal64", &decimalBody<DT_DECIMAL64>, 2, 2},                 // as Python `Decimal(x).quantize(10**-scale)`
        {"decimal128", &decimalBody<DT_DECIMAL128>, 2, 2},               // as Python `Decimal(x).quantize(10**-scale)`
        {"decimalMultiply", &decimalMultiplyBody, 3, 3},                 // as Python `(a * b).quantize(10**-scale, ROUND_HALF_UP)`
        {"addColumn", &addColumnBody, 3, 3},                             // as SQL ALTER TABLE ADD COLUMN
        {"schema", &schemaBody, 1, 1},                                   // as pandas `DataFrame.dtypes`
        {"constantDesc", &constantDescBody, 1, 1},                       // form, type and size of a value
});
}  // namespace

}  // namespace lib
}  // namespace krv
