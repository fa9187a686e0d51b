// The row checks of an appended quotation table: every column whose meaning
// the schema names is checked whole before any row is read, block by block
// of rows (all checked columns of a block together), array columns over all
// their values. Most blocks pass on the ORed bits of their values alone (no
// sign bit: nothing negative); only a block that fails that is tested value
// by value. A table with one bad row (an empty symbol or one holding a NUL
// character, a null or unusable time, a null trading day or one after the
// engine's last, a negative or infinite price or quantity, also a null that
// its conversion made of an infinity, a quantity past the LONG range, an
// upper limit below the lower one) is refused as a whole, naming the row's
// symbol and index. Rows whose symbol is "END" end the backtest and are not
// checked.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string_view>

#include "feed/QuotationBuffer.h"
#include "krv/array_vector.h"
#include "krv/exceptions.h"
#include "krv/null_origins.h"
#include "krv/symbol_base.h"
#include "krv/temporal.h"
#include "krv/type_traits.h"

namespace krv {
namespace BacktestPlugin {

namespace {

constexpr int BLOCK = 1024;
// A time whose day is a DATE: the trading day the loops derive from it.
constexpr long long FIRST_TIME = (static_cast<long long>(INT_MIN) + 1) * MILLIS_PER_DAY;
constexpr long long LAST_TIME = (static_cast<long long>(INT_MAX) + 1) * MILLIS_PER_DAY - 1;

enum class Role { NONE, PRICE, QUANTITY, UP_LIMIT, DOWN_LIMIT };

// The meaning of a schema column, by its name. Yields, Greeks, signals,
// amounts and settlement types may be negative or are not checked.
Role roleOf(const std::string& name) {
    static const char* const prices[] = {
        "open",      "low",       "high",       "close",      "lastPrice",      "price",
        "highPrice", "lowPrice",  "bidPrice",   "offerPrice", "askPrice",       "tradePrice",
        "underlyingPrice", "prevClosePrice", "settlementPrice", "prevSettlementPrice",
        "bidClean",  "bidDirty",  "askClean",   "askDirty",   "tradeClean",     "tradeDirty"};
    static const char* const quantities[] = {"volume", "totalBidQty", "totalOfferQty", "qty",      "bidQty",
                                             "offerQty", "askQty",    "tradeQty",      "tradeVolume"};
    if (name == "upLimitPrice") return Role::UP_LIMIT;
    if (name == "downLimitPrice") return Role::DOWN_LIMIT;
    for (const char* p : prices)
        if (name == p) return Role::PRICE;
    for (const char* q : quantities)
        if (name == q) return Role::QUANTITY;
    return Role::NONE;
}

bool isDecimalType(DATA_TYPE t) { return t == DT_DECIMAL32 || t == DT_DECIMAL64 || t == DT_DECIMAL128; }
bool readsAsDouble(DATA_TYPE t) { return t == DT_DOUBLE || t == DT_FLOAT || isDecimalType(t); }

// The tests, as function objects free of branches, so that the scans inline them.
struct NegativeDouble {
    bool operator()(double v) const { return (v < 0) & (v != NULL_DOUBLE); }
};
// Negative (not the null) or infinite: a price or quantity no account can use.
struct UnusableDouble {
    bool operator()(double v) const { return NegativeDouble()(v) | (v == HUGE_VAL) | (v == -HUGE_VAL); }
};
struct NegativeLong {
    bool operator()(long long v) const { return (v < 0) & (v != NULL_LONG); }
};
struct TimeOutOfRange {
    bool operator()(long long t) const { return (t < FIRST_TIME) | (t > LAST_TIME); }
};
struct PastLongRange {
    bool operator()(double v) const { return !(v < 9.2233720368547758e18); }
};
struct Crossed {
    // An upper limit of 0 or null is none.
    bool operator()(double up, double down) const {
        return (up != 0) & (up != NULL_DOUBLE) & (down != NULL_DOUBLE) & (up < down);
    }
};

// The words of v[0, n), each passed through `word`, ORed together four at a
// time.
template <class T, class Word>
inline unsigned long long orWords(const T* v, int n, Word word) {
    static_assert(sizeof(T) == sizeof(unsigned long long), "8-byte values");
    const char* bytes = reinterpret_cast<const char*>(v);
    auto at = [bytes, word](int i) {
        unsigned long long w;
        std::memcpy(&w, bytes + sizeof(w) * static_cast<size_t>(i), sizeof(w));
        return word(w);
    };
    unsigned long long a = 0, b = 0, c = 0, d = 0;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        a |= at(i);
        b |= at(i + 1);
        c |= at(i + 2);
        d |= at(i + 3);
    }
    for (; i < n; ++i) a |= at(i);
    return a | b | c | d;
}

// The bits of v[0, n) ORed together: a clear sign bit says that no value is
// negative (nor a null, nor a double's -0.0) without testing each value.
template <class T>
inline unsigned long long orBits(const T* v, int n) {
    return orWords(v, n, [](unsigned long long w) { return w; });
}
constexpr unsigned long long SIGN_BIT = 1ULL << 63;

// orBits of doubles, each value's bits ORed in also plus one in the lowest
// exponent bit: with a clear sign bit that carries into the sign bit exactly
// when the exponent is all ones. So the sign bit of the result is clear only
// when no value is negative, a null, an infinity or a NaN.
inline unsigned long long orBitsAndSpecials(const double* v, int n) {
    constexpr unsigned long long EXPONENT_ONE = 1ULL << 52;
    return orWords(v, n, [](unsigned long long w) { return w | (w + EXPONENT_ONE); });
}
// Times in [0, 2^57) lie within [FIRST_TIME, LAST_TIME].
constexpr unsigned long long PLAIN_TIMES = ~((1ULL << 57) - 1);
static_assert((1LL << 57) <= LAST_TIME, "plain times are usable");

// Whether `bad` holds for any of v[0, n) (or of the pairs (a[i], b[i])).
template <class T, class Bad>
inline bool anyValue(const T* v, int n, Bad bad) {
    unsigned any = 0;
    for (int i = 0; i < n; ++i) any |= static_cast<unsigned>(bad(v[i]));
    return any != 0;
}

template <class Bad>
inline bool anyPair(const double* a, const double* b, int n, Bad bad) {
    unsigned any = 0;
    for (int i = 0; i < n; ++i) any |= static_cast<unsigned>(bad(a[i], b[i]));
    return any != 0;
}

// "a" or "an" before a column name.
std::string withArticle(const std::string& name) {
    const char c = name.empty() ? 'x' : name[0];
    return (c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u' ? "an " : "a ") + name;
}

// One check of a scalar column (the time, the trading day, a price, a
// quantity or the pair of limits).
struct ColumnCheck {
    enum Kind { TIME, DAY, NEGATIVE, DOUBLE_QUANTITY, LIMITS } kind;
    const Vector* column;
    const Vector* lower;  // LIMITS: the lower limit
    std::string name;
    // NEGATIVE and DOUBLE_QUANTITY over doubles: no value read so far had
    // its sign bit set or was an infinity or a NaN, so none was a null.
    bool nullFree = true;
    // DAY: the last trading day a row may have.
    int lastDay = INT_MAX;
};

class RowChecker {
public:
    explicit RowChecker(const Vector& symbols) : symbols_(symbols), rows_(symbols.size()) {}

    void add(ColumnCheck check) { checks_.push_back(std::move(check)); }
    void addLevels(const FastArrayVector& levels, const std::string& name, bool quantity) {
        levels_.push_back({&levels, name, quantity});
    }

    void run() {
        const bool symbolRows = rowsNeedSymbolCheck();
        for (INDEX start = 0; start < rows_; start += BLOCK) {
            const int n = static_cast<int>(std::min<INDEX>(BLOCK, rows_ - start));
            if (symbolRows) symbolsReadable(start, n);
            for (ColumnCheck& c : checks_) check(c, start, n);
        }
        for (const Levels& l : levels_) {
            scanLevels(l);
            if (l.quantity) levelTotals(*l.column, l.name);
        }
    }

    // The DOUBLE-read columns checked for negatives whose every value has a
    // clear sign bit and is finite: none holds a null.
    void nullFreeColumns(std::vector<ConstantSP>& out) const {
        for (const ColumnCheck& c : checks_)
            if ((c.kind == ColumnCheck::NEGATIVE || c.kind == ColumnCheck::DOUBLE_QUANTITY) && c.nullFree &&
                readsAsDouble(c.column->getType()))
                out.emplace_back(const_cast<Vector*>(c.column));
    }

private:
    struct Levels {
        const FastArrayVector* column;
        std::string name;
        bool quantity;
    };

    // A SYMBOL column without nulls whose texts (its base) are all readable
    // needs no look at its rows; the base is read instead when it holds no
    // more texts than the table has rows (a backtest's day of bars).
    bool rowsNeedSymbolCheck() const {
        if (symbols_.getType() != DT_SYMBOL || symbols_.hasNull()) return true;
        const SymbolBaseSP base = symbols_.getSymbolBase();
        if (base.isNull() || base->size() > rows_) return true;
        for (int i = 0; i < base->size(); ++i)
            if (unreadable(base->getSymbol(i))) return true;
        return false;
    }

    // Every symbol is a text the run loops read whole: not empty, and free of
    // NUL characters (the loops read symbols up to the first one, so "\0"
    // would be read as the empty symbol and "A\0B" as "A").
    void symbolsReadable(INDEX start, int n) {
        std::string_view views[BLOCK];
        if (!symbols_.getStringView(start, n, views)) {
            KalvString* texts[BLOCK];
            KalvString** s = symbols_.getStringConst(start, n, texts);
            for (int i = 0; i < n; ++i) views[i] = s[i] == nullptr ? std::string_view() : std::string_view(*s[i]);
        }
        unsigned bad = 0;
        for (int i = 0; i < n; ++i) bad |= static_cast<unsigned>(unreadable(views[i]));
        if (bad == 0) return;
        for (int i = 0; i < n; ++i) {
            if (!unreadable(views[i])) continue;
            const std::string row = std::to_string(start + i);
            if (views[i].empty() || views[i][0] == '\0')
                throw RuntimeException("[PLUGIN::BACKTEST] The quote in row " + row +
                                       " has an empty symbol; the quote table is refused.");
            throw RuntimeException("[PLUGIN::BACKTEST] The quote in row " + row +
                                   " has a symbol holding a NUL character; the quote table is refused.");
        }
    }
    static bool unreadable(std::string_view symbol) {
        return symbol.empty() || std::memchr(symbol.data(), 0, symbol.size()) != nullptr;
    }

    void check(ColumnCheck& c, INDEX start, int n) {
        switch (c.kind) {
            case ColumnCheck::TIME: {
                const long long* t = c.column->getLongConst(start, n, longs_);
                if ((orBits(t, n) & PLAIN_TIMES) == 0 || !anyValue(t, n, TimeOutOfRange())) return;
                for (int i = 0; i < n; ++i)
                    if (TimeOutOfRange()(t[i]))
                        refuse(start + i, t[i] == NULL_LONG ? "a null " + c.name : withArticle(c.name) + " out of range");
                return;
            }
            case ColumnCheck::DAY: {
                // Any DATE but the null is a day the loops can place; one after
                // the last day would be skipped, and is refused instead. The
                // null (INT_MIN) is never after it.
                const int* d = c.column->getIntConst(start, n, ints_);
                const int last = c.lastDay;
                unsigned bad = 0;
                for (int i = 0; i < n; ++i) bad |= static_cast<unsigned>((d[i] == NULL_INT) | (d[i] > last));
                if (bad == 0) return;
                for (int i = 0; i < n; ++i) {
                    if (d[i] == NULL_INT) refuse(start + i, "a null " + c.name);
                    if (d[i] > last) refuse(start + i, withArticle(c.name) + " after the endDate " + Date(last).getString());
                }
                return;
            }
            case ColumnCheck::NEGATIVE:
            case ColumnCheck::DOUBLE_QUANTITY: {
                if (readsAsDouble(c.column->getType())) {
                    const double* v = c.column->getDoubleConst(start, n, doubles_);
                    // A block with neither sign bits nor infinities or NaNs
                    // holds no null either: the null check of bound tables
                    // skips a column found so here rather than reading it
                    // again (bench/backtest/bench_jit_backtest.py).
                    const bool signs = (orBitsAndSpecials(v, n) & SIGN_BIT) != 0;
                    c.nullFree = c.nullFree && !signs;
                    if (signs && anyValue(v, n, UnusableDouble()))
                        for (int i = 0; i < n; ++i)
                            if (UnusableDouble()(v[i])) refuse(start + i, unusable(v[i], c.name));
                    // A null its conversion made of an infinity is refused as
                    // the infinity it was, as one kept in the column is.
                    if (signs && hasInfiniteNulls(*c.column))
                        for (int i = 0; i < n; ++i)
                            if (v[i] == NULL_DOUBLE && wasInfinite(*c.column, start + i))
                                refuse(start + i, "an infinite " + c.name);
                    if (c.kind == ColumnCheck::DOUBLE_QUANTITY && anyValue(v, n, PastLongRange()))
                        for (int i = 0; i < n; ++i)
                            if (PastLongRange()(v[i])) refuse(start + i, withArticle(c.name) + " past the LONG range");
                } else {
                    const long long* v = c.column->getLongConst(start, n, longs_);
                    if ((orBits(v, n) & SIGN_BIT) != 0 && anyValue(v, n, NegativeLong()))
                        for (int i = 0; i < n; ++i)
                            if (NegativeLong()(v[i])) refuse(start + i, "a negative " + c.name);
                }
                return;
            }
            case ColumnCheck::LIMITS: {
                const double* up = c.column->getDoubleConst(start, n, doubles_);
                // Upper limits of 0 are none.
                if (orBits(up, n) == 0) return;
                const double* down = c.lower->getDoubleConst(start, n, others_);
                if (!anyPair(up, down, n, Crossed())) return;
                for (int i = 0; i < n; ++i)
                    if (Crossed()(up[i], down[i])) refuse(start + i, "an upLimitPrice below its downLimitPrice");
                return;
            }
        }
    }

    // The values of an array column: none negative; a bad one names its row.
    void scanLevels(const Levels& l) {
        const Vector& values = *l.column->getValueVector();
        const bool asDouble = readsAsDouble(values.getType());
        for (INDEX start = 0, count = values.size(); start < count; start += BLOCK) {
            const int n = static_cast<int>(std::min<INDEX>(BLOCK, count - start));
            if (asDouble) {
                const double* v = values.getDoubleConst(start, n, doubles_);
                if ((orBitsAndSpecials(v, n) & SIGN_BIT) == 0) continue;
                if (anyValue(v, n, UnusableDouble()))
                    for (int i = 0; i < n; ++i)
                        if (UnusableDouble()(v[i])) refuse(rowOfValue(*l.column, start + i), unusable(v[i], l.name));
                // A null its conversion made of an infinity, as in the columns.
                if (hasInfiniteNulls(values))
                    for (int i = 0; i < n; ++i)
                        if (v[i] == NULL_DOUBLE && wasInfinite(values, start + i))
                            refuse(rowOfValue(*l.column, start + i), "an infinite " + l.name);
            } else {
                const long long* v = values.getLongConst(start, n, longs_);
                if ((orBits(v, n) & SIGN_BIT) == 0 || !anyValue(v, n, NegativeLong())) continue;
                for (int i = 0; i < n; ++i)
                    if (NegativeLong()(v[i])) refuse(rowOfValue(*l.column, start + i), "a negative " + l.name);
            }
        }
    }

    // The row of an array column that holds value `position`.
    static INDEX rowOfValue(const FastArrayVector& levels, INDEX position) {
        const VectorSP ends = levels.getIndexVector();
        INDEX lo = 0, hi = ends->size() - 1;
        while (lo < hi) {
            const INDEX mid = lo + (hi - lo) / 2;
            if (ends->getIndex(mid) <= position) lo = mid + 1;
            else hi = mid;
        }
        return lo;
    }

    // The levels of a row together stay within the LONG range. Only a column
    // whose largest value times its longest row could pass it is summed.
    void levelTotals(const FastArrayVector& levels, const std::string& name) {
        const Vector& values = *levels.getValueVector();
        if (values.size() == 0 || readsAsDouble(values.getType())) return;
        const Vector& ends = *levels.getIndexVector();
        long long largest = 0;
        for (INDEX start = 0, count = values.size(); start < count; start += BLOCK) {
            const int n = static_cast<int>(std::min<INDEX>(BLOCK, count - start));
            const long long* v = values.getLongConst(start, n, longs_);
            for (int i = 0; i < n; ++i) largest = std::max(largest, v[i]);
        }
        INDEX longest = 0, begin = 0;
        INDEX endBuffer[BLOCK];
        for (INDEX start = 0; start < rows_; start += BLOCK) {
            const int n = static_cast<int>(std::min<INDEX>(BLOCK, rows_ - start));
            const INDEX* e = ends.getIndexConst(start, n, endBuffer);
            for (int i = 0; i < n; ++i) {
                longest = std::max(longest, e[i] - begin);
                begin = e[i];
            }
        }
        if (longest == 0 || largest <= LLONG_MAX / longest) return;
        begin = 0;
        for (INDEX row = 0; row < rows_; ++row) {
            const INDEX end = ends.getIndex(row);
            long long total = 0;
            bool over = false;
            for (INDEX p = begin; p < end && !over; ++p) {
                const long long v = values.getLong(p);
                over = v > 0 && __builtin_add_overflow(total, v, &total);
            }
            begin = end;
            if (over) refuse(row, withArticle(name) + " total past the LONG range");
        }
    }

    // What is wrong with a value UnusableDouble found.
    static std::string unusable(double v, const std::string& name) {
        return (std::isinf(v) ? "an infinite " : "a negative ") + name;
    }

    // Refuses the table for `row`, unless the row is an "END" row.
    void refuse(INDEX row, const std::string& what) {
        const std::string symbol = symbols_.getString(row);
        if (symbol == "END") return;
        throw RuntimeException("[PLUGIN::BACKTEST] The quote of " + symbol + " in row " + std::to_string(row) +
                               " has " + what + "; the quote table is refused.");
    }

    const Vector& symbols_;
    const INDEX rows_;
    std::vector<ColumnCheck> checks_;
    std::vector<Levels> levels_;
    long long longs_[BLOCK];
    int ints_[BLOCK];
    double doubles_[BLOCK];
    double others_[BLOCK];
};

}  // namespace

void checkQuotationRows(const TableSP& table, const std::vector<std::string>& names,
                        const std::vector<DATA_TYPE>& types, const std::vector<int>& positions,
                        std::vector<ConstantSP>* nullFree, int lastTradingDay) {
    if (table->rows() == 0 || positions.empty() || positions[0] < 0) return;
    auto column = [&](size_t k) -> const Vector* {
        if (k >= positions.size() || positions[k] < 0 || positions[k] >= table->columns()) return nullptr;
        ConstantSP c = table->getColumn(positions[k]);
        return c.isNull() || !c->isVector() ? nullptr : static_cast<const Vector*>(c.get());
    };
    const Vector* symbols = column(0);
    if (symbols == nullptr || (symbols->getType() != DT_STRING && symbols->getType() != DT_SYMBOL)) return;
    RowChecker check(*symbols);
    // The row's time is the schema's first TIMESTAMP column.
    for (size_t k = 1; k < names.size(); ++k) {
        if (types[k] != DT_TIMESTAMP) continue;
        if (const Vector* times = column(k)) check.add({ColumnCheck::TIME, times, nullptr, names[k]});
        break;
    }
    // The trading day places a row in the backtest window and opens its day.
    for (size_t k = 1; k < names.size(); ++k) {
        if (types[k] != DT_DATE || names[k] != "tradingDay") continue;
        const Vector* days = column(k);
        if (days == nullptr || days->getType() != DT_DATE) break;
        ColumnCheck day{ColumnCheck::DAY, days, nullptr, names[k]};
        day.lastDay = lastTradingDay;
        check.add(std::move(day));
        break;
    }
    const Vector* up = nullptr;
    const Vector* down = nullptr;
    for (size_t k = 1; k < names.size(); ++k) {
        const Vector* c = column(k);
        const Role role = roleOf(names[k]);
        if (c == nullptr || role == Role::NONE) continue;
        if (const auto* levels = dynamic_cast<const FastArrayVector*>(c)) {
            check.addLevels(*levels, names[k], role == Role::QUANTITY);
            continue;
        }
        // A quantity counted in a DOUBLE must also fit the LONG quantities of fills and positions.
        const bool doubleQuantity = role == Role::QUANTITY && types[k] == DT_DOUBLE;
        check.add({doubleQuantity ? ColumnCheck::DOUBLE_QUANTITY : ColumnCheck::NEGATIVE, c, nullptr, names[k]});
        if (role == Role::UP_LIMIT) up = c;
        if (role == Role::DOWN_LIMIT) down = c;
    }
    if (up != nullptr && down != nullptr && readsAsDouble(up->getType()) && readsAsDouble(down->getType()))
        check.add({ColumnCheck::LIMITS, up, down, "upLimitPrice"});
    check.run();
    if (nullFree != nullptr) check.nullFreeColumns(*nullFree);
}

}  // namespace BacktestPlugin
}  // namespace krv
