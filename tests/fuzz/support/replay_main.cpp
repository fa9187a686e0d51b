// Runs a fuzz driver once over each corpus file, without libFuzzer, so the
// corpus replays under any compiler and build type as part of the tests.
//
//   <driver>_replay [--timeout SECONDS] [--memory-mb MB] PATH...
//
// A PATH that is a directory replays the regular files directly in it (not
// its subfolders), in name order. Each input has SECONDS (default 10) before
// the replay stops with the file's name: SECONDS of the time it got, the
// lesser of the time passed and the processor time of the process, so a busy
// machine does not stretch it (and parallel work does not count once per
// thread), and WAIT_FACTOR times SECONDS of time passed for an input that
// waits without running. Memory is bounded by MB (default
// 2048) twice: outside AddressSanitizer builds the address space is capped,
// so a runaway allocation fails at once; in every build a watchdog stops the
// replay when the resident size passes the cap, so growth step by step
// cannot exhaust the machine either.
#include <dirent.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/fuzz_support.h"

extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

// Sanitizers reserve large shadow memory: no address-space cap under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KRV_REPLAY_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KRV_REPLAY_ASAN 1
#endif
#endif

namespace {

char currentInput[4096] = "";

void stop(const char* why, int code) {
    (void)!write(2, why, std::strlen(why));
    (void)!write(2, currentInput, std::strlen(currentInput));
    (void)!write(2, "\n", 1);
    _exit(code);
}

// How many times an input's SECONDS it may take in time passed, running or
// not (a wait on a lock or a thread that never answers).
constexpr double WAIT_FACTOR = 6;

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// When the input running began, in time passed and in processor time; a
// negative start says no input runs.
std::atomic<double> wallStart{-1};
std::atomic<double> cpuStart{0};

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void beginInput() {
    cpuStart.store(processCpuSeconds());
    wallStart.store(wallSeconds());
}

void endInput() { wallStart.store(-1); }

void watchTime(double seconds) {
    std::thread([seconds] {
        while (true) {
            const double began = wallStart.load();
            if (began >= 0) {
                const double passed = wallSeconds() - began;
                const double ran = processCpuSeconds() - cpuStart.load();
                if (std::min(passed, ran) > seconds || passed > WAIT_FACTOR * seconds)
                    stop("replay: input took too long: ", 3);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }).detach();
}

// Resident size of this process, in MB (0 when unknown).
long long residentMb() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    long long total = 0, resident = 0;
    int n = std::fscanf(f, "%lld %lld", &total, &resident);
    std::fclose(f);
    return n == 2 ? resident * sysconf(_SC_PAGESIZE) / (1024 * 1024) : 0;
}

void watchMemory(long long capMb) {
    std::thread([capMb] {
        while (true) {
            if (residentMb() > capMb) stop("replay: input used too much memory: ", 4);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }).detach();
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> inputsOf(const std::string& path) {
    std::vector<std::string> out;
    if (!isDirectory(path)) {
        out.push_back(path);
        return out;
    }
    DIR* dir = opendir(path.c_str());
    if (!dir) return out;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.') continue;
        std::string full = path + "/" + name;
        if (isRegularFile(full)) out.push_back(full);
    }
    closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned timeout = 10;
    long long memoryMb = 2048;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--timeout" && i + 1 < argc) {
            timeout = static_cast<unsigned>(std::atoi(argv[++i]));
        } else if (a == "--memory-mb" && i + 1 < argc) {
            memoryMb = std::atoll(argv[++i]);
        } else {
            paths.push_back(a);
        }
    }
    if (paths.empty()) {
        std::fprintf(stderr, "usage: %s [--timeout SECONDS] [--memory-mb MB] PATH...\n", argv[0]);
        return 2;
    }
    if (memoryMb > 0) {
#ifndef KRV_REPLAY_ASAN
        // The cap counts reserved address space. glibc reserves 64 MB per
        // malloc arena, up to eight per core, which deep callOnThread
        // recursion (one thread per call) would spend on reservations alone.
        mallopt(M_ARENA_MAX, 2);
        struct rlimit limit;
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(memoryMb) << 20;
        setrlimit(RLIMIT_AS, &limit);
#endif
        watchMemory(memoryMb);
    }
    krvfuzz::replaying = true;
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    watchTime(timeout);

    size_t count = 0;
    for (const std::string& path : paths) {
        if (!isDirectory(path) && !isRegularFile(path)) {
            std::fprintf(stderr, "replay: no such input: %s\n", path.c_str());
            return 2;
        }
        for (const std::string& file : inputsOf(path)) {
            std::ifstream in(file, std::ios::binary);
            std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::snprintf(currentInput, sizeof currentInput, "%s", file.c_str());
            std::fprintf(stderr, "replay: %s (%zu bytes)\n", file.c_str(), bytes.size());
            beginInput();
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            endInput();
            ++count;
        }
    }
    std::fprintf(stderr, "replay: %zu inputs ran\n", count);
    return 0;
}
