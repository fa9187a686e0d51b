// Tables: named columns of equal length.
//
// A table is a value of form TABLE. Its data type is DT_VOID: a table has no
// element type of its own (each column has one), and DT_VOID is the code the
// engine gives values without one. A table is never null.
//
// BasicTable owns its columns (vectors, shared with whoever handed them in);
// SubTable is a window (a row range or a list of row numbers) over another
// table that copies nothing until a column of the window is asked for.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "krv/constant.h"
#include "krv/table_lock.h"

namespace krv {

class TableHome;
class TableLock;

enum TABLE_TYPE : int {
    BASICTBL = 0,
    STREAMTBL = 1,
    SUBTBL = 2,
    STREAMENGINE = 19,
    OLTPTBL = 20,  // a table of the OLTP store seen through a connection
    DFSTBL = 21,   // a table of an on-disk catalog database
};

class Table : public Constant {
public:
    Table() : Constant(DT_VOID, DF_TABLE) {}
    ~Table() override;

    virtual TABLE_TYPE getTableType() const = 0;
    bool isBasicTable() const { return getTableType() == BASICTBL; }

    // ---- schema ----------------------------------------------------------------
    INDEX size() const override { return rows(); }
    INDEX rows() const override = 0;
    INDEX columns() const override = 0;
    virtual ConstantSP getColumn(INDEX index) const = 0;
    // Throws RuntimeException for a name that is not a column.
    ConstantSP getColumn(const std::string& name) const;
    // Column `index` for a writer that changes it in place (its elements,
    // its length). A table that stores its columns first gives a column
    // another holder holds too (FLAG_SHARED, krv/ownership.h) a copy of its
    // own in its place, so that holder keeps its value;
    // the copy is made once per such mark. Others give getColumn(index).
    virtual ConstantSP getColumnToWrite(INDEX index) { return getColumn(index); }
    // Whether column `index` is one of the table's keys (a keyed table's key
    // columns): its rows change through the table's own operations only.
    virtual bool isKeyColumn(INDEX index) const {
        (void)index;
        return false;
    }
    // The position of column `name` for a write into it in place (t[`a][rows]
    // = v, t[`a] = v, an in-place built-in on t[`a]), or the refusal of it:
    // only an in-memory table's columns are its storage. A window, a stream,
    // an OLTP or a stored table changes through its own operations, a
    // read-only table or column not at all, and a keyed table's key columns
    // through update, which keeps its index.
    INDEX columnToWriteIn(const std::string& name) const;
    // Whether writers may change the columns in place at all (under the
    // other rules of columnToWriteIn): an in-memory table's columns are its
    // storage; a window's, a stream's or a stored table's are not, nor the
    // rows a store keeps in memory for one of its tables.
    virtual bool columnsWritableInPlace() const { return getTableType() == BASICTBL; }
    // The position of the vector `column` (that object) among the columns,
    // or -1. A table whose columns are made on each read holds none.
    virtual INDEX columnPosition(const Constant& column) const;
    virtual const std::string& getColumnName(INDEX index) const = 0;
    virtual DATA_TYPE getColumnType(INDEX index) const = 0;
    // The decimal scale of a column (0 for other types).
    virtual int getColumnExtraParam(INDEX index) const = 0;
    // The position of a column, or -1.
    virtual INDEX getColumnIndex(const std::string& name) const = 0;
    bool contain(const std::string& name) const { return getColumnIndex(name) >= 0; }

