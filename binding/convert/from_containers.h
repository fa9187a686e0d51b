// Python sets, dicts and dicts of columns (and engine sets, dictionaries and
// tables) to engine containers, and the column type checker of tables.
#pragma once

#include <string>

#include "convert/insertion_ordered_dict.h"
#include "convert/type_request.h"
#include "core/pybind.h"
#include "krv/dictionary.h"
#include "krv/set.h"
#include "krv/table.h"

namespace converter {

// Column name -> requested type, in the order the caller gave the names.
class TableChecker : public helper::InsertionOrderedDict<std::string, TypeRequest> {
public:
    TableChecker() = default;
    // From a dict of column name (str, bytes, bytearray) -> type argument;
    // each value is parsed before its key is read; the first of two keys of
    // the same text wins.
    explicit TableChecker(pybind11::handle dict);
    // The request of a column, none when the checker does not name it.
    TypeRequest requestOf(const std::string& name) const;
    // "a INT, b DECIMAL32(2)": the typed entries in insertion order.
    std::string typedEntriesText() const;
};

// An engine set of the elements' (inferred or requested) type.
krv::SetSP createSetWithSet(pybind11::handle set, TypeRequest request);
// An engine dictionary of keys()/values(); DataError "Empty Dictionary
// creation requires a specific type." for an empty dict without a key type.
krv::DictionarySP createDictionaryWithDict(pybind11::handle dict, TypeRequest keyRequest,
                                               TypeRequest valueRequest, bool ordered);

// Column names as UTF-8 bytes of a str, or the bytes of bytes/bytearray; false otherwise.
bool columnNameOf(pybind11::handle key, std::string& out);

}  // namespace converter
