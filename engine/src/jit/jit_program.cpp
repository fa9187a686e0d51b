// Compiled functions at run time: the native entries they are called
// through and Program::run, which binds the arguments and runs the body
// (the compiler: jit_compiler.cpp).
#include <array>
#include <atomic>
#include <mutex>
#include <utility>

#include "jit/jit_exprs.h"
#include "krv/expression.h"
#include "script/script_depth.h"
#include "script/script_lent.h"

namespace krv {
namespace jit {

namespace {

// ---- native entries -------------------------------------------------------------------------
// A native entry is a plain function pointer; each compiled function takes
// one of a fixed set of entries, each reading its program from its own cell.

constexpr size_t ENTRY_COUNT = 1024;
std::array<std::atomic<Program*>, ENTRY_COUNT> entryPrograms{};
std::mutex entryMutex;

template <size_t N>
void entryPoint(char* result, Heap* heap, char* args, int count) {
    Program* program = entryPrograms[N].load(std::memory_order_acquire);
    if (!program) throw RuntimeException("The compiled function was released.");
    program->run(heap, reinterpret_cast<const VortanValue*>(args), count, *reinterpret_cast<VortanValue*>(result));
}

template <size_t... I>
constexpr std::array<VortanJitEntry, sizeof...(I)> makeEntries(std::index_sequence<I...>) {
    return {&entryPoint<I>...};
}
constexpr std::array<VortanJitEntry, ENTRY_COUNT> ENTRIES = makeEntries(std::make_index_sequence<ENTRY_COUNT>());

}  // namespace

Program::Program() {
    std::lock_guard<std::mutex> lock(entryMutex);
    for (size_t i = 0; i < ENTRY_COUNT; ++i) {
        if (!entryPrograms[i].load(std::memory_order_relaxed)) {
            entryPrograms[i].store(this, std::memory_order_release);
            entryIndex_ = static_cast<int>(i);
            entry_ = ENTRIES[i];
            return;
        }
    }
    throw RuntimeException("more than " + std::to_string(ENTRY_COUNT) + " compiled functions are alive");
}

Program::~Program() {
    std::lock_guard<std::mutex> lock(entryMutex);
    if (entryIndex_ >= 0) entryPrograms[static_cast<size_t>(entryIndex_)].store(nullptr, std::memory_order_release);
}

Program* programOf(VortanJitEntry entry) {
    if (!entry) return nullptr;
    for (size_t i = 0; i < ENTRY_COUNT; ++i)
        if (ENTRIES[i] == entry) return entryPrograms[i].load(std::memory_order_acquire);
    return nullptr;
}

void Program::run(Heap* heap, const VortanValue* args, int count, VortanValue& result) {
    script::CallDepthGuard depth;
    checkInterrupt();
    // Compiled calls nest on the thread's stack as interpreted ones do, and
    // stop where the interpreter stops: the reserve below this level keeps
    // room for the nesting of the body's expressions and the functions it calls.
    if (script::belowStackFloor(depth.stackFloor()))
        throw RuntimeException("The nesting of expressions and calls is too deep for the thread's stack.");
    const int paramCount = static_cast<int>(hasDefault.size());
    if (count < minParams || count > paramCount)
        throw RuntimeException("The function [" + name + "] expects " +
                               (minParams == paramCount ? std::to_string(paramCount)
                                                        : std::to_string(minParams) + "~" + std::to_string(paramCount)) +
                               " argument(s), but the actual number of arguments is " + std::to_string(count));
    constexpr int SMALL = 16;
    VortanValue small[SMALL];
    bool smallBorrowed[SMALL];
    std::unique_ptr<VortanValue[]> large;
    std::unique_ptr<bool[]> largeBorrowed;
    Ctx c;
    c.heap = heap;
    c.borrowing = borrowSlots.data();
    c.borrowCount = static_cast<int>(borrowSlots.size());
    if (slotCount <= SMALL) {
        c.slots = small;
        c.borrowed = smallBorrowed;
    } else {
        large.reset(new VortanValue[static_cast<size_t>(slotCount)]);
        largeBorrowed.reset(new bool[static_cast<size_t>(slotCount)]);
        c.slots = large.get();
        c.borrowed = largeBorrowed.get();
    }
    // The parameters hold the arguments themselves, lent for the call (script_lent.h).
    script::LentArguments lent;
    for (int i = 0; i < count; ++i)
        if (args[i].getKind() == Vortan::COUNTER) lent.lend(args[i].getObjectPointer());
    static const ConstantSP unset;
    for (int i = 0; i < slotCount; ++i) {
        c.borrowed[i] = i < paramCount;
        if (i < count) {
            c.slots[i] = args[i];
        } else if (i < paramCount) {
            // A default holds as a literal does: a container is the call's own copy.
            const VortanValue& given = paramDefaults[static_cast<size_t>(i)];
            Constant* held = given.getKind() == Vortan::COUNTER ? given.getObjectPointer() : nullptr;
            if (held && !held->isScalar()) {
                ConstantSP fresh = freshDefault(ConstantSP(held));
                c.slots[i].setObject(fresh);
                c.borrowed[i] = fresh.get() == held;
            } else {
                c.slots[i] = given;
            }
        } else {
            c.slots[i].setObject(unset);
        }
    }
    for (const auto& constant : constantSlots) {
        c.slots[constant.first] = constant.second;
        c.borrowed[constant.first] = true;
    }
    if (lambdaBody) {
        lambdaBody->eval(c, result);
        return;
    }
    Flow flow = Flow::Normal;
    for (const StmtPtr& s : body) {
        flow = s->exec(c);
        if (flow != Flow::Normal) break;
    }
    if (flow == Flow::Return) result = c.returned;
    else toVortanValue(Expression::void_, result);
}

}  // namespace jit
}  // namespace krv