    // ---- name and sharing --------------------------------------------------------
    const std::string& getName() const { return name_; }
    void setName(const std::string& name) { name_ = name; hasName_ = true; }
    // False until a name is set.
    bool hasName() const { return hasName_; }
    // Sets the name but leaves hasName() as it was: a name drawn for display
    // and column references of a table nobody named.
    void setDrawnName(const std::string& name) { name_ = name; }
    bool isShared() const { return shared_; }
    // Marks the table shared (or no longer): while it is, what it holds
    // counts as held memory (krv/memory_budget.h).
    virtual void setShared(bool shared);
    // The bytes the table holds for its users beyond any run, about: a
    // shared table's rows, an engine's state; 0 for a table only its
    // session holds. Cheap (no walk of the rows).
    virtual long long heldEstimate() const { return 0; }
    // Reports heldEstimate() as the table's held memory: the kinds of table
    // that change in place call it after a change of their rows or state
    // (with the table's lock), share when it shares the table.
    void noteHeld() noexcept;
    // The table's lock when threads may use it at once (a shared table, a
    // stream table), else null: writers hold it alone while they change the
    // table, readers together while they read it (krv/table_lock.h).
    virtual TableLock* getLock() const { return nullptr; }
    // The rows as they are now, as a table that no later write changes, for
    // a reader that reads the table more than once (its row count, then
    // each column) and must see one state of it throughout: a stored table,
    // which other sessions write without a lock readers could hold, gives
    // its read view. Null for the others: their rows change only under
    // getLock(), which such a reader holds instead, or not at all.
    virtual TableSP viewForReads() const { return nullptr; }

    // ---- rows --------------------------------------------------------------------
    // Appends rows: `values` holds either one vector (or scalar) per column by
    // position, or one table whose rows are all appended. Values convert to the
    // column types where that loses nothing. On refusal returns false with a
    // non-empty `errMsg` and leaves the table unchanged.
    virtual bool append(std::vector<ConstantSP>& values, INDEX& insertedRows, std::string& errMsg) = 0;
    // Removes every row; the table object and its schema stay. Throws on a read-only table.
    virtual void clear() = 0;
    // Sorts the rows in place, stably, by the column(s) named in `key` (a STRING
    // scalar or vector), ascending per `ascending` (a BOOL scalar for all keys or
    // a BOOL vector, one per key; empty = ascending). Nulls sort first.
    virtual void sortBy(Heap* heap, const ConstantSP& key, const ConstantSP& ascending) = 0;
    // The rows (ascending INT positions) where each of `columns` equals its
    // entry of `values` (a scalar, or a vector of alternatives), found through
    // an index of the table; null when the table has no index for them (the
    // caller then compares every row).
    virtual ConstantSP lookupKeys(const std::vector<INDEX>& columns, const std::vector<ConstantSP>& values) const {
        (void)columns;
        (void)values;
        return nullptr;
    }
    // The cells of column `index` at rows `positions` (INT positions), as a
    // new vector, for a kind of table whose getColumn assembles a column
    // from parts (so that a reader of few rows does not pay for all of
    // them); null for the others, whose column the caller gathers.
    virtual ConstantSP getColumnRows(INDEX index, const ConstantSP& positions) const {
        (void)index;
        (void)positions;
        return nullptr;
    }

    // ---- derived values -----------------------------------------------------------
    // Row `index` as a dictionary column name -> value (STRING -> ANY, ordered).
    ConstantSP get(INDEX index) const override;
    using Constant::get;
    // The column named by a STRING scalar.
    ConstantSP getMember(const ConstantSP& key) const override;
    // The column names (STRING vector).
    ConstantSP keys() const override;
    // The columns (ANY vector holding the column objects).
    ConstantSP values() const override;
    // An empty table of the same schema with room for `capacity` rows.
    virtual TableSP getInstance(INDEX capacity) const = 0;
    // A copy of this table's kind and rules (its key columns and time
    // column) holding the rows of `rows`, a basic table of this schema whose
    // columns it takes over; null when a copy of this table is a plain table.
    // copy and deepCopy make their copies through it, so that a copy of a
    // keyed table stays unique by key.
    virtual TableSP copyOfKind(const TableSP& rows) const {
        (void)rows;
        return nullptr;
    }
    std::string getString() const override;
    using Constant::getString;
    // Iterates over the rows (row dictionaries).
    ConstantSP getIterator(const ConstantSP& self) const override;

protected:
    // Records in `column`, a vector this table holds as a column or hands
    // out from storage it reads its rows from, that the table holds it
    // (krv/column_homes.h); a write into it by whoever else holds the
    // vector then follows the table's rules.
    void linkColumn(const Constant& column) const;
private:
    mutable std::atomic<TableHome*> home_{nullptr};  // holds one reference once made
    std::atomic<long long> held_{0};  // last reported by noteHeld
    std::string name_;
    bool hasName_ = false;
    bool shared_ = false;
};

// About the bytes the vector `column` holds, from its length and the width
// of its type (no walk of its elements).
long long columnBytesEstimate(const Constant& column);
// About the bytes of the rows an append is given (one table, or a value per
// column), as columnBytesEstimate.
long long appendedBytesEstimate(const std::vector<ConstantSP>& values);

class BasicTable : public Table {
public:
    // Columns must be vectors and names distinct, one per column (throws
    // RuntimeException otherwise). The columns are shared, not copied.
    BasicTable(const std::vector<ConstantSP>& columns, const std::vector<std::string>& names);
    ~BasicTable() override;

