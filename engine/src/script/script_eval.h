// The evaluator of the script language, shared by its parts: statements and
// expressions (script_eval.cpp), function calls and functions defined by
// script code (script_eval_call.cpp), queries (script_eval_query.cpp), and
// vector literals, the logical operators and the interpreter's own built-ins
// (script_eval_value.cpp). Private to the engine.
#pragma once

#include <memory>
#include <string>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "krv/constant.h"
#include "krv/function_def.h"
#include "krv/operator_imp.h"
#include "krv/session.h"
#include "krv/table.h"
#include "krv/vector.h"
#include "core/block_cache.h"
#include "ops/double_blocks.h"
#include "script/script_ast.h"
#include "script/script_depth.h"
#include "storage/partition_selection.h"

// Hidden from the library's exported symbols: calls between the parts stay
// direct and the compiler may inline them as within one file.
#pragma GCC visibility push(hidden)

namespace krv {
namespace catalog {
class DfsTable;
}  // namespace catalog
namespace script {

// Throws ScriptError: the message followed by the node's position.
[[noreturn]] void fail(const Node& at, const std::string& message);
// True when the value of n, as eval() gives it, is made for the caller
// alone, which may hand it over to an operator or keep it as a result: the
// value of an element-wise operator or of a negation (each a new value, or
// a value handed over to it), held by nothing but the caller.
bool freshResult(const Node& n);

// Called inside a catch block: adds the node's position to an error from a
// function or operator; errors that already carry a position pass unchanged.
[[noreturn]] void rethrowPositioned(const Node& at);

// Runs f() and returns its result; an error it throws gets the node's position.
template <class F>
[[gnu::always_inline]] inline auto positioned(const Node& at, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (...) {
        rethrowPositioned(at);
    }
}

inline FunctionDef* asFunction(const ConstantSP& value) {
    if (!value || value->getType() != DT_FUNCTIONDEF || !value->isScalar()) return nullptr;
    return dynamic_cast<FunctionDef*>(value.get());
}

// ---- evaluation state ------------------------------------------------------------------

struct Frame {
    Heap* heap = nullptr;
    bool top = false;  // new names go to the session
    std::unordered_map<std::string, ConstantSP> locals;
    // Locals whose values belong to the caller (arguments, variables given
    // for a run): copied before the first change in place.
    std::unordered_set<std::string> borrowed;
};

// value[positions] for INT positions the query built itself (valid rows of
// the value): a vector is gathered without checking them again.
ConstantSP takeRows(const ConstantSP& value, const ConstantSP& positions);
// Asks for the cells of few rows (INT positions) of every column at once, so
// that the memory reads of the columns overlap rather than wait one after
// another (a key lookup in a large table); nothing for many rows.
void prefetchFewRows(const std::vector<ConstantSP>& columns, const ConstantSP& positions);
// Every column's takeRows(column, positions), in place: columns of
// contiguous fixed-width units gathered together, a morsel of positions at
// a time for all of them.
void takeRowsOfAll(std::vector<ConstantSP>& columns, const ConstantSP& positions);

// The rows of a query's table that expressions currently see.
struct GroupOrder;

struct QueryScope {
    TableSP table;
    ConstantSP rows;  // INT positions into the table; empty for all rows
    std::unordered_map<std::string, ConstantSP> cache;
    // Names that are not columns of `table` are looked up here (the input
    // rows behind a result's rows, one for one).
    QueryScope* fallback = nullptr;
    // When set, the rows are one group's: [groupStart, groupStart +
    // groupLength) of the query's columns put in group order.
    GroupOrder* ordered = nullptr;
    INDEX groupStart = 0;
    INDEX groupLength = 0;

    INDEX size() const { return ordered ? groupLength : rows ? rows->size() : table->rows(); }
    // The column of that name over the scope's rows; empty when the table
    // (and the fallback) has none.
    ConstantSP column(const std::string& name);
    void setRows(ConstantSP r) {
        rows = std::move(r);
        cache.clear();
    }
    // True when `value` is the column of that name as column() gathered it
    // for the rows the stages keep: a vector the query made, held by nothing
    // but the query.
    bool gathered(const std::string& name, const ConstantSP& value) const {
        if (!rows || ordered) return false;
        auto it = cache.find(name);
        return it != cache.end() && it->second.get() == value.get();
    }
};

enum class Flow { Normal, Return, Break, Continue };

// A function defined by script code.
class UserFunction : public FunctionDef {
public:
    UserFunction(const std::string& name, std::vector<ParamSP> params, std::shared_ptr<const FunctionDecl> decl,
                 std::shared_ptr<const std::string> source)
        : FunctionDef(USER_DEFINED_FUNC, name, std::move(params), true, false, false, false),
          decl_(std::move(decl)),
          source_(std::move(source)) {}

