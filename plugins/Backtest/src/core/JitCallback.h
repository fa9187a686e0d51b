// A compiled strategy callback: its native entry and the callback's name.
// Called like the entry itself; an error raised while it runs names the
// callback ("onBar: <error> at line L, column C."), so a run that fails
// says which callback and line failed.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "krv/function_def.h"
#include "krv/jit/jit_compile.h"

namespace krv {
namespace BacktestPlugin {

class JitCallback {
public:
    JitCallback() = default;
    JitCallback(std::nullptr_t) {}
    // An entry without a name runs as it is: its errors pass unchanged.
    JitCallback(VortanJitEntry entry) : entry_(entry) {}
    JitCallback(VortanJitEntry entry, std::string name) : entry_(entry), name_(std::move(name)) {}

    void operator()(char* result, Heap* heap, char* args, int count) const {
        if (name_.empty()) entry_(result, heap, args, count);
        else jit::callNamed(name_, entry_, result, heap, args, count);
    }

    VortanJitEntry entry() const { return entry_; }
    const std::string& name() const { return name_; }
    explicit operator bool() const { return entry_ != nullptr; }
    bool operator==(std::nullptr_t) const { return entry_ == nullptr; }
    bool operator!=(std::nullptr_t) const { return entry_ != nullptr; }
    bool operator==(VortanJitEntry entry) const { return entry_ == entry; }
    bool operator!=(VortanJitEntry entry) const { return entry_ != entry; }

private:
    VortanJitEntry entry_ = nullptr;
    std::string name_;
};

}  // namespace BacktestPlugin
}  // namespace krv
