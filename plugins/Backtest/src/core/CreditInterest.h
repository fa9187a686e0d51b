// What only the credit account (kind 1) does: the daily interest and fees of
// its financing and securities lending, also for the calendar days between
// two trading days.
#pragma once

#include "core/EngineCapabilities.h"

namespace krv {
namespace BacktestPlugin {

class CreditInterest {
public:
    virtual void updateInterestAndFee() = 0;

protected:
    // An account no engine asks for (a test's).
    CreditInterest() = default;
    explicit CreditInterest(EngineCapabilities& table) { table.creditInterest = this; }
    ~CreditInterest() = default;
};

}  // namespace BacktestPlugin
}  // namespace krv
