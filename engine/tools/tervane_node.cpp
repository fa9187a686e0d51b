// tervane-node: serves this process's engine runtime to remote clients.
//
//   tervane-node --port 8848 --home DIR [--listen ADDRESS] [--max-request-bytes N]
//                [--max-request-memory N] [--max-node-memory N] [--max-connections N]
//                [--admin-connections N] [--max-user-connections N] [--request-timeout SECONDS]
//                [--max-pending-logins N] [--login-timeout SECONDS]
//                [--login-lock-failures N] [--login-lock-seconds SECONDS]
//                [--statement-timeout SECONDS] [--password-file PATH|-]
//   tervane-node user add|remove|passwd NAME --home DIR [--password-file PATH|-]
//   tervane-node user unlock NAME --home DIR
//
// A first start on a home without users needs the password of the user
// "admin" it creates: the first line of --password-file (standard input for
// "-"), or TERVANE_ADMIN_PASSWORD, whose text is wiped from the process's
// environment once read. SIGTERM and SIGINT stop the node: the connections
// close and the runtime stops as at any shutdown. The user command manages
// the users file; the password comes from --password-file, else from a
// prompt on a terminal, else from the first line of standard input. A node
// running on the home takes each change at once (a removed user's
// connections close). `user unlock` lifts the login locks of a user, which a
// running node honours at the next login as that user. Each start writes a
// new operator key to <home>/users.admin-key (mode 0600): a login as admin
// with the key as its password gets in whatever guessers on its address have
// locked.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "krv/kalvero_lib.h"
#include "krv/remote.h"

namespace {

void usage() {
    std::cerr << "usage: tervane-node --port PORT --home DIR [--listen ADDRESS] [--max-request-bytes N]\n"
                 "                    [--max-request-memory N] [--max-node-memory N] [--max-connections N]\n"
                 "                    [--admin-connections N] [--max-user-connections N] [--request-timeout SECONDS]\n"
                 "                    [--max-pending-logins N] [--login-timeout SECONDS]\n"
                 "                    [--login-lock-failures N] [--login-lock-seconds SECONDS]\n"
                 "                    [--statement-timeout SECONDS] [--password-file PATH|-]\n"
                 "       tervane-node user add|remove|passwd NAME --home DIR [--password-file PATH|-]\n"
                 "       tervane-node user unlock NAME --home DIR\n"
                 "Listens on 127.0.0.1 unless --listen names another address; port 0 takes a free port.\n"
                 "The traffic is not encrypted: serve only loopback or a trusted network.\n";
}

// The first line of `text`, without its line break.
std::string firstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// The password in the first line of the file `source`, or of standard input for "-".
std::string passwordFrom(const std::string& source) {
    std::stringstream text;
    if (source == "-") {
        text << std::cin.rdbuf();
    } else {
        std::ifstream in(source, std::ios::binary);
        if (!in) throw std::runtime_error("can't read the password file " + source + ": " + std::strerror(errno));
        text << in.rdbuf();
    }
    std::string password = firstLine(text.str());
    if (password.empty()) {
        throw std::runtime_error(source == "-" ? "standard input holds no password"
                                               : "the password file " + source + " holds no password");
    }
    return password;
}

// Reads a line from the terminal without showing it.
std::string promptHidden(const std::string& prompt) {
    std::cerr << prompt << std::flush;
    termios saved{};
    const bool terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    std::getline(std::cin, line);
    if (terminal) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << "\n";
    return line;
}

// The value of the environment variable `name`, its text then wiped where the
// process keeps it: /proc/<pid>/environ shows that memory for the process's
// life, and unsetenv alone would leave the password there.
std::string takeEnvironment(const char* name) {
    char* value = std::getenv(name);
    if (!value) return std::string();
    std::string copy = value;
    std::memset(value, 0, std::strlen(value));
    ::unsetenv(name);
    return copy;
}

// tervane-node user add|remove|passwd|unlock NAME --home DIR [--password-file PATH|-]
int userCommand(int argc, char** argv) {
    if (argc < 4) {
        usage();
        return 2;
    }
    const std::string action = argv[2], user = argv[3];
    std::string home, passwordFile;
    bool haveFile = false;
    for (int i = 4; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc || (flag != "--home" && flag != "--password-file")) {
            std::cerr << "tervane-node user: unknown option or missing value: " << flag << "\n";
            usage();
            return 2;
        }
        (flag == "--home" ? home : passwordFile) = argv[++i];
        if (flag == "--password-file") haveFile = true;
    }
    if (home.empty() || (action != "add" && action != "remove" && action != "passwd" && action != "unlock")) {
        usage();
        return 2;
    }
    try {
        if (action == "remove") {
            krv::remote::UserStore::removeUser(home, user);
            std::printf("removed the user %s\n", user.c_str());
            return 0;
        }
        if (action == "unlock") {
            krv::remote::UserStore::requestUnlock(home, user);
            std::printf("unlocked the user %s: a node running on this home lets it in again at its next login\n",
                        user.c_str());
            return 0;
        }
        std::string password;
        if (haveFile) {
            password = passwordFrom(passwordFile);
        } else if (::isatty(STDIN_FILENO)) {
            password = promptHidden("Password for " + user + ": ");
            if (promptHidden("The same again: ") != password) throw std::runtime_error("the passwords differ");
        } else {
            password = passwordFrom("-");
        }
        if (action == "add") {
            krv::remote::UserStore::addUser(home, user, password);
            std::printf("added the user %s\n", user.c_str());
        } else {
            krv::remote::UserStore::changePassword(home, user, password);
            std::printf("changed the password of %s\n", user.c_str());
        }
        std::fill(password.begin(), password.end(), '\0');
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "tervane-node user: " << e.what() << "\n";
        return 1;
    }
}

