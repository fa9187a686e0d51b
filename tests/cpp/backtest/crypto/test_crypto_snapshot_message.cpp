// The crypto onSnapshot message is refilled in place: for every call it must
// read exactly as the dictionary of new row dictionaries the other engines
// build (parseTableMsgToDict), for every column kind, nulls included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Crypto/CryptoSnapshotMessage.h"
#include "krv/array_vector.h"
#include "krv/decimal.h"
#include "krv/dictionary.h"
#include "krv/util.h"
#include "util/TableHelpers.h"

using namespace krv;
using namespace krv::BacktestPlugin;

namespace {

// A column of `rows` values, null where `nullRow(r)` holds.
template <class Set>
VectorSP column(DATA_TYPE type, INDEX rows, Set set, int scale = 0) {
    VectorSP v = Util::createVector(type, rows, rows, true, scale);
    for (INDEX r = 0; r < rows; ++r) set(*v, r);
    return v;
}

// Row r of a DECIMAL128(8) array column: r % 3 levels (0, 1 or 2), the second one null on row 5.
ConstantSP levelColumn(INDEX rows) {
    VectorSP values = Util::createVector(DT_DECIMAL128, 0, 0, true, 8);
    VectorSP ends = Util::createVector(DT_INT, 0);
    int end = 0;
    for (INDEX r = 0; r < rows; ++r) {
        for (int k = 0; k < r % 3; ++k) {
            const INDEX at = values->size();
            values->resize(at + 1);
            int128 raw = static_cast<int128>(r * 1000 + k) * 1000000;
            if (r == 5 && k == 1)
                values->setNull(at);
            else
                values->setDecimal128(at, 1, 8, &raw);
            ++end;
        }
        ends->appendInt(&end, 1);
    }
    return new FastArrayVector(ends, values);
}

ConstantSP doubleLevels(INDEX rows) {
    VectorSP values = Util::createVector(DT_DOUBLE, 0);
    VectorSP ends = Util::createVector(DT_INT, 0);
    int end = 0;
    for (INDEX r = 0; r < rows; ++r) {
        for (int k = 0; k <= r % 2; ++k) {
            double v = r + k / 4.0;
            values->appendDouble(&v, 1);
            ++end;
        }
        ends->appendInt(&end, 1);
    }
    return new FastArrayVector(ends, values);
}

// Eight rows over three symbols (one of them twice in a row), every column kind, nulls on row 5.
TableSP quotations() {
    const INDEX rows = 8;
    const char* symbols[] = {"BTC", "ETH", "BTC", "SOL", "ETH", "BTC", "BTC", "ETH"};
    auto nullOn5 = [](INDEX r) { return r == 5; };
    std::vector<ConstantSP> columns{
        column(DT_SYMBOL, rows, [&](Vector& v, INDEX r) { v.setString(r, symbols[r]); }),
        column(DT_INT, rows, [&](Vector& v, INDEX r) { nullOn5(r) ? v.setNull(r) : v.setInt(r, static_cast<int>(r) - 3); }),
        column(DT_LONG, rows, [&](Vector& v, INDEX r) { nullOn5(r) ? v.setNull(r) : v.setLong(r, 1LL << (40 + r)); }),
        column(DT_BOOL, rows, [&](Vector& v, INDEX r) { nullOn5(r) ? v.setNull(r) : v.setBool(r, r % 2); }),
        column(DT_TIMESTAMP, rows, [&](Vector& v, INDEX r) { nullOn5(r) ? v.setNull(r) : v.setLong(r, 1704153600000LL + r); }),
        column(DT_DATE, rows, [&](Vector& v, INDEX r) { nullOn5(r) ? v.setNull(r) : v.setInt(r, 19724 + static_cast<int>(r)); }),
        column(DT_DOUBLE, rows, [&](Vector& v, INDEX r) { nullOn5(r) ? v.setNull(r) : v.setDouble(r, r * 1.25 - 2); }),
        column(DT_FLOAT, rows, [&](Vector& v, INDEX r) { nullOn5(r) ? v.setNull(r) : v.setFloat(r, r * 0.5f); }),
        column(DT_STRING, rows, [&](Vector& v, INDEX r) { v.setString(r, nullOn5(r) ? "" : std::string(r + 14, 'x')); }),
        column(DT_DECIMAL128, rows,
               [&](Vector& v, INDEX r) {
                   int128 raw = static_cast<int128>(r) * 123456789 - 300000000;
                   nullOn5(r) ? v.setNull(r) : (void)v.setDecimal128(r, 1, 8, &raw);
               },
               8),
        column(DT_DECIMAL64, rows,
               [&](Vector& v, INDEX r) {
                   int128 raw = static_cast<int128>(r) * 1234 + 1;
                   nullOn5(r) ? v.setNull(r) : (void)v.setDecimal128(r, 1, 2, &raw);
               },
               2),
        levelColumn(rows),
        doubleLevels(rows),
        column(DT_UUID, rows, [&](Vector& v, INDEX r) {
            unsigned char bytes[16] = {};
            bytes[15] = static_cast<unsigned char>(r + 1);
            if (!nullOn5(r)) v.setBinary(r, 16, bytes);
        }),
    };
    return Util::createTable({"symbol", "i", "l", "b", "ts", "d", "x", "f", "s", "dec", "dec64", "levels", "dlevels",
                              "id"},
                             columns);
}

// Type, scale, form, null marks and text of a value.
std::string describe(const ConstantSP& v) {
    const bool nulls = v->isScalar() ? v->isNull() : static_cast<const Vector&>(*v).hasNull();
    return std::to_string(v->getType()) + "/" + std::to_string(v->getExtraParamForType()) + "/" +
           std::to_string(v->getForm()) + "/" + std::to_string(nulls) + "/" + v->getString();
}

// Every key, in order, and every value of every row dictionary.
std::string describeMessage(const ConstantSP& message) {
    std::string out;
    const ConstantSP keys = message->keys();
    for (INDEX i = 0; i < keys->size(); ++i) {
        const ConstantSP row = message->getMember(keys->get(i));
        out += keys->getString(i) + "{";
        const ConstantSP names = row->keys();
        for (INDEX c = 0; c < names->size(); ++c)
            out += names->getString(c) + "=" + describe(row->getMember(names->get(c))) + ";";
        out += "}";
    }
    return out;
}

VectorSP rowNumbers(const std::vector<int>& rows) {
    VectorSP v = Util::createVector(DT_INT, 0);
    v->appendInt(rows.data(), static_cast<int>(rows.size()));
    return v;
}

}  // namespace

