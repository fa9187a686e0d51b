// Shared set-up of the base-engine tests: a session, configurations by kind
// and data type, quotation tables and day/time helpers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backtest/core/recording_engine.h"
#include "backtest/quotations/quotation_fixtures.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/temporal.h"
#include "support/test_helpers.h"

namespace bttest {

constexpr long long DAY = 86400000LL;
constexpr int JAN02 = 19724;  // 2024.01.02, a Tuesday
constexpr int JAN31 = 19753;  // 2024.01.31

inline long long at(int day, int hour, int minute, int second = 0, int ms = 0) {
    return day * DAY + ((hour * 60LL + minute) * 60 + second) * 1000 + ms;
}

inline BacktestConfig makeConfig(Strategy kind, int dataType, int startDate = JAN02, int endDate = JAN31) {
    BacktestConfig config;
    config.strategy = kind;
    config.dataType = dataType;
    config.startDate = startDate;
    config.endDate = endDate;
    config.cash = 1000000;
    config.config = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    return config;
}

// One quotation row: symbol, timestamp and (futures-like kinds) trade date.
struct Row {
    std::string symbol;
    long long time;
    int date = 0;
};

// A quotation table of the engine's quotation schema: column 0 holds the
// symbols, every TIMESTAMP column the times, every DATE column the trade
// dates, and the other columns filler values of their type (qtest::schemaColumn).
inline TableSP quotationTable(const std::vector<Row>& rows, const QuotationBuffer& buffer) {
    std::vector<std::string> symbols;
    std::vector<long long> times;
    std::vector<int> dates;
    for (const Row& row : rows) {
        symbols.push_back(row.symbol);
        times.push_back(row.time);
        dates.push_back(row.date);
    }
    const int count = static_cast<int>(rows.size());
    std::vector<ConstantSP> columns;
    for (size_t c = 0; c < buffer.names.size(); ++c) {
        const DATA_TYPE type = buffer.types[c];
        if (c == 0)
            columns.push_back(krvtest::strings(symbols));
        else if (type == DT_TIMESTAMP)
            columns.push_back(krvtest::longs(times, DT_TIMESTAMP));
        else if (type == DT_DATE)
            columns.push_back(krvtest::ints(dates, DT_DATE));
        else
            columns.push_back(qtest::schemaColumn(buffer.names[c], type, static_cast<int>(c), count));
    }
    return Util::createTable(buffer.names, columns);
}

// The text of row 0 of a column.
inline std::string columnOf(const TableSP& table, const std::string& name) {
    return table->getColumn(name)->getString(0);
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        session = KalveroLib::createSession();
        heap = session->getHeap();
    }
    std::unique_ptr<RecordingEngine> make(const BacktestConfig& config) {
        return std::unique_ptr<RecordingEngine>(new RecordingEngine(heap, "rec", config));
    }
    SmartPointer<Session> session;
    Heap* heap = nullptr;
};

}  // namespace bttest
