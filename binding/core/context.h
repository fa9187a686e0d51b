// Connections, contexts and the per-thread context stack.
//
// Every engine operation started from Python runs on the heap and session of
// the calling thread's innermost context. The stack's root is a context over
// a default connection with a session of the thread's own, built on the
// thread's first use (and again after tv_uninit cleared the stack). Entering
// a connection or context pushes one context; leaving pops exactly that one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/pybind.h"
#include "krv/object_ptr.h"

namespace krv {
class Heap;
class Session;
}  // namespace krv

namespace pybind_kalvero {

// Lends a connection's engine session for one operation. A guard whose owner
// flag is set clears the shared session reference for every holder when it
// goes, so nobody can use the session past the guard.
class SessionGuard {
public:
    SessionGuard(krv::SmartPointer<krv::Session> session, bool owner)
        : session_(std::move(session)), owner_(owner) {}
    SessionGuard(SessionGuard&& other) noexcept = default;
    SessionGuard(const SessionGuard&) = delete;
    SessionGuard& operator=(const SessionGuard&) = delete;
    ~SessionGuard() {
        if (owner_) session_.clear();
    }

    const krv::SmartPointer<krv::Session>& session() const { return session_; }
    bool owner() const { return owner_; }

private:
    krv::SmartPointer<krv::Session> session_;
    bool owner_;
};

// Held by Python through a shared holder, so a context made over a
// connection can keep it alive for as long as the context exists.
class TervaneConnection : public std::enable_shared_from_this<TervaneConnection> {
public:
    TervaneConnection() = default;
    TervaneConnection(const TervaneConnection&) = delete;
    TervaneConnection& operator=(const TervaneConnection&) = delete;
    virtual ~TervaneConnection();

    // Python __enter__: returns the connection's own Python object.
    virtual pybind11::object enter() = 0;
    // Python __exit__.
    virtual void exit() = 0;
    // Runs script text on the connection.
    virtual pybind11::object sql(const std::string& script, pybind11::object vars) = 0;
    virtual SessionGuard getSessionGuard() = 0;
    // The engine heap of the connection's session; not owned by the caller.
    virtual krv::Heap* getHeap() = 0;
    // A Python Session over the connection's engine session.
    virtual pybind11::object session() = 0;
};

class TervaneContext;
class DefaultContext;

// A connection over an engine session it owns. Entering pushes a new default
// context over it; leaving pops that context.
class BaseConnection : public TervaneConnection {
public:
    explicit BaseConnection(krv::SmartPointer<krv::Session> session);
    ~BaseConnection() override;

    pybind11::object enter() override;
    void exit() override;
    pybind11::object sql(const std::string& script, pybind11::object vars) override;
    SessionGuard getSessionGuard() override;
    krv::Heap* getHeap() override;
    pybind11::object session() override;

    // The stack work of enter and exit. exitContext raises ProgrammingError
    // when the context this connection pushed last is not the calling
    // thread's innermost one; a context that is on no stack any more (its
    // thread's stack was cleared) is dropped before the error is raised.
    void enterContext();
    void exitContext();

    const krv::SmartPointer<krv::Session>& engineSession() const { return engineSession_; }
    bool isEntered() const { return entered_; }

protected:
    krv::SmartPointer<krv::Session> engineSession_;
    bool entered_ = false;

private:
    std::vector<std::unique_ptr<DefaultContext>> pushed_;  // innermost last
};

// A base connection over a new engine session of its own.
class DefaultSessionConnection : public BaseConnection {
public:
    DefaultSessionConnection();
    static DefaultSessionConnection* create() { return new DefaultSessionConnection(); }
};

struct ContextStack;

class TervaneContext {
public:
    // With `keepConnection` the context shares ownership of its connection
    // when the connection is held by a shared owner (any connection Python
    // holds, and the root connection of a thread's stack), so the connection
    // outlives every context made over it.
    TervaneContext(TervaneConnection* connection, int metaCode, bool keepConnection = false);
    TervaneContext(const TervaneContext&) = delete;
    TervaneContext& operator=(const TervaneContext&) = delete;
    // A context deleted while on a stack leaves that stack.
    virtual ~TervaneContext();

    // Python __enter__ and __exit__.
    virtual pybind11::object enter() = 0;
    virtual void exit() = 0;
    // The connection the context runs on; not owned by the caller.
    virtual TervaneConnection* getConnection() { return connection_; }

