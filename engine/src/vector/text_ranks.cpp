#include "vector/text_ranks.h"

#include <algorithm>
#include <deque>
#include <string>
#include <string_view>

#include "core/text_codes.h"
#include "krv/interrupt.h"
#include "krv/symbol_base.h"
#include "krv/util.h"
#include "vector/sort_kernels.h"

namespace krv {
namespace vecimpl {
namespace {

constexpr INDEX RANK_BLOCK = 1024;

// Ranks 1.. of the distinct ids `used`, in the order of their symbols
// (positions in the base are of distinct texts, so ranks are distinct).
void rankSymbols(const SymbolBase& base, std::vector<int>& used) {
    std::vector<const std::string*> texts(used.size());
    base.getSymbols(used.data(), static_cast<int>(used.size()), texts.data());
    std::vector<int> order(used.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    stableSort(order.data(), static_cast<INDEX>(order.size()),
               [&](int a, int b) { return *texts[static_cast<size_t>(a)] < *texts[static_cast<size_t>(b)]; });
    std::vector<int> sorted(used.size());
    for (size_t r = 0; r < order.size(); ++r) sorted[r] = used[static_cast<size_t>(order[r])];
    used.swap(sorted);
}

// A SYMBOL column: its ids mapped to the ranks of the symbols it uses. The
// ids used are marked in a table over the base when the base is not far
// larger than the column, else found by sorting a copy of the ids.
void symbolRanks(const Vector& vec, std::vector<int>& out) {
    const INDEX rows = vec.size();
    SymbolBaseSP base = vec.getSymbolBase();
    const int symbols = base ? base->size() : 0;  // read once, under the base's lock
    out.resize(static_cast<size_t>(rows));
    int buf[RANK_BLOCK];
    const BlockChecks checks;
    checks.eachRun(rows, RANK_BLOCK, [&](INDEX start, int len) {
        const int* p = vec.getIntConst(start, len, buf);
        for (int i = 0; i < len; ++i) out[static_cast<size_t>(start + i)] = p[i] < 0 || p[i] >= symbols ? -1 : p[i];
    });
    std::vector<int> used;
    if (static_cast<long long>(symbols) <= 4LL * rows + 4096) {
        std::vector<int> rankOf(static_cast<size_t>(symbols), 0);
        for (INDEX i = 0; i < rows; ++i) {
            const int id = out[static_cast<size_t>(i)];
            if (id >= 0) rankOf[static_cast<size_t>(id)] = 1;
        }
        for (int id = 0; id < symbols; ++id) {
            if (rankOf[static_cast<size_t>(id)]) used.push_back(id);
        }
        checks.check();
        rankSymbols(*base, used);
        for (size_t r = 0; r < used.size(); ++r) rankOf[static_cast<size_t>(used[r])] = static_cast<int>(r) + 1;
        for (INDEX i = 0; i < rows; ++i) {
            int& v = out[static_cast<size_t>(i)];
            v = v < 0 ? 0 : rankOf[static_cast<size_t>(v)];
        }
        return;
    }
    used = out;
    stableSort(used.data(), rows, [](int a, int b) { return a < b; });
    used.erase(std::unique(used.begin(), used.end()), used.end());
    if (!used.empty() && used[0] < 0) used.erase(used.begin());
    std::vector<int> ids(used);  // ascending ids, for the look-up below
    rankSymbols(*base, used);
    std::vector<int> rankAt(ids.size());
    for (size_t r = 0; r < used.size(); ++r) {
        rankAt[static_cast<size_t>(std::lower_bound(ids.begin(), ids.end(), used[r]) - ids.begin())] = static_cast<int>(r) + 1;
    }
    for (INDEX i = 0; i < rows; ++i) {
        int& v = out[static_cast<size_t>(i)];
        v = v < 0 ? 0 : rankAt[static_cast<size_t>(std::lower_bound(ids.begin(), ids.end(), v) - ids.begin())];
    }
}

// The distinct texts of a vector of texts: each row's code (first-seen
// order) and each code's text. Texts the vector cannot view in place are
// copied, each distinct text once, into `owned`.
struct DistinctTexts {
    std::vector<int> codes;
    std::vector<std::string_view> texts;
    std::deque<std::string> owned;
};

void distinctTexts(const Vector& vec, DistinctTexts& d) {
    const INDEX rows = vec.size();
    d.codes.resize(static_cast<size_t>(rows));
    TextCodes table;
    std::string_view views[RANK_BLOCK];
    INDEX codes[RANK_BLOCK];
    std::vector<std::string> copies;
    const BlockChecks checks;
    checks.eachRun(rows, RANK_BLOCK, [&](INDEX start, int len) {
        const bool viewed = vec.getStringView(start, len, views);
        if (viewed) {
            // Views of the storage: the block coded at once.
            table.insertAll(views, len, true, codes);
            for (int i = 0; i < len; ++i) {
                if (codes[i] == static_cast<INDEX>(d.texts.size())) d.texts.push_back(views[i]);
                d.codes[static_cast<size_t>(start + i)] = static_cast<int>(codes[i]);
            }
            return;
        }
        // Copies: each distinct text kept once, in `owned`.
        copies.resize(static_cast<size_t>(len));
        vec.getString(start, len, copies.data());
        for (int i = 0; i < len; ++i) {
            std::string_view text = copies[static_cast<size_t>(i)];
            INDEX code = table.find(text);
            if (code < 0) {
                text = d.owned.emplace_back(text);
                code = table.insert(text, true);
                d.texts.push_back(text);
            }
            d.codes[static_cast<size_t>(start + i)] = static_cast<int>(code);
        }
    });
}

// The codes of the distinct texts in the order of their texts.
std::vector<int> textOrder(const DistinctTexts& d) {
    std::vector<int> order(d.texts.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    stableSort(order.data(), static_cast<INDEX>(order.size()),
               [&](int a, int b) { return d.texts[static_cast<size_t>(a)] < d.texts[static_cast<size_t>(b)]; });
    return order;
}

// Other texts: each code read as its text's rank.
void stringRanks(const Vector& vec, std::vector<int>& out) {
    const INDEX rows = vec.size();
    DistinctTexts d;
    distinctTexts(vec, d);
    const std::vector<int> order = textOrder(d);
    std::vector<int> rankOf(order.size());
    for (size_t r = 0; r < order.size(); ++r) rankOf[static_cast<size_t>(order[r])] = static_cast<int>(r);
    out.swap(d.codes);
    const BlockChecks checks;
    for (INDEX from = 0, to = 0; from < rows; from = to) {
        to = checks.blockEnd(from, rows);
        for (INDEX i = from; i < to; ++i) out[static_cast<size_t>(i)] = rankOf[static_cast<size_t>(out[static_cast<size_t>(i)])];
    }
}

}  // namespace

bool textRanks(const Vector& vec, std::vector<int>& out) {
    if (vec.getCategory() != LITERAL && vec.getType() != DT_BLOB) return false;
    if (vec.getType() == DT_SYMBOL) {
        symbolRanks(vec, out);
    } else {
        stringRanks(vec, out);
    }
    return true;
}

VectorSP sortedTexts(const Vector& vec, bool ascending) {
    const DATA_TYPE type = vec.getType();
    if ((type != DT_STRING && type != DT_BLOB) || vec.isArrayVector() || !vec.isVector()) return {};
    DistinctTexts d;
    distinctTexts(vec, d);
    std::vector<INDEX> count(d.texts.size(), 0);
    for (int c : d.codes) ++count[static_cast<size_t>(c)];
    std::vector<int> order = textOrder(d);
    if (!ascending) std::reverse(order.begin(), order.end());
    VectorSP out = Util::createVector(type, 0, vec.size());
    if (!out) return {};
    std::string_view views[RANK_BLOCK];
    int filled = 0;
    const BlockChecks checks;
    for (int code : order) {
        const std::string_view text = d.texts[static_cast<size_t>(code)];
        for (INDEX k = count[static_cast<size_t>(code)]; k > 0; --k) {
            views[filled++] = text;
            if (filled == RANK_BLOCK) {
                checks.check();
                out->appendString(views, filled);
                filled = 0;
            }
        }
    }
    if (filled > 0) out->appendString(views, filled);
    return out;
}

}  // namespace vecimpl
}  // namespace krv
