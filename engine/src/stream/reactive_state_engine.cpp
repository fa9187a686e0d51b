// The reactive state engine: appends, key ids and creation.
#include "krv/stream/reactive_state_engine.h"

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "krv/exceptions.h"
#include "krv/expression.h"
#include "krv/memory_budget.h"
#include "krv/session.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/decimal_folds.h"
#include "lib/script_lib_higher_order.h"
#include "lib/touched_keys.h"
#include "script/script_eval.h"
#include "stream/engine_support.h"
#include "stream/reactive_state_internal.h"
#include "value/finite_values.h"

namespace krv {

const char* const ReactiveStateEngine::TYPE_NAME = "ReactiveStreamEngine";

namespace {
// A refused batch's keys that held this much give the freed pages back.
constexpr size_t RELEASE_TRIM_BYTES = size_t(64) << 20;
}  // namespace


// ---- engine ------------------------------------------------------------------------------

// Hidden like the evaluator types it holds.
struct __attribute__((visibility("hidden"))) ReactiveStateEngine::Impl {
    reactive::Program program;
    reactive::KeyIndex keys;
    std::vector<std::string> keyColumns;
    std::vector<std::string> inputNames;
    TableSP output;
    std::vector<int> ids;
    long long received = 0;
    reactive::KeyIndex::Mark keysBefore;  // the ids before the append under way
    // The last batch computed, for its take-back when its outputs are
    // refused (see stream::LastBatch): the rows counted before it and the
    // steps it reached (`applied`); the keys it brought come after
    // `keysBefore`.
    stream::LastBatch last;
    long long receivedBefore = 0;
    // The engine's own session: the heap its metrics (script and Python
    // functions among them) are called on, holding the script functions
    // they reach as they were when the engine was made.
    std::unique_ptr<Session> session{new Session()};
    // Set when the engine is dropped from inside its own computation: its
    // state goes once that append is done with it.
    bool releaseAfterAppend = false;
    std::atomic<long long> written{0};  // counted after the write, without the engine's lock
    // The output columns of the last process, and their rows, for the caller to write.
    std::vector<ConstantSP> computed;
    INDEX computedRows = 0;
    stream::OutputTurns turns;

    // SYMBOL keys written to a SYMBOL output column of another base: each
    // input position maps to the output's position once.
    struct SymbolMap {
        SymbolBaseSP from;
        std::vector<int> positions;  // -1: not mapped yet
    };
    std::vector<SymbolMap> symbolMaps;
    std::vector<int> mapped;  // scratch of outputKey
    std::vector<INDEX> kept;  // scratch: the rows a filter passes
    std::vector<reactive::Step*> applied;  // scratch: the steps the batch reached, in order
    std::vector<int> touched;              // scratch: the batch's key ids, each once
    lib::TouchedKeys touchedStamps;

    explicit Impl(size_t keyCount) : keys(keyCount), symbolMaps(keyCount) {}

    // Key column c as the output stores it.
    ConstantSP outputKey(size_t c, const ConstantSP& values) {
        const Vector& in = *static_cast<const Vector*>(values.get());
        ConstantSP target = output->getColumn(static_cast<INDEX>(c));
        if (in.getType() != DT_SYMBOL || !in.getDataArray() || !target || target->getType() != DT_SYMBOL) return values;
        const Vector& column = *static_cast<const Vector*>(target.get());
        SymbolBaseSP to = column.getSymbolBase();
        SymbolBaseSP from = in.getSymbolBase();
        if (!to || !from || to.get() == from.get()) return values;
        SymbolMap& map = symbolMaps[c];
        if (map.from.get() != from.get()) {
            map.from = from;
            map.positions.clear();
        }
        INDEX n = in.size();
        mapped.resize(static_cast<size_t>(n));
        const int* codes = static_cast<const int*>(in.getDataArray());
        for (INDEX r = 0; r < n; ++r) {
            int code = codes[r];
            if (code < 0) {
                mapped[r] = NULL_INT;
                continue;
            }
            if (static_cast<size_t>(code) >= map.positions.size()) map.positions.resize(code + 1, -1);
            int& p = map.positions[code];
            if (p < 0) p = to->insert(from->getSymbol(code));
            mapped[r] = p;
        }
        ConstantSP instance = column.getInstance(n);
        auto* out = dynamic_cast<Vector*>(instance.get());
        if (!out || out->getSymbolBase().get() != to.get() || !out->appendInt(mapped.data(), n)) return values;
        return instance;
    }

