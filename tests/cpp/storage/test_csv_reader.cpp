// The CSV reader settles column types on the first records and converts in
// one pass, checking every field against its column's type: whatever the
// text, the table equals the one read after inferring the types over every
// record, on one thread or several.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/script_lib_files.h"

using namespace krv;

namespace {

// Field texts by the type a column of them takes, with texts that read as a
// near type, as none, or sit at a range's edge.
const std::vector<std::vector<std::string>> FAMILIES = {
    {"0", "-5", "+7", "2147483647", "-2147483647", "007"},
    {"-2147483648", "2147483648", "9223372036854775807", "-9223372036854775808", "99999999999999999999", "-12"},
    {"1.5", "-0.25", "1e10", "inf", "nan", "1e400", ".5", "5.", "3"},
    {"true", "FALSE", "True", "1"},
    {"2024-01-02", "2024.01.02", "2024/01/02", "2024-02-30", "2024-1-2", "1900-01-01", "2024-01/02"},
    {"2024-01-02T09:30:00", "2024-01-02 09:30:00", "2050-01-01T00:00:00", "2024-01-02T24:00:00",
     "2024-01-02T09:60:00", "1901-12-14 20:45:52", "2024-01-02"},
    {"2024-01-02T09:30:00.1", "2024-01-02 09:30:00.123", "2024-01-02T09:30:00.", "2300-01-01T00:00:00.123",
     "2024.01.02T09:30:00.999", "2024-01-02T9:30:00.5", "2024-01-02T09:30:00"},
    {"2024-01-02T09:30:00.123456", "2024-01-02T09:30:00.123456789", "2300-01-01T00:00:00.123456",
     "1600-01-01T00:00:00.1234", "2024-01-02T09:30:00.1234567890", "2262-04-11T23:47:16.854775807", "2024-01-02"},
    {"09:30:00", "09:30:00.123", "09:30", "09:30m", "09:30:00.123456", "2024.01M"},
    {"abc", "\"a,b\"", "\"x\"\"y\"", "\"2024-01-02\"", "\"12\"", " 1"},
};

// Columns of one family each; half of them hold one text of another family
// at a random record.
std::string text(std::mt19937& rng, size_t columns, int rows) {
    std::vector<size_t> family(columns), other(columns);
    std::vector<int> at(columns);
    for (size_t c = 0; c < columns; ++c) {
        family[c] = rng() % FAMILIES.size();
        other[c] = rng() % FAMILIES.size();
        at[c] = rng() % 2 ? static_cast<int>(rng() % rows) : -1;
    }
    std::string s;
    for (size_t c = 0; c < columns; ++c) s += (c ? "," : "") + std::string("c") + std::to_string(c);
    s += "\n";
    for (int r = 0; r < rows; ++r) {
        for (size_t c = 0; c < columns; ++c) {
            if (c) s += ",";
            if (rng() % 20 == 0) continue;  // empty
            const auto& from = FAMILIES[r == at[c] ? other[c] : family[c]];
            // Mostly the family's first text, as a column's values mostly are.
            s += from[rng() % 4 == 0 ? rng() % from.size() : 0];
        }
        s += rng() % 10 == 0 ? "\r\n" : "\n";
        if (rng() % 40 == 0) s += "\n";  // a blank record
    }
    return s;
}

std::string cells(const TableSP& t) {
    std::string s;
    for (INDEX c = 0; c < t->columns(); ++c) {
        s += t->getColumnName(c) + ":" + Util::getDataTypeString(t->getColumnType(c)) + "|";
        for (INDEX r = 0; r < t->rows(); ++r) s += t->getColumn(c)->getString(r) + "|";
        s += "\n";
    }
    return s;
}

TEST(CsvReader, OnePassGivesTheTableOfTypesInferredOverEveryRecord) {
    std::mt19937 rng(138);
    for (int round = 0; round < 300; ++round) {
        const std::string csv = text(rng, 1 + rng() % 5, 1 + static_cast<int>(rng() % 120));
        files::CsvOptions twoPasses;
        twoPasses.sampleRows = 0;
        const std::string want = cells(files::readCsv(csv.data(), csv.size(), twoPasses, 1, "loadText", "t"));
        for (long long sample : {1LL, 7LL, 4096LL})
            for (int threads : {1, 3}) {
                files::CsvOptions o;
                o.sampleRows = sample;
                o.minPartBytes = 64;
                SCOPED_TRACE("sample " + std::to_string(sample) + ", threads " + std::to_string(threads) + "\n" + csv);
                ASSERT_EQ(cells(files::readCsv(csv.data(), csv.size(), o, threads, "loadText", "t")), want);
            }
    }
}

// Every text after records of every family's texts, each family's texts in
// the first records: a column of one type meeting each text in turn.
TEST(CsvReader, OnePassMeetsEveryTextAfterEveryColumnType) {
    files::CsvOptions twoPasses, onePass;
    twoPasses.sampleRows = 0;
    onePass.sampleRows = 3;
    for (const auto& family : FAMILIES)
        for (const std::string& first : family)
            for (const auto& others : FAMILIES)
                for (const std::string& later : others) {
                    const std::string csv = "a\n" + first + "\n" + first + "\n\n" + first + "\n" + later + "\n";
                    SCOPED_TRACE(csv);
                    ASSERT_EQ(cells(files::readCsv(csv.data(), csv.size(), onePass, 1, "loadText", "t")),
                              cells(files::readCsv(csv.data(), csv.size(), twoPasses, 1, "loadText", "t")));
                }
}

TEST(CsvReader, OnePassReportsTheFaultsOfTheTwoPasses) {
    struct Case {
        const char* csv;
        const char* error;
    };
    const Case cases[] = {
        {"a,b\n1,2\n3,4,5\n", "line 3 of t has 3 fields; expected 2"},
        {"a,b\n1,2\n3,\"4\n", "line 3 of t has a quoted field without its closing quote"},
        {"a\n1\nx\n2,3\n", "line 4 of t has 2 fields; expected 1"},
    };
    for (const Case& c : cases)
        for (long long sample : {0LL, 1LL, 4096LL}) {
            files::CsvOptions o;
            o.sampleRows = sample;
            try {
                files::readCsv(c.csv, std::strlen(c.csv), o, 1, "loadText", "t");
                ADD_FAILURE() << c.csv << " was read";
            } catch (const std::exception& e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            }
        }
}

// Decimal texts of 1 to 19 digits, the point anywhere, read as the nearest
// double (as strtod reads them) and the integers of up to 19 digits exactly.
TEST(CsvReader, NumbersReadAsTheNearestValue) {
    std::mt19937_64 rng(7);
    std::string doubles = "x\n", longs = "x\n";
    std::vector<double> wantDoubles;
    std::vector<long long> wantLongs;
    for (int r = 0; r < 20000; ++r) {
        const int digits = 1 + static_cast<int>(rng() % 19);
        std::string t = rng() % 3 == 0 ? "-" : "";
        for (int k = 0; k < digits; ++k) t += static_cast<char>('0' + rng() % 10);
        std::string d = t;
        const int at = static_cast<int>(rng() % static_cast<unsigned>(digits + 1));
        if (at > 0 && at < digits) d.insert(d.size() - static_cast<size_t>(digits - at), ".");
        doubles += d + "\n";
        wantDoubles.push_back(std::strtod(d.c_str(), nullptr));
        if (digits < 19 || t[t[0] == '-' ? 1 : 0] < '9') {
            longs += t + "\n";
            wantLongs.push_back(std::strtoll(t.c_str(), nullptr, 10));
        }
    }
    for (long long sample : {0LL, 4096LL}) {
        files::CsvOptions o;
        o.sampleRows = sample;
        o.schema = {{"x", DT_DOUBLE}};
        TableSP d = files::readCsv(doubles.data(), doubles.size(), o, 1, "loadText", "t");
        o.schema.clear();
        TableSP l = files::readCsv(longs.data(), longs.size(), o, 1, "loadText", "t");
        ASSERT_EQ(l->getColumnType(0), DT_LONG);
        for (size_t r = 0; r < wantDoubles.size(); ++r)
            ASSERT_EQ(d->getColumn(0)->getDouble(static_cast<INDEX>(r)), wantDoubles[r]) << r;
        for (size_t r = 0; r < wantLongs.size(); ++r)
            ASSERT_EQ(l->getColumn(0)->getLong(static_cast<INDEX>(r)), wantLongs[r]) << r;
    }
}

// A column that grows past the rows its first records foretell.
TEST(CsvReader, OnePassGrowsPastTheRowsItsFirstRecordsForetell) {
    std::string csv = "a,b\n" + std::string(200, 'x') + ",1\n";
    for (int r = 0; r < 5000; ++r) csv += "y," + std::to_string(r) + "\n";
    files::CsvOptions o;
    o.sampleRows = 1;
    TableSP t = files::readCsv(csv.data(), csv.size(), o, 1, "loadText", "t");
    ASSERT_EQ(t->rows(), 5001);
    EXPECT_EQ(t->getColumnType(1), DT_INT);
    EXPECT_EQ(t->getColumn(1)->getString(5000), "4999");
    EXPECT_EQ(t->getColumn(0)->getString(0), std::string(200, 'x'));
}

}  // namespace
