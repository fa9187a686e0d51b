/*
 * Checks order rows and supplies the defaults an account kind keeps unless it overrides them. A
 * row goes through checkOrderRow, which tests direction and order type, then quantity, then price;
 * the first failed test throws, so a row with several faults reports only one. The check helpers
 * keep no state and return nothing on success. Both accountPolicy overloads end in one lookup in
 * the kind table.
 */
#include "core/AccountPolicy.h"

#include <cstring>
#include <string>

#include "core/AccountKinds.h"
#include "core/Config.h"
#include "feed/QuotationBuffer.h"
#include "jit/DataSourceJIT.h"
#include "krv/exceptions.h"
#include "util/Schema.h"

namespace krv {
namespace BacktestPlugin {

// Compares from the first dot, case-sensitively: "000001.XSHE" matches, while "A.B.XSHE" and a
// symbol without a dot do not.
bool isXSHESuffix(const char* symbol) {
    const char* dot = std::strchr(symbol, '.');
    return dot != nullptr && std::strcmp(dot, ".XSHE") == 0;
}

bool AccountPolicy::bilateralOrderTypeOk(int orderType) const {
    return isOrderTypeCode(orderType);
}

void AccountPolicy::checkDirectionAndType(const char* symbol, int direction, int orderType) {
    if (!isDirectionCode(direction))
        throw RuntimeException("[PLUGIN::BACKTEST] Invalid order direction " + std::to_string(direction) + ".");
    if (!isOrderTypeCode(orderType))
        throw RuntimeException("[PLUGIN::BACKTEST] Invalid order type " + std::to_string(orderType) + ".");
    if (static_cast<OrderTypeCode>(orderType) == OrderTypeCode::XSHE_MARKET && !isXSHESuffix(symbol))
        throw RuntimeException("[PLUGIN::BACKTEST] Only xshe stock support order type 4.");
}

void AccountPolicy::checkOrderPrice(double price, bool limitOrder, const char* what) {
    // NaN has to be caught first: it compares false with everything, so it would pass both tests
    // below.
    if (notANumber(price))
        throw RuntimeException(std::string("[PLUGIN::BACKTEST] ") + what + " is not a number.");
    if (price < 0) throw RuntimeException(std::string("[PLUGIN::BACKTEST] ") + what + " can't less than zero.");
    // Zero is refused for limit orders only; other order types may carry a price of 0.
    if (limitOrder && price == 0)
        throw RuntimeException(std::string("[PLUGIN::BACKTEST] ") + what +
                               " of a limit order must be greater than zero.");
}

void AccountPolicy::checkQtyAndPrice(double price, long long qty, int orderType) {
    if (qty < 1) throw RuntimeException("[PLUGIN::BACKTEST] Order qty must greater than zero.");
    checkOrderPrice(price, static_cast<OrderTypeCode>(orderType) == OrderTypeCode::LIMIT);
}

void AccountPolicy::checkOrderRow(const char* symbol, int direction, int orderType, double price,
                                  long long qty) const {
    checkDirectionAndType(symbol, direction, orderType);
    checkQtyAndPrice(price, qty, orderType);
}

void AccountPolicy::setMultiAssetQuotationBuffer(int dataType, bool jit, const SnapshotMode& mode,
                                                 QuotationBuffer& buffer) const {
    setOptionQuotationBuffer(dataType, jit, mode, buffer);
}

std::vector<JITPoolClass> AccountPolicy::jitMessagePools(int, BondMarket, bool) const { return {}; }

// Hands out the addresses of the column lists, not copies, so the lists must outlive the layout.
// positionTables keeps its default of true.
AccountPolicy::PositionLayout AccountPolicy::positionLayout() const {
    PositionLayout layout;
    layout.positions = &positionCols();
    layout.dailyPositions = &dailyPositionCols();
    return layout;
}

const AccountPolicy& accountPolicy(Strategy kind, bool multiAssetAccount) {
    return kindEntry(kind).policy(multiAssetAccount);
}

const AccountPolicy& accountPolicy(const BacktestConfig& config) {
    return accountPolicy(config.strategy, config.isMultiAssetAccount);
}

}  // namespace BacktestPlugin
}  // namespace krv
