// The client of a node, and the engine functions over it: xdb, remoteRun and runSQL.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "krv/exceptions.h"
#include "krv/function_def.h"
#include "krv/interrupt.h"
#include "krv/marshal.h"
#include "krv/operator_imp.h"
#include "krv/remote.h"
#include "krv/script.h"
#include "krv/session.h"
#include "remote/wire.h"
#include "script/script_ast.h"

namespace krv {
namespace remote {

using wire::WireError;

// State of one connection to a node. A call takes the mutex, sends one request and reads its whole
// answer, so requests and answers pair up by order alone. Errors come in two strengths: fail() and
// failFromNode() throw and leave the connection usable, while breakOff() also marks it broken,
// after which request() refuses to send anything more.
struct Client::Impl {
    // Stays -1 until connectSocket() succeeds, so the destructor, breakOff() and Client::close()
    // test it before touching the socket.
    int fd = -1;
    ClientOptions options;
    std::string prefix;  // "remote node host:port: "
    // Zero switches off the size check in request(). The login goes out in that state, and its
    // answer then supplies the node's limit.
    uint64_t maxRequestBytes = 0;
    // Held by request() from the first test to the end of the answer, and also taken by
    // Client::close().
    std::mutex mutex;
    std::string broken;  // why the connection is unusable; empty while it works

    ~Impl() {
        if (fd >= 0) ::close(fd);
    }

    [[noreturn]] void fail(const std::string& text) { throw RuntimeException(prefix + text); }

    // The node's error. One that already says where in the node's script it
    // happened is passed through a calling script as it is, so it does not
    // gain a second position (that of the remoteRun call).
    [[noreturn]] void failFromNode(const std::string& text) {
        // The distinct exception type tells the calling script that a position is already in the
        // text; any other message goes through fail() as a RuntimeException.
        if (hasPosition(text)) throw script::ScriptError(prefix + text);
        fail(text);
    }

    // True when `text` ends as positionText() ends a message: " at line L, column C."
    static bool hasPosition(const std::string& text) {
        const size_t at = text.rfind(" at line ");
        if (at == std::string::npos || text.empty() || text.back() != '.') return false;
        const std::string rest = text.substr(at + 9, text.size() - at - 10);
        // With "12, column 5" the comma is at 2, and skipping the 9 characters of ", column "
        // leaves "5". A comma at 0 would mean an empty line number.
        const size_t comma = rest.find(", column ");
        if (comma == std::string::npos || comma == 0) return false;
        const std::string line = rest.substr(0, comma), column = rest.substr(comma + 9);
        auto digits = [](const std::string& t) {
            return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
        };
        return digits(line) && digits(column);
    }

    // Ends the use of the connection, for cases where the position in the byte stream is no longer
    // known or the wait was given up. The reason is stored before throwing, so later calls report
    // it too. The socket is only shut down here; the descriptor stays owned by this object and is
    // closed in the destructor.
    [[noreturn]] void breakOff(const std::string& why) {
        broken = why;
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        fail(why);
    }

    int callTimeoutMs = 0;  // the bound of the call in progress
    bool loggingIn = false;  // the call in progress is the login

    // Words a wire error for the user. Timeouts and interrupts read differently during the login,
    // when there is no call on the node to speak of as cancelled.
    std::string lost(const WireError& e) const {
        if (e.kind() == WireError::CLOSED) return "the node closed the connection";
        if (e.kind() == WireError::TIMEOUT) {
            if (loggingIn) return "can't log in: no answer within " + secondsText(callTimeoutMs);
            return "the call did not end within " + secondsText(callTimeoutMs) +
                   "; it was cancelled on the node and the connection closed";
        }
        if (e.kind() == WireError::INTERRUPTED) {
            if (loggingIn) return "logging in was interrupted";
            return "the call was interrupted; it was cancelled on the node and the connection closed";
        }
        return e.what();
    }

