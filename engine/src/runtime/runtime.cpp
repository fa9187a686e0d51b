// Runtime start and stop, session creation, execution in a session, and the
// built-in functions (forwarded to BuiltinRegistry).
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include "krv/builtin_registry.h"
#include "krv/exceptions.h"
#include "krv/kalvero_lib.h"
#include "krv/mutex.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/script.h"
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

std::string homeDirectory(int argc, char** argv, const std::string& workingDir) {
    std::string home = workingDir;
    for (int i = 0; i < argc; ++i) {
        if (!argv[i]) throw RuntimeException("Start-up argument " + std::to_string(i) + " is missing.");
        if (std::string(argv[i]) != "-home") continue;
        if (i + 1 >= argc || !argv[i + 1] || !*argv[i + 1]) {
            throw RuntimeException("The start-up argument -home needs a directory.");
        }
        home = argv[++i];
    }
    return home;
}

// The value of the start-up argument `-workerNum`: the size of the query
// worker pool; 0 when not given.
int workerNumArgument(int argc, char** argv) {
    int count = 0;
    for (int i = 0; i < argc; ++i) {
        if (std::string(argv[i]) != "-workerNum") continue;
        if (i + 1 >= argc || !argv[i + 1] || !*argv[i + 1]) {
            throw RuntimeException("The start-up argument -workerNum needs a count.");
        }
        count = pool::parseWorkerCount(argv[++i]);
    }
    return count;
}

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
    std::string home = homeDirectory(argc, argv, working);
    std::string exec = libraryDirectory();
    const int workers = workerNumArgument(argc, argv);
    Util::WORKING_DIR = std::move(working);
    Util::HOME_DIR = std::move(home);
    Util::EXEC_DIR = std::move(exec);
    if (workers > 0) pool::setWorkerCount(workers);
    runtimeRunning = true;
}

void KalveroLib::finalizeRuntime() {
    LockGuard<Mutex> guard(&runtimeMutex);
    if (!runtimeRunning) return;
    // Shared names belong to this run: a new start begins without them.
    OperatorImp::undefAllShared();
    runtimeRunning = false;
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
    return Script::run(checkedSession(session).getHeap(), script);
}

ConstantSP KalveroLib::execute(const SmartPointer<Session>& session, const std::string& script,
                               const std::unordered_map<std::string, ConstantSP>& vars) {
    return Script::run(checkedSession(session).getHeap(), script, &vars);
}

ConstantSP KalveroLib::execute(const SmartPointer<Session>& session, const std::string& name,
                               std::vector<ConstantSP>& args) {
    Session& s = checkedSession(session);
    FunctionDefSP function = s.getFunctionDefByName(name);
    if (!function) throw RuntimeException("Function " + name + " is not defined.");
    ConstantSP result = function->call(s.getHeap(), args);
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
