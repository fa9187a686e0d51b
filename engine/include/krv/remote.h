// Remote nodes: an engine process that serves its runtime to other processes
// over TCP, and the client that runs scripts on it (xdb, remoteRun).
//
// Wire format (numbers little-endian; values in the marshal format of
// krv/marshal.h; texts as DataOutputStream::writeText writes them):
//
//   request  := length:u64 body            at most the node's request limit
//   body     := 'L' version:u32 user:text password:text      log in (first request)
//             | 'S' script:text count:u32 (name:text value)*  run a script with variables
//             | 'C' name:text count:u32 value*                call a function by name
//   answer   := 'K'* 'A' chunk* end
//   chunk    := length:u32 bytes           1 <= length < 0xFFFFFFFF
//   end      := 0:u32
//   abort    := 0xFFFFFFFF:u32             the answer so far is void; a new 'A' answer follows
//
// The chunks of an answer carry 'O' value or 'E' error:text. 'K' bytes keep
// a waiting client informed that the node is alive while a request runs.
// The answer to a login is 'O' with the node's request limit (LONG).
//
// A connection logs in once; each request then runs in the connection's own
// engine session, so variables persist per connection. The traffic is not
// encrypted.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "krv/constant.h"
#include "krv/scalar.h"

namespace krv {
namespace remote {

constexpr uint32_t PROTOCOL_VERSION = 1;
constexpr char REQUEST_LOGIN = 'L';
constexpr char REQUEST_SCRIPT = 'S';
constexpr char REQUEST_CALL = 'C';
constexpr char ANSWER_KEEPALIVE = 'K';
constexpr char ANSWER_START = 'A';
constexpr char ANSWER_OK = 'O';
constexpr char ANSWER_ERROR = 'E';
constexpr uint32_t CHUNK_ABORT = 0xFFFFFFFFu;

// The one answer to every refused login, whatever was wrong.
extern const char* const LOGIN_REFUSED;

// The largest login request, whatever the node's request limit; the longest
// user name, and so the longest password such a request carries.
constexpr uint64_t MAX_LOGIN_BYTES = 64 * 1024;
constexpr size_t MAX_USER_NAME_BYTES = 64;
constexpr size_t MAX_PASSWORD_BYTES = MAX_LOGIN_BYTES - 1 - 4 - 4 - MAX_USER_NAME_BYTES - 4;

// The file of users and password hashes under a node's home.
class UserStore {
public:
    static constexpr int DEFAULT_ITERATIONS = 210000;

    // The users of `<home>/users`. When the file does not exist it is created
    // with the user "admin" and `adminPassword`; an empty password then
    // refuses (RuntimeException), as does a damaged file.
    static std::shared_ptr<UserStore> open(const std::string& home, const std::string& adminPassword,
                                           int iterations = DEFAULT_ITERATIONS);
    // True when the user exists and the password is theirs, as the users
    // file says now (see refresh). Takes the same time for an unknown user
    // as for a wrong password. The password a user last logged in with is
    // remembered as a keyed hash (the key random, of this process only), so
    // that the same password again passes at once: a burst of a user's
    // connections costs one slow hash, not one each. A changed password
    // forgets it.
    bool verify(const std::string& user, const std::string& password) const;
    // True when `user` is a user as the users file says now (see refresh).
    bool has(const std::string& user) const;
    // Takes the changes `tervane-node user add|remove|passwd` made to the
    // users file since it was read last: the file is read again when it is
    // not the one read before (costing a stat of it when it is). A file that
    // cannot be read or is damaged is not taken: the users read last stay,
    // and a warning is logged once for it. Returns the number of versions of
    // the file taken so far, which grows with each change taken.
    uint64_t refresh() const;
    const std::string& path() const { return path_; }
    // The names that `tervane-node user unlock` asked to unlock since the
    // last call (the request is taken from the home); empty when there is
    // none, or when a change of the users file holds its lock just now.
    std::vector<std::string> takeUnlocks() const;

