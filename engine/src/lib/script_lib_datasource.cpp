// Data sources over queries: sqlDS (one per partition of a stored table),
// repartitionDS (one per value or range of a column), replayDS (one per
// date, in time order), and the changes to data sources: transDS!,
// cacheDS!, cacheDSNow, clearDSCache!, clearDSCacheNow. Also the data-source
// value itself and the running of tasks on the worker pool.
#include "lib/script_lib_datasource.h"

#include <exception>
#include <utility>

#include "core/hash_mix.h"
#include "krv/builtin_registry.h"
#include "krv/exceptions.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/script_lib_higher_order.h"
#include "runtime/builtin_table.h"
#include "runtime/random_source.h"
#include "runtime/worker_pool.h"
#include "script/script_ast.h"
#include "storage/catalog_store.h"

namespace krv {
namespace lib {

// ---- the value ----------------------------------------------------------------------

DataSource::DataSource(std::string text, Work work)
    : DataSource(std::move(text), std::move(work), std::make_shared<State>()) {}

DataSource::DataSource(std::string text, Work work, std::shared_ptr<State> state)
    : Scalar(DT_DATASOURCE), text_(std::move(text)), work_(std::move(work)), state_(std::move(state)) {}

uint64_t DataSource::hash() const { return mix64(reinterpret_cast<uintptr_t>(state_.get())); }

ConstantSP DataSource::getValue() const { return new DataSource(text_, work_, state_); }

ConstantSP DataSource::run(Heap* heap) const {
    std::vector<FunctionDefSP> transforms;
    {
        std::lock_guard<std::mutex> guard(state_->mutex);
        if (state_->rows) return state_->rows;
        transforms = state_->transforms;
    }
    ConstantSP rows = work_(heap);
    for (const FunctionDefSP& f : transforms) {
        std::vector<ConstantSP> one{rows};
        rows = f->call(heap, one);
        // A source over several tables (multiTableRepartitionDS) gives a
        // tuple of them, which its transformations may keep.
        if (!rows || !(rows->isTable() || isTupleOfTables(rows)))
            throw RuntimeException("The transformation " + f->getName() + " of a data source must return a table.");
    }
    std::lock_guard<std::mutex> guard(state_->mutex);
    if (state_->caching && !state_->rows) state_->rows = rows;
    return rows;
}

void DataSource::addTransform(const FunctionDefSP& function) {
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->transforms.push_back(function);
    state_->rows = nullptr;  // rows kept before the change are not its rows
}

void DataSource::cacheOn() {
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->caching = true;
}

INDEX DataSource::cacheNow(Heap* heap) {
    cacheOn();
    ConstantSP rows = run(heap);
    if (rows->isTable()) return rows->rows();
    INDEX n = 0;
    for (INDEX i = 0; i < rows->size(); ++i) n += rows->get(i)->rows();
    return n;
}

bool isTupleOfTables(const ConstantSP& value) {
    if (!value || !value->isVector() || value->getType() != DT_ANY || value->size() == 0) return false;
    for (INDEX i = 0; i < value->size(); ++i)
        if (!value->get(i)->isTable()) return false;
    return true;
}

void DataSource::clearCache() {
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->caching = false;
    state_->rows = nullptr;
}

bool DataSource::cached() const {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->rows != nullptr;
}

DataSource* asDataSource(const ConstantSP& value) {
    if (!value || !value->isScalar() || value->getType() != DT_DATASOURCE) return nullptr;
    return dynamic_cast<DataSource*>(value.get());
}

std::vector<DataSource*> dataSourcesArgument(const ConstantSP& value, const char* function) {
    std::vector<DataSource*> out;
    if (DataSource* one = asDataSource(value)) {
        out.push_back(one);
        return out;
    }
    if (value && value->isVector() && value->getType() == DT_ANY) {
        for (INDEX i = 0; i < value->size(); ++i) {
            ConstantSP element = value->get(i);
            DataSource* ds = asDataSource(element);
            if (!ds) break;
            out.push_back(ds);
        }
        if (static_cast<INDEX>(out.size()) == value->size()) return out;
    }
    throw RuntimeException(std::string(function) + ": the first argument must be a data source or a tuple of data sources.");
}

ConstantSP runSource(Heap* heap, const ConstantSP& value) {
    if (DataSource* ds = asDataSource(value)) return ds->run(heap);
    return value;
}

// ---- tasks on the worker pool ---------------------------------------------------------

bool runsOnWorkers(const FunctionDefSP& function) {
    switch (function->getFunctionDefType()) {
        case SYSTEM_FUNC:
        case SYSTEM_PROC:
        case USER_DEFINED_FUNC:
        case PLUGIN_SYSTEM_FUNC:
        case PLUGIN_SYSTEM_PROC: return true;
        default: return false;
    }
}

void forTasks(INDEX n, bool parallel, const std::function<void(INDEX)>& body) {
    if (!parallel || n < 2 || pool::workerCount() < 2) {
        for (INDEX i = 0; i < n; ++i) body(i);
        return;
    }
    pool::parallelFor(n, [&](INDEX i) {
        RandomSource::ThreadOwn own;
        body(i);
    });
}

namespace {

using script::Node;
using script::NodeKind;
using script::NodePtr;

// ---- query nodes ----------------------------------------------------------------------

NodePtr makeNode(NodeKind kind) { return std::make_shared<Node>(kind, script::Token()); }

NodePtr literal(const ConstantSP& value) {
    NodePtr n = makeNode(NodeKind::Literal);
    n->value = value;
    return n;
}

NodePtr column(const std::string& name) {
    NodePtr n = makeNode(NodeKind::Var);
    n->name = name;
    return n;
}

NodePtr binary(script::Op op, NodePtr a, NodePtr b) {
    NodePtr n = makeNode(NodeKind::Binary);
    n->op = op;
    n->kids = {std::move(a), std::move(b)};
    return n;
}

// A query given as code (`<select ...>`, `sql(...)`).
struct Query {
    NodePtr node;
    std::shared_ptr<const std::string> source;
    std::string text;
};

Query queryArgument(const ConstantSP& value, const char* function) {
    auto* code = value && value->getType() == DT_CODE ? dynamic_cast<script::CodeValue*>(value.get()) : nullptr;
    NodePtr node = code ? code->node() : nullptr;
    while (node && node->kind == NodeKind::MetaCode && !node->kids.empty()) node = node->kids[0];
    if (!node || node->kind != NodeKind::Query || !node->query)
        throw RuntimeException(std::string(function) + ": the first argument must be a query given as code, e.g. <select * from t>.");
    return Query{node, code->source(), code->getString()};
}

// The query with its rows read from `from` and, when given, the condition
// added to its where clause.
NodePtr rewritten(const Query& q, const NodePtr& from, const NodePtr& condition) {
    auto decl = std::make_shared<script::QueryDecl>(*q.node->query);
    if (from) decl->from = from;
    if (condition) {
        if (decl->where) {
            NodePtr both = makeNode(NodeKind::And);
            both->kids = {decl->where, condition};
            decl->where = both;
        } else {
            decl->where = condition;
        }
    }
    NodePtr n = std::make_shared<Node>(*q.node);
    n->query = decl;
    return n;
}

ConstantSP sourceOf(const Query& q, const NodePtr& node, const std::string& text) {
    std::shared_ptr<const std::string> source = q.source;
    return new DataSource(text, [node, source](Heap* heap) {
        ConstantSP rows = script::evaluateNode(heap, node, source);
        if (!rows || !rows->isTable()) throw RuntimeException("The query of a data source must give a table.");
        return rows;
    });
}

ConstantSP tupleOfSources(const std::vector<ConstantSP>& sources) { return higher_order::tupleOf(sources); }

ConstantSP fromTable(Heap* heap, const Query& q, const char* function) {
    ConstantSP table = script::evaluateNode(heap, q.node->query->from, q.source);
    if (!table || !table->isTable())
        throw RuntimeException(std::string(function) + ": the query must read from a table.");
    return table;
}

std::string columnArgument(const std::vector<ConstantSP>& args, size_t i, const char* function, const char* what,
                           const ConstantSP& table) {
    if (i >= args.size() || !args[i] || !args[i]->isScalar() || args[i]->getCategory() != LITERAL)
        throw RuntimeException(std::string(function) + ": the " + what + " must be a column name.");
    std::string name = args[i]->getString();
    if (static_cast<const Table*>(table.get())->getColumnIndex(name) < 0)
        throw RuntimeException(std::string(function) + ": the table has no column " + name + ".");
    return name;
}

bool omitted(const std::vector<ConstantSP>& args, size_t i) {
    return i >= args.size() || !args[i] || args[i]->isNothing() || (args[i]->isScalar() && args[i]->isNull());
}

// ---- sqlDS ----------------------------------------------------------------------------

// The rows of one partition of a stored table as they are when evaluated.
class PartitionRows : public CodeObject {
public:
    PartitionRows(catalog::DfsTableSP table, int partition) : table_(std::move(table)), partition_(partition) {}
    std::string getString() const override {
        return table_->getName() + "[partition " + std::to_string(partition_) + "]";
    }
    ConstantSP getValue() const override { return new PartitionRows(table_, partition_); }
    ConstantSP evaluate(Heap*) const override { return table_->partitionRows(partition_); }

private:
    catalog::DfsTableSP table_;
    int partition_;
};

// sqlDS(query[, forcePartition]): the query as data sources: one per
// partition of a stored table that holds rows (each the query over that
// partition's rows, read when it runs), else one over the whole table.
ConstantSP sqlDSBody(Heap* heap, std::vector<ConstantSP>& args) {
    Query q = queryArgument(args[0], "sqlDS");
    if (!omitted(args, 1) && (!args[1]->isScalar() || args[1]->getCategory() != LOGICAL))
        throw RuntimeException("sqlDS: forcePartition must be a boolean.");
    ConstantSP table = fromTable(heap, q, "sqlDS");
    std::vector<ConstantSP> sources;
    auto* stored = dynamic_cast<catalog::DfsTable*>(table.get());
    if (!stored || stored->partitionIds().empty()) {  // a stored table without rows: one source over it
        sources.push_back(sourceOf(q, rewritten(q, literal(table), nullptr), q.text));
        return tupleOfSources(sources);
    }
    catalog::DfsTableSP keep(stored);
    for (int partition : stored->partitionIds()) {
        NodePtr from = makeNode(NodeKind::Embedded);
        from->value = new PartitionRows(keep, partition);
        sources.push_back(sourceOf(q, rewritten(q, from, nullptr),
                                   q.text + " [partition " + std::to_string(partition) + "]"));
    }
    return tupleOfSources(sources);
}

// The conditions that split rows by a column for repartitionDS: one per
// value of a VALUE scheme, or per range [b_i, b_i+1) of a RANGE scheme, in
// scheme order, each with its text.
std::vector<std::pair<NodePtr, std::string>> splitConditions(const std::vector<ConstantSP>& args,
                                                             const std::string& name, const char* fn) {
    const std::string f(fn);
    const ConstantSP& type = args[2];
    std::string typeName;
    if (type && type->isScalar() && type->getCategory() == LITERAL) typeName = type->getString();
    else if (type && type->isScalar() && type->getCategory() == INTEGRAL && !type->isNull())
        typeName = type->getLong() == 1 ? "VALUE" : type->getLong() == 2 ? "RANGE" : "";
    if (typeName != "VALUE" && typeName != "RANGE")
        throw RuntimeException(f + ": the partition type must be VALUE or RANGE.");
    const ConstantSP& scheme = args[3];
    if (!scheme || !scheme->isVector() || scheme->getType() == DT_ANY || scheme->size() == 0)
        throw RuntimeException(f + ": the partition scheme must be a non-empty vector.");
    if (!omitted(args, 4) && (!args[4]->isScalar() || args[4]->getCategory() != LOGICAL))
        throw RuntimeException(f + ": local must be a boolean.");
    std::vector<std::pair<NodePtr, std::string>> out;
    if (typeName == "VALUE") {
        for (INDEX i = 0; i < scheme->size(); ++i) {
            ConstantSP v = scheme->get(i);
            out.emplace_back(binary(script::Op::Eq, column(name), literal(v)), " [" + name + " = " + v->getString() + "]");
        }
        return out;
    }
    if (scheme->size() < 2) throw RuntimeException(f + ": a RANGE scheme needs at least two boundaries.");
    for (INDEX i = 0; i < scheme->size(); ++i) {
        if (scheme->isNull(i)) throw RuntimeException(f + ": the partition scheme has a null value.");
        if (i > 0 && catalog::compareCells(scheme, i - 1, scheme, i) >= 0)
            throw RuntimeException(f + ": the RANGE boundaries must increase.");
    }
    for (INDEX i = 0; i + 1 < scheme->size(); ++i) {
        ConstantSP lo = scheme->get(i), hi = scheme->get(i + 1);
        NodePtr both = makeNode(NodeKind::And);
        both->kids = {binary(script::Op::Ge, column(name), literal(lo)), binary(script::Op::Lt, column(name), literal(hi))};
        out.emplace_back(both, " [" + lo->getString() + " <= " + name + " < " + hi->getString() + "]");
    }
    return out;
}

// repartitionDS(query, column, partitionType, partitionScheme[, local]): the
// query as data sources, one per value of a VALUE scheme (rows whose column
// holds it) or per range [b_i, b_i+1) of a RANGE scheme, in scheme order.
ConstantSP repartitionDSBody(Heap* heap, std::vector<ConstantSP>& args) {
    Query q = queryArgument(args[0], "repartitionDS");
    ConstantSP table = fromTable(heap, q, "repartitionDS");
    std::string name = columnArgument(args, 1, "repartitionDS", "partition column", table);
    std::vector<ConstantSP> sources;
    NodePtr from = literal(table);
    for (const auto& split : splitConditions(args, name, "repartitionDS"))
        sources.push_back(sourceOf(q, rewritten(q, from, split.first), q.text + split.second));
    return tupleOfSources(sources);
}

// multiTableRepartitionDS(queries, column, partitionType, partitionScheme
// [, local]): repartitionDS over several queries at once: one data source
// per value or range of the column, whose rows are a tuple of tables, each
// query's rows of that value or range (in the order of the queries), so a
// map function sees the matching parts of every table together.
ConstantSP multiTableRepartitionDSBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = "multiTableRepartitionDS";
    std::vector<ConstantSP> given;
    if (args[0] && args[0]->isVector() && args[0]->getType() == DT_ANY) {
        for (INDEX i = 0; i < args[0]->size(); ++i) given.push_back(args[0]->get(i));
    } else {
        given.push_back(args[0]);
    }
    if (given.empty()) throw RuntimeException("multiTableRepartitionDS: the queries must not be empty.");
    std::vector<Query> queries;
    std::vector<NodePtr> froms;
    std::string name;
    for (const ConstantSP& g : given) {
        queries.push_back(queryArgument(g, fn));
        ConstantSP table = fromTable(heap, queries.back(), fn);
        name = columnArgument(args, 1, fn, "partition column", table);
        froms.push_back(literal(table));
    }
    std::vector<ConstantSP> sources;
    for (const auto& split : splitConditions(args, name, fn)) {
        std::vector<NodePtr> nodes;
        std::vector<std::shared_ptr<const std::string>> texts;
        std::string label;
        for (size_t k = 0; k < queries.size(); ++k) {
            nodes.push_back(rewritten(queries[k], froms[k], split.first));
            texts.push_back(queries[k].source);
            label += (k > 0 ? ", " : "") + queries[k].text;
        }
        sources.push_back(new DataSource("(" + label + ")" + split.second, [nodes, texts](Heap* h) {
            std::vector<ConstantSP> tables;
            for (size_t k = 0; k < nodes.size(); ++k) {
                ConstantSP rows = script::evaluateNode(h, nodes[k], texts[k]);
                if (!rows || !rows->isTable()) throw RuntimeException("The query of a data source must give a table.");
                tables.push_back(rows);
            }
            return higher_order::tupleOf(tables);
        }));
    }
    return tupleOfSources(sources);
}

// replayDS(query, [dateColumn], [timeColumn], [timeRepartitionSchema]): the
// query as data sources in time order for replay: one per distinct date of
// dateColumn (ascending), each split further at the boundaries of
// timeRepartitionSchema on timeColumn. Without dateColumn, the query's first
// temporal column.
ConstantSP replayDSBody(Heap* heap, std::vector<ConstantSP>& args) {
    Query q = queryArgument(args[0], "replayDS");
    ConstantSP table = fromTable(heap, q, "replayDS");
    const Table* t = static_cast<const Table*>(table.get());
    std::string date;
    if (omitted(args, 1)) {
        for (INDEX c = 0; c < t->columns() && date.empty(); ++c)
            if (Util::getCategory(t->getColumnType(c)) == TEMPORAL) date = t->getColumnName(c);
        if (date.empty()) throw RuntimeException("replayDS: the table has no temporal column to order the replay by.");
    } else {
        date = columnArgument(args, 1, "replayDS", "date column", table);
    }
    if (Util::getCategory(t->getColumnType(t->getColumnIndex(date))) != TEMPORAL)
        throw RuntimeException("replayDS: the date column " + date + " must be temporal.");
    std::string time = omitted(args, 2) ? date : columnArgument(args, 2, "replayDS", "time column", table);
    ConstantSP bounds;
    if (!omitted(args, 3)) {
        bounds = args[3];
        if (!bounds->isVector() || bounds->getCategory() != TEMPORAL || bounds->size() == 0)
            throw RuntimeException("replayDS: the time repartition scheme must be a non-empty temporal vector.");
        for (INDEX i = 0; i < bounds->size(); ++i) {
            if (bounds->isNull(i)) throw RuntimeException("replayDS: the time repartition scheme has a null value.");
            if (i > 0 && bounds->getLong(i - 1) >= bounds->getLong(i))
                throw RuntimeException("replayDS: the time repartition scheme must increase.");
        }
    }
    // The dates the query's rows hold, ascending.
    auto distinctDecl = std::make_shared<script::QueryDecl>(*q.node->query);
    distinctDecl->exec = true;
    distinctDecl->selectAll = false;
    NodePtr call = makeNode(NodeKind::Call);
    call->kids = {column("distinct"), column(date)};
    distinctDecl->columns = {call};
    distinctDecl->aliases = {std::string()};
    distinctDecl->groupBy.clear();
    distinctDecl->groupAliases.clear();
    distinctDecl->having = nullptr;
    distinctDecl->contextBy = false;
    distinctDecl->orderBy.clear();
    distinctDecl->ascending.clear();
    distinctDecl->limit = nullptr;
    distinctDecl->groupSort.clear();
    NodePtr distinctNode = std::make_shared<Node>(*q.node);
    distinctNode->query = distinctDecl;
    distinctDecl->from = literal(table);
    ConstantSP dates = script::evaluateNode(heap, distinctNode, q.source);
    if (dates->isScalar()) {
        VectorSP one = Util::createVector(dates->getType(), 0, 1);
        one->append(dates);
        dates = one;
    }
    std::vector<ConstantSP> sortArgs{dates};
    dates = BuiltinRegistry::find("sort")->call(heap, sortArgs);
    std::vector<ConstantSP> sources;
    NodePtr from = literal(table);
    for (INDEX i = 0; i < dates->size(); ++i) {
        if (dates->isNull(i)) continue;
        ConstantSP d = dates->get(i);
        NodePtr onDate = binary(script::Op::Eq, column(date), literal(d));
        if (!bounds) {
            sources.push_back(sourceOf(q, rewritten(q, from, onDate), q.text + " [" + date + " = " + d->getString() + "]"));
            continue;
        }
        // Before the first boundary, between each two, from the last on.
        for (INDEX k = 0; k <= bounds->size(); ++k) {
            NodePtr condition = onDate;
            auto add = [&](NodePtr c) {
                NodePtr both = makeNode(NodeKind::And);
                both->kids = {condition, std::move(c)};
                condition = both;
            };
            if (k > 0) add(binary(script::Op::Ge, column(time), literal(bounds->get(k - 1))));
            if (k < bounds->size()) add(binary(script::Op::Lt, column(time), literal(bounds->get(k))));
            sources.push_back(sourceOf(q, rewritten(q, from, condition),
                                       q.text + " [" + date + " = " + d->getString() + ", part " + std::to_string(k) + "]"));
        }
    }
    return tupleOfSources(sources);
}

// ---- changes to data sources ----------------------------------------------------------

// transDS!(ds, func): every run of the data sources passes its rows through func after the work.
ConstantSP transDSBody(Heap*, std::vector<ConstantSP>& args) {
    std::vector<DataSource*> sources = dataSourcesArgument(args[0], "transDS!");
    FunctionDefSP f = higher_order::functionArgument(args[1], "transDS!", "second");
    for (DataSource* ds : sources) ds->addTransform(f);
    return args[0];
}

ConstantSP cacheDSBody(Heap*, std::vector<ConstantSP>& args) {
    for (DataSource* ds : dataSourcesArgument(args[0], "cacheDS!")) ds->cacheOn();
    return args[0];
}

// cacheDSNow(ds): runs the data sources now and keeps their rows; the number of rows kept.
ConstantSP cacheDSNowBody(Heap* heap, std::vector<ConstantSP>& args) {
    std::vector<DataSource*> sources = dataSourcesArgument(args[0], "cacheDSNow");
    std::vector<INDEX> counts(sources.size());
    forTasks(static_cast<INDEX>(sources.size()), true, [&](INDEX i) { counts[i] = sources[i]->cacheNow(heap); });
    long long total = 0;
    for (INDEX c : counts) total += c;
    return new Long(total);
}

ConstantSP clearDSCacheBody(Heap*, std::vector<ConstantSP>& args) {
    for (DataSource* ds : dataSourcesArgument(args[0], "clearDSCache!")) ds->clearCache();
    return args[0];
}

ConstantSP clearDSCacheNowBody(Heap*, std::vector<ConstantSP>& args) {
    for (DataSource* ds : dataSourcesArgument(args[0], "clearDSCacheNow")) ds->clearCache();
    return new Void();
}

const bool registeredDatasource = [] {
    const BuiltinEntry entries[] = {
        {"sqlDS", &sqlDSBody, 1, 2},                  // as dask `read_sql_table` partitions: one query per partition
        {"repartitionDS", &repartitionDSBody, 4, 5},  // one query per value or range of a column
        {"multiTableRepartitionDS", &multiTableRepartitionDSBody, 4, 5},  // repartitionDS of several queries together
        {"replayDS", &replayDSBody, 1, 4},            // one query per date (and time range), in time order
        {"transDS!", &transDSBody, 2, 2},             // as dask `map_partitions(func)`, kept on the sources
        {"cacheDS!", &cacheDSBody, 1, 1},             // as dask `persist()` at the next run
        {"cacheDSNow", &cacheDSNowBody, 1, 1},        // as dask `persist()` now
        {"clearDSCache!", &clearDSCacheBody, 1, 1},   // drops the kept rows; caching off
        {"clearDSCacheNow", &clearDSCacheNowBody, 1, 1},  // drops the kept rows now; caching off
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