    ConstantSP getValue() const override { return new UserFunction(*this); }
    ConstantSP getInstance() const override { return new UserFunction(*this); }
    ConstantSP call(Heap* heap, std::vector<ConstantSP>& args) override;
    using FunctionDef::call;
    // call(), saying in *made, when given, whether the result was made by
    // this call (the value of an element-wise operator or of a call that
    // made it, or a copy), which nothing else holds. Without `made` the
    // origin of the result is not looked into.
    // `own`, when given: whether the result is the caller's alone (made as
    // above, or the value of one of the call's own locals).
    ConstantSP callMade(Heap* heap, std::vector<ConstantSP>& args, bool* made, bool* own = nullptr);
    // The compiled form of the body (jit/jit_compiler.cpp), made on the first
    // request and shared by copies of this definition. Throws
    // RuntimeException naming a construct the compiler does not support.
    VortanJitEntry getVortanJitFuncPtr() override;
    const std::shared_ptr<const FunctionDecl>& decl() const { return decl_; }
    const std::vector<std::pair<std::string, ConstantSP>>& captured() const { return captured_; }
    bool bindsSelf() const { return bindsSelf_; }

    // Values of the enclosing function's locals the body refers to, as they
    // were when this function value was made; they are locals of each call.
    void capture(std::string name, ConstantSP value) { captured_.emplace_back(std::move(name), std::move(value)); }
    // A named function defined inside a function sees itself under its name.
    void bindSelf() { bindsSelf_ = true; }

private:
    UserFunction(const UserFunction&) = default;

    std::shared_ptr<const FunctionDecl> decl_;
    std::shared_ptr<const std::string> source_;
    std::vector<std::pair<std::string, ConstantSP>> captured_;
    bool bindsSelf_ = false;
    std::shared_ptr<void> compiled_;  // a jit::Program
};

// Three-valued and/or of scalars or vectors; not of a scalar or a vector.
ConstantSP logical(bool isAnd, const ConstantSP& a, const ConstantSP& b);
// The element type of a vector literal, taken element by element: one type
// (nulls aside), or the widest of several number types (FLOAT with INT or
// LONG elements: DOUBLE); DT_ANY otherwise, when the literal makes a tuple.
class ElementTypes {
public:
    // Takes the next element; false once the literal can only make a tuple.
    bool add(const Constant& item);
    DATA_TYPE type() const;
    int scale() const { return scale_; }

private:
    DATA_TYPE type_ = DT_VOID;
    int scale_ = 0;
    bool integral_ = false;  // an INT or LONG element
};

// The value of a vector literal of evaluated elements, as the interpreter
// makes it; copy[i] marks an element the vector holds a copy of (a literal
// of the tree). A tuple takes the other elements over: `items` is left with
// them moved out. Empty, with `failed` set, when an element cannot go in.
ConstantSP vectorOfElements(std::vector<ConstantSP>& items, const std::vector<char>& copy, INDEX& failed);
// The same over `count` elements and marks in place.
ConstantSP vectorOfElements(ConstantSP* items, const char* copy, size_t count, INDEX& failed);
ConstantSP logicalNot(const ConstantSP& value);
// The engine operator of a binary operator node (arithmetic, comparison,
// bit, `in`, pair); null for the others.
SystemFunctionEntry operatorEntry(Op op);

// Where the value of a call comes from, as far as the evaluator can tell.
enum class ResultOrigin {
    Unknown,   // anywhere: others may hold it
    Made,      // made by a built-in for this call: nothing else holds it
    Argument,  // one of the call's arguments itself
    // a value of another form (or not known to be new storage) that a
    // function defined by script code returns as the caller's alone: one it
    // made, or one of its own locals
    Own,
};

// One step of an assignment's target: an index (`key` its value) or an
// attribute (`attribute` its name). `of`, when known, is the expression the
// step is taken of (a message may name it).
struct TargetStep {
    ConstantSP key;
    std::string attribute;
    const Node* of = nullptr;
};
// Writes `value` at root[steps[0]][steps[1]]...: the root in place, each
// element on the way replaced by a changed copy of itself (an element may
// be shared with other values), except that tables and class instances,
// shared by design, are written in place, a table's column by rows
// (t[`a][0] = v) and a matrix's column by rows (m[0][1] = v) too. Throws
// RuntimeException for a target that cannot be written.
void writeNested(Heap* heap, const ConstantSP& root, const std::vector<TargetStep>& steps, const ConstantSP& value);
// container[key] = value, one step, as the last step of writeNested writes
// it: a table's column only where the rule for writes into columns allows.
void writeElement(Heap* heap, const ConstantSP& container, const ConstantSP& key, const ConstantSP& value);
// Whether `function` is a built-in that changes its first argument in place
// (its name ends in '!': append!, sort!, erase!, ...).
bool changesFirstArgument(const FunctionDef& function);
// Calls the in-place built-in `function` on the value at
// root[steps[0]][steps[1]]... (args[0] is set to it; the other arguments are
// given), reaching it as writeNested reaches the element it writes: a value
// the container holds alone is changed in place, any other (one a holder
// outside shares, a slice, a matrix's column) is replaced by a changed copy.
// A table's column follows the rule for writes into columns, and keeps its
// length: the built-in changes a copy of it, which the table takes only
// when its length is the table's. Returns the built-in's result.
ConstantSP changeNested(Heap* heap, const ConstantSP& root, const std::vector<TargetStep>& steps,
                        FunctionDef& function, std::vector<ConstantSP>& args);
// What a name, an element or an attribute keeps of a value computed by n:
// the value itself when it is made for the caller (`made`) or shared by
// design, else a copy of its own (a value of another variable or a
// literal, an element, a column, an attribute, a call's result that may be
// held elsewhere, and any value the engine reuses and rewrites in place).
ConstantSP ownedBy(NodeKind source, ConstantSP value, bool made);
// Whether the value of a node of that kind is new for each evaluation.
bool madeByNode(const Node& n);
// A built-in that changes its first argument in place (its name ends in
// '!': append!, push!, dictUpdate!, ...) keeps the other arguments in it
// when that argument is a tuple or a dictionary of ANY values: those are
// given to it as copies of their own (ownedCopy), so that the container's
// elements are its alone. Other calls are left as they are.
void ownKeptArguments(const FunctionDef& function, std::vector<ConstantSP>& args);

// The state of one query while its stages run.
struct QueryRun {
    explicit QueryRun(const Node& n) : node(n), q(*n.query) {}

