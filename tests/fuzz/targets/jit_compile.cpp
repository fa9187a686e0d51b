// Compiled script functions against the interpreter: the input bytes are the
// choices of a generator of small function bodies over one fixed parameter
// list (numbers of each kind and their nulls, a STRING->DOUBLE and a second
// typed dictionary, a STRING->ANY dictionary of class instances, an instance
// holding those dictionaries as attributes, a DOUBLE vector), made of what
// the compiler takes: locals, arithmetic, comparisons and logic (often in
// the shapes it runs as one), if/else, loops over ranges and over dictionary
// keys, elements read and written by the loop's key, instances read out of
// entries and their attributes, isNull and a few built-ins, and calls that
// change a dictionary while a loop over its keys runs.
//
// Each function that compiles runs compiled and interpreted on fresh,
// equal arguments: the results (types, forms, nulls, the bits of doubles)
// or the error texts must be the same, and so must every argument
// afterwards. A refusal to compile must name the construct refused. A
// difference aborts. KRV_FUZZ_VERBOSE=1 prints each function and its
// arguments; KRV_FUZZ_FUNCTION=TEXT runs TEXT instead, to shrink a finding.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "krv/dictionary.h"
#include "krv/function_def.h"
#include "krv/jit/jit_instance.h"
#include "krv/jit/kalv_class.h"
#include "krv/kalvero_lib.h"
#include "krv/scalar.h"
#include "krv/session.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "support/fuzz_support.h"

namespace {

using krvfuzz::ByteSource;
using namespace krv;
using Vortan::JITKalvInstance;
using Vortan::VortanValue;

std::string cat(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string& p : parts) out += p;
    return out;
}

// ---- the arguments --------------------------------------------------------------------------

// The class of the instances: numbers a bar carries and the dictionaries a
// context holds.
const KalvClassSP& barClass() {
    static const KalvClassSP cls = [] {
        KalvClassSP c = new KalvClass("BacktestClass", "FuzzBar");
        c->addAttributeWithType("x", 0, Util::createNullConstant(DT_DOUBLE));
        c->addAttributeWithType("close", 0, Util::createNullConstant(DT_DOUBLE));
        c->addAttributeWithType("i", 0, Util::createNullConstant(DT_INT));
        c->addAttributeWithType("m", 0, ConstantSP(Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY,
                                                                           SymbolBaseSP(), false, 0, 0)));
        c->addAttributeWithType("d", 0, ConstantSP(Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_DOUBLE,
                                                                           SymbolBaseSP(), false, 0, 0)));
        c->setClassId(++KalvClass::clsIdCnt_);
        c->setReady(true);
        return c;
    }();
    return cls;
}

const char* const PARAMS = "a, b, c, n, d, e, m, ctx, v";
const char* const KEYS[] = {"a", "b", "c", "d", ""};

// The choices behind one set of arguments, read once and built twice.
struct ArgChoices {
    int a = 0, b = 0, c = 0, n = 0, eKind = 0;
    std::vector<std::pair<int, int>> d, e, m;  // (key, value choice)
    std::vector<int> v;
    bool ctxHoldsD = false;
};

// Zero bytes give the usual fixture: plain numbers, three entries each.
ArgChoices readArgs(ByteSource& in) {
    ArgChoices out;
    out.a = in.byte();
    out.b = in.byte();
    out.c = in.byte();
    out.n = in.byte();
    out.eKind = std::max(0, static_cast<int>(in.below(4)) - 1);  // DOUBLE half the time, else INT or LONG
    out.ctxHoldsD = in.flag();
    auto entries = [&](std::vector<std::pair<int, int>>& list) {
        // Mostly three to five entries, sometimes none.
        const bool none = in.below(8) == 7;
        const int count = none ? 0 : 3 + static_cast<int>(in.below(3));
        for (int i = 0; i < count; ++i) {
            int key = (i + static_cast<int>(in.below(8))) % 5;
            list.emplace_back(key, in.byte());
        }
    };
    entries(out.d);
    entries(out.e);
    entries(out.m);
    const int size = static_cast<int>(in.below(4));
    for (int i = 0; i < 1 + size; ++i) out.v.push_back(in.byte());
    return out;
}

