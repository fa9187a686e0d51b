// A seeded stream of orders and fills over trading days, and the stock and
// futures bookkeeping of that stream by hand over flat arrays (counters by
// symbol and side, lots in a fixed ring per symbol and side). The position
// classes must agree with the flat books on every counter and closing cost;
// the benchmark compares their speed.
#pragma once

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

namespace rectest {

// One order; its fill follows once every order of the day is placed.
struct StreamOrder {
    int symbol;
    bool isLong;  // the side the order opens or closes
    bool close;
    long long qty;
    double price;
    long long time;
};

using StreamDay = std::vector<StreamOrder>;

// Closes never exceed the side's free quantity (held at the start of the day
// less what earlier closes of the day reserved) and take one to three lots:
// opens are 300 to 500, closes at most 600.
inline std::vector<StreamDay> generateStream(int symbols, int days, int ordersPerDay, unsigned seed,
                                             bool bothSides = true) {
    std::mt19937_64 rng(seed);
    std::vector<long long> held(static_cast<size_t>(symbols) * 2, 0);
    std::vector<StreamDay> stream(days);
    for (int d = 0; d < days; ++d) {
        std::vector<long long> reserved(held.size(), 0);
        std::vector<long long> opened(held.size(), 0);
        StreamDay& day = stream[d];
        day.reserve(ordersPerDay);
        for (int i = 0; i < ordersPerDay; ++i) {
            StreamOrder o;
            o.symbol = static_cast<int>(rng() % symbols);
            o.isLong = bothSides ? (rng() & 1) != 0 : true;
            size_t k = static_cast<size_t>(o.symbol) * 2 + (o.isLong ? 0 : 1);
            long long free = held[k] - reserved[k];
            unsigned closeChance = held[k] > 3000 ? 80 : 45;
            o.close = free > 0 && rng() % 100 < closeChance;
            if (o.close) {
                o.qty = 1 + static_cast<long long>(rng() % 600);
                if (o.qty > free) o.qty = free;
                reserved[k] += o.qty;
            } else {
                o.qty = 300 + static_cast<long long>(rng() % 201);
                opened[k] += o.qty;
            }
            o.price = 10 + static_cast<double>(rng() % 1000) / 100;
            o.time = 1704067200000LL + d * 86400000LL + i;
            day.push_back(o);
        }
        for (size_t k = 0; k < held.size(); ++k) held[k] += opened[k] - reserved[k];
    }
    return stream;
}

// Counters of one side, by hand.
struct FlatSide {
    long long unfinishedCloseQty = 0;
    long long positionQty = 0;
    long long lastDayQty = 0;
    long long todayOpenQty = 0;
    double todayOpenValue = 0;
    long long todayCloseQty = 0;
    double todayCloseValue = 0;
    long long totalOpenQty = 0;
    double totalOpenValue = 0;
    double positionValue = 0;  // futures: quantity times lot price of the open lots
};

// The stock (Futures = false) or futures (Futures = true) books of every
// symbol and side, lots in a ring of RING per side.
template <bool Futures, int RING = 512>
class FlatBooks {
public:
    FlatBooks(int symbols, double multiplier = 1, double tradeUnit = 1)
        : sides_(static_cast<size_t>(symbols) * 2),
          lotPrice_(sides_.size() * RING),
          lotQty_(sides_.size() * RING),
          head_(sides_.size(), 0),
          count_(sides_.size(), 0),
          multiplier_(multiplier),
          tradeUnit_(tradeUnit) {}

    FlatSide& side(int symbol, bool isLong) { return sides_[index(symbol, isLong)]; }

    void reserve(const StreamOrder& o) {
        if (o.close) side(o.symbol, o.isLong).unfinishedCloseQty += o.qty;
    }

    // The fill of `o`: the cost of a stock close, the money result of a futures close, 0 for an open.
    double fill(const StreamOrder& o) {
        size_t k = index(o.symbol, o.isLong);
        FlatSide& s = sides_[k];
        if (!o.close) {
            if (count_[k] == RING) throw std::runtime_error("flat book ring full");
            size_t slot = k * RING + (head_[k] + count_[k]) % RING;
            if (Futures) {
                s.todayOpenQty += o.qty;
                s.totalOpenQty += o.qty;
                double value = multiplier_ * (o.qty * o.price) * tradeUnit_;
                s.todayOpenValue += value;
                s.totalOpenValue += value;
                lotPrice_[slot] = o.price, lotQty_[slot] = o.qty;
                ++count_[k];
                s.positionValue += o.qty * o.price;
                s.positionQty += o.qty;
            } else {
                s.positionQty += o.qty;
                s.todayOpenQty += o.qty;
                s.totalOpenQty += o.qty;
                s.todayOpenValue += o.qty * o.price;
                s.totalOpenValue += o.qty * o.price;
                lotPrice_[slot] = o.price, lotQty_[slot] = o.qty;
                ++count_[k];
            }
            return 0;
        }
        s.unfinishedCloseQty -= o.qty;
        if (Futures) {
            s.todayCloseQty += o.qty;
            s.todayCloseValue += multiplier_ * (o.qty * o.price) * tradeUnit_;
        } else {
            s.todayCloseValue += o.qty * o.price;
            s.positionQty -= o.qty;
            s.todayCloseQty += o.qty;
        }
        long long remaining = o.qty;
        double cost = 0;
        while (count_[k] > 0 && remaining > 0) {
            size_t slot = k * RING + head_[k];
            long long taken = lotQty_[slot];
            if (remaining < taken) {
                taken = remaining;
                lotQty_[slot] -= remaining;
            } else {
                head_[k] = (head_[k] + 1) % RING;
                --count_[k];
            }
            if (Futures) {
                s.positionQty -= taken;
                s.positionValue -= taken * lotPrice_[slot];
            }
            cost += taken * lotPrice_[slot];
            remaining -= taken;
        }
        if (remaining != 0) throw std::runtime_error("flat book close beyond its lots");
        if (!Futures) return cost;
        double tradeValue = o.qty * o.price;
        return o.isLong ? (tradeValue - cost) * multiplier_ * tradeUnit_ : (cost - tradeValue) * multiplier_ * tradeUnit_;
    }

    void dayChange() {
        for (FlatSide& s : sides_) {
            s.lastDayQty = s.positionQty;
            s.todayOpenQty = 0;
            s.todayOpenValue = 0;
            s.todayCloseQty = 0;
            s.todayCloseValue = 0;
            if (!Futures && s.positionQty == 0) {
                s.totalOpenQty = 0;
                s.totalOpenValue = 0;
            }
        }
    }

    size_t lots(int symbol, bool isLong) const { return count_[index(symbol, isLong)]; }

private:
    static size_t index(int symbol, bool isLong) { return static_cast<size_t>(symbol) * 2 + (isLong ? 0 : 1); }

    std::vector<FlatSide> sides_;
    std::vector<double> lotPrice_;
    std::vector<long long> lotQty_;
    std::vector<size_t> head_;
    std::vector<size_t> count_;
    double multiplier_;
    double tradeUnit_;
};

}  // namespace rectest
