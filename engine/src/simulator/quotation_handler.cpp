// QuotationHandler: schema, record decoding and the buffered columns.
#include "krv/quotation_handler.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "krv/array_vector.h"
#include "krv/exceptions.h"
#include "krv/util.h"
#include "vector/fast_vector_base.h"

namespace krv {

namespace {

// Longest part of a refused body quoted in the message.
constexpr size_t QUOTED_BODY = 200;

// Accepts the text when from_chars consumes it to the last character, so "12x", " 12" and "+12"
// fail, as does a number too large for T. Empty text also fails, which is why callers test for it
// first. On failure out can still have been written (12 for "12x"), so the result must be checked
// before out is used.
template <class T>
bool parseInteger(std::string_view text, T& out) {
    const char* last = text.data() + text.size();
    auto result = std::from_chars(text.data(), last, out);
    return result.ec == std::errc() && result.ptr == last;
}

// Same whole-text rule as parseInteger. from_chars also reads "inf" and "nan" as doubles, so a
// true result does not mean a finite number; commitRecord deals with those for plain DOUBLE
// columns.
bool parseReal(std::string_view text, double& out) {
    const char* last = text.data() + text.size();
    auto result = std::from_chars(text.data(), last, out);
    return result.ec == std::errc() && result.ptr == last;
}

}  // namespace

QuotationHandler::QuotationHandler() = default;
QuotationHandler::~QuotationHandler() = default;

// Builds the new columns in locals and assigns the members at the end, so a schema refused by one
// of the checks leaves the previous one in place.
void QuotationHandler::setSchema(Heap*, const TableSP& schema, int symbolColumn, int sourceTypeColumn,
                                 int orderTypeColumn) {
    if (schema.isNull()) throw RuntimeException("QuotationHandler: the schema must be a table.");
    const int n = static_cast<int>(schema->columns());
    // Positions are zero-based: with 5 columns, 0 to 4 pass and 5 is refused. This has to come
    // before getColumnType is called with symbolColumn.
    for (int position : {symbolColumn, sourceTypeColumn, orderTypeColumn}) {
        if (position < 0 || position >= n)
            throw RuntimeException("QuotationHandler: column position " + std::to_string(position) +
                                   " is outside the schema's " + std::to_string(n) + " columns.");
    }
    DATA_TYPE symbolType = schema->getColumnType(symbolColumn);
    if (symbolType != DT_STRING && symbolType != DT_SYMBOL)
        throw RuntimeException("QuotationHandler: the symbol column must be STRING or SYMBOL.");

    std::vector<Column> columns(static_cast<size_t>(n));
    std::vector<ConstantSP> vectors;
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
        Column& c = columns[static_cast<size_t>(i)];
        c.type = schema->getColumnType(i);
        c.name = schema->getColumnName(i);
        // By type code: the array vector codes (ARRAY_TYPE_BASE + element
        // type) lie outside the DATA_TYPE enumerators.
        switch (static_cast<int>(c.type)) {
            case DT_STRING:
            case DT_SYMBOL: c.kind = Kind::Text; break;
            case DT_INT: c.kind = Kind::Int; break;
            // TIMESTAMP shares the integer path, so its field must be a plain integer; a formatted
            // date is refused as not parsable.
            case DT_LONG:
            case DT_TIMESTAMP: c.kind = Kind::Long; break;
            case DT_DOUBLE: c.kind = Kind::Double; break;
            case ARRAY_TYPE_BASE + DT_INT: c.kind = Kind::IntArray; break;
            case ARRAY_TYPE_BASE + DT_LONG: c.kind = Kind::LongArray; break;
            case ARRAY_TYPE_BASE + DT_DOUBLE: c.kind = Kind::DoubleArray; break;
            default:
                throw RuntimeException("QuotationHandler: column " + c.name + " has the unsupported type " +
                                       Util::getDataTypeString(c.type) + ".");
        }
        if (c.kind == Kind::IntArray || c.kind == Kind::LongArray || c.kind == Kind::DoubleArray) {
            c.vector = Util::createArrayVector(c.type, 0, 0, 0, 0);
            auto* array = static_cast<FastArrayVector*>(c.vector.get());
            // commitRecord appends to these two inner vectors directly: values takes the elements
            // of all rows end to end, index takes one end position per row.
            c.index = array->getIndexVector();
            c.values = array->getValueVector();
        } else {
            c.vector = Util::createVector(c.type, 0);
            // The cast gives null when the vector is some other implementation; commitRecord tests
            // for that and falls back to the append calls. The raw pointers refer to the object
            // held by c.vector and do not own it.
            if (c.kind == Kind::Int) c.rawInts = dynamic_cast<vecimpl::RawVector<int>*>(c.vector.get());
            if (c.kind == Kind::Long) c.rawLongs = dynamic_cast<vecimpl::RawVector<long long>*>(c.vector.get());
            if (c.kind == Kind::Double) c.rawReals = dynamic_cast<vecimpl::RawVector<double>*>(c.vector.get());
        }
        vectors.push_back(c.vector);
        names.push_back(c.name);
    }
    TableSP table = Util::createTable(names, vectors);
    columns_ = std::move(columns);
    table_ = table;
    symbolColumn_ = symbolColumn;
    sourceTypeColumn_ = sourceTypeColumn;
    orderTypeColumn_ = orderTypeColumn;
    // One reusable slot per column, matched by position: decodeField fills fields_[i] and
    // commitRecord reads it back.
    fields_.assign(columns_.size(), Field());
}

