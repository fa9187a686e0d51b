// Shared VOID constants.
#pragma once

#include "krv/constant.h"

namespace krv {

class Expression {
public:
    // The "nothing" mark: a left-out argument or an open slot.
    static ConstantSP void_;
    // The VOID null: filler of vectors, matrices and tables; every VOID result.
    static ConstantSP null_;
    // The "use the default" mark of signature defaults.
    static ConstantSP default_;
};

}  // namespace krv
