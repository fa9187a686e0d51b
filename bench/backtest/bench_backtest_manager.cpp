// The engine manager over a trivial engine kind registered here: create N
// engines, lock each once through a handler, list them, drop all as the
// runtime's shutdown does; N = 100, 1,000 and 10,000 (time per engine should
// not grow with N). Then ns per lockBacktestEngine with 1 and 8 threads, each
// thread on its own engine.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "BacktestPlugin.h"
#include "bench_util.h"
#include "engine/EngineFactories.h"
#include "krv/dictionary.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/util.h"
#include "manager/BacktestManagerImpl.h"
#include "results/PositionQuery.h"

using namespace krv;
using namespace krv::BacktestPlugin;

namespace {

// Times how the engine manager's costs grow with the number of live engines, using an engine whose
// overrides return an empty result so that little but the management is measured. The main
// function registers a factory that builds this engine for the STOCK kind, then takes one size
// after another through create, lock, list and drop. A second measurement has threads lock engines
// of their own in a tight loop. Both go through the one manager instance and drop their engines
// before returning, so the next measurement can use the same names again.
class TrivialEngine : public BacktestEngine, public PositionQuery {
public:
    TrivialEngine(Heap* heap, const std::string& name, const BacktestConfig& config)
        : BacktestEngine(heap, name, config), PositionQuery(capabilityTable()) {}
    ConstantSP Uninitialize(Heap*) override { return ConstantSP(); }
    ConstantSP getPosition(Heap*, const std::string&) override { return ConstantSP(); }
};

DictionarySP config() {
    DictionarySP d = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    d->set(new String("startDate"), Util::createConstant(DT_DATE));
    d->set(new String("endDate"), Util::createConstant(DT_DATE));
    d->set(new String("dataType"), new Int(1));
    d->set(new String("strategyGroup"), new String("stock"));
    d->set(new String("cash"), new Double(1000));
    return d;
}

// Seconds for a whole phase over all n engines; main divides by n, so 0.002 s for 1,000 engines
// prints as 2000 ns.
struct Phases {
    double create = 0, lock = 0, list = 0, drop = 0;
};

Phases run(Heap* heap, int n) {
    BacktestManagerImpl& manager = BacktestManagerImpl::getInstance();
    DictionarySP cfg = config();
    // These references outlive the timed drop, so releasing the handle objects themselves falls
    // outside the drop figure.
    std::vector<ConstantSP> handles(n);
    Phases p;
    p.create = bestSeconds(1, [&] {
        for (int i = 0; i < n; ++i) {
            std::vector<ConstantSP> args{new String("e" + std::to_string(i)), cfg};
            Strategy kind = STOCK;
            handles[i] = manager.createBacktestEngine(heap, args, kind, false, false);
        }
    });
    p.lock = bestSeconds(1, [&] {
        for (int i = 0; i < n; ++i) {
            std::vector<ConstantSP> args{handles[i]};
            // The engine's own getPosition returns at once, so this times the path to the engine
            // rather than a query.
            getPosition(heap, args);
        }
    });
    p.list = bestSeconds(1, [&] { manager.getBacktestEngineList(heap); });
    p.drop = bestSeconds(1, [&] { dropAllBacktestEngines(heap); });
    return p;
}

double lockNs(Heap* heap, int threads) {
    BacktestManagerImpl& manager = BacktestManagerImpl::getInstance();
    DictionarySP cfg = config();
    std::vector<ConstantSP> handles(threads);
    for (int t = 0; t < threads; ++t) {
        std::vector<ConstantSP> args{new String("lock" + std::to_string(t)), cfg};
        Strategy kind = STOCK;
        handles[t] = manager.createBacktestEngine(heap, args, kind, false, false);
    }
    const int iterations = 2000000;
    std::atomic<long long> totalNs{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The thread index is captured by value because the loop changes t while workers run; the
        // rest is captured by reference and stays valid until the joins below.
        workers.emplace_back([&, t] {
            double s = bestSeconds(1, [&] {
                for (int i = 0; i < iterations; ++i) {
                    // Destroyed at the end of each iteration, so the time covers both construction
                    // and destruction of the lock object.
                    LockedEngine locked(manager, handles[t]);
                }
            });
            // Each thread adds its own whole nanoseconds per iteration, fraction cut off. Eight
            // threads at 50 ns sum to 400, and dividing by 8 gives 50: a mean per thread, not a
            // combined throughput.
            totalNs += static_cast<long long>(s * 1e9 / iterations);
        });
    }
    // All workers must finish before their engines are dropped and the sum is read.
    for (auto& w : workers) w.join();
    dropAllBacktestEngines(heap);
    return static_cast<double>(totalNs.load()) / threads;
}

}  // namespace

int main() {
    BacktestManagerImpl::getInstance();
    // Must precede the first run, which creates engines of kind STOCK.
    setBacktestEngineFactory(STOCK, [](Heap* heap, const std::string& name, const BacktestConfig& c, const ConstantSP&) {
        return BacktestEngineSP(new TrivialEngine(heap, name, c));
    });
    SmartPointer<Session> session = KalveroLib::createSession();
    Heap* heap = session->getHeap();
    std::printf("%8s %12s %12s %12s %12s   (ns per engine)\n", "N", "create", "lock", "list", "drop");
    for (int n : {100, 1000, 10000}) {
        Phases p = run(heap, n);
        std::printf("%8d %12.0f %12.0f %12.0f %12.0f\n", n, p.create * 1e9 / n, p.lock * 1e9 / n, p.list * 1e9 / n,
                    p.drop * 1e9 / n);
    }
    // C++ leaves the order of these two calls open; either works, since each creates and drops its
    // own engines.
    std::printf("lockBacktestEngine: %.1f ns (1 thread), %.1f ns (8 threads, distinct engines)\n", lockNs(heap, 1),
                lockNs(heap, 8));
    return 0;
}
