// The walk over a function body that the compiler and the checks of compiled
// functions share.
#pragma once

#include <vector>

#include "script/script_ast.h"

namespace krv {
namespace jit {

// Calls visit(node) for `root` and the nodes under it, parents first, in
// source order, not entering nested functions and queries (their names are
// their own); without recursion, as a body may hold a chain a million nodes
// long. `next(parent, kid)` names the node walked in place of each kid of
// `parent`: the kid itself, another node under it, or nullptr to pass it over.
template <class Visit, class Next>
void forEachNode(const script::Node& root, Visit&& visit, Next&& next) {
    using K = script::NodeKind;
    std::vector<const script::Node*> pending{&root};
    while (!pending.empty()) {
        const script::Node& n = *pending.back();
        pending.pop_back();
        visit(n);
        if (n.kind == K::Function || n.kind == K::Def || n.kind == K::Query) continue;
        for (auto it = n.kids.rbegin(); it != n.kids.rend(); ++it) {
            if (!*it) continue;
            if (const script::Node* walked = next(n, **it)) pending.push_back(walked);
        }
    }
}

template <class Visit>
void forEachNode(const script::Node& root, Visit&& visit) {
    forEachNode(root, visit, [](const script::Node&, const script::Node& kid) { return &kid; });
}

}  // namespace jit
}  // namespace krv