    // The message under the dummy table's column names, re-pointed on each
    // append; the scope over it keeps its cache entries (their values are
    // dropped after each append) so a steady append adds no map nodes.
    ObjectPtr<reactive::InputView> view;
    script::QueryScope scope;
    // Per-append scratch, emptied after each append.
    std::vector<ConstantSP> keyValues;
    std::vector<ConstantSP> out;

    // Points the view at the message; throws for a message of another shape.
    void bindInput(const std::string& engine, const ConstantSP& msg) {
        if (!(msg && msg->isTable()) && !(msg && msg->isVector() && msg->getType() == DT_ANY)) {
            throw RuntimeException("The message for the reactive state engine " + engine + " must be a table.");
        }
        const INDEX count = msg->isTable() ? static_cast<const Table*>(msg.get())->columns() : msg->size();
        if (count != static_cast<INDEX>(inputNames.size())) {
            throw RuntimeException("The message for the reactive state engine " + engine + " must have " +
                                   std::to_string(inputNames.size()) + " columns.");
        }
        view->bind(engine, msg);
    }

    // Drops what one append left in the scratch and the scope.
    struct Release {
        Impl& impl;
        ~Release() {
            for (auto& entry : impl.scope.cache) entry.second = ConstantSP();
            impl.keyValues.clear();
            impl.out.clear();
            impl.view->release();
        }
    };

    // A refused append takes back the rows it counted, and forgets the keys
    // it brought: their ids are free again, and every state (already undone)
    // lets go of what it held for them, so the engine is what it was before.
    void refused(long long receivedBefore) {
        received = receivedBefore;
        // The batch's own buffers, sized by its rows, go with it.
        std::vector<int>().swap(ids);
        std::vector<int>().swap(touched);
        keys.releaseScratch();
        if (keys.count() == keysBefore.count) return;
        // Cutting an array back moves its entries to a smaller block: under
        // a budget that just refused the batch, that may not be refused. Any
        // part of the cut leaves a sound engine (a state grows to the key
        // count before each use), so a failed allocation only keeps memory.
        MemoryBudgetGrace grace;
        const size_t held = memoryBytes();
        try {
            for (reactive::Step& step : program.steps) step.dropKeys(keysBefore.count);
            touchedStamps.dropKeys(keysBefore.count);
            keys.takeBack(keysBefore);
        } catch (const std::bad_alloc&) {
        }
        // Many keys' states are many small blocks, which the allocator keeps
        // once freed: a large release gives their pages back to the system.
        const size_t left = memoryBytes();
        if (held > left && held - left >= RELEASE_TRIM_BYTES) ::malloc_trim(0);
    }

    // Takes back the last batch, computed whole, whose outputs were refused:
    // every key's state, the counts and the keys are as before it (no batch
    // was computed since, see stream::LastBatch).
    void takeBack() {
        for (size_t i = applied.size(); i-- > 0;) applied[i]->undo();
        applied.clear();
        refused(receivedBefore);
    }

    long long groups() const { return keys.count(); }

    // Lets go of the state of a dropped engine.
    void release() {
        program.steps.clear();
        scope.cache.clear();
        keys = reactive::KeyIndex(keyColumns.size());
        keysBefore = reactive::KeyIndex::Mark();
        applied.clear();
        last.forget();
        releaseAfterAppend = false;
    }