    const Node& node;
    const QueryDecl& q;
    QueryScope scope;  // the from table and the rows the stages keep
    INDEX rows = 0;
    // The select list: names and nodes (none for `*`, which takes every column).
    std::vector<std::string> names;
    std::vector<const Node*> nodes;
    bool selectAll = false;
    bool hasLimit = false;
    long long limit = 0;
    // The result's columns, and for context by the input row behind each result row.
    std::vector<ConstantSP> columns;
    ConstantSP inputRows;  // empty for all rows of the table
    bool hasInputRows = false;
    // group by: how many key columns lead the result (the keys the select
    // list does not name).
    size_t keyColumns = 0;

    ConstantSP allRows() const;
    // Where errors of select-list column i are reported.
    const Node& columnNode(size_t i) const { return selectAll ? node : *nodes[i]; }
    // The first position and the count the limit keeps of `size` rows.
    std::pair<INDEX, INDEX> limited(INDEX size) const {
        if (!hasLimit) return {0, size};
        if (limit >= 0) return {0, static_cast<INDEX>(std::min<long long>(limit, size))};
        INDEX n2 = static_cast<INDEX>(std::min<long long>(-limit, size));
        return {size - n2, n2};
    }
};


// The positions where a BOOL mask is true (not null), as INT positions.
VectorSP truePositions(const Vector& mask);

// A where of `column < constant` (<=, >, >=) on a DOUBLE, INT or LONG column
// of the query's table (over its rows) with contiguous units, the constant
// not null and read in the column's units: found by columnBound().
struct ColumnBound {
    ConstantSP column;
    const void* data = nullptr;
    INDEX rows = 0;
    DATA_TYPE type = DT_VOID;
    Op op = Op::None;
    double d = 0;
    long long l = 0;
    int i = 0;

    // f(units, constant) with the units as `const T*` and the constant as T
    // (double, int or long long).
    template <class F>
    decltype(auto) visit(F&& f) const {
        if (type == DT_DOUBLE) return f(static_cast<const double*>(data), d);
        if (type == DT_INT) return f(static_cast<const int*>(data), i);
        return f(static_cast<const long long*>(data), l);
    }
};
bool columnBound(const Node& where, QueryScope& scope, ColumnBound& bound);
// The name a select-list column or a group key gets without an alias.
std::string defaultColumnName(const Node& n, size_t index);

// One sort or group key read once into a typed array.
// DECIMAL32 and DECIMAL64 keys are their unscaled values as Integer,
// DECIMAL128 keys as Wide: exact, and the null least.
struct KeyColumn {
    // Rank: texts read as their ranks in text order, kept in 32 bits (half
    // the memory a sort of them reads).
    enum Kind { Integer, Floating, Text, Wide, Rank } kind = Integer;
    std::vector<long long> ints;
    std::vector<int> ranks;
    std::vector<double> doubles;
    std::vector<std::string> texts;
    std::vector<int128> wides;

