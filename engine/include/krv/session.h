// Sessions and heaps.
//
// A session is one caller's workspace: a heap of named values (variables and
// function definitions defined in the session), an output, and the last error
// of a call by name. Every engine function runs on a heap and reaches its
// session through it. One session must not run two calls at the same time;
// its heap may be read from other threads (the heap locks its values).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "krv/constant.h"
#include "krv/mutex.h"
#include "krv/output.h"
#include "krv/table_lock.h"

namespace krv {

class Session;

class Heap {
public:
    explicit Heap(Session* session) : session_(session) {}
    Heap(const Heap&) = delete;
    Heap& operator=(const Heap&) = delete;

    // The session this heap belongs to (not owned); null for a free heap.
    Session* getSession() const { return session_; }

    bool contains(const std::string& name) const;
    // The value of a name, or empty.
    ConstantSP getVariable(const std::string& name) const;
    // Defines or replaces a name; the value itself is stored, not a copy.
    void setVariable(const std::string& name, const ConstantSP& value);
    // Removes the name when its value's object type is `objType`; true when removed.
    bool removeVariable(const std::string& name, int objType);
    // Every name with its value, in no particular order.
    std::vector<std::pair<std::string, ConstantSP>> getVariables() const;

private:
    Session* session_;
    mutable Mutex mutex_;
    std::unordered_map<std::string, ConstantSP> values_;
};

// The random-number source of a session (runtime/random_source.h).
struct RandomSource;

class Session {
public:
    // undefine() flag: fail when nothing of that kind is defined under the name.
    static constexpr int UNDEFINE_STRICT = 1;

    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Heap* getHeap() const { return heap_.get(); }

    // ---- function look-ups (empty when the name is unknown) ----------------------------
    // The engine's own function of that name: a built-in, or a function
    // registered under a qualified "module::name". Session definitions are
    // not consulted, so the answer is the same in every session.
    FunctionDefSP getFunctionDef(const std::string& name) const;
    // What the name means in this session: a function definition stored in
    // its heap first, then the engine's function of that name.
    FunctionDefSP getFunctionDefByName(const std::string& name) const;

    // Calls the function `name` (looked up by getFunctionDefByName) with `args`
    // on this session's heap and writes the result to the output with one
    // write(). On failure nothing is written, the error text is kept for
    // getLastErrorMessage() and false is returned.
    bool run(const std::string& name, std::vector<ConstantSP>& args);
    std::string getLastErrorMessage() const { return lastError_; }
    // Held by a caller across its setting of the output, run() and its
    // reading of the result and the last error, so that calls of one session
    // from several threads take turns rather than take each other's result.
    // Recursive: a call may reach Python code that calls the same session.
    // Its wait is one of the graph of waits: it ends at the run's interrupt
    // (a Ctrl-C), and one that would close a cycle with the tables a caller
    // holds is refused.
    GraphMutex& callMutex() const { return callMutex_; }

    // ---- variables -----------------------------------------------------------------
    bool contains(const std::string& name) const { return heap_->contains(name); }
    ConstantSP getVariable(const std::string& name) const { return heap_->getVariable(name); }
    // Throws RuntimeException for a name that is not a valid variable name or an empty value.
    void setVariable(const std::string& name, const ConstantSP& value);
    // Defines every name with its value, or none: false (and the last error
    // set) when the lists differ in length, a name is invalid or a value is empty.
    bool upload(const std::vector<std::string>& names, const std::vector<ConstantSP>& values);
    // Removes `name` when its value is of object type `objType` (Constant::DEF
    // or VAR); with Constant::SHARED it forgets a table shared under `name`
    // (OperatorImp::share), which other holders keep. With flags 0 an absent
    // name is no error; with UNDEFINE_STRICT it throws RuntimeException.
    void undefine(const std::string& name, int objType, int flags);

    // ---- output ----------------------------------------------------------------------
    // Starts as a DummyOutput. Read and replaced under the session's output
    // lock, so a caller that swaps the output while another call of the same
    // session writes (a misuse) never sees a torn reference.
    OutputSP getOutput() const;
    void setOutput(const OutputSP& output);

    // ---- self reference (non-owning) -------------------------------------------------
    // Records the shared record that owns this session without holding it, so
    // the session can hand out references to itself. KalveroLib::createSession
    // sets it; later calls keep that first record. Throws RuntimeException
    // when `self` does not point to this session.
    void setSelfReference(const SmartPointer<Session>& self);
    // A new reference sharing the owning record; empty when none was set.
    // Valid while the session lives (not from its destructor).
    SmartPointer<Session> getSelfReference();

    // The name of the session's user. Local sessions belong to "admin".
    const std::string& getUser() const { return user_; }
    // Makes the session act as `user` (embedding code and tests).
    void setUser(const std::string& user);

    // The session's own random-number source, seeded from the system's
    // entropy on first use; setRandomSeed reseeds it. Sessions never share one.
    RandomSource& random();

    // The catalog that catalog functions use when none is named; "" when none.
    const std::string& getDefaultCatalog() const { return defaultCatalog_; }
    void setDefaultCatalog(const std::string& catalog) { defaultCatalog_ = catalog; }

private:
    SmartPointer<Heap> heap_;
    OutputSP output_;
    mutable Mutex outputMutex_;
    mutable GraphMutex callMutex_{"a call of its session"};
    std::string lastError_;
    std::string user_;
    std::string defaultCatalog_;
    detail::SmartRecord* selfRecord_ = nullptr;
    std::unique_ptr<RandomSource> random_;
};

}  // namespace krv