const double DOUBLES[] = {1.5, 4.25, 2.0, 0.0, -0.0, -3.5, 1e308, -1e308, 0.1, 7.0, 1.7976931348623157e308, 1e-300};

ConstantSP doubleOf(int choice) {
    // One choice in eight is the null.
    if (choice % 8 == 7) return Util::createNullConstant(DT_DOUBLE);
    if (choice < 12) return new Double(DOUBLES[choice % 12]);
    return new Double(DOUBLES[(choice / 8) % 12]);
}

ConstantSP numberOf(int choice) {
    switch (choice % 4) {
        case 0: return doubleOf(choice / 4);
        case 1: return choice / 4 % 5 == 4 ? Util::createNullConstant(DT_INT) : ConstantSP(new Int(choice / 4 % 7 - 2));
        case 2: return new Long(choice / 4 % 3 == 2 ? 9223372036854775807LL : choice / 4 % 5);
        default: return new Int(choice / 4 % 3 == 2 ? 2147483647 : choice / 4 % 9 - 4);
    }
}

ConstantSP textKey(int key) { return new String(KEYS[key % 5]); }

struct Args {
    std::vector<ConstantSP> values;  // in parameter order
};

Args buildArgs(const ArgChoices& ch) {
    const KalvClassSP& cls = barClass();
    Args out;
    ConstantSP a = doubleOf(ch.a), b = numberOf(ch.b);
    ConstantSP c = ch.c % 6 == 5 ? Util::createNullConstant(DT_INT) : ConstantSP(new Int(ch.c % 6 == 4 ? 0 : 2 + ch.c % 3));
    ConstantSP n = new Int(ch.n % 5 == 4 ? 0 : 3 + ch.n % 3);
    static const DATA_TYPE eTypes[] = {DT_DOUBLE, DT_INT, DT_LONG};
    ConstantSP d(Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_DOUBLE, SymbolBaseSP(), false, 0, 0));
    ConstantSP e(Util::createDictionary(DT_STRING, SymbolBaseSP(), eTypes[ch.eKind], SymbolBaseSP(), false, 0, 0));
    ConstantSP m(Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP(), false, 0, 0));
    for (const auto& [key, value] : ch.d) d->set(textKey(key), doubleOf(value));
    for (const auto& [key, value] : ch.e) {
        if (ch.eKind == 0) e->set(textKey(key), doubleOf(value));
        else if (value % 8 == 7) e->set(textKey(key), Util::createNullConstant(eTypes[ch.eKind]));
        else e->set(textKey(key), ch.eKind == 1 ? ConstantSP(new Int(value % 9 - 3)) : ConstantSP(new Long(value % 9 - 3)));
    }
    for (const auto& [key, value] : ch.m) {
        auto* bar = new JITKalvInstance(cls);
        ConstantSP hold(bar);
        VortanValue x, close, i;
        x.setFloating(Vortan::DOUBLE, 1.0 + value % 5);
        close.setFloating(Vortan::DOUBLE, 10.0 + (value / 5) % 7 * 0.5);
        i.setInteger(Vortan::INT, value % 3);
        bar->setAttribute(cls->getAttributeIndex("x"), x);
        bar->setAttribute(cls->getAttributeIndex("close"), close);
        if (value % 11 == 10) bar->setNull(cls->getAttributeIndex("close"));
        bar->setAttribute(cls->getAttributeIndex("i"), i);
        m->set(textKey(key), hold);
    }
    auto* context = new JITKalvInstance(cls);
    ConstantSP ctx(context);
    VortanValue held;
    held.setObject(m);
    context->setAttribute(cls->getAttributeIndex("m"), held);
    if (ch.ctxHoldsD) {
        VortanValue heldD;
        heldD.setObject(d);
        context->setAttribute(cls->getAttributeIndex("d"), heldD);
    }
    VortanValue x;
    x.setFloating(Vortan::DOUBLE, 2.5);
    context->setAttribute(cls->getAttributeIndex("x"), x);
    VectorSP v = Util::createVector(DT_DOUBLE, static_cast<INDEX>(ch.v.size()));
    for (size_t i = 0; i < ch.v.size(); ++i) {
        if (ch.v[i] % 8 == 7) v->setNull(static_cast<INDEX>(i));
        else v->setDouble(static_cast<INDEX>(i), DOUBLES[ch.v[i] % 12]);
    }
    out.values = {a, b, c, n, d, e, m, ctx, v};
    return out;
}

