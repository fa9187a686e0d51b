// A hash map that also keeps its keys in first-insertion order.
#pragma once

#include <unordered_map>
#include <utility>
#include <vector>

namespace helper {

// Lookup through the base hash map; walking through the order list (entries
// are only ever added). A key inserted a second time keeps its first value
// and position.
template <class Key, class Value, class Hash = std::hash<Key>>
class InsertionOrderedDict : public std::unordered_map<Key, Value, Hash> {
public:
    using Base = std::unordered_map<Key, Value, Hash>;
    using Entry = std::pair<Key, Value>;
    using OrderList = std::vector<Entry>;

    // True when the key was new.
    bool insertOrdered(const Key& key, const Value& value) {
        if (Base::find(key) != Base::end()) return false;
        Base::emplace(key, value);
        order_.emplace_back(key, value);
        return true;
    }
    bool contains(const Key& key) const { return Base::find(key) != Base::end(); }
    const OrderList& ordered() const { return order_; }

private:
    OrderList order_;
};

}  // namespace helper
