/*
 * Keeps the ordered attribute list of one class for the JIT. Attributes are appended from a
 * prototype until the class is ready, then looked up by name or by position. An index is simply
 * the place in that list, so the names and types handed out follow the order of adding.
 */
#include "krv/jit/kalv_class.h"

#include "krv/constant.h"
#include "krv/exceptions.h"

namespace krv {

std::atomic<int> KalvClass::clsIdCnt_{0};

namespace {
// Relaxed order is enough for this counter, since a serial only has to be unique.
std::atomic<uint64_t> kalvClassSerials{1};
}  // namespace

KalvClass::KalvClass(std::string scope, std::string name, ObjectPtr<KalvClass> base)
    : scope_(std::move(scope)), name_(std::move(name)), base_(std::move(base)),
      serial_(kalvClassSerials.fetch_add(1, std::memory_order_relaxed)) {}

void KalvClass::addAttributeWithType(const std::string& name, int access, const ConstantSP& prototype) {
    if (ready_) throw RuntimeException("JIT: class '" + name_ + "' is ready, attribute '" + name + "' can't be added.");
    if (!prototype) throw RuntimeException("JIT: attribute '" + name + "' of class '" + name_ + "' has no prototype.");
    // The search covers this object's own list and does not follow base_, so a name that only the
    // base has is accepted.
    if (getAttributeIndex(name) >= 0)
        throw RuntimeException("JIT: class '" + name_ + "' already has attribute '" + name + "'.");
    attributes_.push_back(Attribute{name, access, prototype->getType(), prototype->getForm(),
                                    prototype->getExtraParamForType()});
}

int KalvClass::getAttributeIndex(const std::string& name) const {
    for (size_t i = 0; i < attributes_.size(); ++i)
        if (attributes_[i].name == name) return static_cast<int>(i);
    return -1;
}

const KalvClass::Attribute& KalvClass::getAttribute(int index) const {
    // The -1 of a failed getAttributeIndex is refused here, before the cast could turn it into a
    // huge index.
    if (index < 0 || index >= getAttributeCount())
        throw RuntimeException("JIT: attribute index " + std::to_string(index) + " is out of range in class '" +
                               name_ + "'.");
    return attributes_[static_cast<size_t>(index)];
}

std::vector<std::string> KalvClass::getAttributeNames() const {
    std::vector<std::string> out;
    out.reserve(attributes_.size());
    for (const Attribute& a : attributes_) out.push_back(a.name);
    return out;
}

std::vector<DATA_TYPE> KalvClass::getAttributeTypes() const {
    std::vector<DATA_TYPE> out;
    out.reserve(attributes_.size());
    for (const Attribute& a : attributes_) out.push_back(a.type);
    return out;
}

}  // namespace krv
