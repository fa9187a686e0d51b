#include "DataSource.h"

#include "krv/exceptions.h"
#include "krv/util.h"

namespace krv {
namespace BacktestPlugin {

#define NOT_BUILT throw RuntimeException("not built")

ExtendQuotationBuf::~ExtendQuotationBuf() {
    for (int* buf : intBufs) delete[] buf;
    for (double* buf : doubleBufs) delete[] buf;
    for (KalvString** buf : stringBufs) delete[] buf;
}

MsgDict::MsgDict() : wrapperDict(Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr)) {}
MsgDict::~MsgDict() = default;

DictionarySP MsgDict::getWrapperDict(bool) { NOT_BUILT; }

JITMsgInstances::~JITMsgInstances() = default;
SnapshotJITMsgInstances::~SnapshotJITMsgInstances() = default;
TickJITMsgInstances::~TickJITMsgInstances() = default;
BarJITMsgInstances::~BarJITMsgInstances() = default;
SnapshotJITMsgFromMESInstance::~SnapshotJITMsgFromMESInstance() = default;

}  // namespace BacktestPlugin
}  // namespace krv
