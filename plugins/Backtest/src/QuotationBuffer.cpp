#include "QuotationBuffer.h"

#include "krv/exceptions.h"

namespace krv {
namespace BacktestPlugin {

#define NOT_BUILT throw RuntimeException("not built")

void QuotationBuffer::checkQuotationValid(const TableSP&, bool, bool) { NOT_BUILT; }

QuotationColMap parseQuotationColMap(const std::vector<ConstantSP>&, Strategy, QuotationBuffer&, bool, bool, bool,
                                     bool, int) {
    NOT_BUILT;
}

}  // namespace BacktestPlugin
}  // namespace krv
