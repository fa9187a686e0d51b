// Classes of the JIT data model.
//
// A KalvClass is a named list of typed attributes in a scope ("Backtest",
// "BacktestClass", ...), optionally over a base class. Attributes are added in
// order; each takes its type, form and decimal scale from a prototype value.
// Once a builder marks the class ready (and gives it a class id from
// clsIdCnt_), it refuses new attributes, and instances can be made of it.
// Classes are identified by object: there is no registry by name, so classes
// of one name coexist.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "krv/object_ptr.h"
#include "krv/types.h"

namespace krv {

class KalvClass : public RefCounted {
public:
    // One attribute: its name, access code and the type, form and scale of its prototype.
    struct Attribute {
        std::string name;
        int access;
        DATA_TYPE type;
        DATA_FORM form;
        int scale;
    };

    KalvClass(std::string scope, std::string name, ObjectPtr<KalvClass> base = ObjectPtr<KalvClass>());

    const std::string& getScope() const { return scope_; }
    const std::string& getName() const { return name_; }
    const ObjectPtr<KalvClass>& getBase() const { return base_; }

    // Appends an attribute typed like `prototype`. Throws RuntimeException on a
    // ready class, an empty prototype or a name the class already has.
    void addAttributeWithType(const std::string& name, int access, const ConstantSP& prototype);

    // Position of the attribute `name`, or -1.
    int getAttributeIndex(const std::string& name) const;
    int getAttributeCount() const { return static_cast<int>(attributes_.size()); }
    // The attribute at `index`; throws RuntimeException outside 0..count-1.
    const Attribute& getAttribute(int index) const;
    const std::string& getAttributeName(int index) const { return getAttribute(index).name; }
    DATA_TYPE getAttributeType(int index) const { return getAttribute(index).type; }
    std::vector<std::string> getAttributeNames() const;
    std::vector<DATA_TYPE> getAttributeTypes() const;

    bool isReady() const { return ready_; }
    void setReady(bool ready) { ready_ = ready; }
    int getClassId() const { return classId_; }
    void setClassId(int id) { classId_ = id; }

    // A number no other class of the process has had or will have (from 1),
    // unlike the object's address, which a later class may take once this
    // one is freed: what caches of per-class facts are keyed by.
    uint64_t serial() const { return serial_; }

    // Builders take class ids from this counter with an atomic increment.
    static std::atomic<int> clsIdCnt_;

private:
    std::string scope_;
    std::string name_;
    ObjectPtr<KalvClass> base_;
    std::vector<Attribute> attributes_;
    int classId_ = 0;
    bool ready_ = false;
    uint64_t serial_;
};

using KalvClassSP = ObjectPtr<KalvClass>;

}  // namespace krv
