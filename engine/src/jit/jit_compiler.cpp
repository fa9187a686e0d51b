// The compiler of script functions (jit_program.h) and
// UserFunction::getVortanJitFuncPtr (their native entries and run:
// jit_program.cpp).
//
// A compiled function is a tree of nodes over numbered slots rather than
// generated machine code: it needs no code generator at build or run time,
// its operations beyond scalar arithmetic run the engine's own kernels (so
// results match the interpreter's), and the cost that remains per node is
// one indirect call.
#include <map>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "jit/jit_exprs.h"
#include "jit/jit_node_walk.h"
#include "krv/builtin_registry.h"
#include "krv/expression.h"
#include "krv/jit/jit_compile.h"
#include "script/script_depth.h"
#include "script/script_eval.h"

namespace krv {
namespace jit {

namespace {

std::atomic<bool> globalCompilable{true};

// ---- the compiler ---------------------------------------------------------------------------

[[noreturn]] void refuse(const script::Node& n, const std::string& construct) {
    throw RuntimeException(construct + " is not supported in JIT mode" + script::positionText(n.line, n.column));
}

class Compiler {
public:
    Compiler(Program& program, const std::shared_ptr<const std::string>& source) : program_(program), source_(source) {}

    int slotOf(const std::string& name) {
        auto it = slots_.find(name);
        if (it != slots_.end()) return it->second;
        if (static_cast<int>(slots_.size()) >= MAX_SLOTS)
            throw RuntimeException("more than " + std::to_string(MAX_SLOTS) + " local variables are not supported in JIT mode");
        int slot = static_cast<int>(slots_.size());
        slots_.emplace(name, slot);
        return slot;
    }
    bool hasSlot(const std::string& name) const { return slots_.count(name) != 0; }

    // Loop variables that may stay pending (LoopVarExpr): set only by loops
    // over `keys(...)`, not parameters nor captured values; the rest of the
    // body names them in reads only.
    void choosePendingLoopVars(const script::Node& body, int fixedSlots) {
        std::unordered_map<std::string, bool> eligible;  // name -> still eligible
        markLoopVars(body, eligible);
        for (const auto& [name, ok] : eligible) {
            if (!ok || static_cast<int>(pending_.size()) >= MAX_PENDING) continue;
            auto it = slots_.find(name);
            if (it == slots_.end() || it->second < fixedSlots) continue;
            const int id = static_cast<int>(pending_.size());
            pending_.emplace(name, id);
        }
    }
    int slotCount() const { return static_cast<int>(slots_.size()); }

    // Locals that may borrow the instance of a dictionary entry
    // (Ctx::settleBorrowed): assigned once, by `x = d[k]` with k a pending
    // loop variable and d a local the function never assigns, and named
    // nowhere else but as the object of attribute reads.
    void chooseBorrowed(const script::Node& body, int fixedSlots) {
        std::unordered_map<std::string, Uses> uses;
        countUses(body, uses);
        using K = script::NodeKind;
        for (const auto& [name, u] : uses) {
            if (u.assigns != 1 || u.others != 0 || !u.value || u.value->kind != K::Index || u.value->kids.size() != 2 ||
                !u.value->kids[0] || !u.value->kids[1])
                continue;
            const int slot = localSlot(name);
            if (slot < fixedSlots) continue;
            const script::Node& object = *u.value->kids[0];
            const script::Node& key = *u.value->kids[1];
            if (object.kind != K::Var || key.kind != K::Var || !pending_.count(key.name) || localSlot(object.name) < 0)
                continue;
            auto d = uses.find(object.name);
            if (d != uses.end() && (d->second.assigns != 0 || d->second.written)) continue;
            borrowed_.insert(name);
            program_.borrowSlots.push_back(slot);
        }
    }

    // Every name the body assigns is a local of the whole function.
    void collectLocals(const script::Node& root) {
        using K = script::NodeKind;
        forEachNode(root, [this](const script::Node& n) {
            if (n.kind == K::Assign || n.kind == K::For) slotOf(n.name);
        });
    }

