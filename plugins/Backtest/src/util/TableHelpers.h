// Table, dictionary, value and host-function helpers of the backtest engines.
// Every failure is a RuntimeException starting "[PLUGIN::BACKTEST] ".
#pragma once

#include <string>
#include <vector>

#include "krv/constant.h"
#include "krv/dictionary.h"
#include "krv/function_def.h"
#include "krv/table.h"
#include "krv/types.h"

namespace krv {
namespace BacktestPlugin {

// ---- host functions ----
FunctionDefSP getFunctionDef(Heap* heap, const std::string& name);
// Calls the function `name`; the empty placeholder gives a void value without a call.
ConstantSP callServerFunc(Heap* heap, const std::string& name, std::vector<ConstantSP>& arguments);

// ---- appending ----
void appendTableCols(const TableSP& table, std::vector<ConstantSP>& columns);
void appendTable(const TableSP& target, const TableSP& source);
// As appendTable; nothing when no real-time table is set.
void appendRealtimeTable(const ConstantSP& target, const TableSP& source);
// Appends to a real-time table, with the account name as second column when asked.
void appendRealtimeCols(const ConstantSP& table, const std::vector<ConstantSP>& columns, bool withAccountColumn,
                        const std::string& accountName);

// ---- checks ----
void checkRealtimeTableSchema(const TableSP& userTable, const TableSP& expectedTable, const std::string& tableName,
                              bool withAccountColumn);
void checkTableSchema(const TableSP& table, const std::vector<DATA_TYPE>& types, const std::string& tableName);

// ---- dictionaries ----
void setDictionary(const DictionarySP& dictionary, const std::vector<ConstantSP>& keys,
                   const std::vector<ConstantSP>& values);
void setDictionaryStr(const DictionarySP& dictionary, const std::vector<std::string>& keys,
                      const std::vector<std::string>& values);
// The zero of a column type under `key`: LONG, DATE, DOUBLE or STRING.
void setPositionDictHelper(const DictionarySP& dictionary, const std::string& key, DATA_TYPE type);
// Row i of `table` (as column name -> value) under the text of its column
// `keyColumn` (the first column unless told).
void parseTableMsgToDict(const TableSP& table, const DictionarySP& dictionary, INDEX keyColumn = 0);
ConstantSP parseTableMsgToDict(const TableSP& table, INDEX keyColumn = 0);
// The column a message dictionary of `table` is keyed by: its "symbol"
// column, or the first one when it has none.
INDEX messageKeyColumn(const Table& table);
// What a query hands out is the caller's to keep and write, never an object
// the engine keeps: which rule a query's answer follows is decided by what
// the query reports and who built it, not by who else holds the object.
//
// A history the engine keeps and grows (trade details, daily positions and
// portfolios, daily statistics, their per-account forms): each table is
// lent as a read-only table over its columns, which shows the rows the
// engine adds later and refuses every write (a table of another kind is
// copied); a dictionary of such tables comes as a dictionary of the
// caller's own holding them lent the same way.
ConstantSP lentHistory(const ConstantSP& result);
// A reading of the engine's state (positions, portfolios, prices, cash,
// summaries, settings) or a history built for the call (the crypto
// accounts' histories, which a caller may also hand back as a real-time
// output table): a copy made for the call, down to every value of a
// dictionary and element of a tuple, which the caller may change freely and
// which the engine's later updates do not reach either. (The open orders,
// which every kind builds for each call, come as they are.)
ConstantSP copyForTheCaller(const ConstantSP& result);
// A dictionary of the same types whose values are copies of the source's.
DictionarySP deppcopyDictionary(const DictionarySP& dictionary);

// ---- values ----
// A new scalar that result tables use before any value is known.
ConstantSP getDefaultValue(DATA_TYPE type);
// A typed prototype from which a JIT attribute takes its type: form 0 a
// scalar (texts hold "string", DECIMAL128 scale 8), form 1 an empty vector.
ConstantSP createConstantByTypeForm(int form, DATA_TYPE type);

// ---- tables ----
std::vector<ConstantSP> splitTableCols(const TableSP& table);

}  // namespace BacktestPlugin
}  // namespace krv
