// Evaluator of the script language: the aggregates of a group by query
// that decompose over the rows (sum, avg, count, last, min and max of a
// column; sum and avg of arithmetic over the columns), each a part of one
// pass over the rows. The pass reads each block's group codes once and
// hands them to every aggregate in turn, so a query of several aggregates
// reads the key (or the rows' codes) once instead of once per aggregate.
//
// Long inputs are split into contiguous parts (a number fixed by the pool's
// size, the same whether a query has one aggregate or several) run on the
// worker pool, each with its own accumulators, created by the thread that
// fills them and joined in part order after the pass.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "krv/constant.h"
#include "krv/types.h"

namespace krv {
namespace script {

struct GroupedRows;
class BlockExpression;

// One aggregate's share of the pass.
class GroupPass {
public:
    explicit GroupPass(bool splits) : splits_(splits) {}
    virtual ~GroupPass() = default;
    GroupPass(const GroupPass&) = delete;
    GroupPass& operator=(const GroupPass&) = delete;

    // True when its parts may run on several threads at once (its columns
    // are read in place).
    bool splits() const { return splits_; }
    // Bytes of a part's accumulators of `groups` entries.
    virtual size_t partBytes(INDEX groups) const = 0;
    // Before the pass, on the calling thread: `parts` parts of `groups`
    // accumulator entries each (GroupedRows::codeSpace()).
    virtual void begin(INDEX parts, INDEX groups) = 0;
    // A part's accumulators in `memory` (partBytes(groups), 64-byte
    // aligned, unwritten), set up by the thread that runs the part.
    virtual void open(INDEX part, void* memory) = 0;
    // Rows [start, start + len) of a part (start a multiple of 1024, len at
    // most 1024), of accumulator entries codes[0 .. len).
    virtual void add(INDEX part, INDEX start, int len, const INDEX* codes) = 0;
    // After a part's last rows, on its thread.
    virtual void close(INDEX) {}
    // True when a part's accumulators count every row of each entry (the
    // sums of a column without nulls); addRowCounts() then adds a part's
    // rows of each entry to counts[0 .. groups), once the part has closed.
    virtual bool countsRows() const { return false; }
    virtual void addRowCounts(INDEX, INDEX*) const {}
    // The value of each group, in group order, from the parts joined in order.
    virtual ConstantSP result(const GroupedRows& grouped) = 0;

private:
    bool splits_;
};

// sum (average false) or avg of a numeric column read as doubles.
std::unique_ptr<GroupPass> doubleSumPass(const ConstantSP& column, bool average);
// sum or avg of arithmetic over the columns (DOUBLE values).
std::unique_ptr<GroupPass> expressionSumPass(BlockExpression&& e, bool average);
// sum of an integral or logical column: LONG, exact (wrapping as 64-bit integers).
std::unique_ptr<GroupPass> integralSumPass(const ConstantSP& column);
// sum of a decimal column: exact, in its type and scale.
std::unique_ptr<GroupPass> decimalSumPass(const ConstantSP& column);
// count of the non-null values of an integral, floating or SYMBOL column.
std::unique_ptr<GroupPass> countPass(const ConstantSP& column);
// last: the value at each group's last row.
std::unique_ptr<GroupPass> lastPass(const ConstantSP& column);
// min or max of an integral, temporal, floating or decimal column: the value at each
// group's first extreme non-null value (its first row when it has none).
std::unique_ptr<GroupPass> extremePass(const ConstantSP& column, bool wantMax);

// std, var, stdp or varp of the column x, or wavg or wsum of x and w, for
// every group (script_eval_query_group_moments.cpp); empty when the groups
// are pending, a column does not read as doubles, or a group's sums leave
// the doubles (the built-in takes those its own way).
ConstantSP groupMoments(const std::string& name, const ConstantSP& x, const ConstantSP& w,
                        const GroupedRows& grouped, INDEX rows);

// Finds the groups of a pending GroupedRows (see GroupedRows::pending()):
// the share of the aggregates' pass that counts each key code's rows by
// part (read from `counter`, a pass of the same run that countsRows(),
// when there is one), and after the pass, finishGroups() with it.
std::unique_ptr<GroupPass> pendingGroupsPass(const GroupPass* counter);
void finishGroups(GroupPass& pendingGroups, GroupedRows& grouped);
// The same in a pass of its own.
void findPendingGroups(GroupedRows& grouped);

// The parts of a pass over `rows` rows into accumulators of `groups`
// entries (1: all on the calling thread); `split`: the aggregates may run
// on several threads.
INDEX groupPassParts(INDEX rows, INDEX groups, bool split);
// The accumulators of a run of passes: every part's in one block, taken
// again by the next query on the thread (no fresh pages to map and zero),
// each part's on cache lines of its own.
class GroupPassMemory {
public:
    GroupPassMemory() = default;
    ~GroupPassMemory();
    GroupPassMemory(const GroupPassMemory&) = delete;
    GroupPassMemory& operator=(const GroupPassMemory&) = delete;
    // At least `bytes`, 64-byte aligned, unwritten (the old contents dropped).
    unsigned char* reset(size_t bytes);

private:
    void* block_ = nullptr;
    size_t kept_ = 0;
};

// Runs the passes over the rows in `parts` parts (on the worker pool when
// several) and returns when all are done; their accumulators live in
// `memory` until it is reset or goes.
void runGroupPasses(const GroupedRows& grouped, INDEX parts, const std::vector<GroupPass*>& passes,
                    GroupPassMemory& memory);

}  // namespace script
}  // namespace krv