    struct Uses {
        int assigns = 0;      // `name = value`
        int others = 0;       // named other than as the object of an attribute read
        bool written = false; // assigned an element or a loop's values
        const script::Node* value = nullptr;  // of the last assignment
    };
    static void countUses(const script::Node& root, std::unordered_map<std::string, Uses>& uses) {
        using K = script::NodeKind;
        // Nodes to visit, with whether each is the object of an attribute read;
        // a stack rather than recursion, as a body may hold a long chain.
        std::vector<std::pair<const script::Node*, bool>> pending{{&root, false}};
        auto push = [&pending](const script::NodePtr& k, bool readObject) {
            if (k) pending.emplace_back(k.get(), readObject);
        };
        while (!pending.empty()) {
            const script::Node& n = *pending.back().first;
            const bool readObject = pending.back().second;
            pending.pop_back();
            switch (n.kind) {
                case K::Var:
                    if (!readObject) ++uses[n.name].others;
                    continue;
                case K::Assign: {
                    Uses& u = uses[n.name];
                    ++u.assigns;
                    u.value = n.kids.empty() ? nullptr : n.kids[0].get();
                    break;
                }
                case K::AssignIndex:
                case K::AssignPath:
                case K::For: {
                    Uses& u = uses[n.name];
                    ++u.others;
                    u.written = true;
                    break;
                }
                case K::Member:
                    if (!n.kids.empty()) push(n.kids[0], true);
                    continue;
                case K::AssignMember:
                    // The object of an attribute write is not only read.
                    if (n.kids.size() > 1) push(n.kids[1], false);
                    if (n.kids[0] && !n.kids[0]->kids.empty()) push(n.kids[0]->kids[0], false);
                    continue;
                default: break;
            }
            for (auto it = n.kids.rbegin(); it != n.kids.rend(); ++it) push(*it, false);
        }
    }

    void markLoopVars(const script::Node& root, std::unordered_map<std::string, bool>& eligible) {
        using K = script::NodeKind;
        forEachNode(root, [&](const script::Node& n) {
            if (n.kind == K::Assign || n.kind == K::AssignIndex || n.kind == K::AssignPath) eligible[n.name] = false;
            if (n.kind != K::For) return;
            const script::Node& range = *n.kids[0];
            const bool overKeys = range.kind == K::Call && !range.kids.empty() && range.kids[0] &&
                                  range.kids[0]->kind == K::Var && range.kids[0]->name == "keys" &&
                                  !hasSlot("keys") && BuiltinRegistry::find("keys");
            auto it = eligible.find(n.name);
            if (it == eligible.end()) eligible.emplace(n.name, overKeys);
            else it->second = it->second && overKeys;
        });
    }

    // Fails at n when compiling it would run the thread's stack too low.
    void checkStack(const script::Node& n) const {
        if (script::belowStackFloor(stackFloor_))
            throw RuntimeException("The nesting of expressions and calls is too deep for the thread's stack" +
                                   script::positionText(n.line, n.column));
    }

