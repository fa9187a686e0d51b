// Built-ins about the session and the engine: the session's variables and
// the functions it can call as tables, a function's argument text, the
// holders of a variable's value, pauses, the engine's log, and Python
// `struct`-style packing of values into a BLOB and back.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "krv/builtin_registry.h"
#include "krv/expression.h"
#include "krv/interrupt.h"
#include "krv/logger.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/table.h"
#include "lib/script_lib_nulls.h"
#include "runtime/builtin_table.h"
#include "runtime/file_access.h"

namespace krv {
namespace lib {
namespace {

std::string textArg(const std::vector<ConstantSP>& args, size_t k, const char* function, const char* what) {
    if (args.size() <= k || !args[k]->isScalar() || args[k]->getCategory() != LITERAL) argumentError(function, what, "a string");
    return args[k]->getString();
}

// SQL LIKE: % any run, _ one character.
bool like(const std::string& s, const std::string& p, size_t i = 0, size_t j = 0) {
    while (j < p.size()) {
        if (p[j] == '%') {
            for (size_t k = i; k <= s.size(); ++k) {
                if (like(s, p, k, j + 1)) return true;
            }
            return false;
        }
        if (i >= s.size() || (p[j] != '_' && p[j] != s[i])) return false;
        ++i, ++j;
    }
    return i == s.size();
}

VectorSP strings(const std::vector<std::string>& v) {
    VectorSP out = Util::createVector(DT_STRING, 0, static_cast<INDEX>(v.size()));
    if (!v.empty()) out->appendString(v.data(), static_cast<int>(v.size()));
    return out;
}

VectorSP ints(const std::vector<int>& v) {
    VectorSP out = Util::createVector(DT_INT, static_cast<INDEX>(v.size()));
    if (!v.empty()) std::copy(v.begin(), v.end(), static_cast<int*>(out->getDataArray()));
    return out;
}

VectorSP bools(const std::vector<char>& v) { return boolVector(v); }

// objs(): the session's variables as a table: name, type, form, rows, columns.
ConstantSP objsBody(Heap* heap, std::vector<ConstantSP>&) {
    if (!heap) return Util::createTable({"name", "type", "form", "rows", "columns"}, {strings({}), strings({}), strings({}), ints({}), ints({})});
    auto vars = heap->getVariables();
    std::sort(vars.begin(), vars.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> names, types, forms;
    std::vector<int> rows, cols;
    for (const auto& v : vars) {
        const ConstantSP& x = v.second;
        if (!x || x->getObjectType() == Constant::DEF || x->getType() == DT_FUNCTIONDEF) continue;
        names.push_back(v.first);
        types.push_back(Util::getDataTypeString(x->getType()));
        forms.push_back(Util::getDataFormString(x->getForm()));
        rows.push_back(x->isScalar() ? 1 : x->rows());
        cols.push_back(x->isScalar() ? 1 : x->columns());
    }
    return Util::createTable({"name", "type", "form", "rows", "columns"}, {strings(names), strings(types), strings(forms), ints(rows), ints(cols)});
}

// The argument text of a function: declared parameter names, else arg1..argN;
// optional ones in brackets.
std::string syntaxOf(const FunctionDef& f) {
    std::string out = f.getName() + "(";
    if (f.getParamCount() > 0) {
        for (int i = 0; i < f.getParamCount(); ++i) {
            ParamSP p = f.getParam(i);
            if (i) out += ", ";
            out += p->hasDefault() ? "[" + p->getName() + "]" : p->getName();
        }
        return out + ")";
    }
    int lo = f.getMinParamCount(), hi = f.getMaxParamCount();
    int shown = std::min(hi, std::max(lo, 0) + 4);
    for (int i = 0; i < shown; ++i) {
        if (i) out += ", ";
        std::string name = "arg" + std::to_string(i + 1);
        out += i < lo ? name : "[" + name + "]";
    }
    if (hi > shown) out += ", ...";
    return out + ")";
}

// defs([pattern]): the functions the session can call as a table: name,
// user-defined or built-in, argument counts, aggregate flag and argument
// text; a SQL LIKE pattern keeps the matching names.
ConstantSP defsBody(Heap* heap, std::vector<ConstantSP>& args) {
    std::string pattern = args.empty() || args[0]->isNothing() ? "%" : textArg(args, 0, "defs", "pattern");
    std::vector<std::string> names, syntax;
    std::vector<int> lo, hi;
    std::vector<char> user, aggregate;
    auto add = [&](const FunctionDef& f, bool userDefined) {
        if (!like(f.getName(), pattern)) return;
        names.push_back(f.getName());
        user.push_back(userDefined);
        lo.push_back(f.getMinParamCount());
        hi.push_back(f.getMaxParamCount());
        aggregate.push_back(f.isAggregation());
        syntax.push_back(syntaxOf(f));
    };
    std::vector<std::pair<std::string, FunctionDefSP>> found;
    if (heap) {
        for (const auto& v : heap->getVariables()) {
            if (v.second && v.second->getType() == DT_FUNCTIONDEF) found.emplace_back(v.first, static_cast<FunctionDef*>(v.second.get()));
        }
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& f : found) add(*f.second, true);
    for (const std::string& name : BuiltinRegistry::names()) {
        FunctionDefSP f = BuiltinRegistry::find(name);
        if (f) add(*f, false);
    }
    return Util::createTable({"name", "userDefined", "minParamCount", "maxParamCount", "isAggregate", "syntax"},
                             {strings(names), bools(user), ints(lo), ints(hi), bools(aggregate), strings(syntax)});
}

// syntax(func): the argument text of a function, e.g. "f(a, b, [c])".
ConstantSP syntaxBody(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP& x = args[0];
    FunctionDefSP f;
    if (x->getType() == DT_FUNCTIONDEF) f = static_cast<FunctionDef*>(x.get());
    else if (x->isScalar() && x->getCategory() == LITERAL) f = Util::getFuncDefFromHeap(heap, x->getString());
    if (!f) argumentError("syntax", "argument", "a function or the name of one");
    return new String(syntaxOf(*f));
}

// refCount(name): how many holders the value of the variable `name` has
// (1 when only the variable holds it).
ConstantSP refCountBody(Heap* heap, std::vector<ConstantSP>& args) {
    std::string name = textArg(args, 0, "refCount", "variable name");
    ConstantSP v = heap ? heap->getVariable(name) : ConstantSP();
    if (!v) throw RuntimeException("refCount: there is no variable '" + name + "'.");
    return new Int(v->refCount() - 1);
}

// sleep(milliseconds): pauses the calling thread.
ConstantSP sleepBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& v = args[0];
    if (!v->isScalar() || !isNumeric(*v) || v->isNull() || v->getDouble() < 0) {
        argumentError("sleep", "duration", "a non-negative number of milliseconds");
    }
    // A run that is interrupted (a node's request past its limit or given up) ends its sleep at once.
    const double micros = std::min(v->getDouble() * 1000.0, 9.0e15);
    interruptibleSleep(std::chrono::microseconds(static_cast<long long>(micros)));
    return Expression::void_;
}

std::string messageOf(const std::vector<ConstantSP>& args, size_t from) {
    std::string out;
    for (size_t i = from; i < args.size(); ++i) {
        if (i > from) out += ' ';
        out += args[i]->isScalar() ? args[i]->getString() : args[i]->getString();
    }
    return out;
}

// The line a script logs: on a node, "user <name>: " and the text with its
// line breaks, other control characters and backslashes escaped (\n, \x1b,
// \\), so that a user's line reads as theirs and never as one of the node's
// own (its lines start with the severity after the time: a text cannot
// start a new one). Off a node the text as it is.
std::string scriptLogLine(Heap* heap, const std::string& text) {
    const std::string user = files::nodeUser(heap);
    if (user.empty()) return text;
    static const char digits[] = "0123456789abcdef";
    std::string line = "user " + user + ": ";
    line.reserve(line.size() + text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // C1 controls written as UTF-8 (U+0080..U+009F) are escaped as well.
        const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c == '\\') {
            line += "\\\\";
        } else if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else if (c == '\t') {
            line += "\\t";
        } else if (c < 0x20 || c == 0x7F || c1) {
            const unsigned char shown = c1 ? static_cast<unsigned char>(text[++i]) : c;
            line += c1 ? "\\u00" : "\\x";
            line += digits[shown >> 4];
            line += digits[shown & 15];
        } else {
            line += static_cast<char>(c);
        }
    }
    return line;
}

// writeLog(values...): one line of the values' texts through the engine's logger at INFO.
ConstantSP writeLogBody(Heap* heap, std::vector<ConstantSP>& args) {
    log_inst.print(severity_type::info, scriptLogLine(heap, messageOf(args, 0)));
    return Expression::void_;
}

// writeLogLevel(level, values...): the same at DEBUG, INFO, WARNING or ERROR
// (a name or 0..3); a level below the logger's is not written.
ConstantSP writeLogLevelBody(Heap* heap, std::vector<ConstantSP>& args) {
    const ConstantSP& l = args[0];
    int level = -1;
    if (l->isScalar() && l->getCategory() == LITERAL) {
        std::string s = Util::upper(l->getString());
        level = s == "DEBUG" ? 0 : s == "INFO" ? 1 : s == "WARNING" ? 2 : s == "ERROR" ? 3 : -1;
    } else if (l->isScalar() && l->getCategory() == INTEGRAL && !l->isNull()) {
        level = l->getInt();
    }
    if (level < 0 || level > 3) argumentError("writeLogLevel", "level", "DEBUG, INFO, WARNING or ERROR");
    severity_type s = static_cast<severity_type>(level);
    if (log_inst.enabled(s)) log_inst.print(s, scriptLogLine(heap, messageOf(args, 1)));
    return Expression::void_;
}

const bool registeredContainersSession = registerBuiltins({
        {"objs", &objsBody, 0, 1},                  // as Python `globals()` as a table
        {"defs", &defsBody, 0, 1},                  // as Python `dir(builtins)` as a table
        {"syntax", &syntaxBody, 1, 1},              // as Python `inspect.signature`
        {"refCount", &refCountBody, 1, 1},          // as Python `sys.getrefcount`
        {"sleep", &sleepBody, 1, 1},                // as Python `time.sleep(ms / 1000)`
        {"writeLog", &writeLogBody, 1, 1024},       // as Python `logging.info`
        {"writeLogLevel", &writeLogLevelBody, 2, 1024},  // as Python `logging.log(level, ...)`
});

}  // namespace
}  // namespace lib
}  // namespace krv
