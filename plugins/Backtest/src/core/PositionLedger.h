// The open lots of one side of a position, oldest first, and the money rules
// that the position classes and account engines share.
//
// PositionLedger keeps every lot in one contiguous store: finished days in
// order (each with its day record, one per day change even when it holds no
// lot), then today's lots. Closes consume from the front first in, first out
// by moving a head index (nothing shifts), optionally skipping lots by a rule;
// the store is compacted in place now and then, and starts over once every
// lot is gone, so the steady path allocates nothing once the store has grown
// to its working size. A single lot lives inline, so a position that opens
// and closes one lot at a time never allocates for its lots. Where a day
// record holds nothing, a day without lots is only counted, and the days
// before the first open lot are dropped, so a position held or flat for many
// days does not grow with them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "krv/object_ptr.h"

namespace krv {
namespace BacktestPlugin {

// One open lot: cost price and remaining quantity.
struct TradeData {
    double price = 0;
    long long qty = 0;
};

struct NoDayRecord {};

// The lot store of a ledger: one lot inline until a second arrives, then a
// vector that keeps its capacity from then on (clearing starts over in it).
template <class Lot>
class LotStore {
public:
    size_t size() const { return spilled() ? spill_.size() : inlineCount_; }
    Lot* data() { return spilled() ? spill_.data() : &one_; }
    const Lot* data() const { return spilled() ? spill_.data() : &one_; }
    Lot& operator[](size_t i) { return data()[i]; }
    const Lot& operator[](size_t i) const { return data()[i]; }

    void push_back(const Lot& lot) { insert(size(), lot); }
    // Inserts `lot` before position `at`.
    void insert(size_t at, const Lot& lot) {
        if (!spilled() && inlineCount_ == 0) {
            one_ = lot;
            inlineCount_ = 1;
            return;
        }
        if (!spilled()) {
            const Lot copy = lot;  // `lot` may be the inline one
            spill_.reserve(FIRST_CAPACITY);
            spill_.push_back(one_);
            inlineCount_ = 0;
            spill_.insert(spill_.begin() + static_cast<std::ptrdiff_t>(at), copy);
            return;
        }
        spill_.insert(spill_.begin() + static_cast<std::ptrdiff_t>(at), lot);
    }
    // Drops the first `n` lots.
    void eraseFront(size_t n) {
        if (spilled()) spill_.erase(spill_.begin(), spill_.begin() + static_cast<std::ptrdiff_t>(n));
        else inlineCount_ -= n;
    }
    // Keeps the first `n` lots.
    void truncate(size_t n) {
        if (spilled()) spill_.erase(spill_.begin() + static_cast<std::ptrdiff_t>(n), spill_.end());
        else inlineCount_ = n;
    }
    void clear() { truncate(0); }

private:
    // The spilled store's first size, so that a few lots do not regrow it one by one.
    static constexpr size_t FIRST_CAPACITY = 4;
    bool spilled() const { return spill_.capacity() != 0; }

    Lot one_{};
    size_t inlineCount_ = 0;  // 0 or 1 while not spilled
    std::vector<Lot> spill_;
};

template <class Lot, class DayRecord = NoDayRecord>
class PositionLedger {
public:
    // The lots' quantity type: a whole number of shares or a decimal amount.
    using Qty = typename std::decay<decltype(std::declval<Lot>().qty)>::type;

    struct Day {
        DayRecord record;
        // 32-bit counts keep a day at 24 bytes with a two-double record: a
        // valuation walks every day of every position.
        uint32_t count;  // lots of this day still open
        uint32_t index;  // the day's number among all finished days
    };

    // A run of lots, for reading.
    struct LotRange {
        const Lot* first;
        const Lot* last;
        const Lot* begin() const { return first; }
        const Lot* end() const { return last; }
        size_t size() const { return static_cast<size_t>(last - first); }
        bool empty() const { return first == last; }
        const Lot& operator[](size_t i) const { return first[i]; }
    };

    // Appends a lot to today's.
    void open(const Lot& lot) {
        lots_.push_back(lot);
        ++todayCount_;
    }

