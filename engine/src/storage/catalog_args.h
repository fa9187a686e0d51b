// Argument checks shared by the catalog functions.
#pragma once

#include <string>
#include <vector>

#include "krv/catalog.h"
#include "krv/exceptions.h"
#include "storage/catalog_store.h"

namespace krv {
namespace catalog {

// True for an absent argument or a null scalar (an omitted optional argument).
inline bool omitted(const std::vector<ConstantSP>& args, size_t i) {
    return i >= args.size() || !args[i] || (args[i]->isScalar() && args[i]->isNull());
}

// The text of a STRING or SYMBOL scalar argument; throws naming `what` otherwise.
inline std::string textArg(const char* function, const std::vector<ConstantSP>& args, size_t i, const char* what) {
    if (i >= args.size() || !args[i] || !args[i]->isScalar() || args[i]->getCategory() != LITERAL)
        throw IllegalArgumentException(function, std::string(function) + ": the " + what + " must be a string.");
    return args[i]->getString();
}

inline void checkIdentifier(const char* function, const char* what, const std::string& name) {
    if (!isIdentifier(name))
        throw IllegalArgumentException(function, std::string(function) + ": the " + what + " " + shownName(name) +
                                                     " must be made of letters, digits and underscores, not starting with a digit.");
}

}  // namespace catalog
}  // namespace krv
