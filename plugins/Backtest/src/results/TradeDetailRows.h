// Order-detail rows an engine has written but not yet handed to its
// trade-details table: one typed store per column, filled a row at a time
// and appended to the table's columns in one append per column.
//
// Writing a row cell by cell into one-element vectors and appending each cell
// on its own was the largest part of an order's path in a day-bar run
// (callgrind of bench/backtest/bench_jit_backtest.py's JIT run: ~4,800
// instructions per order row); a row here is a few stores.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "krv/table.h"
#include "krv/types.h"

namespace krv {
namespace BacktestPlugin {

class TradeDetailRows {
public:
    // The column types of the table the rows go to; drops rows not flushed.
    // A column of another storage than long, int, double or STRING takes no
    // row here: every row of such a layout is refused.
    void setLayout(const std::vector<DATA_TYPE>& types);
    bool empty() const { return rows_ == 0; }
    size_t rows() const { return rows_; }

    // One row: begin(), one put per column in column order, then commit().
    // A put the column's storage cannot take as it is, or a row of another
    // width, refuses the row: commit() returns false and nothing is kept.
    void begin();
    // `type`, when given, is the type the value stands for: a column of
    // another type (one of the same storage too) refuses it.
    void putLong(long long value, DATA_TYPE type = DT_VOID);
    void putInt(int value, DATA_TYPE type = DT_VOID);
    void putDouble(double value, DATA_TYPE type = DT_VOID);
    void putString(std::string_view text, DATA_TYPE type = DT_VOID);
    // The column's null (an empty text for a STRING column).
    void putNull();
    // A cell of the column's own type: a scalar or a one-element vector.
    void putCell(const ConstantSP& cell);
    bool commit();

    // Appends the rows to `table` and empties the store: straight into its
    // columns when it is a basic table without a lock whose columns still
    // have the layout's types, else through the general table append.
    void flushInto(const TableSP& table);

private:
    enum class Kind : char { LONG, INT, DOUBLE, TEXT, NONE };
    struct Column {
        DATA_TYPE type = DT_VOID;
        Kind kind = Kind::NONE;
        std::vector<long long> longs;
        std::vector<int> ints;
        std::vector<double> doubles;
        // Texts by row; kept past a flush so that their storage is reused.
        std::vector<std::string> texts;
    };

    Column* next(Kind kind, DATA_TYPE type = DT_VOID);
    void dropPartialRow();
    void clearRows();
    ConstantSP columnVector(const Column& column, int n) const;
    bool appendTo(Vector& target, const Column& column, int n) const;

    std::vector<Column> columns_;
    std::vector<ConstantSP> targets_;  // the table's columns while a flush runs
    size_t rows_ = 0;
    size_t cursor_ = 0;
    bool refused_ = false;
};

}  // namespace BacktestPlugin
}  // namespace krv
