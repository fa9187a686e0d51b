// mem, getMemoryStat: the memory the process holds, as its allocator (glibc
// malloc) and the kernel (/proc/self/statm) count it.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>

#include "krv/dictionary.h"
#include "lib/script_lib.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace {

// mem([freeUnusedBlocks=false]): a dictionary of byte counts:
// "allocatedBytes" in use by the allocator's callers, "freeBytes" held by
// the allocator but free, "heapBytes" taken from the system by the
// allocator, "residentBytes" and "virtualBytes" of the whole process (as
// psutil `memory_info().rss` and `.vms`). With freeUnusedBlocks, free memory
// at the top of the allocator's heaps goes back to the system first
// (malloc_trim).
ConstantSP memBody(Heap*, std::vector<ConstantSP>& args) {
    if (!args.empty() && args[0] && !(args[0]->isScalar() && args[0]->getType() == DT_VOID)) {
        const ConstantSP& f = args[0];
        if (!f->isScalar() || f->getType() != DT_BOOL || f->isNull())
            throw RuntimeException("mem: freeUnusedBlocks must be a boolean.");
        if (f->getBool()) malloc_trim(0);
    }
    const struct mallinfo2 info = mallinfo2();
    long long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%lld %lld", &pages, &resident) != 2) pages = resident = 0;
        std::fclose(statm);
    }
    const long long page = sysconf(_SC_PAGESIZE);
    DictionarySP d = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    auto put = [&d](const char* key, long long value) { d->set(new String(key), new Long(value)); };
    put("allocatedBytes", static_cast<long long>(info.uordblks + info.hblkhd));
    put("freeBytes", static_cast<long long>(info.fordblks));
    put("heapBytes", static_cast<long long>(info.arena + info.hblkhd));
    put("residentBytes", resident * page);
    put("virtualBytes", pages * page);
    return d;
}

// getMemoryStat(): the allocator's counts of mem(): "allocatedBytes" in use
// by its callers and "freeBytes" held but free.
ConstantSP getMemoryStatBody(Heap*, std::vector<ConstantSP>&) {
    const struct mallinfo2 info = mallinfo2();
    DictionarySP d = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    d->set(new String("freeBytes"), new Long(static_cast<long long>(info.fordblks)));
    d->set(new String("allocatedBytes"), new Long(static_cast<long long>(info.uordblks + info.hblkhd)));
    return d;
}

const bool registeredSystemMemory = [] {
    const BuiltinEntry entries[] = {
        {"getMemoryStat", &getMemoryStatBody, 0, 0},  // as glibc `mallinfo2()`: uordblks + hblkhd, fordblks
        {"mem", &memBody, 0, 1},  // as glibc `mallinfo2()` with psutil `Process().memory_info()` (rss, vms)
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
