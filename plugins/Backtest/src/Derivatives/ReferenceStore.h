// The contract terms of a futures or option account by symbol: a dictionary
// of entry dictionaries, with a version that every edit moves. What is
// derived from the terms (the positions' daily refresh of their terms) keys
// on the version, so no edit can leave it behind.
#pragma once

#include <string>

#include "krv/dictionary.h"
#include "krv/scalar.h"
#include "krv/util.h"

namespace krv {
namespace BacktestPlugin {

class ReferenceStore {
public:
    ReferenceStore() : terms_(Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr)) {}

    // The terms for reading; positions keep it and read their entry from it.
    const DictionarySP& terms() const { return terms_; }
    // Stores the entry of `symbol`.
    void set(const std::string& symbol, const DictionarySP& entry) {
        ++version_;
        terms_->set(new String(symbol), entry);
    }
    // The entry of `symbol` to edit (null when there is none or it is no
    // dictionary); the version moves.
    DictionarySP edit(const std::string& symbol) {
        ++version_;
        ConstantSP entry = terms_->getMember(new String(symbol));
        if (entry.isNull() || entry->isNull() || !entry->isDictionary()) return DictionarySP();
        return entry.staticCast<Dictionary>();
    }
    unsigned long long version() const { return version_; }

private:
    DictionarySP terms_;
    unsigned long long version_ = 1;
};

}  // namespace BacktestPlugin
}  // namespace krv
