#include "Multi/MultiBacktestEngine.h"

#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

void MultiAssetBacktestEngine::appendMultiQuotationMsg(Heap*, const DictionarySP&) {
    notImplemented("appendQuotationMsg");
}

}  // namespace BacktestPlugin
}  // namespace krv