    // Whole seconds are printed as integers and the rest with %g: 1000 gives "1 second", 30000 "30
    // seconds" and 1500 "1.5 seconds".
    static std::string secondsText(int ms) {
        if (ms % 1000 == 0) return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
        char text[32];
        std::snprintf(text, sizeof(text), "%g seconds", ms / 1000.0);
        return text;
    }

    // Reads one answer: its value, or throws the node's error.
    ConstantSP readAnswer() {
        // One pass per mark byte. Keep-alive marks and answers the node aborted midway both lead
        // back here to wait for the next mark; value, error and status are declared inside the
        // loop, so nothing of an aborted answer survives into the next pass.
        for (;;) {
            char mark = 0;
            try {
                // No time limit of its own is given here; the CallDeadline that request() holds
                // bounds the wait, however many keep-alive bytes arrive.
                wire::recvExact(fd, &mark, 1, -1);
            } catch (const WireError& e) {
                breakOff(lost(e));
            }
            if (mark == ANSWER_KEEPALIVE) continue;
            if (mark != ANSWER_START) breakOff("the node sent a malformed answer");
            wire::ChunkInputStream in(fd, -1, options.maxAnswerBytes);
            char status = 0;
            ConstantSP value;
            std::string error;
            IO_ERR e = in.readChar(status);
            // The first character of the body selects what follows: a marshalled value or an error
            // text. An unknown status becomes INVALIDDATA, so it takes the same path as a body
            // that can't be decoded.
            if (e == OK && status == ANSWER_OK) {
                e = marshal::read(in, value);
            } else if (e == OK && status == ANSWER_ERROR) {
                e = in.readText(error);
            } else if (e == OK) {
                e = INVALIDDATA;
            }
            if (e != OK) {
                // The order of these tests matters. An abort also shows up as a failed read, and
                // must be recognised first or a healthy connection would be broken off. The size
                // limit and stream failures come next because they explain the error better than
                // "malformed", which is left for bytes that arrived but made no sense.
                if (in.aborted()) continue;
                if (in.tooLarge()) breakOff(answerTooLargeText());
                if (!in.failure().empty()) breakOff(streamFailure(in));
                breakOff("the node sent a malformed answer");
            }
            // The body must be used up exactly. Bytes left over would be taken for the mark of the
            // next answer, and an abort can still come after the value was decoded, in which case
            // that value is dropped.
            if (!in.atEnd()) {
                if (in.aborted()) continue;
                if (!in.failure().empty()) breakOff(streamFailure(in));
                breakOff("the node sent a malformed answer");
            }
            // Thrown only once the whole answer has been read, so an error in a script leaves the
            // connection ready for the next request.
            if (status == ANSWER_ERROR) failFromNode(error);
            return value;
        }
    }

    // Whole mebibytes are shown as such: a limit of 8388608 gives "8 MiB", while 1000000 gives
    // "1000000 bytes".
    std::string answerTooLargeText() const {
        const uint64_t limit = options.maxAnswerBytes;
        constexpr uint64_t MIB = uint64_t(1) << 20;
        const std::string size =
            limit % MIB == 0 ? std::to_string(limit / MIB) + " MiB" : std::to_string(limit) + " bytes";
        return "the answer is larger than this client takes (" + size +
               "); it was cancelled on the node and the connection closed";
    }

    // Turns the state of a failed stream into the same wording lost() gives for an error thrown
    // directly, so a timeout reads alike whether it struck before or within the answer.
    std::string streamFailure(const wire::ChunkInputStream& in) const {
        if (in.closed()) return "the node closed the connection";
        if (in.failureKind() == WireError::TIMEOUT || in.failureKind() == WireError::INTERRUPTED) {
            return lost(WireError(in.failureKind(), in.failure()));
        }
        return in.failure();
    }

