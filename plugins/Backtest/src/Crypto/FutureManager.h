// The ledger of the futures and option accounts: margined long and short
// positions side by side, margin revalued at every price, and funding paid
// and received at the settlement times of perpetual contracts.
#pragma once

#include "SecurityManager.h"

namespace krv {
namespace BacktestPlugin {

class FutureManager : public SecurityManager {
public:
    int updatePrice(const std::string& symbol, Dec price) override;
    bool prepareOrder(const std::string& symbol, SecurityOrder& order) const override;
    Dec commitOrder(long long id, const std::string& symbol, SecurityOrder& order) override;
    FillResult openPosition(long long id, const std::string& symbol, const SecurityData& fill, bool taker) override;
    FillResult closePosition(long long id, const std::string& symbol, const SecurityData& fill, bool taker) override;
    // Settles every funding entry due by `time`; false once cash is negative
    // (the securities after it wait for a later call).
    bool checkSettlement(long long time) override;
    // Drops the entries before `time` unpaid.
    void skipSettlement(long long time) override;
    bool settles() const override { return true; }
};

}  // namespace BacktestPlugin
}  // namespace krv
