// Shared types of the backtest add-on.
//
//   ContractType      0 spot, 1 futures, 2 perp, 3 option, 4 unknown; read
//                     from an INT schema column (codes outside 0..3 give 4 and
//                     "unknown contract type: <code>" on standard error)
//   OrderType         an order-type code, read with the argument stream's int reader
//   Strategy          the account kind, 0 stock .. 6 multi-asset
//   ReturnSummary     an account's return statistics; the writer appends its
//                     first fourteen fields as DOUBLE columns (refused,
//                     writing nothing, when fewer columns are left)
//   gCryptocurrency*  the crypto position, position history and equity fields
#pragma once

#include <string>
#include <vector>

#include "krv/matching_engine.h"
#include "krv/table.h"
#include "krvplugin/ArgStream.h"
#include "krvplugin/FieldSchema.h"
#include "krvplugin/TableStreams.h"

namespace krv {
namespace BacktestPlugin {

enum ContractType : int { SPOT = 0, FUTURES = 1, PERP = 2, OPTION = 3, UNKNOWN_CONTRACT = 4 };

enum Strategy : int {
    STOCK = 0,
    SECURITIES_CREDIT = 1,
    FUTURES_ACCOUNT = 2,
    OPTION_ACCOUNT = 3,
    BOND = 4,
    CRYPTOCURRENCY = 5,
    MULTI_ASSET = 6,
};
// The number of account kinds (one past the last); the per-kind tables are
// sized from it.
constexpr int STRATEGY_KINDS = MULTI_ASSET + 1;

struct OrderType {
    int code = 0;
};

struct ReturnSummary {
    double totalReturn = 0;
    double annualReturn = 0;
    double annualVolatility = 0;
    double annualSkew = 0;
    double annualKur = 0;
    double sharpeRatio = 0;
    double maxDrawdown = 0;
    double drawdownRatio = 0;
    double beta = 0;
    double alpha = 0;
    double annualExcessReturn = 0;
    double turnoverRate = 0;
    double dailyWinningRate = 0;
    double maxMarginRatio = 0;
    double benchmarkReturn = 0;
    double totalFee = 0;
    double financialFee = 0;
    double secuLendingFee = 0;
    double bottomRet = 0;
    double bottomExcessRet = 0;
    bool includeCurrentDay = false;
    double currentNetValue = 0;
    double currentBenchmarkNetValue = 0;
};

// The text of a contract type ("spot", "futures", "perp", "option"), and the
// contract type of such a text (UNKNOWN_CONTRACT for any other).
const std::string& contractTypeText(ContractType type);
ContractType contractTypeFromText(const std::string& text);

Schema& operator>>(Schema& schema, ContractType& out);
IArgStream& operator>>(IArgStream& stream, OrderType& out);
OTableStream& operator<<(OTableStream& stream, const ReturnSummary& summary);

const std::vector<Field>& gCryptocurrencyPositionFields();
const std::vector<Field>& gCryptocurrencyPositionHistoryFields();
const std::vector<Field>& gCryptocurrencyEquityFields();

// One vector of each field's type (a plain column also for form 1), `rows` long.
std::vector<ConstantSP> initTable(const std::vector<Field>& fields, INDEX rows);
std::vector<std::string> getNames(const std::vector<Field>& fields);

}  // namespace BacktestPlugin
}  // namespace krv
