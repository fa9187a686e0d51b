// Iterators over vectors, pairs, tables, sets and dictionaries.

#include "krv/iterator.h"

#include "krv/exceptions.h"
#include "krv/util.h"

namespace krv {

Iterator::Iterator(const ConstantSP& source) : Constant(DT_RESOURCE, DF_SCALAR) {
    if (!source) throw RuntimeException("Can't iterate over an empty value.");
    switch (source->getForm()) {
        case DF_VECTOR:
        case DF_PAIR:
        case DF_TABLE:
            source_ = source;
            break;
        case DF_SET:
        case DF_DICTIONARY:
            source_ = source->keys();
            break;
        default:
            throw RuntimeException(Util::getDataFormString(source->getForm()) + " is not iterable.");
    }
}

const Constant* Iterator::step(INDEX& index) {
    // size() of a table is its row count, and get(i) its row dictionary.
    if (done_ || position_ >= source_->size()) {
        done_ = true;
        source_ = nullptr;  // nothing more to read: let the source go
        return nullptr;
    }
    index = position_++;
    return source_.get();
}

ConstantSP Iterator::next() {
    INDEX index = 0;
    const Constant* source = step(index);
    return source != nullptr ? source->get(index) : ConstantSP();
}

std::string Iterator::getString() const { return "iterator"; }

}  // namespace krv