// An engine value as compiled code is handed it: a number unboxed (with the
// null mark for a null), anything else as an object.
VortanValue jitValue(const ConstantSP& v) {
    VortanValue out;
    const int kind = Vortan::dataTypeToValueType(v->getType());
    if (v->isScalar() && kind != Vortan::COUNTER) {
        if (Vortan::isFloatingKind(kind)) out.setFloating(kind, v->getDouble());
        else out.setInteger(kind, v->getLong());
        if (v->isNull()) out.setNull();
    } else {
        out.setObject(v);
    }
    return out;
}

// ---- comparing values -----------------------------------------------------------------------

std::string doubleText(double x) {
    if (std::isnan(x)) return "nan";
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%016" PRIx64, bits);
    return buf;
}

// A text that differs whenever two values differ: type, form, nulls, the
// bits of floating values, dictionaries entry by entry, instances attribute
// by attribute.
std::string describe(const ConstantSP& v, int depth) {
    if (!v) return "<none>";
    if (depth > 4) return "...";
    std::string out = std::to_string(v->getType()) + "/" + std::to_string(v->getForm()) + ":";
    if (auto* instance = dynamic_cast<JITKalvInstance*>(v.get())) {
        out += "{";
        for (int i = 0; i < instance->getAttributeCount(); ++i)
            out += instance->getClass()->getAttributeName(i) + "=" + describe(instance->getAttributeValue(i), depth + 1) + ";";
        return out + "}";
    }
    if (v->getForm() == DF_DICTIONARY) {
        ConstantSP keys = v->keys(), values = v->values();
        out += "{";
        for (INDEX i = 0; i < keys->size(); ++i)
            out += describe(keys->get(i), depth + 1) + "=>" + describe(values->get(i), depth + 1) + ";";
        return out + "}";
    }
    const bool floating = v->getType() == DT_DOUBLE || v->getType() == DT_FLOAT;
    if (v->isScalar()) {
        if (v->isNull()) return out + "null";
        return out + (floating ? doubleText(v->getDouble()) : v->getString());
    }
    if (v->getForm() == DF_VECTOR || v->getForm() == DF_PAIR) {
        out += "[";
        for (INDEX i = 0; i < v->size() && i < 1000; ++i) {
            if (v->getType() == DT_ANY) out += describe(v->get(i), depth + 1);
            else if (v->isNull(i)) out += "null";
            else out += floating ? doubleText(v->getDouble(i)) : v->getString(i);
            out += ",";
        }
        return out + "]";
    }
    return out + v->getString();
}

// ---- the generator --------------------------------------------------------------------------

const char* const NUMERIC_LOCALS[] = {"x", "y", "z", "s", "f", "w"};
const char* const NUMBER_PARAMS[] = {"a", "b", "c", "n"};
const char* const CONSTANTS[] = {"0.3", "2", "1.5", "0", "1", "0.0", "-1", "1e308", "double()", "int()", "long(3)", "2.0"};
const char* const ARITH[] = {"+", "-", "*", "/", "\\", "%"};
const char* const COMPARE[] = {"<", "<=", ">", ">=", "==", "!="};
const char* const KEY_DICTS[] = {"d", "e", "m"};

class Generator {
public:
    explicit Generator(ByteSource& in) : in_(in) {}

    std::string function() {
        // Every local starts with a number; now and then one is left unset
        // until a statement sets it, so reads before that fail alike.
        std::string body;
        for (const char* name : NUMERIC_LOCALS) {
            if (in_.below(64) == 63) continue;
            body += cat({name, " = ", in_.flag() ? in_.pick(CONSTANTS) : in_.pick(NUMBER_PARAMS), "; "});
        }
        const int count = 1 + static_cast<int>(in_.below(5));
        for (int i = 0; i < count && !in_.empty(); ++i) body += statement(0) + "; ";
        body += finalReturn();
        return cat({"def (", PARAMS, ") { ", body, " }"});
    }

private:
    static constexpr int MAX_DEPTH = 4;

