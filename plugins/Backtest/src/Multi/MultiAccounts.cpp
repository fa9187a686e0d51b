/*
 * Holds the fixed rows that describe the stock, futures and option accounts, with lookups by kind,
 * name and quotation assetType, and the field rules for order tuples. The rows are function-local
 * statics, built on first use and constant afterwards, so the pointers the lookups return stay
 * valid. The operations are different: a separate table is seeded from the rows and can then be
 * replaced per kind, so its readers and writers go through one mutex.
 */
#include "Multi/MultiAccounts.h"

#include <mutex>

#include "Multi/MultiKindOps.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// Keys are positions in the order tuple. Position 1, symbolSource, is required for futures and
// options but not here.
const RequiredOrderFields& stockOrderRequiredFields() {
    static const RequiredOrderFields table{
        {{0, "symbol"}, {2, "timestamp"}, {3, "orderType"}, {4, "price"}, {7, "orderQty"}, {8, "direction"}},
        " in stock account."};
    return table;
}

const RequiredOrderFields& futuresOptionOrderRequiredFields() {
    static const RequiredOrderFields table{{{0, "symbol"},
                                            {1, "symbolSource"},
                                            {2, "timestamp"},
                                            {3, "orderType"},
                                            {4, "price"},
                                            {7, "orderQty"},
                                            {8, "direction"}},
                                           " in futures or option account."};
    return table;
}

template <class Source>
std::unique_ptr<QuotationSource> makeSource() {
    return std::unique_ptr<QuotationSource>(new Source());
}

std::mutex& opsMutex() {
    static std::mutex m;
    return m;
}

// Callers hold opsMutex() while using the returned reference. Changing this table leaves the rows
// of multiAccountKinds() as they are.
std::unordered_map<int, MultiAccountOps>& opsTable() {
    static std::unordered_map<int, MultiAccountOps> table = [] {
        std::unordered_map<int, MultiAccountOps> rows;
        for (const MultiAccountKind& row : multiAccountKinds()) rows[row.kind] = row.ops();
        return rows;
    }();
    return table;
}

}  // namespace

const std::vector<MultiAccountKind>& multiAccountKinds() {
    static const std::vector<MultiAccountKind> rows{
        {STOCK, "stock", "stocks", 0, &stockOrderRequiredFields(), &makeSource<StockQuotationSource>,
         &stockAccountOps},
        {FUTURES_ACCOUNT, "futures", "futures", 1, &futuresOptionOrderRequiredFields(),
         &makeSource<FutureQuotationSource>, &futuresAccountOps},
        {OPTION_ACCOUNT, "option", "options", 2, &futuresOptionOrderRequiredFields(),
         &makeSource<OptionQuotationSource>, &optionAccountOps},
    };
    return rows;
}

const MultiAccountKind* findAccountKind(int kind) {
    for (const MultiAccountKind& row : multiAccountKinds())
        if (row.kind == kind) return &row;
    return nullptr;
}

// Matching is exact and case-sensitive: "stock" and "stocks" both give the stock row, "Stock"
// gives null.
const MultiAccountKind* findAccountByName(const std::string& account) {
    for (const MultiAccountKind& row : multiAccountKinds())
        if (row.singular == account || row.plural == account) return &row;
    return nullptr;
}

// The assetType is not the kind: assetType 1 is the futures row, whose kind is 2.
const MultiAccountKind* findAccountByAssetType(int assetType) {
    for (const MultiAccountKind& row : multiAccountKinds())
        if (row.assetType == assetType) return &row;
    return nullptr;
}

// Positions match the keys of the required-field tables: 2 is the timestamp, 4 the price, 7 the
// quantity and 8 the direction.
const std::vector<DATA_TYPE>& multiOrderTupleTypes() {
    static const std::vector<DATA_TYPE> types{DT_STRING, DT_STRING, DT_TIMESTAMP, DT_INT,    DT_DOUBLE, DT_DOUBLE,
                                              DT_DOUBLE, DT_INT,    DT_INT,       DT_DOUBLE, DT_INT,    DT_TIMESTAMP};
    return types;
}

const RequiredOrderFields& exerciseOrderRequiredFields() {
    static const RequiredOrderFields table{{{0, "symbol"}, {1, "symbolSource"}, {2, "timestamp"}, {8, "direction"}},
                                           " in exercise option in option account ."};
    return table;
}

// Returns a copy made under the lock, so a later setMultiAccountOps does not change operations a
// caller already holds.
MultiAccountOps getMultiAccountOps(int kind) {
    std::lock_guard<std::mutex> lock(opsMutex());
    auto found = opsTable().find(kind);
    return found == opsTable().end() ? MultiAccountOps() : found->second;
}

MultiAccountOps setMultiAccountOps(int kind, MultiAccountOps ops) {
    std::lock_guard<std::mutex> lock(opsMutex());
    // Indexing creates an empty entry for an unknown kind, so the previous operations come back
    // empty in that case.
    MultiAccountOps previous = std::move(opsTable()[kind]);
    opsTable()[kind] = std::move(ops);
    return previous;
}

}  // namespace BacktestPlugin
}  // namespace krv
