// The engines' per-symbol price stores: a slot, once handed out, reads the
// symbol's price for the store's life, and nothing can take it back.
#include <string>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "Margin/MarginTradingEngine.h"
#include "core/PriceBook.h"
#include "engine/EngineBase.h"

namespace {

using krv::BacktestPlugin::BacktestEngine;
using krv::BacktestPlugin::MarginTradingEngine;
using krv::BacktestPlugin::PriceBook;

template <class T, class = void>
struct HasErase : std::false_type {};
template <class T>
struct HasErase<T, std::void_t<decltype(std::declval<T&>().erase(std::declval<const std::string&>()))>>
    : std::true_type {};
template <class T, class = void>
struct HasClear : std::false_type {};
template <class T>
struct HasClear<T, std::void_t<decltype(std::declval<T&>().clear())>> : std::true_type {};

// Kept slots and kept addresses of prices are only good while no price can
// be removed: the stores the engines and their kept slots read offer no way to.
TEST(PriceBook, EngineStoresHaveNoEraseOrClear) {
    using LastPrices = decltype(std::declval<BacktestEngine&>().lastPrices());
    using Quotes = std::decay_t<decltype(std::declval<const MarginTradingEngine&>().quotes())>;
    EXPECT_FALSE(HasErase<LastPrices>::value);
    EXPECT_FALSE(HasClear<LastPrices>::value);
    EXPECT_FALSE(HasErase<Quotes>::value);
    EXPECT_FALSE(HasClear<Quotes>::value);
    // The credit engine's reference days: positions and quotes keep their address.
    using ReferenceDays = std::decay_t<decltype(std::declval<MarginTradingEngine&>().marginReference())>;
    EXPECT_FALSE(HasErase<ReferenceDays>::value);
    EXPECT_FALSE(HasClear<ReferenceDays>::value);
}

// Slots and price addresses hold while thousands of symbols come after.
TEST(PriceBook, SlotsAndAddressesHoldAsSymbolsAreAdded) {
    PriceBook book;
    const PriceBook::Slot a = book.set("A", 10);
    const double* address = &book.at(a);
    EXPECT_EQ(book.slotOf("B"), PriceBook::NO_SLOT);
    for (int i = 0; i < 5000; ++i) book.set("S" + std::to_string(i), i);
    EXPECT_EQ(book.slotOf("A"), a);
    EXPECT_EQ(&book.at(a), address);
    book.set("A", 11);
    EXPECT_EQ(*address, 11);
    EXPECT_EQ(book.find("A")->second, 11);
    EXPECT_EQ(book.symbolAt(a), "A");
    EXPECT_EQ(book.begin()->first, "A");  // first-price order
    EXPECT_EQ(book.size(), 5001u);
    EXPECT_EQ(book.count("S4999"), 1u);
    EXPECT_EQ(book.find("missing"), book.end());
    EXPECT_THROW(book.at(std::string("missing")), std::out_of_range);
}

// The slot after the last one used is tried first by its symbol: a symbol
// differing from it in any one character, at any length, is another symbol.
TEST(PriceBook, TheNextSlotIsTakenOnlyForItsOwnSymbol) {
    for (size_t length : {1u, 7u, 8u, 11u, 16u, 17u, 24u}) {
        for (size_t p = 0; p < length; ++p) {
            const std::string s(length, 'a');
            std::string t = s;
            t[p] = 'b';
            SCOPED_TRACE(s + " / " + t);
            PriceBook book;
            const PriceBook::Slot first = book.set(s, 1);
            const PriceBook::Slot second = book.set(t, 2);
            book.set(s, 3);
            EXPECT_EQ(book.set(s, 4), first);  // the next slot is t's
            EXPECT_EQ(book.at(first), 4);
            EXPECT_EQ(book.at(second), 2);
            EXPECT_EQ(book.size(), 2u);
        }
    }
}

// A copy is a book of its own: its slots read its prices, not the original's.
TEST(PriceBook, ACopyKeepsItsOwnPrices) {
    PriceBook book;
    const PriceBook::Slot a = book.set("A", 10);
    book.set("B", 20);
    PriceBook copy = book;
    PriceBook assigned;
    assigned.set("Z", 1);
    assigned = book;
    book.set("A", 11);
    copy.at(a) = 12;
    EXPECT_EQ(book.at(a), 11);
    EXPECT_EQ(copy.at(a), 12);
    EXPECT_EQ(assigned.at(a), 10);
    EXPECT_EQ(assigned.slotOf("Z"), PriceBook::NO_SLOT);
    PriceBook moved = std::move(copy);
    EXPECT_EQ(moved.at(a), 12);
    EXPECT_EQ(moved.set("C", 30), 2u);
    EXPECT_EQ(moved.symbolAt(2), "C");
}

}  // namespace
