// Column builders the simulator test helpers share: array columns of
// per-row values, nullable doubles, and the bar quote map.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "krv/array_vector.h"
#include "krv/decimal.h"
#include "test_tick_helpers.h"

namespace simtest {

using namespace krv;

// A null double cell in a test row.
constexpr double NUL = NULL_DOUBLE;

inline void setDouble(const VectorSP& v, INDEX i, double d) {
    if (d == NUL)
        v->setNull(i);
    else
        v->setDouble(i, d);
}

// An array column with one row per entry of `rows`; NUL, NULL_LONG and
// NULL_INT128_DECIMAL values are null cells, decimals are at `scale`.
template <class T>
VectorSP arrayOf(DATA_TYPE type, const std::vector<std::vector<T>>& rows, int scale = 0) {
    VectorSP index = Util::createVector(DT_INT, 0);
    VectorSP values = Util::createVector(type, 0, 0, true, scale);
    int end = 0;
    for (const auto& r : rows) {
        for (T v : r) {
            INDEX at = values->size();
            values->resize(at + 1);
            if constexpr (std::is_same<T, double>::value) {
                if (v == NUL)
                    values->setNull(at);
                else
                    values->setDouble(at, v);
            } else if constexpr (std::is_same<T, int128>::value) {
                if (v == NULL_INT128_DECIMAL)
                    values->setNull(at);
                else
                    values->setDecimal128(at, 1, scale, &v);
            } else if constexpr (std::is_same<T, int>::value) {
                values->setInt(at, v);
            } else {
                if (v == NULL_LONG)
                    values->setNull(at);
                else
                    values->setLong(at, v);
            }
        }
        end += static_cast<int>(r.size());
        index->appendInt(&end, 1);
    }
    return new FastArrayVector(index, values);
}

// The quote map of the stock and futures bar tables (columns sym, time,
// open, low, high, close, vol, amount, up, down).
inline DictionarySP barMap() {
    return ticktest::stringDict({{"symbol", "sym"}, {"tradeTime", "time"}, {"open", "open"}, {"low", "low"},
                                 {"high", "high"}, {"close", "close"}, {"volume", "vol"}, {"amount", "amount"},
                                 {"upLimitPrice", "up"}, {"downLimitPrice", "down"}});
}

}  // namespace simtest
