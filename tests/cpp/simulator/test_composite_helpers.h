// Checks of the composite output: each order-detail entry holds the record
// just produced, as a marshalled one-row table.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krv/table.h"
#include "krv/util.h"

namespace comptest {

using namespace krv;

// An empty composite output table (INT kind, BLOB entry).
inline TableSP compositeTable() { return Util::createTable({"kind", "entry"}, {DT_INT, DT_BLOB}, 0, 16); }

// Every entry of `composite` is an order-detail entry whose table holds the
// order-details row of the same rank, over exactly the named columns: the
// eleven base columns, and with `timeInfo` the three time columns (the last
// three columns of `details`).
inline void expectEntriesHoldTheRows(const TableSP& composite, const TableSP& details, bool timeInfo) {
    std::vector<std::string> names = {"OrderSysID", "Symbol",       "Direction",   "SendingTime",
                                      "LimitPrice", "VolumeTotalOriginal", "TradeTime", "TradePrice",
                                      "VolumeTraded", "OrderStatus", "OrderReceiveTime"};
    std::vector<INDEX> sources;
    for (INDEX c = 0; c < 11; ++c) sources.push_back(c);
    if (timeInfo) {
        names.insert(names.end(), {"InsertTime", "StartMatchTime", "EndMatchTime"});
        for (INDEX c = details->columns() - 3; c < details->columns(); ++c) sources.push_back(c);
    }
    ASSERT_GT(details->rows(), 0);
    ASSERT_EQ(composite->rows(), details->rows());
    for (INDEX r = 0; r < composite->rows(); ++r) {
        SCOPED_TRACE("entry " + std::to_string(r));
        EXPECT_EQ(composite->getColumn(0)->getInt(r), 1);
        ConstantSP value = Util::unmarshall(composite->getColumn(1)->getString(r));
        ASSERT_TRUE(value->isTable());
        TableSP entry = value.staticCast<Table>();
        ASSERT_EQ(entry->rows(), 1);
        ASSERT_EQ(entry->columns(), static_cast<INDEX>(names.size()));
        for (size_t i = 0; i < names.size(); ++i) {
            const INDEX src = sources[i];
            EXPECT_EQ(entry->getColumnName(i), names[i]);
            EXPECT_EQ(entry->getColumnType(i), details->getColumnType(src)) << names[i];
            EXPECT_EQ(entry->getColumn(i)->isNull(0), details->getColumn(src)->isNull(r)) << names[i];
            EXPECT_EQ(entry->getColumn(i)->getString(0), details->getColumn(src)->getString(r)) << names[i];
        }
    }
}

}  // namespace comptest
