// The onSnapshot message of the cryptocurrency backtester: a dictionary of
// symbol -> row dictionary (column name -> value), as a row of the quotation
// table reads. Each symbol's row dictionary and its values are made once and
// refilled in place for every call, so a steady stream of snapshots builds
// no new objects; a message kept by the strategy shows the latest row.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "krv/dictionary.h"
#include "krv/table.h"
#include "krv/vector.h"

namespace krv {
namespace BacktestPlugin {

class CryptoSnapshotMessage {
public:
    CryptoSnapshotMessage();

    // The message of `messages`: the rows of a window over the quotation table
    // (whose row numbers are `rows`), or every row of a table of saved rows.
    // Keys are the symbol column's texts in row order (the first column's
    // when there is none); a symbol seen twice holds its last row.
    ConstantSP build(const TableSP& messages, const VectorSP& rows);
    // Lets go of the table read last; its columns are read again on the next build.
    void release() {
        bound_ = TableSP();
        values_.clear();
        arrays_.clear();
        storage_.clear();
    }

private:
    // How one column's value is refilled in place.
    enum CellKind { CELL_BOOL, CELL_INTEGER, CELL_FLOATING, CELL_TEXT, CELL_DECIMAL, CELL_ARRAY, CELL_OTHER };
    struct Column {
        std::string name;
        DATA_TYPE type;
        int scale;
        CellKind kind;
    };
    struct Record {
        ConstantSP key;
        DictionarySP row;
        std::vector<ConstantSP> values;  // by column; empty until the first fill
        unsigned long long listed = 0;   // the call that last listed it
    };

    // Takes the columns of `source`; the column list is rebuilt (and every
    // record forgotten) when they differ from the ones the records were made for.
    void bindColumns(const TableSP& source);
    // The column list of `table`, every record forgotten.
    void rebuildColumns(const Table& table);
    void fill(Record& record, INDEX row);

    std::vector<Column> columns_;
    // The table read last, held so that its columns stay what values_ holds.
    TableSP bound_;
    std::vector<ConstantSP> values_;
    // Of each array column of the bound table: its values and row ends.
    std::vector<std::pair<VectorSP, VectorSP>> arrays_;
    // The storage of DECIMAL128 columns and of array columns, when in one
    // block; null otherwise.
    struct Storage {
        const int128* values;
        const int* ends;
    };
    std::vector<Storage> storage_;
    std::vector<int128> levels_;
    std::unordered_map<std::string, Record> records_;
    // The records of the previous message, in key order.
    std::vector<Record*> keys_;
    std::vector<Record*> scratch_;
    unsigned long long calls_ = 0;
    DictionarySP message_;
    std::string symbol_;
};

}  // namespace BacktestPlugin
}  // namespace krv
