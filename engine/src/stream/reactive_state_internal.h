// Parts of the reactive state engine: dense key ids, the per-key state of the
// order-dependent functions, and the metrics compiled once at creation.
// Private to the engine.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "krv/constant.h"
#include "krv/function_def.h"
#include "krv/set.h"
#include "krv/symbol_base.h"
#include "krv/table.h"
#include "lib/key_arrays.h"
#include "lib/state_iterate.h"
#include "script/script_ast.h"
#include "script/script_eval.h"

namespace krv {
namespace reactive {

// Dense ids (0, 1, ...) of the key values, in order of first appearance.
// Each store is a flat key store whose slots are the ids it hands out (no
// key is ever removed): a new key costs the same however many are held.
class KeyIndex {
public:
    explicit KeyIndex(size_t keyColumns) : parts_(keyColumns) {}
    // The ids of n rows of the key columns (one vector of n rows each).
    void assign(const std::vector<ConstantSP>& keys, INDEX n, std::vector<int>& ids);
    int count() const { return count_; }
    size_t memoryBytes() const;
    // The ids at one moment: takeBack(mark) forgets the keys given ids
    // since, their ids free again, every store as it was then.
    struct Mark {
        struct PartMark {
            detail::KeyStore::Mark integers, texts;
            lib::ArrayMark integerIds, textIds, symbolIds;
            int count = 0;
            SymbolBaseSP base;
        };
        std::vector<PartMark> parts;
        detail::KeyStore::Mark pairs, tuples;
        int count = 0;
    };
    void mark(Mark& mark) const;
    void takeBack(const Mark& mark);
    // Lets go of the buffers sized by the last batch (after a refused one).
    void releaseScratch() {
        std::vector<int>().swap(scratch_);
        std::vector<INDEX>().swap(pendingRows_);
        std::string().swap(tupleBytes_);
        batch_ = detail::KeyStore::Batch();
    }

private:
    // The ids of one column's values: its numbers and its texts each have a
    // store, and an id per slot of each (a column seen with both kinds
    // numbers the two apart).
    struct Part {
        detail::KeyStore integers{DT_LONG, 0, false};
        detail::KeyStore texts{DT_STRING, 0, false};
        std::vector<int> integerIds;
        std::vector<int> textIds;
        int count = 0;
        // Symbol positions of the last base seen to ids (-1 unknown).
        SymbolBaseSP base;
        std::vector<int> symbolIds;
    };
    // The ids of a batch of keys in `store`, given the id of each slot it
    // made before; new slots take the next ids of `count`.
    static void batchIds(detail::KeyStore& store, std::vector<int>& slotIds, int& count,
                         const detail::KeyStore::Batch& batch, INDEX n, int* out);
    void partIds(Part& part, const ConstantSP& column, INDEX n, int* out);
    std::vector<Part> parts_;
    // Several key columns: the tuple of the columns' ids, two packed in a
    // number, more as the bytes of their ids.
    detail::KeyStore pairs_{DT_LONG, 0, false};
    detail::KeyStore tuples_{DT_STRING, 0, false};
    detail::KeyStore::Batch batch_;  // scratch: one block's keys
    std::vector<int> scratch_;
    std::vector<INDEX> pendingRows_;  // scratch: rows of new symbols
    std::string tupleBytes_;  // scratch: the tuples of a batch
    int count_ = 0;
};

// A message seen under the dummy table's column names, re-pointed on each
// append. Its columns are read from the message only when asked for, so an
// append reads just the columns the metrics use. Read-only.
class InputView : public Table {
public:
    explicit InputView(const std::vector<std::string>& names);
    // Points the view at a table or a tuple of columns with the dummy's
    // column count (the caller checks the count); `engine` names the engine
    // in errors.
    void bind(const std::string& engine, const ConstantSP& msg);
    // Lets go of the message.
    void release();

