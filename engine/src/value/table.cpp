// The Table interface's shared behaviour and BasicTable: schema, columns in
// place, rows as dictionaries, copies and the text form. Appends are in
// table_append.cpp, sorting in table_sort.cpp.

#include "krv/table.h"

#include <algorithm>
#include <exception>

#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/iterator.h"
#include "krv/memory_budget.h"
#include "krv/mutex.h"
#include "krv/null_origins.h"
#include "krv/ownership.h"
#include "krv/scalar.h"
#include "krv/table_lock_writes.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "value/nesting.h"
#include "value/table_internal.h"
#include "vector/unfilled_vector.h"

namespace krv {

using namespace tableimpl;

// ---- gathering rows ---------------------------------------------------------------------

namespace detail {

namespace {

// rows[0..n) of `column`, every row valid.
VectorSP gatherValidRows(const VectorSP& column, const INDEX* rows, INDEX n) {
    // Picks the cheapest copy the storage allows. Columns with a flat data array are copied unit
    // by unit into a new buffer, ANY columns go element by element, and whatever is left is
    // appended in runs. A path that gets no usable buffer falls through to the next one, so the
    // order of the blocks matters.
    const DATA_TYPE t = column->getType();
    const int width = fixedWidth(t);
    const char* src = static_cast<const char*>(column->getDataArray());
    if ((width > 0 || t == DT_SYMBOL) && src != nullptr) {
        // Straight into unwritten storage (a SYMBOL copy shares the base).
        void* dst = nullptr;
        VectorSP out = vecimpl::unfilledLike(*column, n, dst);
        // A null buffer is accepted when n is 0, since the copy loop then never touches it.
        if (out && (dst != nullptr || n == 0)) {
            visitRawType(t, [&](auto tag) {
                using U = typename decltype(tag)::type;
                // The visitor is instantiated for each raw type, so types without a fixed unit
                // must be compiled out here rather than skipped at run time.
                if constexpr (unitWidth<U>() > 0) {
                    const U* s = reinterpret_cast<const U*>(src);
                    U* d = static_cast<U*>(dst);
                    // Rows may repeat and come in any order: rows {4, 0, 4} give s[4], s[0], s[4].
                    for (INDEX i = 0; i < n; ++i) d[i] = s[rows[i]];
                }
            });
            // The flag is taken from the whole source column, not worked out from the picked rows,
            // so it can be set although none of the gathered values is null.
            out->setNullFlag(column->getNullFlag());
            carryInfiniteNulls(*column, *out, rows, n);
            return out;
        }
    }
    // Reached when unfilledLike gave no vector or no buffer. The copy is the same, but into an
    // ordinary vector created at full length n, with the extra type parameter (the scale of a
    // decimal) passed on.
    if (width > 0 && src != nullptr) {
        VectorSP out = Util::createVector(t, n, n, true, column->getExtraParamForType());
        char* dst = out ? static_cast<char*>(out->getDataArray()) : nullptr;
        if (dst != nullptr) {
            visitRawType(t, [&](auto tag) {
                using U = typename decltype(tag)::type;
                if constexpr (unitWidth<U>() > 0) {
                    const U* s = reinterpret_cast<const U*>(src);
                    U* d = reinterpret_cast<U*>(dst);
                    for (INDEX i = 0; i < n; ++i) d[i] = s[rows[i]];
                }
            });
            out->setNullFlag(column->getNullFlag());
            carryInfiniteNulls(*column, *out, rows, n);
            return out;
        }
    }
    if (t == DT_ANY) {
        VectorSP out = Util::createVector(DT_ANY, n, n);
        for (INDEX i = 0; i < n; ++i) out->set(i, column->get(rows[i]));
        return out;
    }
    // Other storage: append runs of consecutive rows.
    VectorSP out = asVector(column->getInstance(n));
    // Each pass takes the longest run of rows that rise by one. Rows {3, 4, 5, 9} become
    // append(column, 3, 3) and then append(column, 9, 1); a repeated or falling row number ends a
    // run.
    for (INDEX i = 0; i < n;) {
        INDEX j = i + 1;
        while (j < n && rows[j] == rows[j - 1] + 1) ++j;
        if (!out->append(column, rows[i], j - i))
            throw RuntimeException("Can't copy rows of a " + Util::getDataTypeString(t) + " column.");
        i = j;
    }
    return out;
}

}  // namespace

VectorSP gatherRows(const VectorSP& column, const INDEX* rows, INDEX n) {
    const INDEX size = column->size();
    // The whole list is checked before anything is copied, because gatherValidRows indexes raw
    // memory without looking. A row equal to the size is already out of range.
    for (INDEX i = 0; i < n; ++i) {
        if (rows[i] < 0 || rows[i] >= size)
            throw RuntimeException("Row " + std::to_string(rows[i]) + " is out of range: the table has " +
                                   std::to_string(size) + " rows.");
    }
    return gatherValidRows(column, rows, n);
}

VectorSP gatherTrustedRows(const VectorSP& column, const INDEX* rows, INDEX n) {
    // No check here: the caller vouches for the indices. Table::getString can do so because it
    // builds them from the row count while it holds the read guard.
    return gatherValidRows(column, rows, n);
}

}  // namespace detail

// ---- Table ----------------------------------------------------------------------------

INDEX Table::columnToWriteIn(const std::string& name) const {
    if (!columnsWritableInPlace())
        throw RuntimeException("Cannot assign into column '" + name + "' of a " +
                               (getTableType() == SUBTBL ? std::string("table window") : "shared or stored table") +
                               " in place; use update");
    if (isReadOnly()) throw RuntimeException("Cannot assign into column '" + name + "': the table is read-only");
    const INDEX c = getColumnIndex(name);
    if (c < 0) throw RuntimeException("The table has no column '" + name + "'");
    if (isKeyColumn(c))
        throw RuntimeException("Cannot assign into key column '" + name + "' of a keyed table in place; use update");
    if (getColumn(c)->isReadOnly())
        throw RuntimeException("Cannot assign into column '" + name + "': the column is read-only");
    return c;
}

ConstantSP Table::getColumn(const std::string& name) const {
    const INDEX i = getColumnIndex(name);
    if (i < 0) throw RuntimeException("The table has no column named '" + name + "'.");
    return getColumn(i);
}

ConstantSP Table::get(INDEX index) const {
    // The guard spans the range check and the reads of the columns, so the row comes from one
    // state of the table. It also means that BasicTable::getColumn finds the lock held and does
    // not mark the columns shared.
    TableReadGuard guard(getLock());
    if (index < 0 || index >= rows())
        throw RuntimeException("Row " + std::to_string(index) + " is out of range: the table has " +
                               std::to_string(rows()) + " rows.");
    const INDEX n = columns();
    DictionarySP row(new Dictionary(DT_STRING, DT_ANY, true));
    for (INDEX c = 0; c < n; ++c) row->set(ConstantSP(new String(getColumnName(c))), getColumn(c)->get(index));
    return row;
}

ConstantSP Table::getMember(const ConstantSP& key) const {
    if (!key || !key->isScalar() || !isText(key->getType()))
        throw RuntimeException("A table member must be named by a column name.");
    return getColumn(key->getString());
}

ConstantSP Table::keys() const {
    const INDEX n = columns();
    std::vector<std::string> names(n);
    for (INDEX i = 0; i < n; ++i) names[i] = getColumnName(i);
    // Created with length 0 and room for n, because appendString adds to the end. values() instead
    // creates its vector at length n, because it sets elements by position.
    VectorSP vec = Util::createVector(DT_STRING, 0, n);
    vec->appendString(names.data(), n);
    return vec;
}

ConstantSP Table::values() const {
    TableReadGuard guard(getLock());
    const INDEX n = columns();
    VectorSP vec = Util::createVector(DT_ANY, n, n);
    for (INDEX i = 0; i < n; ++i) vec->set(i, getColumn(i));
    return vec;
}

std::string tableimpl::tableText(const Table& table, INDEX gapAfter, INDEX totalRows) {
    // `table` may be just the edge rows of a larger table. totalRows is the row count of the full
    // one, and when it exceeds the rows at hand, a line of dots follows the first gapAfter rows
    // and a size line closes the text. When the counts are equal, gapAfter has no effect.
    const INDEX n = table.columns();
    const INDEX m = table.rows();
    const bool elided = totalRows > m;
    std::vector<std::vector<std::string>> cells(n);
    // Per cell: the width it needs in its column, and the width of its last
    // line (where the next column continues).
    std::vector<std::vector<size_t>> cellWidths(n), tailWidths(n);
    std::vector<size_t> widths(n);
    for (INDEX c = 0; c < n; ++c) {
        const ConstantSP column = table.getColumn(c);
        const Vector* col = asVector(column);
        cells[c].resize(m);
        cellWidths[c].resize(m);
        tailWidths[c].resize(m);
        bool ok = false;
        try {
            // Asks for the whole column's text at once. If the column refuses or throws, ok stays
            // false and the loop below goes cell by cell, overwriting whatever was partly filled
            // in.
            ok = col->getString(0, m, cells[c].data());
        } catch (const std::exception&) {
        }
        for (INDEX r = 0; ok && r < m; ++r) cellWidths[c][r] = tailWidths[c][r] = cells[c][r].size();
        // Cells that are whole values (tables, dictionaries, vectors in an
        // ANY column) print one nesting level deeper. Their text spans lines
        // and counts by its widest line, so a table nested in a cell adds its
        // width once rather than its whole text.
        for (INDEX r = 0; !ok && r < m; ++r) {
            const ConstantSP cell = col->get(r);
            std::string& s = cells[c][r];
            // At the nesting limit the cell's own text is not requested at all, which is what ends
            // the recursion through tables held in cells.
            if (TextDepth::elided()) {
                s = ELIDED_TEXT;
            } else {
                // Counts one level deeper for as long as it is in scope, so a getString nested
                // inside this cell sees the raised depth, and the level is given back even if the
                // call throws.
                TextDepth level;
                try {
                    s = cell->getString();
                } catch (const std::exception&) {
                    // A cell that can't be printed shows the name of its form, so one bad value
                    // does not lose the text of the whole table.
                    s = Util::getDataFormString(cell->getForm());
                }
            }
            if (cell->isScalar()) {
                cellWidths[c][r] = tailWidths[c][r] = s.size();
                continue;
            }
            // Finds the widest line and the last line. For "ab\ncdef\ng" the breaks at 2 and 7
            // give widths 2 and 4, and lineStart ends at 8, so the tail width is 1 and the cell
            // width 4.
            size_t widest = 0, lineStart = 0;
            for (size_t i = 0; i < s.size(); ++i) {
                if (s[i] != '\n') continue;
                widest = std::max(widest, i - lineStart);
                lineStart = i + 1;
            }
            tailWidths[c][r] = s.size() - lineStart;
            cellWidths[c][r] = std::max(widest, tailWidths[c][r]);
        }
        // The width covers the header, and the three dots when rows are left out. Together with
        // the cell widths below, this keeps widths[c] at or above each tail width, which the
        // unsigned subtraction in the padding relies on.
        widths[c] = std::max(table.getColumnName(c).size(), elided ? std::size_t{3} : std::size_t{0});
        for (size_t w : cellWidths[c]) widths[c] = std::max(widths[c], w);
    }
    std::string text;
    auto line = [&](auto cellOf, auto tailOf) {
        for (INDEX c = 0; c < n; ++c) {
            text += cellOf(c);
            // Padding counts from the end of the cell's last line, as that is where the next
            // column continues. With width 5 and tail 2 it adds 4 spaces, so the next column
            // starts at offset 6. The last column gets no trailing spaces.
            if (c + 1 < n) text.append(widths[c] - tailOf(c) + 1, ' ');
        }
        text += '\n';
    };
    line([&](INDEX c) { return table.getColumnName(c); }, [&](INDEX c) { return table.getColumnName(c).size(); });
    line([&](INDEX c) { return std::string(widths[c], '-'); }, [&](INDEX c) { return widths[c]; });
    const std::string dots = "...";
    for (INDEX r = 0; r < m; ++r) {
        line([&](INDEX c) -> const std::string& { return cells[c][r]; }, [&](INDEX c) { return tailWidths[c][r]; });
        if (elided && r + 1 == gapAfter)
            line([&](INDEX) -> const std::string& { return dots; }, [&](INDEX) { return dots.size(); });
    }
    if (elided) text += "[" + std::to_string(totalRows) + " rows x " + std::to_string(n) + " columns]\n";
    return text;
}

std::string Table::getString() const {
    TableReadGuard guard(getLock());
    const INDEX total = rows();
    // Passing the same count twice tells tableText that nothing is left out.
    if (total <= FULLY_PRINTED_ROWS) return tableText(*this, total, total);
    // Only the first and last rows are gathered.
    std::vector<INDEX> picked;
    // With 100 rows and an edge of 5 this picks 0 to 4 and 95 to 99. FULLY_PRINTED_ROWS must be at
    // least 2 * EDGE_PRINTED_ROWS - 1, or the two ranges would overlap and print rows twice; far
    // smaller still, and the unchecked gather below would get negative rows.
    for (INDEX r = 0; r < EDGE_PRINTED_ROWS; ++r) picked.push_back(r);
    for (INDEX r = total - EDGE_PRINTED_ROWS; r < total; ++r) picked.push_back(r);
    std::vector<ConstantSP> columns;
    std::vector<std::string> names;
    for (INDEX c = 0; c < this->columns(); ++c) {
        const ConstantSP column = getColumn(c);
        asVector(column);  // refuses a column that is not a vector
        columns.push_back(detail::gatherTrustedRows(column.dynamicCast<Vector>(), picked.data(),
                                                    static_cast<INDEX>(picked.size())));
        names.push_back(getColumnName(c));
    }
    TableSP edges = Util::createTable(names, columns);
    return tableText(*edges, EDGE_PRINTED_ROWS, total);
}

ConstantSP Table::getIterator(const ConstantSP& self) const { return ConstantSP(new Iterator(self)); }

// ---- BasicTable -------------------------------------------------------------------------

BasicTable::BasicTable(const std::vector<ConstantSP>& columns, const std::vector<std::string>& names) {
    if (columns.size() != names.size())
        throw RuntimeException("A table needs one name per column: " + std::to_string(names.size()) +
                               " names for " + std::to_string(columns.size()) + " columns.");
    columns_.reserve(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) {
        // The dynamic_cast is needed besides isVector(), since the static_cast below is only valid
        // for an object that really derives from Vector.
        if (!columns[i] || !columns[i]->isVector() || dynamic_cast<Vector*>(columns[i].get()) == nullptr)
            throw RuntimeException("Column " + names[i] + " is not a vector.");
        for (size_t j = 0; j < i; ++j)
            if (names[j] == names[i]) throw RuntimeException("Duplicate column name " + names[i] + ".");
        // Every row reads one element of each column.
        if (i > 0 && columns[i]->size() != columns[0]->size())
            throw RuntimeException("Column " + names[i] + " has " + std::to_string(columns[i]->size()) +
                                   " rows, not " + std::to_string(columns[0]->size()) + " like column " + names[0] +
                                   ".");
        // The table keeps the caller's vector itself, not a copy, so a caller that goes on using
        // it shares it with the table. getValue copies the columns first for this reason.
        columns_.emplace_back(static_cast<Vector*>(columns[i].get()));
    }
    names_ = names;
    // Linked only after the checks have passed for the whole list, so a refused table links
    // nothing. A vector that enters the table later, in ownColumn, addColumns or setColumn, is
    // linked there as well.
    for (const auto& column : columns_) linkColumn(*column);
}

BasicTable::~BasicTable() = default;

INDEX BasicTable::rows() const {
    // Also called by methods that already hold the lock, such as get and addColumns, so the lock
    // has to be re-entrant for its own thread. A table without a lock passes null to the guard.
    TableReadGuard guard(lock_.get());
    return columns_.empty() ? 0 : columns_[0]->size();
}

ConstantSP BasicTable::getColumn(INDEX index) const {
    if (index < 0 || index >= columns()) throw RuntimeException("Column " + std::to_string(index) + " is out of range.");
    // Without a lock, or inside this thread's own hold of it, the plain pointer is enough. Not
    // marking the column here matters for speed: the mark would make the next write copy the whole
    // column.
    if (!lock_ || lock_->heldByThisThread()) return columns_[index];
    // A holder outside any read of the table (a column read by name, from a
    // script or from Python) keeps the vector itself, marked shared: a writer
    // then gives the table a copy of its own before it changes the column
    // (ownColumn), so the holder's vector never grows or moves under it. The
    // mark is made with no reader of the table in between.
    LockGuard<TableLock> guard(lock_.get());
    tableWriteUnchanged(lock_.get());  // the rows stay as they are
    columns_[index]->setFlag(Constant::FLAG_SHARED, true);
    return columns_[index];
}

Vector& BasicTable::ownColumn(size_t index) {
    // The caller must hold the write lock, as getColumnToWrite, append and clear do. `column`
    // refers to the slot in columns_, so the assignment below swaps the table over to the copy
    // while earlier holders keep the old vector. The flag alone decides, so a copy is made even if
    // the holder has since let go.
    VectorSP& column = columns_[index];
    if (column->hasFlag(Constant::FLAG_SHARED)) {
        ConstantSP copy = ownedCopy(ConstantSP(column));
        column = VectorSP(asVector(copy));
        linkColumn(*column);
    }
    return *column;
}

ConstantSP BasicTable::getColumnToWrite(INDEX index) {
    if (index < 0 || index >= columns()) throw RuntimeException("Column " + std::to_string(index) + " is out of range.");
    LockGuard<TableLock> guard(lock_.get());
    // Detaches the column first, so that writes through the result do not reach a vector someone
    // took earlier with getColumn.
    ownColumn(static_cast<size_t>(index));
    return columns_[index];
}

INDEX BasicTable::columnPosition(const Constant& column) const {
    // Compares identity, not contents. Once ownColumn has replaced a column, the old vector is no
    // longer found and gives -1.
    for (size_t c = 0; c < columns_.size(); ++c)
        if (columns_[c].get() == &column) return static_cast<INDEX>(c);
    return -1;
}

const std::string& BasicTable::getColumnName(INDEX index) const {
    if (index < 0 || index >= columns()) throw RuntimeException("Column " + std::to_string(index) + " is out of range.");
    // A reference into names_, good only until the columns are next renamed, reordered, added or
    // dropped.
    return names_[index];
}

DATA_TYPE BasicTable::getColumnType(INDEX index) const {
    if (index < 0 || index >= columns()) throw RuntimeException("Column " + std::to_string(index) + " is out of range.");
    return columns_[index]->getType();
}

int BasicTable::getColumnExtraParam(INDEX index) const {
    if (index < 0 || index >= columns()) throw RuntimeException("Column " + std::to_string(index) + " is out of range.");
    return columns_[index]->getExtraParamForType();
}

INDEX BasicTable::getColumnIndex(const std::string& name) const {
    // An exact, case-sensitive match. Names are kept unique by the constructor and by the methods
    // that change them, so the first hit is the only one; callers take a negative result to mean
    // absent.
    for (size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == name) return static_cast<INDEX>(i);
    return -1;
}

void BasicTable::enableLock() {
    // Made at most once, so guards that already point to the lock stay valid. Ending the sharing
    // with setShared(false) leaves it in place.
    if (!lock_) lock_.reset(new TableLock());
}

void BasicTable::setShared(bool shared) {
    // The lock has to exist before the table is marked shared, or another thread could see a
    // shared table with nothing to lock.
    if (shared) enableLock();
    Table::setShared(shared);
}

void Table::setShared(bool shared) {
    // Must be set before noteHeld runs: BasicTable::heldEstimate reads it and returns 0 for a
    // table that is not shared, which gives back the full amount reported so far.
    shared_ = shared;
    // Sharing reports the estimate (share, under the table's lock); a table
    // no longer shared holds nothing for the node.
    if (!shared) noteHeld();
}

void Table::noteHeld() noexcept {
    long long now = 0;
    try {
        now = heldEstimate();
    } catch (...) {
        // No estimate: the last one stands.
        return;
    }
    // Reports only the change. If held_ was 1000 and the estimate is now 1600, it reports 600;
    // unsharing then makes it 0 and reports -1600. The atomic exchange means that two calls at
    // once can't count the same step twice.
    changeHeldMemory(now - held_.exchange(now, std::memory_order_relaxed));
}

long long columnBytesEstimate(const Constant& column) {
    const DATA_TYPE type = column.getType();
    int unit = column.getUnitLength();
    // Checked before the fallback of 16, so 1000 STRING rows count as 32000 bytes and 1000 ANY or
    // array rows as 16000, however long the single values are.
    if (type == DT_STRING || type == DT_BLOB) unit = 32;  // the string objects; long texts hold more
    else if (type >= ARRAY_TYPE_BASE || type == DT_ANY || unit <= 0) unit = 16;
    // The cast comes before the multiplication, so the product is worked out in long long and does
    // not overflow a narrower INDEX.
    return static_cast<long long>(column.size()) * unit;
}

long long appendedBytesEstimate(const std::vector<ConstantSP>& values) {
    long long bytes = 0;
    // A single table stands for its columns, the same reading of the values that
    // BasicTable::append uses. Null entries in a plain list add nothing here; append refuses them
    // itself.
    if (values.size() == 1 && values[0] && values[0]->isTable()) {
        const Table& rows = static_cast<const Table&>(*values[0]);
        for (INDEX c = 0; c < rows.columns(); ++c) bytes += columnBytesEstimate(*rows.getColumn(c));
        return bytes;
    }
    for (const ConstantSP& v : values)
        if (v) bytes += columnBytesEstimate(*v);
    return bytes;
}

long long BasicTable::heldEstimate() const {
    if (!isShared()) return 0;
    long long bytes = 0;
    for (const VectorSP& column : columns_) bytes += columnBytesEstimate(*column);
    return bytes;
}

void BasicTable::dropColumns(const std::vector<std::string>& names) {
    // Checked and applied whole, with no other writer or reader in between.
    LockGuard<TableLock> writeGuard(lock_.get());
    if (isReadOnly()) throw RuntimeException("Can't drop columns of a read-only table.");
    std::vector<bool> drop(columns_.size(), false);
    size_t dropped = 0;
    for (const std::string& name : names) {
        const INDEX index = getColumnIndex(name);
        if (index < 0) throw RuntimeException("The table has no column " + name + ".");
        // A name given twice counts once. Dropping {a, a} from a table of a and b gives dropped =
        // 1, so b stays and the call is accepted.
        if (!drop[index]) ++dropped;
        drop[index] = true;
    }
    // At least one column must stay, because the row count is the length of the first column.
    if (dropped == columns_.size()) throw RuntimeException("Can't drop every column of a table.");
    LockGuard<TableLock> guard(lock_.get());
    size_t kept = 0;
    for (size_t c = 0; c < columns_.size(); ++c) {
        if (drop[c]) continue;
        // Closes the gaps in place. Dropping b from a, b, c, d moves c to slot 1 and d to slot 2,
        // and the resize then cuts to 3. The test avoids moving a string onto itself, which could
        // lose its text.
        if (kept != c) {
            columns_[kept] = std::move(columns_[c]);
            names_[kept] = std::move(names_[c]);
        }
        ++kept;
    }
    columns_.resize(kept);
    names_.resize(kept);
    if (isShared()) noteHeld();
}

void BasicTable::addColumns(const std::vector<std::string>& names, const std::vector<ConstantSP>& columns) {
    // Checked and applied whole, with no other writer or reader in between.
    LockGuard<TableLock> writeGuard(lock_.get());
    if (isReadOnly()) throw RuntimeException("Can't add columns to a read-only table.");
    if (names.size() != columns.size()) throw RuntimeException("A new column needs one name.");
    const INDEX size = rows();
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i].empty()) throw RuntimeException("A column name must not be empty.");
        // A new name must differ from the present columns and, in the loop below, from the names
        // before it in the same call.
        if (getColumnIndex(names[i]) >= 0) throw RuntimeException("The table already has a column " + names[i] + ".");
        for (size_t j = 0; j < i; ++j)
            if (names[j] == names[i]) throw RuntimeException("Duplicate column name " + names[i] + ".");
        if (!columns[i] || !columns[i]->isVector() || dynamic_cast<Vector*>(columns[i].get()) == nullptr)
            throw RuntimeException("Column " + names[i] + " is not a vector.");
        if (!columns_.empty() && columns[i]->size() != size)
            throw RuntimeException("Column " + names[i] + " has " + std::to_string(columns[i]->size()) +
                                   " rows, not " + std::to_string(size) + ".");
    }
    LockGuard<TableLock> guard(lock_.get());
    for (size_t i = 0; i < names.size(); ++i) {
        columns_.emplace_back(static_cast<Vector*>(columns[i].get()));
        names_.push_back(names[i]);
        linkColumn(*columns_.back());
    }
    if (isShared()) noteHeld();
}

