// The read-mostly registry map: 1 to 8 reader threads look up random ids
// among 64 registered ones while one writer inserts and erases an id every
// 100 microseconds; against a std::shared_mutex-guarded std::unordered_map and
// a std::mutex-guarded absl::flat_hash_map under the same writer.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "krvplugin/LocklessFlatHashmap.h"
#ifdef KRV_HAVE_ABSL
#include "absl/container/flat_hash_map.h"
#endif

namespace {

// Ids 1 to IDS are inserted before any thread starts and are never erased, and readers draw only
// from that range, so each lookup is for a registered id. The writer's ids start at IDS + 1 and
// never touch them.
constexpr int IDS = 64;
constexpr auto DURATION = std::chrono::milliseconds(400);

std::string nameOf(long long id) { return "engine" + std::to_string(id); }

struct Lockless {
    krv::LocklessFlatHashmap<long long, std::string> map;
    bool find(long long k, std::string& out) { return map.find(k, out); }
    void insert(long long k) { map.insert(k, nameOf(k)); }
    void erase(long long k) { map.erase(k); }
};

struct SharedMutexMap {
    std::shared_mutex m;
    std::unordered_map<long long, std::string> map;
    bool find(long long k, std::string& out) {
        std::shared_lock<std::shared_mutex> g(m);
        auto it = map.find(k);
        if (it == map.end()) return false;
        // The string is copied while the shared lock is held. A reference kept past the unlock
        // could dangle once the writer erases that entry.
        out = it->second;
        return true;
    }
    void insert(long long k) {
        std::unique_lock<std::shared_mutex> g(m);
        map.emplace(k, nameOf(k));
    }
    void erase(long long k) {
        std::unique_lock<std::shared_mutex> g(m);
        map.erase(k);
    }
};

#ifdef KRV_HAVE_ABSL
struct MutexAbslMap {
    std::mutex m;
    absl::flat_hash_map<long long, std::string> map;
    bool find(long long k, std::string& out) {
        std::lock_guard<std::mutex> g(m);
        auto it = map.find(k);
        if (it == map.end()) return false;
        out = it->second;
        return true;
    }
    void insert(long long k) {
        std::lock_guard<std::mutex> g(m);
        map.emplace(k, nameOf(k));
    }
    void erase(long long k) {
        std::lock_guard<std::mutex> g(m);
        map.erase(k);
    }
};
#endif

// Lookups per second of `readers` threads.
template <class Map> double lookupsPerSecond(int readers) {
    // Each call builds its own map, so no state carries over from one reader count to the next.
    Map map;
    for (long long id = 1; id <= IDS; ++id) map.insert(id);
    std::atomic<bool> stop{false};
    std::atomic<long long> total{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r) {
        // r is captured by value because the loop variable changes while the thread starts. The
        // rest is captured by reference and stays alive until the joins below.
        threads.emplace_back([&, r] {
            std::mt19937 rng(r + 1);
            std::string out;
            long long n = 0, found = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                // The stop flag is read once per 64 lookups, which keeps its cost small beside the
                // lookups. rng() % 64 gives 0 to 63, so the ids are 1 to 64.
                for (int i = 0; i < 64; ++i) found += map.find(1 + static_cast<long long>(rng() % IDS), out);
                n += 64;
            }
            // Each reader adds its count once, at its end, so the shared counter causes no
            // contention during the lookups. found is never negative, so the comparison adds 0,
            // but it makes the lookup results used.
            total += n + (found < 0);
        });
    }
    std::thread writer([&] {
        // Ids go 65, 66, 67 and so on, each erased before the next is inserted, so the map holds
        // 64 or 65 entries.
        long long next = IDS + 1;
        while (!stop.load(std::memory_order_relaxed)) {
            map.insert(next);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            map.erase(next++);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(DURATION);
    // This must come before the joins, as the reader and writer loops end only on this flag. Time
    // is taken after the joins, so batches finished after the stop are covered.
    stop = true;
    for (auto& t : threads) t.join();
    writer.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return static_cast<double>(total.load()) / seconds;
}

}  // namespace

int main() {
    // absl8 stays 0 when KRV_HAVE_ABSL is undefined, and the last ratio against it is then
    // skipped.
    double lockless1 = 0, lockless8 = 0, shared8 = 0, absl8 = 0;
    for (int readers : {1, 2, 4, 8}) {
        double a = lookupsPerSecond<Lockless>(readers);
        double b = lookupsPerSecond<SharedMutexMap>(readers);
        std::printf("%d readers: lockless %8.1f M/s | shared_mutex+unordered_map %8.1f M/s", readers, a / 1e6,
                    b / 1e6);
#ifdef KRV_HAVE_ABSL
        double c = lookupsPerSecond<MutexAbslMap>(readers);
        std::printf(" | mutex+absl %8.1f M/s", c / 1e6);
        if (readers == 8) absl8 = c;
#endif
        std::printf("\n");
        if (readers == 1) lockless1 = a;
        if (readers == 8) lockless8 = a, shared8 = b;
    }
    std::printf("8 readers: lockless / shared_mutex %.2fx", lockless8 / shared8);
    if (absl8 > 0) std::printf(", lockless / mutex+absl %.2fx", lockless8 / absl8);
    std::printf(", lockless 8 / 1 readers %.2fx\n", lockless8 / lockless1);
    return 0;
}