    StmtPtr statement(const script::Node& n) {
        using K = script::NodeKind;
        checkStack(n);
        switch (n.kind) {
            case K::Assign: {
                const int target = slotOf(n.name);
                const script::Node& v = *n.kids[0];
                ExprPtr value = statementValue(v);
                std::unique_ptr<AssignStmt> s;
                auto* element = dynamic_cast<AttributeIndexExpr*>(value.get());
                if (auto* numeric = dynamic_cast<const NumericExpr*>(value.get())) {
                    auto a = AssignNumericStmt::of(*numeric);
                    a->numeric = numeric;
                    s = std::move(a);
                } else if (element && element->member->object->directSlot != target) {
                    auto a = std::make_unique<AssignAttributeIndexStmt>();
                    a->element = element;
                    s = std::move(a);
                } else if (readsOtherLocal(*value, target)) {
                    s = AssignDirectStmt::of(*value);
                } else {
                    s = std::make_unique<AssignStmt>();
                }
                if (borrowed_.count(n.name))
                    if (auto* index = dynamic_cast<IndexExpr*>(value.get())) index->borrowEntry = true;
                s->target = target;
                s->source = valueSource(v);
                s->value = std::move(value);
                return s;
            }
            case K::AssignIndex: {
                if (!hasSlot(n.name)) refuse(n, "element assignment to the non-local variable '" + n.name + "'");
                auto s = std::make_unique<AssignIndexStmt>(n);
                s->target = slotOf(n.name);
                s->index = expression(*n.kids[0]);
                s->loopKey = dynamic_cast<LoopVarExpr*>(s->index.get());
                keyedAccess(n.name, s->loopKey, s->positional, s->found);
                s->value = statementValue(*n.kids[1]);
                if (auto* numeric = dynamic_cast<const NumericExpr*>(s->value.get()); numeric && !numeric->boolean)
                    s->numeric = numeric;
                s->source = valueSource(*n.kids[1]);
                return s;
            }
            case K::AssignPath: {
                if (!hasSlot(n.name)) refuse(n, "element assignment to the non-local variable '" + n.name + "'");
                std::vector<const script::Node*> chain;
                for (const script::Node* t = n.kids[0].get(); t->kind == K::Index || t->kind == K::Member;
                     t = t->kids[0].get())
                    chain.push_back(t);
                // x.a[k] = v, x a local read as it is.
                const bool attributeElement = chain.size() == 2 && chain[0]->kind == K::Index &&
                                              chain[1]->kind == K::Member && localSlot(n.name) >= 0 &&
                                              plainKey(*chain[0]->kids[1]);
                std::unique_ptr<AssignPathStmt> s = attributeElement ? std::make_unique<AssignAttributeElementStmt>(n)
                                                                     : std::make_unique<AssignPathStmt>(n);
                s->target = slotOf(n.name);
                for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
                    const script::Node& step = **it;
                    s->keys.push_back(step.kind == K::Index ? expression(*step.kids[1]) : nullptr);
                    s->attributes.push_back(step.kind == K::Member ? step.name : std::string());
                }
                s->attributeFirst = chain.back()->kind == K::Member;
                s->value = expression(*n.kids[1]);
                s->source = valueSource(*n.kids[1]);
                if (attributeElement) {
                    auto* element = static_cast<AssignAttributeElementStmt*>(s.get());
                    element->loopKey = dynamic_cast<LoopVarExpr*>(element->keys[1].get());
                    if (element->loopKey) {
                        element->keySlot = element->loopKey->slot;
                        element->keyPending = element->loopKey->pendingId;
                    }
                    element->valueSlot = element->value->directSlot;
                }
                return s;
            }
            case K::AssignMember: {
                auto s = std::make_unique<AssignMemberStmt>(n, n.kids[0]->name);
                s->object = expression(*n.kids[0]->kids[0]);
                s->value = expression(*n.kids[1]);
                s->source = valueSource(*n.kids[1]);
                return s;
            }
            case K::Def: refuse(n, "a function definition inside a function");
            case K::Return: {
                auto s = std::make_unique<ReturnStmt>();
                if (!n.kids.empty() && n.kids[0]) s->value = expression(*n.kids[0]);
                return s;
            }
            case K::If: {
                ExprPtr cond = statementValue(*n.kids[0]);
                std::unique_ptr<IfStmt> s;
                if (auto* numeric = dynamic_cast<const NumericExpr*>(cond.get())) {
                    auto i = IfNumericStmt::of(*numeric);
                    i->numeric = numeric;
                    s = std::move(i);
                } else {
                    s = std::make_unique<IfStmt>();
                }
                s->cond = std::move(cond);
                s->then = statement(*n.kids[1]);
                if (n.kids.size() > 2 && n.kids[2]) s->otherwise = statement(*n.kids[2]);
                return s;
            }
            case K::For: {
                auto s = std::make_unique<ForStmt>();
                s->var = slotOf(n.name);
                auto pending = pending_.find(n.name);
                if (pending != pending_.end()) s->pendingId = pending->second;
                s->range = expression(*n.kids[0]);
                if (s->pendingId < 0) {
                    s->body = statement(*n.kids[1]);
                    return s;
                }
                const script::Node& range = *n.kids[0];
                if (range.kids.size() == 2 && range.kids[1] && range.kids[1]->kind == K::Var)
                    s->keysOf = localSlot(range.kids[1]->name) >= 0 ? localSlot(range.kids[1]->name) : -1;
                LoopScope scope{s->pendingId, s->keysOf, {}};
                collectAssigned(*n.kids[1], scope.assigned);
                loops_.push_back(std::move(scope));
                try {
                    s->body = statement(*n.kids[1]);
                } catch (...) {
                    loops_.pop_back();
                    throw;
                }
                loops_.pop_back();
                return s;
            }
            case K::Block: {
                std::vector<StmtPtr> statements;
                for (const script::NodePtr& k : n.kids) statements.push_back(statement(*k));
                return BlockStmt::of(std::move(statements));
            }
            case K::Break: return std::make_unique<FlowStmt>(Flow::Break);
            case K::Continue: return std::make_unique<FlowStmt>(Flow::Continue);
            default: return std::make_unique<ExprStmt>(expression(n));
        }
    }

