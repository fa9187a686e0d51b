// Connections, contexts and the per-thread context stack.
#include "core/context.h"

#include <algorithm>
#include <iterator>
#include <deque>

#include "core/exceptions.h"
#include "core/pybind.h"
#include "krv/kalvero_lib.h"
#include "krv/session.h"
#include "session/session.h"

namespace py = pybind11;

namespace pybind_kalvero {

namespace {

const char* const EXIT_WITHOUT_ENTER = "__exit__ without a matching __enter__.";
const char* const EXIT_NOT_INNERMOST = "__exit__ of a context that is not the innermost one on this thread.";
const char* const EXIT_NOT_ON_STACK = "__exit__ of a context that is no longer on the context stack.";

}  // namespace

// One per thread. `contexts` lists non-owning pointers, innermost last; its
// first entry is the root while the stack is built.
// Set while this thread's stack is destroyed at thread exit.
thread_local bool exiting = false;

struct ContextStack {
    std::deque<TervaneContext*> contexts;
    std::unique_ptr<BaseContext> root;
    bool built = false;

    ~ContextStack() {
        exiting = true;
        clear();
    }

    // Contexts still listed are told they are on no stack any more; the root
    // (with its connection and session) goes last.
    void clear() {
        for (TervaneContext* context : contexts) context->stack_ = nullptr;
        contexts.clear();
        built = false;
        root.reset();
    }

    // A new root over a new default connection; on failure nothing changes.
    void build() {
        auto newRoot = std::make_unique<BaseContext>(std::make_shared<DefaultSessionConnection>());
        clear();
        contexts.push_back(newRoot.get());
        newRoot->stack_ = this;
        root = std::move(newRoot);
        built = true;
    }

