// Parsed scripts kept by their text, so that a script run again (a query
// with variables, run once per key) is parsed once. Private to the engine.
//
// Sharing a parsed tree between runs is safe because evaluation never
// changes it: nodes are written only by the parser, and the values of
// literal nodes are scalars that no operation changes in place (an
// assignment stores a copy, an argument is copied before a change). The
// only way out of the tree for a literal is as a run's result, which
// Script::run copies (isLiteral). The vector of a vector literal of
// constants never leaves the tree: each use gets a copy.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "script/script_ast.h"

namespace krv {
namespace script {

struct ParsedScript {
    Program program;
    // The values of the tree's literal nodes, in no order.
    std::vector<const Constant*> literals;

    bool isLiteral(const Constant* value) const;
};

// The parsed form of `text`: from this thread's cache, or parsed (and kept
// when the text is not too long). Throws as parseProgram does; a text that
// fails to parse is not kept.
std::shared_ptr<const ParsedScript> parsedScript(const std::string& text);

}  // namespace script
}  // namespace krv