    // Today's lots become a finished day with `record`.
    void closeDay(const DayRecord& record) {
        if (todayCount_ != 0 || !COUNTS_EMPTY_DAYS) {
            if (days_.capacity() == 0) days_.reserve(FIRST_CAPACITY);
            days_.push_back(Day{record, todayCount_, static_cast<uint32_t>(dayTotal_)});
        }
        ++dayTotal_;
        todayCount_ = 0;
        // Walks start after the leading days without open lots, so a flat
        // position does not get slower with every day it stays flat.
        skipEmptyDays();
    }

    // A finished day holding one lot, after the earlier days and before today's lots.
    void addFinishedDay(const DayRecord& record, const Lot& lot) {
        lots_.insert(lots_.size() - todayCount_, lot);
        days_.push_back(Day{record, 1, static_cast<uint32_t>(dayTotal_++)});
    }

    // True when the lots that `skip` leaves hold at least `qty`.
    // skip(lot, isToday) -> bool.
    template <class Skip>
    bool covers(Qty qty, Skip&& skip) const {
        Qty sum = Qty(0);
        bool enough = qty <= Qty(0);
        walk([&](const Lot& lot, const DayRecord*, bool today) {
            if (!enough && !skip(lot, today)) enough = (sum = sum + lot.qty) >= qty;
            return !enough;
        });
        return enough;
    }
    bool covers(Qty qty) const {
        return covers(qty, [](const Lot&, bool) { return false; });
    }

    // Takes `qty` first in, first out from the lots that `skip` leaves: a lot
    // holding at most what remains is removed, the first larger one reduced.
    // visit(lot before the take, quantity taken, day record or null for today)
    // runs for every take. Returns what the lots could not cover.
    template <class Skip, class Visit>
    Qty consume(Qty qty, Skip&& skip, Visit&& visit) {
        Qty remaining = qty;
        size_t r = head_;
        size_t w = 0;           // next kept slot once a lot has been skipped
        bool skipping = false;  // a lot was kept in front of the ones taken
        size_t day = firstDay_;
        size_t left = countOf(day);
        while (r < lots_.size()) {
            while (left == 0 && day < days_.size()) left = countOf(++day);
            Lot& lot = lots_[r];
            bool today = day == days_.size();
            if (skip(static_cast<const Lot&>(lot), today)) {
                if (!skipping) skipping = true, w = r;
                keep(r, w);
                ++r, --left;
                continue;
            }
            const DayRecord* record = today ? nullptr : &days_[day].record;
            if (remaining < lot.qty) {
                if (remaining != Qty(0)) visit(static_cast<const Lot&>(lot), remaining, record);
                lot.qty = lot.qty - remaining;
                remaining = Qty(0);
                if (skipping) keep(r, w);
                ++r;
                break;
            }
            visit(static_cast<const Lot&>(lot), lot.qty, record);
            remaining = remaining - lot.qty;
            --countRef(day);
            --left;
            ++r;
            if (!skipping) head_ = r;
        }
        if (skipping) {
            const size_t size = lots_.size();
            std::move(lots_.data() + r, lots_.data() + size, lots_.data() + w);
            lots_.truncate(size - (r - w));
        }
        skipEmptyDays();
        compact();
        return remaining;
    }
    template <class Visit>
    Qty consume(Qty qty, Visit&& visit) {
        return consume(qty, [](const Lot&, bool) { return false; }, visit);
    }

    // Every open lot, oldest first: f(lot, day record or null for today, isToday).
    template <class F>
    void forEachLot(F&& f) const {
        walk([&](const Lot& lot, const DayRecord* record, bool today) {
            f(lot, record, today);
            return true;
        });
    }

    // Sum of quantities of the lots that `pick` selects: pick(lot, isToday).
    template <class Pick>
    Qty sumQty(Pick&& pick) const {
        Qty sum = Qty(0);
        forEachLot([&](const Lot& lot, const DayRecord*, bool today) {
            if (pick(lot, today)) sum = sum + lot.qty;
        });
        return sum;
    }
    Qty totalQty() const {
        return sumQty([](const Lot&, bool) { return true; });
    }

    // For owners that never ask for a finished day by number: once no finished
    // day holds a lot, forgets them all, so the day store keeps its size.
    void dropEmptyDays() {
        if (firstDay_ != days_.size()) return;
        days_.clear();
        firstDay_ = 0;
    }

