#include "BacktestEngine.h"

#include "krv/exceptions.h"
#include "krv/util.h"

namespace krv {
namespace BacktestPlugin {

#define NOT_BUILT throw RuntimeException("not built")

void BacktestEngine::initEmptyMembers() {
    voidArg = Util::createConstant(DT_VOID);
    callbackArgs = {Util::createConstant(DT_VOID), Util::createConstant(DT_VOID), Util::createConstant(DT_VOID)};
    selectedRows = Util::createIndexVector(0, 0);
    indicatorRows = Util::createIndexVector(0, 0);
    barRows = Util::createIndexVector(0, 0);
}

BacktestEngine::BacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& config)
    : callbackHeap(heap),
      name_(name),
      config_(config),
      status_(heap, name),
      portfolios(config.strategy, config),
      positionResult(config),
      intradayPosStat(config),
      onOrderData(config),
      onTradeData(config),
      accountInfo(std::make_shared<AccountInfo>()) {
    initEmptyMembers();
}

BacktestEngine::BacktestEngine()
    : portfolios(STOCK, BacktestConfig()),
      positionResult(BacktestConfig()),
      intradayPosStat(BacktestConfig()),
      accountInfo(std::make_shared<AccountInfo>()) {
    initEmptyMembers();
}

void BacktestEngine::init(Heap*, const std::string&, const BacktestConfig&) { NOT_BUILT; }
void BacktestEngine::seedSummary() { NOT_BUILT; }
void BacktestEngine::setId(long long id) { id_ = id; }
void BacktestEngine::initBacktest() { NOT_BUILT; }
TableSP BacktestEngine::getDummyUserOrderTable() const { NOT_BUILT; }
TableSP BacktestEngine::getDummyQuotationTable() const { NOT_BUILT; }
std::vector<ConstantSP> BacktestEngine::sortSecuRefTb(const TableSP&, const std::vector<std::string>&,
                                                      const std::vector<DATA_TYPE>&) {
    NOT_BUILT;
}
void BacktestEngine::setStockDividend(const TableSP&) { notImplemented("setStockDividend"); }


}  // namespace BacktestPlugin
}  // namespace krv
