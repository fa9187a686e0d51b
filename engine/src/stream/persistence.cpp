// Persistence of shared stream tables.
#include "krv/stream/persistence.h"

#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"

namespace krv {

void enablePersistence(const StreamTableSP& table, const PersistenceOptions&) {
    if (!table->isShared()) throw RuntimeException("enableTablePersistence: the table must be shared.");
    throw RuntimeException("enableTablePersistence: persistence is not supported by this engine yet.");
}

void disablePersistence(const StreamTableSP& table, bool) {
    if (!table->persistence()) return;
    table->takePersistence();
}

ConstantSP persistenceMeta(const StreamTableSP& table) {
    DictionarySP d = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    auto put = [&](const char* key, ConstantSP value) { d->set(ConstantSP(new String(key)), value); };
    long long first, total;
    {
        LockGuard<Mutex> guard(table->getLock());
        first = table->firstOffset();
        total = table->totalRows();
    }
    put("sizeInMemory", ConstantSP(new Long(total - first)));
    put("asynWrite", ConstantSP(new Bool(false)));
    put("totalSize", ConstantSP(new Long(total)));
    put("compress", ConstantSP(new Bool(false)));
    put("memoryOffset", ConstantSP(new Long(first)));
    put("sizeOnDisk", ConstantSP(new Long(0)));
    put("retentionMinutes", ConstantSP(new Long(0)));
    put("persistenceDir", ConstantSP(new String("")));
    put("hashValue", ConstantSP(new Long(0)));
    put("diskOffset", ConstantSP(new Long(0)));
    return d;
}

}  // namespace krv