    // The value of an assignment or the condition of an if: a numeric
    // expression when it takes that form (with its parts as separate nodes
    // too), else the usual node. Only there: inside another node it would
    // add a call to each evaluation its steps leave to the nodes.
    static ValueSource valueSource(const script::Node& n) {
        ValueSource source;
        source.kind = n.kind;
        source.made = script::madeByNode(n);
        return source;
    }

    ExprPtr statementValue(const script::Node& n) {
        if (fewNodes(n, NumericExpr::MAX_REGISTERS) && NumericExpr::fits(n, localSlot_))
            return NumericExpr::fuse(n, localSlot_, expression(n));
        return expression(n);
    }

    // Whether n has at most `most` nodes (a numeric expression has no more
    // registers than that: a longer one is not walked by its recursion).
    static bool fewNodes(const script::Node& root, int most) {
        std::vector<const script::Node*> pending{&root};
        int seen = 0;
        while (!pending.empty()) {
            const script::Node* n = pending.back();
            pending.pop_back();
            if (++seen > most) return false;
            for (const script::NodePtr& k : n->kids)
                if (k) pending.push_back(k.get());
        }
        return true;
    }

    // Chains of operators down their left operands at least this long
    // compile to one ChainExpr; shorter ones stay nested nodes.
    static constexpr size_t CHAIN_MIN = 64;

    static bool sameFamily(const script::Node& a, const script::Node& b) {
        using K = script::NodeKind;
        if (a.kind == K::Binary) return b.kind == K::Binary;
        return (a.kind == K::And || a.kind == K::Or) && (b.kind == K::And || b.kind == K::Or);
    }

    // The operator node n with its left operand's chain of operators of its
    // kind: a ChainExpr when the chain is long, else null. Walked in a loop.
    ExprPtr chain(const script::Node& n) {
        std::vector<const script::Node*> nodes{&n};
        while (nodes.back()->kids.size() == 2 && nodes.back()->kids[0] && sameFamily(n, *nodes.back()->kids[0]))
            nodes.push_back(nodes.back()->kids[0].get());
        if (nodes.size() < CHAIN_MIN) return nullptr;
        auto e = std::make_unique<ChainExpr>(n, expression(*nodes.back()->kids[0]));
        e->links.reserve(nodes.size());
        for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
            const script::Node& link = **it;
            if (link.kind == script::NodeKind::Binary)
                e->links.push_back(std::make_unique<BinaryExpr>(link, nullptr, expression(*link.kids[1])));
            else
                e->links.push_back(std::make_unique<LogicalExpr>(link, nullptr, expression(*link.kids[1])));
        }
        return e;
    }

