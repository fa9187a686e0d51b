#include "BacktestUtilTables.h"

#include <string>

#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "krv/vector.h"

namespace krv {
namespace BacktestPlugin {

ConstantSP createConstantByTypeForm(int form, DATA_TYPE type) {
    if (form == DF_SCALAR) {
        if (type == DT_SYMBOL || type == DT_STRING) return new String("string");
        if (type == DT_DECIMAL128) return Util::createConstant(DT_DECIMAL128, 8);
        return Util::createConstant(type, 0);
    }
    if (form == DF_VECTOR) return Util::createVector(type, 0, 0);
    throw RuntimeException("[PLUGIN::BACKTEST] unsupport form for createConstantByTypeForm " + std::to_string(form));
}

}  // namespace BacktestPlugin
}  // namespace krv
