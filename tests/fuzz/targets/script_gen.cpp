// Script interpreter, fed scripts generated from the grammar: the input bytes
// are the generator's choices. Covers literals of every kind (temporal ones,
// edge numbers, texts with NUL bytes and invalid UTF-8), vectors and nested
// ANY vectors, every built-in with odd argument kinds and counts, huge and
// negative sizes, def, lambdas and closures, queries, meta code, control
// flow and deep nesting. KRV_FUZZ_VERBOSE=1 also prints each script.
#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "krv/function_def.h"
#include "support/script_fixture.h"

namespace {

using krvfuzz::ByteSource;

struct Builtin {
    std::string name;
    int minArgs, maxArgs;
};

// Every built-in the engine has: the published names it implements and the
// registered extras that are not published.
const std::vector<Builtin>& builtins() {
    static const std::vector<Builtin> list = [] {
        std::vector<std::string> names = krv::KalveroLib::builtinFunctionNames();
        for (const char* extra : {"callOnThread", "bfill", "float", "appendMsg", "dropStreamEngine",
                                  "getMarketCalendar", "addMarketHoliday", "getUserAccess", "isJIT",
                                  "getCurrentSessionAndUser", "setGlobalTJCompilable", "runSQL",
                                  "createReactiveStateEngine"})
            names.push_back(extra);
        std::vector<Builtin> out;
        for (const std::string& n : names) {
            krv::FunctionDefSP f = krv::KalveroLib::getBuiltin(n);
            if (f) out.push_back({n, f->getMinParamCount(), std::min(f->getMaxParamCount(), 12)});
        }
        std::sort(out.begin(), out.end(), [](const Builtin& a, const Builtin& b) { return a.name < b.name; });
        out.erase(std::unique(out.begin(), out.end(), [](const Builtin& a, const Builtin& b) { return a.name == b.name; }),
                  out.end());
        return out;
    }();
    return list;
}

// Integers a script may pass as sizes, windows, counts and values.
const std::vector<std::string>& integers() {
    static const std::vector<std::string> list = [] {
        std::vector<std::string> out;
        for (long long v : krvfuzz::edgeIntegers()) {
            // The lexer reads no negative literal; -9223372036854775808 is written as an expression.
            if (v == -9223372036854775807LL - 1)
                out.push_back("(-9223372036854775807 - 1)");
            else
                out.push_back(std::to_string(v));
        }
        return out;
    }();
    return list;
}

const char* const DOUBLES[] = {"0.0", "-0.0", "1.5", "-2.25", "1e308", "-1e308", "4.9e-324", "1e-300",
                               "(0.0 / 0.0)", "(1.0 / 0.0)", "(-1.0 / 0.0)", "0.1", "3.0"};

const char* const TEMPORALS[] = {
    "2024.01.02", "1970.01.01", "0001.01.01", "9999.12.31", "2024.02.29", "1900.02.28", "2024.01M", "0000.01M",
    "13:30:10.008", "00:00:00.000", "23:59:59.999", "13:30m", "00:00m", "23:59m", "13:30:10", "23:59:59",
    "2024.01.02T13:30:10", "2024.01.02T13", "2024.01.02T13:30:10.008", "1970.01.01T00:00:00.000",
    "13:30:10.008000000", "23:59:59.999999999", "00:00:00.000000001", "2024.01.02T13:30:10.008000001",
    "2262.04.11T23:47:16.854775807", "1677.09.21T00:12:43.145224193",
    // Durations, of every unit and at the count's bounds.
    "1m", "5s", "1H", "1d", "1w", "3M", "1y", "10ms", "7us", "1ns", "-1m", "0s", "2147483647ns", "-2147483647d",
};

const char* const NAMES[] = {"t", "v", "s", "e", "x", "y", "z", "f", "g", "w"};
const char* const BINARY[] = {"+", "-", "*", "/", "\\", "%", "==", "!=", "<>", "<", "<=", ">", ">=",
                              "and", "or", "&", "|", "^", ":", "in", "=", "lt", "ge"};
const char* const COLUMNS[] = {"sym", "price", "qty", "time", "nope"};

// Joins parts in order. The elements of a braced list are evaluated left to
// right, so choices made while building the parts are read from the input in
// the same order under every compiler (the operands of + are not sequenced).
std::string cat(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string& p : parts) out += p;
    return out;
}

class Generator {
public:
    explicit Generator(ByteSource& in) : in_(in) {}

    std::string program() {
        std::string out;
        int statements = 1 + static_cast<int>(in_.below(6));
        for (int i = 0; i < statements && !in_.empty(); ++i) out += cat({statement(0, false), in_.flag() ? "\n" : "; "});
        out += expr(0);
        return out;
    }

private:
    static constexpr int MAX_DEPTH = 12;

    std::string name() { return in_.pick(NAMES); }

    std::string integer() { return in_.pick(integers()); }

