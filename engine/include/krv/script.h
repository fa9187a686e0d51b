// Running text of the engine's script language.
//
// Names resolve to a local variable, then a variable of the heap's session,
// then a function (session definitions, then built-ins); inside a query the
// columns of its table come first. A function value made inside a function
// keeps the values the enclosing locals it uses had when it was made, and a
// named function defined inside a function can call itself. Errors throw
// RuntimeException (IncompatibleTypeException for operand types) whose
// message ends with the position in the text: " at line L, column C."
// Depth is bounded, never a crash: more than 256 nested function calls
// (counted across callOnThread as well), or nesting of expressions and calls
// deeper than the running thread's stack holds, fails with such an error.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "krv/constant.h"

namespace krv {

class Script {
public:
    // Parses and runs `text` on `heap`. Top-level assignments and named
    // functions define session variables; `vars`, when given, are defined
    // for this run only. Returns the value of the last statement, or the
    // nothing value when it gives none (an assignment, a definition).
    static ConstantSP run(Heap* heap, const std::string& text,
                          const std::unordered_map<std::string, ConstantSP>* vars = nullptr);
    // Parses one expression into a CODE value; its getString() is the text.
    static ConstantSP parseExpression(const std::string& text);
    // Evaluates a CODE value on `heap`; any other value is returned as it is.
    static ConstantSP evaluate(Heap* heap, const ConstantSP& code);
    // Calls `function` with `args` as a call in script calls it, as to the
    // tables among them: a shared or stream table is read under its read
    // lock, a stored table given to a built-in as its read view (one state
    // of it), a table the call writes given as itself. For a function called
    // by name from the host.
    static ConstantSP call(Heap* heap, FunctionDef& function, std::vector<ConstantSP>& args);
};

}  // namespace krv
