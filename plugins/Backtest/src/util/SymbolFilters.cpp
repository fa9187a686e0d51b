#include "util/SymbolFilters.h"

#include <map>
#include <utility>
#include <vector>

#include "krv/util.h"
#include "krv/vector.h"

namespace krv {
namespace BacktestPlugin {

namespace {

constexpr int BLOCK = 1024;

VectorSP newIndex() { return Util::createIndexVector(0, 0); }

void appendRow(Vector& index, INDEX row) {
    long long value = row;
    index.appendLong(&value, 1);
}

TableSP view(const TableSP& table, const VectorSP& index) { return new SubTable(table, index); }

// Symbol -> (previous row, last row), in ascending symbol order.
std::map<std::string, std::pair<INDEX, INDEX>> lastRowsBySymbol(const TableSP& table) {
    std::map<std::string, std::pair<INDEX, INDEX>> rows;
    ConstantSP symbols = table->getColumn(0);
    const INDEX count = table->rows();
    for (INDEX i = 0; i < count; ++i) {
        auto inserted = rows.emplace(symbols->getString(i), std::make_pair(i, i));
        if (!inserted.second) inserted.first->second = {inserted.first->second.second, i};
    }
    return rows;
}

}  // namespace

TableSP getSubTableFilterBySymbol(const TableSP& table, const ConstantSP& symbolCol, const std::string& symbol) {
    VectorSP index = newIndex();
    const Vector& symbols = *static_cast<Vector*>(symbolCol.get());
    const INDEX count = symbols.size();
    KalvString* buffer[BLOCK];
    for (INDEX start = 0; start < count; start += BLOCK) {
        int n = static_cast<int>(std::min<INDEX>(BLOCK, count - start));
        KalvString** texts = symbols.getStringConst(start, n, buffer);
        for (int k = 0; k < n; ++k)
            if (*texts[k] == symbol) appendRow(*index, start + k);
    }
    return view(table, index);
}

TableSP filterTableWithIndicator(const TableSP& table, ConstantSP& lastRowsOut, bool keepIndex,
                                 TableSP& previousRowsOut) {
    VectorSP previous = newIndex(), last = newIndex();
    for (const auto& entry : lastRowsBySymbol(table)) {
        appendRow(*previous, entry.second.first);
        appendRow(*last, entry.second.second);
    }
    if (keepIndex) lastRowsOut = last;
    previousRowsOut = view(table, previous);
    return view(table, last);
}

TableSP filterTable(const TableSP& table, ConstantSP& lastRowsOut, bool keepIndex) {
    VectorSP last = newIndex();
    for (const auto& entry : lastRowsBySymbol(table)) appendRow(*last, entry.second.second);
    if (keepIndex) lastRowsOut = last;
    return view(table, last);
}

TableSP getEmptyQuotationSchema(const TableSP& table) {
    std::vector<std::string> names;
    std::vector<DATA_TYPE> types;
    for (INDEX i = 0; i < table->columns(); ++i) {
        names.push_back(table->getColumnName(i));
        types.push_back(table->getColumnType(i));
    }
    return Util::createTable(names, types, 0, 0);
}

}  // namespace BacktestPlugin
}  // namespace krv
