// What an account kind computes differently, asked of one object per kind:
// the checks of its order rows, the configuration terms it reads, its
// quotation schemas and result layouts. Its yes/no rules and forms are a
// data row (core/AccountRules.h) the policy hands out with rules(); the
// rule table (KindRules.h) keeps the data the loops read. Each
// kind's policy lives in its folder and is named in its entry
// (core/AccountKinds.h), where accountPolicy() finds it.
#pragma once

#include <cmath>
#include <vector>

#include "core/AccountRules.h"
#include "core/BacktestTypes.h"
#include "core/OrderCodes.h"
#include "krv/dictionary.h"

namespace krv {
namespace BacktestPlugin {

struct BacktestConfig;
struct JITPoolClass;
struct NameTypeList;
struct SnapshotMode;
class QuotationBuffer;

class AccountPolicy {
public:
    // `rules`: the kind's row; `subAccount`: the account is one of the
    // accounts of a multi-asset account.
    AccountPolicy(const AccountRules& rules, bool subAccount) : rules_(rules), subAccount_(subAccount) {}
    virtual ~AccountPolicy() = default;
    // The kind's row of yes/no rules and forms.
    const AccountRules& rules() const { return rules_; }
    bool subAccount() const { return subAccount_; }

    // Re-exported for the callers that name them through the policy.
    using ReferenceData = krv::BacktestPlugin::ReferenceData;
    using AccountArgument = krv::BacktestPlugin::AccountArgument;
    using InitialPositions = krv::BacktestPlugin::InitialPositions;
    using ReferenceUpdate = krv::BacktestPlugin::ReferenceUpdate;

    // ---- order checks ----
    // The order type of a bilateral quote is one the kind accepts.
    virtual bool bilateralOrderTypeOk(int orderType) const;
    // Checks one row of the algorithm or futures form; throws on a bad row.
    virtual void checkOrderRow(const char* symbol, int direction, int orderType, double price, long long qty) const;
    // Checks one row of the basic form.
    virtual void checkBasicOrderRow(const char* symbol, int direction, int orderType, double price,
                                    long long qty) const {
        checkOrderRow(symbol, direction, orderType, price, qty);
    }
    // The order's quantity is also the quantity it repays.
    virtual bool repaysQuantity(Direction /*direction*/) const { return false; }

    // ---- margin model (configuration) ----
    // Reads the margin terms of the kind from the configuration dictionary.
    virtual void readMarginTerms(BacktestConfig& /*config*/, const DictionarySP& /*dict*/) const {}

    // ---- quotation messages ----
    // Sets the quotation schema of the kind as one account of a multi-asset
    // account (the option layout unless the kind has its own).
    virtual void setMultiAssetQuotationBuffer(int dataType, bool jit, const SnapshotMode& mode,
                                              QuotationBuffer& buffer) const;
    // The JIT message pools of the kind's quotation rows; throws for a data
    // type the kind takes no JIT messages for. None by default.
    virtual std::vector<JITPoolClass> jitMessagePools(int dataType, BondMarket bondType, bool hasFrequency) const;

    // ---- result layouts ----
    struct PortfolioLayout {
        // The columns of the portfolio rows (null: the account keeps none).
        const NameTypeList* columns = nullptr;
        int totalEquityCol = 0;
        // With initial positions the rows end with bottomNetValue, at this column.
        bool bottomNetValue = false;
        int bottomNetValueCol = 0;
        // One table of rows per account kind (a multi-asset account).
        bool tablePerAccount = false;
        // The account, as one of a multi-asset account, forwards its daily
        // rows in the multi-asset layout.
        bool forwardedToMultiAsset = false;
    };
    virtual PortfolioLayout portfolioLayout() const { return {}; }
    struct PositionLayout {
        const NameTypeList* positions = nullptr;
        const NameTypeList* dailyPositions = nullptr;
        // The single-row tables and dictionaries of position queries are kept.
        bool positionTables = true;
    };
    virtual PositionLayout positionLayout() const;

protected:
    // The checks most kinds share: directions 1 to 4, order types 0 to 10
    // but 6, type 4 only on the Shenzhen exchange, then quantity and price.
    static void checkDirectionAndType(const char* symbol, int direction, int orderType);
    static void checkQtyAndPrice(double price, long long qty, int orderType);

public:
    // An order price: a null (NaN) price is not a number, one below zero is
    // refused, and a limit order (`limitOrder`) must be priced above zero: an
    // order filled at its own price of 0 would take a position for nothing.
    // `what` names the price in the texts ("Order price").
    static void checkOrderPrice(double price, bool limitOrder, const char* what = "Order price");
    // A price given as NaN, which the engine reads as its null double.
    static bool notANumber(double price) { return std::isnan(price) || price == NULL_DOUBLE; }

private:
    const AccountRules& rules_;
    bool subAccount_;
};

// The policy of `kind`; `multiAssetAccount` picks the one of a sub-account of
// a multi-asset account.
const AccountPolicy& accountPolicy(Strategy kind, bool multiAssetAccount = false);
// The policy of the account a configuration describes.
const AccountPolicy& accountPolicy(const BacktestConfig& config);

// The suffix from the symbol's first "." is ".XSHE".
bool isXSHESuffix(const char* symbol);

}  // namespace BacktestPlugin
}  // namespace krv
