// Remote nodes: the memory budget of a request (the test program counts its
// allocations as tervane-node does), and what large requests take of it.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "krv/operator_imp.h"
#include "krv/remote.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "remote/remote_test_support.h"

using namespace krv;
using namespace krv::remote;
using krvtest::errorOf;
using krvtest::freshDir;

namespace {

constexpr uint64_t MIB = uint64_t(1) << 20;

// The bound of a call, on a hang only: the large requests here take seconds
// optimized, and up to minutes each in a sanitized or unoptimized build on a
// busy machine (past the client's default of 30 s).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(NDEBUG)
constexpr double CALL_SECONDS = 600;
#else
constexpr double CALL_SECONDS = 30;
#endif

class NodeMemoryTest : public ::testing::Test {
protected:
    void start(uint64_t maxRequestMemory) {
        NodeOptions options;
        options.port = 0;
        options.loginDelayMs = 1;
        options.maxLoginDelayMs = 5;
        options.maxRequestMemory = maxRequestMemory;
        static std::shared_ptr<UserStore> users = UserStore::open(freshDir(), "secret", 1000);
        node = std::make_unique<Node>(options, users);
        node->listen();
        runner = std::thread([this] { drained = node->run(30000); });
    }
    void TearDown() override {
        if (!node) return;
        node->stop();
        runner.join();
        EXPECT_TRUE(drained);
    }
    ConstantSP xdb() {
        std::vector<ConstantSP> args{new String("127.0.0.1"), new Int(node->port()), new String("admin"),
                                     new String("secret"), new Double(CALL_SECONDS)};
        return OperatorImp::xdb(nullptr, args);
    }
    static ConstantSP run(const ConstantSP& handle, std::vector<ConstantSP> rest) {
        rest.insert(rest.begin(), handle);
        return OperatorImp::remoteRun(nullptr, rest);
    }
    static ConstantSP script(const ConstantSP& handle, const std::string& text) {
        return run(handle, std::vector<ConstantSP>{new String(text)});
    }
    std::string prefix() const { return "remote node 127.0.0.1:" + std::to_string(node->port()) + ": "; }

    std::unique_ptr<Node> node;
    std::thread runner;
    bool drained = false;
};

// A tuple of `n` scalars made by make(i), each an object of its own.
ConstantSP tuple(INDEX n, const std::function<ConstantSP(INDEX)>& make) {
    VectorSP v = Util::createVector(DT_ANY, n);
    for (INDEX i = 0; i < n; ++i) v->set(i, make(i));
    return v;
}

}  // namespace

// Vector data, the parse of a script and the values of a call each count:
// requests that need more than the budget are stopped, all at once on their
// own connections, and each connection goes on.
TEST_F(NodeMemoryTest, RequestsPastTheirBudgetAreStoppedAndTheirConnectionsGoOn) {
    start(64 * MIB);
    // BOOL and INT scalars by turns: an object each.
    const ConstantSP mixed =
        tuple(3000000, [](INDEX i) { return i % 2 ? ConstantSP(new Bool(1)) : ConstantSP(new Int(i)); });
    std::string names;
    for (int i = 0; i < 400000; ++i) names += "x,";
    const std::function<ConstantSP(const ConstantSP&)> requests[] = {
        [](const ConstantSP& h) { return script(h, "x = til(100000000); 1"); },
        [&](const ConstantSP& h) { return script(h, "x = 1; size([" + names + "x])"); },
        [&](const ConstantSP& h) { return run(h, {new String("size"), mixed}); },
    };
    constexpr size_t count = sizeof(requests) / sizeof(requests[0]);
    std::string errors[count];
    int after[count] = {};
    std::vector<std::thread> clients;
    for (size_t i = 0; i < count; ++i) {
        clients.emplace_back([&, i] {
            ConstantSP h = xdb();
            errors[i] = errorOf([&] { requests[i](h); });
            // A failure here fails the test, not the program.
            const std::string next = errorOf([&] { after[i] = script(h, "1 + 1")->getInt(); });
            if (next != "<no error>") errors[i] += " / then: " + next;
        });
    }
    for (std::thread& c : clients) c.join();
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(errors[i], prefix() + "The request was stopped: it ran past its memory budget of 64 MiB.") << i;
        EXPECT_EQ(after[i], 2) << i;
    }
    // Within the budget.
    EXPECT_EQ(script(xdb(), "sum(til(1000000))")->getLong(), 499999500000LL);
}

