// Table, dictionary and value helpers of the backtest engines.
#pragma once

#include "krv/constant.h"
#include "krv/types.h"

namespace krv {
namespace BacktestPlugin {

// A typed prototype from which a JIT attribute takes its type: form 0 a
// scalar (texts hold "string", DECIMAL128 scale 8), form 1 an empty vector.
ConstantSP createConstantByTypeForm(int form, DATA_TYPE type);

}  // namespace BacktestPlugin
}  // namespace krv
