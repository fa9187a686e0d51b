// Evaluator of the script language: function calls, and functions defined
// by script code (named, literals and lambdas, with the locals they capture).
#include <algorithm>

#include "krv/builtin_registry.h"
#include "krv/exceptions.h"
#include "krv/expression.h"
#include "krv/interrupt.h"
#include "krv/script.h"
#include "krv/util.h"
#include "lib/script_lib.h"
#include "runtime/builtin_table.h"
#include "script/script_depth.h"
#include "script/script_eval.h"
#include "script/script_lent.h"
#include "value/ownership.h"

namespace krv {
namespace script {
namespace {

const FunctionDefSP& tableBuiltin() {
    static const FunctionDefSP table = BuiltinRegistry::find("table");
    return table;
}

const FunctionDefSP& iifBuiltin() {
    static const FunctionDefSP iif = BuiltinRegistry::find("iif");
    return iif;
}

// True when `function` is a built-in whose body makes its results
// (runtime/builtin_table.h).
bool makesResults(const FunctionDef& function) {
    const auto* system = dynamic_cast<const SystemFunction*>(&function);
    return system != nullptr && lib::makesResult(system->getEntry());
}

// Whether the built-in `function` writes the table given as its first
// argument: an in-place built-in, or one of the built-ins that add rows to a
// table or change its columns or their comments.
bool writesFirstArgument(const FunctionDef& function) {
    if (changesFirstArgument(function)) return true;
    const std::string& name = function.getName();
    return name == "tableInsert" || name == "tableUpsert" || name == "insert" || name == "addColumn" ||
           name == "setColumnComment";
}

// Whether the built-in `function` keeps the tables it is given beyond the
// call, to read or write them later: a partial application, a stream
// engine's or a subscription's tables, a replay's outputs, a shared name.
bool keepsArguments(const FunctionDef& function) {
    const std::string& name = function.getName();
    return name == "partial" || name == "share" || name == "replay" || name == "replayDS" ||
           name == "streamFilter" || name.rfind("create", 0) == 0 || name.rfind("subscribe", 0) == 0;
}

// How a call reads the tables other threads may write that it is given, so
// that a built-in reading one sees every column at one length, one state of
// the table:
// - a shared or a stream table is read under its read lock, held while the
//   call runs (for any function);
// - a stored table, which other sessions append to without a lock a reader
//   could hold, is given to a built-in as its read view (viewForReads): the
//   rows committed when the call starts, which no write changes.
// The view is taken here, where every call gets its arguments (joins, size,
// schema, each over the columns; Script::call for the host's calls), rather
// than in the stored table's own accessors: each of those reads on its own,
// and a built-in reads through several (the row count, then each column),
// so only a view that spans the whole call gives them one state.
// A table the call writes is given as itself, and locked by the write: the
// first argument of a built-in that writes it (writesFirstArgument). So are
// the tables of a built-in that keeps them (keepsArguments) or hands them
// to a built-in that writes its first argument (call(tableInsert, t, ids,
// vs)), and those of a function defined by script code or of another
// add-on, which pass their arguments on to calls of their own (a view
// refuses writes, so a writer missed here fails loudly, never silently).
class TableReads {
public:
    TableReads(const FunctionDef& function, std::vector<ConstantSP>& args) {
        int viewed = -1;  // readsThroughViews, once a table that may have a view asks
        try {
            for (size_t i = 0; i < args.size(); ++i) {
                ConstantSP& arg = args[i];
                if (!arg || !arg->isTable()) continue;
                if (i == 0 && writesFirstArgument(function)) continue;
                const Table* table = static_cast<const Table*>(arg.get());
                if (!table->isBasicTable() && table->getLock() == nullptr) {
                    if (viewed < 0) viewed = readsThroughViews(function, args) ? 1 : 0;
                    if (viewed == 0) continue;
                    // One view of a table given twice (ej(t, t, `id)): one state of it.
                    auto seen = std::find_if(views_.begin(), views_.end(), [&](const std::pair<ConstantSP, ConstantSP>& v) {
                        return v.second.get() == table;
                    });
                    if (seen != views_.end()) {
                        arg = seen->first;
                    } else if (TableSP view = table->viewForReads()) {
                        views_.emplace_back(view, arg);
                        arg = view;
                    }
                    continue;
                }
                TableLock* lock = table->getLock();
                if (lock == nullptr || std::find(tables_.begin(), tables_.end(), table) != tables_.end()) continue;
                lock->lockShared(true);
                tables_.push_back(table);
            }
        } catch (...) {
            // A wait that failed (a cycle, an interrupt): the reads taken go.
            release();
            throw;
        }
    }
    ~TableReads() { release(); }
    TableReads(const TableReads&) = delete;
    TableReads& operator=(const TableReads&) = delete;