    ExprPtr expression(const script::Node& n) {
        using K = script::NodeKind;
        checkStack(n);
        if ((n.kind == K::Binary || n.kind == K::And || n.kind == K::Or) && n.kids.size() == 2 && n.kids[0] &&
            sameFamily(n, *n.kids[0])) {
            if (ExprPtr e = chain(n)) return e;
        }
        switch (n.kind) {
            case K::Literal: {
                VortanValue v;
                toVortanValue(n.value, v);
                return std::make_unique<ConstExpr>(n, std::move(v));
            }
            case K::Var: return variable(n);
            case K::Vector: {
                bool constant = true;
                for (const script::NodePtr& k : n.kids) constant = constant && k && k->kind == K::Literal;
                if (constant) return std::make_unique<ConstVectorExpr>(n, vectorOf(n));
                auto e = std::make_unique<VectorExpr>(n);
                for (const script::NodePtr& k : n.kids) {
                    if (!k) refuse(n, "a vector literal with a left-out element");
                    e->elements.push_back(expression(*k));
                    e->literal.push_back(k->kind == K::Literal);
                }
                return e;
            }
            case K::Call: return call(n);
            case K::Index: {
                // x.a[k], x a local read as it is.
                const script::Node& object = *n.kids[0];
                if (object.kind == K::Member && object.kids[0]->kind == K::Var && localSlot(object.kids[0]->name) >= 0 &&
                    plainKey(*n.kids[1])) {
                    auto e = std::make_unique<AttributeIndexExpr>(n, expression(object), expression(*n.kids[1]));
                    e->member = static_cast<MemberExpr*>(e->object.get());
                    e->loopKey = dynamic_cast<LoopVarExpr*>(e->index.get());
                    e->objectSlot = e->member->object->directSlot;
                    if (e->loopKey) {
                        e->keySlot = e->loopKey->slot;
                        e->keyPending = e->loopKey->pendingId;
                    }
                    return e;
                }
                auto e = std::make_unique<IndexExpr>(n, expression(*n.kids[0]), expression(*n.kids[1]));
                e->loopKey = dynamic_cast<LoopVarExpr*>(e->index.get());
                if (n.kids[0]->kind == K::Var) keyedAccess(n.kids[0]->name, e->loopKey, e->positional, e->found);
                return e;
            }
            case K::Unary: return std::make_unique<UnaryExpr>(n, expression(*n.kids[0]));
            case K::Binary: return std::make_unique<BinaryExpr>(n, expression(*n.kids[0]), expression(*n.kids[1]));
            case K::And:
            case K::Or: return std::make_unique<LogicalExpr>(n, expression(*n.kids[0]), expression(*n.kids[1]));
            case K::Member: return std::make_unique<MemberExpr>(n, expression(*n.kids[0]));
            case K::Function: refuse(n, n.func && n.func->lambda ? "a lambda" : "a function literal");
            case K::MetaCode: refuse(n, "meta code");
            case K::Query: refuse(n, "an SQL query");
            case K::Alias: refuse(n, "an alias");
            case K::Embedded: refuse(n, "embedded code");
            default: refuse(n, "this statement as a value");
        }
    }

private:
    ConstantSP vectorOf(const script::Node& n) {
        auto holder = std::make_shared<script::Node>(n);
        return script::evaluateNode(nullptr, holder, source_);
    }

    ExprPtr variable(const script::Node& n) {
        auto it = slots_.find(n.name);
        if (it != slots_.end()) {
            auto pending = pending_.find(n.name);
            if (pending != pending_.end()) return std::make_unique<LoopVarExpr>(n, it->second, pending->second);
            return std::make_unique<SlotExpr>(n, it->second);
        }
        // No local: as in the interpreter, a table shared under the name comes
        // before the function of that name.
        if (OperatorImp::getSharedTable(n.name)) return std::make_unique<SharedTableExpr>(n);
        FunctionDefSP builtin = BuiltinRegistry::find(n.name);
        if (builtin) {
            VortanValue v;
            v.setObject(builtin);
            return std::make_unique<ConstExpr>(n, std::move(v));
        }
        refuse(n, "the global variable '" + n.name + "'");
    }