    // Sends one request and reads its answer, all within `timeoutMs` (by
    // `deadline` when it is given: the rest of the time to connect and log in).
    ConstantSP request(const DataOutputStream& body, int timeoutMs,
                       std::chrono::steady_clock::time_point deadline = {}) {
        // Calls from several threads queue here. Without a given deadline the time starts to run
        // after the lock is taken, so waiting for another thread's call does not use up this one's
        // timeout.
        std::lock_guard<std::mutex> lock(mutex);
        if (!broken.empty()) fail("the connection is closed (" + broken + ")");
        // Checked before a byte is sent, so a request that is too large costs only this call and
        // not the connection.
        if (maxRequestBytes != 0 && body.size() > maxRequestBytes) {
            fail("the request of " + std::to_string(body.size()) + " bytes exceeds the node's limit of " +
                 std::to_string(maxRequestBytes) + " bytes");
        }
        // Used for the messages of lost() only. For the login it is the full connect timeout,
        // although the deadline may leave less than that.
        callTimeoutMs = timeoutMs;
        // One deadline for the whole call: the node's keep-alive bytes show it
        // is alive but do not extend the wait.
        wire::CallDeadline bound(deadline != std::chrono::steady_clock::time_point{}
                                     ? deadline
                                     : std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
        try {
            wire::sendRequest(fd, body.getBuffer(), body.size(), -1);
        } catch (const WireError& e) {
            // The node may have said why it closed: read its answer first.
            if (e.kind() != WireError::CLOSED) breakOff(lost(e));
        }
        // Also reached when sending failed because the node closed the connection. If no answer is
        // waiting, the read fails in its turn and readAnswer() breaks the connection off.
        return readAnswer();
    }
};

uint64_t defaultAnswerBytes() { return defaultRequestMemory() * 4; }

namespace {

// Connects within the thread's call deadline (wire::CallDeadline), which the
// caller sets; an interrupt or the deadline throws WireError.
int connectSocket(const std::string& host, int port, int timeoutMs, std::string& error) {
    // Both IPv4 and IPv6 addresses are accepted, and the port is passed as digits, so no service
    // name is looked up.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0 || !found) {
        error = std::string("can't resolve the host: ") + ::gai_strerror(rc);
        return -1;
    }
    int result = -1;
    // Tries the addresses in the order the resolver gave them until one connects. `error` is
    // overwritten by each failed attempt, so the caller sees the last reason; after a success it
    // may still hold an earlier one, which is why the caller tests the descriptor.
    for (addrinfo* a = found; a && result < 0; a = a->ai_next) {
        // Non-blocking, so that connect() returns at once and the wait can be bounded and
        // interrupted.
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        int rcConnect = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rcConnect != 0 && errno == EINPROGRESS) {
            bool connected = false;
            // The descriptor and the address list have no owning object yet, so both are released
            // by hand before the error goes on to the caller.
            try {
                connected = wire::waitWritable(fd, timeoutMs);
            } catch (const WireError&) {
                ::close(fd);
                ::freeaddrinfo(found);
                throw;
            }
            if (!connected) {
                error = "can't connect: no answer within " + Client::Impl::secondsText(timeoutMs);
                ::close(fd);
                continue;
            }
            // Writable means only that the attempt has ended. SO_ERROR tells how, and it is copied
            // to errno so that the branch below words immediate and delayed failures alike.
            int soError = 0;
            socklen_t length = sizeof(soError);
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length);
            rcConnect = soError == 0 ? 0 : -1;
            errno = soError;
        }
        if (rcConnect != 0) {
            error = std::string("can't connect: ") + std::strerror(errno);
            ::close(fd);
            continue;
        }
        // The connected socket goes back to blocking mode; non-blocking was needed for the connect
        // alone.
        int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        // TCP_NODELAY sends small requests without waiting to merge them with later data, and
        // SO_KEEPALIVE lets the system notice a peer that vanished while the connection is idle.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
        result = fd;
    }
    ::freeaddrinfo(found);
    return result;
}

// Appends one value to a request body. A null pointer is treated like a value without a serialised
// form. The body is built in memory before request() is called, so a throw here leaves the
// connection untouched.
void writeValue(DataOutputStream& out, const ConstantSP& value, const std::string& what) {
    const IO_ERR e = value ? marshal::write(out, value) : INVALIDDATA;
    if (e == TOO_DEEP) {
        throw RuntimeException("remoteRun: " + what + " cannot be sent to a remote node: " +
                               marshal::tooDeepText("it"));
    }
    if (e != OK) {
        throw RuntimeException("remoteRun: " + what +
                               " cannot be sent to a remote node (functions, handles and other system values "
                               "have no serialised form).");
    }
}

}  // namespace