    // Changes to the users file of `home` (tervane-node user ...). Each reads
    // the file, changes one user and writes it whole in place; a node running
    // on `home` takes the change at its next login (refresh).
    // RuntimeException for a missing or damaged file, an invalid name or
    // password, a user that exists already (add) or does not (remove,
    // passwd), and for removing admin.
    static void addUser(const std::string& home, const std::string& user, const std::string& password,
                        int iterations = DEFAULT_ITERATIONS);
    static void removeUser(const std::string& home, const std::string& user);
    static void changePassword(const std::string& home, const std::string& user, const std::string& password,
                               int iterations = DEFAULT_ITERATIONS);
    // Asks the node running on `home` to lift the locks of `user` and forget
    // its failed logins (a node honours it at the next login as that user).
    static void requestUnlock(const std::string& home, const std::string& user);

private:
    struct Entry {
        int iterations;
        std::string salt;
        std::string hash;
    };
    using Entries = std::unordered_map<std::string, Entry>;
    // Which file the users were read from: a change of the file (written
    // through a new file renamed in place, or edited) changes one of these.
    struct FileVersion {
        unsigned long long device = 0, inode = 0;
        long long size = -1, modified = 0, changed = 0;  // times in ns
        bool operator==(const FileVersion& o) const {
            return device == o.device && inode == o.inode && size == o.size && modified == o.modified &&
                   changed == o.changed;
        }
    };
    static FileVersion versionOf(const struct stat& info);
    static std::shared_ptr<const Entries> parse(const std::string& path, const std::string& text);
    // The users as the file says now (refresh, then the users read last).
    std::shared_ptr<const Entries> current() const;
    std::string path_;
    int iterations_ = DEFAULT_ITERATIONS;
    mutable std::mutex usersMutex_;  // guards the five below
    mutable std::shared_ptr<const Entries> users_;
    mutable FileVersion version_;  // of the file users_ came from
    mutable FileVersion refused_;  // of the last file not taken, once warned about
    mutable bool warned_ = false;
    mutable uint64_t versions_ = 1;
    std::string memoKey_;
    mutable std::mutex memoMutex_;
    // The keyed hash of the password a user last logged in with, and the
    // hash of the entry it was checked against.
    mutable std::unordered_map<std::string, std::pair<std::string, std::string>> memo_;
};

// The memory a node's request may take unless told: a 64th of the
// machine's memory (of its control group's limit when that is lower), so
// that sixteen requests at once keep within a quarter of it.
uint64_t defaultRequestMemory();
// The memory all of a node's requests and sessions may hold together unless
// told: half of the machine's memory (of its control group's limit when
// that is lower).
uint64_t defaultNodeMemory();
// The largest answer a client takes unless told: a sixteenth of the
// machine's memory (of its control group's limit when that is lower). The
// values it makes may take a few times its bytes.
uint64_t defaultAnswerBytes();

struct NodeOptions {
    std::string listenAddress = "127.0.0.1";
    int port = 8848;  // 0: an ephemeral port
    uint64_t maxRequestBytes = uint64_t(512) << 20;
    // The memory one request may take (0: no limit), counted from the
    // decoding of its values to the end of its run (krv/memory_budget.h); a
    // request that needs more is stopped and answered with an error, and the
    // connection goes on.
    uint64_t maxRequestMemory = defaultRequestMemory();
    // The memory the node's requests and sessions may hold together (0: no
    // limit but the process's address-space limits): what the running
    // requests take and what each open session kept from its requests, until
    // it closes. A request that would take more is stopped and answered with
    // an error, and the connection goes on. Under an address-space limit of
    // the process (RLIMIT_AS, RLIMIT_DATA) the node keeps within what the
    // limit leaves beside its threads' stacks and the program.
    uint64_t maxNodeMemory = defaultNodeMemory();
    // The longest a request may run (0: no limit); one that runs longer is
    // stopped and answered with an error. A request is stopped as well when
    // its client closes the connection while it runs.
    int statementTimeoutMs = 0;
    // Logged-in connections served at a time, every user's.
    int maxConnections = 64;
    // Places beyond maxConnections that only admin takes (logged in with
    // its password or the operator key), so that no other user's logins
    // keep admin out.
    int adminConnections = 4;
    // The most connections one user other than admin holds at a time (0: a
    // quarter of maxConnections, at least 1), so that no user keeps the
    // others out.
    int maxUserConnections = 0;
    // Connections that have not logged in yet, held cheaply (no thread) until
    // their login deadline: when they are this many, a new connection takes
    // the place of the oldest one of the source address that holds the most,
    // one still sending its login before one waiting for its check. (Bounded
    // by the process's open file limit as well.)
    int maxPendingLogins = 1024;
    // The whole login, from the connection to the answer, within this time.
    int loginTimeoutMs = 5000;
    // Password checks running at a time on the whole node; a source address
    // gets its share of them in turn with the others.
    int maxLoginChecks = 2;
    // A user name with this many failed logins in a row from one source
    // address is locked for loginLockMs, for that address only.
    int loginLockFailures = 10;
    int loginLockMs = 300000;
    // A request must arrive whole within this time once it began.
    int requestTimeoutMs = 30000;
    // How often a client waiting for its answer hears that the node is alive.
    int keepAliveMs = 2000;
    // The delay of a refused login; it doubles with each further failure from
    // the same address or for the same user name from that address (and with
    // every eight on the whole node), up to maxLoginDelayMs.
    int loginDelayMs = 300;
    int maxLoginDelayMs = 5000;
};

// Serves the engine runtime of this process: one thread per connection, each
// with its own session. The runtime must be running while it serves.
class Node {
public:
    Node(NodeOptions options, std::shared_ptr<UserStore> users);
    ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Binds and listens; throws RuntimeException on failure.
    void listen();
    // "address:port" as bound (the port resolved when 0 was asked for).
    std::string address() const;
    int port() const { return port_; }
    // Accepts connections until stop(); then closes every connection and waits
    // up to `drainMs` for their threads. False when some request was still
    // running at the end (its thread is left to finish on its own).
    bool run(int drainMs = 10000);
    // Makes run() return; callable from any thread.
    void stop();
    // Serves one connected socket on the calling thread until it closes;
    // the socket is closed on return. `peer` names the client's address.
    void serve(int fd, const std::string& peer);
    int activeConnections() const;