// A vector literal of constants takes about the memory of its vector, not of
// a syntax node per element: literals of a million elements of each kind
// fit a budget of 64 MiB, each made as the interpreter makes a literal (the
// widest number type, nulls in place), a copy of its own at each use. A
// sanitized build parses some tens of times slower: there the literals and
// the budget are a quarter of the size (the same bytes an element).
TEST_F(NodeMemoryTest, LargeLiteralsOfConstantsFitTheBudget) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int SCALE = 4;
#else
    constexpr int SCALE = 1;
#endif
    start(64 * MIB / SCALE);
    ConstantSP h = xdb();
    constexpr int n = 1000000 / SCALE;
    struct Case {
        std::function<std::string(int)> element;
        DATA_TYPE type;
        std::string first, last;
    };
    const Case cases[] = {
        {[](int i) { return std::to_string(i); }, DT_INT, "0", std::to_string(n - 1)},
        {[](int i) { return i + 1 < n ? std::to_string(i) : std::string("3000000000"); }, DT_LONG, "0", "3000000000"},
        {[](int i) { return i == 0 ? std::string("NULL") : "-" + std::to_string(i) + (i % 2 ? ".5" : ""); }, DT_DOUBLE,
         "", "-" + std::to_string(n - 1) + ".5"},  // n - 1 is odd
        {[](int i) { return i % 3 ? std::string("true") : i % 2 ? std::string("NULL") : std::string("false"); }, DT_BOOL,
         "false", ""},
        {[](int i) { return "\"s" + std::to_string(i % 7) + "\""; }, DT_STRING, "s0", "s" + std::to_string((n - 1) % 7)},
        {[](int i) { return "`k" + std::to_string(i % 5); }, DT_SYMBOL, "k0", "k4"},
        {[](int i) { return i % 2 ? std::string("2024.01.31") : std::string("\n2024.02.29 /* leap */"); }, DT_DATE,
         "2024.02.29", "2024.01.31"},
    };
    for (const Case& c : cases) {
        std::string text = "def f() { v = [";
        for (int i = 0; i < n; ++i) (text += i ? ", " : "") += c.element(i);
        // The second call does not see the first one's change.
        text += "]; first = v[0]; v[0] = v[1]; return [first, v] }; f(); f()";
        ConstantSP answer = script(h, text);
        ConstantSP v = answer->get(1);
        ASSERT_EQ(v->getType(), c.type) << text.substr(0, 60);
        EXPECT_EQ(v->size(), n);
        EXPECT_EQ(answer->get(0)->getString(), c.first) << text.substr(0, 60);
        EXPECT_EQ(v->getString(n - 1), c.last) << text.substr(0, 60);
    }
}

// A tuple of scalars of one fixed-width type is read a few bytes an element
// (three million BOOL scalars, 9 MB of bytes, fit a budget of 64 MiB) and
// is a tuple all the same: its elements read and change as a tuple's do,
// and a change of a copy does not show in the original.
TEST_F(NodeMemoryTest, TuplesOfOneScalarTypeAreReadCompactly) {
    start(64 * MIB);
    ConstantSP h = xdb();
    script(h, "def probe(x) { y = x; y[0] = y[1]; y.append!(x[size(x) - 1]); "
              "return [typestr(x), size(x), x[0], x[size(x) - 1], isNull(x[2]), y[0], size(y), typestr(x[1:3])] }");
    // Each tuple is made when its case runs and let go after it: millions of
    // scalars, each an allocation of its own, take gigabytes under a
    // sanitizer when all are held at once.
    struct Case {
        INDEX size;
        std::function<ConstantSP(INDEX)> element;
        std::string first, last, second;
    };
    const Case cases[] = {
        {3000000, [](INDEX i) { return i == 2 ? ConstantSP(new Bool(NULL_BOOL)) : ConstantSP(new Bool(i % 3 == 0)); },
         "true", "false", "false"},
        {2000000, [](INDEX i) { return i == 2 ? ConstantSP(new Int(NULL_INT)) : ConstantSP(new Int(i * 7)); }, "0",
         "13999993", "7"},
        {1000000, [](INDEX i) { return i == 2 ? ConstantSP(new Double(NULL_DOUBLE)) : ConstantSP(new Double(i / 4.0)); },
         "0", "249999.75", "0.25"},
        // Of one type up to the last element: read as scalars, in order.
        {100000, [](INDEX i) { return i == 2 ? ConstantSP(new Int(NULL_INT)) : i + 1 < 100000 ? ConstantSP(new Int(i)) : ConstantSP(new String("s")); },
         "0", "s", "1"},
    };
    for (const Case& c : cases) {
        ConstantSP answer = run(h, {new String("probe"), tuple(c.size, c.element)});
        ASSERT_EQ(answer->size(), 8);
        EXPECT_EQ(answer->get(0)->getString(), "ANY VECTOR");
        EXPECT_EQ(answer->get(1)->getInt(), c.size);
        EXPECT_EQ(answer->get(2)->getString(), c.first);
        EXPECT_EQ(answer->get(3)->getString(), c.last);
        EXPECT_TRUE(answer->get(4)->getBool());
        EXPECT_EQ(answer->get(5)->getString(), c.second);
        EXPECT_EQ(answer->get(6)->getInt(), c.size + 1);
        EXPECT_EQ(answer->get(7)->getString(), "ANY VECTOR");
    }
    // An element of another kind makes the elements scalars of their own.
    script(h, "def change(x) { x[1] = \"a\"; x.append!(2.5); return [x[0], x[1], x[2], x[3]] }");
    ConstantSP changed = run(h, {new String("change"), tuple(3, [](INDEX i) { return ConstantSP(new Int(i)); })});
    EXPECT_EQ(changed->getString(), "[0,a,2,2.5]");
}