    void erase(TervaneContext* context) {
        // Mostly the innermost one: searched from the top.
        auto it = std::find(contexts.rbegin(), contexts.rend(), context);
        if (it != contexts.rend()) contexts.erase(std::next(it).base());
        context->stack_ = nullptr;
    }
};

namespace {

thread_local ContextStack contextStack;

inline ContextStack& builtStack() {
    ContextStack& stack = contextStack;
    if (!stack.built) initThreadContextStack();
    return stack;
}

}  // namespace

// ---- connections ------------------------------------------------------------------

TervaneConnection::~TervaneConnection() = default;

BaseConnection::BaseConnection(krv::SmartPointer<krv::Session> session) : engineSession_(std::move(session)) {}

BaseConnection::~BaseConnection() = default;  // pushed contexts leave the stack as they go

py::object BaseConnection::enter() {
    enterContext();
    return py::cast(this, py::return_value_policy::reference);
}

void BaseConnection::exit() { exitContext(); }

void BaseConnection::enterContext() {
    auto context = std::make_unique<DefaultContext>(this);
    pushContext(context.get());
    pushed_.push_back(std::move(context));
    entered_ = true;
}

void BaseConnection::exitContext() {
    if (pushed_.empty()) throw BindProgrammingException(EXIT_WITHOUT_ENTER);
    if (!pushed_.back()->isOnStack()) {
        // Its thread's stack was cleared under it: nothing to pop, drop it.
        pushed_.pop_back();
        entered_ = !pushed_.empty();
        throw BindProgrammingException(EXIT_NOT_ON_STACK);
    }
    popContext(pushed_.back().get());  // refuses, changing nothing, unless innermost here
    pushed_.pop_back();
    entered_ = !pushed_.empty();
}

// Outside a with block the script runs under a temporary context over this
// connection, which leaves the stack however the script ends.
py::object BaseConnection::sql(const std::string& script, py::object vars) {
    std::unique_ptr<DefaultContext> temporary;
    if (!entered_) {
        temporary = std::make_unique<DefaultContext>(this);
        pushContext(temporary.get());
    }
    return execInSession(engineSession_, script, std::move(vars));  // the context's destructor pops it
}

SessionGuard BaseConnection::getSessionGuard() { return SessionGuard(engineSession_, false); }

krv::Heap* BaseConnection::getHeap() { return engineSession_->getHeap(); }

py::object BaseConnection::session() {
    return py::cast(new TervaneSession(engineSession_, false), py::return_value_policy::take_ownership);
}

DefaultSessionConnection::DefaultSessionConnection() : BaseConnection(krv::KalveroLib::createSession()) {}

// ---- contexts ---------------------------------------------------------------------

// Also when the context goes on another thread than the one whose stack it
// is on (a connection released there), so no stack keeps a dangling entry;
// like every change of a stack by the binding, this runs under the GIL.
TervaneContext::~TervaneContext() {
    if (stack_ != nullptr) stack_->erase(this);
}

TervaneContext::TervaneContext(TervaneConnection* connection, int metaCode, bool keepConnection)
    : metaCode_(metaCode), connection_(connection) {
    if (keepConnection && connection != nullptr) keptConnection_ = connection->weak_from_this().lock();
}

BaseContext::BaseContext(std::shared_ptr<TervaneConnection> connection) : TervaneContext(connection.get(), 0, true) {}

BaseContext::~BaseContext() = default;

py::object BaseContext::enter() {
    pushContext(this);
    return py::cast(this, py::return_value_policy::reference);
}

void BaseContext::exit() { popContext(this); }

py::object DefaultContext::enter() {
    pushContext(this);
    return py::cast(this, py::return_value_policy::reference);
}

void DefaultContext::exit() { popContext(this); }

// ---- heap connections and contexts ----------------------------------------------------

namespace {

const char* const UNSUPPORTED_ENTER = "Unsupported __enter__ method.";
const char* const UNSUPPORTED_EXIT = "Unsupported __exit__ method.";

}  // namespace

HeapConnection::~HeapConnection() { expire(); }

py::object HeapConnection::enter() { throw BindNotSupportedException(UNSUPPORTED_ENTER); }

void HeapConnection::exit() { throw BindNotSupportedException(UNSUPPORTED_EXIT); }

py::object HeapConnection::sql(const std::string& script, py::object vars) {
    DefaultContext temporary(this);
    pushContext(&temporary);  // leaves the stack with `temporary`
    SessionGuard guard = getSessionGuard();
    return execInSession(guard.session(), script, std::move(vars));
}

SessionGuard HeapConnection::getSessionGuard() {
    krv::Session* session = heap_ != nullptr ? heap_->getSession() : nullptr;
    return SessionGuard(krv::SmartPointer<krv::Session>(session), true);
}

krv::Heap* HeapConnection::getHeap() {
    if (heap_ == nullptr) throw BindInterfaceException("Invalid Reference of Object.");
    return heap_;
}

py::object HeapConnection::session() {
    if (!lent_ && heap_ != nullptr) lent_ = krv::SmartPointer<krv::Session>(heap_->getSession());
    return py::cast(new TervaneSession(lent_, false), py::return_value_policy::take_ownership);
}

void HeapConnection::expire() {
    heap_ = nullptr;
    lent_.clear();  // every Session handed out sees no session from now on
    lent_.reset();
}

HeapContext::HeapContext(krv::Heap* heap) : TervaneContext(nullptr, 0), owned_(std::make_shared<HeapConnection>(heap)) {
    setConnection(owned_.get());
}

HeapContext::~HeapContext() { owned_->expire(); }

py::object HeapContext::enter() { throw BindNotSupportedException(UNSUPPORTED_ENTER); }

void HeapContext::exit() { throw BindNotSupportedException(UNSUPPORTED_EXIT); }

// ---- contexts Python makes ---------------------------------------------------------------

EmptyContext::EmptyContext() : TervaneContext(getCurrentConnection(), 0, true) {}

py::object EmptyContext::enter() {
    pushContext(this);
    return py::cast(this, py::return_value_policy::reference);
}

void EmptyContext::exit() { popContext(this); }

MetaCodeContext::MetaCodeContext() : TervaneContext(getCurrentConnection(), 1, true) {}

py::object MetaCodeContext::enter() {
    pushContext(this);
    return py::cast(this, py::return_value_policy::reference);
}

void MetaCodeContext::exit() { popContext(this); }

// ---- the calling thread's stack -------------------------------------------------------

void initThreadContextStack() { contextStack.build(); }

TervaneContext* getCurrentContext() { return builtStack().contexts.back(); }

TervaneConnection* getCurrentConnection() { return builtStack().contexts.back()->getConnection(); }

krv::Heap* getCurrentHeap() { return getCurrentConnection()->getHeap(); }

krv::Session* getCurrentSession() { return getCurrentHeap()->getSession(); }

void pushContext(TervaneContext* context) {
    if (context->stack_ != nullptr) throw BindProgrammingException("The context is entered already.");
    ContextStack& stack = builtStack();
    stack.contexts.push_back(context);
    context->stack_ = &stack;
}

void popContext(TervaneContext* context) {
    ContextStack& stack = contextStack;
    if (context->stack_ == nullptr) throw BindProgrammingException(EXIT_NOT_ON_STACK);
    if (context->stack_ != &stack || context == stack.root.get() || stack.contexts.back() != context)
        throw BindProgrammingException(EXIT_NOT_INNERMOST);
    stack.contexts.pop_back();
    context->stack_ = nullptr;
}

void clearThreadContextStack() { contextStack.clear(); }

bool threadContextExiting() { return exiting; }

std::size_t threadContextStackSize() { return contextStack.built ? contextStack.contexts.size() : 0; }

}  // namespace pybind_kalvero
