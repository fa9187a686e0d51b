// The marshal reader: bytes to values (format in krv/marshal.h). Counts read
// from the stream are never trusted for allocation: vectors grow run by run
// as their bytes arrive.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "krv/array_vector.h"
#include "krv/decimal.h"
#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/interrupt.h"
#include "krv/scalar.h"
#include "krv/set.h"
#include "krv/symbol_base.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "storage/marshal_internal.h"
#include "vector/any_vector.h"
#include "vector/string_vector.h"

namespace krv {
namespace marshalimpl {

// A value (or one nested in it) whose header was read.
IO_ERR readPart(DataInputStream& in, short header, ConstantSP& value, int depth);

namespace {

#define KRV_CHECK_IO(expr)              \
    do {                                \
        IO_ERR e_ = (expr);             \
        if (e_ != OK) return e_;        \
    } while (0)

bool appendUnits(Vector& v, DATA_TYPE type, const char* p, int n) {
    const DATA_CATEGORY category = typeCategory(type);
    if (category == BINARY || category == DENARY)
        return v.appendBinary(reinterpret_cast<const unsigned char*>(p), n, typeWidth(type));
    return visitRawType(type, [&](auto tag) -> bool {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_same<T, char>::value) return v.appendChar(p, n);
        else if constexpr (std::is_same<T, short>::value) return v.appendShort(reinterpret_cast<const short*>(p), n);
        else if constexpr (std::is_same<T, int>::value) return v.appendInt(reinterpret_cast<const int*>(p), n);
        else if constexpr (std::is_same<T, long long>::value)
            return v.appendLong(reinterpret_cast<const long long*>(p), n);
        else if constexpr (std::is_same<T, float>::value) return v.appendFloat(reinterpret_cast<const float*>(p), n);
        else if constexpr (std::is_same<T, double>::value)
            return v.appendDouble(reinterpret_cast<const double*>(p), n);
        else return false;
    });
}

// Room for `extra` more elements, growing geometrically so runs appended one
// after another cost amortised O(1) each (never beyond twice what arrived).
void growFor(Vector& v, INDEX extra) {
    long long need = static_cast<long long>(v.size()) + extra;
    if (need <= v.capacity()) return;
    v.reserve(static_cast<INDEX>(std::min<long long>(std::max<long long>(need, 2LL * v.capacity()), INT_MAX)));
}

IO_ERR readCount(DataInputStream& in, INDEX& n) {
    KRV_CHECK_IO(in.readInt(n));
    return n < 0 ? INVALIDDATA : OK;
}

IO_ERR readScale(DataInputStream& in, DATA_TYPE type, int& scale) {
    KRV_CHECK_IO(in.readInt(scale));
    return scale >= 0 && scale <= decimal_util::maxScale(type) ? OK : INVALIDDATA;
}

VectorSP newVector(DATA_TYPE type, INDEX capacity, int scale) {
    return Util::createVector(type, 0, std::min<INDEX>(capacity, RUN), true, scale);
}

// n raw units of `type` appended to v.
IO_ERR readRawUnits(DataInputStream& in, Vector& v, DATA_TYPE type, INDEX n) {
    const int width = typeWidth(type);
    if (in.isMemoryStream()) {
        const char* p = in.take(static_cast<size_t>(n) * width);
        if (!p) return END_OF_STREAM;
        if (n > 0 && v.size() == 0) v.reserve(n);
        if (reinterpret_cast<uintptr_t>(p) % width == 0) return n == 0 || appendUnits(v, type, p, n) ? OK : INVALIDDATA;
        // Units of the stream need not sit at their alignment: move them
        // through an aligned buffer a run at a time.
        std::vector<int128> aligned((static_cast<size_t>(std::min<INDEX>(n, RUN)) * width + 15) / 16);
        for (INDEX done = 0; done < n;) {
            int len = static_cast<int>(std::min<INDEX>(n - done, RUN));
            std::memcpy(aligned.data(), p + static_cast<size_t>(done) * width, static_cast<size_t>(len) * width);
            if (!appendUnits(v, type, reinterpret_cast<const char*>(aligned.data()), len)) return INVALIDDATA;
            done += len;
        }
        return OK;
    }
    std::vector<char> scratch(static_cast<size_t>(std::min<INDEX>(n, RUN)) * width);
    for (INDEX done = 0; done < n;) {
        int len = static_cast<int>(std::min<INDEX>(n - done, RUN));
        KRV_CHECK_IO(in.readBytes(scratch.data(), static_cast<size_t>(len) * width));
        growFor(v, len);
        if (!appendUnits(v, type, scratch.data(), len)) return INVALIDDATA;
        done += len;
    }
    return OK;
}

IO_ERR readTexts(DataInputStream& in, Vector& v, INDEX n) {
    // Every text takes at least its 4-byte length, so when that many bytes
    // are known to be there, room for all n is no more than they warrant.
    if (n > RUN && in.knownRemaining() / 4 >= static_cast<size_t>(n)) v.reserve(n);
    if (in.isMemoryStream()) {
        // Bytes in place: the vector copies each run of texts into its arena.
        // After the first run, room for the rest as the texts so far
        // suggest (never beyond the bytes still there).
        auto* texts = dynamic_cast<vecimpl::StringVector*>(&v);
        if (!texts) return INVALIDDATA;
        size_t taken = 0;
        for (INDEX done = 0; done < n;) {
            int len = static_cast<int>(std::min<INDEX>(n - done, RUN));
            size_t used = 0;
            if (!texts->appendLengthPrefixed(in.take(0), in.knownRemaining(), len, used)) return END_OF_STREAM;
            in.take(used);
            taken += used;
            done += len;
            if (done == len && done < n) {
                const size_t rest = static_cast<size_t>(n - done);
                const size_t guess = static_cast<size_t>(static_cast<double>(taken) / done * rest * 1.05);
                texts->reserveTexts(std::min(guess, in.knownRemaining()), rest);
            }
        }
        return OK;
    }
    std::vector<std::string> owned;
    std::vector<std::string_view> views;
    for (INDEX done = 0; done < n;) {
        int len = static_cast<int>(std::min<INDEX>(n - done, RUN));
        views.clear();
        owned.resize(len);
        for (int i = 0; i < len; ++i) {
            KRV_CHECK_IO(in.readText(owned[i]));
            views.emplace_back(owned[i]);
        }
        growFor(v, len);
        if (!v.appendString(views.data(), len)) return INVALIDDATA;
        done += len;
    }
    return OK;
}

IO_ERR readSymbols(DataInputStream& in, Vector& v, INDEX n) {
    INDEX count = 0;
    KRV_CHECK_IO(readCount(in, count));
    std::vector<std::string> texts;
    for (INDEX i = 0; i < count; ++i) {
        texts.emplace_back();
        KRV_CHECK_IO(in.readText(texts.back()));
    }
    std::vector<std::string_view> views(texts.begin(), texts.end());
    std::vector<int> positions(count);
    SymbolBaseSP base = v.getSymbolBase();
    if (!base) return INVALIDDATA;
    if (count > 0) base->insert(views.data(), count, positions.data());
    std::vector<int> run(std::min<INDEX>(n, RUN));
    for (INDEX done = 0; done < n;) {
        int len = static_cast<int>(std::min<INDEX>(n - done, RUN));
        KRV_CHECK_IO(in.readBytes(reinterpret_cast<char*>(run.data()), static_cast<size_t>(len) * 4));
        for (int i = 0; i < len; ++i) {
            int k = run[i];
            if (k == NULL_INT) continue;
            if (k < 0 || k >= count) return INVALIDDATA;
            run[i] = positions[k];
        }
        growFor(v, len);
        if (!v.appendInt(run.data(), len)) return INVALIDDATA;
        done += len;
    }
    return OK;
}

IO_ERR readArrayBlock(DataInputStream& in, DATA_TYPE type, INDEX n, VectorSP& out) {
    DATA_TYPE base = arrayElementType(type);
    if (!isRawUnitType(base)) return INVALIDDATA;
    int scale = 0;
    if (isDecimalType(base)) KRV_CHECK_IO(readScale(in, base, scale));
    VectorSP index = newVector(DT_INT, n, 0);
    KRV_CHECK_IO(readRawUnits(in, *index, DT_INT, n));
    // Row ends must not decrease.
    INDEX last = 0;
    const int* ends = static_cast<const int*>(index->getDataArray());
    for (INDEX i = 0; i < n; ++i) {
        if (ends[i] < last) return INVALIDDATA;
        last = ends[i];
    }
    VectorSP values = newVector(base, last, scale);
    if (!values) return INVALIDDATA;
    KRV_CHECK_IO(readRawUnits(in, *values, base, last));
    out = new FastArrayVector(index, values);
    return OK;
}

// The n elements of a tuple appended to v (an empty ANY vector). While they
// are all scalars of one fixed-width type (not decimal), they are read
// into a vector of that type, a few bytes each rather than an object each,
// which v then holds packed (vecimpl::AnyVector); at the first element of
// another kind, the ones read so far go into v as scalars and the rest
// follow one by one.
IO_ERR readTuple(DataInputStream& in, INDEX n, Vector& v, int depth) {
    VectorSP run;
    const auto unload = [&] {
        if (!run) return true;
        for (INDEX k = 0; k < run->size(); ++k)
            if (!v.append(run->get(k))) return false;
        run = nullptr;
        return true;
    };
    bool packing = v.size() == 0;
    // Its elements are a level below it, the packed scalars as well.
    if (n > 0 && depth + 1 >= marshal::MAX_DEPTH) return TOO_DEEP;
    for (INDEX i = 0; i < n; ++i) {
        short header = 0;
        KRV_CHECK_IO(in.readShort(header));
        const auto form = static_cast<DATA_FORM>((static_cast<unsigned short>(header) >> 8) & 0xff);
        const auto type = static_cast<DATA_TYPE>(static_cast<unsigned short>(header) & 0xff);
        if (packing && form == DF_SCALAR && isRawUnitType(type) && !isDecimalType(type) &&
            (!run || run->getType() == type)) {
            if (!run) run = newVector(type, n - i, 0);
            if (!run) return INVALIDDATA;
            int128 unit;
            KRV_CHECK_IO(in.readBytes(reinterpret_cast<char*>(&unit), static_cast<size_t>(typeWidth(type))));
            growFor(*run, 1);
            if (!appendUnits(*run, type, reinterpret_cast<const char*>(&unit), 1)) return INVALIDDATA;
            continue;
        }
        packing = false;
        if (!unload()) return INVALIDDATA;
        ConstantSP element;
        KRV_CHECK_IO(readValue(in, header, element, depth + 1));
        if (!v.append(element)) return INVALIDDATA;
    }
    auto* tuple = dynamic_cast<vecimpl::AnyVector*>(&v);
    if (run && run->size() == n && tuple) {
        tuple->pack(run);
        return OK;
    }
    return unload() ? OK : INVALIDDATA;
}

// The n elements of the block that follows appended to v (of `type`).
IO_ERR fillBlock(DataInputStream& in, DATA_TYPE type, INDEX n, Vector& v, int depth) {
    if (isRawUnitType(type)) return readRawUnits(in, v, type, n);
    if (type == DT_SYMBOL) return readSymbols(in, v, n);
    if (isTextType(type)) return readTexts(in, v, n);
    if (type == DT_ANY) return readTuple(in, n, v, depth);
    if (isNestedElementType(type)) {
        for (INDEX i = 0; i < n; ++i) {
            ConstantSP element;
            KRV_CHECK_IO(readNested(in, element, depth + 1));
            // Elements of DURATION, POINT and COMPLEX vectors are written as
            // scalars: a vector there (a VOID one declares any size in a few
            // bytes) would be appended element by element.
            if (type != DT_ANY && !element->isScalar()) return INVALIDDATA;
            if (!v.append(element)) return INVALIDDATA;
        }
        return OK;
    }
    return INVALIDDATA;
}

// A vector of `type` holding the n elements of the block that follows.
IO_ERR readBlock(DataInputStream& in, DATA_TYPE type, INDEX n, VectorSP& out, int depth) {
    if (isArrayType(type)) return readArrayBlock(in, type, n, out);
    int scale = 0;
    if (isDecimalType(type)) KRV_CHECK_IO(readScale(in, type, scale));
    if (type == DT_VOID) {
        // Nothing follows: a VOID vector stores no elements, only its size,
        // which the value's allowance of VOID elements must cover.
        if (!VoidScope::spend(n)) return INVALIDDATA;
        out = Util::createVector(DT_VOID, n, n);
        return out ? OK : INVALIDDATA;
    }
    VectorSP v = newVector(type, n, scale);
    if (!v) return INVALIDDATA;
    KRV_CHECK_IO(fillBlock(in, type, n, *v, depth));
    out = v;
    return OK;
}

IO_ERR readScalar(DataInputStream& in, DATA_TYPE type, ConstantSP& out) {
    switch (type) {
        case DT_VOID: {
            unsigned char kind = 0;
            KRV_CHECK_IO(in.readUnit(kind));
            if (kind > VOID_DEFAULT) return INVALIDDATA;
            out = new Void(kind == VOID_NULL, kind == VOID_DEFAULT);
            return OK;
        }
        case DT_DURATION: {
            int unit = 0, count = 0;
            KRV_CHECK_IO(in.readInt(unit));
            KRV_CHECK_IO(in.readInt(count));
            out = new Duration(static_cast<DURATION_UNIT>(unit), count);  // throws for a bad unit
            return OK;
        }
        case DT_POINT: {
            double x = 0, y = 0;
            KRV_CHECK_IO(in.readDouble(x));
            KRV_CHECK_IO(in.readDouble(y));
            out = new Point(x, y);
            return OK;
        }
        case DT_SYMBOL: case DT_STRING: case DT_BLOB: {
            std::string text;
            KRV_CHECK_IO(in.readText(text));
            VectorSP v = newVector(type, 1, 0);
            std::string_view view(text);
            if (!v || !v->appendString(&view, 1)) return INVALIDDATA;
            out = v->get(0);
            return OK;
        }
        default: break;
    }
    if (!isRawUnitType(type)) return INVALIDDATA;
    VectorSP v;
    KRV_CHECK_IO(readBlock(in, type, 1, v, 0));
    out = v->get(0);
    return out ? OK : INVALIDDATA;
}

IO_ERR readTable(DataInputStream& in, ConstantSP& out, int depth) {
    bool hasName = false;
    std::string name;
    INDEX rows = 0, cols = 0;
    KRV_CHECK_IO(in.readBool(hasName));
    KRV_CHECK_IO(in.readText(name));
    KRV_CHECK_IO(readCount(in, rows));
    KRV_CHECK_IO(readCount(in, cols));
    std::vector<std::string> names;
    for (INDEX i = 0; i < cols; ++i) {
        names.emplace_back();
        KRV_CHECK_IO(in.readText(names.back()));
    }
    std::vector<ConstantSP> columns;
    IO_ERR error = OK;
    if (readColumnsInParallel(in, rows, cols, depth, columns, error)) {
        KRV_CHECK_IO(error);
    } else {
        INDEX voidColumns = 0;
        for (INDEX i = 0; i < cols; ++i) {
            ConstantSP column;
            short header = 0;
            KRV_CHECK_IO(in.readShort(header));
            if (header == makeHeader(DF_VECTOR, DT_VOID)) {
                // A column of nulls: what it costs is settled below, once it
                // is known whether another column backs the rows.
                INDEX n = 0, one = 0;
                KRV_CHECK_IO(readCount(in, n));
                KRV_CHECK_IO(readCount(in, one));
                if (n != rows || one != 1) return INVALIDDATA;
                column = Util::createVector(DT_VOID, rows, rows);
                ++voidColumns;
            } else {
                KRV_CHECK_IO(readValue(in, header, column, depth + 1));
            }
            if (column->getForm() != DF_VECTOR || column->size() != rows) return INVALIDDATA;
            columns.push_back(column);
        }
        // Only VOID columns: nothing in the stream backs the row count.
        if (voidColumns == cols && !VoidScope::spend(static_cast<long long>(rows) * cols)) return INVALIDDATA;
    }
    TableSP table = Util::createTable(names, columns);
    if (!table) return INVALIDDATA;
    // A name written for an unnamed table (one drawn for display) comes back
    // the same way, leaving the table unnamed.
    if (hasName) table->setName(name);
    else if (!name.empty()) table->setDrawnName(name);
    out = table;
    return OK;
}

}  // namespace

IO_ERR readPlainVectorInto(DataInputStream& in, const VectorSP& v, ConstantSP& value) {
    short header = 0;
    INDEX rows = 0, cols = 0;
    KRV_CHECK_IO(in.readShort(header));
    const auto form = static_cast<DATA_FORM>((static_cast<unsigned short>(header) >> 8) & 0xff);
    const auto type = static_cast<DATA_TYPE>(static_cast<unsigned short>(header) & 0xff);
    KRV_CHECK_IO(readCount(in, rows));
    KRV_CHECK_IO(readCount(in, cols));
    if (form != DF_VECTOR || cols != 1 || type != v->getType() || v->size() != 0) return INVALIDDATA;
    try {
        if (isDecimalType(type)) {
            int scale = 0;
            KRV_CHECK_IO(readScale(in, type, scale));
            if (scale != v->getExtraParamForType()) return INVALIDDATA;
        }
        KRV_CHECK_IO(fillBlock(in, type, rows, *v, 0));
    } catch (const InterruptedException&) {
        throw;
    } catch (const MemoryException&) {
        throw;
    } catch (const TraceableException&) {
        return INVALIDDATA;
    }
    value = v;
    return OK;
}

IO_ERR readNested(DataInputStream& in, ConstantSP& value, int depth) {
    short header = 0;
    KRV_CHECK_IO(in.readShort(header));
    return readValue(in, header, value, depth);
}

IO_ERR readValue(DataInputStream& in, short header, ConstantSP& value, int depth) {
    if (depth == 0) {
        VoidScope whole;
        return readPart(in, header, value, depth);
    }
    return readPart(in, header, value, depth);
}

IO_ERR readPart(DataInputStream& in, short header, ConstantSP& value, int depth) {
    // The value at the top is the first level.
    if (depth >= marshal::MAX_DEPTH) return TOO_DEEP;
    const auto form = static_cast<DATA_FORM>((static_cast<unsigned short>(header) >> 8) & 0xff);
    const auto type = static_cast<DATA_TYPE>(static_cast<unsigned short>(header) & 0xff);
    try {
        switch (form) {
            case DF_SCALAR: return readScalar(in, type, value);
            case DF_VECTOR:
            case DF_PAIR:
            case DF_MATRIX: {
                INDEX rows = 0, cols = 0;
                KRV_CHECK_IO(readCount(in, rows));
                KRV_CHECK_IO(readCount(in, cols));
                if (form != DF_MATRIX && cols != 1) return INVALIDDATA;
                if (form == DF_PAIR && rows != 2) return INVALIDDATA;
                long long cells = static_cast<long long>(rows) * cols;
                if (cells > INT_MAX) return INVALIDDATA;
                VectorSP v;
                KRV_CHECK_IO(readBlock(in, type, static_cast<INDEX>(cells), v, depth));
                if (form == DF_PAIR) v->setForm(DF_PAIR);
                else if (form == DF_MATRIX && !v->reshape(cols, rows)) return INVALIDDATA;
                value = v;
                return OK;
            }
            case DF_SET: {
                ConstantSP members;
                KRV_CHECK_IO(readNested(in, members, depth + 1));
                if (members->getForm() != DF_VECTOR || members->getType() != type) return INVALIDDATA;
                SetSP set = new Set(type, members->getExtraParamForType(), 0);  // throws for a bad member type
                if (members->size() > 0 && !set->append(members)) return INVALIDDATA;
                value = set;
                return OK;
            }
            case DF_DICTIONARY: {
                bool ordered = true;
                ConstantSP keys, values;
                KRV_CHECK_IO(in.readBool(ordered));
                KRV_CHECK_IO(readNested(in, keys, depth + 1));
                KRV_CHECK_IO(readNested(in, values, depth + 1));
                if (keys->getForm() != DF_VECTOR || values->getForm() != DF_VECTOR || keys->size() != values->size() ||
                    values->getType() != type)
                    return INVALIDDATA;
                DictionarySP dict = Util::createDictionary(keys->getType(), nullptr, type, nullptr, ordered,
                                                           keys->getExtraParamForType(),
                                                           values->getExtraParamForType());
                if (!dict || (keys->size() > 0 && !dict->set(keys, values))) return INVALIDDATA;
                value = dict;
                return OK;
            }
            case DF_TABLE:
                if (type != DT_VOID) return INVALIDDATA;
                return readTable(in, value, depth);
            default: return INVALIDDATA;
        }
    } catch (const InterruptedException&) {
        throw;  // a stop, not bytes that describe nothing
    } catch (const MemoryException&) {
        throw;
    } catch (const TraceableException&) {
        // An engine constructor refused what the bytes describe.
        return INVALIDDATA;
    }
}

}  // namespace marshalimpl
}  // namespace krv
