// Shared parts of the grouping and reshaping functions
// (script_lib_grouping*.cpp): groups of rows by key, the arguments of the
// function applied per group, and the collection of its results.
#pragma once

#include <string>
#include <vector>

#include "krv/constant.h"
#include "krv/function_def.h"
#include "lib/join_keys.h"

namespace krv {
namespace lib {

// Rows grouped by one or more key vectors. Rows with a null key belong to
// no group (as pandas' groupby with dropna). Groups are numbered in key order.
struct Grouping {
    std::vector<ConstantSP> keys;
    std::vector<std::string> keyNames;  // a table's column names, else key, key1, key2, ...
    INDEX rows = 0;
    std::vector<INDEX> codes;           // group of each row, -1: a null key
    INDEX count = 0;
    CodeRows members;                   // rows of each group in row order
    std::vector<INDEX> firstRow;        // a row of each group
};

// Groups by a vector, a tuple of vectors or a table's columns; members are
// filled only when asked for.
Grouping groupingOf(const ConstantSP& by, const char* function, const char* what, bool members = true);

// Takes rows of null keys out of their groups and renumbers the groups
// (in key order when sortByKey); g.codes and g.count given.
void finishGrouping(Grouping& g, bool sortByKey);

// The function argument, or "<function>: the first argument must be a function."
FunctionDefSP functionArgument(const ConstantSP& value, const char* function);

// The arguments handed to the function per group: a vector, the vectors of
// a tuple, or a table's columns. perRow[k]: argument k has one value per
// row (else it goes whole to every call). rows: their length (-1: none).
struct FunctionArgs {
    std::vector<ConstantSP> values;
    std::vector<bool> perRow;
    INDEX rows = -1;
};
FunctionArgs functionArgs(const ConstantSP& value, const char* function);

// The arguments of one call: per-row arguments at the given rows.
void argsAt(const FunctionArgs& args, const ConstantSP& rows, std::vector<ConstantSP>& out);

// Results (one per call; empty = null) as a typed vector when they are
// scalars of one type, else an ANY vector.
ConstantSP collect(const std::vector<ConstantSP>& results, const char* function);

// The built-in aggregate a function is (sum, avg, count, min, max, first,
// last), when it is that built-in itself, else "".
std::string builtinAggregate(const FunctionDefSP& def);

// The common aggregates (builtinAggregate) of one vector per group in one
// pass over the rows (codes: each row's group, -1 for none); an empty
// group gives a null (count: 0). Empty when x does not suit the aggregate.
ConstantSP fastAggregate(const std::string& f, const ConstantSP& x, const std::vector<INDEX>& codes, INDEX groups,
                         const CodeRows& members);

// groupby(f, x, key) of a common aggregate f when key is one integral
// vector of a small range: keys (ascending) and values found in one pass.
// False when it does not apply.
bool slotGroupby(const std::string& fast, const ConstantSP& key, const ConstantSP& x, ConstantSP& keys,
                 ConstantSP& values);

// One call of the function per group (members), results in group order; an
// empty group gives an empty result when skipEmpty.
std::vector<ConstantSP> callPerGroup(Heap* heap, const FunctionDefSP& def, const FunctionArgs& args,
                                     const CodeRows& members, INDEX groups, bool skipEmpty = false);

}  // namespace lib
}  // namespace krv