    std::string local() { return in_.pick(NUMERIC_LOCALS); }

    std::string atom() {
        switch (in_.below(8)) {
            case 0: case 1: case 2: return local();
            case 3: case 4: return in_.pick(NUMBER_PARAMS);
            case 5: return in_.pick(CONSTANTS);
            case 6:
                if (keyDict_) return keyedRead();
                return "ctx.x";
            default:
                if (bar_) return in_.flag() ? "bar.close" : "bar.x";
                return local();
        }
    }

    // An element by the loop's key, or an attribute of the entry's instance.
    std::string keyedRead() {
        switch (in_.below(4)) {
            case 0: return "d[k]";
            case 1: return "e[k]";
            case 2: return in_.flag() ? "m[k].close" : "m[k].x";
            default: return cat({in_.pick(KEY_DICTS), "[", quotedKey(), "]"});
        }
    }

    std::string quotedKey() { return std::string("\"") + in_.pick(KEYS) + "\""; }

    // A number; `depth` bounds the nesting.
    std::string number(int depth) {
        if (depth >= MAX_DEPTH || in_.empty()) return atom();
        switch (in_.below(12)) {
            case 0: case 1: case 2: return atom();
            case 3: case 4: return cat({number(depth + 1), " ", in_.pick(ARITH), " ", number(depth + 1)});
            case 5: return "(" + number(depth + 1) + ")";
            case 6: return "-" + number(depth + 1);
            case 7: {
                // The shape of a moving average's step: f + alpha * (x - f).
                std::string f = local();
                return cat({f, " + ", in_.pick(CONSTANTS), " * (", atom(), " - ", f, ")"});
            }
            case 8: return cat({"(", local(), " - ", atom(), ") * ", in_.pick(CONSTANTS), " + ", atom()});
            case 9: {
                static const char* const unary[] = {"abs", "sqrt", "log", "exp"};
                return cat({in_.pick(unary), "(", number(depth + 1), ")"});
            }
            case 10: {
                static const char* const aggregates[] = {"size(d)", "sum(v)", "avg(v)", "max(v)", "size(m)", "sum(e.values())", "count(v)"};
                return in_.pick(aggregates);
            }
            default: return cat({"iif(", condition(depth + 1), ", ", number(depth + 1), ", ", number(depth + 1), ")"});
        }
    }

    std::string comparison(int depth) { return cat({number(depth + 1), " ", in_.pick(COMPARE), " ", number(depth + 1)}); }

    std::string condition(int depth) {
        if (depth >= MAX_DEPTH) return cat({"isNull(", local(), ")"});
        switch (in_.below(8)) {
            case 0: case 1: return comparison(depth);
            case 2: case 3:
                // Two comparisons joined: a shape run as one.
                return cat({comparison(depth), in_.flag() ? " and " : " or ", comparison(depth)});
            case 4: return cat({"isNull(", in_.flag() ? local() : std::string(in_.pick(NUMBER_PARAMS)), ")"});
            case 5: return cat({"not (", condition(depth + 1), ")"});
            case 6:
                if (keyDict_) return cat({"k ", in_.flag() ? "==" : "!=", " ", quotedKey()});
                return cat({"isNull(", local(), ") or ", comparison(depth)});
            default: return cat({"(", condition(depth + 1), ") ", in_.flag() ? "and" : "or", " (", condition(depth + 1), ")"});
        }
    }

    std::string block(int depth) {
        const int count = 1 + static_cast<int>(in_.below(4));
        std::string out = "{ ";
        for (int i = 0; i < count; ++i) out += statement(depth + 1) + "; ";
        return out + "}";
    }

    // One statement, braced when it is several.
    std::string branch(int depth) {
        if (in_.flag()) return block(depth);
        std::string s = statement(depth + 1);
        return s.find(';') == std::string::npos ? s : "{ " + s + " }";
    }

