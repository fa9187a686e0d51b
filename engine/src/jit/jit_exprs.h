// The node classes of compiled script functions. Private to the jit layer.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string_view>

#include "jit/jit_nodes.h"
#include "krv/interrupt.h"
#include "krv/vector.h"

#pragma GCC visibility push(hidden)

namespace krv {
namespace script {
struct TargetStep;
}
namespace jit {

// The attribute index of a name in the class of the instances seen last, as
// one word (the class's serial and the index), so threads sharing the code
// read a consistent pair. The serial, not the class's address: a class made
// after another was freed may sit at its address with other attributes.
class AttributeCache {
public:
    int indexOf(const JITKalvInstance& instance, const std::string& name, const script::Node& at) {
        const int index = find(instance, name);
        if (index >= 0) return index;
        return guarded(at, [&] { return attributeIndexOf(instance, name); });
    }
    // The index, or -1 when the class has no such attribute.
    int find(const JITKalvInstance& instance, const std::string& name) {
        const uint64_t cls = instance.getClass()->serial();
        const uint64_t word = word_.load(std::memory_order_relaxed);
        if (word != 0 && (word >> 16) == cls) return static_cast<int>(word & 0xFFFF);
        const int index = instance.getClass()->getAttributeIndex(name);
        if (index >= 0 && index < 0xFFFF && cls < (uint64_t(1) << 48))
            word_.store((uint64_t(cls) << 16) | uint64_t(index), std::memory_order_relaxed);
        return index;
    }

private:
    std::atomic<uint64_t> word_{0};
};

struct ConstExpr : Expr {
    ConstExpr(const script::Node& n, VortanValue v) : Expr(n), value(std::move(v)) { directValue = &value; }
    void eval(Ctx&, VortanValue& out) override { out = value; }
    const VortanValue& ref(Ctx&, VortanValue&) override { return value; }
    VortanValue value;
};

// A vector literal of constants: a fresh copy each time, as the interpreter makes.
struct ConstVectorExpr : Expr {
    ConstVectorExpr(const script::Node& n, ConstantSP v) : Expr(n), value(std::move(v)) {}
    void eval(Ctx&, VortanValue& out) override;
    ConstantSP value;
};

// A vector literal of computed elements, made as the interpreter makes it.
struct VectorExpr : Expr {
    explicit VectorExpr(const script::Node& n) : Expr(n) {}
    void eval(Ctx& c, VortanValue& out) override;
    // The vector of the elements' values evaluated already, as eval makes it.
    void make(const VortanValue* values, VortanValue& out);
    std::vector<ExprPtr> elements;
    std::vector<char> literal;  // the element is a literal of the tree
};

// A name no local holds that a table was shared under when the function was
// compiled: read as the interpreter reads it, the table shared under the
// name at each read, or else an error.
struct SharedTableExpr : Expr {
    explicit SharedTableExpr(const script::Node& n) : Expr(n) {}
    void eval(Ctx& c, VortanValue& out) override;
};

// A local read before any statement set it means what the interpreter
// makes of the name then: the table shared under that name, else the
// function of that name (a built-in or a session function), put in
// `scratch`, or else an error.
const VortanValue& unsetLocal(Ctx& c, const script::Node& at, VortanValue& scratch);

struct SlotExpr : Expr {
    SlotExpr(const script::Node& n, int s) : Expr(n), slot(s) { directSlot = s; }
    void eval(Ctx& c, VortanValue& out) override {
        const VortanValue& v = c.slots[slot];
        if (v.getKind() == COUNTER && !v.getObjectPointer()) unsetLocal(c, at, out);
        else out = v;
    }
    const VortanValue& ref(Ctx& c, VortanValue& scratch) override {
        const VortanValue& v = c.slots[slot];
        if (v.getKind() == COUNTER && !v.getObjectPointer()) return unsetLocal(c, at, scratch);
        return v;
    }
    int slot;
};

// A loop variable over a text vector: the loop leaves the element pending
// (the slot's kind PENDING_TEXT, its payload the position) and the scalar is
// made on the first read that needs a value. A dictionary look-up by the
// variable takes the element's characters instead, so a loop that only
// looks keys up makes no scalar per key. Only for a variable no statement
// assigns but its loops, over the keys of a dictionary (a vector made for
// the loop, which nothing else can change while the element is pending).
struct LoopVarExpr : Expr {
    LoopVarExpr(const script::Node& n, int s, int p) : Expr(n), slot(s), pendingId(p) {}
    void eval(Ctx& c, VortanValue& out) override {
        VortanValue& v = c.slots[slot];
        if (v.getKind() == PENDING_TEXT) settle(c, slot, pendingId);
        if (v.getKind() == COUNTER && !v.getObjectPointer()) unsetLocal(c, at, out);
        else out = v;
    }
    const VortanValue& ref(Ctx& c, VortanValue& scratch) override {
        VortanValue& v = c.slots[slot];
        if (v.getKind() == PENDING_TEXT) settle(c, slot, pendingId);
        if (v.getKind() == COUNTER && !v.getObjectPointer()) return unsetLocal(c, at, scratch);
        return v;
    }
    // The characters of a pending element; false when the slot holds a value.
    bool pendingText(Ctx& c, std::string_view& text) const {
        if (c.slots[slot].getKind() != PENDING_TEXT) return false;
        text = c.pendingText[pendingId];
        return true;
    }
    // Makes the pending element of `slot` its scalar.
    static void settle(Ctx& c, int slot, int pendingId) {
        VortanValue& v = c.slots[slot];
        unbox(c.pending[pendingId]->get(static_cast<INDEX>(v.getInteger())), v);
    }
    int slot, pendingId;
};

// Where the entry of a key was found last at one place of the code. A loop
// over message keys meets the entries of a dictionary filled in the same
// order one after another, so the slot after the last one found is tried
// first: comparing one key is cheaper than hashing it. Only a guess, checked
// each time, so threads sharing the code may overwrite it freely.
struct SlotHint {
    std::atomic<INDEX> next{-1};
};

// An operator node that can take its left operand's value from elsewhere:
// a link of a ChainExpr (whose `left` is then null).
struct LinkExpr : Expr {
    using Expr::Expr;
    // The node's value with `a` as its left operand's.
    virtual void withLeft(Ctx& c, const VortanValue& a, VortanValue& out) = 0;
};

struct BinaryExpr : LinkExpr {
    BinaryExpr(const script::Node& n, ExprPtr l, ExprPtr r) : LinkExpr(n), op(n.op), left(std::move(l)), right(std::move(r)) {}
    void eval(Ctx& c, VortanValue& out) override;
    bool test(Ctx& c) override;
    void withLeft(Ctx& c, const VortanValue& a, VortanValue& out) override;
    script::Op op;
    ExprPtr left, right;
};

struct UnaryExpr : Expr {
    UnaryExpr(const script::Node& n, ExprPtr v) : Expr(n), negate(n.op == script::Op::Neg), operand(std::move(v)) {}
    void eval(Ctx& c, VortanValue& out) override;
    bool negate;
    ExprPtr operand;
};

struct LogicalExpr : LinkExpr {
    LogicalExpr(const script::Node& n, ExprPtr l, ExprPtr r)
        : LinkExpr(n), isAnd(n.kind == script::NodeKind::And), left(std::move(l)), right(std::move(r)) {}
    void eval(Ctx& c, VortanValue& out) override;
    void withLeft(Ctx& c, const VortanValue& a, VortanValue& out) override;
    bool isAnd;
    ExprPtr left, right;
};

// A long chain of operators down their left operands (a + b + c + ...,
// a and b and c ...): `first` is the innermost left operand, `links` the
// operators from the innermost out. Evaluated in a loop, so the length of
// the chain costs no stack.
struct ChainExpr : Expr {
    ChainExpr(const script::Node& n, ExprPtr f) : Expr(n), first(std::move(f)) {}
    void eval(Ctx& c, VortanValue& out) override;
    ExprPtr first;
    std::vector<std::unique_ptr<LinkExpr>> links;
};

struct MemberExpr : Expr {
    MemberExpr(const script::Node& n, ExprPtr o) : Expr(n), object(std::move(o)), name(n.name) {}
    void eval(Ctx& c, VortanValue& out) override;
    // The usual read, an attribute of the instance a local holds, in line
    // where a statement runs it; false, `out` unchanged, for eval to take.
    [[gnu::always_inline]] bool readLocal(Ctx& c, VortanValue& out) {
        if (object->directSlot < 0) return false;
        JITKalvInstance* instance = heldInstance(c.slots[object->directSlot]);
        if (!instance) return false;
        const int index = cache.find(*instance, name);
        if (index < 0) return false;
        readAttributeSlot(instance->attributeSlots()[index], out);
        return true;
    }
    ExprPtr object;
    std::string name;
    AttributeCache cache;
};

struct IndexExpr : Expr {
    IndexExpr(const script::Node& n, ExprPtr o, ExprPtr i) : Expr(n), object(std::move(o)), index(std::move(i)) {}
    void eval(Ctx& c, VortanValue& out) override;
    void evalGeneral(Ctx& c, VortanValue& out);
    // The usual read of a loop, a local's dictionary by a pending loop key,
    // in line where a statement runs it; false, `out` unchanged, for
    // evalGeneral to take.
    inline bool readPending(Ctx& c, VortanValue& out);  // jit_keyed.h
    ExprPtr object, index;
    LoopVarExpr* loopKey = nullptr;  // the index, when it is a loop variable
    SlotHint hint;
    // Set when the object is a local the loop of `loopKey` never assigns:
    // `positional`, the local whose keys the loop runs over; `found`, the
    // entry of Ctx::found this look-up shares with the others of that local
    // by that key (-1: none).
    bool positional = false;
    int found = -1;
    // The value is assigned to a local that may hold an instance borrowed
    // from the entry (Ctx::settleBorrowed).
    bool borrowEntry = false;
};

// An element of a container held by an attribute of the class instance a
// local holds (x.a[k], a strategy's context.fast[sym]): read in place, the
// instance and the container taking no counted reference, where the
// container is a dictionary (by a pending loop key, or by a key object) or a
// DOUBLE, LONG or INT vector (by a position in it) and the element a value
// read as a scalar is; the general path (evalGeneral) otherwise. Only for a
// key that is a local or a constant, whose read runs no other code.
struct AttributeIndexExpr : IndexExpr {
    AttributeIndexExpr(const script::Node& n, ExprPtr o, ExprPtr i) : IndexExpr(n, std::move(o), std::move(i)) {}
    void eval(Ctx& c, VortanValue& out) override;
    // The element read in place into `out`, which it writes last; false,
    // `out` unchanged, where the general path must read it.
    inline bool read(Ctx& c, VortanValue& out);  // jit_attribute_elements.cpp
    MemberExpr* member = nullptr;  // the object, x.a
    // The local x's slot, and, for a pending loop key, the key's slot and
    // pending id: read per run without going through the nodes.
    int objectSlot = -1;
    int keySlot = -1, keyPending = -1;
};

// A call: of a definition fixed when compiling (a built-in, a captured
// function), of a function value in a local (`callee`), or of a session
// function found on the first run by `name`.
struct CallExpr : Expr {
    explicit CallExpr(const script::Node& n) : Expr(n) {}
    void eval(Ctx& c, VortanValue& out) override { call(c, out, false); }
    // A native entry taking a vector literal's elements is told the result
    // is not read (VortanElementsEntry).
    void drop(Ctx& c) override {
        VortanValue ignored;
        call(c, ignored, true);
    }
    FunctionDefSP fixed;
    ExprPtr callee;
    std::string name;
    // The function called last and how to call it natively; entries are
    // replaced, never changed, so threads running the same code share them.
    struct Cached {
        FunctionDefSP function;
        Program* program = nullptr;
        VortanJitEntry native = nullptr;
        // The function's entry taking a vector literal argument as its
        // elements, and that argument's position (VortanElementsEntry).
        VortanElementsEntry elements = nullptr;
        int elementsAt = -1;
    };
    std::atomic<const Cached*> cached{nullptr};
    std::mutex cachedMutex;
    std::vector<std::unique_ptr<Cached>> cachedKept;  // owns every entry made
    std::vector<ExprPtr> args;  // null: left out
    // Per argument: a vector literal of computed elements (at most
    // MAX_ARGS) after which only locals and constants come, so a native
    // entry may take its elements in place of the vector: nothing that runs
    // between the elements and the call could see the difference.
    std::vector<char> elementsFit;
    static constexpr size_t MAX_ARGS = 16;
    bool hasGaps = false;
    bool isNullOfScalar = false;  // the built-in isNull
    bool isAppend = false;        // the built-in append! with two arguments
    // A built-in that changes its first argument in place
    // (script::changesFirstArgument), as the interpreter runs it: when the
    // argument is a local (`changedSlot`), a value the caller lent it is
    // copied first; when it is an element of a local (x[i], t[`a], ctx.v),
    // the element is changed as script::changeNested changes it.
    int changedSlot = -1;
    struct ChangedElement {
        int slot = -1;                      // the local
        bool attributeFirst = false;        // the first step is an attribute
        std::vector<ExprPtr> keys;          // per step: the index, or null for an attribute
        std::vector<std::string> attributes;
        std::vector<const script::Node*> of;  // per step: the expression it is taken of
    };
    std::unique_ptr<ChangedElement> changedElement;

private:
    // The call; `dropped`: its value is not read.
    void call(Ctx& c, VortanValue& out, bool dropped);
    void ownChanged(Ctx& c) const;
    // The native call of `known` with the vector literal at its elements
    // position given as the elements; the usual native call where the entry
    // declines.
    void callElements(Ctx& c, const Cached& known, VortanValue* values, VortanValue& out, bool dropped);
    void changeElement(Ctx& c, FunctionDef& function, VortanValue& out);
};

// A call of a built-in with a kernel of its own (size, count, sum, avg,
// min, max, first, last, tail of a DOUBLE, LONG or INT vector; abs, sqrt,
// log, exp of a number), run without boxing; other arguments go to the
// built-in.
struct KernelCallExpr : Expr {
    enum class Op { None, Size, Count, Sum, Avg, Min, Max, First, Last, Tail, Abs, Sqrt, Log, Exp };
    KernelCallExpr(const script::Node& n, Op o, FunctionDefSP f) : Expr(n), op(o), function(std::move(f)) {}
    void eval(Ctx& c, VortanValue& out) override;
    // The kernel of the built-in `name` called with `argCount` arguments; None when it has none.
    static Op opOf(const std::string& name, size_t argCount);
    // The aggregates of a vector, which read tail(v, k) in place.
    static bool aggregates(Op op);
    // The built-in of values already evaluated (`b`: the second, or null).
    void apply(Ctx& c, const VortanValue& a, const VortanValue* b, VortanValue& out);
    Op op;
    bool ofTail = false;  // the argument is a tail call with its own kernel
    FunctionDefSP function;
    std::vector<ExprPtr> args;
};

// Arithmetic (+ - * and the ratio), comparisons (< <= > >=), `and`, `or`,
// `not` and negation over locals and number constants, with isNull of a
// local among the conditions: the whole expression run as one flat list of
// steps over doubles when every local it reads holds a DOUBLE that is not
// null. A step whose result the engine must decide (a null form, an
// infinity, a division by zero) and a local of any other kind or null give
// the expression to `general`, the same tree as separate nodes, which
// starts over: the steps read locals only, so nothing runs twice.
struct NumericExpr : Expr {
    enum class Step : unsigned char { Add, Sub, Mul, Ratio, Lt, Le, Gt, Ge, And, Or, Not, Neg, IsNull };
    // One step: registers[target] = registers[a] step registers[b]. IsNull
    // reads local `a` itself.
    struct Instruction {
        Step step;
        unsigned char target, a, b;
    };
    // A local loaded into a register before the steps run.
    struct Load {
        int slot;
        int target;
    };
    // Most registers one expression takes: constants, locals, step results.
    static constexpr int MAX_REGISTERS = 32;

