// The marshal writer: values to bytes (format in krv/marshal.h).
#include <cstdint>
#include <cstring>
#include <vector>

#include "krv/array_vector.h"
#include "krv/dictionary.h"
#include "krv/interrupt.h"
#include "krv/scalar.h"
#include "krv/set.h"
#include "krv/symbol_base.h"
#include "krv/table.h"
#include "krv/vector.h"
#include "storage/marshal_internal.h"

namespace krv {
namespace marshalimpl {

// A value (or one nested in it).
IO_ERR writePart(DataOutputStream& out, const Constant& value, int depth);

namespace {

// Evaluates the expression once and makes the enclosing function return anything but OK. The
// do/while makes it a single statement, so it can be the body of an unbraced if or for, as below.
// An early return does not take back bytes already handed to the stream.
#define KRV_CHECK_IO(expr)              \
    do {                                \
        IO_ERR e_ = (expr);             \
        if (e_ != OK) return e_;        \
    } while (0)

// A read-only window of raw units of the vector's storage.
const void* unitWindow(const Vector& v, DATA_TYPE type, INDEX start, int len, void* buf) {
    // Callers must read through the returned pointer and not assume the units were copied into
    // buf. buf needs room for len units of the type's width. Null means that no accessor fits the
    // type, and the caller turns it into an error.
    const DATA_CATEGORY category = typeCategory(type);
    if (category == BINARY || category == DENARY)
        return v.getBinaryConst(start, len, typeWidth(type), static_cast<unsigned char*>(buf));
    // The tag carries the C++ type of a unit. Because the branches are if constexpr, each
    // instantiation keeps just the accessor for its own T; a T not listed gives null.
    return visitRawType(type, [&](auto tag) -> const void* {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_same<T, char>::value) return v.getCharConst(start, len, static_cast<char*>(buf));
        else if constexpr (std::is_same<T, short>::value) return v.getShortConst(start, len, static_cast<short*>(buf));
        else if constexpr (std::is_same<T, int>::value) return v.getIntConst(start, len, static_cast<int*>(buf));
        else if constexpr (std::is_same<T, long long>::value)
            return v.getLongConst(start, len, static_cast<long long*>(buf));
        else if constexpr (std::is_same<T, float>::value) return v.getFloatConst(start, len, static_cast<float*>(buf));
        else if constexpr (std::is_same<T, double>::value)
            return v.getDoubleConst(start, len, static_cast<double*>(buf));
        else return nullptr;
    });
}

// Writes bare units with no count or scale before them; those are up to the caller, since a reader
// needs them to know how many bytes follow.
IO_ERR writeRawUnits(DataOutputStream& out, const Vector& v, DATA_TYPE type, INDEX start, INDEX n) {
    const int width = typeWidth(type);
    // One write straight from storage, possible only when the whole vector is wanted, lies in one
    // array and is stored as the requested type. An array's value vector of 10 units of which 8
    // are in use fails the size test and goes through the runs below.
    if (start == 0 && n == v.size() && v.getDataArray() && v.getType() == type)
        return out.write(static_cast<const char*>(v.getDataArray()), static_cast<size_t>(n) * width);
    // Sized for the longest run that will occur, so a short vector does not pay for a full RUN.
    std::vector<char> scratch(static_cast<size_t>(std::min<INDEX>(n, RUN)) * width + 16);
    for (INDEX done = 0; done < n;) {
        int len = static_cast<int>(std::min<INDEX>(n - done, RUN));
        const void* p = unitWindow(v, type, start + done, len, scratch.data());
        if (!p) return INVALIDDATA;
        KRV_CHECK_IO(out.write(static_cast<const char*>(p), static_cast<size_t>(len) * width));
        done += len;
    }
    return OK;
}

// Writes each text as a 32-bit length and its bytes. The number of texts is not written here: the
// vector's header already holds the row count.
IO_ERR writeTexts(DataOutputStream& out, const Vector& v, INDEX n) {
    std::vector<std::string_view> texts(std::min<INDEX>(n, RUN));
    for (INDEX done = 0; done < n;) {
        int len = static_cast<int>(std::min<INDEX>(n - done, RUN));
        if (!v.getStringView(done, len, texts.data())) return INVALIDDATA;
        done += len;
        // The run's lengths and bytes in one piece of the buffer when it fits.
        size_t total = 0;
        // Sizes the run before any of it is written, and refuses a text whose length would not fit
        // the 32-bit field. For "ab", "" and "xyz" the total is 6 + 4 + 7 = 17 bytes.
        for (int i = 0; i < len; ++i) {
            if (texts[i].size() > UINT32_MAX) return TOO_LARGE_DATA;
            total += 4 + texts[i].size();
        }
        char* p = nullptr;
        // claim can return OK and still leave p null; the run is then written text by text. When p
        // is set, the loop below has to fill exactly the total claimed.
        KRV_CHECK_IO(out.claim(total, p));
        if (p) {
            for (int i = 0; i < len; ++i) {
                const uint32_t size = static_cast<uint32_t>(texts[i].size());
                std::memcpy(p, &size, 4);
                // An empty view may have a null data pointer, which memcpy must not be given even
                // for zero bytes.
                if (size > 0) std::memcpy(p + 4, texts[i].data(), size);
                p += 4 + size;
            }
            continue;
        }
        for (int i = 0; i < len; ++i) KRV_CHECK_IO(out.writeText(texts[i].data(), texts[i].size()));
    }
    return OK;
}

// Works in two passes: the first collects the symbols that occur, the second writes the elements
// as numbers into that smaller table. With a base of 10 symbols, positions 7, 3, 7, -1 give the
// count 2, the texts of 7 and 3, then 0, 1, 0, NULL_INT.
IO_ERR writeSymbols(DataOutputStream& out, const Vector& v, INDEX n) {
    SymbolBaseSP base = v.getSymbolBase();
    const int baseSize = base ? base->size() : 0;
    // The symbols used, numbered in order of first use.
    std::vector<int> local(baseSize, -1);
    // The inverse of local: used[local[p]] == p for every symbol met so far, and -1 in local marks
    // one not met yet.
    std::vector<int> used;
    std::vector<int> scratch(std::min<INDEX>(n, RUN));
    for (INDEX done = 0; done < n;) {
        int len = static_cast<int>(std::min<INDEX>(n - done, RUN));
        const int* pos = v.getIntConst(done, len, scratch.data());
        for (int i = 0; i < len; ++i) {
            int p = pos[i];
            // Positions outside the base get no number; the second pass writes them as NULL_INT.
            if (p < 0 || p >= baseSize || local[p] >= 0) continue;
            local[p] = static_cast<int>(used.size());
            used.push_back(p);
        }
        done += len;
    }
    KRV_CHECK_IO(out.writeInt(static_cast<int>(used.size())));
    // base is dereferenced only if some position fell inside it, so a vector without a symbol base
    // writes a count of 0 and never gets here.
    for (int p : used) KRV_CHECK_IO(out.writeText(base->getSymbol(p)));
    std::vector<int> mapped(scratch.size());
    for (INDEX done = 0; done < n;) {
        int len = static_cast<int>(std::min<INDEX>(n - done, RUN));
        const int* pos = v.getIntConst(done, len, scratch.data());
        // Relies on the first pass having seen the same positions: every one inside the base has a
        // number by now, so -1 is never taken from local.
        for (int i = 0; i < len; ++i) mapped[i] = pos[i] >= 0 && pos[i] < baseSize ? local[pos[i]] : NULL_INT;
        KRV_CHECK_IO(out.write(reinterpret_cast<const char*>(mapped.data()), static_cast<size_t>(len) * 4));
        done += len;
    }
    return OK;
}

// The elements block of a vector of `type` (its own type, or an array's base).
IO_ERR writeBlock(DataOutputStream& out, const Vector& v, DATA_TYPE type, INDEX n, int depth) {
    // An array vector is written as its index, one int per row, then its values end to end. The
    // index holds where each row ends: rows [1, 2] and [3] give 2, 3 and then 1, 2, 3.
    if (isArrayType(type)) {
        auto* av = dynamic_cast<const FastArrayVector*>(&v);
        if (!av) return INVALIDDATA;
        DATA_TYPE base = arrayElementType(type);
        if (isDecimalType(base)) KRV_CHECK_IO(out.writeInt(av->getExtraParamForType()));
        VectorSP index = av->getIndexVector();
        VectorSP values = av->getValueVector();
        if (index->size() != n) return INVALIDDATA;
        KRV_CHECK_IO(writeRawUnits(out, *index, DT_INT, 0, n));
        // The last row's end is the number of values in use. With no rows there is no last entry
        // to read, and the total is 0.
        INDEX total = n > 0 ? index->getInt(n - 1) : 0;
        if (!isRawUnitType(base) || total > values->size()) return INVALIDDATA;
        return writeRawUnits(out, *values, base, 0, total);
    }
    if (isRawUnitType(type)) {
        // The scale goes ahead of the units, where plainVectorBytes in the reader expects it.
        if (isDecimalType(type)) KRV_CHECK_IO(out.writeInt(v.getExtraParamForType()));
        return writeRawUnits(out, v, type, 0, n);
    }
    if (type == DT_SYMBOL) return writeSymbols(out, v, n);
    if (isTextType(type)) return writeTexts(out, v, n);
    // A VOID block is empty; the value's allowance of VOID elements must cover it.
    if (type == DT_VOID) return VoidScope::spend(n) ? OK : INVALIDDATA;
    if (isNestedElementType(type)) {
        // A tuple may hold one part many times over (x = [x, x]): its bytes
        // grow with every holding, not with its memory, so the walk checks
        // the run's interrupt at each element.
        const BlockChecks checks;
        for (INDEX i = 0; i < n; ++i) {
            checks.check();
            ConstantSP element = v.get(i);
            if (!element) return INVALIDDATA;
            // Each element is a complete value with its own header. Passing depth + 1 enforces the
            // nesting limit and keeps writeValue from opening a new VOID allowance.
            KRV_CHECK_IO(writeValue(out, *element, depth + 1));
        }
        return OK;
    }
    return INVALIDDATA;
}

// Writes only what follows the header, which writePart has already written. The switch takes the
// types that need more than one plain unit; the rest fall through to the code after it.
IO_ERR writeScalar(DataOutputStream& out, const Constant& s) {
    const DATA_TYPE type = s.getType();
    switch (type) {
        case DT_VOID:
            return out.writeUnit<unsigned char>(s.isDefault() ? VOID_DEFAULT
                                                : s.isNothing() ? VOID_NOTHING
                                                                : VOID_NULL);
        case DT_SYMBOL: case DT_STRING: case DT_BLOB: return out.writeText(s.getStringRef());
        case DT_DECIMAL32: {
            // The same scale is written and used to fetch the number, so the two agree in the
            // stream.
            int scale = s.getExtraParamForType();
            KRV_CHECK_IO(out.writeInt(scale));
            return out.writeInt(s.getDecimal32(scale));
        }
        case DT_DECIMAL64: {
            int scale = s.getExtraParamForType();
            KRV_CHECK_IO(out.writeInt(scale));
            return out.writeLong(s.getDecimal64(scale));
        }
        case DT_DECIMAL128: {
            int scale = s.getExtraParamForType();
            KRV_CHECK_IO(out.writeInt(scale));
            return out.writeUnit<int128>(s.getDecimal128(scale));
        }
        case DT_DURATION: {
            auto* d = dynamic_cast<const Duration*>(&s);
            if (!d) return INVALIDDATA;
            KRV_CHECK_IO(out.writeInt(d->getUnit()));
            return out.writeInt(d->getCount());
        }
        case DT_POINT: {
            auto* p = dynamic_cast<const Point*>(&s);
            if (!p) return INVALIDDATA;
            KRV_CHECK_IO(out.writeDouble(p->getX()));
            return out.writeDouble(p->getY());
        }
        default: break;
    }
    if (typeCategory(type) == BINARY) return out.writeUnit<int128>(s.getInt128());
    return visitRawType(type, [&](auto tag) -> IO_ERR {
        using T = typename decltype(tag)::type;
        // BOOL shares the char unit but has its own getter.
        if constexpr (std::is_same<T, char>::value) return out.writeChar(type == DT_BOOL ? s.getBool() : s.getChar());
        else if constexpr (std::is_same<T, short>::value) return out.writeShort(s.getShort());
        else if constexpr (std::is_same<T, int>::value) return out.writeInt(s.getInt());
        else if constexpr (std::is_same<T, long long>::value) return out.writeLong(s.getLong());
        else if constexpr (std::is_same<T, float>::value) return out.writeFloat(s.getFloat());
        else if constexpr (std::is_same<T, double>::value) return out.writeDouble(s.getDouble());
        else return INVALIDDATA;
    });
}

}  // namespace

IO_ERR writeValue(DataOutputStream& out, const Constant& value, int depth) {
    if (depth == 0) {
        // Lives until the whole value is written, so VOID elements at any depth are spent from one
        // allowance. A call that starts at a depth above 0 opens none.
        VoidScope whole;
        return writePart(out, value, depth);
    }
    return writePart(out, value, depth);
}

IO_ERR writePart(DataOutputStream& out, const Constant& value, int depth) {
    // The value at the top is the first level.
    if (depth >= marshal::MAX_DEPTH) return TOO_DEEP;
    const DATA_FORM form = value.getForm();
    const DATA_TYPE type = value.getType();
    // The header keeps the type in its low eight bits and the form in the eight above, so a larger
    // type would spill into the form.
    if (type < 0 || type > 255) return INVALIDDATA;
    switch (form) {
        case DF_SCALAR:
            KRV_CHECK_IO(out.writeShort(makeHeader(form, type)));
            return writeScalar(out, value);
        case DF_VECTOR:
        case DF_PAIR:
        case DF_MATRIX: {
            auto* v = dynamic_cast<const Vector*>(&value);
            if (!v) return INVALIDDATA;
            INDEX rows = form == DF_MATRIX ? v->rows() : v->size();
            INDEX cols = form == DF_MATRIX ? v->columns() : 1;
            // Rows and columns are all a reader has to size the block, so they must account for
            // every element. The product is taken in long long so that it cannot overflow a
            // narrower INDEX.
            if (static_cast<long long>(rows) * cols != v->size()) return INVALIDDATA;
            KRV_CHECK_IO(out.writeShort(makeHeader(form, type)));
            KRV_CHECK_IO(out.writeInt(rows));
            KRV_CHECK_IO(out.writeInt(cols));
            return writeBlock(out, *v, type, v->size(), depth);
        }
        case DF_SET: {
            // A set is its header followed by its members as one nested value, which carries its
            // own count.
            ConstantSP members = value.keys();
            if (!members) return INVALIDDATA;
            KRV_CHECK_IO(out.writeShort(makeHeader(form, type)));
            return writeValue(out, *members, depth + 1);
        }
        case DF_DICTIONARY: {
            auto* d = dynamic_cast<const Dictionary*>(&value);
            if (!d) return INVALIDDATA;
            // Both parts are fetched before the header is written, so a missing one fails without
            // leaving a partial dictionary behind.
            ConstantSP keys = d->keys();
            ConstantSP values = d->values();
            if (!keys || !values) return INVALIDDATA;
            KRV_CHECK_IO(out.writeShort(makeHeader(form, type)));
            KRV_CHECK_IO(out.writeBool(d->isOrdered()));
            KRV_CHECK_IO(writeValue(out, *keys, depth + 1));
            return writeValue(out, *values, depth + 1);
        }
        case DF_TABLE: {
            auto* t = dynamic_cast<const Table*>(&value);
            if (!t) return INVALIDDATA;
            const INDEX cols = t->columns();
            KRV_CHECK_IO(out.writeShort(makeHeader(form, DT_VOID)));
            KRV_CHECK_IO(out.writeBool(t->hasName()));
            KRV_CHECK_IO(out.writeText(t->getName()));
            KRV_CHECK_IO(out.writeInt(t->rows()));
            KRV_CHECK_IO(out.writeInt(cols));
            // All the names come before the first column, so the columns' bytes lie one after
            // another.
            for (INDEX i = 0; i < cols; ++i) KRV_CHECK_IO(out.writeText(t->getColumnName(i)));
            // A column of another type backs the row count: the VOID columns
            // then cost nothing of the allowance.
            bool backed = false;
            for (INDEX i = 0; i < cols && !backed; ++i) backed = t->getColumnType(i) != DT_VOID;
            for (INDEX i = 0; i < cols; ++i) {
                ConstantSP column = t->getColumn(i);
                if (!column || column->getForm() != DF_VECTOR || column->size() != t->rows()) return INVALIDDATA;
                if (backed && column->getType() == DT_VOID) {
                    // Spells out the ten bytes of a VOID vector by hand: header, rows, one column
                    // and an empty block. Going through writeValue would spend the column's rows
                    // from the allowance. In a table with only VOID columns nothing is backed, and
                    // each column does spend them.
                    KRV_CHECK_IO(out.writeShort(makeHeader(DF_VECTOR, DT_VOID)));
                    KRV_CHECK_IO(out.writeInt(column->size()));
                    KRV_CHECK_IO(out.writeInt(1));
                    continue;
                }
                KRV_CHECK_IO(writeValue(out, *column, depth + 1));
            }
            return OK;
        }
        default: return INVALIDDATA;
    }
}

}  // namespace marshalimpl
}  // namespace krv