// Never returns. Callers rely on the throw to stop before a bad value or a wrong field count is
// used.
void QuotationHandler::refuse(std::string_view body, const std::string& what) const {
    std::string quoted(body.substr(0, QUOTED_BODY));
    throw RuntimeException("Invalid quotation record: " + what + " in: " + quoted);
}

// Turns one field into its slot without touching the column vectors, so a refusal here leaves the
// stored rows as they were. An empty numeric field becomes the type's null.
void QuotationHandler::decodeField(std::string_view body, size_t column, std::string_view text, Field& field) {
    const Column& c = columns_[column];
    // Reports the field one-based: column 0 is named "field 1".
    auto notA = [&]() {
        refuse(body, "field " + std::to_string(column + 1) + " (" + c.name + ") is not a " +
                         Util::getDataTypeString(c.type));
    };
    switch (c.kind) {
        case Kind::Text: field.text = text; return;
        case Kind::Int: {
            int v = NULL_INT;
            if (!text.empty() && !parseInteger(text, v)) notA();
            field.integer = v;
            return;
        }
        case Kind::Long: {
            long long v = NULL_LONG;
            if (!text.empty() && !parseInteger(text, v)) notA();
            field.integer = v;
            return;
        }
        case Kind::Double: {
            double v = NULL_DOUBLE;
            if (!text.empty() && !parseReal(text, v)) notA();
            field.real = v;
            return;
        }
        default: break;
    }
    // Arrays: values separated by ';', an empty value is null.
    field.count = 0;
    // An offset rather than a pointer, because the scratch vector is shared by all array columns
    // of its kind and may reallocate as it grows. Two INT array fields "1;2" and "3" get first 0,
    // count 2 and first 2, count 1.
    field.first = c.kind == Kind::IntArray    ? intScratch_.size()
                  : c.kind == Kind::LongArray ? longScratch_.size()
                                              : doubleScratch_.size();
    // An empty field is an array of no elements, not an array holding one null.
    if (text.empty()) return;
    size_t start = 0;
    while (true) {
        size_t end = text.find(';', start);
        // Every separator starts another item, even at the end: "1;;3" gives 1, null, 3, and "5;"
        // gives 5, null.
        std::string_view item = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (c.kind == Kind::IntArray) {
            int v = NULL_INT;
            if (!item.empty() && !parseInteger(item, v)) notA();
            intScratch_.push_back(v);
        } else if (c.kind == Kind::LongArray) {
            long long v = NULL_LONG;
            if (!item.empty() && !parseInteger(item, v)) notA();
            longScratch_.push_back(v);
        } else {
            double v = NULL_DOUBLE;
            if (!item.empty() && !parseReal(item, v)) notA();
            doubleScratch_.push_back(v);
        }
        ++field.count;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
}

// Works in two phases: all fields are decoded first, and the columns grow in commitRecord after
// the last one succeeds. A record refused for its field count or a bad value therefore adds
// nothing to any column.
void QuotationHandler::appendCombineQuotation(std::string_view body) {
    if (table_.isNull()) throw RuntimeException("QuotationHandler: no schema is set.");
    const size_t expected = columns_.size();
    // The field ends and the field count in one pass over the body.
    fieldEnds_.resize(expected);
    size_t found = 1;
    const char* text = body.data();
    for (size_t k = 0, n = body.size(); k < n; ++k) {
        if (text[k] != ',') continue;
        // The bound keeps surplus commas from writing past the buffer while found still counts
        // them for the message. For "A,,3" with three columns the ends are 1 and 2, and found
        // finishes at 3.
        if (found < expected) fieldEnds_[found - 1] = k;
        ++found;
    }
    if (found != expected)
        refuse(body, "expected " + std::to_string(expected) + " fields, found " + std::to_string(found));

    // Drops the previous record's elements, including those left by a refused one, so offsets
    // start again from 0.
    intScratch_.clear();
    longScratch_.clear();
    doubleScratch_.clear();
    size_t start = 0;
    for (size_t i = 0; i < expected; ++i) {
        // The last field has no comma after it and runs to the end of the body. With "A,B," it
        // starts at 4, the body's size, and substr gives an empty view.
        const size_t end = i + 1 == expected ? body.size() : fieldEnds_[i];
        decodeField(body, i, body.substr(start, end - start), fields_[i]);
        start = end + 1;
    }
    commitRecord();
}

// Adds one row to every column from the decoded slots. It expects fields_ and the scratch vectors
// to come from the same fully decoded record.
void QuotationHandler::commitRecord() {
    for (size_t i = 0; i < columns_.size(); ++i) {
        Column& c = columns_[i];
        const Field& f = fields_[i];
        switch (c.kind) {
            case Kind::Text: c.vector->appendString(&f.text, 1); break;
            case Kind::Int: {
                // The narrowing loses nothing, since decodeField parsed the value as an int;
                // 3000000000 was already refused there.
                const int v = static_cast<int>(f.integer);
                if (c.rawInts == nullptr) {
                    c.vector->appendInt(&v, 1);
                } else {
                    *c.rawInts->extendUnfilled(1) = v;
                    // Writing through extendUnfilled stores just the value, so the null flag is
                    // set by hand.
                    if (v == NULL_INT) c.vector->setNullFlag(true);
                }
                break;
            }
            case Kind::Long:
                if (c.rawLongs == nullptr) {
                    c.vector->appendLong(&f.integer, 1);
                } else {
                    *c.rawLongs->extendUnfilled(1) = f.integer;
                    if (f.integer == NULL_LONG) c.vector->setNullFlag(true);
                }
                break;
            case Kind::Double:
                if (c.rawReals == nullptr) {
                    c.vector->appendDouble(&f.real, 1);
                } else {
                    // As DOUBLE vectors take them: NaN and the infinities are the null.
                    const double v = std::isfinite(f.real) ? f.real : NULL_DOUBLE;
                    *c.rawReals->extendUnfilled(1) = v;
                    if (v == NULL_DOUBLE) c.vector->setNullFlag(true);
                }
                break;
            case Kind::IntArray:
            case Kind::LongArray:
            case Kind::DoubleArray: {
                const int n = static_cast<int>(f.count);
                if (c.kind == Kind::IntArray)
                    c.values->appendInt(intScratch_.data() + f.first, n);
                else if (c.kind == Kind::LongArray)
                    c.values->appendLong(longScratch_.data() + f.first, n);
                else
                    c.values->appendDouble(doubleScratch_.data() + f.first, n);
                // The index takes the running total of elements, not the row's own count: rows of
                // 2, 0 and 3 elements append 2, 2 and 5. It must be read after the values are
                // appended.
                INDEX end = c.values->size();
                c.index->appendInt(&end, 1);
                if (c.values->getNullFlag()) c.vector->setNullFlag(true);
                break;
            }
        }
    }
}

// Empties the columns but keeps the schema and the vector objects, so the raw pointers taken in
// setSchema still refer to live vectors.
void QuotationHandler::clear() {
    for (Column& c : columns_) c.vector->clear();
}

}  // namespace krv
