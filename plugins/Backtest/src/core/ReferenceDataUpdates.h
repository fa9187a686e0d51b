// What the credit and futures accounts do: take a new security reference
// table during the run (the manager checks the kind and the table first).
#pragma once

#include "core/EngineCapabilities.h"
#include "krv/types.h"

namespace krv {
namespace BacktestPlugin {

class ReferenceDataUpdates {
public:
    virtual void setSecurityReferenceData(const TableSP& table) = 0;

protected:
    explicit ReferenceDataUpdates(EngineCapabilities& table) { table.referenceUpdates = this; }
    ~ReferenceDataUpdates() = default;
};

}  // namespace BacktestPlugin
}  // namespace krv