    size_t dayCount() const { return dayTotal_; }
    // Finished day i (0 the first); a day only counted has no lots and an empty record.
    const DayRecord& dayRecord(size_t i) const {
        static const DayRecord NONE{};
        const Day* day = findDay(i);
        return day == nullptr ? NONE : day->record;
    }
    LotRange dayLots(size_t i) const {
        size_t start = head_;
        for (const Day& day : days_) {
            if (day.index == i) return range(start, day.count);
            start += day.count;
        }
        return range(start, 0);
    }
    LotRange todayLots() const { return range(lots_.size() - todayCount_, todayCount_); }
    size_t lotCount() const { return lots_.size() - head_; }
    bool empty() const { return lotCount() == 0; }

private:
    // Empty day records carry nothing to keep for a day without lots.
    static constexpr bool COUNTS_EMPTY_DAYS = std::is_empty<DayRecord>::value;
    // The stores' first size, so that a few lots or days do not regrow them one by one.
    static constexpr size_t FIRST_CAPACITY = 4;

    const Day* findDay(size_t i) const {
        for (const Day& day : days_)
            if (day.index == i) return &day;
        return nullptr;
    }

    void skipEmptyDays() {
        while (firstDay_ < days_.size() && days_[firstDay_].count == 0) ++firstDay_;
        // Drop them once they outweigh the rest; erasing keeps the capacity.
        if (COUNTS_EMPTY_DAYS && firstDay_ >= 32 && firstDay_ * 2 >= days_.size()) {
            days_.erase(days_.begin(), days_.begin() + static_cast<std::ptrdiff_t>(firstDay_));
            firstDay_ = 0;
        }
    }

    size_t countOf(size_t day) const { return day < days_.size() ? days_[day].count : todayCount_; }
    uint32_t& countRef(size_t day) { return day < days_.size() ? days_[day].count : todayCount_; }

    void keep(size_t r, size_t& w) {
        if (w != r) lots_[w] = lots_[r];
        ++w;
    }

    LotRange range(size_t start, size_t count) const {
        const Lot* base = lots_.data() + start;
        return LotRange{base, base + count};
    }

    // f(lot, record, isToday) -> bool (false stops the walk).
    template <class F>
    void walk(F&& f) const {
        size_t r = head_;
        for (size_t d = firstDay_, n = days_.size(); d < n; ++d) {
            const Day& day = days_[d];
            for (size_t k = 0, c = day.count; k < c; ++k, ++r)
                if (!f(lots_[r], &day.record, false)) return;
        }
        for (; r < lots_.size(); ++r)
            if (!f(lots_[r], static_cast<const DayRecord*>(nullptr), true)) return;
    }

    // Starts over once every lot is gone, else drops the taken front once it
    // outweighs the open lots; erasing keeps the capacity.
    void compact() {
        if (head_ == lots_.size()) {
            lots_.clear();
            head_ = 0;
            return;
        }
        if (head_ < 32 || head_ * 2 < lots_.size()) return;
        lots_.eraseFront(head_);
        head_ = 0;
    }

    LotStore<Lot> lots_;
    size_t head_ = 0;
    std::vector<Day> days_;
    size_t firstDay_ = 0;  // days before it hold no open lot
    size_t dayTotal_ = 0;  // finished days, also those only counted
    uint32_t todayCount_ = 0;
};

// ---- money rules --------------------------------------------------------------------

// Prices closer than this count as equal in the credit account's margin rules.
constexpr double CREDIT_PRICE_TOLERANCE = 0.00001;

// A lot's contribution to the credit account's guarantee before the margin it
// occupies: a floating loss in full, a floating profit at the conversion
// ratio. `gain` is the lot's floating result per share, (p - c) for a margin
// buy and (c - p) for a short lot.
inline double creditFloatingContribution(double gain, long long qty, double conversionRatio, double lotPrice,
                                         double price) {
    double factor = (gain < 0 || std::fabs(lotPrice - price) < CREDIT_PRICE_TOLERANCE) ? 1 : conversionRatio;
    return gain * static_cast<double>(qty) * factor;
}

// One day's charge at an annual rate.
inline double dailyCharge(double annualRate, double base) { return annualRate * base / 360; }

// Adds one day's coupon of `daily` for each of `days` days, one addition per day.
inline void accrueDaily(double& accrued, double daily, int days) {
    for (int i = 0; i < days; ++i) accrued += daily;
}

// Pays `amount` out of `fund`: all of it when the fund covers it, else what
// the fund holds. Returns what is left unpaid.
inline double payFromFund(double amount, double& fund) {
    if (fund >= amount) {
        fund -= amount;
        return 0;
    }
    amount -= fund;
    fund = 0;
    return amount;
}

// ---- the positions of an engine --------------------------------------------------------

// Symbol -> position, created on first use, iterated in first-use order (so
// sums over positions repeat exactly from run to run); nothing is removed.
// The symbol index is open-addressed: a lookup reads one 8-byte slot (the
// hash's tag and the entry's place) and the entry it names. The node-based
// map it replaces cost about three cache misses per lookup, a third of a
// compiled strategy's position query in bench/backtest/bench_jit_backtest.py.
template <class P>
class PositionMap {
public:
    using Entry = std::pair<std::string, SmartPointer<P>>;
    static constexpr size_t NO_INDEX = static_cast<size_t>(-1);