    // 1 in a meta-code context (function objects then build call expressions).
    int metaCode() const { return metaCode_; }
    bool isOnStack() const { return stack_ != nullptr; }

protected:
    void setConnection(TervaneConnection* connection) { connection_ = connection; }

private:
    friend struct ContextStack;
    friend void pushContext(TervaneContext* context);
    friend void popContext(TervaneContext* context);

    int metaCode_;
    TervaneConnection* connection_;
    std::shared_ptr<TervaneConnection> keptConnection_;
    ContextStack* stack_ = nullptr;  // the stack the context is on, if any
};

// Root of every thread's stack; owns its connection.
class BaseContext : public TervaneContext {
public:
    explicit BaseContext(std::shared_ptr<TervaneConnection> connection);
    ~BaseContext() override;
    pybind11::object enter() override;
    void exit() override;
};

// What entering a connection pushes; does not own its connection (which
// owns it, or runs it for one sql call).
class DefaultContext : public TervaneContext {
public:
    explicit DefaultContext(TervaneConnection* connection) : TervaneContext(connection, 0) {}
    pybind11::object enter() override;
    void exit() override;
};

// A connection over the heap of a running engine call into Python: lends
// the heap and the heap's own session for that call only. It cannot be
// entered; once the call is over (expire) every use is refused.
class HeapConnection : public TervaneConnection {
public:
    explicit HeapConnection(krv::Heap* heap) : heap_(heap) {}
    ~HeapConnection() override;

    pybind11::object enter() override;  // NotSupportedError
    void exit() override;               // NotSupportedError
    pybind11::object sql(const std::string& script, pybind11::object vars) override;
    // A borrowed guard: the shared reference it hands out goes null when the guard goes.
    SessionGuard getSessionGuard() override;
    krv::Heap* getHeap() override;
    // A Session over a reference to the heap's session that goes null when
    // the engine call is over.
    pybind11::object session() override;

    // Ends the connection's use: called when the engine call returns.
    void expire();

private:
    krv::Heap* heap_;
    krv::SmartPointer<krv::Session> lent_;  // for session(); cleared by expire
};

// Pushed around one engine call into Python; owns its heap connection.
class HeapContext : public TervaneContext {
public:
    explicit HeapContext(krv::Heap* heap);
    ~HeapContext() override;
    pybind11::object enter() override;  // NotSupportedError
    void exit() override;               // NotSupportedError

private:
    std::shared_ptr<HeapConnection> owned_;
};

// A plain context over the connection current at its creation.
class EmptyContext : public TervaneContext {
public:
    EmptyContext();
    static EmptyContext* create() { return new EmptyContext(); }
    pybind11::object enter() override;
    void exit() override;
};

// While innermost, function objects build call expressions instead of
// running. Its builders work on the connection current at its creation.
class MetaCodeContext : public TervaneContext {
public:
    MetaCodeContext();
    static MetaCodeContext* create() { return new MetaCodeContext(); }
    pybind11::object enter() override;
    void exit() override;

    // The builders (meta-code builders file).
    pybind11::object var(const std::string& name);
    pybind11::object col(const std::string& name, pybind11::object qualifier);
    pybind11::object constant(pybind11::object value);
    pybind11::object colAlias(pybind11::object column, pybind11::object alias);
    pybind11::object parse(pybind11::object text);
    pybind11::object call(pybind11::object function, pybind11::args args);
    pybind11::object tableJoiner(const std::string& name, pybind11::args args);
    pybind11::object caseWhen(pybind11::list conditions, pybind11::list values, pybind11::object defaultValue);
};

// ---- the calling thread's stack -----------------------------------------------

// Builds the calling thread's stack: a new default session connection under a
// root context. A failure leaves the stack unbuilt, to be built again later.
void initThreadContextStack();
// The innermost context, its connection, and that connection's heap and
// session; each builds the stack first when needed.
TervaneContext* getCurrentContext();
TervaneConnection* getCurrentConnection();
krv::Heap* getCurrentHeap();
krv::Session* getCurrentSession();
// Pushes `context` as the innermost context (ProgrammingError when it is on a
// stack already).
void pushContext(TervaneContext* context);
// Pops `context`, which must be the calling thread's innermost context and not
// its root; otherwise ProgrammingError and the stack is unchanged.
void popContext(TervaneContext* context);
// Empties the calling thread's stack and releases its root (with the root's
// session); the next use builds a new root.
void clearThreadContextStack();
// True on a thread whose context stack is being torn down at thread exit,
// when Python may already have forgotten the thread and may be finalizing.
bool threadContextExiting();
// Number of contexts on the calling thread's stack, root included (0 when not built).
std::size_t threadContextStackSize();

}  // namespace pybind_kalvero