    int compare(INDEX i, INDEX j) const {
        switch (kind) {
            case Integer: return ints[i] < ints[j] ? -1 : ints[i] > ints[j] ? 1 : 0;
            case Floating: return doubles[i] < doubles[j] ? -1 : doubles[i] > doubles[j] ? 1 : 0;
            case Wide: return wides[i] < wides[j] ? -1 : wides[i] > wides[j] ? 1 : 0;
            case Rank: return ranks[i] < ranks[j] ? -1 : ranks[i] > ranks[j] ? 1 : 0;
            default: return texts[i].compare(texts[j]) < 0 ? -1 : texts[i] == texts[j] ? 0 : 1;
        }
    }
};

// The key's values (a vector of `rows` values) read for sorting or grouping;
// fails at the node for a scalar, a wrong length or a type without order.
KeyColumn readKey(const Node& at, const ConstantSP& value, INDEX rows);
// The stable permutation of `rows` rows by the keys, each ascending or not.
std::vector<INDEX> sortPermutation(const std::vector<KeyColumn>& keys, const std::vector<bool>& ascending, INDEX rows);
// Codes of a decimal key's `rows` values in first-seen order, by their
// unscaled values (64 bits for DECIMAL32 and DECIMAL64, 128 for DECIMAL128);
// returns how many there are (script_eval_query_group_decimal.cpp).
INDEX decimalKeyCodes(const Vector& key, INDEX rows, INDEX* codes);
// An INT vector of the positions.
VectorSP indexVector(const INDEX* positions, INDEX count);
inline VectorSP indexVector(const std::vector<INDEX>& positions) {
    return indexVector(positions.data(), static_cast<INDEX>(positions.size()));
}
// value[positions]
ConstantSP take(const ConstantSP& value, const ConstantSP& positions);
// The stable order of one key of DOUBLE, INT, LONG or temporal values of
// those widths, read in place (the null first when ascending); empty for
// any other key.
VectorSP orderOfKey(const ConstantSP& value, bool ascending, INDEX rows);
// The first m rows of that order, for m < rows (`order by ... limit m`), or
// empty where orderOfKey does not order the key by its bits.
VectorSP firstOfOrder(const ConstantSP& value, bool ascending, INDEX rows, INDEX m);
// A vector of `rows` rows from a column result: vectors must have that
// length, scalars are repeated; fails at the node otherwise.
ConstantSP columnOf(const Node& at, const ConstantSP& value, INDEX rows);
// Copies every column of a result that own[i] does not mark as made by the
// query for that result alone, and every column that is the same value as
// an earlier one; tables and functions stay as they are.
void ownColumns(std::vector<ConstantSP>& columns, const std::vector<char>& own);

// The rows of a grouped query split by its group keys, groups numbered in
// key order. After countRows(), group g has groupSize(g) rows and starts
// at offsets[g] in group order; after sortRows(), its rows, in row order,
// are groupRows(g)[0 .. groupSize(g)).
struct GroupedRows {
    std::vector<ConstantSP> keyValues;  // one per group key, a value per row
    INDEX groupCount = 0;
    INDEX rows = 0;
    // Groups are found numbered by first appearance (their codes) and
    // numbered in key order after; groupOf[code] and codeOf[group] map them.
    Scratch<INDEX> ids;            // the code of each row's group
    std::vector<INDEX> groupOf;
    std::vector<INDEX> codeOf;
    std::vector<INDEX> firstRows;  // the first row of each group
    std::vector<INDEX> sizes;      // the rows of each group code, once counted
    ConstantSP baseRows;           // table rows behind the row numbers; empty for all
    VectorSP order;                // INT: the rows grouped, stable
    std::vector<INDEX> offsets;    // groupCount + 1 starts in group order

    // With one key of narrow units on the worker pool, the groups are found
    // from the key's slots without writing ids: codes() reads a block's
    // codes through codeOfSlot, and countRows() writes the ids, once,
    // before any work in group order.
    const void* slotUnits = nullptr;  // the key's units while the ids are unwritten
    DATA_TYPE slotType = DT_VOID;
    long long slotLo = 0;             // a value v has slot v - slotLo + 1, the null slot 0
    std::vector<INDEX> codeOfSlot;
    // When the key's values span few more slots than there are groups, the
    // aggregates index their accumulators by key code instead (a value v at
    // v - slotLo, the null last): the units of a SYMBOL key without nulls
    // are its key codes, so the rows' groups are read without a lookup. keyCodeOf[code]: the key
    // code of a group code (empty when not so).
    std::vector<INDEX> keyCodeOf;
    // The accumulator entries that aggregates keep: key codes while those
    // are in use, else group codes.
    INDEX codeSpace() const { return byKeyCode() ? static_cast<INDEX>(keySlots) : groupCount; }
    // The accumulator entry of group g (in group order).
    INDEX accumulatorOf(INDEX g) const { return byKeyCode() ? keyCodeOf[codeOf[g]] : codeOf[g]; }
    long long keySlots = 0;           // slots of the key, while keyCodeOf is set
    bool unitsAreKeyCodes = false;    // int units, lo 0 and no null: codes() reads the units
    // The accumulator entries (see codeSpace()) of rows [start, start + len)
    // (len <= 1024): in the ids, the key's units, or computed into buf.
    const INDEX* codes(INDEX start, int len, INDEX* buf) const;
    // True when codes() gives key codes.
    bool byKeyCode() const { return (slotUnits != nullptr || idsHoldSlots) && keySlots > 0; }
    // With several keys on the worker pool, the ids may hold each row's
    // slot (the keys' slots combined) as its key code while those are few:
    // writeIds() puts the group codes in their place, through codeOfSlot.
    bool idsHoldSlots = false;
    // A group by query on the worker pool whose one key has narrow units
    // and few slots (aggregates by key code whatever the groups) leaves its
    // groups to be found by the pass of its aggregates (set `findInPass`
    // before formGroups to allow it): while pending(), codes() gives key
    // codes and nothing else about the groups is known; finishPending()
    // then finds them from the rows of each key code counted by part (the
    // parts of a pass of `parts` parts), as formGroups would have found them.
    bool findInPass = false;
    std::vector<const Node*> pendingKeys;  // the key's node while pending
    bool pending() const { return !pendingKeys.empty(); }
    void finishPending(INDEX parts, const std::vector<const INDEX*>& partCounts);
    // True when the ids hold every row's code.
    bool idsWritten() const { return slotUnits == nullptr && !idsHoldSlots; }
    // Writes the ids from the slots when they are unwritten.
    void writeIds();
    // Counts the rows of each group, once (writing the ids).
    void countRows();
    // Orders the rows by group (a counting sort), once.
    void sortRows();
    // Units of `type`'s storage of a value per row put in group order
    // (rows within a group in row order), and back: one pass each.
    void partition(DATA_TYPE type, const void* byRow, void* byGroup) const;
    void unpartition(DATA_TYPE type, const void* byGroup, void* byRow) const;
    INDEX groupSize(INDEX g) const { return offsets[g + 1] - offsets[g]; }
    INDEX* groupRows(INDEX g) const { return orderData_ + offsets[g]; }

private:
    // The group codes of rows [start, start + len) from the key's slots.
    const INDEX* slotCodes(INDEX start, int len, INDEX* buf) const;
    std::vector<INDEX> startsByCode() const;
    INDEX* orderData_ = nullptr;
};

// The columns of a grouped query's rows in group order, each put in that
// order once, on first use.
struct GroupOrder {
    QueryScope* source = nullptr;  // the query's rows
    GroupedRows* grouped = nullptr;
    // Rows within a group in row order (else, after a group sort, through
    // the order of the rows).
    bool rowOrderWithinGroups = true;
    std::unordered_map<std::string, ConstantSP> columns;
    // Context by window columns (script_eval_query_context_split.cpp): the
    // rows split into `parts` runs, and the place in group order of each
    // run's first row of each group code (parts x codes), found once.
    INDEX parts = 0;
    std::vector<INDEX> partPlaces;