    TABLE_TYPE getTableType() const override { return SUBTBL; }
    INDEX rows() const override { return rows_; }
    INDEX columns() const override { return static_cast<INDEX>(names_.size()); }
    // Throws unless the column is a vector of the message's row count.
    ConstantSP getColumn(INDEX index) const override;
    using Table::getColumn;
    const std::string& getColumnName(INDEX index) const override;
    DATA_TYPE getColumnType(INDEX index) const override;
    int getColumnExtraParam(INDEX index) const override;
    INDEX getColumnIndex(const std::string& name) const override;
    bool append(std::vector<ConstantSP>& values, INDEX& insertedRows, std::string& errMsg) override;
    void clear() override;
    void sortBy(Heap* heap, const ConstantSP& key, const ConstantSP& ascending) override;
    ConstantSP getValue() const override;
    TableSP getInstance(INDEX capacity) const override;

private:
    std::vector<std::string> names_;
    std::unordered_map<std::string, INDEX> index_;
    std::string engine_;
    ConstantSP msg_;
    INDEX rows_ = 0;
};

// The per-key state of one order-dependent call, fed an append at a time.
class StateNode {
public:
    virtual ~StateNode() = default;
    // Values for n rows of `input` (a vector of n rows); keys[r] < keyCount is
    // row r's key id. Keys seen for the first time start from a fresh state.
    virtual ConstantSP apply(const ConstantSP& input, const int* keys, INDEX n, int keyCount) = 0;
    // Before each apply, with the keys of its batch (each once, ids below
    // keyCount): saves what undo needs of their states. Nodes that log what
    // each row changes instead need nothing here.
    virtual void keep(const std::vector<int>& touched, int keyCount) {
        (void)touched;
        (void)keyCount;
    }
    // Takes back what the last keep and apply changed (all of it, or what
    // apply changed before it threw): its keys' states are again those
    // before it. Called, if at all, before the next keep, with the apply's
    // keys still alive.
    virtual void undo() = 0;
    // After an undo, forgets the keys from id keyCount on (those only the
    // refused batch brought): their storage goes, and the per-key arrays are
    // again as they were for keyCount keys.
    virtual void dropKeys(int keyCount) = 0;
    virtual size_t memoryBytes() const = 0;
};

// The state node of `function` with its window (or steps), or null when the
// function keeps no state here.
std::unique_ptr<StateNode> makeStateNode(const std::string& function, int window);
// The state node of `function` over integral inputs where the batch built-in
// keeps them apart (exact sums, values in their own type), else null.
std::unique_ptr<StateNode> makeIntegralStateNode(const std::string& function, int window);
// True for the functions a state node serves (window or steps needed: *windowed).
bool isStateFunction(const std::string& function, bool& windowed);

// A call of any other window function (a built-in or a script function that
// gives one value per row): each key keeps its history of the columns the
// call reads, and the call is evaluated over the key's history, its last
// values being the new rows' values, as the batch call over all the key's
// rows gives them. The history is bounded where the function's window bounds
// it: a few thousand of the last rows for a window of `rows` rows, the rows
// inside the window of the newest time (and one before) for a window of time,
// the last row for valueChanged, none for bfill, the last row with a value
// for ffill.
class HistoryNode {
public:
    struct Bound {
        int rows = 0;                  // 0: no bound by rows
        script::NodePtr time;          // the times, for a window of time
        ConstantSP window;             // the window of time as written
        std::string function;          // for errors
        // A function whose value at a row reads only the rows just before
        // it: the history keeps exactly its last `tail` rows (-1: no such bound).
        int tail = -1;
        // ffill: the null mask of its input (isNull over the history); the
        // history keeps only the last row whose input is not null.
        script::NodePtr nulls;
    };
    HistoryNode(script::NodePtr call, std::vector<std::string> columns, Bound bound);
    ~HistoryNode();
    // Values for the n rows `rows` holds; keys[r] < keyCount is row r's key id.
    ConstantSP apply(script::QueryScope& rows, script::Evaluator& evaluator, const int* keys, INDEX n, int keyCount);
    // Takes back the rows the last apply added to its keys' histories.
    void undo();
    // After an undo, forgets the keys from id keyCount on (StateNode::dropKeys).
    void dropKeys(int keyCount);
    const std::string& name() const { return bound_.function; }
    size_t memoryBytes() const;

private:
    struct Key;
    void trim(Key& key, script::Evaluator& evaluator);
    script::NodePtr call_;
    std::vector<std::string> columns_;
    Bound bound_;
    std::vector<Key> keys_;
    // The keys the last apply changed, as they were before it.
    std::vector<std::pair<int, Key>> saved_;
    long long timeWindow_ = -1;  // the window in the times' unit, once known
    std::vector<INDEX> order_, starts_, placed_, inverse_;  // scratch of apply
};

// One order-dependent call: its input expression, evaluated over whole
// columns, and the name under which its values are seen by the expressions
// that use them (or, for a call kept by history, its node).
struct Step {
    std::unique_ptr<HistoryNode> history;
    std::unique_ptr<StateNode> node;
    // A state fed per-row arguments, the others fixed at creation: a
    // recursion over its own outputs (genericStateIterate, ...) or a
    // cumulative function of several arguments or options (cumwavg,
    // cumpercentile, ...: reactive_state_cumulative.h); its per-row
    // arguments: one expression each, or the elements of a tuple.
    std::unique_ptr<lib::state_iterate::Recursion> recursion;
    std::vector<std::vector<script::NodePtr>> recursionInputs;
    std::vector<bool> recursionTuples;
    script::NodePtr input;
    std::string column;
    // The batch built-in and its window argument, for an input that is a scalar.
    FunctionDefSP batch;
    ConstantSP window;
    // For a state function whose batch built-in keeps a decimal input's type
    // and exact digits (msum, mmax, prev, ...): its call over each key's last
    // rows, in place of `node`, when the input is a decimal vector; the input
    // is seen by it as the column `decimalInput`. The first batch taken
    // chooses for the stream (`decimalKind`: -1 not yet, 0 node, 1 decimals).
    std::unique_ptr<HistoryNode> decimals;
    std::string decimalInput;
    int decimalKind = -1;
    bool kindChosenHere = false;  // by the batch under way
    bool viaDecimals = false;     // the batch under way went to `decimals`
    void undo() {
        if (history) history->undo();
        else if (recursion) recursion->undo();
        else if (viaDecimals) decimals->undo();
        else node->undo();
        if (kindChosenHere) decimalKind = -1;
        kindChosenHere = viaDecimals = false;
    }
    // After a refused batch (and the undo of the steps it reached, whether
    // or not this one was): the keys from id keyCount on are forgotten.
    void dropKeys(int keyCount) {
        if (history) history->dropKeys(keyCount);
        if (recursion) recursion->dropKeys(keyCount);
        if (node) node->dropKeys(keyCount);
        if (decimals) decimals->dropKeys(keyCount);
    }
};

// Metrics compiled once: the steps in evaluation order (inputs first), and
// each metric with its calls replaced by the steps' columns.
struct Program {
    std::vector<Step> steps;
    std::vector<script::NodePtr> metrics;
    script::NodePtr filter;  // may be null
};

// Compiles the metrics (CODE values) and the filter (CODE or empty) over the
// columns of `dummy`. Throws RuntimeException naming what is refused.
Program compile(Heap* heap, const std::vector<ConstantSP>& metrics, const ConstantSP& filter, const TableSP& dummy);

// The syntax tree behind a CODE value, or null.
script::NodePtr codeNode(const ConstantSP& code);

}  // namespace reactive
}  // namespace krv
