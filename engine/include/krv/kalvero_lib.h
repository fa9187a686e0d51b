// The engine library's entry points: runtime start and stop, sessions,
// execution in a session, and the registry of built-in functions.
//
// Everything except the runtime's directories works whether or not the
// runtime has been started, and again after it has been stopped.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "krv/function_def.h"
#include "krv/session.h"

namespace krv {

class KalveroLib {
public:
    // ---- runtime -----------------------------------------------------------------------
    // Starts the runtime. argv holds argc texts followed by a null entry; argc
    // may be 0. "-home <dir>" (or "--home <dir>") sets Util::HOME_DIR (else
    // the working directory); "-workerNum <n>" (else the environment variable
    // TERVANE_WORKER_NUM) sizes the query worker pool. Util::WORKING_DIR and
    // Util::EXEC_DIR (the directory of libTervane) are set as well. Throws
    // RuntimeException when already running, for an unknown argument and for
    // a bad value of an argument or of TERVANE_WORKER_NUM; a failed start
    // changes nothing and leaves the runtime stopped.
    static void initializeRuntime(int argc, char** argv);
    // Stops the runtime; nothing happens when it is not running. It may be
    // started again afterwards, and starts clean: what the sessions of this
    // run made is released first (releaseSessionObjects). Values and function
    // definitions stay usable.
    static void finalizeRuntime();
    // Ends every local subscription (without waiting for a handler call in
    // progress; persisted offsets are kept), drops every stream engine and
    // matching engine simulator and unshares every shared table, so that a
    // new run can make them again under the same names. finalizeRuntime does
    // it too; a caller that holds a lock an engine thread may wait for (such
    // as Python's GIL) calls it first without that lock.
    static void releaseSessionObjects();
    static bool isRuntimeRunning();

    // ---- sessions ----------------------------------------------------------------------
    // A new session whose self reference is set.
    static SmartPointer<Session> createSession();
    // Runs script text in the session; `vars` are defined for that run.
    // Scripts run by Script::run (krv/script.h).
    static ConstantSP execute(const SmartPointer<Session>& session, const std::string& script);
    static ConstantSP execute(const SmartPointer<Session>& session, const std::string& script,
                              const std::unordered_map<std::string, ConstantSP>& vars);
    // Calls the function `name` (as Session::getFunctionDefByName finds it) on
    // the session's heap and returns its result; errors propagate.
    static ConstantSP execute(const SmartPointer<Session>& session, const std::string& name,
                              std::vector<ConstantSP>& args);

    // ---- built-in functions (forwarded to BuiltinRegistry, krv/builtin_registry.h) ----
    // The 947 names the Python module publishes, in its order. A name is
    // found by getBuiltin only when the engine implements it.
    static const std::vector<std::string>& builtinFunctionNames();
    // Registers a function under its getScript() text ("module::name" or the
    // name), replacing an earlier one. Thread-safe; usable at any time,
    // including static initialisation.
    static void registerBuiltin(const FunctionDefSP& function);
    // Registers a native entry as a built-in function (type SYSTEM_FUNC).
    static FunctionDefSP registerBuiltin(const std::string& name, SystemFunctionEntry entry, int minParamCount,
                                         int maxParamCount, bool aggregation = false);
    // The built-in function registered under `name`, or empty.
    static FunctionDefSP getBuiltin(const std::string& name);
};

}  // namespace krv
