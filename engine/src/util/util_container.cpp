// Util's creation helpers for sets, dictionaries and tables. They refuse an
// unsupported type or shape by returning empty; sizes that can't be met throw.

#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/set.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"

namespace krv {

// Builds sets, dictionaries and tables after vetting the request, so a caller must test the
// returned pointer before using it. Sets and dictionaries have their key type vetted by the same
// KeyStore test, and the symbol bases passed in go unused. The createTable that takes types makes
// one vector per type and hands them to the createTable that takes columns, so the tests for equal
// lengths and unique names sit in one place.
SetSP Util::createSet(DATA_TYPE keyType, const SymbolBaseSP& symbolBase, INDEX capacity, int extraParam) {
    (void)symbolBase;  // SYMBOL members keep their text; no shared base is needed
    if (capacity < 0) throw RuntimeException("The capacity of a set can't be negative.");
    if (!detail::KeyStore::supportsKeyType(keyType, extraParam)) return SetSP();
    return SetSP(new Set(keyType, extraParam, capacity));
}

DictionarySP Util::createDictionary(DATA_TYPE keyType, const SymbolBaseSP& keyBase, DATA_TYPE valueType,
                                    const SymbolBaseSP& valueBase, bool ordered, int keyScale, int valueScale) {
    (void)keyBase;
    (void)valueBase;
    if (!detail::KeyStore::supportsKeyType(keyType, keyScale) || !Dictionary::supportsValueType(valueType, valueScale))
        return DictionarySP();
    return DictionarySP(new Dictionary(keyType, valueType, ordered, keyScale, valueScale));
}

TableSP Util::createTable(const std::vector<std::string>& names, const std::vector<ConstantSP>& columns) {
    if (names.size() != columns.size()) return TableSP();
    for (size_t i = 0; i < columns.size(); ++i) {
        // The null test must come first, as the others dereference the pointer. Column 0 passes
        // here in the first round, so later rounds can compare their size with its size.
        if (!columns[i] || !columns[i]->isVector() || dynamic_cast<Vector*>(columns[i].get()) == nullptr)
            return TableSP();
        if (columns[i]->size() != columns[0]->size()) return TableSP();  // columns of unequal lengths
        // Compares each name only with those before it, so a pair is tested once. Case counts: "a"
        // and "A" can stand side by side.
        for (size_t j = 0; j < i; ++j)
            if (names[j] == names[i]) return TableSP();
    }
    return TableSP(new BasicTable(columns, names));
}

TableSP Util::createTable(const std::vector<std::string>& names, const std::vector<DATA_TYPE>& types, INDEX size,
                          INDEX capacity, const std::vector<int>& extraParams) {
    if (names.size() != types.size()) return TableSP();
    std::vector<ConstantSP> columns(types.size());
    for (size_t i = 0; i < types.size(); ++i) {
        // extraParams may be shorter than types, even empty; the columns beyond its end get 0.
        const int extra = i < extraParams.size() ? extraParams[i] : 0;
        columns[i] = createVector(types[i], size, capacity, true, extra);
        if (!columns[i]) return TableSP();
    }
    return createTable(names, columns);
}

}  // namespace krv
