// Regular-expression built-ins over text, element by element, through RE2:
// matching runs in time linear in the text, so no pattern a user writes can
// hang the engine. Patterns use RE2's syntax (Python's `re` without
// back-references and look-around); offsets and positions count characters
// from 0, as Python's re does (see script_lib_strings_utf8.h).
#include <re2/re2.h>

#include "lib/script_lib_strings.h"
#include "lib/script_lib_strings_utf8.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace text {
namespace {

// The compiled pattern of a call; an invalid one raises the library's reason.
class Pattern {
public:
    Pattern(const ConstantSP& value, const char* function) : regex_(textScalar(value, function, "pattern"), options()) {
        if (!regex_.ok()) throw RuntimeException(std::string(function) + ": invalid pattern: " + regex_.error() + ".");
    }
    const RE2& regex() const { return regex_; }

private:
    static RE2::Options options() {
        RE2::Options o;
        o.set_log_errors(false);
        return o;
    }
    RE2 regex_;
};

long long offsetArgument(std::vector<ConstantSP>& args, size_t at, const char* function) {
    if (args.size() <= at || args[at]->isNothing()) return 0;
    long long offset = integerScalar(args[at], function, "offset");
    if (offset < 0) throw RuntimeException(std::string(function) + ": the offset must not be negative.");
    return offset;
}

// The bytes of the character at `at` (1 past the end).
size_t characterBytes(std::string_view s, size_t at) { return at < s.size() ? utf8::charBytes(s, at) : 1; }

// Calls f(matchStart, matchText) for each match from character `offset`,
// non-overlapping, as Python's re.finditer; an empty match moves one
// character on. matchStart is a byte position.
template <class F>
void forEachMatch(const RE2& re, std::string_view s, long long offset, F&& f) {
    size_t at = utf8::offset(s, static_cast<size_t>(offset));
    if (at >= s.size() && utf8::count(s) < static_cast<size_t>(offset)) return;  // past the end: no match
    re2::StringPiece text(s.data(), s.size());
    re2::StringPiece match;
    while (at <= s.size()) {
        if (!re.Match(text, at, s.size(), RE2::UNANCHORED, &match, 1)) return;
        const size_t start = static_cast<size_t>(match.data() - s.data());
        if (!f(start, std::string_view(match.data(), match.size()))) return;
        at = start + match.size() + (match.empty() ? characterBytes(s, start) : 0);
    }
}

// regexCount(X, pattern, [offset=0]) as Python's len(re.findall(pattern, x[offset:])).
ConstantSP regexCountBody(Heap*, std::vector<ConstantSP>& args) {
    Pattern pattern(args[1], "regexCount");
    const long long offset = offsetArgument(args, 2, "regexCount");
    return mapToNumber<int>(args[0], "regexCount", DT_INT, [&](std::string_view s) {
        int count = 0;
        forEachMatch(pattern.regex(), s, offset, [&](size_t, std::string_view) { return ++count, true; });
        return count;
    });
}

// regexFind(X, pattern, [offset=0]) as Python's re.search(...).start(): the
// position of the first match, or -1.
ConstantSP regexFindBody(Heap*, std::vector<ConstantSP>& args) {
    Pattern pattern(args[1], "regexFind");
    const long long offset = offsetArgument(args, 2, "regexFind");
    return mapToNumber<int>(args[0], "regexFind", DT_INT, [&](std::string_view s) {
        int found = -1;
        forEachMatch(pattern.regex(), s, offset, [&](size_t start, std::string_view) {
            found = static_cast<int>(utf8::count(s.substr(0, start)));
            return false;
        });
        return found;
    });
}

// regexFindStr(X, pattern, [onlyFirst=true], [offset=0]): the first matching
// text (the null text when none matches) as Python's re.search(...).group();
// with onlyFirst false, a text's matches as a STRING vector (re.findall of
// a pattern without groups).
ConstantSP regexFindStrBody(Heap*, std::vector<ConstantSP>& args) {
    Pattern pattern(args[1], "regexFindStr");
    bool onlyFirst = true;
    if (args.size() > 2 && !args[2]->isNothing()) {
        if (!args[2]->isScalar() || args[2]->getType() != DT_BOOL || args[2]->isNull()) {
            throw RuntimeException("regexFindStr: onlyFirst must be a boolean.");
        }
        onlyFirst = args[2]->getBool() != 0;
    }
    const long long offset = offsetArgument(args, 3, "regexFindStr");
    if (!onlyFirst) {
        if (!args[0]->isScalar() || args[0]->getCategory() != LITERAL) {
            throw RuntimeException("regexFindStr: with onlyFirst false the text must be a string scalar.");
        }
        std::string s = args[0]->getString();
        std::vector<std::string_view> found;
        forEachMatch(pattern.regex(), s, offset, [&](size_t, std::string_view m) { return found.push_back(m), true; });
        VectorSP out = Util::createVector(DT_STRING, 0, static_cast<INDEX>(found.size()));
        if (!found.empty()) out->appendString(found.data(), static_cast<int>(found.size()));
        return out;
    }
    return mapToText(
        args[0], "regexFindStr",
        [&](std::string_view s, std::string& out) {
            forEachMatch(pattern.regex(), s, offset, [&](size_t, std::string_view m) {
                out.append(m);
                return false;
            });
        },
        DT_STRING);
}

// regexReplace(X, pattern, replacement, [offset=0]) as Python's re.sub: every
// match from `offset` replaced; \0 to \9 in the replacement stand for the
// match and its groups.
ConstantSP regexReplaceBody(Heap*, std::vector<ConstantSP>& args) {
    Pattern pattern(args[1], "regexReplace");
    const std::string replacement = args[2]->isScalar() && args[2]->getCategory() == LITERAL
                                        ? args[2]->getString()
                                        : textScalar(args[2], "regexReplace", "replacement");
    std::string why;
    if (!pattern.regex().CheckRewriteString(replacement, &why)) {
        throw RuntimeException("regexReplace: invalid replacement: " + why + ".");
    }
    const long long offset = offsetArgument(args, 3, "regexReplace");
    const int groups = pattern.regex().NumberOfCapturingGroups();
    std::vector<re2::StringPiece> captures(static_cast<size_t>(groups) + 1);
    InterruptBudget budget;  // a long text's matches, one at a time
    return mapToText(args[0], "regexReplace", [&](std::string_view s, std::string& out) {
        if (s.empty()) return;
        size_t copied = 0, at = utf8::offset(s, static_cast<size_t>(offset));
        re2::StringPiece text(s.data(), s.size());
        while (at <= s.size() &&
               pattern.regex().Match(text, at, s.size(), RE2::UNANCHORED, captures.data(), groups + 1)) {
            budget.spend(1);
            const size_t start = static_cast<size_t>(captures[0].data() - s.data());
            out.append(s.substr(copied, start - copied));
            pattern.regex().Rewrite(&out, replacement, captures.data(), groups + 1);  // appends to out
            copied = start + captures[0].size();
            if (captures[0].empty()) {
                const size_t step = characterBytes(s, start);
                if (start < s.size()) out.append(s.substr(start, step));
                copied = start + step;
            }
            at = copied;
        }
        if (copied < s.size()) out.append(s.substr(copied));
    });
}

const bool registeredStringsRegex = [] {
    const BuiltinEntry entries[] = {
        {"regexCount", &regexCountBody, 2, 3},      // as Python `len(re.findall(p, x))`
        {"regexFind", &regexFindBody, 2, 3},        // as Python `re.search(p, x).start()` (-1 when none)
        {"regexFindStr", &regexFindStrBody, 2, 4},  // as Python `re.search(p, x).group()` / `re.findall`
        {"regexReplace", &regexReplaceBody, 3, 4},  // as Python `re.sub(p, r, x)`
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace text
}  // namespace lib
}  // namespace krv
