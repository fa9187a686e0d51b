// Quotation tables for the source, builder and pool tests: every cell is a
// function of its column and row, so a test can name the value it expects.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "backtest/support/backtest_helpers.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "util/Schema.h"

namespace qtest {

struct ExtraColumn {
    std::string name;
    krv::DATA_TYPE type;
};

// Values of array rows: row r holds r % 3 + 1 values.
inline int arrayLength(int row) { return row % 3 + 1; }

// The expected scalar of column `col` (of type `type`) at `row`, as text.
inline std::string cellText(krv::DATA_TYPE type, int col, int row) {
    switch (type) {
        case krv::DT_INT: return std::to_string(row * 10 + col);
        case krv::DT_DATE: return krv::ConstantSP(new krv::Date(19000 + row))->getString();
        case krv::DT_LONG: return std::to_string(1000LL * row + col);
        case krv::DT_TIMESTAMP: return krv::ConstantSP(new krv::Timestamp(1700000000000LL + 1000LL * row + col))->getString();
        case krv::DT_DOUBLE: return krv::ConstantSP(new krv::Double(row + col / 100.0))->getString();
        default: return "s" + std::to_string(row) + "_" + std::to_string(col);
    }
}

inline krv::VectorSP column(krv::DATA_TYPE type, int col, int rows) {
    if (krv::isArrayType(type)) {
        const krv::DATA_TYPE element = krv::arrayElementType(type);
        std::vector<int> lengths;
        std::vector<double> d;
        std::vector<long long> l;
        std::vector<int> i;
        for (int r = 0; r < rows; ++r) {
            lengths.push_back(arrayLength(r));
            for (int k = 0; k < arrayLength(r); ++k) {
                d.push_back(r + col / 100.0 + k);
                l.push_back(100LL * r + col + k);
                i.push_back(r + col + k);
            }
        }
        krv::VectorSP values = element == krv::DT_DOUBLE ? krvtest::doubles(d)
                               : element == krv::DT_LONG ? krvtest::longs(l)
                                                         : krvtest::ints(i);
        return bttest::arrayColumn(values, lengths);
    }
    std::vector<int> i;
    std::vector<long long> l;
    std::vector<double> d;
    std::vector<std::string> s;
    for (int r = 0; r < rows; ++r) {
        i.push_back(type == krv::DT_DATE ? 19000 + r : r * 10 + col);
        l.push_back(type == krv::DT_TIMESTAMP ? 1700000000000LL + 1000LL * r + col : 1000LL * r + col);
        d.push_back(r + col / 100.0);
        s.push_back("s" + std::to_string(r) + "_" + std::to_string(col));
    }
    switch (type) {
        case krv::DT_INT:
        case krv::DT_DATE: return krvtest::ints(i, type);
        case krv::DT_LONG:
        case krv::DT_TIMESTAMP: return krvtest::longs(l, type);
        case krv::DT_DOUBLE: return krvtest::doubles(d);
        default: return krvtest::strings(s, type);
    }
}

// The filler column of schema column `col` named `name`; a lower price limit
// is 0 (none), since the fillers grow with the column and a lower limit
// above the upper one refuses the table.
inline krv::VectorSP schemaColumn(const std::string& name, krv::DATA_TYPE type, int col, int rows) {
    if (name == "downLimitPrice" && type == krv::DT_DOUBLE)
        return krvtest::doubles(std::vector<double>(static_cast<size_t>(rows), 0.0));
    return column(type, col, rows);
}

// A table of the schema's columns then the extra columns, `rows` rows.
inline krv::TableSP quotationTable(const std::vector<std::string>& names, const std::vector<krv::DATA_TYPE>& types,
                                   int rows, const std::vector<ExtraColumn>& extras = {}) {
    std::vector<std::string> allNames = names;
    std::vector<krv::ConstantSP> cols;
    for (size_t c = 0; c < names.size(); ++c)
        cols.push_back(schemaColumn(names[c], types[c], static_cast<int>(c), rows));
    for (size_t e = 0; e < extras.size(); ++e) {
        allNames.push_back(extras[e].name);
        cols.push_back(column(extras[e].type, static_cast<int>(names.size() + e), rows));
    }
    return krv::Util::createTable(allNames, cols);
}

inline krv::TableSP quotationTable(const krv::BacktestPlugin::NameTypeList& schema, int rows,
                                   const std::vector<ExtraColumn>& extras = {}) {
    return quotationTable(schema.names, schema.types, rows, extras);
}

// The schema with the five frequency fields.
inline krv::BacktestPlugin::NameTypeList withFrequencyFields(krv::BacktestPlugin::NameTypeList schema) {
    for (const char* name : {"open", "close", "low", "high"}) {
        schema.names.push_back(name);
        schema.types.push_back(krv::DT_DOUBLE);
    }
    schema.names.push_back("volume");
    schema.types.push_back(krv::DT_LONG);
    return schema;
}

}  // namespace qtest