    ConstantSP column(const std::string& name);
};

// Arithmetic (+, -, *, the ratio \ and unary minus) over a query's numeric columns
// and constants whose value is DOUBLE, as the operators compute it,
// evaluated a block of rows at a time: an aggregate over it needs no
// temporary vector of the whole column. Built by Evaluator::blockExpression.
class GroupPass;  // script_eval_query_group_pass.h

class BlockExpression {
public:
    static constexpr int BLOCK = 1024;
    // Vectors shorter than this are left to the operators and built-ins.
    // What the blocks save is the temporaries' trips to memory: with
    // operands in the cache the two ways take the same time (bench_query
    // --sizes, one worker, `a + b * 2` from 8192 to 262144 elements), at 10M
    // rows the blocks take 18 ms against 22 ms.
    static constexpr INDEX MIN_ROWS = 8 * BLOCK;

    // True when n has the shape (an operator node of the kinds above); the
    // operands are checked when the expression is built.
    static bool arithmetic(const Node& n);
    // The values of rows [start, start + len), len <= BLOCK, with the null
    // as NULL_DOUBLE; `nulls` tells whether the run may hold a null. Valid
    // until the next call. With `into`, the last step (an operator) writes
    // its values there (not overlapping any column) and `into` is returned.
    const double* values(INDEX start, int len, bool& nulls, double* into = nullptr);
    // True when every column is read in place, so copies of the expression
    // may read blocks on several threads at once.
    bool splits() const;

private:
    friend class Evaluator;
    // Compare: 1 or 0 (a condition of Choose only); Choose: iif's choice.
    enum class Kind { Column, Constant, Binary, Negate, Compare, Choose };
    struct Step {
        Kind kind = Kind::Constant;
        opimpl::BlockOp op = opimpl::BlockOp::Add;
        opimpl::BlockCompare compare = opimpl::BlockCompare::Eq;  // Compare
        int left = -1, right = -1;       // Binary, Negate, Compare, Choose: the operands' steps
        int condition = -1;              // Choose: the Compare step
        const Vector* column = nullptr;  // Column
        double value = 0;                // Constant (NULL_DOUBLE: the null)
        bool nulls = false;              // Column, Constant: may hold the null
        DATA_TYPE type = DT_DOUBLE;      // the step's type (DOUBLE for an operator)
    };
    int add(const Step& step);
    bool finish();

