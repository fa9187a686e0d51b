// Runtime start and stop (a stop releases the run's subscriptions, engines
// and shared names), session creation, execution in a session, and the
// built-in functions (forwarded to BuiltinRegistry).
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>

#include "krv/builtin_registry.h"
#include "krv/exceptions.h"
#include "krv/interrupt.h"
#include "krv/kalvero_lib.h"
#include "krv/matching_engine.h"
#include "krv/mutex.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/script.h"
#include "krv/stream/persistence.h"
#include "krv/stream/stream_table.h"
#include "krv/stream/subscription.h"
#include "krv/stream_engine.h"
#include "krv/util.h"
#include "runtime/worker_pool.h"

namespace krv {

std::string Util::HOME_DIR;
std::string Util::WORKING_DIR;
std::string Util::EXEC_DIR;

namespace {

Mutex runtimeMutex;
bool runtimeRunning = false;

std::string workingDirectory() {
    char buf[PATH_MAX];
    if (!getcwd(buf, sizeof(buf))) throw RuntimeException("Can't read the working directory.");
    return buf;
}

// The directory of the library that holds this code (libTervane).
std::string libraryDirectory() {
    Dl_info info;
    if (!dladdr(reinterpret_cast<void*>(&libraryDirectory), &info) || !info.dli_fname) {
        throw RuntimeException("Can't find the directory of the engine library.");
    }
    std::string path = info.dli_fname;
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved)) path = resolved;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return workingDirectory();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// What the start-up arguments ask for.
struct StartupArguments {
    std::string home;  // the working directory when not given
    int workers = 0;   // 0: the pool keeps its size
};

// Reads the start-up arguments: "-home DIR" (also spelt "--home", as the
// node's command line has it) and "-workerNum N", else the environment
// variable TERVANE_WORKER_NUM (empty counts as not set). Anything else, and a
// bad value, is refused with an error that names it.
StartupArguments startupArguments(int argc, char** argv, const std::string& workingDir) {
    StartupArguments out;
    out.home = workingDir;
    bool workersGiven = false;
    for (int i = 0; i < argc; ++i) {
        if (!argv[i]) throw RuntimeException("Start-up argument " + std::to_string(i) + " is missing.");
        const std::string flag = argv[i];
        const bool home = flag == "-home" || flag == "--home";
        if (!home && flag != "-workerNum") {
            throw RuntimeException("Unknown start-up argument '" + flag +
                                   "'; the start-up arguments are -home DIR (or --home DIR) and -workerNum N.");
        }
        if (i + 1 >= argc || !argv[i + 1] || !*argv[i + 1]) {
            throw RuntimeException("The start-up argument " + flag + (home ? " needs a directory." : " needs a count."));
        }
        const std::string value = argv[++i];
        if (home) {
            out.home = value;
        } else {
            out.workers = pool::parseWorkerCount(value, "The start-up argument -workerNum");
            workersGiven = true;
        }
    }
    const char* env = std::getenv("TERVANE_WORKER_NUM");
    if (env && *env) {
        const int workers = pool::parseWorkerCount(env, "The environment variable TERVANE_WORKER_NUM");
        if (!workersGiven) out.workers = workers;
    }
    return out;
}

const char* const STOPPED_TEXT = "The runtime was stopped.";

Session& checkedSession(const SmartPointer<Session>& session) {
    if (!session) throw RuntimeException("The session is not available.");
    return *session;
}

}  // namespace

void KalveroLib::initializeRuntime(int argc, char** argv) {
    if (argc < 0 || (argc > 0 && !argv)) throw RuntimeException("Invalid start-up arguments.");
    LockGuard<Mutex> guard(&runtimeMutex);
    if (runtimeRunning) throw RuntimeException("The Kalvero runtime is already running.");
    // Work out everything before changing anything, so a failed start changes nothing.
    std::string working = workingDirectory();
    StartupArguments arguments = startupArguments(argc, argv, working);
    std::string exec = libraryDirectory();
    Util::WORKING_DIR = std::move(working);
    Util::HOME_DIR = std::move(arguments.home);
    Util::EXEC_DIR = std::move(exec);
    if (arguments.workers > 0) pool::setWorkerCount(arguments.workers);
    runtimeRunning = true;
}

void KalveroLib::finalizeRuntime() {
    LockGuard<Mutex> guard(&runtimeMutex);
    if (!runtimeRunning) return;
    // What still runs stops at its next check, and is waited for (unless an
    // embedding program's stop already did, see RunStop): nothing it does
    // reaches the next run. Subscriptions, engines and shared names belong
    // to this run: a new start begins without them.
    RunStop stop(STOPPED_TEXT);
    if (!stop.nested()) stop.wait();
    releaseSessionObjects();
    runtimeRunning = false;
}

void KalveroLib::releaseSessionObjects() {
    // Subscriptions first, so that no handler call starts into an engine or
    // table being released; then the engines, whose inputs may be shared
    // tables; the names last.
    SubscriptionManager::instance().unsubscribeAll();
    StreamEngineManager::instance().removeAll();
    MatchingEnginePlugin::SimulatorManager::dropAll();
    // A persisted table's log ends with its run, its queue written out and
    // its folder free for the next run's table, even while a Python name
    // still holds the table (whose later rows are no longer logged).
    for (const TableSP& table : OperatorImp::undefAllShared()) {
        auto* stream = dynamic_cast<StreamTable*>(table.get());
        if (stream != nullptr && stream->persistence()) disablePersistence(StreamTableSP(stream), false);
    }
}

bool KalveroLib::isRuntimeRunning() {
    LockGuard<Mutex> guard(&runtimeMutex);
    return runtimeRunning;
}

SmartPointer<Session> KalveroLib::createSession() {
    SmartPointer<Session> session(new Session());
    session->setSelfReference(session);
    return session;
}

ConstantSP KalveroLib::execute(const SmartPointer<Session>& session, const std::string& script) {
    RunScope run;
    return Script::run(checkedSession(session).getHeap(), script);
}

ConstantSP KalveroLib::execute(const SmartPointer<Session>& session, const std::string& script,
                               const std::unordered_map<std::string, ConstantSP>& vars) {
    RunScope run;
    return Script::run(checkedSession(session).getHeap(), script, &vars);
}

ConstantSP KalveroLib::execute(const SmartPointer<Session>& session, const std::string& name,
                               std::vector<ConstantSP>& args) {
    RunScope run;
    Session& s = checkedSession(session);
    FunctionDefSP function = s.getFunctionDefByName(name);
    if (!function) throw RuntimeException("Function " + name + " is not defined.");
    ConstantSP result = Script::call(s.getHeap(), *function, args);
    return result ? result : ConstantSP(new Void());
}

// ---- built-in functions ----------------------------------------------------------------

const std::vector<std::string>& KalveroLib::builtinFunctionNames() { return BuiltinRegistry::names(); }

void KalveroLib::registerBuiltin(const FunctionDefSP& function) { BuiltinRegistry::add(function); }

FunctionDefSP KalveroLib::registerBuiltin(const std::string& name, SystemFunctionEntry entry, int minParamCount,
                                          int maxParamCount, bool aggregation) {
    return BuiltinRegistry::add(name, entry, minParamCount, maxParamCount, aggregation);
}

FunctionDefSP KalveroLib::getBuiltin(const std::string& name) { return BuiltinRegistry::find(name); }

}  // namespace krv
