// DerivativeAccountFills.h compiles on its own: it is the first and only
// include of this translation unit, so a declaration it uses without
// including fails the build here.
#include "Derivatives/DerivativeAccountFills.h"
