// A column read as texts, for the joins, the grouping functions and the
// distinct values on text keys.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "krv/interrupt.h"
#include "krv/symbol_base.h"
#include "krv/vector.h"
#include "lib/script_lib.h"

namespace krv {
namespace lib {

// Calls f.put(row, f.code(text, stable)) for each row in order, the text
// of a null read as "": views of the storage for text vectors (stable
// true; a block of views coded at once by f.codes(views, len, codes), as
// f.code would one by one), each symbol of a SYMBOL vector's base once (a
// symbol's later rows get the code of its first), copies for other types
// (stable false). The run's interrupt is checked between blocks.
template <class F>
void forTexts(const Vector& vec, F&& f) {
    const INDEX rows = vec.size();
    if (vec.getType() == DT_SYMBOL) {
        SymbolBaseSP base = vec.getSymbolBase();
        // Asked once: the base's size is read under its lock.
        const int symbols = base ? base->size() : 0;
        std::vector<INDEX> memo(static_cast<size_t>(symbols) + 1, -2);
        int buf[CHUNK];
        for (INDEX start = 0; start < rows; start += CHUNK) {
            if (start % INTERRUPT_BLOCK == 0) checkInterrupt();
            const int len = static_cast<int>(std::min(CHUNK, rows - start));
            const int* p = vec.getIntConst(start, len, buf);
            for (int i = 0; i < len; ++i) {
                const bool null = p[i] == NULL_INT || p[i] < 0 || p[i] >= symbols;
                INDEX& m = memo[null ? 0 : static_cast<size_t>(p[i]) + 1];
                if (m == -2) m = f.code(null ? std::string_view() : std::string_view(base->getSymbol(p[i])), true);
                f.put(start + i, m);
            }
        }
        return;
    }
    if (vec.getCategory() == LITERAL) {
        std::string_view views[CHUNK];
        INDEX codes[CHUNK];
        bool ok = true;
        for (INDEX start = 0; start < rows && ok; start += CHUNK) {
            if (start % INTERRUPT_BLOCK == 0) checkInterrupt();
            const int len = static_cast<int>(std::min(CHUNK, rows - start));
            ok = vec.getStringView(start, len, views);
            if (!ok) break;
            f.codes(views, len, codes);
            for (int i = 0; i < len; ++i) f.put(start + i, codes[i]);
        }
        if (ok) return;
    }
    std::vector<std::string> buf(CHUNK);
    const bool text = vec.getCategory() == LITERAL;
    for (INDEX start = 0; start < rows; start += CHUNK) {
        if (start % INTERRUPT_BLOCK == 0) checkInterrupt();
        const int len = static_cast<int>(std::min(CHUNK, rows - start));
        if (text) {
            vec.getString(start, len, buf.data());
        } else {
            for (int i = 0; i < len; ++i) buf[i] = vec.isNull(start + i) ? std::string() : vec.getString(start + i);
        }
        for (int i = 0; i < len; ++i) f.put(start + i, f.code(buf[i], false));
    }
}

}  // namespace lib
}  // namespace krv
