#include "results/TradeDetailRows.h"

#include <type_traits>
#include <typeinfo>

#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/type_traits.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

void TradeDetailRows::setLayout(const std::vector<DATA_TYPE>& types) {
    columns_.assign(types.size(), Column());
    for (size_t c = 0; c < types.size(); ++c) {
        Column& column = columns_[c];
        const DATA_TYPE type = types[c];
        column.type = type;
        if (type == DT_STRING) {
            column.kind = Kind::TEXT;
            continue;
        }
        // Symbols keep their base and decimals their scale: the general
        // append's, not a storage unit's.
        if (type == DT_SYMBOL || type >= ARRAY_TYPE_BASE || typeCategory(type) == DENARY) continue;
        column.kind = visitRawType(type, [](auto tag) {
            using T = typename decltype(tag)::type;
            if constexpr (std::is_same_v<T, long long>)
                return Kind::LONG;
            else if constexpr (std::is_same_v<T, int>)
                return Kind::INT;
            else if constexpr (std::is_same_v<T, double>)
                return Kind::DOUBLE;
            else
                return Kind::NONE;
        });
    }
    rows_ = 0;
    cursor_ = 0;
    refused_ = false;
}

void TradeDetailRows::begin() { dropPartialRow(); }

TradeDetailRows::Column* TradeDetailRows::next(Kind kind, DATA_TYPE type) {
    if (refused_ || cursor_ >= columns_.size() || columns_[cursor_].kind != kind ||
        (type != DT_VOID && columns_[cursor_].type != type)) {
        refused_ = true;
        return nullptr;
    }
    return &columns_[cursor_++];
}

void TradeDetailRows::putLong(long long value, DATA_TYPE type) {
    if (Column* column = next(Kind::LONG, type)) column->longs.push_back(value);
}

void TradeDetailRows::putInt(int value, DATA_TYPE type) {
    if (Column* column = next(Kind::INT, type)) column->ints.push_back(value);
}

void TradeDetailRows::putDouble(double value, DATA_TYPE type) {
    if (Column* column = next(Kind::DOUBLE, type)) column->doubles.push_back(value);
}

void TradeDetailRows::putString(std::string_view text, DATA_TYPE type) {
    Column* column = next(Kind::TEXT, type);
    if (column == nullptr) return;
    if (column->texts.size() <= rows_) column->texts.resize(rows_ + 1);
    column->texts[rows_].assign(text.data(), text.size());
}

void TradeDetailRows::putNull() {
    if (refused_ || cursor_ >= columns_.size()) {
        refused_ = true;
        return;
    }
    switch (columns_[cursor_].kind) {
        case Kind::LONG: putLong(NULL_LONG); return;
        case Kind::INT: putInt(NULL_INT); return;
        case Kind::DOUBLE: putDouble(NULL_DOUBLE); return;
        case Kind::TEXT: putString(std::string_view()); return;
        case Kind::NONE: refused_ = true; return;
    }
}

void TradeDetailRows::putCell(const ConstantSP& cell) {
    if (refused_ || cursor_ >= columns_.size() || cell.isNull()) {
        refused_ = true;
        return;
    }
    const Constant& value = *cell;
    const bool scalar = value.isScalar();
    if (value.getType() != columns_[cursor_].type || !(scalar || (value.isVector() && value.size() == 1))) {
        refused_ = true;
        return;
    }
    switch (columns_[cursor_].kind) {
        case Kind::LONG: putLong(scalar ? value.getLong() : value.getLong(0)); return;
        case Kind::INT: putInt(scalar ? value.getInt() : value.getInt(0)); return;
        case Kind::DOUBLE: putDouble(scalar ? value.getDouble() : value.getDouble(0)); return;
        case Kind::TEXT: {
            std::string_view text;
            if (scalar && typeid(value) == typeid(String))
                putString(std::string_view(value.getStringRef()));
            else if (!scalar && static_cast<const Vector&>(value).getStringView(0, 1, &text))
                putString(text);
            else
                refused_ = true;
            return;
        }
        case Kind::NONE: refused_ = true; return;
    }
}

bool TradeDetailRows::commit() {
    if (refused_ || cursor_ != columns_.size()) {
        dropPartialRow();
        return false;
    }
    ++rows_;
    cursor_ = 0;
    return true;
}

void TradeDetailRows::dropPartialRow() {
    for (size_t c = 0; c < cursor_; ++c) {
        Column& column = columns_[c];
        switch (column.kind) {
            case Kind::LONG: column.longs.pop_back(); break;
            case Kind::INT: column.ints.pop_back(); break;
            case Kind::DOUBLE: column.doubles.pop_back(); break;
            default: break;  // a text is overwritten by the next row
        }
    }
    cursor_ = 0;
    refused_ = false;
}

void TradeDetailRows::clearRows() {
    for (Column& column : columns_) {
        column.longs.clear();
        column.ints.clear();
        column.doubles.clear();
    }
    rows_ = 0;
    cursor_ = 0;
}

bool TradeDetailRows::appendTo(Vector& target, const Column& column, int n) const {
    switch (column.kind) {
        case Kind::LONG: return target.appendLong(column.longs.data(), n);
        case Kind::INT: return target.appendInt(column.ints.data(), n);
        case Kind::DOUBLE: return target.appendDouble(column.doubles.data(), n);
        case Kind::TEXT: return target.appendString(column.texts.data(), n);
        case Kind::NONE: return false;
    }
    return false;
}

ConstantSP TradeDetailRows::columnVector(const Column& column, int n) const {
    VectorSP vector = Util::createVector(column.type, 0, n);
    if (!appendTo(*vector, column, n)) throw RuntimeException("[PLUGIN::BACKTEST] Append table failed.");
    return vector;
}

void TradeDetailRows::flushInto(const TableSP& table) {
    if (rows_ == 0) return;
    const int n = static_cast<int>(rows_);
    const INDEX width = static_cast<INDEX>(columns_.size());
    bool direct = table->getTableType() == BASICTBL && table->getLock() == nullptr && table->columns() == width;
    std::vector<ConstantSP>& targets = targets_;
    targets.clear();
    if (direct) {
        for (INDEX c = 0; c < width && direct; ++c) {
            targets.push_back(table->getColumn(c));
            direct = targets.back()->isVector() && targets.back()->getType() == columns_[c].type;
        }
    }
    if (direct) {
        const INDEX before = table->rows();
        INDEX c = 0;
        for (; c < width; ++c)
            if (!appendTo(static_cast<Vector&>(*targets[c]), columns_[c], n)) break;
        // A refused append adds nothing: the columns already done lose the rows.
        if (c < width)
            for (INDEX k = 0; k < c; ++k) static_cast<Vector&>(*targets[k]).resize(before);
        targets.clear();
        if (c == width) {
            clearRows();
            return;
        }
    }
    targets.clear();
    std::vector<ConstantSP> values;
    values.reserve(columns_.size());
    for (const Column& column : columns_) values.push_back(columnVector(column, n));
    // A refusal leaves the rows waiting: the next reader reports it again.
    appendTableCols(table, values);
    clearRows();
}

}  // namespace BacktestPlugin
}  // namespace krv