Client::Client(std::unique_ptr<Impl> impl, std::string address) : impl_(std::move(impl)), address_(std::move(address)) {}

// Defined here because the unique_ptr to Impl needs the complete type to destroy it.
Client::~Client() = default;

std::shared_ptr<Client> Client::connect(const std::string& host, int port, const std::string& user,
                                        const std::string& password, const ClientOptions& options) {
    // A colon in the host marks an IPv6 literal, which gets brackets so that its own colons can't
    // be confused with the one before the port.
    const bool v6 = host.find(':') != std::string::npos;
    std::string address = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
    // Owned from the start, so every throw below also closes a socket that was already opened.
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->prefix = "remote node " + address + ": ";
    if (port < 1 || port > 65535) impl->fail("invalid port");
    if (options.connectTimeoutMs <= 0 || options.readTimeoutMs <= 0) impl->fail("the timeouts must be positive");
    // One deadline for connecting and logging in.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.connectTimeoutMs);
    std::string error;
    try {
        // This bound ends with the try block; request() sets its own from the same deadline. With
        // 10 seconds allowed and 3 spent connecting, the login has 7 left.
        wire::CallDeadline bound(deadline);
        impl->fd = connectSocket(host, port, options.connectTimeoutMs, error);
    } catch (const WireError& e) {
        impl->fail(e.kind() == WireError::TIMEOUT
                       ? "can't connect: no answer within " + Client::Impl::secondsText(options.connectTimeoutMs)
                       : e.kind() == WireError::INTERRUPTED ? std::string("connecting was interrupted") : e.what());
    }
    if (impl->fd < 0) impl->fail(error);
    DataOutputStream body(DataOutputStream::InMemory{}, 64 + user.size() + password.size());
    // The fields are positional: request kind, protocol version, user, password. A change of order
    // or type has to be made on the node's side too.
    body.writeChar(REQUEST_LOGIN);
    body.writeInt(static_cast<int>(PROTOCOL_VERSION));
    body.writeText(user);
    body.writeText(password);
    // Changes only the wording of errors. It needs no reset when request() throws, as the Impl is
    // then destroyed.
    impl->loggingIn = true;
    ConstantSP limit = impl->request(body, options.connectTimeoutMs, deadline);
    impl->loggingIn = false;
    // A successful login is answered with a LONG scalar, the largest request in bytes the node
    // takes; anything else is treated as a malformed answer.
    if (!limit || !limit->isScalar() || limit->getType() != DT_LONG) impl->fail("the node sent a malformed answer");
    impl->maxRequestBytes = static_cast<uint64_t>(limit->getLong());
    return std::shared_ptr<Client>(new Client(std::move(impl), std::move(address)));
}

// Sends the script, the number of variables, then a name and value for each. `values` must hold at
// least as many entries as `names`, since both are read by the same index. A timeout of 0 or less
// selects the read timeout of the client.
ConstantSP Client::runScript(const std::string& script, const std::vector<std::string>& names,
                             const std::vector<ConstantSP>& values, int timeoutMs) {
    DataOutputStream body(DataOutputStream::InMemory{}, 256 + script.size());
    body.writeChar(REQUEST_SCRIPT);
    body.writeText(script);
    body.writeInt(static_cast<int>(names.size()));
    for (size_t i = 0; i < names.size(); ++i) {
        body.writeText(names[i]);
        writeValue(body, values[i], "the variable " + names[i]);
    }
    return impl_->request(body, timeoutMs > 0 ? timeoutMs : impl_->options.readTimeoutMs);
}

