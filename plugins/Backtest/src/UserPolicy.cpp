/*
 * Gives a policy base class and its interpreter and JIT variants bodies that raise a
 * RuntimeException reading "not built". Constructing and destroying a policy works: both variants
 * hand their owner to the base, which keeps it in engine. A call that asks a policy for work
 * throws at once, so the caller gets an error instead of an empty result. The base's setFields is
 * the exception, as it returns normally. No body here changes any state before it throws, so a
 * caller that catches the error finds its tables, rows and field lists as they were.
 */
#include "UserPolicy.h"

#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

// The macro leaves out the semicolon, which each use supplies. Because a throw never returns,
// functions with a result, such as getContext, need no return statement after it.
#define NOT_BUILT throw RuntimeException("not built")

UserPolicy::UserPolicy(BacktestEngine* owner) : engine(owner) {}
UserPolicy::~UserPolicy() = default;
void UserPolicy::setRealtimeIndicatorTable(const TableSP&, const TableSP&, const TableSP&) { NOT_BUILT; }
void UserPolicy::setIndicator(const ConstantSP&, const TableSP&, const IndicatorComputation&, IndicatorType,
                              const std::string&, const TableSP&, const std::string&) {
    NOT_BUILT;
}
// Returns without touching the four lists, so a caller that runs this on the base goes on with the
// fields it passed in.
void UserPolicy::setFields(std::vector<Field>&, std::vector<Field>&, std::vector<Field>&, std::vector<Field>&) {}
void UserPolicy::dropIndicators(Heap*) { NOT_BUILT; }

UserPolicyInterpreter::UserPolicyInterpreter(BacktestEngine* owner) : UserPolicy(owner) {}
UserPolicyInterpreter::~UserPolicyInterpreter() = default;
ConstantSP UserPolicyInterpreter::getContext() { NOT_BUILT; }
void UserPolicyInterpreter::setTradeDate(int) { NOT_BUILT; }
void UserPolicyInterpreter::setTradeTime(long long) { NOT_BUILT; }
void UserPolicyInterpreter::setBarTime(long long) { NOT_BUILT; }
void UserPolicyInterpreter::prepareTable(Heap*, const TableSP&, bool) { NOT_BUILT; }
void UserPolicyInterpreter::selectRows(const VectorSP&, const VectorSP&, bool, IndicatorType) { NOT_BUILT; }
void UserPolicyInterpreter::saveRows() { NOT_BUILT; }
void UserPolicyInterpreter::setCallbacks(PolicyCallbacks&, const ConstantSP&) { NOT_BUILT; }
void UserPolicyInterpreter::initialize(Heap*) { NOT_BUILT; }
void UserPolicyInterpreter::finalize(Heap*) { NOT_BUILT; }
void UserPolicyInterpreter::beforeTrade(Heap*) { NOT_BUILT; }
void UserPolicyInterpreter::afterTrade(Heap*) { NOT_BUILT; }
void UserPolicyInterpreter::onOrder(Heap*, const ConstantSP&) { NOT_BUILT; }
void UserPolicyInterpreter::onTrade(Heap*, const ConstantSP&) { NOT_BUILT; }
void UserPolicyInterpreter::onBar(Heap*, BarMsgDict*, long long) { NOT_BUILT; }
void UserPolicyInterpreter::onSnapshot(Heap*, SnapshotMsgDict*, bool, long long) { NOT_BUILT; }

UserPolicyJIT::UserPolicyJIT(BacktestEngine* owner) : UserPolicy(owner) {}
UserPolicyJIT::~UserPolicyJIT() = default;
ConstantSP UserPolicyJIT::getContext() { NOT_BUILT; }
void UserPolicyJIT::setTradeDate(int) { NOT_BUILT; }
void UserPolicyJIT::setTradeTime(long long) { NOT_BUILT; }
void UserPolicyJIT::setBarTime(long long) { NOT_BUILT; }
void UserPolicyJIT::prepareTable(Heap*, const TableSP&, bool) { NOT_BUILT; }
void UserPolicyJIT::selectRows(const VectorSP&, const VectorSP&, bool, IndicatorType) { NOT_BUILT; }
void UserPolicyJIT::saveRows() { NOT_BUILT; }
void UserPolicyJIT::setCallbacks(PolicyCallbacks&, const ConstantSP&) { NOT_BUILT; }
// This variant has its own setIndicator beside the base's, with the same parameters; a change to
// that parameter list has to be made in both.
void UserPolicyJIT::setIndicator(const ConstantSP&, const TableSP&, const IndicatorComputation&, IndicatorType,
                                 const std::string&, const TableSP&, const std::string&) {
    NOT_BUILT;
}
void UserPolicyJIT::initialize(Heap*) { NOT_BUILT; }
void UserPolicyJIT::finalize(Heap*) { NOT_BUILT; }
void UserPolicyJIT::beforeTrade(Heap*) { NOT_BUILT; }
void UserPolicyJIT::afterTrade(Heap*) { NOT_BUILT; }
void UserPolicyJIT::onOrder(Heap*, const ConstantSP&) { NOT_BUILT; }
void UserPolicyJIT::onTrade(Heap*, const ConstantSP&) { NOT_BUILT; }
void UserPolicyJIT::onBar(Heap*, BarMsgDict*, long long) { NOT_BUILT; }
void UserPolicyJIT::onSnapshot(Heap*, SnapshotMsgDict*, bool, long long) { NOT_BUILT; }
void UserPolicyJIT::getFieldsFromTable(const TableSP&, std::vector<Field>&) { NOT_BUILT; }

ConstantSP convertEngineOutputTableToDictOfClass(const TableSP&, const KalvClassSP&) { NOT_BUILT; }

}  // namespace BacktestPlugin
}  // namespace krv
