/*
 * Keeps named variables in a map, each operation holding the one mutex while it touches the map,
 * so threads never see a half-made change.
 */
#include "krv/session.h"

namespace krv {

bool Heap::contains(const std::string& name) const {
    LockGuard<Mutex> guard(&mutex_);
    return values_.find(name) != values_.end();
}

std::vector<std::pair<std::string, ConstantSP>> Heap::getVariables() const {
    LockGuard<Mutex> guard(&mutex_);
    return std::vector<std::pair<std::string, ConstantSP>>(values_.begin(), values_.end());
}

// An unknown name gives a null ConstantSP, as does a name bound to null; contains() tells the two
// apart.
ConstantSP Heap::getVariable(const std::string& name) const {
    LockGuard<Mutex> guard(&mutex_);
    auto it = values_.find(name);
    return it == values_.end() ? ConstantSP() : it->second;
}

void Heap::setVariable(const std::string& name, const ConstantSP& value) {
    ConstantSP old;  // declared first, so it is released after the lock
    LockGuard<Mutex> guard(&mutex_);
    ConstantSP& slot = values_[name];
    old = std::move(slot);
    slot = value;
}

// A missing name, a null value or another object type returns false and leaves the map unchanged.
bool Heap::removeVariable(const std::string& name, int objType) {
    ConstantSP old;
    LockGuard<Mutex> guard(&mutex_);
    auto it = values_.find(name);
    if (it == values_.end() || !it->second || it->second->getObjectType() != objType) return false;
    old = std::move(it->second);
    values_.erase(it);
    return true;
}

}  // namespace krv