    std::string keyLoop(int depth, const char* over) {
        const char* saved = keyDict_;
        const bool savedBar = bar_;
        keyDict_ = over;
        std::string form = in_.flag() ? cat({over, ".keys()"}) : cat({"keys(", over, ")"});
        std::string s = cat({"for (k in ", form, ") ", block(depth)});
        keyDict_ = saved;
        bar_ = savedBar;
        return s;
    }

    // A moving-average cross over the bars of `m`: per key, two averages of
    // the close kept in d and e, a signal when the fast one crosses the slow.
    std::string movingAverageCross() {
        std::string fast = in_.pick(CONSTANTS), slow = in_.pick(CONSTANTS);
        const char* cmp = in_.pick(COMPARE);
        bar_ = true;
        return cat({"for (k in m.keys()) { bar = m[k]; c2 = bar.close; f = d[k]; w = e[k]; ",
                    "if (isNull(f)) { f = c2; w = c2 }; ",
                    "nf = f + ", fast, " * (c2 - f); nw = w + ", slow, " * (c2 - w); ",
                    "if (nf ", cmp, " nw and f <= w) s = s + 1 else if (nf < nw or isNull(nw)) s = s - 1; ",
                    in_.flag() ? "d[k] = nf; e[k] = nw }" : "d[k] = nf; e[k] = nw; y = bar.x }"});
    }

    // Statements that only mean something inside a loop over keys.
    std::string keyed(int depth) {
        switch (in_.below(16)) {
            case 0: return cat({local(), " = ", keyedRead()});
            case 1: case 2: return cat({in_.flag() ? "d" : "e", "[k] = ", number(depth)});
            case 3: return cat({in_.flag() ? "d" : "e", "[k] = ", in_.flag() ? "d" : "e", "[k] ", in_.pick(ARITH), " ", number(depth)});
            case 4: case 5:
                bar_ = true;
                return cat({"bar = m[k]; ", local(), " = bar.", in_.flag() ? "close" : "x"});
            case 6: return cat({"h = ctx.m; h[", in_.flag() ? "k" : quotedKey(), "] = ", number(depth)});
            case 7: return in_.flag() ? "clear!(ctx.m)" : "clear!(e)";
            case 8: return cat({"erase!(", in_.pick(KEY_DICTS), ", ", in_.flag() ? "k" : quotedKey(), ")"});
            case 9: return cat({"d[", quotedKey(), "] = ", number(depth)});
            case 10: return cat({"if (", condition(depth), ") ", in_.flag() ? "break" : "continue"});
            case 11: return cat({"if (", condition(depth), ") return k"});
            case 12: return cat({"g = ctx.d; g[k] = ", number(depth)});
            case 13:
                if (bar_) return cat({"bar.", in_.flag() ? "x" : "close", " = ", number(depth)});
                return cat({"m[k].x = ", number(depth)});
            case 14: return cat({"ctx.m[k] = ", number(depth)});
            default: return cat({"s = s + ", in_.flag() ? "d[k]" : "m[k].close"});
        }
    }

    std::string statement(int depth) {
        if (depth >= MAX_DEPTH) return cat({local(), " = ", number(MAX_DEPTH)});
        if (keyDict_ && in_.flag()) return keyed(depth);
        switch (in_.below(12)) {
            case 0: case 1: case 2: return cat({local(), " = ", number(depth)});
            case 3: return cat({local(), " = ", condition(depth)});
            case 4: case 5: {
                std::string s = cat({"if (", condition(depth), ") ", branch(depth)});
                if (in_.flag()) s += " else " + branch(depth);
                return s;
            }
            case 6:
                if (loops_ >= 2) return cat({"s = s + ", number(depth)});
                ++loops_;
                {
                    std::string s = cat({"for (i in 0:", in_.flag() ? "n" : "3", ") ", block(depth)});
                    --loops_;
                    return s;
                }
            case 7: case 8:
                if (loops_ >= 2) return cat({"s = s + ", number(depth)});
                ++loops_;
                {
                    std::string s = keyLoop(depth, in_.pick(KEY_DICTS));
                    --loops_;
                    return s;
                }
            case 9:
                if (loops_ >= 1 || in_.below(3) != 0) return cat({"s = s + ", number(depth)});
                return movingAverageCross();
            case 10: return cat({"v.append!(", number(depth), ")"});
            default: return cat({"return ", number(depth)});
        }
    }