ConstantSP Client::call(const std::string& name, const std::vector<ConstantSP>& args, int timeoutMs) {
    DataOutputStream body(DataOutputStream::InMemory{}, 256);
    body.writeChar(REQUEST_CALL);
    body.writeText(name);
    body.writeInt(static_cast<int>(args.size()));
    // Errors number the arguments as the user wrote them in remoteRun(handle, function, args...),
    // the form without a timeout, where the first one is argument 3.
    for (size_t i = 0; i < args.size(); ++i) writeValue(body, args[i], "argument " + std::to_string(i + 3));
    return impl_->request(body, timeoutMs > 0 ? timeoutMs : impl_->options.readTimeoutMs);
}

// Waits for a call in progress, because request() holds the same mutex. An earlier reason for the
// breakage is kept, and a second close() changes nothing. The descriptor itself is released when
// the Impl is destroyed.
void Client::close() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->broken.empty()) impl_->broken = "closed by the client";
    if (impl_->fd >= 0) ::shutdown(impl_->fd, SHUT_RDWR);
}

}  // namespace remote

// ---- engine functions ---------------------------------------------------------------------

namespace {

std::string textArgument(const ConstantSP& value, const char* function, const char* what) {
    if (!value || !value->isScalar() || value->getType() != DT_STRING || value->isNull()) {
        throw RuntimeException(std::string(function) + ": " + what + " must be a non-empty STRING.");
    }
    return value->getString();
}

// BOOL is ruled out by name, so that true is not read as a timeout of one second. A null number
// still passes; timeoutArgument() rejects it.
bool isNumber(const ConstantSP& value) {
    return value && value->isScalar() && (value->getCategory() == INTEGRAL || value->getCategory() == FLOATING) &&
           value->getType() != DT_BOOL;
}

// The longest timeout: milliseconds that fit an int, about 24 days.
constexpr double MAX_TIMEOUT_SECONDS = 2000000;

// A timeout given in seconds (a positive number, fractions allowed) in milliseconds.
int timeoutArgument(const ConstantSP& value, const char* function) {
    // Whatever is not a usable number becomes 0, which fails the range test below. That test is
    // written as a negation so that NaN fails it too.
    const double seconds = isNumber(value) && !value->isNull() ? value->getDouble() : 0;
    if (!(seconds > 0 && seconds <= MAX_TIMEOUT_SECONDS)) {
        throw RuntimeException(std::string(function) + ": the timeout must be a positive number of seconds, at most " +
                               std::to_string(static_cast<long long>(MAX_TIMEOUT_SECONDS)) + ".");
    }
    // Rounds to the nearest millisecond: 1.5 gives 1500. The lower bound of 1 matters because
    // 0.0001 would round to 0, which runScript() and call() take as no timeout given. The largest
    // input gives 2000000000, which still fits an int.
    return std::max(1, static_cast<int>(seconds * 1000 + 0.5));
}

}  // namespace

// xdb(host, port, userId, password[, timeout]): the timeout, in seconds, bounds
// connecting and logging in together, and then each call on the handle that
// gives none of its own (by default 10 seconds to connect and log in, and 30
// for each call).
ConstantSP OperatorImp::xdb(Heap*, std::vector<ConstantSP>& args) {
    if (args.size() != 4 && args.size() != 5) throw RuntimeException("xdb: takes (host, port, userId, password[, timeout]).");
    const std::string host = textArgument(args[0], "xdb", "the host");
    const ConstantSP& port = args[1];
    // The kind of value is settled before getLong() is called, and the range is tested on the
    // long, before the cast to int further down could cut it short.
    if (!port || !port->isScalar() || port->getCategory() != INTEGRAL || port->isNull() || port->getLong() < 1 ||
        port->getLong() > 65535) {
        throw RuntimeException("xdb: the port must be an integer from 1 to 65535.");
    }
    const std::string user = textArgument(args[2], "xdb", "the user name");
    // Checked apart from textArgument() because a null STRING is accepted as a password.
    if (!args[3] || !args[3]->isScalar() || args[3]->getType() != DT_STRING) {
        throw RuntimeException("xdb: the password must be a STRING.");
    }
    remote::ClientOptions options;
    // A fifth argument that is nothing or a null scalar counts as left out, and the defaults of
    // ClientOptions stay.
    if (args.size() == 5 && !(args[4] && (args[4]->isNothing() || (args[4]->isScalar() && args[4]->isNull())))) {
        options.connectTimeoutMs = options.readTimeoutMs = timeoutArgument(args[4], "xdb");
    }
    auto client =
        remote::Client::connect(host, static_cast<int>(port->getLong()), user, args[3]->getString(), options);
    // The handle is made only after connecting and logging in have succeeded, so a refused login
    // is thrown from xdb itself.
    return new remote::RemoteHandle(std::move(client));
}

