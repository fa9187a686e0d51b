// The engine's JIT-mode state: the context instance and the value that
// passes it to the compiled callbacks, and the message instances each
// quotation kind fills before a callback.
#pragma once

#include "core/EngineRecords.h"
#include "feed/DataSource.h"
#include "krv/jit/vortan_value.h"

namespace krv {
namespace BacktestPlugin {

class JitState {
public:
    // The context value handed to every compiled callback.
    Vortan::VortanValue& contextArg() { return contextArg_; }
    // The context class, its instance, the callbacks' entries and the
    // attribute indexes of the fields the engine writes.
    CommonContextInfo& context() { return context_; }
    const CommonContextInfo& context() const { return context_; }
    SnapshotJITMsgInstances& snapshotMsgs() { return snapshotMsgs_; }
    BarJITMsgInstances& barMsgs() { return barMsgs_; }
    // Snapshots as the matching engine sees them (order-book output).
    SnapshotJITMsgFromMESInstance& matchingSnapshotMsgs() { return matchingSnapshotMsgs_; }
    TickJITMsgInstances& tickSnapshotMsgs() { return tickSnapshotMsgs_; }
    TickJITMsgInstances& tickEntrustMsgs() { return tickEntrustMsgs_; }
    TickJITMsgInstances& tickTradeMsgs() { return tickTradeMsgs_; }

private:
    Vortan::VortanValue contextArg_;
    CommonContextInfo context_;
    SnapshotJITMsgInstances snapshotMsgs_;
    BarJITMsgInstances barMsgs_;
    SnapshotJITMsgFromMESInstance matchingSnapshotMsgs_;
    TickJITMsgInstances tickSnapshotMsgs_;
    TickJITMsgInstances tickEntrustMsgs_;
    TickJITMsgInstances tickTradeMsgs_;
};

}  // namespace BacktestPlugin
}  // namespace krv
