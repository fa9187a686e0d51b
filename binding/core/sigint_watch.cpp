// The SIGINT action in front of Python's and the thread that raises the
// watched interrupt (see sigint_watch.h).
#include "core/sigint_watch.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "core/pybind.h"

namespace py = pybind11;

namespace pybind_kalvero {

namespace {

const char* const INTERRUPTED = "The call was interrupted (Ctrl-C).";

// Python's SIGINT action, which the watch's action calls first. One that
// was replaced is never freed: a signal under way may still call it.
std::atomic<struct sigaction*> pythonAction{nullptr};
// The watch's action tells the watcher thread through this pipe.
int wakeFds[2] = {-1, -1};
bool watcherStarted = false;  // GIL held
unsigned long mainThread = 0;  // GIL held; 0: not known yet

std::mutex watchMutex;
krv::Interrupt* watched = nullptr;  // under watchMutex
bool watchedFired = false;          // under watchMutex

void onSigint(int sig, siginfo_t* info, void* context) {
    const int saved = errno;
    const struct sigaction* python = pythonAction.load(std::memory_order_acquire);
    if (python != nullptr) {
        if ((python->sa_flags & SA_SIGINFO) != 0) {
            python->sa_sigaction(sig, info, context);
        } else if (python->sa_handler != SIG_DFL && python->sa_handler != SIG_IGN) {
            python->sa_handler(sig);
        }
    }
    const char byte = 1;
    const ssize_t written = write(wakeFds[1], &byte, 1);  // a full pipe has a wake-up in it already
    (void)written;
    errno = saved;
}

void watchLoop(int fd) {
    char bytes[64];
    for (;;) {
        const ssize_t n = read(fd, bytes, sizeof bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::lock_guard<std::mutex> lock(watchMutex);
        if (watched != nullptr) {
            watched->raise(INTERRUPTED);
            watchedFired = true;
        }
    }
}

// A child of fork has no watcher thread and must not share the parent's pipe.
void afterForkInChild() {
    if (wakeFds[0] >= 0) close(wakeFds[0]);
    if (wakeFds[1] >= 0) close(wakeFds[1]);
    wakeFds[0] = wakeFds[1] = -1;
    watcherStarted = false;
    mainThread = 0;
    watched = nullptr;
    new (&watchMutex) std::mutex();
}

bool startWatcher() {
    if (watcherStarted) return true;
    static const bool forkHandled = pthread_atfork(nullptr, nullptr, &afterForkInChild) == 0;
    (void)forkHandled;
    if (pipe2(wakeFds, O_CLOEXEC) != 0) return false;
    fcntl(wakeFds[1], F_SETFL, fcntl(wakeFds[1], F_GETFL) | O_NONBLOCK);
    try {
        std::thread(watchLoop, wakeFds[0]).detach();
    } catch (const std::system_error&) {
        close(wakeFds[0]);
        close(wakeFds[1]);
        wakeFds[0] = wakeFds[1] = -1;
        return false;
    }
    watcherStarted = true;
    return true;
}

// Puts the watch's action in front of Python's unless it is there already
// (Python replaces it whenever signal.signal sets a handler). False where
// the action is not a handler function (the default, ignored).
bool watchAction() {
    struct sigaction current;
    if (sigaction(SIGINT, nullptr, &current) != 0) return false;
    if ((current.sa_flags & SA_SIGINFO) != 0) {
        if (current.sa_sigaction == &onSigint) return true;
    } else if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) {
        return false;
    }
    if (!startWatcher()) return false;
    pythonAction.store(new struct sigaction(current), std::memory_order_release);
    struct sigaction ours = current;
    ours.sa_sigaction = &onSigint;
    ours.sa_flags = (current.sa_flags | SA_SIGINFO) & ~SA_RESETHAND;
    return sigaction(SIGINT, &ours, nullptr) == 0;
}

}  // namespace

bool onPythonMainThread() {
    if (mainThread == 0) {
        mainThread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    }
    return PyThread_get_thread_ident() == mainThread;
}

SigintWatch::SigintWatch(krv::Interrupt* interrupt) {
    if (!watchAction()) return;
    std::lock_guard<std::mutex> lock(watchMutex);
    watched = interrupt;
    watchedFired = false;
    active_ = true;
}

SigintWatch::~SigintWatch() {
    if (!active_) return;
    std::lock_guard<std::mutex> lock(watchMutex);
    watched = nullptr;
}

bool SigintWatch::fired() const {
    if (!active_) return false;
    std::lock_guard<std::mutex> lock(watchMutex);
    return watchedFired;
}

}  // namespace pybind_kalvero