    void process(const std::string& engine, const ConstantSP& msg) {
        applied.clear();
        bindInput(engine, msg);
        Release release{*this};
        INDEX n = view->rows();
        received += n;
        if (n == 0) return;
        // Columns the scope read in earlier appends, read again from this one.
        for (auto& entry : scope.cache) {
            const INDEX c = view->getColumnIndex(entry.first);
            if (c >= 0) entry.second = view->getColumn(c);
        }
        script::Frame frame;
        frame.heap = session->getHeap();
        script::Evaluator evaluator(frame, nullptr);
        script::QueryScope filtered;
        script::QueryScope* rows = &scope;
        if (program.filter) {
            // Rows the filter gives false or null for are skipped.
            ConstantSP pass;
            {
                script::QueryGuard guard(evaluator, &scope);
                pass = script::columnOf(*program.filter, evaluator.eval(*program.filter), n);
            }
            kept.clear();
            for (INDEX r = 0; r < n; ++r) {
                if (!pass->isNull(r) && pass->getBool(r)) kept.push_back(r);
            }
            if (kept.empty()) return;
            if (static_cast<INDEX>(kept.size()) != n) {
                VectorSP positions = script::indexVector(kept);
                std::vector<ConstantSP> columns;
                for (INDEX c = 0; c < view->columns(); ++c) {
                    columns.push_back(script::takeRows(view->getColumn(c), positions));
                }
                filtered.table = Util::createTable(inputNames, columns);
                n = filtered.table->rows();
                rows = &filtered;
            }
        }
        for (const std::string& k : keyColumns) keyValues.push_back(rows->column(k));
        keys.assign(keyValues, n, ids);

        // A batch is taken whole or not at all: when a step or a metric
        // refuses it, the steps it reached take back what they changed, so
        // every key's state is as it was before; the keys new with the
        // batch are forgotten after (see refused).
        applied.clear();
        applied.reserve(program.steps.size());
        // The batch's keys, each once, for the state nodes to save: every
        // key when there are no more keys than rows (no scan of the rows;
        // the saves cost no more than the rows do), else those of the rows.
        const int keyCount = keys.count();
        if (keyCount <= n) {
            touched.resize(static_cast<size_t>(keyCount));
            std::iota(touched.begin(), touched.end(), 0);
        } else {
            touched.resize(static_cast<size_t>(n));
            int* out = touched.data();
            size_t found = 0;
            unsigned* stamps = touchedStamps.begin(keyCount);
            const unsigned stamp = touchedStamps.stamp();
            const int* id = ids.data();
            for (INDEX r = 0; r < n; ++r) {
                const int k = id[r];
                if (stamps[k] != stamp) {
                    stamps[k] = stamp;
                    out[found++] = k;
                }
            }
            touched.resize(found);
        }
        try {
            compute(*rows, evaluator, n);
        } catch (...) {
            for (size_t i = applied.size(); i-- > 0;) {
                applied[i]->undo();
            }
            applied.clear();
            throw;
        }
        // `applied` stays for a take-back (see takeBack).
    }

