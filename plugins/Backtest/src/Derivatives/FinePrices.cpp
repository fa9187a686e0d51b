/*
 * Scans the priceTick column of the reference table and moves the simulator engine to its finer
 * price unit if any tick is off the 1/1000 grid.
 */
#include "Derivatives/FinePrices.h"

#include "MatchingEngineImp.h"
#include "SimulatorPlugin.h"
#include "krv/vector.h"

namespace krv {
namespace BacktestPlugin {

void usePriceUnitOfTicks(const ConstantSP& engine, const TableSP& reference) {
    using namespace MatchingEnginePlugin;
    if (reference.isNull()) return;
    ConstantSP ticks = reference->getColumn("priceTick");
    if (ticks.isNull() || !ticks->isVector()) return;
    bool fine = false;
    for (INDEX i = 0, n = ticks->size(); i < n && !fine; ++i) {
        if (ticks->isNull(i)) continue;
        fine = !onPriceGrid(ticks->getDouble(i), PRICE_SCALE_X1000);
    }
    if (!fine) return;
    MatchEngineSP found = SimulatorManager::findEngine(engine);
    // A null engine or one of another type fails the cast, and its price unit stays as it was.
    if (auto* simulator = dynamic_cast<MatchingEngineImp*>(found.get())) simulator->useFinePrices();
}

}  // namespace BacktestPlugin
}  // namespace krv
