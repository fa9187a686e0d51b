/*
 * Gives stream engines their common steps: it checks arguments, copies needed script functions
 * into a heap of their own, evaluates metric code against a batch of rows and hands the results to
 * a table or a function. A MetricRunner is built with its codes; for a batch it binds the columns
 * as variables and evaluates the codes on top of them. Values gathered in a RowBuffer become a
 * table typed like the output, which deliver then appends or passes on. Bad input ends in a
 * RuntimeException, and the argument readers start its text with the name of the function the user
 * called.
 */
#include "stream/engine_support.h"

#include <algorithm>
#include <cstdint>

#include "krv/exceptions.h"
#include "krv/function_def.h"
#include "krv/script.h"
#include "krv/table_lock.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "script/script_eval.h"
#include "stream/reactive_state_internal.h"

namespace krv {
namespace stream {

bool isAbsent(const ConstantSP& value) { return value.isNull() || (value->isScalar() && value->getType() == DT_VOID); }

std::string engineNameArg(const ConstantSP& value, const std::string& fn) {
    if (isAbsent(value) || !value->isScalar() || value->getCategory() != LITERAL || value->getString().empty())
        throw RuntimeException(fn + ": the engine name must be a non-empty string.");
    return value->getString();
}

TableSP tableArg(const ConstantSP& value, const std::string& fn, const std::string& what) {
    if (isAbsent(value) || !value->isTable()) throw RuntimeException(fn + ": " + what + " must be a table.");
    return value.staticCast<Table>();
}

long long positiveArg(const ConstantSP& value, const std::string& fn, const std::string& what) {
    // isAbsent goes first because the tests after it dereference the pointer. The later isNull
    // refuses a typed null integer, which isAbsent lets through as its type is not VOID. 0 and -5
    // are refused; 1 is the smallest value accepted.
    if (isAbsent(value) || !value->isScalar() || value->getCategory() != INTEGRAL || value->isNull() ||
        value->getLong() <= 0)
        throw RuntimeException(fn + ": " + what + " must be a positive integer.");
    return value->getLong();
}

std::vector<std::string> columnsArg(const ConstantSP& value, const TableSP& table, const std::string& fn,
                                    const std::string& what) {
    if (isAbsent(value) || value->getCategory() != LITERAL || !(value->isScalar() || value->isVector()))
        throw RuntimeException(fn + ": " + what + " must be a column name or a vector of column names.");
    std::vector<std::string> names;
    // A single name counts as a list of one, so both forms share the loop. An empty vector gives n
    // = 0 and ends in the error after the loop.
    INDEX n = value->isScalar() ? 1 : value->size();
    for (INDEX i = 0; i < n; ++i) {
        std::string name = value->isScalar() ? value->getString() : value->getString(i);
        // Names stay in the order given, and a repeated name is kept twice.
        if (table->getColumnIndex(name) < 0)
            throw RuntimeException(fn + ": " + what + " " + name + " is not a column of the dummy table.");
        names.push_back(name);
    }
    if (names.empty()) throw RuntimeException(fn + ": " + what + " must name at least one column.");
    return names;
}

std::vector<ConstantSP> metricsArg(const ConstantSP& value, const std::string& fn) {
    std::vector<ConstantSP> metrics;
    if (!isAbsent(value) && value->getType() == DT_CODE && value->isScalar()) {
        metrics.push_back(value);
    } else if (!isAbsent(value) && value->isTuple()) {
        for (INDEX i = 0; i < value->size(); ++i) {
            ConstantSP m = value->get(i);
            // One bad element empties the list and ends the loop by moving i to the end, so the
            // whole tuple fails with the same error as a value of the wrong type: a tuple of code,
            // 5, code gives no metrics, not the first one.
            if (m.isNull() || m->getType() != DT_CODE) metrics.clear(), i = value->size();
            else metrics.push_back(m);
        }
    }
    if (metrics.empty()) throw RuntimeException(fn + ": metrics must be metacode or a tuple of metacode.");
    return metrics;
}

std::string metricsText(const std::vector<ConstantSP>& metrics) {
    std::string text;
    for (size_t i = 0; i < metrics.size(); ++i) {
        if (i) text += ", ";
        text += metrics[i]->getString();
    }
    return text;
}

std::string creatorOf(Heap* heap) {
    if (heap && heap->getSession()) return heap->getSession()->getUser();
    return "admin";
}

void registerEngine(AbstractStreamEngine* engine, const std::string& fn) {
    // The counted pointer takes hold of the engine before anything can throw. When the name is
    // taken, the error text is built while this reference still keeps the engine alive, and the
    // reference is dropped afterwards.
    StreamEngineSP held(engine);
    engine->initEngineStat();
    if (!StreamEngineManager::instance().insert(held))
        throw RuntimeException(fn + ": a stream engine named " + engine->getEngineName() + " already exists.");
}

void refuseNestedAppend(const GraphMutex& engineMutex, const AbstractStreamEngine& engine) {
    // Goes by the thread that holds the lock, so an append from another thread passes here and
    // waits for the lock as usual. Call it before the append takes the engine's lock, or the
    // append's own hold would look like a nested one.
    if (!engineMutex.heldByThisThread()) return;
    throw RuntimeException("Can't append to the stream engine " + engine.getEngineName() +
                           " while it processes a batch: a metric of the engine appended to the engine itself.");
}

TableSP messageTable(const ConstantSP& msg, const AbstractStreamEngine& engine) {
    // Compares the number of columns and not their names or types.
    if (isAbsent(msg) || !msg->isTable() || msg.staticCast<Table>()->columns() != engine.columns())
        throw RuntimeException("The message to stream engine " + engine.getEngineName() + " must be a table of " +
                               std::to_string(engine.columns()) + " columns.");
    return msg.staticCast<Table>();
}

MetricRunner::MetricRunner(std::vector<ConstantSP> metrics) : metrics_(std::move(metrics)), session_(new Session()) {}

namespace {

// The names a syntax tree refers to (its function literals' included), and
// the callee names of its calls outside function literals (whose callees
// may be their own parameters).
void namesOf(const script::Node* root, std::vector<std::string>& names, std::vector<std::string>& callees) {
    // An explicit stack in place of recursion, so a deeply nested expression does not use up the
    // call stack.
    std::vector<const script::Node*> pending{root};
    while (!pending.empty()) {
        const script::Node* n = pending.back();
        pending.pop_back();
        if (!n) continue;
        if (n->kind == script::NodeKind::Function) {
            // The parsed function already lists the names it refers to, so its body is not walked
            // and its calls stay out of callees.
            if (n->func) names.insert(names.end(), n->func->names.begin(), n->func->names.end());
            continue;
        }
        if (n->kind == script::NodeKind::Var) names.push_back(n->name);
        // The callee's Var node is also pushed with the other children, so f(x) puts f and x in
        // names and f in callees. takeFunctions relies on this: it copies by names first and
        // checks callees afterwards.
        if (n->kind == script::NodeKind::Call && !n->kids.empty() && n->kids[0] &&
            n->kids[0]->kind == script::NodeKind::Var)
            callees.push_back(n->kids[0]->name);
        for (const script::NodePtr& k : n->kids) pending.push_back(k.get());
    }
}

// The callee names of a script function's body that name no parameter,
// captured value or local of it: the functions it calls by name. Function
// literals and definitions inside it (whose callees may be their own
// parameters) and queries are not looked into.
void bodyCallees(const script::UserFunction& function, std::vector<std::string>& callees) {
    const script::FunctionDecl* decl = function.decl().get();
    if (!decl || !decl->body) return;
    std::vector<std::string> bound;
    for (const script::ParamDecl& p : decl->params) bound.push_back(p.name);
    for (const auto& captured : function.captured()) bound.push_back(captured.first);
    // With its own name bound, a function that calls itself is not reported as calling something
    // undefined.
    if (!decl->name.empty()) bound.push_back(decl->name);
    // Calls are collected first and compared with the bound names after the walk: the stack does
    // not visit nodes in source order, so a call may come up before the assignment that makes its
    // name a local.
    std::vector<std::string> called;
    std::vector<const script::Node*> pending{decl->body.get()};
    while (!pending.empty()) {
        const script::Node* n = pending.back();
        pending.pop_back();
        if (!n) continue;
        switch (n->kind) {
            // Inside this switch, continue moves on to the next pending node and skips the
            // children, while break goes on to push them.
            case script::NodeKind::Function: continue;
            case script::NodeKind::Def:
                bound.push_back(n->name);
                if (n->func) bound.push_back(n->func->name);
                continue;
            case script::NodeKind::Assign:
            case script::NodeKind::AssignIndex:
            case script::NodeKind::AssignMember:
            case script::NodeKind::AssignPath:
            // The right-hand side of an assignment and the body of a loop may hold calls, so their
            // children are still walked.
            case script::NodeKind::For: bound.push_back(n->name); break;
            case script::NodeKind::Call:
                if (!n->kids.empty() && n->kids[0] && n->kids[0]->kind == script::NodeKind::Var)
                    called.push_back(n->kids[0]->name);
                break;
            default: break;
        }
        for (const script::NodePtr& k : n->kids) pending.push_back(k.get());
    }
    for (const std::string& name : called)
        if (std::find(bound.begin(), bound.end(), name) == bound.end()) callees.push_back(name);
}

}  // namespace

void takeFunctions(Heap* own, Heap* maker, const std::vector<ConstantSP>& codes, const std::string& fn,
                   bool checkCodeCallees) {
    std::vector<std::string> names, callees;
    for (const ConstantSP& code : codes)
        if (script::NodePtr node = reactive::codeNode(code)) namesOf(node.get(), names, callees);
    // Drops the callees of the codes themselves. Those found in the bodies of copied functions are
    // added in the loop below and are checked in either case.
    if (!checkCodeCallees) callees.clear();
    // The maker's functions these names reach, through the bodies of the
    // script functions among them.
    Session* session = maker ? maker->getSession() : nullptr;
    // The list grows while it is walked, so the size is read again on each pass. Functions that
    // call each other do not loop for ever: if f calls g and g calls f, the second f is already in
    // `own` and is skipped.
    for (size_t i = 0; i < names.size() && session; ++i) {
        // A copy and not a reference, because the insert below may move the vector's strings.
        const std::string name = names[i];
        if (own->contains(name)) continue;
        ConstantSP value = session->getHeap()->getVariable(name);
        // Plain variables of the maker's session are passed over; what is copied is functions.
        if (value.isNull() || !dynamic_cast<FunctionDef*>(value.get())) continue;
        own->setVariable(name, value);
        if (auto* user = dynamic_cast<script::UserFunction*>(value.get())) {
            if (user->decl()) names.insert(names.end(), user->decl()->names.begin(), user->decl()->names.end());
            bodyCallees(*user, callees);
        }
    }
    // A call of a function defined nowhere, by a code or by a function it
    // reaches, would fail on every message: refused now.
    for (const std::string& name : callees) {
        // Looked up after the copying, so a function just taken counts as defined.
        if (!Util::getFuncDefFromHeap(own, name))
            throw RuntimeException(fn + ": the function " + name + " is not defined.");
    }
}

MetricRunner::MetricRunner(std::vector<ConstantSP> metrics, Heap* maker, const std::string& fn,
                           const std::vector<ConstantSP>& others)
    : MetricRunner(std::move(metrics)) {
    // The parameter was moved into the delegated constructor and is spent, so the codes are read
    // back from the member. `others` serve to find functions and do not become metrics.
    std::vector<ConstantSP> codes = metrics_;
    codes.insert(codes.end(), others.begin(), others.end());
    takeFunctions(session_->getHeap(), maker, codes, fn);
}

void MetricRunner::bind(const TableSP& rows) {
    Heap* heap = session_->getHeap();
    // Nothing is removed from the heap: a name bound by an earlier table stays visible to the
    // codes if this table lacks it.
    for (INDEX c = 0; c < rows->columns(); ++c) heap->setVariable(rows->getColumnName(c), rows->getColumn(c));
}

ConstantSP MetricRunner::evaluate(const ConstantSP& code, const TableSP& rows) {
    bind(rows);
    return Script::evaluate(session_->getHeap(), code);
}

std::vector<ConstantSP> MetricRunner::aggregate(const TableSP& rows, const std::string& engineName) {
    bind(rows);
    std::vector<ConstantSP> values;
    values.reserve(metrics_.size());
    for (const ConstantSP& m : metrics_) {
        ConstantSP v = Script::evaluate(session_->getHeap(), m);
        // A vector of one element is unwrapped, so a metric giving [3.5] counts as 3.5; two
        // elements are refused below.
        if (!v.isNull() && !v->isScalar() && v->isVector() && v->size() == 1) v = v->get(0);
        if (v.isNull() || !v->isScalar())
            throw RuntimeException("Stream engine " + engineName + ": the metric " + m->getString() +
                                   " must give one value.");
        values.push_back(v);
    }
    return values;
}

std::string groupKey(const std::vector<ConstantSP>& keyColumns, INDEX row) {
    // One column needs no length, so its text is the key. Keys may therefore be compared only when
    // they come from the same list of columns.
    if (keyColumns.size() == 1) return keyColumns[0]->getString(row);
    // Each part after its length: texts holding any byte stay apart
    // ("a|b" + "c" is not "a" + "b|c" whatever the separator).
    std::string key;
    for (const ConstantSP& col : keyColumns) {
        const std::string part = col->getString(row);
        // "ab" and "c" give 4 + 2 + 4 + 1 = 11 bytes. "a" and "bc" give 11 as well, but the first
        // length differs, so the keys do too.
        const auto length = static_cast<uint32_t>(part.size());
        key.append(reinterpret_cast<const char*>(&length), sizeof length);
        key += part;
    }
    return key;
}

TableSP emptyLike(const TableSP& table) {
    std::vector<std::string> names;
    std::vector<ConstantSP> columns;
    for (INDEX c = 0; c < table->columns(); ++c) {
        names.push_back(table->getColumnName(c));
        columns.push_back(Util::createVector(table->getColumnType(c), 0, 16, true, table->getColumnExtraParam(c)));
    }
    return Util::createTable(names, columns);
}

TableSP takeRows(const TableSP& table, const std::vector<INDEX>& positions) {
    VectorSP index = Util::createVector(DT_INT, static_cast<INDEX>(positions.size()));
    // Order and repeats are kept: positions 4, 0, 4 give three rows, the fifth, the first and the
    // fifth again.
    for (size_t i = 0; i < positions.size(); ++i) index->setInt(static_cast<INDEX>(i), positions[i]);
    std::vector<std::string> names;
    std::vector<ConstantSP> columns;
    for (INDEX c = 0; c < table->columns(); ++c) {
        names.push_back(table->getColumnName(c));
        columns.push_back(table->getColumn(c)->get(ConstantSP(index)));
    }
    return Util::createTable(names, columns);
}

TableSP RowBuffer::toTable(const TableSP& output) const {
    INDEX n = static_cast<INDEX>(rows_.size());
    std::vector<std::string> names;
    std::vector<ConstantSP> columns;
    for (INDEX c = 0; c < output->columns(); ++c) {
        names.push_back(output->getColumnName(c));
        VectorSP col = Util::createVector(output->getColumnType(c), n, n, true, output->getColumnExtraParam(c));
        for (INDEX r = 0; r < n; ++r) {
            // A row must hold a value for each output column, in the order of the columns.
            const ConstantSP& v = rows_[r][c];
            // An empty pointer and a null value both become a null of the column's type. Other
            // values go through set, which returns false when the column can't take them.
            if (v.isNull() || v->isNull()) col->setNull(r);
            else if (!col->set(r, v))
                throw RuntimeException("The value " + v->getString() + " cannot be written to column " + names.back() +
                                       ".");
        }
        columns.push_back(col);
    }
    return Util::createTable(names, columns);
}

void deliver(Heap* heap, const ConstantSP& target, const TableSP& rows) {
    if (target->isTable()) {
        TableSP out = target.staticCast<Table>();
        std::vector<ConstantSP> values{ConstantSP(rows)};
        INDEX inserted = 0;
        std::string err;
        bool ok;
        if (TableLock* lock = out->getLock()) {
            LockGuard<TableLock> guard(lock);
            // The outcome is kept in ok and err, so the error is thrown after the guard has let
            // the table's lock go.
            ok = out->append(values, inserted, err);
        } else {
            ok = out->append(values, inserted, err);
        }
        if (!ok) throw RuntimeException(err);
        return;
    }
    FunctionDef* fn = dynamic_cast<FunctionDef*>(target.get());
    if (!fn) throw RuntimeException("A stream engine handler must be a table or a function.");
    std::vector<ConstantSP> args{ConstantSP(rows)};
    // The function gets the rows as its one argument, and what it returns is dropped.
    fn->call(heap, args);
}

long long tableBytes(const TableSP& table) {
    if (table.isNull()) return 0;
    long long bytes = 0;
    for (INDEX c = 0; c < table->columns(); ++c) {
        int unit = table->getColumn(c)->getUnitLength();
        // A column without a positive unit length is counted at 8 bytes a row: 1000 rows of a
        // 4-byte column and such a column give 4000 + 8000 = 12000. The cast comes before the
        // multiplication so that the product is formed in 64 bits.
        bytes += static_cast<long long>(table->rows()) * (unit > 0 ? unit : 8);
    }
    return bytes;
}

}  // namespace stream
}  // namespace krv
