// tervane-node: serves this process's engine runtime to remote clients.
//
//   tervane-node --port 8848 --home DIR [--listen ADDRESS] [--max-request-bytes N]
//                [--max-connections N] [--request-timeout SECONDS]
//                [--max-pending-logins N] [--login-timeout SECONDS]
//                [--login-lock-failures N] [--login-lock-seconds SECONDS]
//
// A first start on a home without users needs TERVANE_ADMIN_PASSWORD, the
// password of the user "admin" it creates. SIGTERM and SIGINT stop the node:
// the connections close and the runtime stops as at any shutdown.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "krv/kalvero_lib.h"
#include "krv/remote.h"

namespace {

void usage() {
    std::cerr << "usage: tervane-node --port PORT --home DIR [--listen ADDRESS] [--max-request-bytes N]\n"
                 "                    [--max-connections N] [--request-timeout SECONDS]\n"
                 "                    [--max-pending-logins N] [--login-timeout SECONDS]\n"
                 "                    [--login-lock-failures N] [--login-lock-seconds SECONDS]\n"
                 "Listens on 127.0.0.1 unless --listen names another address; port 0 takes a free port.\n"
                 "The traffic is not encrypted: serve only loopback or a trusted network.\n";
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
    krv::remote::NodeOptions options;
    std::string home;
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
        } else if (flag == "--max-connections") {
            ok = number(value, 1, 100000, n);
            options.maxConnections = static_cast<int>(n);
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

    try {
        ::mkdir(home.c_str(), 0755);
        char resolved[PATH_MAX];
        if (!realpath(home.c_str(), resolved)) {
            std::cerr << "tervane-node: can't use the home " << home << ": " << std::strerror(errno) << "\n";
            return 1;
        }
        home = resolved;
        const char* password = std::getenv("TERVANE_ADMIN_PASSWORD");
        auto users = krv::remote::UserStore::open(home, password ? password : "");
        // Scripts run here must not find it.
        ::unsetenv("TERVANE_ADMIN_PASSWORD");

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
                krv::KalveroLib::finalizeRuntime();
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