    SmartPointer<P> find(const std::string& symbol) const {
        const size_t index = indexOf(symbol);
        return index == NO_INDEX ? SmartPointer<P>() : entries_[index].second;
    }
    // The symbol's place in iteration order, NO_INDEX when it has no
    // position. A place holds for the map's life: there is no erase.
    size_t indexOf(const std::string& symbol) const {
        if (slots_.empty()) return NO_INDEX;
        const Slot& slot = slots_[probe(symbol, std::hash<std::string>()(symbol))];
        return slot.place == 0 ? NO_INDEX : slot.place - 1;
    }
    // The position at `index` itself: reading it through its SmartPointer
    // first reads the pointer's count record, a cache miss of its own on
    // paths that visit many positions (bench/backtest/bench_jit_backtest.py,
    // JIT run). The entry's pointer keeps it alive for the map's life.
    P* object(size_t index) const { return objects_[index]; }
    // The position of `symbol`, made by make() when there is none; make()
    // returns a new P or a SmartPointer<P> (makeSmart: one allocation).
    template <class Make>
    const SmartPointer<P>& findOrCreate(const std::string& symbol, Make&& make) {
        const size_t hash = std::hash<std::string>()(symbol);
        if (!slots_.empty()) {
            const Slot& slot = slots_[probe(symbol, hash)];
            if (slot.place != 0) return entries_[slot.place - 1].second;
        }
        SmartPointer<P> created(make());
        if ((entries_.size() + 1) * 2 > slots_.size()) grow();
        objects_.push_back(created.get());
        try {
            entries_.emplace_back(symbol, created);
        } catch (...) {
            objects_.pop_back();
            throw;
        }
        slots_[probe(symbol, hash)] = Slot{tagOf(hash), static_cast<uint32_t>(entries_.size())};
        return entries_.back().second;
    }
    size_t size() const { return entries_.size(); }
    typename std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    typename std::vector<Entry>::const_iterator end() const { return entries_.end(); }

private:
    struct Slot {
        uint32_t tag = 0;
        uint32_t place = 0;  // the entry's index + 1; 0: empty
    };
    static uint32_t tagOf(size_t hash) { return static_cast<uint32_t>(static_cast<uint64_t>(hash) >> 32); }
    // The slot holding `symbol`, or the empty slot where it would go.
    size_t probe(const std::string& symbol, size_t hash) const {
        const uint32_t tag = tagOf(hash);
        const size_t mask = slots_.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.place == 0) return i;
            if (slot.tag == tag && entries_[slot.place - 1].first == symbol) return i;
        }
    }
    // Doubles the slots (at least 16), keeping at most half of them full.
    void grow() {
        std::vector<Slot> old(std::max<size_t>(16, slots_.size() * 2));
        slots_.swap(old);
        const size_t mask = slots_.size() - 1;
        for (size_t e = 0; e < entries_.size(); ++e) {
            const size_t hash = std::hash<std::string>()(entries_[e].first);
            size_t i = hash & mask;
            while (slots_[i].place != 0) i = (i + 1) & mask;
            slots_[i] = Slot{tagOf(hash), static_cast<uint32_t>(e + 1)};
        }
    }

    std::vector<Slot> slots_;
    std::vector<Entry> entries_;
    std::vector<P*> objects_;  // entries_' positions, in the same order
};

}  // namespace BacktestPlugin
}  // namespace krv