    // The steps' values and the output columns of the n rows of `rows`.
    void compute(script::QueryScope& scope, script::Evaluator& evaluator, INDEX n) {
        script::QueryScope* rows = &scope;
        script::QueryGuard guard(evaluator, rows);
        for (reactive::Step& step : program.steps) {
            if (step.history) {
                applied.push_back(&step);
                rows->cache[step.column] = step.history->apply(*rows, evaluator, ids.data(), n, keys.count());
                nullNonFiniteResult(rows->cache[step.column]);
                continue;
            }
            if (step.recursion) {
                std::vector<ConstantSP> inputs;
                for (size_t a = 0; a < step.recursionInputs.size(); ++a) {
                    std::vector<ConstantSP> parts;
                    for (const script::NodePtr& part : step.recursionInputs[a]) {
                        const script::Node& p = *part;
                        ConstantSP v = p.kind == script::NodeKind::Var ? rows->column(p.name) : evaluator.eval(p);
                        parts.push_back(script::columnOf(p, v, n));
                    }
                    inputs.push_back(step.recursionTuples[a] ? lib::higher_order::tupleOf(parts) : parts[0]);
                }
                applied.push_back(&step);
                rows->cache[step.column] =
                    step.recursion->apply(evaluator.heap(), inputs, ids.data(), n, keys.count());
                nullNonFiniteResult(rows->cache[step.column]);
                continue;
            }
            const script::Node& in = *step.input;
            ConstantSP input = in.kind == script::NodeKind::Var ? rows->column(in.name) : evaluator.eval(in);
            ConstantSP values;
            if (input->isScalar() && step.batch) {
                // One value for all rows: what the batch built-in gives for it.
                std::vector<ConstantSP> args{input};
                if (step.batch->getMaxParamCount() > 1) args.push_back(step.window);
                values = step.batch->call(evaluator.heap(), args);
            } else {
                script::columnOf(in, input, n);
                step.kindChosenHere = step.viaDecimals = false;
                const int kind = step.decimals && lib::dec::isDecimalSeries(input) ? 1 : 0;
                if (step.decimals && step.decimalKind != kind) {
                    if (step.decimalKind >= 0)
                        throw RuntimeException(step.decimals->name() + ": the values change type between appends.");
                    step.decimalKind = kind;
                    step.kindChosenHere = true;
                }
                applied.push_back(&step);
                if (kind == 1) {
                    // In the input's decimal type, as the batch built-in gives it.
                    step.viaDecimals = true;
                    rows->cache[step.decimalInput] = input;
                    values = step.decimals->apply(*rows, evaluator, ids.data(), n, keys.count());
                    rows->cache.erase(step.decimalInput);
                } else {
                    step.node->keep(touched, keys.count());
                    values = step.node->apply(input, ids.data(), n, keys.count());
                }
                // A state's results hold the null where its math overflowed,
                // as the batch built-in's do.
                nullNonFiniteResult(values);
            }
            rows->cache[step.column] = values;
        }
        // Keys are mapped to the output's symbols in write(): the output's
        // columns are read under its lock, never under the engine's.
        for (size_t c = 0; c < keyValues.size(); ++c) out.push_back(keyValues[c]);
        for (const script::NodePtr& metric : program.metrics) {
            const script::Node& m = *metric;
            ConstantSP v = m.kind == script::NodeKind::Var ? rows->column(m.name) : evaluator.eval(m);
            out.push_back(script::columnOf(m, v, n));
        }
        // Written by the caller once the engine's lock is let go.
        computed = std::move(out);
        computedRows = n;
    }

    // Appends what process computed to the output table, in the order
    // computed (see OutputTurns); the engine's lock is not held.
    void write(const std::string& engine, std::vector<ConstantSP>& out, long long turn) {
        turns.inTurn(turn, [&] {
            INDEX inserted = 0;
            std::string error;
            bool ok;
            {
                LockGuard<TableLock> outputLock(output->getLock());
                for (size_t c = 0; c < keyColumns.size(); ++c) out[c] = outputKey(c, out[c]);
                ok = output->append(out, inserted, error);
            }
            if (!ok) {
                throw RuntimeException("The reactive state engine " + engine +
                                       " cannot append to its output table: " + error);
            }
        });
    }