    ExprPtr call(const script::Node& n) {
        auto e = std::make_unique<CallExpr>(n);
        const script::Node& callee = *n.kids[0];
        if (callee.kind == script::NodeKind::Var && !hasSlot(callee.name)) {
            e->fixed = BuiltinRegistry::find(callee.name);
            // A function of a session is found on the first run; the functions
            // of a module (a qualified name) are all registered already.
            if (!e->fixed && callee.name.find("::") != std::string::npos)
                throw RuntimeException("Function '" + callee.name + "' is not defined" +
                                       script::positionText(n.line, n.column));
            if (!e->fixed) e->name = callee.name;
            if (e->fixed && e->fixed->getName() == "table") refuse(n, "the table function");
            e->isNullOfScalar = e->fixed && callee.name == "isNull";
        } else {
            e->callee = expression(callee);
        }
        for (size_t i = 1; i < n.kids.size(); ++i) {
            if (n.kids[i]) {
                e->args.push_back(expression(*n.kids[i]));
            } else {
                e->args.push_back(nullptr);
                e->hasGaps = true;
            }
        }
        e->isAppend = e->fixed && !e->hasGaps && e->args.size() == 2 && callee.name == "append!";
        e->elementsFit.assign(e->args.size(), 0);
        for (size_t i = e->args.size(); i-- > 0;) {
            auto* vector = dynamic_cast<VectorExpr*>(e->args[i].get());
            if (vector && vector->elements.size() <= CallExpr::MAX_ARGS) e->elementsFit[i] = 1;
            // Left of an argument that is neither a local nor a constant, no vector fits.
            if (!e->args[i] || (e->args[i]->directSlot < 0 && !e->args[i]->directValue)) break;
        }
        if (e->fixed && n.kids.size() > 1 && n.kids[1] && script::changesFirstArgument(*e->fixed)) changed(*n.kids[1], *e);
        if (e->fixed && !e->hasGaps && e->fixed->getName() == callee.name) {
            const KernelCallExpr::Op op = KernelCallExpr::opOf(callee.name, e->args.size());
            if (op != KernelCallExpr::Op::None) {
                auto k = std::make_unique<KernelCallExpr>(n, op, e->fixed);
                k->args = std::move(e->args);
                auto* inner = dynamic_cast<KernelCallExpr*>(k->args[0].get());
                k->ofTail = KernelCallExpr::aggregates(op) && inner && inner->op == KernelCallExpr::Op::Tail;
                return k;
            }
        }
        return e;
    }

    // The first argument of an in-place built-in: a local, or an element of one.
    void changed(const script::Node& first, CallExpr& e) {
        using K = script::NodeKind;
        std::vector<const script::Node*> chain;  // the steps, outermost last
        const script::Node* root = &first;
        for (; root->kind == K::Index || root->kind == K::Member; root = root->kids[0].get()) chain.push_back(root);
        if (root->kind != K::Var || localSlot(root->name) < 0) return;
        if (chain.empty()) {
            e.changedSlot = localSlot(root->name);
            return;
        }
        auto element = std::make_unique<CallExpr::ChangedElement>();
        element->slot = localSlot(root->name);
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            const script::Node& step = **it;
            element->keys.push_back(step.kind == K::Index ? expression(*step.kids[1]) : nullptr);
            element->attributes.push_back(step.kind == K::Member ? step.name : std::string());
            element->of.push_back(step.kids[0].get());
        }
        element->attributeFirst = chain.back()->kind == K::Member;
        e.changedElement = std::move(element);
    }

    // An element (IndexExpr) or attribute (MemberExpr) of a local other
    // than `target`, by a key that is a constant or another local.
    static bool readsOtherLocal(const Expr& value, int target) {
        auto otherLocal = [target](const Expr& e) {
            if (auto* slot = dynamic_cast<const SlotExpr*>(&e)) return slot->slot != target;
            if (auto* loop = dynamic_cast<const LoopVarExpr*>(&e)) return loop->slot != target;
            return false;
        };
        if (auto* index = dynamic_cast<const IndexExpr*>(&value))
            return otherLocal(*index->object) &&
                   (otherLocal(*index->index) || dynamic_cast<const ConstExpr*>(index->index.get()));
        if (auto* member = dynamic_cast<const MemberExpr*>(&value)) return otherLocal(*member->object);
        return false;
    }

    // A key whose read runs no other code: a local, a loop variable or a constant.
    bool plainKey(const script::Node& key) const {
        return key.kind == script::NodeKind::Literal || (key.kind == script::NodeKind::Var && hasSlot(key.name));
    }

    // Names a loop body assigns (a local it rebinds).
    static void collectAssigned(const script::Node& root, std::unordered_set<std::string>& out) {
        using K = script::NodeKind;
        forEachNode(root, [&out](const script::Node& n) {
            if (n.kind == K::Assign || n.kind == K::For) out.insert(n.name);
        });
    }

    // A look-up of local `name` by a pending loop key, inside the loop of
    // that key: while the loop runs, a local it never assigns holds one
    // dictionary (or, after a copy on first change, a new one while the
    // caller keeps the old), so the entry found for the key stays the
    // key's as long as the dictionary's version stays.
    void keyedAccess(const std::string& name, const LoopVarExpr* key, bool& positional, int& found) {
        const int slot = localSlot(name);
        if (!key || slot < 0) return;
        for (auto it = loops_.rbegin(); it != loops_.rend(); ++it) {
            if (it->pendingId != key->pendingId) continue;
            if (it->assigned.count(name)) return;
            positional = it->keysOf == slot;
            auto id = foundIds_.find({slot, key->pendingId});
            if (id != foundIds_.end()) {
                found = id->second;
            } else if (static_cast<int>(foundIds_.size()) < MAX_FOUND) {
                found = static_cast<int>(foundIds_.size());
                foundIds_.emplace(std::make_pair(slot, key->pendingId), found);
            }
            return;
        }
    }

