// Compiled script functions: a tree of closures over typed slots.
//
// The compiler (jit_compiler.cpp) turns the body of a script function into
// this tree once. Locals live in numbered slots of JIT values (the kind of a
// value travels with it, numbers unboxed in the payload), names are resolved
// to slots, attribute indexes and function definitions before the first run,
// and scalar arithmetic and comparisons over INT, LONG and DOUBLE run on the
// payloads. Every other operation goes to the engine's own operator or
// built-in with boxed values, so compiled code means exactly what the
// interpreter means. Private to the engine.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "krv/function_def.h"
#include "krv/jit/jit_instance.h"
#include "script/script_ast.h"

// Declared before the hidden region: the class is the library's exported one.
namespace krv {
class Dictionary;
}

#pragma GCC visibility push(hidden)

namespace krv {
namespace jit {

using Vortan::VortanValue;

enum class Flow { Normal, Return, Break, Continue };

// The kind a loop variable's slot takes while it stands for element
// `payload` of a text vector not yet made into a scalar (LoopVarExpr).
constexpr int PENDING_TEXT = 64;
// The kind a local's slot takes while it holds, without a counted
// reference, a class instance read from an entry of a dictionary (payload:
// the instance). See Ctx::settleBorrowed.
constexpr int BORROWED_ENTRY = 65;
// Most loop variables one compiled function keeps pending.
constexpr int MAX_PENDING = 4;

// Most entries of dictionaries one run remembers per loop iteration (KeyFound).
constexpr int MAX_FOUND = 8;

// The entry a pending loop key was found at in a dictionary during one
// iteration (`tick`), valid while the dictionary's version is `version`:
// the next look-up of the same key in the same dictionary skips comparing it.
struct KeyFound {
    const Dictionary* dict = nullptr;
    uint64_t version = 0;
    uint64_t tick = 0;
    INDEX slot = -1;
};

// What a run knows of its loops over dictionary keys, from the start of the
// outermost such loop running to its end.
struct LoopKeys {
    // A loop over the keys of a dictionary without removed entries: the
    // dictionary and its version when that key set was read. While the
    // version stays, key i of the loop is the dictionary's entry i.
    const Dictionary* loopDict[MAX_PENDING] = {};
    uint64_t loopVersion[MAX_PENDING] = {};
    // Iterations are numbered (`tick`) while the state lives; loopTick holds
    // the number of the current iteration of each pending loop variable.
    uint64_t tick = 0;
    uint64_t loopTick[MAX_PENDING] = {};
    KeyFound found[MAX_FOUND];
};

// The state of one run of a compiled function.
struct Ctx {
    Heap* heap = nullptr;
    VortanValue* slots = nullptr;
    bool* borrowed = nullptr;  // slot holds a value of the caller's: copy before a change in place
    VortanValue returned;
    const Constant* pending[MAX_PENDING] = {};  // the vector of each pending loop variable
    std::string_view pendingText[MAX_PENDING];  // the characters of its pending element
    LoopKeys* keys = nullptr;                   // set while a loop over keys runs
    // The locals that may hold a BORROWED_ENTRY (Program::borrowSlots).
    const int* borrowing = nullptr;
    int borrowCount = 0;
    // Containers found lent to no running call (script::LentArguments)
    // during this run, the last few: the values lent are the same whenever
    // the body runs (a call it makes lends and takes back its own before it
    // returns) and outlive the run, so no other container comes to one of
    // these addresses lent.
    static constexpr int UNLENT = 4;
    const Constant* unlent[UNLENT] = {};
    int unlentNext = 0;
    // Whether `value` is lent to a running call, asking LentArguments once
    // per container a run.
    bool lent(const Constant* value);

    // A local assigned an instance read from an entry of a dictionary held
    // by a local the function never assigns, and read only for its
    // attributes, holds the instance without a counted reference: the
    // dictionary keeps it while its entries stay. Only code outside the
    // tree (a call, the engine's operators and element or attribute reads
    // and writes on the general paths) can end that, and each node runs
    // this before handing values to such code, which gives every such local
    // its counted reference.
    void settleBorrowed() {
        for (int i = 0; i < borrowCount; ++i) {
            VortanValue& v = slots[borrowing[i]];
            if (v.getKind() == BORROWED_ENTRY) v.setObject(ConstantSP(reinterpret_cast<Constant*>(v.getInteger())));
        }
    }
};

struct Expr {
    explicit Expr(const script::Node& n) : at(n) {}
    virtual ~Expr() = default;
    virtual void eval(Ctx& c, VortanValue& out) = 0;
    // The value itself where it is kept (a local's slot), else evaluated into
    // `scratch`: operands read this way take no counted reference. The
    // result is read before anything else runs.
    virtual const VortanValue& ref(Ctx& c, VortanValue& scratch) {
        eval(c, scratch);
        return scratch;
    }
    // The truth of the value as a condition (truth() in jit_nodes.h); nodes
    // that compute a BOOL override it to skip the value.
    virtual bool test(Ctx& c);
    // Evaluated for its effects alone (an expression statement): a node
    // whose value costs work of its own may skip making it.
    virtual void drop(Ctx& c) {
        VortanValue ignored;
        eval(c, ignored);
    }
    // Set by the nodes of a local (its slot) and of a constant (its value):
    // operands of other nodes read them without a virtual call (operand()).
    int directSlot = -1;
    const VortanValue* directValue = nullptr;
    const script::Node& at;
};
using ExprPtr = std::unique_ptr<Expr>;

struct Stmt {
    virtual ~Stmt() = default;
    virtual Flow exec(Ctx& c) = 0;
};
using StmtPtr = std::unique_ptr<Stmt>;

// One compiled function. run() checks the argument count, binds the
// arguments (defaults for those left out) and runs the body.
class Program {
public:
    Program();
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    void run(Heap* heap, const VortanValue* args, int count, VortanValue& result);
    VortanJitEntry entry() const { return entry_; }

    std::string name;
    int minParams = 0;
    int slotCount = 0;
    std::vector<VortanValue> paramDefaults;  // kind COUNTER empty: no default
    std::vector<bool> hasDefault;
    std::vector<std::pair<int, VortanValue>> constantSlots;  // captured values, the function itself
    std::vector<int> borrowSlots;                            // locals that may hold a BORROWED_ENTRY
    std::vector<StmtPtr> body;
    ExprPtr lambdaBody;
    std::shared_ptr<const script::FunctionDecl> decl;  // keeps the nodes the tree points at
    std::shared_ptr<const std::string> source;

private:
    VortanJitEntry entry_ = nullptr;
    int entryIndex_ = -1;
};

// Compiles a script function's declaration. Throws RuntimeException naming
// the first construct it cannot compile, with its position.
std::shared_ptr<Program> compile(const std::string& name, const std::vector<ParamSP>& params,
                                 const std::shared_ptr<const script::FunctionDecl>& decl,
                                 const std::shared_ptr<const std::string>& source,
                                 const std::vector<std::pair<std::string, ConstantSP>>& captured,
                                 const ConstantSP& self);

// The program behind a native entry the compiler made, or null.
Program* programOf(VortanJitEntry entry);

// Most locals one compiled function may have.
constexpr int MAX_SLOTS = 128;

}  // namespace jit
}  // namespace krv

#pragma GCC visibility pop