    struct State;

private:
    NodeOptions options_;
    std::shared_ptr<UserStore> users_;
    std::shared_ptr<State> state_;
    int listenFd_ = -1;
    int port_ = 0;
};

struct ClientOptions {
    // The longest connecting and logging in may take, together.
    int connectTimeoutMs = 10000;
    // The longest one call may take, from sending the request to the end of
    // its answer, unless the call gives its own; the node's keep-alive bytes
    // do not extend it. A call past it is cancelled on the node (the
    // connection closes) and fails.
    int readTimeoutMs = 30000;
    // The largest answer taken, in bytes as they come (0: no limit): a
    // longer one fails the call, and the connection closes (which stops the
    // answer on the node).
    uint64_t maxAnswerBytes = defaultAnswerBytes();
};

// One logged-in connection to a node. Calls are serialised; a connection that
// broke stays broken and every later call says so.
class Client {
public:
    static std::shared_ptr<Client> connect(const std::string& host, int port, const std::string& user,
                                           const std::string& password, const ClientOptions& options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // `timeoutMs` bounds this call (0: the connection's readTimeoutMs). A
    // call past it, or interrupted (krv/interrupt.h: the calling thread's
    // interrupt is asked while it waits), closes the connection, which
    // cancels the request on the node, and throws RuntimeException.
    ConstantSP runScript(const std::string& script, const std::vector<std::string>& names,
                         const std::vector<ConstantSP>& values, int timeoutMs = 0);
    ConstantSP call(const std::string& name, const std::vector<ConstantSP>& args, int timeoutMs = 0);
    // "host:port", the prefix of every error from this node.
    const std::string& address() const { return address_; }
    void close();

    struct Impl;

private:
    explicit Client(std::unique_ptr<Impl> impl, std::string address);
    std::unique_ptr<Impl> impl_;
    std::string address_;
};

// The engine value of a remote node: a handle whose copies share the connection.
class RemoteHandle : public Handle {
public:
    explicit RemoteHandle(std::shared_ptr<Client> client)
        : Handle(3, "remote node " + client->address()), client_(std::move(client)) {}
    const std::shared_ptr<Client>& client() const { return client_; }
    ConstantSP getValue() const override { return new RemoteHandle(client_); }

private:
    std::shared_ptr<Client> client_;
};

}  // namespace remote
}  // namespace krv