    // The slot of a local read as it is (not a pending loop variable), -2
    // for a pending one, -1 for any other name.
    int localSlot(const std::string& name) const {
        auto it = slots_.find(name);
        if (it == slots_.end()) return -1;
        return pending_.count(name) ? -2 : it->second;
    }

    Program& program_;
    std::shared_ptr<const std::string> source_;
    std::uintptr_t stackFloor_ = script::stackFloor();
    NumericExpr::LocalSlot localSlot_ = [this](const std::string& name) { return localSlot(name); };
    // The loops over dictionary keys being compiled, innermost last.
    struct LoopScope {
        int pendingId;
        int keysOf;
        std::unordered_set<std::string> assigned;
    };
    std::vector<LoopScope> loops_;
    std::map<std::pair<int, int>, int> foundIds_;  // (local slot, pending id) -> entry of Ctx::found
    std::unordered_map<std::string, int> slots_;
    std::unordered_map<std::string, int> pending_;  // pending loop variable -> its id
    std::unordered_set<std::string> borrowed_;       // locals that may borrow an entry's instance
};

}  // namespace

void setGlobalCompilable(bool on) { globalCompilable.store(on, std::memory_order_relaxed); }
bool isGlobalCompilable() { return globalCompilable.load(std::memory_order_relaxed); }

std::shared_ptr<Program> compile(const std::string& name, const std::vector<ParamSP>& params,
                                 const std::shared_ptr<const script::FunctionDecl>& decl,
                                 const std::shared_ptr<const std::string>& source,
                                 const std::vector<std::pair<std::string, ConstantSP>>& captured,
                                 const ConstantSP&) {
    auto program = std::make_shared<Program>();
    program->name = name;
    program->decl = decl;
    program->source = source;
    Compiler compiler(*program, source);
    for (const ParamSP& p : params) {
        compiler.slotOf(p->getName());
        VortanValue v;
        toVortanValue(p->hasDefault() ? p->getDefault() : Expression::void_, v);
        program->paramDefaults.push_back(v);
        program->hasDefault.push_back(p->hasDefault());
        if (!p->hasDefault()) program->minParams = static_cast<int>(program->hasDefault.size());
    }
    for (const auto& c : captured) {
        if (compiler.hasSlot(c.first)) continue;
        VortanValue v;
        toVortanValue(c.second, v);
        program->constantSlots.emplace_back(compiler.slotOf(c.first), std::move(v));
    }
    const int fixedSlots = compiler.slotCount();  // parameters and captured values
    compiler.collectLocals(*decl->body);
    if (!decl->lambda) {
        compiler.choosePendingLoopVars(*decl->body, fixedSlots);
        compiler.chooseBorrowed(*decl->body, fixedSlots);
    }
    if (decl->lambda) {
        program->lambdaBody = compiler.expression(*decl->body);
    } else if (decl->body->kind == script::NodeKind::Block) {
        for (const script::NodePtr& s : decl->body->kids) program->body.push_back(compiler.statement(*s));
    } else {
        program->body.push_back(compiler.statement(*decl->body));
    }
    program->slotCount = compiler.slotCount();
    return program;
}

}  // namespace jit

namespace script {

VortanJitEntry UserFunction::getVortanJitFuncPtr() {
    if (VortanJitEntry registered = FunctionDef::getVortanJitFuncPtr()) return registered;
    static std::mutex compileMutex;
    std::lock_guard<std::mutex> lock(compileMutex);
    if (!compiled_ && !jit::isGlobalCompilable()) return nullptr;
    if (!compiled_) compiled_ = jit::compile(getName(), getParams(), decl_, source_, captured_, ConstantSP());
    return static_cast<jit::Program*>(compiled_.get())->entry();
}

}  // namespace script
}  // namespace krv