    // The call's result as it may outlive the reads: a column of one of the
    // tables read under a lock is copied, for its vector grows or moves as
    // others write; a read view the built-in gives back (an argument it
    // returns) is the stored table again.
    ConstantSP kept(ConstantSP result) const {
        if (!result) return result;
        for (const auto& view : views_)
            if (result.get() == view.first.get()) return view.second;
        if (tables_.empty() || !result->isArray()) return result;
        for (const Table* table : tables_)
            if (table->columnPosition(*result) >= 0) return result->getValue();
        return result;
    }

private:
    static bool readsThroughViews(const FunctionDef& function, const std::vector<ConstantSP>& args) {
        if (function.getFunctionDefType() != SYSTEM_FUNC || dynamic_cast<const SystemFunction*>(&function) == nullptr)
            return false;
        if (keepsArguments(function)) return false;
        for (const ConstantSP& arg : args) {
            const FunctionDef* given = asFunction(arg);
            if (given && writesFirstArgument(*given)) return false;
        }
        return true;
    }

    void release() noexcept {
        for (size_t i = tables_.size(); i > 0; --i) tables_[i - 1]->getLock()->unlockShared();
        tables_.clear();
    }

    std::vector<const Table*> tables_;
    std::vector<std::pair<ConstantSP, ConstantSP>> views_;  // a view given, the table it was taken of
};

}  // namespace

void ownKeptArguments(const FunctionDef& function, std::vector<ConstantSP>& args) {
    if (args.size() < 2 || !args[0] || !holdsObjects(*args[0]) || !changesFirstArgument(function)) return;
    for (size_t i = 1; i < args.size(); ++i)
        if (args[i] && !args[i]->isScalar()) args[i] = ownedCopy(args[i]);
}

// ---- calls -----------------------------------------------------------------------------

TableLock* Evaluator::lockOfChangedTable(const Node& changed) {
    if (changed.kind != NodeKind::Index && changed.kind != NodeKind::Member) return nullptr;
    const Node* root = &changed;
    while (root->kind == NodeKind::Index || root->kind == NodeKind::Member) root = root->kids[0].get();
    if (root->kind != NodeKind::Var) return nullptr;
    ConstantSP value = findName(*root);
    return value && value->isTable() ? static_cast<const Table&>(*value).getLock() : nullptr;
}

FunctionDefSP Evaluator::resolveFunction(const Node& callee) {
    if (callee.kind == NodeKind::Var) {
        ConstantSP v = variable(callee.name);
        if (FunctionDef* f = asFunction(v)) return FunctionDefSP(f);
        FunctionDefSP function = Util::getFuncDefFromHeap(heap(), callee.name);
        if (function) return function;
        if (v) fail(callee, "'" + callee.name + "' is not a function");
        fail(callee, "Function '" + callee.name + "' is not defined");
    }
    ConstantSP v = eval(callee);
    if (FunctionDef* f = asFunction(v)) return FunctionDefSP(f);
    fail(callee, "The value called is not a function");
}

ConstantSP Evaluator::call(const Node& n, ResultOrigin* origin) {
    if (isCountAll(n)) {
        // The rows the query (or its group) sees, nulls included.
        if (!query_) fail(n, "count(*) counts the rows of a query: use it in a select, having or order by clause");
        if (origin) *origin = ResultOrigin::Unknown;
        return new Int(query_->size());
    }
    FunctionDefSP function = resolveFunction(*n.kids[0]);
    if (origin) *origin = ResultOrigin::Unknown;
    if (function.get() == tableBuiltin().get()) return tableCall(n);
    if (function.get() == iifBuiltin().get()) {
        // A choice between arithmetic over long vectors: a block at a time.
        if (ConstantSP v = blockChoice(n)) {
            if (origin) *origin = ResultOrigin::Made;
            return v;
        }
    }
    const Node* changed = n.kids.size() > 1 && changesFirstArgument(*function) ? n.kids[1].get() : nullptr;
    if (changed && (changed->kind == NodeKind::Index || changed->kind == NodeKind::Member)) {
        ConstantSP result;
        if (changeElement(n, *function, result)) return result;
    }
    // An in-place built-in on a column of a table other threads write
    // (sort!(shared[`a])): the column read and its change under the table's
    // lock, so that no other write lands between them.
    LockGuard<TableLock> changedTable(changed ? lockOfChangedTable(*changed) : nullptr);
    // A name an in-place built-in changes holds a value of its own first.
    if (changed && changed->kind == NodeKind::Var) ownBeforeChange(changed->name);
    std::vector<ConstantSP> args;
    args.reserve(n.kids.size() - 1);
    evalArguments(n, *function, 1, args);
    // A column a query reads is the table's: the built-in changes a copy.
    if (changed && changed->kind == NodeKind::Var && query_ && !args.empty()) {
        ConstantSP column = query_->column(changed->name);
        if (column && column.get() == args[0].get()) args[0] = ownedCopy(column);
    }
    // The arguments as passed (the call may fill in defaults), when asked
    // where the result comes from.
    std::vector<const Constant*> given;
    if (origin) {
        given.reserve(args.size());
        for (const ConstantSP& arg : args) given.push_back(arg.get());
    }
    ownKeptArguments(*function, args);
    TableReads reads(*function, args);
    return positioned(n, [&] {
        // A function defined by script code says whether it made its result.
        auto* script = origin ? dynamic_cast<UserFunction*>(function.get()) : nullptr;
        bool made = false, own = false;
        ConstantSP result = reads.kept(script ? script->callMade(heap(), args, &made, &own) : function->call(heap(), args));
        if (!result) return Expression::void_;
        if (origin) {
            if (std::find(given.begin(), given.end(), result.get()) != given.end()) {
                *origin = ResultOrigin::Argument;
            } else if (result->isArray() && result->getType() != DT_ANY &&
                       (made || makesResults(*function))) {
                // A typed vector, pair or matrix made for this call.
                *origin = ResultOrigin::Made;
            } else if (own) {
                *origin = ResultOrigin::Own;
            }
        }
        return result;
    });
}

void Evaluator::evalArguments(const Node& n, const FunctionDef& function, size_t from, std::vector<ConstantSP>& args) {
    for (size_t i = from; i < n.kids.size(); ++i) {
        if (n.kids[i]) {
            args.push_back(eval(*n.kids[i]));
        } else {
            // A left-out argument takes the parameter's default, else the nothing value.
            ParamSP param = function.getParam(static_cast<int>(i - 1));
            args.push_back(param && param->hasDefault() ? Expression::default_ : Expression::void_);
        }
    }
}

void Evaluator::ownBeforeChange(const std::string& name) {
    if (!frame_.borrowed.count(name)) return;
    auto it = frame_.locals.find(name);
    if (it == frame_.locals.end()) return;
    it->second = ownedCopy(it->second);
    frame_.borrowed.erase(name);
}

bool Evaluator::changeElement(const Node& n, FunctionDef& function, ConstantSP& result) {
    std::vector<const Node*> chain;  // the steps, outermost first
    const Node* root = n.kids[1].get();
    for (; root->kind == NodeKind::Index || root->kind == NodeKind::Member; root = root->kids[0].get())
        chain.push_back(root);
    if (root->kind != NodeKind::Var) return false;
    // A column a query reads, or a name that is neither a variable nor a
    // shared table: the usual evaluation.
    if (query_ && !(preferLocal_ && frame_.locals.count(root->name)) && query_->column(root->name)) return false;
    ConstantSP value = writeTarget(root->name);
    if (!value) return false;
    std::reverse(chain.begin(), chain.end());
    // As x[i] = v: a value the caller lent is copied before its first
    // change; as x.a = v: an attribute is changed in the object itself.
    if (chain[0]->kind == NodeKind::Index && frame_.borrowed.count(root->name)) {
        ownBeforeChange(root->name);
        value = variable(root->name);
    }
    std::vector<TargetStep> steps(chain.size());
    for (size_t i = 0; i < chain.size(); ++i) {
        if (chain[i]->kind == NodeKind::Index) steps[i].key = eval(*chain[i]->kids[1]);
        else steps[i].attribute = chain[i]->name;
        steps[i].of = chain[i]->kids[0].get();
    }
    std::vector<ConstantSP> args;
    args.reserve(n.kids.size() - 1);
    args.emplace_back();
    evalArguments(n, function, 2, args);
    result = positioned(n, [&] { return changeNested(heap(), value, steps, function, args); });
    if (!result) result = Expression::void_;
    return true;
}

ConstantSP Evaluator::evalMade(const Node& n, bool& made) {
    if (n.kind == NodeKind::Call) {
        ResultOrigin origin;
        ConstantSP v = call(n, &origin);
        made = origin == ResultOrigin::Made;
        return v;
    }
    made = freshResult(n);
    return eval(n);
}

// table(a, b as name, ...): columns named by their alias or variable name.
ConstantSP Evaluator::tableCall(const Node& n) {
    std::vector<std::string> names;
    std::vector<ConstantSP> values;
    for (size_t i = 1; i < n.kids.size(); ++i) {
        if (!n.kids[i]) fail(n, "table: a column is missing");
        const Node& arg = *n.kids[i];
        names.push_back(arg.kind == NodeKind::Alias || arg.kind == NodeKind::Var ? arg.name
                                                                                   : "col" + std::to_string(i));
        values.push_back(eval(arg));
    }
    return positioned(n, [&] { return lib::tableOf(names, values); });
}

// ---- function definitions -------------------------------------------------------------

ConstantSP UserFunction::call(Heap* heap, std::vector<ConstantSP>& args) { return callMade(heap, args, nullptr); }

ConstantSP UserFunction::callMade(Heap* heap, std::vector<ConstantSP>& args, bool* made, bool* own) {
    if (made) *made = false;
    if (own) *own = false;
    bool madeHere = false;
    if (own && !made) made = &madeHere;
    CallDepthGuard depth;
    checkInterrupt();
    prepareArguments(args);
    // The parameters hold the arguments themselves, lent for the call.
    LentArguments lent;
    for (const ConstantSP& arg : args) lent.lend(arg.get());
    Frame frame;
    frame.heap = heap;
    for (const auto& c : captured_) {
        frame.locals[c.first] = c.second;
        frame.borrowed.insert(c.first);
    }
    if (bindsSelf_) frame.locals[getName()] = ConstantSP(this);
    const std::vector<ParamSP>& params = getParams();
    for (size_t i = 0; i < params.size(); ++i) {
        frame.locals[params[i]->getName()] = i < args.size() ? args[i] : Expression::void_;
        frame.borrowed.insert(params[i]->getName());
    }
    Evaluator evaluator(frame, source_, depth.stackFloor());
    ConstantSP result;
    if (decl_->lambda) {
        result = made ? evaluator.evalMade(*decl_->body, *made) : evaluator.eval(*decl_->body);
    } else {
        if (made) evaluator.trackReturnedMade();
        evaluator.exec(*decl_->body);
        const bool returned = evaluator.flow() == Flow::Return;
        result = returned ? evaluator.returned() : Expression::void_;
        if (made) *made = returned && evaluator.returnedMade();
    }
    // The caller gets its own value, never an object the definition keeps (a
    // literal of the body, a default) or one an argument holds.
    if (result && result != Expression::void_ && !result->isTable() && !asFunction(result)) {
        bool shared = result->isScalar() && result->getType() != DT_CODE;
        for (const std::string& name : frame.borrowed) {
            auto it = frame.locals.find(name);
            shared = shared || (it != frame.locals.end() && it->second.get() == result.get());
        }
        if (shared) {
            result = ownedCopy(result);
            if (made) *made = true;
        }
        if (own) {
            // Made here, or held by one of the call's own locals, which end with it.
            *own = *made;
            for (auto it = frame.locals.begin(); !*own && it != frame.locals.end(); ++it)
                *own = it->second.get() == result.get() && !frame.borrowed.count(it->first);
        }
    }
    return result;
}

ConstantSP Evaluator::makeFunction(const Node& n) {
    std::vector<ParamSP> params;
    for (const ParamDecl& p : n.func->params) {
        ConstantSP def = p.defaultValue ? eval(*p.defaultValue) : ConstantSP();
        params.push_back(ParamSP(new Param(p.name, false, def)));
    }
    UserFunction* function = new UserFunction(n.func->name, std::move(params), n.func, source_);
    ConstantSP result(function);
    if (!frame_.locals.empty()) {
        for (const std::string& name : n.func->names) {
            auto it = frame_.locals.find(name);
            if (it == frame_.locals.end()) continue;
            function->capture(name, it->second);
            // The value is shared now: a later change in place here copies it first.
            frame_.borrowed.insert(name);
        }
    }
    return result;
}

}  // namespace script

ConstantSP Script::call(Heap* heap, FunctionDef& function, std::vector<ConstantSP>& args) {
    script::TableReads reads(function, args);
    return reads.kept(function.call(heap, args));
}

}  // namespace krv
