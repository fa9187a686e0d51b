// Checks of a script function against the classes of the instances its
// caller passes (checkParameterClasses), and named calls of native entries
// (callNamed). See krv/jit/jit_compile.h.
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "krv/exceptions.h"
#include "krv/jit/jit_attribute.h"
#include "krv/jit/jit_compile.h"
#include "krv/jit/jit_instance.h"
#include "jit/jit_node_walk.h"
#include "script/script_ast.h"
#include "script/script_eval.h"

namespace krv {
namespace jit {

namespace {

std::string withoutFullStop(std::string text) {
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

// The parameters whose class is known, by name: those the body never
// rebinds (an assignment or a loop over the name makes it a local of
// unknown kind from there on).
class ClassChecker {
public:
    ClassChecker(const script::FunctionDecl& decl, const std::vector<KalvClassSP>& classes) {
        for (size_t i = 0; i < decl.params.size() && i < classes.size(); ++i)
            if (classes[i]) known_.emplace(decl.params[i].name, classes[i].get());
        forEach(*decl.body, [this](const script::Node& n) {
            if (n.kind == script::NodeKind::Assign || n.kind == script::NodeKind::For) known_.erase(n.name);
        });
    }

    bool empty() const { return known_.empty(); }

    void check(const script::Node& body) {
        using K = script::NodeKind;
        forEach(body, [this](const script::Node& n) {
            switch (n.kind) {
                case K::Member:
                    if (const KalvClass* cls = classOf(n.kids[0].get())) indexOf(*cls, n.name, n);
                    break;
                case K::AssignMember: {
                    const script::Node& member = *n.kids[0];
                    const KalvClass* cls = classOf(member.kids[0].get());
                    if (!cls) break;
                    const int index = indexOf(*cls, member.name, n);
                    if (n.kids.size() > 1 && n.kids[1]) checkLiteral(*cls, index, *n.kids[1], n);
                    break;
                }
                case K::AssignPath: {
                    auto it = known_.find(n.name);
                    if (it == known_.end()) break;
                    // The first step of the path is nearest the variable.
                    const script::Node* first = n.kids[0].get();
                    while ((first->kind == K::Index || first->kind == K::Member) && first->kids[0] &&
                           (first->kids[0]->kind == K::Index || first->kids[0]->kind == K::Member))
                        first = first->kids[0].get();
                    if (first->kind == K::Member) indexOf(*it->second, first->name, n);
                    break;
                }
                default: break;
            }
        });
    }

private:
    // The class of the instance a node stands for, when it names a known parameter.
    const KalvClass* classOf(const script::Node* n) const {
        if (!n || n->kind != script::NodeKind::Var) return nullptr;
        auto it = known_.find(n->name);
        return it == known_.end() ? nullptr : it->second;
    }

    static int indexOf(const KalvClass& cls, const std::string& name, const script::Node& at) {
        const int index = cls.getAttributeIndex(name);
        if (index < 0)
            throw RuntimeException("Class '" + cls.getName() + "' has no attribute '" + name + "'" +
                                   script::positionText(at.line, at.column));
        return index;
    }

    // A literal written to an attribute goes through the assignment a run
    // makes: a value it refuses there is refused here.
    static void checkLiteral(const KalvClass& cls, int index, const script::Node& value, const script::Node& at) {
        if (value.kind != script::NodeKind::Literal || !value.value) return;
        Vortan::VortanValue v, slot;
        Vortan::toVortanValue(value.value, v);
        try {
            Vortan::JITKalvInstance::castAssignment(slot, v, cls, index);
        } catch (const std::exception& e) {
            throw RuntimeException(withoutFullStop(e.what()) + script::positionText(at.line, at.column));
        }
    }

    // The nodes under `root` (forEachNode) but for the attribute an
    // assignment writes, which the assignment checks; its object is still read.
    template <class Visit>
    static void forEach(const script::Node& root, Visit&& visit) {
        forEachNode(root, visit, [](const script::Node& parent, const script::Node& kid) -> const script::Node* {
            if (parent.kind != script::NodeKind::AssignMember || &kid != parent.kids[0].get()) return &kid;
            return kid.kids.empty() ? nullptr : kid.kids[0].get();
        });
    }

    std::unordered_map<std::string, const KalvClass*> known_;
};

// Errors named by callNamed: a call that names its caller lets an error
// named by a call nested in it pass as it is. Script errors, so the nodes of
// a compiled caller pass them on without adding their own position.
class NamedError : public script::ScriptError {
public:
    using script::ScriptError::ScriptError;
};
class NamedTypeError : public script::ScriptTypeError {
public:
    using script::ScriptTypeError::ScriptTypeError;
};

}  // namespace

void checkParameterClasses(const FunctionDefSP& function, const std::vector<KalvClassSP>& parameterClasses) {
    auto* user = dynamic_cast<script::UserFunction*>(function.get());
    if (!user || !user->decl() || !user->decl()->body) return;
    ClassChecker checker(*user->decl(), parameterClasses);
    if (!checker.empty()) checker.check(*user->decl()->body);
}

void callNamed(const std::string& caller, VortanJitEntry entry, char* result, Heap* heap, char* args, int count) {
    try {
        entry(result, heap, args, count);
    } catch (const NamedError&) {
        throw;
    } catch (const NamedTypeError&) {
        throw;
    } catch (const ForeignException&) {
        throw;
    } catch (const IncompatibleTypeException& e) {
        throw NamedTypeError(caller + ": " + e.what());
    } catch (const RuntimeException& e) {
        throw NamedError(caller + ": " + e.what());
    }
}

}  // namespace jit
}  // namespace krv
