// Evaluator of the script language: the codes of a decimal group or context
// key (script_eval.h: decimalKeyCodes). Keys are their unscaled values at
// the column's one scale, so decimals that differ past a double's digits
// are different groups.
#include <algorithm>

#include "core/long_codes.h"
#include "core/wide_codes.h"
#include "krv/interrupt.h"
#include "krv/vector.h"
#include "script/script_eval.h"

namespace krv {
namespace script {

INDEX decimalKeyCodes(const Vector& key, INDEX rows, INDEX* codes) {
    constexpr INDEX BLOCK = 1024;
    const int scale = key.getExtraParamForType();
    if (key.getType() != DT_DECIMAL128) {
        LongCodes table;
        long long buf[BLOCK];
        for (INDEX start = 0; start < rows; start += BLOCK) {
            if (start % INTERRUPT_BLOCK == 0) checkInterrupt();
            const int len = static_cast<int>(std::min(BLOCK, rows - start));
            const long long* p = key.getDecimal64Const(start, len, scale, buf);
            for (int i = 0; i < len; ++i) codes[start + i] = table.insert(p[i]);
        }
        return table.count();
    }
    WideCodes table;
    int128 buf[BLOCK];
    for (INDEX start = 0; start < rows; start += BLOCK) {
        if (start % INTERRUPT_BLOCK == 0) checkInterrupt();
        const int len = static_cast<int>(std::min(BLOCK, rows - start));
        const int128* p = key.getDecimal128Const(start, len, scale, buf);
        for (int i = 0; i < len; ++i) codes[start + i] = table.insert(p[i]);
    }
    return table.count();
}

}  // namespace script
}  // namespace krv