    std::string finalReturn() {
        switch (in_.below(6)) {
            case 0: return "return s";
            case 1: return cat({"return [s, ", local(), ", ", local(), "]"});
            case 2: return cat({"return ", number(1)});
            case 3: return "return [d.values(), e.values(), size(m)]";
            case 4: return cat({"return ", condition(1)});
            default: return "";
        }
    }

    ByteSource& in_;
    int loops_ = 0;
    const char* keyDict_ = nullptr;  // the dictionary of the loop over keys being generated
    bool bar_ = false;               // `bar` was assigned an instance
};

// ---- the run --------------------------------------------------------------------------------

struct Outcome {
    std::string result;  // describe() of the result, or the error text
    std::string args;    // describe() of every argument afterwards
};

template <typename Call>
Outcome outcomeOf(const Args& args, Call&& call) {
    Outcome out;
    try {
        out.result = describe(call(), 0);
    } catch (const TraceableException& e) {
        out.result = std::string("error: ") + e.what();
    }
    for (const ConstantSP& a : args.values) out.args += describe(a, 0) + "\n";
    return out;
}

void runOne(const std::string& text, const ArgChoices& choices) {
    SmartPointer<Session> session = KalveroLib::createSession();
    ConstantSP defined = KalveroLib::execute(session, text);
    FunctionDefSP f(dynamic_cast<FunctionDef*>(defined.get()));
    if (!f) krvfuzz::finding("not a function: " + text);
    VortanJitEntry entry = nullptr;
    try {
        entry = f->getVortanJitFuncPtr();
    } catch (const TraceableException& e) {
        const std::string why = e.what();
        if (why.find(" is not supported in JIT mode") == std::string::npos)
            krvfuzz::finding("refused to compile without naming the construct: " + why + "\n  " + text);
        if (krvfuzz::verbose()) std::fprintf(stderr, "refused: %s\n", why.c_str());
        return;
    }
    if (!entry) krvfuzz::finding("no compiled entry: " + text);

    Args forInterpreter = buildArgs(choices), forCompiled = buildArgs(choices);
    if (krvfuzz::verbose())
        for (const ConstantSP& a : forInterpreter.values) std::fprintf(stderr, "argument: %s\n", a->getString().c_str());
    const Outcome interpreted = outcomeOf(forInterpreter, [&] {
        std::vector<ConstantSP> args = forInterpreter.values;
        return f->call(session->getHeap(), args);
    });
    const Outcome compiled = outcomeOf(forCompiled, [&] {
        std::vector<VortanValue> values;
        for (const ConstantSP& a : forCompiled.values) values.push_back(jitValue(a));
        VortanValue result;
        entry(reinterpret_cast<char*>(&result), session->getHeap(), reinterpret_cast<char*>(values.data()),
              static_cast<int>(values.size()));
        return result.toConstantSP(false);
    });
    if (krvfuzz::verbose())
        std::fprintf(stderr, "result: %s\n", interpreted.result.c_str());
    if (compiled.result != interpreted.result)
        krvfuzz::finding("compiled and interpreted results differ\n  function: " + text + "\n  interpreted: " +
                         interpreted.result + "\n  compiled:    " + compiled.result);
    if (compiled.args != interpreted.args)
        krvfuzz::finding("compiled and interpreted runs leave the arguments differently\n  function: " + text +
                         "\n  interpreted:\n" + interpreted.args + "  compiled:\n" + compiled.args);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteSource in(data, size);
    const ArgChoices choices = readArgs(in);
    std::string text = Generator(in).function();
    // To shrink a finding by hand: the same arguments, another function.
    if (const char* replaced = std::getenv("KRV_FUZZ_FUNCTION")) text = replaced;
    if (krvfuzz::verbose()) std::fprintf(stderr, "function: %s\n", text.c_str());
    krvfuzz::guarded("jit_compile", [&] { runOne(text, choices); });
    return 0;
}
