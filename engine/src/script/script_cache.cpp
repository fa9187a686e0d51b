// Parsed scripts kept by their text (see script_cache.h).
#include "script/script_cache.h"

#include <algorithm>
#include <unordered_map>

namespace krv {
namespace script {

namespace {

// Texts longer than this are parsed each time: they are rarely run in a loop.
constexpr size_t MAX_TEXT = 4096;
// A thread keeps at most this many scripts; when full, the cache starts over.
constexpr size_t MAX_ENTRIES = 256;

void collectLiterals(const Node* root, std::vector<const Constant*>& out) {
    visitNodes(root, [&out](const Node& n) {
        if (n.kind == NodeKind::Literal && n.value) out.push_back(n.value.get());
    });
}

std::shared_ptr<const ParsedScript> parse(const std::string& text) {
    auto parsed = std::make_shared<ParsedScript>();
    parsed->program = parseProgram(text);
    for (const NodePtr& s : parsed->program.statements) collectLiterals(s.get(), parsed->literals);
    std::sort(parsed->literals.begin(), parsed->literals.end());
    return parsed;
}

}  // namespace

bool ParsedScript::isLiteral(const Constant* value) const {
    return std::binary_search(literals.begin(), literals.end(), value);
}

std::shared_ptr<const ParsedScript> parsedScript(const std::string& text) {
    if (text.size() > MAX_TEXT) return parse(text);
    thread_local std::unordered_map<std::string, std::shared_ptr<const ParsedScript>> cache;
    auto it = cache.find(text);
    if (it != cache.end()) return it->second;
    std::shared_ptr<const ParsedScript> parsed = parse(text);
    if (cache.size() >= MAX_ENTRIES) cache.clear();
    cache.emplace(text, parsed);
    return parsed;
}

}  // namespace script
}  // namespace krv