    std::vector<Step> steps_;        // operands before their operators; the last is the value
    std::vector<ConstantSP> keep_;   // the columns read, held while the expression lives
    std::vector<double> buffers_;    // a block per step
    std::vector<const double*> runs_;
    std::vector<char> runNulls_;
};

// A literal node of `value`.
NodePtr literalNode(const ConstantSP& value);
// exec `column` from `table` [where `where`], at the place of `at`.
NodePtr execNode(const Node& at, const NodePtr& column, const NodePtr& table, const NodePtr& where);

// A new INT vector of n unwritten positions, and its storage in `data`.
VectorSP newPositions(INDEX n, INDEX*& data);
// True for a literal, a variable that is not a column of the table, or a
// vector of them: a value that reads no row.
bool readsNoColumn(const Node& n, const Table& table);

// Long inputs split over the worker pool keep per-part state (counters,
// accumulators by group) only up to this many entries in all.
constexpr long long MAX_SPLIT_STATE = 1 << 24;

// A slot's place in a table of first rows before any row is seen.
constexpr INDEX NO_ROW = 0x7fffffff;
// Groups of rows by slot on the worker pool: slotsOf(from, to, first)
// writes the slots (< slots) of rows [from, to) into ids and notes in
// first[slot] the first of those rows of each slot whose entry is NO_ROW
// (a lane's table: its morsels come in row order). The slots are then
// renumbered as codes in first-seen order (as one pass finds them), and
// the rows of each code counted into `sizes` and its first row put in
// `firsts`; returns how many codes there are. With `keptSlots`, when the
// slots are few beside the codes (see slotGroups) the ids are left holding
// the slots and keptSlots gets each slot's code (-1 for a slot not met)
// instead, `sizes` left empty.
INDEX groupSlotsSplit(INDEX* ids, INDEX rows, long long slots,
                      const std::function<void(INDEX, INDEX, INDEX*)>& slotsOf, std::vector<INDEX>& sizes,
                      std::vector<INDEX>& firsts, std::vector<INDEX>* keptSlots = nullptr);
// Few slots beside the groups found: aggregates may index their
// accumulators by slot (at most 4 entries per group and 4096 more).
inline bool fewSlotsFor(long long slots, INDEX groups) { return slots <= 4LL * groups + 4096; }
// Groups of rows by one key's slot on the worker pool, without writing
// the rows' codes: scan(from, to, first, count) notes, for rows [from, to)
// of a lane's morsels (taken in row order), the first row of every slot
// whose entry is NO_ROW and the rows of every slot. The slots met become
// codes in first-seen order: codeOfSlot (-1 for a slot not met), each
// code's rows in `sizes` and its first row in `firsts`; returns how many.
INDEX groupSlotsCounted(INDEX rows, long long slots, const std::function<void(INDEX, INDEX, INDEX*, INDEX*)>& scan,
                        std::vector<INDEX>& codeOfSlot, std::vector<INDEX>& sizes, std::vector<INDEX>& firsts);
// The rows of each group code counted in parts on the worker pool; false
// (nothing done) when the input is short or the counters would be many.
bool countRowsSplit(const INDEX* ids, INDEX rows, INDEX groups, std::vector<INDEX>& sizes);

// Moves rows into group order (or back) by parts on the worker pool:
// move(from, to, next) for the rows [from, to) of each part, next[code]
// being the place in group order of the part's next row of that code
// (a group's rows stay in row order); false (nothing done) when the rows
// are few or the places would be many. Needs the groups' offsets.
bool forGroupedParts(const GroupedRows& grouped, const std::function<void(INDEX, INDEX, INDEX*)>& move);

// Splits `rows` rows by the key values (checked as readKey checks them).
void formGroups(const std::vector<const Node*>& keyNodes, GroupedRows& grouped, INDEX rows);
// The last step of formGroups: `count` groups numbered by first appearance
// (first[code]: the first row of each) put in key order.
void orderGroups(const std::vector<const Node*>& keyNodes, GroupedRows& grouped, INDEX count, std::vector<INDEX>& first);

class TreeLeaves;  // script_eval.cpp

class Evaluator {
public:
    // `floor`: the thread's stackFloor(), when the caller has it at hand.
    Evaluator(Frame& frame, std::shared_ptr<const std::string> source, std::uintptr_t floor = stackFloor())
        : frame_(frame), source_(std::move(source)), stackFloor_(floor) {}

    Heap* heap() const { return frame_.heap; }
    Flow flow() const { return flow_; }
    const ConstantSP& returned() const { return returned_; }
    // Whether the value returned was made for the caller alone (evalMade),
    // when asked for before the run (trackReturnedMade).
    bool returnedMade() const { return returnedMade_; }
    void trackReturnedMade() { trackMade_ = true; }

