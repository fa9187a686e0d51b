// The shared VOID constants. libTervane is a shared library of its own, so these
// are built before any dependent library's static initialisers run.
#include "krv/expression.h"

#include "krv/scalar.h"

namespace krv {

ConstantSP Expression::void_(new Void(false, false));
ConstantSP Expression::null_(new Void(true, false));
ConstantSP Expression::default_(new Void(false, true));

}  // namespace krv