// remoteRun(handle, [timeout,] script) or remoteRun(handle, [timeout,] function, args...):
// a number in second place is the timeout of this call in seconds (a script
// or function is a STRING or a function there, so nothing else is taken for it).
ConstantSP OperatorImp::remoteRun(Heap*, std::vector<ConstantSP>& args) {
    const char* shape = "remoteRun: takes (handle, [timeout,] script) or (handle, [timeout,] function, args...).";
    if (args.size() < 2) throw RuntimeException(shape);
    auto* handle = dynamic_cast<remote::RemoteHandle*>(args[0].get());
    if (!handle) throw RuntimeException("remoteRun: the first argument must be the handle of a remote node (xdb).");
    // Index of the script or function: 1, or 2 when a timeout comes first. A timeoutMs left at 0
    // makes the client use the handle's own timeout.
    size_t at = 1;
    int timeoutMs = 0;
    if (isNumber(args[1])) {
        timeoutMs = timeoutArgument(args[1], "remoteRun");
        // A timeout with nothing after it, as in remoteRun(h, 5), has nothing to run.
        if (args.size() < 3) throw RuntimeException(shape);
        at = 2;
    }
    std::string name;
    // Only the name travels, not the definition, so the node has to know a function of that name;
    // an unnamed one can't be sent.
    if (args[at] && args[at]->getType() == DT_FUNCTIONDEF) {
        auto* function = dynamic_cast<FunctionDef*>(args[at].get());
        if (!function || function->getName().empty()) {
            throw RuntimeException("remoteRun: only a named function can run on a remote node.");
        }
        name = function->getName();
    } else {
        name = textArgument(args[at], "remoteRun", "the script or function name");
        // A STRING standing last is a script, while one followed by arguments names a function. So
        // remoteRun(h, "f") runs the text f as a script, but remoteRun(h, f) with a function value
        // calls f without arguments.
        if (args.size() == at + 1) return handle->client()->runScript(name, {}, {}, timeoutMs);
    }
    std::vector<ConstantSP> rest(args.begin() + static_cast<std::ptrdiff_t>(at) + 1, args.end());
    return handle->client()->call(name, rest, timeoutMs);
}

ConstantSP OperatorImp::runSQL(Heap* heap, std::vector<ConstantSP>& args) {
    if (args.empty() || args.size() > 3) throw RuntimeException("runSQL: takes (script[, options, vars]).");
    const std::string script = textArgument(args[0], "runSQL", "the script");
    // Variables that are missing, nothing or null all mean a plain run without any.
    if (args.size() < 3 || !args[2] || args[2]->isNothing() || (args[2]->isScalar() && args[2]->isNull())) {
        return Script::run(heap, script);
    }
    const ConstantSP& vars = args[2];
    if (!vars->isDictionary() || vars->keys()->getCategory() != LITERAL) {
        throw RuntimeException("runSQL: the variables must be a dictionary with STRING keys.");
    }
    ConstantSP keys = vars->keys(), values = vars->values();
    std::unordered_map<std::string, ConstantSP> named;
    // Pairs keys and values by position. The map is local and passed by pointer, so it is valid
    // only until runSQL returns.
    for (INDEX i = 0; i < keys->size(); ++i) named[keys->getString(i)] = values->get(i);
    return Script::run(heap, script, &named);
}

}  // namespace krv