    // Runs statements; the value of the last expression statement (nothing otherwise).
    ConstantSP runStatements(const std::vector<NodePtr>& statements);
    ConstantSP exec(const Node& n);
    ConstantSP eval(const Node& n);
    // The value of n, with whether the evaluation made it for the caller
    // alone: the value of an element-wise operator (freshResult) or a
    // typed vector a call made (ResultOrigin::Made).
    ConstantSP evalMade(const Node& n, bool& made);

private:
    // ---- statements and expressions (script_eval.cpp) ----
    void assign(const std::string& name, const ConstantSP& value);
    ConstantSP variable(const std::string& name) const {
        auto it = frame_.locals.find(name);
        if (it != frame_.locals.end()) return it->second;
        return frame_.heap ? frame_.heap->getVariable(name) : ConstantSP();
    }
    // ---- assignments (script_eval_assign.cpp) ----
    // The value of n for a name, an element or an attribute to hold: a
    // value of its own (ownedValue in script_eval_assign.cpp).
    ConstantSP ownedValue(const Node& n);
    ConstantSP assignIndex(const Node& n);
    ConstantSP assignPath(const Node& n);
    // What an index or in-place write into the name writes into: its
    // variable, else the table shared under that name (in every session),
    // else null.
    ConstantSP writeTarget(const std::string& name) const;
    bool condition(const Node& n);
    ConstantSP loop(const Node& n);
    // Inline: the hot cases of eval(), defined (and used) in script_eval.cpp only.
    // Code placed inside built code, run in this evaluator.
    ConstantSP embedded(const ConstantSP& code);
    inline ConstantSP lookup(const Node& n);
    // The error text for a name a query reads that is no column and no variable.
    static std::string missingColumnText(const std::string& name, const QueryScope& scope);
    // What lookup() finds for the name, or null where it fails.
    ConstantSP findName(const Node& n);
    static ConstantSP objectTypeConstant(const std::string& name);
    // An arithmetic expression of two or more operators over names and
    // literals (`a + b * 2`): its values computed a block at a time into
    // the result when a long vector is among the operands (blockTree), else
    // operator by operator with the names looked up once; empty (nothing
    // evaluated) for other expressions and when a name is not defined.
    ConstantSP arithmeticTree(const Node& n);
    bool treeLeaves(const Node& n, TreeLeaves& leaves, INDEX& rows, int& operators);
    // The operators of such a tree applied in turn (as eval() applies
    // them) to the values of its leaves, taken (moved) in order from `leaf`.
    ConstantSP applyOperators(const Node& n, ConstantSP*& leaf);
    inline ConstantSP binary(const Node& n);
    // A binary node whose left operand is one too, walked without recursion.
    ConstantSP binaryChain(const Node& n);
    // The binary node n applied to its left operand's value `a`.
    ConstantSP binaryRight(const Node& n, ConstantSP a);
    // `and` and `or` nodes (chains of them walked without recursion), and
    // one of them applied to its left operand's value `a`.
    ConstantSP andOr(const Node& n);
    ConstantSP andOrRight(const Node& n, ConstantSP a);

    // ---- calls and function values (script_eval_call.cpp) ----
    FunctionDefSP resolveFunction(const Node& callee);
    // The lock of the table other threads write whose element (a column) an
    // in-place built-in changes through `changed` (t[`a], t.a), else null.
    TableLock* lockOfChangedTable(const Node& changed);
    // With `origin`, says where the result comes from: one of the
    // arguments itself, a typed vector a built-in made for this call
    // (runtime/builtin_table.h), which nothing else holds, or anywhere.
    ConstantSP call(const Node& n, ResultOrigin* origin = nullptr);
    // The values of the call's arguments kids[from..] (defaults for those left out).
    void evalArguments(const Node& n, const FunctionDef& function, size_t from, std::vector<ConstantSP>& args);
    // A local an in-place built-in is about to change: a value the caller
    // lent it (a parameter's, a captured one) is replaced by a copy of its
    // own first, as before x[i] = v.
    void ownBeforeChange(const std::string& name);
    // An in-place built-in whose first argument is an element of a
    // variable (x[i], t[`a], x[0][`a], ctx.v): run by changeNested on that
    // element, as an assignment there writes it. False (nothing evaluated)
    // for an element of anything else.
    bool changeElement(const Node& n, FunctionDef& function, ConstantSP& result);
    ConstantSP tableCall(const Node& n);
    ConstantSP makeFunction(const Node& n);

    // ---- values (script_eval_value.cpp) ----
    ConstantSP vectorLiteral(const Node& n);