    std::string text() {
        // Raw bytes with the quote and backslash escaped; escapes for NUL and controls.
        std::string raw = in_.bytes(in_.flag() ? 8 : 300), out = "\"";
        for (char c : raw) {
            if (c == '"' || c == '\\') out += '\\';
            if (c == '\0') {
                out += "\\0";
                continue;
            }
            out += c;
        }
        return out + "\"";
    }

    std::string literal() {
        switch (in_.below(10)) {
            case 0: return integer();
            case 1: return in_.pick(DOUBLES);
            case 2: return text();
            case 3: return cat({"`", in_.pick(NAMES), in_.flag() ? "_1" : ""});
            case 4: return in_.pick(TEMPORALS);
            case 5: return in_.flag() ? "true" : "false";
            case 6: return "NULL";
            case 7: {
                // The empty text, or a long one.
                static const size_t lengths[] = {0, 1000, 70000};
                return "\"" + std::string(in_.pick(lengths), 'x') + "\"";
            }
            case 8: return "'" + std::string(in_.pick(NAMES)) + "'";
            default: return std::to_string(static_cast<int>(in_.byte()) - 128);
        }
    }

    std::string list(int depth, int maxCount) {
        int n = static_cast<int>(in_.below(static_cast<uint32_t>(maxCount + 1)));
        std::string out;
        for (int i = 0; i < n; ++i) out += cat({i ? ", " : "", expr(depth + 1)});
        return out;
    }

    std::string call(int depth) {
        const Builtin& b = in_.pick(builtins());
        // Mostly a valid count, sometimes one too few or too many.
        int count = b.minArgs + static_cast<int>(in_.below(static_cast<uint32_t>(b.maxArgs - b.minArgs + 1)));
        switch (in_.below(8)) {
            case 0: count = std::max(0, b.minArgs - 1); break;
            case 1: count = b.maxArgs + 1; break;
            default: break;
        }
        std::string out = b.name + "(";
        for (int i = 0; i < count; ++i) {
            out += i ? ", " : "";
            // Size-like arguments at the edges are where allocation faults hide.
            bool edge = in_.below(3) == 0;
            std::string arg = edge ? integer() : expr(depth + 1);
            // sleep waits as long as it is told: a long wait is no fault, so
            // its duration stays short (the same bytes read either way).
            if (b.name == "sleep" && i == 0) arg = "min(10, " + arg + ")";
            out += arg;
        }
        return out + ")";
    }

    // Many levels of one construct, past the parser's and evaluator's limits.
    std::string deep() {
        // Mostly shallow; sometimes around the parser's nesting limit.
        int levels = static_cast<int>(in_.flag() ? in_.below(40) : 300 + in_.below(250));
        std::string open, close;
        switch (in_.below(6)) {
            case 0: open = "("; close = ")"; break;
            case 1: open = "["; close = "]"; break;
            case 2: open = "1 + ("; close = ")"; break;
            case 3: open = "-("; close = ")"; break;
            case 4: return flat();
            default:
                // Far past any bound (a million brackets): refused, and quickly.
                return "eval(parseExpr(repeat(\"" + std::string(in_.flag() ? "(" : "-(") + "\", 1000000)))";
        }
        std::string out;
        for (int i = 0; i < levels; ++i) out += open;
        out += literal();
        for (int i = 0; i < levels; ++i) out += close;
        return out;
    }

    // A long flat chain of one operator (a + b + c + ..., and, or) or a long
    // vector literal: run without stack per term. Built by the script
    // itself, so that a chain of a million terms costs no million choices.
    std::string flat() {
        static const char* const operators[] = {" + ", " - ", " * ", " and ", " or ", " == ", ", "};
        const std::string op = in_.pick(operators);
        const int terms = static_cast<int>(in_.flag() ? 1 + in_.below(2000) : 100000 + in_.below(900001));
        std::string term = in_.flag() ? literal() : name();
        if (term.size() > 24) term = name();  // a million long texts would only cost memory
        std::string text = "concat(repeat(\"" + escaped(term + op) + "\", " + std::to_string(terms) + "), \"" +
                           escaped(term) + "\")";
        if (op == ", ") text = "concat(concat(\"[\", " + text + "), \"]\")";
        return (in_.flag() ? "eval(parseExpr(" : "parseExpr(") + text + (in_.flag() ? "))" : ")");
    }

    // `text` inside a script's double-quoted string.
    static std::string escaped(const std::string& text) {
        std::string out;
        for (char c : text) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out;
    }

