// Switch for compiling script functions to native JIT entries.
//
// On by default. While it is off, a script function gives no native entry
// (FunctionDef::getVortanJitFuncPtr answers null) unless one was registered
// for it; entries already made stay valid. Set by the built-in
// setGlobalTJCompilable(flag).
#pragma once

namespace krv {
namespace jit {

void setGlobalCompilable(bool on);
bool isGlobalCompilable();

}  // namespace jit
}  // namespace krv
