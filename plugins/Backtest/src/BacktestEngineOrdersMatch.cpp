#include "BacktestEngine.h"

#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

#define NOT_BUILT throw RuntimeException("not built")

void BacktestEngine::insertOrderToMatch(Heap*, GeneralOrderInfo&, int, bool) { NOT_BUILT; }
void BacktestEngine::cancelOrder(Heap*, long long) { NOT_BUILT; }
ConstantSP BacktestEngine::cancelOrder(Heap*, const std::string&, const std::vector<long>&, const std::string&) {
    notImplemented("cancelOrder");
}
void BacktestEngine::sendCancelMessage(GeneralOrderInfo&) { NOT_BUILT; }
std::vector<GeneralOrderInfo> BacktestEngine::handleBilateralQuoteHelper(GeneralOrderInfo&) { NOT_BUILT; }
void BacktestEngine::fillTradeRecordData(TradeRecordData&, const std::vector<ConstantSP>&) { NOT_BUILT; }
long long BacktestEngine::getOrderID(const TradeRecordData&) { NOT_BUILT; }
void BacktestEngine::getBacktestIDAndLabel(long long, long long&, std::string&, const std::string&) { NOT_BUILT; }
GeneralOrderInfo* BacktestEngine::updateUserOrderInfo(const TradeRecordData&, long long) { NOT_BUILT; }
void BacktestEngine::updateTradeData(std::vector<ConstantSP>&, GeneralOrderInfo&, long long&, long long&, int) {
    NOT_BUILT;
}
void BacktestEngine::fillPriceTradeOrRejectTradeDetail(GeneralOrderInfo&, bool, long long&, long long&, double,
                                                       const std::string&, BondBilateralOrder) {
    NOT_BUILT;
}
void BacktestEngine::updateFinishTradeOrders(long long, GeneralOrderInfo&, std::vector<long long>&) { NOT_BUILT; }
void BacktestEngine::clearUserOrderInfo() { NOT_BUILT; }
void BacktestEngine::recordDailyOpenOrders() { NOT_BUILT; }
void BacktestEngine::setMinimumFee(double&) { NOT_BUILT; }

}  // namespace BacktestPlugin
}  // namespace krv
