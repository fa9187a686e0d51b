// Engine manager: the instance, create, lock, list and drop.
#include <exception>

#include "core/AccountPolicy.h"
#include "core/ConfigKeys.h"
#include "core/SymbolRules.h"
#include "engine/CryptoFacet.h"
#include "factory/KindFactory.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "manager/BacktestManagerImpl.h"
#include "util/TableHelpers.h"
#include "util/BacktestPluginLog.h"

namespace krv {
namespace BacktestPlugin {

namespace {

// One text serves a null handle, a wrong type, an unknown id and a dropped engine, so a caller
// cannot tell these cases apart by the message.
const char* const INVALID_ENGINE = "[PLUGIN::BACKTEST] The first arg must be a valid backtest engine.";
// Raised when a try-lock fails, both by handler calls and by a drop.
const char* const ENGINE_BUSY = "[PLUGIN::BACKTEST] Other threads is using this backtest engine.";

// Does nothing on purpose of lifetime: the registry holds its own reference, so closing a handle
// leaves the engine registered until it is dropped by name or resource.
void closeEngineHandle(Heap*, std::vector<ConstantSP>&) {}

FunctionDefSP makeCloseProcedure() {
    return Util::createSystemProcedure("backtestEngine onClose()", &closeEngineHandle, 1, 1);
}

bool isStringScalar(const ConstantSP& value) {
    return !value.isNull() && value->isScalar() && value->getType() == DT_STRING;
}

// The strategyGroup text as the caller wrote it (for the unavailable-kind message).
std::string strategyGroupText(const DictionarySP& config) {
    ConstantSP member = config->getMember(new String("strategyGroup"));
    // A missing key gives the empty text, so building the error message cannot itself fail on a
    // null member.
    return member.isNull() ? std::string() : member->getString();
}

// Runs the engine function `name` when the session knows it.
ConstantSP callIfPresent(Heap* heap, const std::string& name, std::vector<ConstantSP> args, bool& found) {
    FunctionDefSP function = Util::getFuncDefFromHeap(heap, name);
    // `found` separates a function the session does not know from one that ran and returned null;
    // both give a null result.
    found = !function.isNull();
    if (!found) return ConstantSP();
    return function->call(heap, args);
}

}  // namespace

void checkArgumentCount(const std::vector<ConstantSP>& args, size_t n, const std::string& function) {
    checkArgumentCount(args.size(), n, function);
}

void checkArgumentCount(size_t given, size_t n, const std::string& function) {
    // Only too few arguments are refused; extra ones pass. With n = 2 and one argument given, the
    // text ends in "expects at least 2 argument(s)."
    if (given < n)
        throw IllegalArgumentException(function, "[PLUGIN::BACKTEST] " + function + " expects at least " +
                                                     std::to_string(n) + " argument(s).");
}

// The kinds are registered here, so they are in place before any creation through the instance
// asks for a factory.
BacktestManagerImpl::BacktestManagerImpl() { registerBacktestEngineKinds(); }

BacktestManagerImpl::~BacktestManagerImpl() = default;

BacktestManagerImpl& BacktestManagerImpl::getInstance() {
    // A function-local static is built once, on first use, even when several threads arrive
    // together.
    static BacktestManagerImpl instance;
    return instance;
}

size_t BacktestManagerImpl::engineCount() {
    // The name index is a plain map without locking of its own, so even reading its size needs the
    // creation mutex, and may wait for a creation in progress.
    LockGuard<GraphMutex> creation(&creationMutex_);
    return nameIndex_.size();
}

void BacktestManagerImpl::checkNameFree(const std::string& name) {
    if (nameIndex_.count(name))
        throw IllegalArgumentException("createBacktestEngine",
                                       "[PLUGIN::BACKTEST] Already have a engine with the same name " + name + ".");
}

// Validates the arguments, parses the configuration, picks the reference data and the factory, and
// only then builds and registers the engine under the creation mutex. Returns a resource carrying
// the new id and name.
ConstantSP BacktestManagerImpl::createBacktestEngine(Heap* heap, std::vector<ConstantSP>& args, Strategy& kind,
                                                     bool isJIT, bool createdByBacktester) {
    checkArgumentCount(args, 2, "createBacktestEngine");

    if (!isStringScalar(args[0]))
        throw IllegalArgumentException("createBacktestEngine", "[PLUGIN::BACKTEST] Name must be a string scalar.");
    const std::string name = args[0]->getString();
    if (name.empty()) throw IllegalArgumentException("createBacktestEngine", "[PLUGIN::BACKTEST] Name cannot be empty.");
    {
        // An early refusal that spares parsing the configuration for a taken name. It reserves
        // nothing: two threads may both pass here with the same name, and the second check decides
        // between them.
        LockGuard<GraphMutex> creation(&creationMutex_);
        checkNameFree(name);
    }

    // The configuration is read without the creation mutex: its tables (the
    // previous closes) may be shared tables whose writer creates an engine.
    const ConstantSP& dictArg = args[1];
    if (dictArg.isNull() || !dictArg->isDictionary())
        throw IllegalArgumentException("createBacktestEngine", "[PLUGIN::BACKTEST] Config must be a dictionary.");
    // For a dictionary getType gives the type of the values, so this demands string keys and ANY
    // values.
    if (static_cast<Dictionary*>(dictArg.get())->getKeyType() != DT_STRING || dictArg->getType() != DT_ANY)
        throw IllegalArgumentException("createBacktestEngine",
                                       "[PLUGIN::BACKTEST] Config must be a <string, any> dictionary.");

    BacktestConfig config;
    DictionarySP copy = dictArg->getValue(heap).staticCast<Dictionary>();
    // A key no account kind reads would be ignored (a misspelt "commission"
    // would run without fees): each is reported, also when parsing fails.
    warnUnknownConfigKeys(name, copy);
    config.config = copy;
    config.getBacktestConfig(copy, createdByBacktester, isJIT);

    if (isJIT) {
        bool found = false;
        ConstantSP supported = callIfPresent(heap, "isJIT", {}, found);
        // Refuses only on an explicit false: when the function is absent or returns null, JIT is
        // taken as supported.
        if (found && !supported.isNull() && !supported->getBool())
            throw RuntimeException("[PLUGIN::BACKTEST] This version of kalvero doesn't support JIT function.");
        // Here `found` is ignored, so a session without this function goes on unchanged.
        callIfPresent(heap, "setGlobalTJCompilable", {ConstantSP(new Bool(true))}, found);
    }

    ConstantSP reference;
    const Strategy strategy = config.strategy;
    // Three outcomes: Optional passes the third argument or a VOID value, Required insists on a
    // table, and for the remaining policy `reference` stays a null pointer and a third argument is
    // ignored.
    const AccountPolicy::ReferenceData referenceData = accountRules(strategy).referenceData;
    if (referenceData == AccountPolicy::ReferenceData::Optional) {
        reference = args.size() > 2 ? args[2] : Util::createConstant(DT_VOID);
    } else if (referenceData == AccountPolicy::ReferenceData::Required) {
        if (args.size() < 3)
            throw IllegalArgumentException("createBacktestEngine",
                                           "[PLUGIN::BACKTEST] Missings security reference data.");
        // The first test is for an empty pointer, the last for a null value inside a real object;
        // the order keeps the later calls from dereferencing nothing.
        if (args[2].isNull() || !args[2]->isTable() || args[2]->isNull())
            throw IllegalArgumentException("createBacktestEngine",
                                           "[PLUGIN::BACKTEST] Invalid security reference data, should be a table.");
        reference = args[2];
    }
    // Set before the factory runs, so the caller's variable is already changed if a later step
    // throws.
    kind = strategy;

    BacktestEngineFactory factory = getBacktestEngineFactory(strategy);
    if (!factory)
        throw RuntimeException("[PLUGIN::BACKTEST] The backtest engine of strategyGroup " + strategyGroupText(copy) +
                               " is not available in this version.");
    // The engine is made under the mutex: its matching engines are named
    // after it, so a creation of the same name waits for this one.
    LockGuard<GraphMutex> creation(&creationMutex_);
    // Repeated because the mutex was free while the configuration was read; another creation may
    // have taken the name meanwhile. From here to the return the mutex stays held.
    checkNameFree(name);
    BacktestEngineSP engine = factory(heap, name, config, reference);
    if (engine.isNull()) throw RuntimeException("[PLUGIN::BACKTEST] Fail to create backtest engine.");

    // Ids start at 1 and are not reused: if engine 1 is dropped, the next creation gets 2, so an
    // old handle to 1 finds nothing instead of a different engine. The creation mutex guards the
    // counter.
    const long long id = nextId_++;
    engine->setId(id);
    // Made before the first registry insert, so a failure here leaves no entries behind.
    FunctionDefSP onClose = makeCloseProcedure();

    nameRegistry_.insert(id, name);
    try {
        engineRegistry_.insert(id, engine);
    } catch (...) {
        // Keep both registries in step: the name must not stay blocked.
        nameRegistry_.erase(id);
        throw;
    }
    // The index is filled last, once both registries hold the id; checkNameFree and the drop look
    // names up here.
    nameIndex_.emplace(name, id);
    // The resource carries both keys: handler calls read the id from it with getLong, the drop
    // reads the name with getString.
    return Util::createResource(id, name, onClose, heap);
}

BacktestEngineSP BacktestManagerImpl::lockBacktestEngine(const ConstantSP& engine, LockGuard<GraphMutex>& guard) {
    // Accepts an id or a resource but no name, unlike the drop, which accepts a name or a resource
    // but no LONG id.
    if (engine.isNull() || (engine->getType() != DT_RESOURCE && engine->getType() != DT_LONG))
        throw IllegalArgumentException("lockBacktestEngine", INVALID_ENGINE);
    return lockEngineById(engine->getLong(), guard);
}

BacktestEngineSP BacktestManagerImpl::lockBacktestEngine(const Vortan::VortanValue& engine,
                                                         LockGuard<GraphMutex>& guard) {
    // A number of kind LONG boxes to a LONG scalar of the same value: the
    // box is skipped (bench/backtest/bench_jit_backtest.py, JIT run).
    if (engine.getKind() == Vortan::LONG && !engine.isNull()) return lockEngineById(engine.getInteger(), guard);
    return lockBacktestEngine(engine.toConstantSP(false), guard);
}

namespace {

// The engine this thread runs now and its id (RunningEngineScope).
thread_local long long runningId = 0;
// Kept per thread, so a call from another thread never picks up this run and must take the lock
// itself.
thread_local BacktestEngine* runningEngine = nullptr;

}  // namespace

// Saves the outer run so that scopes nest: if a callback of engine 1 feeds engine 2, find(2)
// succeeds and find(1) gives null until the inner scope ends, then find(1) works again.
RunningEngineScope::RunningEngineScope(long long id, BacktestEngine* engine)
    : previousId_(runningId), previousEngine_(runningEngine) {
    runningId = id;
    runningEngine = engine;
}

RunningEngineScope::~RunningEngineScope() {
    runningId = previousId_;
    runningEngine = previousEngine_;
}

// Comparing ids alone would not do: with no run on this thread the stored id is 0 and the pointer
// is null.
BacktestEngine* RunningEngineScope::find(long long id) {
    return runningEngine != nullptr && runningId == id ? runningEngine : nullptr;
}

// Two paths: the running engine is borrowed without a reference or lock of its own, so `engine` is
// valid only while that run lasts; otherwise held_ and guard_ own both.
JitEngine::JitEngine(BacktestManagerImpl& manager, const Vortan::VortanValue& handle) {
    if (handle.getKind() == Vortan::LONG && !handle.isNull()) {
        if (BacktestEngine* running = RunningEngineScope::find(handle.getInteger())) {
            // Dropped from its own callback: refused as the registry would.
            if (running->isDropped()) throw IllegalArgumentException("lockBacktestEngine", INVALID_ENGINE);
            engine = running;
            return;
        }
    }
    // Also taken by boxed handles, such as a resource, even when they name the running engine.
    held_ = manager.lockBacktestEngine(handle, guard_);
    engine = held_.get();
}

BacktestEngineSP BacktestManagerImpl::lockEngineById(long long id, LockGuard<GraphMutex>& guard) {
    BacktestEngineSP found;
    // `found` takes a reference, which keeps the engine alive even if a drop erases it from the
    // registry right after this lookup.
    if (!engineRegistry_.find(id, found) || found.isNull())
        throw IllegalArgumentException("lockBacktestEngine", INVALID_ENGINE);
    if (!found->mutex().tryLock()) throw RuntimeException(ENGINE_BUSY);
    // Checked only under the engine's mutex, where a drop sets the mark. A thread may find the
    // engine, then lose the race to a drop that finishes and unlocks; its try-lock then succeeds
    // on an engine already shut down, and this test refuses it.
    if (found->isDropped()) {
        // The guard has not adopted the mutex yet, so this exit must unlock by hand.
        found->mutex().unlock();
        throw IllegalArgumentException("lockBacktestEngine", INVALID_ENGINE);
    }
    // Adopted last: on every refusal above, the caller's guard is left untouched.
    guard.adopt(&found->mutex());
    return found;
}

ConstantSP BacktestManagerImpl::destroyBacktestEngine(Heap* heap, std::vector<ConstantSP>& args) {
    return dropEngine(heap, args, true);
}

// Takes the creation mutex first and then only tries the engine's, so it never waits for a run
// while blocking creations. All checks come before the engine is marked, so a refused drop changes
// nothing.
ConstantSP BacktestManagerImpl::dropEngine(Heap* heap, std::vector<ConstantSP>& args, bool mayFail) {
    // Starts without the lock; either branch below ends with the guard owning it, so every exit
    // releases it.
    LockGuard<GraphMutex> creation(&creationMutex_, false);
    if (mayFail) {
        creation.relock();
    } else {
        creationMutex_.lockNoFail();
        creation.adopt(&creationMutex_);
    }
    checkArgumentCount(args, 1, "dropBacktestEngine");
    const ConstantSP& arg = args[0];
    if (arg.isNull() || (arg->getType() != DT_STRING && arg->getType() != DT_RESOURCE))
        throw IllegalArgumentException("destroyBacktestEngine",
                                       "[PLUGIN::BACKTEST] Must pass a resource or a string in destroyBacktestEngine.");
    // The lookup is by name for both accepted types, so a resource is resolved through its text
    // and not through its id.
    const std::string name = arg->getString();
    auto named = nameIndex_.find(name);
    if (named == nameIndex_.end())
        throw RuntimeException("[PLUGIN::BACKTEST] There is currently no engine named " + name + ".");
    const long long id = named->second;
    BacktestEngineSP engine;
    if (!engineRegistry_.find(id, engine) || engine.isNull())
        throw RuntimeException("[PLUGIN::BACKTEST] Can't get engine with name " + name + ".");

    GraphMutex& mutex = engine->mutex();
    if (!mutex.tryLock()) throw RuntimeException(ENGINE_BUSY);
    // Unlocked on every exit, before the drop's reference to the engine goes.
    LockGuard<GraphMutex> engineLock(nullptr, false);
    engineLock.adopt(&mutex);
    // Getting the lock does not prove the engine idle: a callback on the running thread can reach
    // this point, and tearing the engine down would pull it from under its own run.
    if (engine->isRunning())
        throw RuntimeException("[PLUGIN::BACKTEST] Can't dropBacktestEngine during appendQuotationMsg.");
    const std::string user = getSessionUser(heap);
    const std::string& owner = engine->status().user;
    // An engine with no recorded owner may be dropped by anyone. Otherwise, one owned by "u1" can
    // be dropped by "u1" or by an administrator, and "u2" is refused.
    if (!owner.empty() && owner != user && !isAdminUser(heap, user))
        throw RuntimeException("[PLUGIN::BACKTEST] Can't delete a backtest engine created by another user.");

    // Marked before the shutdown, so a caller that already fetched a reference from the registry
    // is turned away once it gets the lock.
    engine->markDropped();
    try {
        Cryptocurrency* crypto = cryptoFacet(*engine);
        if (crypto != nullptr) {
            // The pushed heap is not popped: the engine is going away.
            crypto->pushHeap(heap);
            // Crypto engines are shut down account by account, with empty slots skipped, instead
            // of through Uninitialize.
            for (CryptoAccount* account : crypto->allAccounts())
                if (account != nullptr) account->Uninit();
        } else {
            engine->Uninitialize(heap);
        }
    } catch (const std::exception& e) {
        // A standard exception during shutdown is logged and the drop goes on; otherwise the
        // engine would stay registered, marked as dropped, with its name blocked.
        backtestLog(severity_type::info, "Fail to uninitialize backtest engine " + name + ", " + e.what());
    }
    // All three entries go together under the creation mutex, which frees the name for a new
    // creation. The local `engine` still holds a reference, so the mutex outlives the unlock
    // below.
    nameRegistry_.erase(id);
    engineRegistry_.erase(id);
    nameIndex_.erase(name);
    engineLock.unlock();
    return Util::createConstant(DT_VOID);
}

// Takes neither the creation mutex nor any engine's lock, so it works while engines are busy. The
// result is a snapshot: a listed engine may be gone by the time its handle is used.
ConstantSP BacktestManagerImpl::getBacktestEngineList(Heap* heap) {
    DictionarySP dict = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr, true, 0, 0);
    FunctionDefSP onClose = makeCloseProcedure();
    std::vector<std::pair<long long, std::string>> entries;
    nameRegistry_.getEntries(entries);
    for (const auto& entry : entries)
        dict->set(new String(entry.second), Util::createResource(entry.first, entry.second, onClose, heap));
    return dict;
}

ConstantSP BacktestManagerImpl::getBacktestEngineStat(std::vector<ConstantSP>& args) {
    checkArgumentCount(args, 1, "getBacktestEngineStat");
    LockedEngine locked(*this, args[0]);
    // The copy is made while the engine is still locked, so the caller's table is separate from
    // the one the engine goes on using.
    return copyForTheCaller(locked.engine->status().getStatusTable());
}

}  // namespace BacktestPlugin
}  // namespace krv
