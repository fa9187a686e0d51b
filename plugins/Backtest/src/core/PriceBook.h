// Per-symbol values of an engine (prices in a PriceBook). Each symbol gets a
// slot on its first value and keeps it for the store's life: there is no
// erase and no clear, and slots live in a deque, so a slot number, and the
// address of its entry, stay good however many symbols come after. Readers
// that ask for the same symbol again and again keep its slot instead of
// looking the symbol up. Lookups and iteration read like a map of symbol to
// value (first-value order).
#pragma once

#include <cstddef>
#include <deque>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "krv/exceptions.h"
#include "util/SameText.h"

namespace krv {
namespace BacktestPlugin {

template <class V>
class SlotMap {
public:
    using Entry = std::pair<const std::string, V>;
    using Slot = size_t;
    static constexpr Slot NO_SLOT = static_cast<Slot>(-1);

    SlotMap() = default;
    // A copy's slots address its own entries.
    SlotMap(const SlotMap& other) : entries_(other.entries_), index_(other.index_), next_(other.next_) { address(); }
    // A moved deque keeps its entries where they are: the addresses hold.
    SlotMap(SlotMap&& other) = default;
    SlotMap& operator=(const SlotMap& other) {
        if (this != &other) {
            SlotMap copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    SlotMap& operator=(SlotMap&& other) = default;
    // Values in the order given.
    SlotMap(std::initializer_list<std::pair<std::string, V>> values) {
        for (const auto& v : values) set(v.first, v.second);
    }

    using iterator = typename std::deque<Entry>::iterator;
    using const_iterator = typename std::deque<Entry>::const_iterator;

    // The symbol's slot, NO_SLOT when it has no price yet.
    Slot slotOf(const std::string& symbol) const {
        auto it = index_.find(symbol);
        return it == index_.end() ? NO_SLOT : it->second;
    }
    // The symbol's slot, made with `initial` when it has none.
    // Rows come symbol after symbol in the same order bar after bar: the
    // slot after the last one ensured is tried first, by comparing its
    // symbol, before the symbol is hashed. Hashing each symbol for each of
    // the prices a row sets was 4% of the instructions of
    // bench/backtest/bench_bar_backtest.py's per-symbol run (callgrind).
    Slot ensure(const std::string& symbol, const V& initial = V()) {
        if (next_ < slots_.size() && sameText(slots_[next_]->first, symbol)) return next_++;
        return lookUpOrAdd(symbol, initial);
    }
    // Stores the symbol's value, giving it a slot on its first value.
    Slot set(const std::string& symbol, const V& value) {
        const Slot slot = ensure(symbol, value);
        slots_[slot]->second = value;
        return slot;
    }
    V& at(Slot slot) { return slots_[slot]->second; }
    const V& at(Slot slot) const { return slots_[slot]->second; }
    const std::string& symbolAt(Slot slot) const { return slots_[slot]->first; }

    // Map-like reading.
    iterator find(const std::string& symbol) {
        const Slot slot = slotOf(symbol);
        return slot == NO_SLOT ? entries_.end() : entries_.begin() + static_cast<std::ptrdiff_t>(slot);
    }
    const_iterator find(const std::string& symbol) const {
        const Slot slot = slotOf(symbol);
        return slot == NO_SLOT ? entries_.end() : entries_.begin() + static_cast<std::ptrdiff_t>(slot);
    }
    size_t count(const std::string& symbol) const { return index_.count(symbol); }
    // The symbol's value; std::out_of_range when it has none.
    const V& at(const std::string& symbol) const { return entries_.at(index_.at(symbol)).second; }
    V& operator[](const std::string& symbol) { return at(ensure(symbol)); }
    // The symbol's entry and whether it was made now.
    std::pair<iterator, bool> try_emplace(const std::string& symbol) {
        const size_t before = entries_.size();
        const Slot slot = ensure(symbol);
        return {entries_.begin() + static_cast<std::ptrdiff_t>(slot), entries_.size() != before};
    }
    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

private:
    // ensure() past the next slot: the symbol's slot by its hash, or a new
    // one. Kept out of line so that the common case above inlines.
    [[gnu::noinline]] Slot lookUpOrAdd(const std::string& symbol, const V& initial) {
        auto found = index_.find(symbol);
        Slot slot;
        if (found != index_.end()) {
            slot = found->second;
        } else {
            slot = entries_.size();
            slots_.push_back(nullptr);
            try {
                entries_.emplace_back(symbol, initial);
            } catch (...) {
                slots_.pop_back();
                throw;
            }
            slots_.back() = &entries_.back();
            index_.emplace(symbol, slot);
        }
        next_ = slot + 1;
        return slot;
    }

    void address() {
        slots_.clear();
        slots_.reserve(entries_.size());
        for (Entry& e : entries_) slots_.push_back(&e);
    }

    std::deque<Entry> entries_;
    // The address of each slot's entry (a deque keeps them): reaching a slot
    // is one load, not the deque's division into blocks.
    std::vector<Entry*> slots_;
    std::unordered_map<std::string, Slot> index_;
    Slot next_ = 0;  // the slot after the one ensure() gave last
};

using PriceBook = SlotMap<double>;

// The slot of `symbol` in `book` kept in slots[index] once found (one per
// position, the list grown to `count` positions): a book gives no slot back,
// so a slot found holds for the book's life and later reads skip the hash.
inline PriceBook::Slot keptSlot(std::vector<PriceBook::Slot>& slots, size_t index, size_t count,
                                const PriceBook& book, const std::string& symbol) {
    if (index >= slots.size()) slots.resize(count, PriceBook::NO_SLOT);
    PriceBook::Slot& slot = slots[index];
    if (slot == PriceBook::NO_SLOT) slot = book.slotOf(symbol);
    return slot;
}

// Refuses the last price of a symbol no quotation has priced yet.
[[noreturn]] inline void refuseUnpriced(const std::string& symbol) {
    throw RuntimeException("[PLUGIN::BACKTEST] Market data for symbol " + symbol +
                           " has not been received yet, and its last price is unavailable.");
}

// The last price of `symbol` in `book`, refused while it has none.
inline double pricedOrRefused(const PriceBook& book, const std::string& symbol) {
    const PriceBook::Slot slot = book.slotOf(symbol);
    if (slot == PriceBook::NO_SLOT) refuseUnpriced(symbol);
    return book.at(slot);
}

}  // namespace BacktestPlugin
}  // namespace krv