// The JSON built-ins past the budget: each is stopped with the budget's text
// (the JSON library frees a document through memory it allocates, which a
// budget past its limit may not refuse), and the node serves the next
// request. The texts read back are made without a document, to fit.
TEST_F(NodeMemoryTest, JsonBuiltInsPastTheirBudgetAreStoppedAndTheNodeGoesOn) {
    // A sanitized build parses and writes JSON some tens of times slower:
    // there the budget and the documents are a quarter of the size.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int SCALE = 4;
#else
    constexpr int SCALE = 1;
#endif
    const uint64_t budget = 64 * MIB / SCALE;
    // `N` in a request: its elements, past what the budget holds.
    auto sized = [](std::string text) {
        for (size_t at; (at = text.find("N")) != std::string::npos;) text.replace(at, 1, std::to_string(800000 / SCALE));
        return text;
    };
    start(budget);
    ConstantSP h = xdb();
    script(h, "numbers = toStdJson(til(" + std::to_string(600000 / SCALE) + ")); 1");
    script(h, R"(records = strReplace(strReplace(strReplace(numbers, ",", "},{\"a\":"), "[", "[{\"a\":"), "]", "}]"); 1)");
    script(h, R"(texts = strReplace(strReplace(strReplace(numbers, ",", "\",\""), "[", "[\""), "]", "\"]"); 1)");
    script(h, R"(typedTexts = strReplace(strReplace(strReplace(numbers, ",", "\",\""),
                   "[", "{\"form\":\"vector\",\"type\":\"STRING\",\"value\":[\""), "]", "\"]}"); 1)");
    script(h, "undef(`numbers); 1");
    const std::string requests[] = {
        sized("strlen(toJson(string(til(N))))"),
        sized("strlen(toStdJson(string(til(N))))"),
        sized("strlen(toJson(table(til(N) as a, string(til(N)) as b)))"),
        sized("strlen(toStdJson(table(til(N) as a)))"),
        sized("strlen(toJson(dict(string(til(N)), til(N))))"),
        sized("strlen(toStdJson(dict(string(til(N)), til(N))))"),
        "size(fromJson(typedTexts))",
        "size(fromStdJson(texts))",
        "size(jsonExtract(toJson(til(" + std::to_string(2000000 / SCALE) + ")), '$.value'))",
        "size(parseJsonTable(records))",
    };
    for (const std::string& request : requests) {
        EXPECT_EQ(errorOf([&] { script(h, request); }),
                  prefix() + "The request was stopped: it ran past its memory budget of " +
                      std::to_string(budget / MIB) + " MiB.")
            << request;
        EXPECT_EQ(script(h, "1 + 1")->getInt(), 2) << request;
    }
    // What fits is answered.
    EXPECT_EQ(script(h, "size(parseJsonTable(toStdJson(table(til(1000) as a))))")->getInt(), 1000);
    EXPECT_EQ(script(h, "size(fromJson(toJson(string(til(1000)))))")->getInt(), 1000);
}
