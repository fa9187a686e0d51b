/*
 * Splits one security reference table into the per-account tables of the multi-asset engine, and
 * passes later reference updates on to the futures account. The kinds of non-stock accounts in use
 * and the columns present decide whether the table is read as a futures, an option or a combined
 * layout. In the combined layout, rows are sorted by assetType and their columns rearranged into
 * the order each account's own schema names. Stock gets no reference data here.
 */
#include "Multi/MultiAssetEngine.h"

#include "core/ReferenceDataUpdates.h"
#include "core/SymbolRules.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "util/Schema.h"

namespace krv {
namespace BacktestPlugin {

namespace {

[[noreturn]] void refuse(const std::string& message) { throw RuntimeException("[PLUGIN::BACKTEST] " + message); }

// Exact, case-sensitive match, so "opttype" does not count as "optType".
bool hasColumn(const TableSP& table, const std::string& name) {
    for (INDEX i = 0; i < table->columns(); ++i)
        if (table->getColumnName(i) == name) return true;
    return false;
}

// The required columns of a layout: the schema, then "underlyingCode" when
// the table has it, then the adjustment columns when it has "exDate".
void requiredColumns(const TableSP& table, const NameTypeList& schema, bool withOptionExtras,
                     std::vector<std::string>& names, std::vector<DATA_TYPE>& types) {
    // Both output lists are overwritten and must stay parallel: a column added to one needs its
    // type at the same position in the other.
    names = schema.names;
    types = schema.types;
    if (!withOptionExtras) return;
    if (hasColumn(table, "underlyingCode")) {
        names.emplace_back("underlyingCode");
        types.push_back(DT_STRING);
    }
    checkAdjustSecuInfo(table, names, types);
}

// Column positions of the combined layout.
enum CombinedColumn : int {
    // These values index the column list built from multiOptionReferenceCols(), so they must
    // follow that schema's order.
    C_SYMBOL = 0,
    C_ASSET_TYPE = 1,
    C_OPT_TYPE = 2,
    C_STRIKE = 3,
    C_MULTIPLIER = 4,
    C_FIRST_SHARED = 5,     // marginRatio .. deliveryCommissionMode
    C_LAST_FUTURES = 10,    // deliveryCommissionMode
};

}  // namespace

// The result holds three entries in the order stock, futures, option. An account without reference
// rows gets a void constant instead of an empty table.
std::vector<std::pair<Strategy, ConstantSP>> MultiAssetBacktestEngine::parseStrategyRef(
    const ConstantSP& reference, const std::vector<Strategy>& nonStock) {
    const ConstantSP none = Util::createConstant(DT_VOID);
    std::vector<std::pair<Strategy, ConstantSP>> result{{STOCK, none}};
    if (reference.isNull() || reference->isNull()) {
        result.emplace_back(FUTURES_ACCOUNT, none);
        result.emplace_back(OPTION_ACCOUNT, none);
        return result;
    }
    if (!reference->isTable() || !reference.staticCast<Table>()->isBasicTable())
        refuse("SecurityReference should be a basic table.");
    TableSP table = reference.staticCast<Table>();
    std::vector<std::string> names;
    std::vector<DATA_TYPE> types;

    // With futures as the sole non-stock account the whole table is taken as futures rows, and no
    // assetType column is consulted.
    if (nonStock.size() == 1 && nonStock[0] == FUTURES_ACCOUNT) {
        requiredColumns(table, futuresReferenceCols(), false, names, types);
        result.emplace_back(FUTURES_ACCOUNT, Util::createTable(names, sortSecuRefTb(table, names, types)));
        result.emplace_back(OPTION_ACCOUNT, none);
        return result;
    }
    // A table for options alone may use either layout. The presence of assetType or optType sends
    // it to the combined path below.
    if (nonStock.size() == 1 && nonStock[0] == OPTION_ACCOUNT && !hasColumn(table, "assetType") &&
        !hasColumn(table, "optType")) {
        requiredColumns(table, optionReferenceCols(), true, names, types);
        result.emplace_back(FUTURES_ACCOUNT, none);
        result.emplace_back(OPTION_ACCOUNT, Util::createTable(names, sortSecuRefTb(table, names, types)));
        return result;
    }

    requiredColumns(table, multiOptionReferenceCols(), true, names, types);
    std::vector<ConstantSP> columns = sortSecuRefTb(table, names, types);
    // The option rows get their assetType rewritten: work on a copy.
    columns[C_ASSET_TYPE] = columns[C_ASSET_TYPE]->getValue();
    ConstantSP assetTypes = columns[C_ASSET_TYPE];
    std::vector<int> futuresRows;
    std::vector<int> optionRows;
    const INDEX rows = assetTypes->size();
    for (INDEX row = 0; row < rows; ++row) {
        // A null becomes -1, which matches no branch below and is refused, so it cannot pass as
        // stock (0).
        const int assetType = assetTypes->isNull(row) ? -1 : assetTypes->getInt(row);
        if (assetType == 1) {
            futuresRows.push_back(row);
        } else if (assetType >= 2 && assetType <= 4) {
            // Option types move down by one: 2, 3, 4 become 1, 2, 3. For input 0, 1, 3, 1, 4 the
            // column ends as 0, 1, 2, 1, 3, with futuresRows {1, 3} and optionRows {2, 4}; the
            // stock row goes to neither list.
            assetTypes->set(row, new Int(assetType - 1));
            optionRows.push_back(row);
        } else if (assetType != 0) {
            refuse("Invalid contract type, should be 0, 1, 2, 3, 4.");
        }
    }
    // Picks the given rows of one column in their original order, so columns selected with the
    // same list stay aligned.
    auto select = [](const ConstantSP& column, const std::vector<int>& picked) {
        VectorSP index = Util::createVector(DT_INT, 0, static_cast<INDEX>(picked.size()));
        for (int row : picked) index->append(new Int(row));
        return column->get(index);
    };

    if (futuresRows.empty()) {
        result.emplace_back(FUTURES_ACCOUNT, none);
    } else {
        std::vector<ConstantSP> futures{select(columns[C_SYMBOL], futuresRows)};
        // Symbol plus positions 4 to 10 gives eight columns, which must match
        // futuresReferenceCols() in number and order. assetType, optType and strike are left out.
        for (int c = C_MULTIPLIER; c <= C_LAST_FUTURES; ++c) futures.push_back(select(columns[c], futuresRows));
        result.emplace_back(FUTURES_ACCOUNT, Util::createTable(futuresReferenceCols().names, futures));
    }
    if (optionRows.empty()) {
        result.emplace_back(OPTION_ACCOUNT, none);
    } else {
        std::vector<std::string> optionNames = optionReferenceCols().names;
        // The option schema puts the multiplier before optType and strike, unlike the combined
        // one, hence positions 0, 1, 4, 2, 3.
        std::vector<ConstantSP> option{select(columns[C_SYMBOL], optionRows),
                                       select(columns[C_ASSET_TYPE], optionRows),
                                       select(columns[C_MULTIPLIER], optionRows),
                                       select(columns[C_OPT_TYPE], optionRows),
                                       select(columns[C_STRIKE], optionRows)};
        for (size_t c = C_FIRST_SHARED; c < columns.size(); ++c) option.push_back(select(columns[c], optionRows));
        // Names past the base schema belong to the optional columns, which the loop above has
        // already appended in the same order.
        for (size_t c = multiOptionReferenceCols().size(); c < names.size(); ++c) optionNames.push_back(names[c]);
        result.emplace_back(OPTION_ACCOUNT, Util::createTable(optionNames, option));
    }
    return result;
}

void MultiAssetBacktestEngine::setAccountSecurityReferenceData(const TableSP& table, const std::string& account) {
    if (account != "futures") refuse("Only futures account support setSecurityReferenceData.");
    auto found = accountEngines.find(FUTURES_ACCOUNT);
    if (found == accountEngines.end()) refuse("The engine of futures account doesn't exist.");
    requireCapability(found->second->capabilities().referenceUpdates, "setSecurityReferenceData")
        .setSecurityReferenceData(table);
    // Runs after the account has taken the new reference data. An account without this capability
    // skips the step, but the change flag is still set.
    if (MultiAssetAccount* part = found->second->capabilities().multiAssetAccount)
        account_.enterSymbols(*part);
    setReferenceDataChanged(true);
}

}  // namespace BacktestPlugin
}  // namespace krv
