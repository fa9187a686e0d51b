// SubTable: a read-only window of rows over another table.

#include <algorithm>
#include <vector>

#include "krv/exceptions.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "value/table_internal.h"

namespace krv {

namespace {

using tableimpl::EDGE_PRINTED_ROWS;
using tableimpl::FULLY_PRINTED_ROWS;

// Presents chosen rows of another table as a read-only table, either a contiguous range or a list
// of row numbers. A set `index_` selects the list form, and a null one the range given by `start_`
// and `length_`. Reads go through to the underlying table at the time of the call, so later
// changes there show, and row numbers are checked when used, not when the list is set. Whole
// columns are taken by getColumn(), single rows by way of baseRow().
void checkRange(const TableSP& table, INDEX start, INDEX length) {
    // The sum is taken in 64 bits so that a large start and length cannot overflow past the check.
    // For 10 rows, start 8 with length 2 passes, as does start 10 with length 0, but start 8 with
    // length 3 fails.
    if (start < 0 || length < 0 || static_cast<long long>(start) + length > table->rows())
        throw RuntimeException("The window [" + std::to_string(start) + ", " +
                               std::to_string(static_cast<long long>(start) + length) +
                               ") is not within a table of " + std::to_string(table->rows()) + " rows.");
}

}  // namespace

// Checks the type and shape, not the row numbers themselves. getColumn() casts the index to a
// Vector unchecked on the strength of this test.
void SubTable::checkIndexVector(const ConstantSP& indexVector) {
    const bool ok = indexVector && indexVector->isVector() && !indexVector->isArrayVector() &&
                    (indexVector->getType() == DT_INT || indexVector->getType() == DT_LONG ||
                     indexVector->getType() == DT_SHORT || indexVector->getType() == DT_CHAR) &&
                    dynamic_cast<const Vector*>(indexVector.get()) != nullptr;
    if (!ok) throw RuntimeException("The rows of a SubTable must be given as a vector of integers.");
}

SubTable::SubTable(const TableSP& table, INDEX start, INDEX length) : table_(table) {
    // Must precede reset(), whose range check already reads the table's row count.
    if (!table_) throw RuntimeException("A SubTable needs a table.");
    setReadOnly(true);
    reset(start, length);
}

SubTable::SubTable(const TableSP& table, const ConstantSP& indexVector) : table_(table) {
    if (!table_) throw RuntimeException("A SubTable needs a table.");
    setReadOnly(true);
    reset(indexVector);
}

void SubTable::reset(INDEX start, INDEX length) {
    // Checked before any field changes, so a refused range leaves the previous window in place.
    checkRange(table_, start, length);
    start_ = start;
    length_ = length;
    index_ = nullptr;
}

void SubTable::reset(const ConstantSP& indexVector) {
    checkIndexVector(indexVector);
    // The vector is shared, not copied: changing it later changes which rows are shown.
    index_ = indexVector;
    start_ = 0;
    length_ = 0;
}

// With an index, repeated and even invalid row numbers count. For a range of start 5 and length
// 10, a table cut to 8 rows leaves 3, and one cut to 4 leaves 0 rather than -1.
INDEX SubTable::rows() const {
    if (index_) return index_->size();
    // The table may have lost rows since the window was set.
    return std::max(0, std::min(length_, table_->rows() - start_));
}

INDEX SubTable::columns() const { return table_->columns(); }

INDEX SubTable::baseRow(INDEX row) const {
    if (row < 0 || row >= rows())
        throw RuntimeException("Row " + std::to_string(row) + " is out of range: the table has " +
                               std::to_string(rows()) + " rows.");
    if (!index_) return start_ + row;
    const long long r = index_->getLong(row);
    // Compared at 64 bits before narrowing to INDEX. A null row number is negative, so it fails
    // here too.
    if (r < 0 || r >= table_->rows())
        throw RuntimeException("Row " + (r == NULL_LONG ? std::string("null") : std::to_string(r)) +
                               " is out of range: the table has " + std::to_string(table_->rows()) + " rows.");
    return static_cast<INDEX>(r);
}

ConstantSP SubTable::getColumn(INDEX index) const {
    ConstantSP column = table_->getColumn(index);
    Vector* vec = dynamic_cast<Vector*>(column.get());
    if (vec == nullptr) throw RuntimeException("A table column must be a vector.");
    if (!index_) {
        const INDEX n = rows();
        return vec->getSubVector(start_, n);
    }
    const Vector& idx = static_cast<const Vector&>(*index_);
    const INDEX n = idx.size();
    if (idx.getType() == DT_INT && idx.getDataArray() != nullptr) {
        // INT row numbers are read in place; a negative one (null included)
        // takes the checked path below for its message.
        const INDEX* rows = static_cast<const INDEX*>(idx.getDataArray());
        INDEX i = 0;
        while (i < n && rows[i] >= 0) ++i;
        if (i == n) {
            // A row number past the end also leaves the fast path, so the gather below runs in
            // place with numbers from 0 to size - 1 alone.
            const INDEX size = vec->size();
            i = 0;
            while (i < n && rows[i] < size) ++i;
            if (i == n) return detail::gatherRows(VectorSP(vec), rows, n);
        }
    }
    // Read at full width: a LONG row number beyond the INT range must not wrap
    // onto a valid row.
    std::vector<long long> wide(static_cast<size_t>(n));
    if (!idx.getLong(0, n, wide.data())) throw RuntimeException("Can't read the row numbers of a SubTable.");
    std::vector<INDEX> rowsOf(static_cast<size_t>(n));
    for (INDEX i = 0; i < n; ++i) {
        if (wide[i] < 0 || wide[i] > INT_MAX)
            throw RuntimeException("Row " + (wide[i] == NULL_LONG ? std::string("null") : std::to_string(wide[i])) +
                                   " is out of range: the table has " + std::to_string(table_->rows()) + " rows.");
        // Narrowing is harmless only after the test above: 4294967297 would otherwise turn into
        // row 1.
        rowsOf[i] = static_cast<INDEX>(wide[i]);
    }
    return detail::gatherRows(VectorSP(vec), rowsOf.data(), n);
}

const std::string& SubTable::getColumnName(INDEX index) const { return table_->getColumnName(index); }
DATA_TYPE SubTable::getColumnType(INDEX index) const { return table_->getColumnType(index); }
int SubTable::getColumnExtraParam(INDEX index) const { return table_->getColumnExtraParam(index); }
INDEX SubTable::getColumnIndex(const std::string& name) const { return table_->getColumnIndex(name); }

// Reports refusal through the return value and `errMsg`, unlike clear() and sortBy(), which throw.
bool SubTable::append(std::vector<ConstantSP>& values, INDEX& insertedRows, std::string& errMsg) {
    (void)values;
    insertedRows = 0;
    errMsg = "Can't append to a SubTable: it is a read-only window; append to its table instead.";
    return false;
}

void SubTable::clear() { throw RuntimeException("Can't clear a SubTable: it is a read-only window."); }

void SubTable::sortBy(Heap* heap, const ConstantSP& key, const ConstantSP& ascending) {
    (void)heap;
    (void)key;
    (void)ascending;
    throw RuntimeException("Can't sort a SubTable: it is a read-only window.");
}

ConstantSP SubTable::get(INDEX index) const { return table_->get(baseRow(index)); }

// Builds a BasicTable from the selected rows of each column; a bad row number in the index makes
// getColumn() throw from here.
ConstantSP SubTable::getValue() const {
    const INDEX n = columns();
    std::vector<ConstantSP> cols(n);
    std::vector<std::string> names(n);
    for (INDEX c = 0; c < n; ++c) {
        cols[c] = getColumn(c);
        names[c] = getColumnName(c);
    }
    return ConstantSP(new BasicTable(cols, names));
}

TableSP SubTable::getInstance(INDEX capacity) const { return table_->getInstance(capacity); }

std::string SubTable::getString() const {
    const INDEX total = rows();
    if (total <= FULLY_PRINTED_ROWS) return Table::getString();
    // Only the printed rows are gathered: a window over the first and last
    // rows of the underlying table.
    VectorSP picked = Util::createVector(DT_LONG, 2 * EDGE_PRINTED_ROWS);
    // The first half of `picked` takes the leading rows and the second half the trailing ones.
    // With 1000 rows, slot EDGE_PRINTED_ROWS gets row 1000 - EDGE_PRINTED_ROWS and the last slot
    // gets row 999, each translated by baseRow().
    for (INDEX r = 0; r < EDGE_PRINTED_ROWS; ++r) {
        picked->setLong(r, baseRow(r));
        picked->setLong(EDGE_PRINTED_ROWS + r, baseRow(total - EDGE_PRINTED_ROWS + r));
    }
    // Built over `table_` rather than this window, because `picked` already holds row numbers of
    // the underlying table.
    SubTable edges(table_, picked);
    // The real total is passed along since `edges` itself knows just the picked rows.
    return tableimpl::tableText(edges, EDGE_PRINTED_ROWS, total);
}

}  // namespace krv
