// The base of the strategy callback objects: its indicator slots, the user's
// real-time indicator tables and the drop of the slots' reactive state engines.
#include "callbacks/UserPolicy.h"

#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

UserPolicy::UserPolicy(PolicyEngine* owner) : engine(owner) {}

UserPolicy::~UserPolicy() {
    if (heap == nullptr) return;
    try {
        dropIndicators(heap);
    } catch (...) {
        // A destructor reports nothing; the engines are gone with the session.
    }
}

void UserPolicy::setIndicator(const ConstantSP& engineHandle, const TableSP& outputTable,
                              const IndicatorComputation& computation, IndicatorType type, const std::string& name,
                              const TableSP& realtimeTable, const std::string& kind) {
    if (type != BAR_INDICATOR && type != SNAPSHOT_INDICATOR) return;
    auto slot = std::make_shared<Indicator>();
    slot->batchMode = computation.subscribed;
    slot->engine = engineHandle;
    slot->name = name;
    slot->outputTable = outputTable;
    slot->realtimeTable = realtimeTable;
    slot->computation = computation;
    slot->kind = kind;
    (type == BAR_INDICATOR ? barIndicator : snapshotIndicator) = std::move(slot);
}

void UserPolicy::setRealtimeIndicatorTable(const TableSP& snapshot, const TableSP& bar,
                                           const TableSP& barFromSnapshot) {
    // A batch slot has no output table to compare with: its table goes in unchecked.
    auto install = [](Indicator& slot, const TableSP& table, const std::string& name) {
        if (!slot.outputTable.isNull()) checkRealtimeTableSchema(table, slot.outputTable, name, false);
        slot.realtimeTable = table;
    };
    if (snapshotIndicator && !snapshot.isNull()) install(*snapshotIndicator, snapshot, "snapshot");
    if (!barIndicator) return;
    if (barIndicator->kind == "kline" && !bar.isNull())
        install(*barIndicator, bar, "ohlc");
    else if (barIndicator->kind == "snapshot_kline" && !barFromSnapshot.isNull())
        install(*barIndicator, barFromSnapshot, "snapshot_ohlc");
}

void UserPolicy::setFields(std::vector<Field>&, std::vector<Field>&, std::vector<Field>&, std::vector<Field>&) {}

void UserPolicy::dropIndicators(Heap* callHeap) {
    if (!barIndicator && !snapshotIndicator) return;
    FunctionDefSP drop = Util::getFuncDefFromHeap(callHeap, "dropStreamEngine");
    if (drop.isNull()) return;
    for (std::shared_ptr<Indicator>* slot : {&barIndicator, &snapshotIndicator}) {
        if (!*slot || (*slot)->batchMode) continue;
        // Emptied before the call, so a failed drop is not retried by the destructor.
        std::vector<ConstantSP> args{new String((*slot)->name)};
        slot->reset();
        drop->call(callHeap, args);
    }
}

}  // namespace BacktestPlugin
}  // namespace krv