    size_t memoryBytes() const {
        size_t bytes = keys.memoryBytes() + ids.capacity() * sizeof(int);
        for (const reactive::Step& s : program.steps) {
            bytes += s.node ? s.node->memoryBytes() : s.recursion ? s.recursion->memoryBytes() : s.history->memoryBytes();
        }
        return bytes;
    }
};

ReactiveStateEngine::ReactiveStateEngine(Heap* heap, const std::string& name, const std::string& user,
                                         const std::vector<ConstantSP>& metrics, const TableSP& dummyTable,
                                         const TableSP& outputTable, const std::vector<std::string>& keyColumns,
                                         const ConstantSP& filter)
    : AbstractStreamEngine(TYPE_NAME, name, user, dummyTable), impl_(new Impl(keyColumns.size())) {
    impl_->program = reactive::compile(heap, metrics, filter, dummyTable);
    // The functions named inside the metrics' script functions; those the
    // metrics name themselves the compiler took (or refused) already.
    std::vector<ConstantSP> codes = metrics;
    if (filter) codes.push_back(filter);
    stream::takeFunctions(impl_->session->getHeap(), heap, codes, "createReactiveStateEngine", false);
    impl_->keyColumns = keyColumns;
    impl_->output = outputTable;
    for (INDEX c = 0; c < dummyTable->columns(); ++c) impl_->inputNames.push_back(dummyTable->getColumnName(c));
    impl_->view = new reactive::InputView(impl_->inputNames);
    impl_->scope.table = TableSP(impl_->view.get());
    INDEX expected = static_cast<INDEX>(keyColumns.size() + impl_->program.metrics.size());
    if (outputTable->columns() != expected) {
        throw RuntimeException("createReactiveStateEngine: outputTable has " + std::to_string(outputTable->columns()) +
                               " columns; expected " + std::to_string(expected) +
                               " (the key columns, then one per metric).");
    }
}

ReactiveStateEngine::~ReactiveStateEngine() = default;

void ReactiveStateEngine::appendMsg(const ConstantSP& msg, int) {
    stream::refuseNestedAppend(mutex_, *this);
    std::vector<ConstantSP> out;
    INDEX rows = 0;
    long long turn = -1;
    long long batch = -1;
    {
        // May be refused (a cycle of waits, an interrupt) before anything changed.
        LockGuard<GraphMutex> guard(&mutex_);
        if (isDropped()) throw RuntimeException("The stream engine " + getEngineName() + " has been dropped.");
        impl_->computed.clear();
        impl_->computedRows = 0;
        impl_->receivedBefore = impl_->received;
        impl_->keys.mark(impl_->keysBefore);
        try {
            impl_->process(getEngineName(), msg);
        } catch (...) {
            // The refused batch's undo replaced the last one's.
            impl_->last.forget();
            impl_->refused(impl_->receivedBefore);
            if (impl_->releaseAfterAppend) impl_->release();
            throw;
        }
        if (impl_->releaseAfterAppend) impl_->release();
        else batch = impl_->last.computed();
        out.swap(impl_->computed);
        rows = impl_->computedRows;
        if (!out.empty()) turn = impl_->turns.take();
    }
    // No engine lock is held while the output table's lock is waited for
    // (a reader of the output may wait for a thread that waits for this
    // engine's lock, as Python's GIL).
    if (turn < 0) return;
    // Refused outputs fail the append whole: the batch is taken back.
    stream::writeOrTakeBack(
        mutex_, impl_->last, batch, [&] { impl_->write(getEngineName(), out, turn); }, [&] { impl_->takeBack(); });
    impl_->written += rows;
}

// A dropped engine takes no more messages: its state is released.
void ReactiveStateEngine::finalize() {
    // Dropped by a function its own metric calls: the append under way
    // still uses the state, and lets it go when done.
    if (mutex_.heldByThisThread()) {
        impl_->releaseAfterAppend = true;
        return;
    }
    // The engine is already out of the registry: the release must not fail.
    mutex_.lockNoFail();
    LockGuard<GraphMutex> guard(nullptr, false);
    guard.adopt(&mutex_);
    impl_->release();
    // The symbol maps belong to the writes in turn (see write) and go with the engine.
}

long long ReactiveStateEngine::keyCount() const {
    LockGuard<GraphMutex> guard(&mutex_);
    return impl_->groups();
}

long long ReactiveStateEngine::rowsReceived() const {
    LockGuard<GraphMutex> guard(&mutex_);
    return impl_->received;
}

long long ReactiveStateEngine::rowsOutput() const {
    return impl_->written.load();
}

long long ReactiveStateEngine::memoryUsed() const {
    LockGuard<GraphMutex> guard(&mutex_);
    return static_cast<long long>(impl_->memoryBytes());
}

long long ReactiveStateEngine::heldEstimate() const {
    if (isDropped()) return 0;
    return stream::estimateWithoutWaiting(mutex_, lastEstimate_, [&] {
        const long long keys = impl_->keys.count();
        if (keys == 0 || keys * 8 > measuredKeys_ * 9 || keys * 8 < measuredKeys_ * 7) {
            measuredBytes_ = static_cast<long long>(impl_->memoryBytes());
            measuredKeys_ = keys;
        }
        return measuredKeys_ == keys ? measuredBytes_ : measuredBytes_ / measuredKeys_ * keys;
    });
}

void ReactiveStateEngine::fillStat(StreamEngineStat& stat) const {
    LockGuard<GraphMutex> guard(&mutex_);
    stat["numGroups"] = new Long(impl_->groups());
    stat["numRows"] = new Long(impl_->received);
    stat["numMetrics"] = new Long(static_cast<long long>(impl_->program.metrics.size()));
    stat["memoryInUsed"] = new Long(static_cast<long long>(impl_->memoryBytes()));
}

const TableSP& ReactiveStateEngine::getOutputTable() const { return impl_->output; }

// ---- creation ----------------------------------------------------------------------------

namespace {

const std::string FN = "createReactiveStateEngine: ";

bool isVoid(const ConstantSP& v) { return !v || v->isNothing() || (v->isScalar() && v->getType() == DT_VOID); }

TableSP tableArgument(const ConstantSP& v, const char* what) {
    if (!v || !v->isTable()) throw RuntimeException(FN + what + " must be a table.");
    return TableSP(static_cast<Table*>(v.get()));
}

}  // namespace

ConstantSP createReactiveStateEngine(Heap* heap, std::vector<ConstantSP>& args) {
    auto arg = [&args](size_t i) { return i < args.size() ? args[i] : ConstantSP(); };
    ConstantSP nameArg = arg(0);
    if (!nameArg || !nameArg->isScalar() || nameArg->getCategory() != LITERAL || nameArg->getString().empty()) {
        throw RuntimeException(FN + "name must be a non-empty string.");
    }
    std::string name = nameArg->getString();

    std::vector<ConstantSP> metrics;
    ConstantSP metricArg = arg(1);
    if (metricArg && metricArg->isScalar() && metricArg->getType() == DT_CODE) {
        metrics.push_back(metricArg);
    } else if (metricArg && metricArg->isVector() && metricArg->getType() == DT_ANY && metricArg->size() > 0) {
        for (INDEX i = 0; i < metricArg->size(); ++i) metrics.push_back(metricArg->get(i));
    }
    bool allCode = !metrics.empty();
    for (const ConstantSP& m : metrics) allCode = allCode && m && m->isScalar() && m->getType() == DT_CODE;
    if (!allCode) throw RuntimeException(FN + "metrics must be metacode or a tuple of metacode.");

    TableSP dummy = tableArgument(arg(2), "dummyTable");
    TableSP output = tableArgument(arg(3), "outputTable");

    ConstantSP keyArg = arg(4);
    std::vector<std::string> keys;
    if (keyArg && keyArg->getCategory() == LITERAL && (keyArg->isScalar() || keyArg->isVector())) {
        for (INDEX i = 0; i < keyArg->size(); ++i) keys.push_back(keyArg->isScalar() ? keyArg->getString() : keyArg->getString(i));
    }
    if (keys.empty()) throw RuntimeException(FN + "keyColumn must be one or more column names.");
    for (const std::string& k : keys) {
        if (dummy->getColumnIndex(k) < 0) {
            throw RuntimeException(FN + "the key column " + k + " is not a column of dummyTable.");
        }
    }

    ConstantSP filter = arg(5);
    if (isVoid(filter)) {
        filter = ConstantSP();
    } else if (!filter->isScalar() || filter->getType() != DT_CODE) {
        throw RuntimeException(FN + "filter must be metacode.");
    }
    if (!isVoid(arg(6)) || !isVoid(arg(7))) {
        throw RuntimeException(FN + "snapshotDir and snapshotInterval are not supported by this engine.");
    }
    ConstantSP keepOrder = arg(8);
    if (!isVoid(keepOrder) && (!keepOrder->isScalar() || keepOrder->getType() != DT_BOOL)) {
        throw RuntimeException(FN + "keepOrder must be a boolean.");
    }

    StreamEngineManager& manager = StreamEngineManager::instance();
    if (manager.find(name)) throw RuntimeException(FN + "a stream engine named " + name + " already exists.");
    Session* session = heap ? heap->getSession() : nullptr;
    std::string user = session ? session->getUser() : std::string("admin");
    ObjectPtr<ReactiveStateEngine> engine(new ReactiveStateEngine(heap, name, user, metrics, dummy, output, keys, filter));
    engine->initEngineStat();
    if (!manager.insert(StreamEngineSP(engine.get()))) {
        throw RuntimeException(FN + "a stream engine named " + name + " already exists.");
    }
    return ConstantSP(engine.get());
}

}  // namespace krv
