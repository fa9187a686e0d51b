// Placeholders of the tick loops of data types 5, 6 and 0 until they are built.
#include "Stock/StockBacktestEngine.h"
#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

namespace {
// Gives the tick members of StockBacktestEngine bodies that do no work: nearly all pass their own
// name to tickNotBuilt, which throws, while the handler setup and the deleter return quietly. A
// member can have only one definition in a program, so a stub here cannot be linked together with
// a working body of the same signature.
[[noreturn]] void tickNotBuilt(const char* operation) {
    // The std::string is needed because two character pointers cannot be joined with +.
    // handleTickMsg gives "[PLUGIN::BACKTEST] handleTickMsg is not built yet."
    throw RuntimeException(std::string("[PLUGIN::BACKTEST] ") + operation + " is not built yet.");
}
}  // namespace

// Frees nothing, which matches initQuotationHandlers below, where no handler is created.
void QuotationHandlerDeleter::operator()(QuotationHandler*) const {}

// Returns normally, so a caller carries on and the error appears at the first throwing tick
// operation.
void StockBacktestEngine::initQuotationHandlers(Heap*) {}
void StockBacktestEngine::handleTickMsg(Heap*, const TableSP&, int&, long long&) { tickNotBuilt("handleTickMsg"); }
void StockBacktestEngine::handleTick(Heap*, const TableSP&, bool) { tickNotBuilt("handleTick"); }
void StockBacktestEngine::handleTickJIT(Heap*, const TableSP&, bool) { tickNotBuilt("handleTickJIT"); }
void StockBacktestEngine::handleTickNonJIT(Heap*, const TableSP&, bool) { tickNotBuilt("handleTickNonJIT"); }
void StockBacktestEngine::handleTickSnapshot(Heap*, const TableSP&, bool) { tickNotBuilt("handleTickSnapshot"); }
void StockBacktestEngine::handleTickSnapshotJIT(Heap*, const TableSP&) { tickNotBuilt("handleTickSnapshotJIT"); }
void StockBacktestEngine::handleTickSnapshotNonJIT(Heap*, const TableSP&, bool) {
    tickNotBuilt("handleTickSnapshotNonJIT");
}
void StockBacktestEngine::appendTickMsgHelper(TickMsgDict&, const std::string&, int) {
    tickNotBuilt("appendTickMsgHelper");
}
void StockBacktestEngine::updateTickLastPrice(const TableSP&) { tickNotBuilt("updateTickLastPrice"); }
void StockBacktestEngine::setXSHEPrevPrice(Heap*, int) { tickNotBuilt("setXSHEPrevPrice"); }
void StockBacktestEngine::handleCombineQuotationMsg(Heap*, const TableSP&) {
    tickNotBuilt("handleCombineQuotationMsg");
}
void StockBacktestEngine::handleTickQuotationMsg(Heap*, const TableSP&) { tickNotBuilt("handleTickQuotationMsg"); }
void StockBacktestEngine::handleTickOnFrequency(Heap*, long long) { tickNotBuilt("handleTickOnFrequency"); }
// An overload apart from the one taking the table second; both report the same name, so the
// message does not tell them apart.
void StockBacktestEngine::handleTick(Heap*, bool, const TableSP&) { tickNotBuilt("handleTick"); }
void StockBacktestEngine::handleSnapshot(Heap*) { tickNotBuilt("handleSnapshot"); }
void StockBacktestEngine::inputEntrustTradeReactiveState(const TableSP&, int) {
    tickNotBuilt("inputEntrustTradeReactiveState");
}
void StockBacktestEngine::updateStockLastPrice(const ConstantSP&, bool) {
    tickNotBuilt("updateStockLastPrice");
}

}  // namespace BacktestPlugin
}  // namespace krv