    TABLE_TYPE getTableType() const override { return BASICTBL; }
    INDEX rows() const override;
    INDEX columns() const override { return static_cast<INDEX>(columns_.size()); }
    ConstantSP getColumn(INDEX index) const override;
    using Table::getColumn;
    ConstantSP getColumnToWrite(INDEX index) override;
    INDEX columnPosition(const Constant& column) const override;
    const std::string& getColumnName(INDEX index) const override;
    DATA_TYPE getColumnType(INDEX index) const override;
    int getColumnExtraParam(INDEX index) const override;
    INDEX getColumnIndex(const std::string& name) const override;

    // Gives the table a lock (once); sharing a table gives it one too.
    void enableLock();
    TableLock* getLock() const override { return lock_.get(); }
    void setShared(bool shared) override;
    long long heldEstimate() const override;

    // Every path that adds rows goes through this function.
    bool append(std::vector<ConstantSP>& values, INDEX& insertedRows, std::string& errMsg) override;
    void clear() override;
    void sortBy(Heap* heap, const ConstantSP& key, const ConstantSP& ascending) override;

    // ---- columns in place ----------------------------------------------------------
    // Removes the named columns. Throws RuntimeException, changing nothing,
    // for a name that is not a column, for a read-only table, or when no
    // column would remain.
    void dropColumns(const std::vector<std::string>& names);
    // Renames column oldNames[i] to newNames[i]. Throws RuntimeException,
    // changing nothing, for lists of different lengths, a name that is not
    // a column or is given twice, an empty new name, a read-only table, or
    // when two columns would share a name.
    void renameColumns(const std::vector<std::string>& oldNames, const std::vector<std::string>& newNames);
    // Puts column order[i] at position i; `order` is a permutation of the
    // positions (throws RuntimeException, changing nothing, otherwise).
    void reorderColumns(const std::vector<INDEX>& order);
    // Column `index` becomes `column`, a vector of rows() elements of any
    // type; a new column `name` is added at the end when index is -1.
    void setColumn(INDEX index, const std::string& name, const ConstantSP& column);
    // Appends columns (vectors as long as the table) under new names. Throws
    // RuntimeException, changing nothing, for a read-only table, a name that
    // is empty, taken or given twice, or a column of another length.
    void addColumns(const std::vector<std::string>& names, const std::vector<ConstantSP>& columns);

    ConstantSP get(INDEX index) const override;
    using Table::get;
    // An independent copy: new columns with the same rows, the same name.
    ConstantSP getValue() const override;
    TableSP getInstance(INDEX capacity) const override;

private:
    // columns_[index], which a holder outside (FLAG_SHARED) no longer shares:
    // replaced by a copy of its own when marked. With the lock held.
    Vector& ownColumn(size_t index);