    NumericExpr(const script::Node& n, ExprPtr g, bool b) : Expr(n), general(std::move(g)), boolean(b) {}
    void eval(Ctx& c, VortanValue& out) override;
    bool test(Ctx& c) override;
    // The result as a double (a BOOL as 0 or 1); false: `general` must decide.
    inline bool run(const Ctx& c, double& result) const;  // jit_numeric_kernels.h
    bool runSteps(const Ctx& c, double& result) const;
    // run(), unless the steps failed lately: after a failure the next
    // MISS_RUNS runs go straight to `general`. A local holding another kind
    // (an INT counter, say) fails every run; trying the steps each time made
    // bench_jit's integer loops a third slower. A guess, checked when tried
    // again, so threads sharing the code may overwrite it freely.
    inline bool tryRun(const Ctx& c, double& result) const;  // jit_numeric_kernels.h
    static constexpr int MISS_RUNS = 64;

    // Whether `n` takes this form (an operation, not a lone local or
    // constant); `localSlot` gives the slot of a local read as it is (not a
    // pending loop variable), or -1. fuse() makes the expression of such a
    // node over `general`, the node compiled the usual way.
    using LocalSlot = std::function<int(const std::string&)>;
    static bool fits(const script::Node& n, const LocalSlot& localSlot);
    static ExprPtr fuse(const script::Node& n, const LocalSlot& localSlot, ExprPtr general);

