// The backtest registry's swiss table (8-byte values) against
// std::unordered_map and absl::flat_hash_map over the same keys: lookups that
// hit and that miss, in random order, and inserts growing from capacity 3.
#include <cstdio>
#include <random>
#include <unordered_map>
#include <vector>

#include "bench_util.h"
#include "krvplugin/SwissTable.h"
#ifdef KRV_HAVE_ABSL
#include "absl/container/flat_hash_map.h"
#endif

namespace {

using Swiss = krv::SwissTableImpl<long long, long long>;

struct Timing {
    double hit = 0, miss = 0, insert = 0;  // nanoseconds per operation
};

// The lookup sums are stored here. As a volatile write cannot be dropped, the compiler has to keep
// the lookups that lead to it.
volatile long long sink;

// Times one kind of table. build returns an owning pointer to a filled table, and find returns 1
// or 0 for a key. The vectors must not be empty, since their sizes are divisors.
template <class Build, class Find>
Timing measure(const std::vector<long long>& keys, const std::vector<long long>& hits,
               const std::vector<long long>& misses, Build build, Find find) {
    Timing t;
    // Small tables are built many times so that the clock has enough to measure: 16 keys give
    // 12,501 rounds, 65,536 give 4, and above 100,000 one is enough. The time per insert includes
    // creating and destroying the table.
    const int rounds = keys.size() > 100000 ? 1 : static_cast<int>(200000 / keys.size()) + 1;
    t.insert = bestSeconds(3, [&] {
                   for (int r = 0; r < rounds; ++r) build(keys);
               }) * 1e9 / (static_cast<double>(keys.size()) * rounds);
    // The lookups share this one table, built outside their clocks.
    auto table = build(keys);
    // The same idea for lookups, aiming at about two million per timing: 1,024 keys give 1,954
    // passes.
    const int passes = hits.size() > 100000 ? 2 : static_cast<int>(2000000 / hits.size()) + 1;
    t.hit = bestSeconds(5, [&] {
                long long s = 0;
                for (int p = 0; p < passes; ++p)
                    for (long long k : hits) s += find(*table, k);
                sink = s;
            }) * 1e9 / (static_cast<double>(hits.size()) * passes);
    t.miss = bestSeconds(5, [&] {
                 long long s = 0;
                 for (int p = 0; p < passes; ++p)
                     for (long long k : misses) s += find(*table, k);
                 sink = s;
             }) * 1e9 / (static_cast<double>(misses.size()) * passes);
    return t;
}

void run(const char* label, size_t n, bool sequential) {
    // The seed depends on the size and the kind of keys alone, so each program run and each table
    // type gets the same keys.
    std::mt19937_64 rng(n * 7919 + sequential);
    std::vector<long long> keys(n), misses(n);
    for (size_t i = 0; i < n; ++i) keys[i] = sequential ? static_cast<long long>(i + 1) : static_cast<long long>(rng());
    // Sequential misses begin where the keys end: for n = 16 the keys are 1 to 16 and the misses
    // 17 to 32.
    for (size_t i = 0; i < n; ++i)
        misses[i] = sequential ? static_cast<long long>(n + 1 + i) : static_cast<long long>(rng() | 1ULL << 63);
    std::vector<long long> hits = keys;
    // Looking keys up in insertion order would favour a table that stores neighbours together, so
    // the hits are shuffled. They remain exactly the inserted keys.
    std::shuffle(hits.begin(), hits.end(), rng);

    Timing swiss = measure(keys, hits, misses,
                           [](const std::vector<long long>& ks) {
                               auto t = std::make_unique<Swiss>();
                               // The growth from this small size is part of the insert time.
                               t->resize(3);
                               for (long long k : ks) t->insert(k, k);
                               return t;
                           },
                           [](const Swiss& t, long long k) -> long long { return t.find(k) != Swiss::npos; });
    Timing stdmap = measure(keys, hits, misses,
                            [](const std::vector<long long>& ks) {
                                auto t = std::make_unique<std::unordered_map<long long, long long>>();
                                for (long long k : ks) t->emplace(k, k);
                                return t;
                            },
                            [](const std::unordered_map<long long, long long>& t, long long k) -> long long {
                                return t.find(k) != t.end();
                            });
    // A std/swiss ratio above 1 means that the swiss table is faster.
    std::printf("%-28s swiss hit %6.2f miss %6.2f insert %6.2f ns | std hit %6.2f miss %6.2f insert %6.2f ns"
                " | std/swiss hit %.2fx miss %.2fx",
                label, swiss.hit, swiss.miss, swiss.insert, stdmap.hit, stdmap.miss, stdmap.insert,
                stdmap.hit / swiss.hit, stdmap.miss / swiss.miss);
#ifdef KRV_HAVE_ABSL
    Timing absl = measure(keys, hits, misses,
                          [](const std::vector<long long>& ks) {
                              auto t = std::make_unique<absl::flat_hash_map<long long, long long>>();
                              for (long long k : ks) t->emplace(k, k);
                              return t;
                          },
                          [](const absl::flat_hash_map<long long, long long>& t, long long k) -> long long {
                              return t.find(k) != t.end();
                          });
    // Here the swiss table is the numerator, so a ratio above 1 means that it is the slower one.
    std::printf(" | absl hit %6.2f miss %6.2f insert %6.2f ns | swiss/absl hit %.2fx miss %.2fx insert %.2fx",
                absl.hit, absl.miss, absl.insert, swiss.hit / absl.hit, swiss.miss / absl.miss,
                swiss.insert / absl.insert);
#endif
    std::printf("\n");
}

}  // namespace

int main() {
    // The sizes run from 16 to 2^20 keys. Just the last passes the 100,000 limit in measure and
    // gets the small fixed repeat counts.
    for (size_t n : {16u, 1024u, 65536u, 1048576u}) {
        char label[64];
        std::snprintf(label, sizeof label, "random keys, %zu", n);
        run(label, n, false);
        std::snprintf(label, sizeof label, "sequential ids, %zu", n);
        run(label, n, true);
    }
    return 0;
}
