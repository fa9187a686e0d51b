// Operators that build or copy values (copy, deepCopy, pair, matrix,
// arrayVector), table sharing, server information and the dynamic
// configuration; plus the argument and shape helpers every operator shares.
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "krv/array_vector.h"
#include "krv/dictionary.h"
#include "krv/expression.h"
#include "krv/interrupt.h"
#include "krv/mutex.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/table.h"
#include "krv/table_lock_writes.h"
#include "krv/version.h"
#include "ops/operator_kernels.h"
#include "runtime/file_access.h"

namespace krv {
namespace opimpl {

// ---- shared helpers -----------------------------------------------------------------------

const ConstantSP& argument(const std::vector<ConstantSP>& args, size_t i, const char* op) {
    // The bounds test comes first so that args[i] is never read past the end. The message counts
    // from one: a missing args[0] is reported as argument 1.
    if (i >= args.size() || !args[i])
        throw RuntimeException(std::string(op) + ": argument " + std::to_string(i + 1) + " is missing.");
    // A reference into the caller's vector, so it is good only while args keeps that element in
    // place.
    return args[i];
}

bool isNothingArgument(const std::vector<ConstantSP>& args, size_t i) {
    // The order matters: the index is checked before the pointer, and the pointer before
    // isNothing() is called through it.
    return i >= args.size() || !args[i] || args[i]->isNothing();
}

std::string typeText(const Constant& v) {
    std::string text = Util::getDataTypeString(v.getType());
    // The form is added for non-scalars only, so that an error can tell a vector from a scalar of
    // the same element type.
    if (!v.isScalar()) text += " " + Util::getDataFormString(v.getForm());
    return text;
}

void throwIncompatible(const char* op, const Constant& a, const Constant& b) {
    throw IncompatibleTypeException(std::string(op) + ": incompatible operand types " + typeText(a) + " and " +
                                    typeText(b) + ".");
}

void throwIncompatible(const char* op, const Constant& a) {
    throw IncompatibleTypeException(std::string(op) + ": an operand of type " + typeText(a) + " is not supported.");
}

Kind kindOf(DATA_TYPE type) {
    switch (typeCategory(type)) {
        // DT_VOID is the one type of this category with a kind of its own; the others fall to
        // K_OTHER.
        case NOTHING: return type == DT_VOID ? K_VOID : K_OTHER;
        case LOGICAL: return K_BOOL;
        case INTEGRAL: return K_INTEGRAL;
        case FLOATING: return K_FLOATING;
        case DENARY: return K_DECIMAL;
        case TEMPORAL: return K_TEMPORAL;
        case LITERAL: return K_LITERAL;
        case BINARY: return K_BINARY;
        default: return K_OTHER;
    }
}

int decimalWidthRank(DATA_TYPE type) {
    switch (type) {
        case DT_DECIMAL32: return 1;
        case DT_DECIMAL64: return 2;
        case DT_DECIMAL128: return 3;
        default: return 0;
    }
}

// The operand holds raw pointers into `value` and takes no share in it, so the caller's ConstantSP
// must outlive the operand and every Column built on it.
Operand operandOf(const char* op, const ConstantSP& value, bool handed) {
    if (!value) throw RuntimeException(std::string(op) + ": an argument is empty.");
    Operand o;
    o.value = value.get();
    o.type = value->getType();
    o.scale = value->getExtraParamForType();
    if (value->isScalar()) {
        // A scalar keeps the defaults of no vec and size 1; a null vec is how shapeOf() and Column
        // recognise it.
        o.mayHaveNull = value->isNull();
        return o;
    }
    // The cast result is the test: any non-scalar that is not a Vector leaves vec null and is
    // refused on the next line, together with array types and ANY.
    const Vector* vec = value->isArray() ? dynamic_cast<const Vector*>(value.get()) : nullptr;
    if (!vec || isArrayType(o.type) || o.type == DT_ANY) throwIncompatible(op, *value);
    o.vec = vec;
    o.size = vec->size();
    // The kernels skip their null checks when no operand may have nulls, so this must be true
    // whenever a null is possible. A DT_VOID vector counts as having nulls whatever its flag says.
    o.mayHaveNull = o.type == DT_VOID || vec->getNullFlag();
    // Only a handed-over, writable value of plain vector form may be overwritten. Output still
    // compares type, scale and size before it writes the result into this storage.
    if (handed && value->getForm() == DF_VECTOR && !value->isReadOnly()) o.reusable = const_cast<Vector*>(vec);
    return o;
}

Shape shapeOf(const Operand& a) {
    Shape s;
    // The defaults of Shape already describe a scalar: one element, one column.
    if (!a.vec) return s;
    s.scalar = false;
    s.size = a.size;
    s.form = a.vec->getForm();
    s.columns = a.vec->columns();
    return s;
}

Shape shapeOf(const char* op, const Operand& a, const Operand& b) {
    // With two scalars this passes on b's scalar shape, so past the next line both operands are
    // known to be non-scalars.
    if (!a.vec) return shapeOf(b);
    if (!b.vec) return shapeOf(a);
    if (a.size != b.size)
        throw RuntimeException(std::string(op) + ": the operands have different sizes (" + std::to_string(a.size) +
                               " and " + std::to_string(b.size) + ").");
    Shape sa = shapeOf(a), sb = shapeOf(b);
    // Equal sizes are not enough for matrices: 6 elements in 2 columns and 6 elements in 3 columns
    // pass the size test but do not line up.
    if (sa.form == DF_MATRIX && sb.form == DF_MATRIX && sa.columns != sb.columns)
        throw RuntimeException(std::string(op) + ": the matrices have different shapes.");
    // A matrix gives its form and columns to the result when the other operand is a vector or pair
    // of the same total size.
    if (sa.form == DF_MATRIX) return sa;
    if (sb.form == DF_MATRIX) return sb;
    // Two pairs stay a pair, but a pair with a two-element vector gives a vector.
    if (sa.form != sb.form) sa.form = DF_VECTOR;
    return sa;
}

void applyForm(Vector& v, const Shape& shape) {
    if (shape.form == DF_MATRIX) {
        // Rows follow from size and columns: 12 elements in 3 columns make 4 rows. With no columns
        // the rows are 0, which avoids a division by zero.
        v.reshape(shape.columns, shape.columns > 0 ? shape.size / shape.columns : 0);
    } else if (shape.form == DF_PAIR) {
        v.setForm(DF_PAIR);
    }
}

}  // namespace opimpl

using namespace opimpl;

namespace {

// A copy that shares no element object with `value`.
ConstantSP deepCopyOf(const ConstantSP& value) {
    // Each nested value a step of the walk, which stops with its run: a
    // tuple holding a part many times over is copied each time.
    checkInterrupt();
    // Tuples, dictionaries and tables are rebuilt piece by piece, calling this function again for
    // each part; any other value ends the recursion at the getValue() call at the bottom.
    if (value->isTuple()) {
        const INDEX n = value->size();
        VectorSP out = Util::createVector(DT_ANY, 0, n);
        for (INDEX i = 0; i < n; ++i) {
            // An empty element pointer is appended as it is, since the recursive call dereferences
            // its argument.
            ConstantSP element = value->get(i);
            if (!out->append(element ? deepCopyOf(element) : element))
                throw RuntimeException("deepCopy: cannot copy an element of an ANY vector.");
        }
        return out;
    }
    if (value->isDictionary()) {
        const auto& dict = static_cast<const Dictionary&>(*value);
        // The new dictionary repeats the key type, value type, ordering and both scales, so that
        // the copied entries fit it as they fitted the source.
        DictionarySP out(new Dictionary(dict.getKeyType(), dict.getType(), dict.isOrdered(), dict.getKeyScale(),
                                        dict.getExtraParamForType()));
        ConstantSP keys = dict.keys();
        const INDEX n = keys->size();
        for (INDEX i = 0; i < n; ++i) {
            ConstantSP key = keys->get(i);
            // Only the values are copied deeply; the key goes in as keys() gave it.
            if (!out->set(key, deepCopyOf(dict.get(key))))
                throw RuntimeException("deepCopy: cannot copy a dictionary value.");
        }
        return out;
    }
    if (value->isTable()) {
        const auto& table = static_cast<const Table&>(*value);
        // A table others may write at the same time is read whole first (its
        // copy is taken under its lock), so that every column has the same rows.
        const ConstantSP whole = table.getLock() != nullptr ? value->getValue() : value;
        // `rows` supplies the columns and names, all from one state of the table, while `table`
        // stays the source of the kind and the table name.
        const auto& rows = static_cast<const Table&>(*whole);
        const INDEX n = rows.columns();
        std::vector<ConstantSP> columns(n);
        std::vector<std::string> names(n);
        for (INDEX c = 0; c < n; ++c) {
            columns[c] = deepCopyOf(rows.getColumn(c));
            names[c] = rows.getColumnName(c);
        }
        TableSP out(new BasicTable(columns, names));
        // A keyed table's copy keeps its keys and time column.
        if (TableSP kept = table.copyOfKind(out)) out = kept;
        // The name is set last because copyOfKind() may have replaced `out`; a name given earlier
        // would be on the table that was dropped.
        if (table.hasName()) out->setName(table.getName());
        return out;
    }
    return value->getValue();
}

// A copy of `value` whose elements are those of `value`; a table's copy is
// of its kind (copyOfKind).
ConstantSP shallowCopyOf(const ConstantSP& value) {
    ConstantSP out = value->getValue();
    // Values other than tables are finished here, as is an empty result, which must not be
    // dereferenced below.
    if (!value->isTable() || !out || !out->isTable()) return out;
    const auto& table = static_cast<const Table&>(*value);
    TableSP kept = table.copyOfKind(out.staticCast<Table>());
    // When copyOfKind() has nothing to give, the result of getValue() is returned as it came.
    if (!kept) return out;
    if (table.hasName()) kept->setName(table.getName());
    return kept;
}

// Process-wide registries. Function-local statics, so they are ready whenever
// the first call comes (also during another library's static initialisation).
struct SharedTables {
    // Guards both maps, which have to change together: a table has an entry in `makers` exactly
    // while at least one name in `tables` holds it.
    Mutex mutex;
    // Several names may hold the same table. The pointers here keep a shared table alive, and so
    // keep the raw pointers that `makers` uses as keys valid.
    std::unordered_map<std::string, TableSP> tables;
    // Who shared each table first, while a name holds it (a node's users
    // change the columns only of tables they shared).
    std::unordered_map<const Table*, std::string> makers;
};
SharedTables& sharedTables() {
    static SharedTables* registry = new SharedTables();  // never destroyed: tables may outlive exit order
    return *registry;
}

// Settings by name; the mutex must be held for every access to `values`. An absent entry means the
// setting is not set.
struct DynamicConfig {
    Mutex mutex;
    std::unordered_map<std::string, ConstantSP> values;
};
DynamicConfig& dynamicConfig() {
    // Never destroyed, like the table registry, so a call during exit still finds it.
    static DynamicConfig* config = new DynamicConfig();
    return *config;
}

// The build date as "yyyy.MM.dd".
std::string buildDate() {
    static const char* const MONTH_NAMES[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The compiler puts in the day it compiled this source file, so an incremental build that
    // skips the file keeps the earlier day.
    const char* date = __DATE__;  // "Mmm dd yyyy"
    int month = 1;
    for (int m = 0; m < 12; ++m)
        if (std::strncmp(date, MONTH_NAMES[m], 3) == 0) month = m + 1;
    // A one-digit day is padded with a space, which atoi skips. "Mar  5 2030" gives month 3, day 5
    // and the year from offset 7, printed as "2030.03.05".
    int day = std::atoi(date + 4);
    char text[32];
    std::snprintf(text, sizeof(text), "%.4s.%02d.%02d", date + 7, month, day);
    return text;
}

// The common type two scalars of a pair meet in; DT_VOID when there is none.
DATA_TYPE commonPairType(const Constant& a, const Constant& b, int& scale) {
    Kind ka = kindOf(a.getType()), kb = kindOf(b.getType());
    // Set before any return, because the caller passes an uninitialised variable.
    scale = 0;
    if (isNumericKind(ka) && isNumericKind(kb)) {
        if (ka == K_FLOATING || kb == K_FLOATING) return DT_DOUBLE;
        // Picks the type that comes later in the DATA_TYPE enumeration, so this rests on the
        // enumerators' order: reordering them would change the result.
        return std::max(a.getType(), b.getType());
    }
    if (ka == K_DECIMAL && kb == K_DECIMAL) {
        // Width and scale are chosen separately: a DECIMAL32 of scale 4 with a DECIMAL64 of scale
        // 2 meets in DECIMAL64 of scale 4, so neither loses decimal places.
        scale = std::max(a.getExtraParamForType(), b.getExtraParamForType());
        return decimalWidthRank(a.getType()) >= decimalWidthRank(b.getType()) ? a.getType() : b.getType();
    }
    // A decimal with a whole number keeps the decimal type, with a floating value gives DOUBLE (as in arithmetic).
    if (ka == K_DECIMAL || kb == K_DECIMAL) {
        const Constant& d = ka == K_DECIMAL ? a : b;
        const Kind other = ka == K_DECIMAL ? kb : ka;
        if (other == K_FLOATING) return DT_DOUBLE;
        if (other == K_INTEGRAL || other == K_BOOL) {
            scale = d.getExtraParamForType();
            return d.getType();
        }
    }
    // Reached by text, temporal and other types that differ; pair() turns it into an incompatible
    // type error.
    return DT_VOID;
}

}  // namespace

ConstantSP OperatorImp::copy(Heap*, std::vector<ConstantSP>& args) {
    return shallowCopyOf(argument(args, 0, "copy"));
}

ConstantSP OperatorImp::deepCopy(Heap*, std::vector<ConstantSP>& args) {
    return deepCopyOf(argument(args, 0, "deepCopy"));
}

ConstantSP OperatorImp::pair(Heap*, std::vector<ConstantSP>& args) {
    ConstantSP a = argument(args, 0, "pair");
    ConstantSP b = argument(args, 1, "pair");
    if (!a->isScalar() || !b->isScalar()) throw RuntimeException("pair: both values must be scalars.");
    // The extra parameter is compared too, so two decimals of one type but different scales also
    // go through the conversion below.
    if (a->getType() != b->getType() || a->getExtraParamForType() != b->getExtraParamForType()) {
        // An untyped value takes the other side's type and scale as a null of that type, without a
        // cast.
        if (a->getType() == DT_VOID) {
            a = Util::createNullConstant(b->getType(), b->getExtraParamForType());
        } else if (b->getType() == DT_VOID) {
            b = Util::createNullConstant(a->getType(), a->getExtraParamForType());
        } else {
            int scale;
            DATA_TYPE common = commonPairType(*a, *b, scale);
            if (common == DT_VOID) throwIncompatible("pair", *a, *b);
            // Both sides are cast, even one that already has the common type, since its scale may
            // still differ. castTo() throws when a value does not convert.
            a = castTo("pair", a, common, scale);
            b = castTo("pair", b, common, scale);
        }
        if (!a || !b) throw RuntimeException("pair: cannot make a pair of " + typeText(*args[0]) + ".");
    }
    VectorSP result = Util::createPair(a, b);
    if (!result) throw RuntimeException("pair: cannot make a pair of " + typeText(*a) + ".");
    return result;
}

ConstantSP OperatorImp::matrix(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& v = argument(args, 0, "matrix");
    if (v->isMatrix()) return v->getValue();
    VectorSP column;
    if (v->isScalar()) {
        column = Util::createVector(v->getType(), 0, 1, true, v->getExtraParamForType());
        // A failed append clears `column`, so that this case ends in the same error as an
        // unsupported value.
        if (!column || !column->append(v)) column = VectorSP();
    } else if ((v->isVector() || v->isPair()) && !isArrayType(v->getType())) {
        column = v->getValue().dynamicCast<Vector>();
        // The form is changed on the value getValue() returned, not on the argument itself.
        if (column && column->isPair()) column->setForm(DF_VECTOR);
    }
    // One column with as many rows as there are elements. Array vectors and unsupported forms
    // arrive here with `column` still empty and are refused.
    if (!column || !column->reshape(1, column->size()))
        throw RuntimeException("matrix: a " + typeText(*v) + " cannot become a matrix.");
    return column;
}

ConstantSP OperatorImp::arrayVector(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& index = argument(args, 0, "arrayVector");
    const ConstantSP& values = argument(args, 1, "arrayVector");
    // An untyped index passes this test as well, and is converted to INT below like any integer
    // type other than INT.
    Kind indexKind = kindOf(index->getType());
    if (!(index->isVector() || index->isPair()) || (indexKind != K_INTEGRAL && indexKind != K_VOID))
        throw RuntimeException("arrayVector: the index must be a vector of integers (the cumulative row ends).");
    if (!(values->isVector() || values->isPair()) || isArrayType(values->getType()))
        throw RuntimeException("arrayVector: the values must be a plain vector.");
    // Both are copied: the array vector holds its vectors, and must not share them with the caller.
    VectorSP ends = (index->getType() == DT_INT ? index->getValue() : castTo("arrayVector", index, DT_INT, 0))
                        .dynamicCast<Vector>();
    VectorSP flat = values->getValue().dynamicCast<Vector>();
    if (ends->isPair()) ends->setForm(DF_VECTOR);
    if (flat->isPair()) flat->setForm(DF_VECTOR);
    // Checked before the row ends are read as numbers, as a null would otherwise be taken for its
    // sentinel value.
    if (ends->hasNull()) throw RuntimeException("arrayVector: the index holds a null row end.");
    INDEX rows = ends->size();
    // An index without rows has a last end of 0, so it goes only with an empty vector of values.
    INDEX last = rows > 0 ? ends->getInt(rows - 1) : 0;
    // The ends are cumulative: the index 2, 3, 5 splits five values into rows of 2, 1 and 2, and
    // its last end equals the value count.
    if (last != flat->size())
        throw RuntimeException("arrayVector: the last row end (" + std::to_string(last) +
                               ") must equal the number of values (" + std::to_string(flat->size()) + ").");
    return ConstantSP(new FastArrayVector(ends, flat));
}

ConstantSP OperatorImp::share(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP& value = argument(args, 0, "share");
    if (!value->isTable()) throw RuntimeException("share: the first argument must be a table.");
    const ConstantSP& nameArg = argument(args, 1, "share");
    if (!nameArg->isScalar() || kindOf(nameArg->getType()) != K_LITERAL || nameArg->isNull())
        throw RuntimeException("share: the table name must be a non-empty STRING.");
    TableSP table = value.staticCast<Table>();
    const std::string name = nameArg->getString();
    // The sixth argument counts only as a non-null BOOL scalar; anything else, or its absence,
    // means not read-only rather than an error.
    bool readOnly = args.size() > 5 && args[5] && args[5]->isScalar() && !args[5]->isNull() &&
                    args[5]->getType() == DT_BOOL && args[5]->getBool() != 0;
    const std::string maker = files::makerOf(heap);
    {
        SharedTables& registry = sharedTables();
        LockGuard<Mutex> guard(&registry.mutex);
        auto it = registry.tables.find(name);
        // The same table under the same name is let through, which allows a later call to make it
        // read-only.
        if (it != registry.tables.end() && it->second != table)
            throw RuntimeException("share: the name '" + name + "' is already shared by another table.");
        // Sharing a shared table again renames it (or makes it read-only): its
        // maker's and admin's to do.
        auto made = registry.makers.find(table.get());
        if (made != registry.makers.end())
            files::makerOnlyTo(heap, "share", "the shared table " + table->getName(), made->second,
                               "share it again, under another name or read-only");
        // The table and the registry are changed only from here on, after the name and maker
        // checks have passed, so a refused call leaves both as they were.
        table->setName(name);
        table->setShared(true);
        // Sharing can switch read-only on but not off: a later call without the flag leaves it
        // set.
        if (readOnly) table->setReadOnly(true);
        registry.tables[name] = table;
        // emplace() does not replace an existing entry, so the first maker stays recorded when the
        // table is shared again.
        registry.makers.emplace(table.get(), maker);
    }
    // What it holds counts for the node from now on; read under its own
    // lock, outside the registry's (a reader of the table may look a shared
    // table up meanwhile).
    LockGuard<TableLock> rows(table->getLock());
    tableWriteUnchanged(rows.target());  // counted, not changed
    table->noteHeld();
    return value;
}

std::string OperatorImp::sharedTableMaker(const Table* table) {
    SharedTables& registry = sharedTables();
    LockGuard<Mutex> guard(&registry.mutex);
    auto it = registry.makers.find(table);
    // An empty string stands for a table that no name holds.
    return it == registry.makers.end() ? std::string() : it->second;
}

TableSP OperatorImp::getSharedTable(const std::string& name) {
    SharedTables& registry = sharedTables();
    LockGuard<Mutex> guard(&registry.mutex);
    auto it = registry.tables.find(name);
    // The caller gets its own reference, so the table stays alive even if the name is dropped
    // right afterwards.
    return it == registry.tables.end() ? TableSP() : it->second;
}

bool OperatorImp::undefShared(const std::string& name) {
    SharedTables& registry = sharedTables();
    LockGuard<Mutex> guard(&registry.mutex);
    auto it = registry.tables.find(name);
    if (it == registry.tables.end()) return false;
    // Taken before the erase, which may drop the registry's last reference; the table is still
    // needed below.
    TableSP table = it->second;
    registry.tables.erase(it);
    // The table stays shared while another name still holds it.
    bool held = false;
    // With a table shared as "a" and "b", dropping "a" finds it again under "b" and leaves its
    // shared mark and maker alone.
    for (const auto& entry : registry.tables) held = held || entry.second == table;
    if (!held) {
        table->setShared(false);
        // The key is a bare address. Left behind, the entry could give this maker to a later table
        // allocated at the same place.
        registry.makers.erase(table.get());
    }
    return true;
}

std::vector<TableSP> OperatorImp::undefAllShared() {
    SharedTables& registry = sharedTables();
    LockGuard<Mutex> guard(&registry.mutex);
    std::vector<TableSP> tables;
    for (const auto& entry : registry.tables) {
        entry.second->setShared(false);
        // A table held by two names is returned twice. These references also keep the tables alive
        // while the maps are cleared under the lock.
        tables.push_back(entry.second);
    }
    registry.tables.clear();
    registry.makers.clear();
    return tables;
}

ConstantSP OperatorImp::version(Heap*, std::vector<ConstantSP>&) {
    // Never destroyed, so the text is still there for calls made while statics are destroyed at exit.
    static const std::string* text =
        new std::string(std::string(engineVersion()) + " " + buildDate() + " LINUX x86_64");
    return ConstantSP(new String(*text));
}

ConstantSP OperatorImp::setDynamicConfig(Heap* heap, std::vector<ConstantSP>& args) {
    // Called before the arguments are looked at, so a refusal there comes ahead of any error about
    // the name.
    files::nodeSetting(heap, "setDynamicConfig");
    const ConstantSP* name = args.empty() ? nullptr : &args[0];
    if (!name || !*name || !(*name)->isScalar() || kindOf((*name)->getType()) != K_LITERAL || (*name)->isNull())
        throw RuntimeException("setDynamicConfig: the configuration name must be a non-empty STRING.");
    // The value is taken through getValue() before the lock is held. A missing second argument
    // leaves it empty, which removes the setting below.
    ConstantSP value = args.size() > 1 && args[1] ? args[1]->getValue() : ConstantSP();
    DynamicConfig& config = dynamicConfig();
    LockGuard<Mutex> guard(&config.mutex);
    if (value) config.values[(*name)->getString()] = value;
    else config.values.erase((*name)->getString());
    return Expression::void_;
}

ConstantSP OperatorImp::getDynamicConfig(const std::string& name) {
    DynamicConfig& config = dynamicConfig();
    LockGuard<Mutex> guard(&config.mutex);
    auto it = config.values.find(name);
    // An empty pointer means not set. Otherwise the stored object itself is returned and shared
    // with the registry, so callers must not modify it.
    return it == config.values.end() ? ConstantSP() : it->second;
}

}  // namespace krv