TEST(CryptoSnapshotMessage, ReadsAsNewRowDictionariesForEverySelection) {
    const TableSP table = quotations();
    CryptoSnapshotMessage message;
    // One row at a time (each symbol filled again later, row 5 all nulls and
    // followed by a row of as many levels without one), then several rows, a
    // repeated symbol holding its last row, and a single row again.
    const std::vector<std::vector<int>> selections = {{0}, {1}, {2}, {3}, {4}, {5}, {2}, {6}, {7}, {0, 1, 2},
                                                      {3, 5, 6}, {7, 6}, {4}, {2}, {4, 3, 0, 1}};
    ConstantSP first;
    for (const std::vector<int>& rows : selections) {
        VectorSP index = rowNumbers(rows);
        TableSP window = new SubTable(table, index);
        const ConstantSP built = message.build(window, index);
        EXPECT_EQ(describeMessage(built), describeMessage(parseTableMsgToDict(window))) << rows.size() << " rows from " << rows[0];
        if (first.isNull()) first = built;
        // The same message object, refilled.
        EXPECT_EQ(built.get(), first.get());
    }
}

TEST(CryptoSnapshotMessage, SavedRowsAndAnotherLayout) {
    const TableSP table = quotations();
    CryptoSnapshotMessage message;
    VectorSP index = rowNumbers({0, 1});
    const ConstantSP before = message.build(new SubTable(table, index), index);
    const std::string beforeText = describeMessage(before);
    // A table of saved rows is read row by row as it is.
    VectorSP saved = rowNumbers({6, 7, 3});
    TableSP savedRows = new SubTable(table, saved);
    TableSP copy = savedRows->getValue().staticCast<Table>();
    EXPECT_EQ(describeMessage(message.build(copy, index)), describeMessage(parseTableMsgToDict(copy)));

    // Other columns: a new message, and the old one keeps what it showed last.
    const ConstantSP held = message.build(new SubTable(table, index), index);
    const std::string heldText = describeMessage(held);
    EXPECT_EQ(heldText, beforeText);
    TableSP narrow = Util::createTable({"symbol", "price"}, {table->getColumn(0), table->getColumn(6)});
    VectorSP one = rowNumbers({2});
    const ConstantSP other = message.build(new SubTable(narrow, one), one);
    EXPECT_NE(other.get(), held.get());
    EXPECT_EQ(describeMessage(other), describeMessage(parseTableMsgToDict(new SubTable(narrow, one))));
    EXPECT_EQ(describeMessage(held), heldText);
}
