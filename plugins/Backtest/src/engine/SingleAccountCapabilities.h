// The capabilities every single-account kind (stock, credit, futures,
// option, bond) provides, taken on together: the run loops' feed, trading
// days, indicator engines and quotation tables, user orders and open
// orders, the return summary and the real-time outputs.
#pragma once

#include "core/EngineCapabilities.h"
#include "core/TradingDays.h"
#include "feed/QuotationFeed.h"
#include "feed/QuotationTables.h"
#include "indicators/IndicatorSubscriptions.h"
#include "orders/OpenOrdersQuery.h"
#include "orders/UserOrders.h"
#include "results/RealTimeOutputs.h"
#include "results/ReturnSummaryQuery.h"

namespace krv {
namespace BacktestPlugin {

class SingleAccountCapabilities : public RealTimeOutputs,
                                  public UserOrders,
                                  public ReturnSummaryQuery,
                                  public OpenOrdersQuery,
                                  public QuotationTables,
                                  public QuotationFeed,
                                  public TradingDays,
                                  public IndicatorSubscriptions {
protected:
    explicit SingleAccountCapabilities(EngineCapabilities& table)
        : RealTimeOutputs(table),
          UserOrders(table),
          ReturnSummaryQuery(table),
          OpenOrdersQuery(table),
          QuotationTables(table),
          QuotationFeed(table),
          TradingDays(table),
          IndicatorSubscriptions(table) {}
    ~SingleAccountCapabilities() = default;
};

}  // namespace BacktestPlugin
}  // namespace krv