    // An operand of a kernel: local `slot`, or the constant when -1.
    struct Operand {
        int slot = -1;
        double constant = 0;
    };
    // The usual shapes run by a kernel of their own (fuse() picks it), the
    // same steps without reading the step list: a third of the moving-average
    // cross of bench_jit went to the list (jit_numeric_kernels.h).
    enum class Shape : unsigned char { Steps, IsNull, TwoCompares, Chain2, Chain3 };
    Shape shape = Shape::Steps;
    Operand operands[4];  // of the kernel, in the order it reads them
    // Bit i: operand i is a constant. The statements running a kernel are
    // made for these, so reading an operand tests nothing it need not.
    unsigned char constantOperands = 0;
    Step ops[3] = {};     // its steps: comparisons and the joining And/Or, or arithmetic
    unsigned char chainLeft = 0;  // of a chain of arithmetic: bit i, step i + 1 takes the result on its left

    // Registers: the constants first (their values), then the locals read
    // as numbers (`loads`), then one per step; the result is the last one.
    std::vector<double> constants;
    std::vector<Load> loads;
    std::vector<Instruction> code;
    ExprPtr general;
    bool boolean;  // the result is a BOOL
    mutable std::atomic<int> missRuns{0};
};

// What a local, an element or an attribute keeps of a value (as the
// interpreter keeps it, script::ownedBy): the kind of the value's node and
// whether that node makes a new value for each evaluation.
struct ValueSource {
    script::NodeKind kind = script::NodeKind::Literal;
    bool made = false;
    // `v` made the keeper's own: a copy of an object that may be held elsewhere.
    void keep(VortanValue& v) const {
        if (v.getKind() == COUNTER && v.getObjectPointer()) keepObject(v);
    }
    void keepObject(VortanValue& v) const;
    ConstantSP kept(const VortanValue& v) const;
};

struct AssignStmt : Stmt {
    Flow exec(Ctx& c) override;
    int target = 0;
    ValueSource source;
    ExprPtr value;
};

// x = y.a[k] of a local other than y: the element read in place straight
// into x (AttributeIndexExpr::read), else as the general path reads it.
struct AssignAttributeIndexStmt : AssignStmt {
    Flow exec(Ctx& c) override;  // jit_attribute_elements.cpp
    AttributeIndexExpr* element = nullptr;  // the value
};

// An assignment of a numeric expression: its number stored as it is.
struct AssignNumericStmt : AssignStmt {
    Flow exec(Ctx& c) override;
    const NumericExpr* numeric = nullptr;  // the value
    // The statement for the value `e`, its kernel run in place.
    static std::unique_ptr<AssignNumericStmt> of(const NumericExpr& e);
};

// An assignment of an element or attribute of a local other than the
// target, by a key that is not the target: evaluated straight into the
// target, which it writes last, after everything it reads.
struct AssignDirectStmt : AssignStmt {
    Flow exec(Ctx& c) override;
    // The statement for `value`: an element or an attribute read by a call
    // of its own node's code (bar = msg[sym] and c = bar.close, one after
    // the other, mispredicted the one call going to either).
    static std::unique_ptr<AssignDirectStmt> of(const Expr& value);
};

struct AssignIndexStmt : Stmt {
    explicit AssignIndexStmt(const script::Node& n) : node(n), name(n.name) {}
    Flow exec(Ctx& c) override;
    // `evaluated`: the value, when exec already evaluated it.
    Flow execGeneral(Ctx& c, const VortanValue* evaluated);
    const script::Node& node;
    std::string name;
    int target = 0;
    ExprPtr index, value;
    const NumericExpr* numeric = nullptr;  // the value, when a numeric expression of a number
    LoopVarExpr* loopKey = nullptr;  // the index, when it is a loop variable
    SlotHint hint;
    bool positional = false;  // as IndexExpr's
    int found = -1;
    ValueSource source;
};

// A nested assignment (y[0][1] = v, ctx.a[0] = v) into a local's value,
// written as the interpreter writes it (script::writeNested).
struct AssignPathStmt : Stmt {
    explicit AssignPathStmt(const script::Node& n) : node(n) {}
    Flow exec(Ctx& c) override;
    // Writes `v`, the value, at `steps`, their keys evaluated.
    Flow write(Ctx& c, const std::vector<script::TargetStep>& steps, const VortanValue& v);
    const script::Node& node;
    int target = 0;
    bool attributeFirst = false;       // the first step is an attribute: the object is written itself
    std::vector<ExprPtr> keys;         // per step: the index, or null for an attribute
    std::vector<std::string> attributes;
    ExprPtr value;
    ValueSource source;
};

// x.a[k] = v of a number into a container held by an attribute of the
// class instance a local holds (a strategy's context.fast[sym] = c): stored
// in place into a dictionary's present entry (by a pending loop key, or by a
// key object) or a DOUBLE, LONG or INT vector's element (by a position in
// it), where the nested write would write into that container itself (the
// instance's own, not shared with another holder, nor lent to a running
// call, nor read-only) and the container takes the number as it is or
// converted exactly; any other write goes the general way (write()) with
// the key and the value as evaluated here. Only for a key that is a local or
// a constant, whose read runs no other code.
struct AssignAttributeElementStmt : AssignPathStmt {
    using AssignPathStmt::AssignPathStmt;
    Flow exec(Ctx& c) override;
    LoopVarExpr* loopKey = nullptr;  // the key, when it is a loop variable
    // Its slot and pending id, and the slot of a value that is a local:
    // read per run without going through the nodes.
    int keySlot = -1, keyPending = -1, valueSlot = -1;
    SlotHint hint;
    AttributeCache cache;

private:
    Constant* ownContainer(Ctx& c);
    inline bool writePendingNumber(Ctx& c);
    Flow execGeneral(Ctx& c);
    // The general way, with the key and the value as evaluated.
    Flow general(Ctx& c, const VortanValue& key, const VortanValue& v);
};

struct AssignMemberStmt : Stmt {
    AssignMemberStmt(const script::Node& n, std::string attribute) : node(n), name(std::move(attribute)) {}
    Flow exec(Ctx& c) override;
    const script::Node& node;
    std::string name;
    ExprPtr object, value;
    AttributeCache cache;
    ValueSource source;
};

struct ExprStmt : Stmt {
    explicit ExprStmt(ExprPtr e) : expr(std::move(e)) {}
    Flow exec(Ctx& c) override;
    ExprPtr expr;
};

struct BlockStmt : Stmt {
    Flow exec(Ctx& c) override;
    std::vector<StmtPtr> statements;
    // The block of `statements`: up to MAX_UNROLLED of them each run from a
    // call of its own, which always goes to the same statement; the loop's
    // one call, going to each in turn, mispredicted its target.
    static std::unique_ptr<BlockStmt> of(std::vector<StmtPtr> statements);
    static constexpr size_t MAX_UNROLLED = 16;
};

struct IfStmt : Stmt {
    Flow exec(Ctx& c) override;
    ExprPtr cond;
    StmtPtr then, otherwise;
};

// A condition that is a numeric expression, tested in place.
struct IfNumericStmt : IfStmt {
    Flow exec(Ctx& c) override;
    const NumericExpr* numeric = nullptr;  // the condition
    // The statement for the condition `e`, its kernel run in place.
    static std::unique_ptr<IfNumericStmt> of(const NumericExpr& e);

protected:
    // The branch the condition picks: the number `run` gives, or the general
    // nodes' test where it declines.
    template <class Run>
    [[gnu::always_inline]] Flow branch(Ctx& c, Run run) {
        double number;
        if (run(number) ? number != 0 : numeric->general->test(c)) return then->exec(c);
        return otherwise ? otherwise->exec(c) : Flow::Normal;
    }
};

struct ReturnStmt : Stmt {
    Flow exec(Ctx& c) override;
    ExprPtr value;
};

struct FlowStmt : Stmt {
    explicit FlowStmt(Flow f) : flow(f) {}
    Flow exec(Ctx&) override { return flow; }
    Flow flow;
};

struct ForStmt : Stmt {
    Flow exec(Ctx& c) override;
    int var = 0;
    int pendingId = -1;  // >= 0: the variable is read through LoopVarExpr
    int keysOf = -1;     // the local whose keys the range takes (keys(x), x.keys()), or -1
    ExprPtr range;
    StmtPtr body;

private:
    void keysLoop(Ctx& c, const Vector& keys, bool& returning);
    // Runs the body once; false when the loop ends (a break, or a return,
    // which `returning` records). `interrupt`: the thread's, read when the
    // loop started (a scope that sets another ends within the step that
    // began it), which spares each step reading the thread's own storage.
    bool step(Ctx& c, bool& returning, Interrupt* interrupt) {
        if (__builtin_expect(interrupt != nullptr, 0) && interrupt->raised()) interrupt->fail();
        const Flow f = body->exec(c);
        if (f == Flow::Return) {
            returning = true;
            return false;
        }
        return f != Flow::Break;
    }
};

}  // namespace jit
}  // namespace krv

#pragma GCC visibility pop
