// What a vector knows of the tables that hold it as a column.
//
// A table's columns are its storage, and the table keeps rules over them: its
// columns are as long as it is, a keyed table's index follows its key
// columns, a stream table's subscribers follow its rows. Whoever else holds a
// column vector (a Python wrapper of a script's result, a variable a script
// was given) writes into it under those rules (krv/table.h,
// checkHeldColumnWrite and changeHeldColumn). So each table that takes a
// vector as a column, or hands out a vector of storage it reads rows from,
// records its home in the vector; a home names its table while the table
// lives. A copy of a vector is no table's column and starts with no homes.
#pragma once

#include <atomic>
#include <vector>

#include "krv/object_ptr.h"
#include "krv/types.h"

namespace krv {

// A table's entry in its columns: the table while it lives, nothing after
// (value/column_homes.cpp).
class TableHome;

// The homes a vector records (Vector::columnHomes).
class ColumnHomes {
public:
    ColumnHomes() noexcept = default;
    ColumnHomes(const ColumnHomes&) noexcept {}
    ColumnHomes& operator=(const ColumnHomes&) noexcept { return *this; }
    ~ColumnHomes();

    // Whether a table may hold the vector: false for a vector no table took,
    // the test every write into a vector makes first.
    bool any() const noexcept { return first_.load(std::memory_order_acquire) != nullptr; }
    // Records `home`, once.
    void add(TableHome* home);
    // The tables of the homes recorded that still live, held; the homes of
    // tables gone are dropped.
    std::vector<TableSP> tables();

private:
    // Puts `home` in the empty first place; false when it is taken.
    bool takeEmpty(TableHome* home);

    std::atomic<TableHome*> first_{nullptr};  // holds one reference
    std::vector<ObjectPtr<TableHome>>* more_ = nullptr;  // owned; made for a second table
};

}  // namespace krv
