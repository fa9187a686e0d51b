// Cancelling resting orders one at a time by id, newest first and oldest
// first, at 1k, 8k and 64k open orders over 400 price levels: nanoseconds per
// cancel of the handlers' resting orders (keys by id), beside the walk of a
// side that the cancel path did before (the peer, over the first 2000
// cancels of each run), on the same orders. Each
// round rests the orders again outside the clock; best of 5 interleaved
// rounds. Every cancel must find its order.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Stock/StockHandler.h"

using namespace krv::MatchingEnginePlugin;
using krv::MatchingEnginePlugin::ExtraType::UserOrderInfo;

namespace {

using Orders = StockHandler::Orders;

double loadAverage() {
    double load = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = 0;
        std::fclose(f);
    }
    return load;
}

void restAll(Orders& orders, int n) {
    orders.clearOrders();
    for (int i = 0; i < n; ++i) {
        UserOrderInfo o;
        o.orderId = i + 1;
        o.isBuy = i % 2 == 0;
        o.orderType = 5;
        o.price = 10000 + (i % 400) * 10;
        o.orderQty = o.remainQty = 100;
        o.orderTime = o.effectiveTime = 1000 + i;
        orders.rest(o, OrderRemainInfo{100, 0});
    }
}

// The former cancel path: each side walked for the id.
bool walkCancel(Orders& orders, long long id) {
    for (auto* side : {&orders.buyOrders, &orders.sellOrders})
        for (auto it = side->begin(); it != side->end(); ++it)
            if (it->first.orderId == id) {
                side->erase(it);
                return true;
            }
    return false;
}

// The first `count` cancels of the n orders, timed; ns per cancel.
template <class Cancel>
double nsPerCancel(Orders& orders, int n, int count, bool newestFirst, Cancel cancel) {
    restAll(orders, n);
    const auto start = std::chrono::steady_clock::now();
    int found = 0;
    for (int k = 0; k < count; ++k) found += cancel(newestFirst ? n - k : k + 1) ? 1 : 0;
    const auto end = std::chrono::steady_clock::now();
    if (found != count || orders.buyOrders.size() + orders.sellOrders.size() != static_cast<size_t>(n - count)) {
        std::fprintf(stderr, "a cancel missed its order\n");
        std::exit(1);
    }
    return std::chrono::duration<double, std::nano>(end - start).count() / count;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    Orders orders(LLONG_MAX);
    UserOrderInfo request;
    auto byKey = [&](long long id) {
        request.orderId = id;
        request.orderTime = 1LL << 40;
        return orders.cancelResting(request, [](const UserOrderInfo&, const OrderRemainInfo&) {}, [] {});
    };
    auto byWalk = [&](long long id) { return walkCancel(orders, id); };
    std::printf("%-8s %-13s %12s %12s %8s %6s\n", "orders", "order", "keys ns", "walk ns", "ratio", "load");
    double at1k = 0, at64k = 0;
    for (int n : {1000, 8000, 64000}) {
        for (bool newestFirst : {true, false}) {
            double best = 1e300, peer = 1e300;
            // The walk costs the square of the orders: it times the first
            // 2000 cancels only (the keys time all of them).
            const int walked = std::min(n, 2000);
            for (int r = 0; r < 5; ++r) {
                best = std::min(best, nsPerCancel(orders, n, n, newestFirst, byKey));
                peer = std::min(peer, nsPerCancel(orders, n, walked, newestFirst, byWalk));
            }
            if (newestFirst && n == 1000) at1k = best;
            if (newestFirst && n == 64000) at64k = best;
            std::printf("%-8d %-13s %12.1f %12.1f %8.1f %6.2f\n", n, newestFirst ? "newest first" : "oldest first",
                        best, peer, peer / best, loadAverage());
        }
    }
    std::printf("a cancel by key at 64k open orders costs %.2fx one at 1k (newest first)\n", at64k / at1k);
    return 0;
}
