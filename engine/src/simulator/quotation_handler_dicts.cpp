// QuotationHandler: the buffered records as message dictionaries and tables,
// with or without indicator rows.
#include <string>
#include <unordered_map>

#include "krv/exceptions.h"
#include "krv/quotation_handler.h"
#include "krv/scalar.h"
#include "krv/util.h"

namespace krv {

namespace {

// Exposes the buffered quotation records either as a dictionary with the last record of each
// symbol or as one table of all records, optionally joined with indicator rows. The public getters
// forward to dictWithIndicator or tableWithIndicator, except the entrust and trade getter, which
// pairs two separate outputs itself. Both dictionary paths pick their rows with lastRecordRows and
// build each message with rowDict.
const char* const WRONG_INDICATOR_SIZE = "[PLUGIN::BACKTEST] Wrong indicator size.";

DictionarySP newMessageDict() { return Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP()); }

}  // namespace

// Two passes keep the result in buffer order: the first leaves the highest row index per symbol,
// the second keeps the rows that match it. Symbols A, B, A give rows 1 and 2.
std::vector<INDEX> QuotationHandler::lastRecordRows() const {
    std::vector<INDEX> rows;
    const INDEX n = size();
    if (n == 0) return rows;
    ConstantSP symbols = table_->getColumn(symbolColumn_);
    std::unordered_map<std::string, INDEX> last;
    for (INDEX i = 0; i < n; ++i) last[symbols->getString(i)] = i;
    for (INDEX i = 0; i < n; ++i) {
        if (last[symbols->getString(i)] == i) rows.push_back(i);
    }
    return rows;
}

ConstantSP QuotationHandler::rowDict(INDEX row, const TableSP& output, INDEX outputRow) const {
    ConstantSP dict = table_->get(row);
    if (!output.isNull()) {
        auto* d = static_cast<Dictionary*>(dict.get());
        // Column 0 of the output is skipped, here and in tableWithIndicator. A name the record
        // already has is overwritten by the indicator value, whereas the table form keeps the
        // record's column.
        for (INDEX j = 1; j < output->columns(); ++j)
            d->set(new String(output->getColumnName(j)), output->getColumn(j)->get(outputRow));
    }
    return dict;
}

DictionarySP QuotationHandler::getTickDict() const { return dictWithIndicator(TableSP()); }

DictionarySP QuotationHandler::getDict() const { return dictWithIndicator(TableSP()); }

DictionarySP QuotationHandler::getTickDictWithIndicator(const TableSP& output) const {
    return dictWithIndicator(output);
}

DictionarySP QuotationHandler::getSnapshotBarDictWithIndicator(const TableSP& output) const {
    return dictWithIndicator(output);
}

TableSP QuotationHandler::getTickTableWithIndicator(const TableSP& output) const { return tableWithIndicator(output); }

TableSP QuotationHandler::getSnapshotBarTableWithIndicator(const TableSP& output) const {
    return tableWithIndicator(output);
}

DictionarySP QuotationHandler::dictWithIndicator(const TableSP& output) const {
    // The output must match the buffer row for row, because one index addresses both below.
    if (!output.isNull() && output->rows() != size()) throw RuntimeException(WRONG_INDICATOR_SIZE);
    DictionarySP result = newMessageDict();
    if (table_.isNull()) return result;
    ConstantSP symbols = table_->getColumn(symbolColumn_);
    for (INDEX row : lastRecordRows()) result->set(new String(symbols->getString(row)), rowDict(row, output, row));
    return result;
}

TableSP QuotationHandler::tableWithIndicator(const TableSP& output) const {
    if (table_.isNull()) return table_;
    if (output.isNull()) return table_;
    if (output->rows() != size()) throw RuntimeException(WRONG_INDICATOR_SIZE);
    std::vector<std::string> names;
    std::vector<ConstantSP> columns;
    for (const Column& c : columns_) {
        names.push_back(c.name);
        columns.push_back(c.vector);
    }
    for (INDEX j = 1; j < output->columns(); ++j) {
        const std::string& name = output->getColumnName(j);
        if (table_->getColumnIndex(name) >= 0) continue;
        names.push_back(name);
        columns.push_back(output->getColumn(j)->getValue());
    }
    return Util::createTable(names, columns);
}

DictionarySP QuotationHandler::getEntrustTradeDictWithIndicator(const TableSP& entrustOutput,
                                                               const TableSP& tradeOutput) const {
    const INDEX n = size();
    // Position of each record among those of its own kind, with the kind in the sign: entrusts
    // count 0, 1, 2 and trades count -1, -2, -3. Source types 0, 1, 0, 1 give 0, -1, 1, -2, and -1
    // - k turns -2 back into trade output row 1.
    std::vector<INDEX> ordinal(static_cast<size_t>(n));
    INDEX entrusts = 0, trades = 0;
    if (n > 0) {
        ConstantSP sourceTypes = table_->getColumn(sourceTypeColumn_);
        for (INDEX i = 0; i < n; ++i)
            ordinal[static_cast<size_t>(i)] = sourceTypes->getInt(i) == 0 ? entrusts++ : -1 - trades++;
    }
    if ((!entrustOutput.isNull() && entrustOutput->rows() != entrusts) ||
        (!tradeOutput.isNull() && tradeOutput->rows() != trades))
        throw RuntimeException(WRONG_INDICATOR_SIZE);
    DictionarySP result = newMessageDict();
    if (n == 0) return result;
    ConstantSP symbols = table_->getColumn(symbolColumn_);
    for (INDEX row : lastRecordRows()) {
        INDEX k = ordinal[static_cast<size_t>(row)];
        ConstantSP dict = k >= 0 ? rowDict(row, entrustOutput, k) : rowDict(row, tradeOutput, -1 - k);
        result->set(new String(symbols->getString(row)), dict);
    }
    return result;
}

}  // namespace krv