    std::string query(int depth) {
        // exec takes one column; select several, or "*".
        bool exec = in_.below(3) == 0;
        std::string out = exec ? "exec " : "select ";
        int n = exec ? 1 : 1 + static_cast<int>(in_.below(3));
        if (!exec && in_.below(4) == 0) {
            out += "*";
            n = 0;
        }
        for (int i = 0; i < n; ++i) {
            out += i ? ", " : "";
            switch (in_.below(5)) {
                case 0: out += in_.pick(COLUMNS); break;
                case 1: out += cat({in_.pick(COLUMNS), " * 2 as c", std::to_string(i)}); break;
                case 2: out += "sum(qty) as s" + std::to_string(i); break;
                case 3: out += in_.flag() ? "count(*)" : "minute"; break;
                default: out += expr(depth + 1); break;
            }
        }
        bool fromT = in_.flag();
        out += " from " + (fromT ? std::string("t") : name());
        if (in_.flag()) out += " where " + expr(depth + 1);
        const unsigned grouping = static_cast<unsigned>(in_.below(5));
        switch (grouping) {
            case 0: out += " group by sym"; break;
            case 1: out += " context by sym"; break;
            case 2: out += cat({" group by bar(", in_.pick(COLUMNS), ", ", literal(), ") as minute"}); break;
            default: break;
        }
        if (grouping <= 2 && in_.flag()) out += cat({" having ", in_.flag() ? "count(*) > 1" : expr(depth + 1)});
        if (in_.flag()) out += cat({" order by ", in_.pick(COLUMNS), in_.flag() ? " desc" : " asc"});
        if (in_.flag()) out += " limit " + integer();
        return out;
    }

    std::string lambda(int depth) {
        switch (in_.below(4)) {
            case 0: return "(x -> " + expr(depth + 1) + ")";
            case 1: return "((a, b) -> " + expr(depth + 1) + ")";
            case 2: return cat({"(def (a, b = ", literal(), ") { return ", expr(depth + 1), " })"});
            default: return "(() -> (y -> " + expr(depth + 1) + "))()";
        }
    }

    std::string expr(int depth) {
        if (depth >= MAX_DEPTH || in_.empty()) return in_.flag() ? literal() : name();
        switch (in_.below(20)) {
            case 0: case 1: return literal();
            case 2: return name();
            case 3: return "[" + list(depth, 5) + "]";
            case 4: case 5: case 6: return call(depth);
            case 7: case 8: return cat({expr(depth + 1), " ", in_.pick(BINARY), " ", expr(depth + 1)});
            case 9: return cat({in_.flag() ? "-" : "!", expr(depth + 1)});
            case 10: return lambda(depth);
            case 11: return cat({lambda(depth), "(", list(depth, 3), ")"});
            case 12: return cat({expr(depth + 1), "[", expr(depth + 1), "]"});
            case 13: return "(" + expr(depth + 1) + ")";
            case 14: return in_.below(4) == 0 ? deep() : literal();
            case 15: return "(" + query(depth) + ")";
            case 16: {
                bool evaluated = in_.flag();
                std::string code = cat({"<", expr(depth + 1), ">"});
                return evaluated ? "eval(" + code + ")" : code;
            }
            case 17: return "parseExpr(" + text() + ")";
            case 18: return cat({in_.flag() ? "f" : "g", "(", list(depth, 3), ")"});
            default: return cat({expr(depth + 1), "(", list(depth, 2), ")"});
        }
    }

    std::string block(int depth, bool inDef) {
        int n = 1 + static_cast<int>(in_.below(3));
        std::string out = "{ ";
        for (int i = 0; i < n; ++i) out += cat({statement(depth + 1, inDef), "; "});
        return out + "}";
    }

    std::string statement(int depth, bool inDef) {
        if (depth >= 4) return cat({name(), " = ", expr(MAX_DEPTH - 2)});
        switch (in_.below(10)) {
            case 0: case 1: return cat({name(), " = ", expr(depth)});
            case 2: {
                // A named function, often recursive through its own name.
                std::string fn = in_.flag() ? "f" : "g";
                return cat({"def ", fn, "(n, m = ", literal(), ") { if (n <= 0) return ", expr(depth + 1), "; return ",
                            fn, "(n - 1", in_.flag() ? ", m" : "", ") + ", expr(depth + 1), " }"});
            }
            case 3: {
                std::string s = cat({"if (", expr(depth), ") ", statement(depth + 1, inDef)});
                return in_.flag() ? s + " else " + statement(depth + 1, inDef) : s;
            }
            case 4: {
                // Loops nest at most twice, so a script stays quick.
                static const char* const counts[] = {"0", "1", "3", "10", "50"};
                if (loops_ >= 2) return expr(depth);
                ++loops_;
                std::string s = cat({"for (i in 0:", in_.pick(counts), ") ", block(depth, inDef)});
                --loops_;
                return s;
            }
            case 5: return cat({name(), "[", expr(depth), "] = ", expr(depth)});
            case 6: return inDef ? "return " + expr(depth) : expr(depth);
            case 7:
                // A nested ANY vector built in a loop; not inside another loop, to stay quick.
                if (loops_ > 0) return expr(depth);
                return cat({"w = 1; for (i in 0:", in_.flag() ? "50" : "2000", ") w = [w]"});
            case 8: return in_.flag() ? "break" : "continue";
            default: return expr(depth);
        }
    }

    ByteSource& in_;
    int loops_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteSource in(data, size);
    std::string script = Generator(in).program();
    if (krvfuzz::verbose()) std::fprintf(stderr, "script: %s\n", script.c_str());
    krvfuzz::runScript(script);
    return 0;
}
