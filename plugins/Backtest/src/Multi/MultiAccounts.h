// The account kinds a multi-asset engine can hold (stock, futures, option),
// one row each: names, quotation assetType, required order fields, and the
// account-specific operations the engine calls beyond the base virtuals.
// Everything that names, converts or walks accounts reads these rows.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/EngineBase.h"
#include "feed/DataSourceSources.h"

namespace krv {
namespace BacktestPlugin {

// One exercise handed back by an option account: the exercised option, its
// long and short exercised quantities, the underlying futures symbol and
// the label the futures trades carry.
struct MultiExerciseRequest {
    std::string option;
    long long longQty = 0;
    long long shortQty = 0;
    std::string underlying;
    std::string label;
};

// The fields an order of one case may not leave null: index -> name, and
// the tail of the refusal message.
struct RequiredOrderFields {
    std::unordered_map<int, std::string> fields;
    std::string suffix;
};

// What the multi-asset engine calls on one account kind besides the base
// virtual operations. An empty entry is a step that kind does not have.
struct MultiAccountOps {
    // Refreshes the account's share of the cash record after an order.
    std::function<void(BacktestEngine&)> updateAccountCash;
    // Contract adjustments due on the date.
    std::function<void(BacktestEngine&, int)> adjustSecrRef;
    // Submits an order and appends the exercise requests of options on
    // futures made meanwhile; returns the submission's result.
    std::function<ConstantSP(BacktestEngine&, Heap*, const std::string&, const ConstantSP&,
                             std::vector<MultiExerciseRequest>&)>
        insertAccountUserOrder;
    // Books one exercise request as futures trades on the underlying.
    std::function<void(BacktestEngine&, Heap*, const MultiExerciseRequest&)> insertExerciseOptionOrder;
    // The account's day end; returns the exercise requests of the expiring
    // options on futures.
    std::function<std::vector<MultiExerciseRequest>(BacktestEngine&, Heap*, int)> handleAccountAfterTrade;
    // Feeds one cached bar row (block position of the source) to the
    // account: the source, its bar columns as the stock feed reads them,
    // and the row's underlying price (null when the table has none).
    std::function<void(BacktestEngine&, Heap*, const QuotationSource&, const GeneralQuotationCache&, double,
                       const std::string&, int)>
        insertMultiBarData;
    // Feeds one cached snapshot row (block position, then table row, of the
    // source) to the account: the source, its snapshot columns as the stock
    // feed reads them, and the row's underlying price (null when none).
    std::function<void(BacktestEngine&, Heap*, QuotationSource&, const GeneralQuotationCache&, double,
                       const std::string&, int, int)>
        insertMultiSnapData;
    // True when exercising the option symbol makes a futures position.
    std::function<bool(BacktestEngine&, const std::string&)> exercisesIntoFutures;
    // True when an option held on the account exercises into futures at its
    // last trading day, on the date.
    std::function<bool(BacktestEngine&, int)> expiresIntoFutures;
};

struct MultiAccountKind {
    Strategy kind;
    std::string singular;  // "stock", "futures", "option"
    std::string plural;    // "stocks", "futures", "options"
    int assetType;         // the assetType of quotation rows: 0, 1, 2
    const RequiredOrderFields* required;
    // A new quotation source over this asset's own tables (per-asset input).
    std::unique_ptr<QuotationSource> (*makeSource)();
    // The kind's operations (Multi/MultiKindOps.h), which the ops table starts with.
    MultiAccountOps (*ops)();
};

// The rows in kind order: stock (0), futures (2), option (3).
const std::vector<MultiAccountKind>& multiAccountKinds();
// The row of a kind, or null.
const MultiAccountKind* findAccountKind(int kind);
// The row named by an account string (singular or plural), or null.
const MultiAccountKind* findAccountByName(const std::string& account);
// The row of a quotation assetType, or null.
const MultiAccountKind* findAccountByAssetType(int assetType);

// The element types of the 12-field order tuple (orderQty is INT).
const std::vector<DATA_TYPE>& multiOrderTupleTypes();
// The required fields of an option exercise (option account, INT direction 5).
const RequiredOrderFields& exerciseOrderRequiredFields();

// The account operations of a kind (empty entries for a kind without a row).
// The table starts with the operations the rows name, made on first use.
MultiAccountOps getMultiAccountOps(int kind);
// Installs the operations of a kind; returns the previous ones. Tests install
// fakes.
MultiAccountOps setMultiAccountOps(int kind, MultiAccountOps ops);

}  // namespace BacktestPlugin
}  // namespace krv