void BasicTable::renameColumns(const std::vector<std::string>& oldNames, const std::vector<std::string>& newNames) {
    // Checked and applied whole, with no other writer or reader in between.
    LockGuard<TableLock> writeGuard(lock_.get());
    if (isReadOnly()) throw RuntimeException("Can't rename columns of a read-only table.");
    if (oldNames.size() != newNames.size())
        throw RuntimeException("The numbers of old and new column names differ (" + std::to_string(oldNames.size()) +
                               " and " + std::to_string(newNames.size()) + ").");
    // Works on a copy while getColumnIndex still looks up the old names, so swaps work: a to b
    // together with b to a turns {a, b} into {b, a}. A failed check leaves names_ untouched.
    std::vector<std::string> renamed = names_;
    std::vector<bool> seen(names_.size(), false);
    for (size_t i = 0; i < oldNames.size(); ++i) {
        const INDEX index = getColumnIndex(oldNames[i]);
        if (index < 0) throw RuntimeException("The table has no column " + oldNames[i] + ".");
        if (seen[index]) throw RuntimeException("Column " + oldNames[i] + " is renamed twice.");
        if (newNames[i].empty()) throw RuntimeException("A column name can't be empty.");
        seen[index] = true;
        renamed[index] = newNames[i];
    }
    // Uniqueness is tested on the final list, not during the renames. Renaming a to b alone is
    // refused while b keeps its name.
    for (size_t i = 0; i < renamed.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (renamed[i] == renamed[j]) throw RuntimeException("Duplicate column name " + renamed[i] + ".");
    LockGuard<TableLock> guard(lock_.get());
    names_ = std::move(renamed);
}

void BasicTable::reorderColumns(const std::vector<INDEX>& order) {
    // Checked and applied whole, with no other writer or reader in between.
    LockGuard<TableLock> writeGuard(lock_.get());
    if (isReadOnly()) throw RuntimeException("Can't reorder columns of a read-only table.");
    if (order.size() != columns_.size()) throw RuntimeException("The new order must name every column once.");
    std::vector<bool> seen(columns_.size(), false);
    for (INDEX c : order) {
        // With the length already equal to the column count, refusing repeats and out-of-range
        // entries is enough to prove that order is a permutation.
        if (c < 0 || c >= columns() || seen[c]) throw RuntimeException("The new order must name every column once.");
        seen[c] = true;
    }
    std::vector<VectorSP> columns;
    std::vector<std::string> names;
    // order[i] is the old position of the column that moves to i: {2, 0, 1} turns a, b, c into c,
    // a, b. Only pointers and names are copied, not the rows.
    for (INDEX c : order) {
        columns.push_back(columns_[c]);
        names.push_back(names_[c]);
    }
    LockGuard<TableLock> guard(lock_.get());
    columns_ = std::move(columns);
    names_ = std::move(names);
}

void BasicTable::setColumn(INDEX index, const std::string& name, const ConstantSP& column) {
    // Checked and applied whole, with no other writer or reader in between.
    LockGuard<TableLock> writeGuard(lock_.get());
    if (isReadOnly()) throw RuntimeException("Can't change columns of a read-only table.");
    // A null value, a table or anything that is not a Vector ends up as nullptr and is refused on
    // the next line.
    auto* vector = column && column->isVector() && !column->isTable() ? dynamic_cast<Vector*>(column.get()) : nullptr;
    if (!vector) throw RuntimeException("A column must be a vector.");
    if (!columns_.empty() && column->size() != rows())
        throw RuntimeException("The column has " + std::to_string(column->size()) + " rows, not " +
                               std::to_string(rows()) + ".");
    if (index >= columns()) throw RuntimeException("Column " + std::to_string(index) + " is out of range.");
    // A negative index means a new column at the end, so only then are the name checks needed.
    // With a valid index the vector is replaced, the column keeps its present name and `name` is
    // ignored.
    if (index < 0) {
        if (name.empty()) throw RuntimeException("A column name can't be empty.");
        if (getColumnIndex(name) >= 0) throw RuntimeException("Duplicate column name " + name + ".");
    }
    LockGuard<TableLock> guard(lock_.get());
    if (index < 0) {
        columns_.emplace_back(vector);
        names_.push_back(name);
    } else {
        columns_[index] = VectorSP(vector);
    }
    linkColumn(*column);
    if (isShared()) noteHeld();
}

ConstantSP BasicTable::get(INDEX index) const {
    TableReadGuard guard(lock_.get());
    if (index < 0 || index >= rows())
        throw RuntimeException("Row " + std::to_string(index) + " is out of range: the table has " +
                               std::to_string(rows()) + " rows.");
    DictionarySP row(new Dictionary(DT_STRING, DT_ANY, true));
    // Reads columns_ directly where Table::get goes through getColumn, which saves the range and
    // lock checks for each column.
    for (size_t c = 0; c < columns_.size(); ++c)
        row->set(ConstantSP(new String(names_[c])), columns_[c]->get(index));
    return row;
}

ConstantSP BasicTable::getValue() const {
    TableReadGuard guard(lock_.get());
    std::vector<ConstantSP> copies;
    copies.reserve(columns_.size());
    // The copies are made under one guard, so they have the same length and match one state of the
    // table. The new table starts without a lock, and besides the columns and their names only the
    // table's own name is carried over.
    for (const auto& c : columns_) copies.push_back(c->getValue());
    BasicTable* copy = new BasicTable(copies, names_);
    ConstantSP result(copy);
    if (hasName()) copy->setName(getName());
    return result;
}

TableSP BasicTable::getInstance(INDEX capacity) const {
    TableReadGuard guard(lock_.get());
    std::vector<ConstantSP> empty;
    empty.reserve(columns_.size());
    // Each column supplies an empty vector of its own kind with room for `capacity` rows. Unlike
    // getValue, the result does not take over the table's name.
    for (const auto& c : columns_) empty.push_back(c->getInstance(capacity));
    return TableSP(new BasicTable(empty, names_));
}

}  // namespace krv
