// An engine's status record: its state (OK, FATAL, END), the last error, the
// indicator count, the stop flag other threads set and the one-row status
// table. Its functions are defined with the status results
// (results/StatusResults.cpp).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "krv/table.h"

namespace krv {
namespace BacktestPlugin {

enum BacktestStatus : int { STATUS_OK = 0, STATUS_FATAL = 1, STATUS_END = 2 };

// "OK", "FATAL", and "END" for every other value.
const char* statusText(int status);

class BacktestStatusData {
public:
    BacktestStatusData();
    BacktestStatusData(Heap* heap, const std::string& name);

    void updateStatus(int status);
    void updateLastErrMsg(const std::string& msg);
    // A new one-row table: name, user, status, lastErrMsg, numIndicators, snapshotTimestamp.
    TableSP getStatusTable();

    std::string user;
    std::vector<ConstantSP> statusValues;
    long long numIndicators = 0;
    long long snapshotTimestamp = 0;
    bool isEnded = false;
    std::string lastErrMsg;
    std::atomic<bool> forceStop{false};
    // The result queries that have said, once each, that they were read
    // before the engine ended (bits of the manager's query kinds).
    unsigned unendedReadNotices = 0;
};

}  // namespace BacktestPlugin
}  // namespace krv