    std::vector<VectorSP> columns_;
    std::vector<std::string> names_;
    std::unique_ptr<TableLock> lock_;
};

// A window over another table: rows [start, start+length) or the rows listed
// in an index vector (INT or LONG row numbers, read when used). Creating or
// re-pointing a window copies nothing; getColumn() builds the window's column
// on each call. Windows are read-only: append, clear and sortBy refuse.
class SubTable : public Table {
public:
    // Throws RuntimeException when the range is not within the table.
    SubTable(const TableSP& table, INDEX start, INDEX length);
    // Throws RuntimeException when `indexVector` is not a vector of integers.
    SubTable(const TableSP& table, const ConstantSP& indexVector);

    void reset(INDEX start, INDEX length);
    void reset(const ConstantSP& indexVector);
    const TableSP& getTable() const { return table_; }

    TABLE_TYPE getTableType() const override { return SUBTBL; }
    INDEX rows() const override;
    INDEX columns() const override;
    ConstantSP getColumn(INDEX index) const override;
    using Table::getColumn;
    const std::string& getColumnName(INDEX index) const override;
    DATA_TYPE getColumnType(INDEX index) const override;
    int getColumnExtraParam(INDEX index) const override;
    INDEX getColumnIndex(const std::string& name) const override;

    bool append(std::vector<ConstantSP>& values, INDEX& insertedRows, std::string& errMsg) override;
    void clear() override;
    void sortBy(Heap* heap, const ConstantSP& key, const ConstantSP& ascending) override;

    ConstantSP get(INDEX index) const override;
    using Table::get;
    // The window's rows as a new basic table.
    ConstantSP getValue() const override;
    TableSP getInstance(INDEX capacity) const override;
    std::string getString() const override;
    using Table::getString;
    // A window's columns are new vectors on each read.
    INDEX columnPosition(const Constant&) const override { return -1; }

private:
    // The row of the underlying table behind window row `row`.
    INDEX baseRow(INDEX row) const;
    static void checkIndexVector(const ConstantSP& indexVector);

    TableSP table_;
    INDEX start_ = 0;
    INDEX length_ = 0;
    ConstantSP index_;  // empty for a range window
};

// ---- writes into a column by whoever holds it ----------------------------------------

// A change of a column's elements in place, its length kept (x[i] = v):
// refused, as Table::columnToWriteIn refuses it, where a table that holds the
// vector `column` as a column changes only through its own operations.
void checkHeldColumnWrite(const Constant& column);

// What changes a vector in place (an in-place built-in on its first
// argument); it is given the vector to change and returns its result.
using ColumnChange = std::function<ConstantSP(const ConstantSP& vector)>;

// An in-place change `function` (append!, sort!, ...) of the vector `column`
// by whoever holds it. Where live tables hold the vector as a column, the
// change follows their rules: refused as Table::columnToWriteIn refuses it;
// otherwise `change` runs on a copy, whose elements are written back into the
// column object (every holder of it sees them) when its length is the
// column's; a change of length is refused, naming the column and the table.
// A refused change changes nothing. False, with nothing done, when no table
// holds the vector; else true, with the change's result in `result` (the
// column in place of the copy).
bool changeHeldColumn(const ConstantSP& column, const std::string& function, const ColumnChange& change,
                      ConstantSP& result);

// The same change of column `index` of `table`, reached through the table
// (a script's sort!(t[`a])); `tableName` names the table in a refusal. The
// caller has checked the write with Table::columnToWriteIn.
ConstantSP changeTableColumn(Table& table, INDEX index, const std::string& tableName, const std::string& function,
                             const ColumnChange& change);

namespace detail {
// A new vector (same type and scale) holding rows[0..n) of `column`, in that
// order. Throws RuntimeException for a row outside the column.
VectorSP gatherRows(const VectorSP& column, const INDEX* rows, INDEX n);
// The same for rows the engine built itself and knows to be valid: no check.
VectorSP gatherTrustedRows(const VectorSP& column, const INDEX* rows, INDEX n);
}  // namespace detail

}  // namespace krv
