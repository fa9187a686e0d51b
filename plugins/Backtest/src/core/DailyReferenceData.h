// What the kinds with dated security reference data (credit, futures,
// option, multi-asset) do at each new trading day: select the day's rows.
#pragma once

#include "core/EngineCapabilities.h"

namespace krv {
namespace BacktestPlugin {

class DailyReferenceData {
public:
    virtual void updateAllDatesSecurityReferenceData(int date) = 0;

protected:
    explicit DailyReferenceData(EngineCapabilities& table) { table.dailyReference = this; }
    ~DailyReferenceData() = default;
};

}  // namespace BacktestPlugin
}  // namespace krv