bool number(const char* text, long long low, long long high, long long& out) {
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high) return false;
    out = value;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "user") return userCommand(argc, argv);
    krv::remote::NodeOptions options;
    std::string home, passwordFile;
    bool havePort = false;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            usage();
            return 0;
        }
        if (i + 1 >= argc) {
            std::cerr << "tervane-node: " << flag << " needs a value\n";
            usage();
            return 2;
        }
        const char* value = argv[++i];
        long long n = 0;
        bool ok = true;
        if (flag == "--port") {
            ok = number(value, 0, 65535, n);
            options.port = static_cast<int>(n);
            havePort = ok;
        } else if (flag == "--home") {
            home = value;
            ok = !home.empty();
        } else if (flag == "--listen") {
            options.listenAddress = value;
            ok = !options.listenAddress.empty();
        } else if (flag == "--max-request-bytes") {
            ok = number(value, 64, LLONG_MAX, n);
            options.maxRequestBytes = static_cast<uint64_t>(n);
        } else if (flag == "--max-request-memory") {
            // Bytes; 0: no limit.
            ok = number(value, 0, LLONG_MAX, n) && (n == 0 || n >= (1LL << 20));
            options.maxRequestMemory = static_cast<uint64_t>(n);
        } else if (flag == "--max-node-memory") {
            // Bytes; 0: no limit but the process's address-space limits.
            ok = number(value, 0, LLONG_MAX, n) && (n == 0 || n >= (1LL << 20));
            options.maxNodeMemory = static_cast<uint64_t>(n);
        } else if (flag == "--max-connections") {
            ok = number(value, 1, 100000, n);
            options.maxConnections = static_cast<int>(n);
        } else if (flag == "--admin-connections") {
            ok = number(value, 0, 1000, n);
            options.adminConnections = static_cast<int>(n);
        } else if (flag == "--max-user-connections") {
            ok = number(value, 1, 100000, n);
            options.maxUserConnections = static_cast<int>(n);
        } else if (flag == "--max-pending-logins") {
            ok = number(value, 1, 100000, n);
            options.maxPendingLogins = static_cast<int>(n);
        } else if (flag == "--login-timeout") {
            ok = number(value, 1, 3600, n);
            options.loginTimeoutMs = static_cast<int>(n * 1000);
        } else if (flag == "--login-lock-failures") {
            ok = number(value, 1, 1000, n);
            options.loginLockFailures = static_cast<int>(n);
        } else if (flag == "--login-lock-seconds") {
            ok = number(value, 1, 86400 * 7, n);
            options.loginLockMs = static_cast<int>(n * 1000);
        } else if (flag == "--request-timeout") {
            ok = number(value, 1, 86400, n);
            options.requestTimeoutMs = static_cast<int>(n * 1000);
        } else if (flag == "--statement-timeout") {
            // 0: requests run as long as they take.
            ok = number(value, 0, 2000000, n);
            options.statementTimeoutMs = static_cast<int>(n * 1000);
        } else if (flag == "--password-file") {
            passwordFile = value;
            ok = !passwordFile.empty();
        } else {
            std::cerr << "tervane-node: unknown option " << flag << "\n";
            usage();
            return 2;
        }
        if (!ok) {
            std::cerr << "tervane-node: invalid value for " << flag << ": " << value << "\n";
            return 2;
        }
    }
    if (!havePort || home.empty()) {
        std::cerr << "tervane-node: --port and --home are required\n";
        usage();
        return 2;
    }

    // Signals are taken by one thread with sigwait; every other thread blocks them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // Connections not logged in yet are held until their deadline, each on a
    // descriptor: take all the process may have.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    try {
        ::mkdir(home.c_str(), 0755);
        char resolved[PATH_MAX];
        if (!realpath(home.c_str(), resolved)) {
            std::cerr << "tervane-node: can't use the home " << home << ": " << std::strerror(errno) << "\n";
            return 1;
        }
        home = resolved;
        // Taken out of the environment at once: scripts run here must not find it.
        std::string password = takeEnvironment("TERVANE_ADMIN_PASSWORD");
        if (!passwordFile.empty()) {
            if (!password.empty()) {
                std::cerr << "tervane-node: give the admin password with --password-file or in "
                             "TERVANE_ADMIN_PASSWORD, not both\n";
                return 2;
            }
            password = passwordFrom(passwordFile);
        }
        auto users = krv::remote::UserStore::open(home, password);
        std::fill(password.begin(), password.end(), '\0');

        std::string homeFlag = "-home";
        char* runtimeArgs[] = {&homeFlag[0], &home[0], nullptr};
        krv::KalveroLib::initializeRuntime(2, runtimeArgs);

        int code = 0;
        {
            krv::remote::Node node(options, users);
            node.listen();
            std::printf("listening on %s\n", node.address().c_str());
            std::fflush(stdout);
            std::thread([&node, stopSignals] {
                int received = 0;
                sigwait(&stopSignals, &received);
                node.stop();
            }).detach();
            if (!node.run()) {
                std::fprintf(stderr, "tervane-node: a request was still running; stopping without it\n");
                std::fflush(stderr);
                // The runtime is not finalized: its stop drops the sessions'
                // engines and subscriptions, and would wait for the locks the
                // running request holds. _exit ends the process without it.
                std::printf("stopped\n");
                std::fflush(stdout);
                _exit(1);
            }
        }
        krv::KalveroLib::finalizeRuntime();
        std::printf("stopped\n");
        std::fflush(stdout);
        return code;
    } catch (const std::exception& e) {
        std::cerr << "tervane-node: " << e.what() << "\n";
        return 1;
    }
}
