/*
 * Builds output rows in reusable one-row buffers and appends them to the output tables under each
 * table's lock. The constructor shapes the buffers from the tables' own column types; the setCell
 * overloads then fill rowBuffer, and appendRowBuffer sends it to the order details table. The
 * buffers carry over from row to row, so a column that is not set again keeps its previous value.
 * Composite entries take another path: fresh cells become a small table, which is marshalled into
 * one string cell next to a kind number.
 */
#include "HandlerBase.h"

#include <climits>

#include "krv/array_vector.h"
#include "krv/decimal.h"
#include "krv/interrupt.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"

namespace krv {
namespace MatchingEnginePlugin {

namespace {

// One single-cell vector per column of the table, of the column's type.
std::vector<ConstantSP> makeRowBuffer(const TableSP& table) {
    // A null table gives an empty buffer, so code that indexes a buffer must know that its table
    // exists.
    std::vector<ConstantSP> cells;
    if (table.isNull()) return cells;
    for (INDEX i = 0; i < table->columns(); ++i) {
        DATA_TYPE t = table->getColumnType(i);
        int scale = table->getColumnExtraParam(i);
        VectorSP cell = isArrayType(t) ? Util::createArrayVector(t, 0, 1, 0, 1, true, scale)
                                       : Util::createVector(t, 1, 1, true, scale);
        if (cell.isNull())
            throw RuntimeException("The column " + table->getColumnName(i) + " of an output table has type " +
                                   Util::getDataTypeString(t) + ", which the simulator cannot write.");
        cells.push_back(cell);
    }
    return cells;
}

// A one-row array vector of `depth` values.
ConstantSP levelCell(DATA_TYPE type, int depth) {
    // The index vector of an array vector holds the end offset of each row, so a depth of 10 gives
    // the index {10}: row 0 owns values 0 to 9.
    VectorSP index = Util::createVector(DT_INT, 1);
    index->setInt(0, depth);
    return new FastArrayVector(index, Util::createVector(type, depth));
}

}  // namespace

// appendToOutput calls this after a successful append, while the table's lock is still held.
// Without a lock or a current interrupt there is nothing to tell.
void noteOutputWrite(const TableLock* lock) noexcept {
    if (lock == nullptr) return;
    if (Interrupt* run = waitInterrupt()) run->noteWrite();
}

void HandlerBase::makeSnapshotRowBuffer(int depth) {
    if (!config->outputOrderBook || snapshotOutput.isNull()) return;
    snapshotRowBuffer = makeRowBuffer(snapshotOutput);
    // Columns 6 to 9 hold one array per row, with doubles in 6 and 8 and longs in 7 and 9. They
    // are replaced by cells already `depth` values long, because makeRowBuffer creates array cells
    // without rows.
    if (snapshotRowBuffer.size() >= 10) {
        snapshotRowBuffer[6] = levelCell(DT_DOUBLE, depth);
        snapshotRowBuffer[7] = levelCell(DT_LONG, depth);
        snapshotRowBuffer[8] = levelCell(DT_DOUBLE, depth);
        snapshotRowBuffer[9] = levelCell(DT_LONG, depth);
    }
}

// A layout passed in is shared as it is; a null one makes this handler build its own from the
// configuration.
HandlerBase::HandlerBase(const std::string& symbol, const std::string& exchange, Config* config,
                         const OutputTableList& tables, ExtraType::MESExtraConfig& extraConfig, bool crypto,
                         OrderDetailsLayoutSP layout)
    : symbol(symbol),
      config(config),
      extraConfig(&extraConfig),
      orderDetailsAndSnapshotOutput(tables.orderDetailsAndSnapshotOutput),
      orderDetailsOutput(tables.orderDetailsOutput),
      snapshotOutput(tables.snapshotOutput),
      reservedOutput(tables.reserved),
      layout_(layout ? std::move(layout) : std::make_shared<const OrderDetailsLayout>(*config, exchange, extraConfig)) {
    rowBuffer = makeRowBuffer(orderDetailsOutput);
    if (config->outputOrderDetailsAndSnapshot) compositeRowBuffer = makeRowBuffer(orderDetailsAndSnapshotOutput);
    bool withPosition = config->outputQueuePosition != 0;
    // The names and the types must follow the same withPosition flag, or the two lists would
    // differ in length.
    openOrderColumnNames =
        withPosition ? SimulatorManager::OPEN_ORDER_NAMES_WITH_POSITION : SimulatorManager::OPEN_ORDER_NAMES;
    if (crypto)
        openOrderColumnTypes = withPosition ? SimulatorManager::CRYPTO_OPEN_ORDER_TYPES_WITH_POSITION
                                            : SimulatorManager::CRYPTO_OPEN_ORDER_TYPES;
    else
        openOrderColumnTypes =
            withPosition ? SimulatorManager::OPEN_ORDER_TYPES_WITH_POSITION : SimulatorManager::OPEN_ORDER_TYPES;
    // A latency of INT_MAX is treated just like 0.
    zeroLatency = config->latency == 0 || config->latency == INT_MAX;
    // The offset is measured once from a single instant, so it stays fixed for the handler's life.
    // With local time eight hours ahead it is 28,800,000,000,000 nanoseconds.
    long long now = Util::getNanoEpochTime();
    localTimeOffset = Util::toLocalNanoTimestamp(now) - now;
}

HandlerBase::~HandlerBase() = default;

// The guard covers both the append and the note of the write. On refusal it returns false, notes
// nothing and leaves the reason to append's err.
bool HandlerBase::appendToOutput(const TableSP& table, std::vector<ConstantSP>& row, std::string& err) {
    INDEX inserted = 0;
    LockGuard<TableLock> guard(table->getLock());
    if (!table->append(row, inserted, err)) return false;
    noteOutputWrite(table->getLock());
    return true;
}

bool HandlerBase::appendRowBuffer(std::string& err) {
    if (appendToOutput(orderDetailsOutput, rowBuffer, err)) return true;
    // Gives the caller a text to report even when the table refuses a row without a reason.
    if (err.empty()) err = "the table refused the row";
    return false;
}

void HandlerBase::setCell(int col, long long v) {
    // A negative index means that the output has no such column, so the value is dropped; the
    // other overloads and setNullCell do the same.
    if (col < 0) return;
    Constant& cell = *rowBuffer[col];
    if (v == NULL_LONG)
        cell.setNull(0);
    else
        cell.setLong(0, v);
}

void HandlerBase::setCell(int col, int v) {
    if (col < 0) return;
    Constant& cell = *rowBuffer[col];
    if (v == NULL_INT)
        cell.setNull(0);
    else
        cell.setInt(0, v);
}

void HandlerBase::setCell(int col, double v) {
    if (col < 0) return;
    Constant& cell = *rowBuffer[col];
    if (v == NULL_DOUBLE)
        cell.setNull(0);
    else
        cell.setDouble(0, v);
}

void HandlerBase::setCell(int col, const std::string& v) {
    if (col >= 0) rowBuffer[col]->setString(0, v);
}

// The value is an unscaled integer read with decimalScale_: at scale 2, 1050 stands for 10.50. A
// column that cannot hold it raises an error, unlike compositeNumberCell, which writes a null.
void HandlerBase::setCell(int col, int128 v) {
    if (col < 0) return;
    Vector& cell = static_cast<Vector&>(*rowBuffer[col]);
    if (v == NULL_INT128_DECIMAL) {
        cell.setNull(0);
        return;
    }
    if (!cell.setDecimal128(0, 1, decimalScale_, &v))
        throw RuntimeException("append matchResult Table Fail for the column " + std::to_string(col) + " (" +
                               orderDetailsOutput->getColumnName(col) + "), which cannot hold the decimal " +
                               decimal_util::toString(v, decimalScale_) + ".");
}

void HandlerBase::setNullCell(int col) {
    if (col >= 0) rowBuffer[col]->setNull(0);
}

// ---- composite entries ----

ConstantSP HandlerBase::compositeCell(DATA_TYPE type, long long v) {
    // Composite cells are new vectors each time because they become the columns of a table, unlike
    // the reused cells of rowBuffer.
    VectorSP cell = Util::createVector(type, 1);
    if (v == NULL_LONG)
        cell->setNull(0);
    else
        cell->setLong(0, v);
    return cell;
}

ConstantSP HandlerBase::compositeIntCell(int v) {
    VectorSP cell = Util::createVector(DT_INT, 1);
    if (v == NULL_INT)
        cell->setNull(0);
    else
        cell->setInt(0, v);
    return cell;
}

ConstantSP HandlerBase::compositeStringCell(const std::string& v) {
    VectorSP cell = Util::createVector(DT_STRING, 1);
    cell->setString(0, v);
    return cell;
}

ConstantSP HandlerBase::compositeNumberCell(double v) {
    VectorSP cell = Util::createVector(DT_DOUBLE, 1);
    if (v == NULL_DOUBLE)
        cell->setNull(0);
    else
        cell->setDouble(0, v);
    return cell;
}

ConstantSP HandlerBase::compositeNumberCell(int128 v) const {
    VectorSP cell = Util::createVector(DT_DECIMAL128, 1, 0, true, decimalScale_);
    // A decimal that cannot be stored becomes a null here, so no error reaches the caller.
    if (v == NULL_INT128_DECIMAL || !cell->setDecimal128(0, 1, decimalScale_, &v)) cell->setNull(0);
    return cell;
}

TableSP HandlerBase::compositeTableOf(const std::vector<ConstantSP>& cells) {
    static const std::vector<std::string> NAMES = {
        "OrderSysID", "Symbol",       "Direction",   "SendingTime", "LimitPrice",     "VolumeTotalOriginal",
        "TradeTime",  "TradePrice",   "VolumeTraded", "OrderStatus", "OrderReceiveTime", "InsertTime",
        "StartMatchTime", "EndMatchTime"};
    // Names are taken from the front, so cells must follow the order of NAMES and number at most
    // 14. Eleven cells, for example, end at OrderReceiveTime.
    return Util::createTable(std::vector<std::string>(NAMES.begin(), NAMES.begin() + cells.size()), cells);
}

// Needs outputOrderDetailsAndSnapshot to be set, since the constructor fills compositeRowBuffer
// under that setting alone. A refused row is thrown, not returned.
void HandlerBase::fillCompositeTable(int kind, const TableSP& table) {
    compositeRowBuffer[0]->setInt(0, kind);
    compositeRowBuffer[1]->setString(0, Util::marshall(table));
    std::string err;
    if (!appendToOutput(orderDetailsAndSnapshotOutput, compositeRowBuffer, err))
        throw RuntimeException("append composite Table Fail for " + err);
}

}  // namespace MatchingEnginePlugin
}  // namespace krv