    // ---- queries (script_eval_query*.cpp), one stage each ----
    ConstantSP query(const Node& n);
    // update and delete statements (script_eval_update.cpp).
    ConstantSP updateRows(const Node& n);
    ConstantSP deleteRows(const Node& n);
    // A select of the table's columns with a where of columnBound()'s form
    // and no other clause: the kept rows of each column copied straight from
    // the comparison (script_eval_query_filter.cpp); false for other queries.
    bool queryCopyWhere(QueryRun& run);
    void queryFilter(QueryRun& run);
    ConstantSP queryKeyLookup(const Node& where, QueryScope& scope);
    // ---- partition selection (script_eval_query_partitions.cpp) ----
    // Whether `n` holds or not row by row on the row's own values (`setArg`:
    // it is the values after `in`, or between's range); the table's columns
    // it reads are added to `columns`.
    bool rowWise(const Node& n, const Table& table, bool setArg, std::vector<INDEX>& columns, int depth = 0);
    // The verdicts of `expr` (at `node`) over `values` as the column `name`;
    // null when it cannot be evaluated so.
    ConstantSP verdictsOver(const Node& node, const NodePtr& expr, const std::string& name, const ConstantSP& values);
    // The where as partition selection reads it; `rowwise` is cleared when a
    // part of it is not row-wise.
    storage::PartitionCondition partitionCondition(const NodePtr& where, const Table& table,
                                                   const std::vector<INDEX>& keyColumns, bool& rowwise);
    // The where of a select (`select`) or of an update or delete of the
    // stored table as a partition condition; false when a select's where may
    // not leave partitions out.
    bool partitionsOfWhere(const NodePtr& where, const catalog::DfsTable& table, bool select,
                           storage::PartitionCondition& condition);
    // Narrows a query's read view to the partitions its where can reach.
    void queryPrunePartitions(const NodePtr& where, catalog::DfsTable& view);
    ConstantSP queryConditionChain(const Node& where, QueryScope& scope);
    void queryProject(QueryRun& run);
    void queryReadLimit(QueryRun& run);
    void queryOrderAndLimitRows(QueryRun& run);
    void queryColumns(QueryRun& run);
    // A select-list column's value without grouping; `own` says whether the
    // query made it for its result alone (freshResult, a gathered column, a
    // built-in's own value, an aggregate of blocks).
    ConstantSP selectValue(QueryRun& run, const Node& n, bool& own);
    GroupedRows queryGroupRows(QueryRun& run);
    void queryGroup(QueryRun& run, GroupedRows& grouped);
    void queryContext(QueryRun& run, GroupedRows& grouped);
    // A context by column that is a built-in window function of one column
    // (and constants), computed group by group on the worker pool, each
    // group's values read into a vector of its own and its results written
    // straight to their rows; empty when the column is of another kind or a
    // group's values do not go straight into the column (computed one group
    // at a time then, which reports any failure).
    VectorSP contextSplit(QueryRun& run, GroupedRows& grouped, GroupOrder& ordered, const Node& n);
    // A group by column that is a call of a built-in aggregate (registered
    // as one) over columns of the table and constants, computed group by
    // group on the worker pool, each group as one thread computes it; empty
    // when the column is of another kind, the input is short, or a group
    // fails or gives no scalar (computed one group at a time then, which
    // reports it). Every aggregate registered so is parallel in group by.
    ConstantSP groupSplit(QueryRun& run, GroupedRows& grouped, GroupOrder& ordered, const Node& n);
    void queryOrderAndLimitResult(QueryRun& run);
    ConstantSP queryAssemble(QueryRun& run);
    // The group by columns that are built-in aggregates decomposing over
    // the rows, all computed in one pass over the rows (each block's group
    // codes read once for all of them): out[i] set for those, left empty
    // for the other columns.
    void groupAggregates(QueryRun& run, GroupedRows& grouped, std::vector<ConstantSP>& out);
    // One column of those: its value when no pass is needed (first, count
    // of a column without nulls), else its share of the pass in `pass`;
    // both empty when the column is of another kind.
    ConstantSP groupAggregate(QueryRun& run, GroupedRows& grouped, const Node& column, std::unique_ptr<GroupPass>& pass);
    // ---- arithmetic a block of rows at a time (script_eval_query_blocks.cpp) ----
    // n as a BlockExpression over the query's `rows` rows; false (nothing
    // evaluated) when n is not arithmetic over numeric columns of that
    // length and numeric constants, or its value is not DOUBLE.
    // `leaf`: the values of n's names and literals in order (advanced as
    // they are taken); null to look them up.
    bool blockExpression(const Node& n, INDEX rows, BlockExpression& e, const ConstantSP* leaf = nullptr);
    int blockStep(const Node& n, INDEX rows, BlockExpression& e, bool& floating, int& budget, const ConstantSP*& leaf);
    // An arithmetic tree (script_eval.cpp: arithmeticTree) over `rows` long
    // vectors evaluated a block at a time into a new DOUBLE vector, the
    // values of its names and literals given in order; empty (nothing
    // evaluated) when its operands or its value are of other types.
    ConstantSP blockTree(const Node& n, INDEX rows, const ConstantSP* leaves);
    // The built-in sum or avg of a BlockExpression over the query's rows,
    // computed a block at a time; empty for any other column.
    ConstantSP blockAggregate(QueryRun& run, const Node& column);
    // A call of the built-in iif whose condition compares two arithmetic
    // operands and whose values are arithmetic, over vectors of one length
    // of at least BlockExpression::MIN_ROWS, evaluated a block at a time
    // into a new DOUBLE vector; empty (nothing evaluated) for any other
    // call or when its value is not DOUBLE.
    ConstantSP blockChoice(const Node& call);
    int blockCondition(const Node& n, INDEX rows, BlockExpression& e, int& budget);

    // Fails at the node when the evaluation runs too deep for the thread's stack.
    void checkStack(const Node& n) const {
        if (__builtin_expect(belowStackFloor(stackFloor_), 0)) failTooDeep(n);
    }
    [[noreturn]] static void failTooDeep(const Node& n);

    Frame& frame_;
    std::shared_ptr<const std::string> source_;
    std::uintptr_t stackFloor_;
    Flow flow_ = Flow::Normal;
    ConstantSP returned_;
    bool returnedMade_ = false;
    bool trackMade_ = false;  // a return finds out returnedMade_
    QueryScope* query_ = nullptr;
    bool preferLocal_ = false;

    friend class QueryGuard;
};

// Evaluates expressions against `scope` (columns first) while it lives.
class QueryGuard {
public:
    QueryGuard(Evaluator& e, QueryScope* scope) : e_(e), saved_(e.query_), savedPrefer_(e.preferLocal_) {
        e.query_ = scope;
        e.preferLocal_ = false;
    }
    ~QueryGuard() {
        e_.query_ = saved_;
        e_.preferLocal_ = savedPrefer_;
    }
    QueryGuard(const QueryGuard&) = delete;
    QueryGuard& operator=(const QueryGuard&) = delete;

private:
    Evaluator& e_;
    QueryScope* saved_;
    bool savedPrefer_;
};

}  // namespace script
}  // namespace krv

#pragma GCC visibility pop
