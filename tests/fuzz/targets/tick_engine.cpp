// fuzz-link: krv_addons krv_simulator_internal
//
// Tick matching engines (Shenzhen and Shanghai level-2 records) through the
// simulator's script entry points: engine creation with odd options, record
// and user-order tables with adversarial values, resets, stops, limits and
// drops, some from another thread while a table is being inserted.
//
// An input is either a readable scenario (text starting with "engine") or
// raw bytes the driver turns into one. Scenario lines:
//
//   engine XSHE|XSHG [option=value ...]   creates the engine (first line)
//   q SYM TIME SRC TYPE PRICE QTY BUYNO SELLNO DIR SEQ   adds a record row
//   u SYM TIME TYPE PRICE QTY DIR ID      adds a user-order row
//   quotes | orders                       inserts the rows added so far
//   reset [cancel] | drop | stop SYM | open [SYM] | snapshot | symbols
//   limit SYM UP DOWN | prevclose SYM PRICE
//   thread reset|drop                     runs that during the next insert
//   expect error | expect ok              the last insert's outcome (replay only)
//   expect filled QTY                     the quantity filled so far (replay only)
//
// Numbers may be "null", "max" (the LONG maximum) or "-max"; a TIME of the
// form HH:MM:SS.mmm counts from 2024.01.02 00:00. After every step the
// snapshot output must have no row with a null time.
#include <cmath>
#include <iterator>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MatchingEngineImp.h"
#include "SimulatorPlugin.h"
#include "krv/dictionary.h"
#include "krv/scalar.h"
#include "krv/table.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "support/fuzz_support.h"

namespace {

using namespace krv;
using namespace krv::MatchingEnginePlugin;
using krvfuzz::ByteSource;
using krvfuzz::finding;
using krvfuzz::guarded;

// Milliseconds since 1970.01.01: 19724 days of 86400000 each. Scenario clock times and the
// generated clock both count from here.
constexpr long long DAY = 1704153600000LL;  // 2024.01.02 00:00
// Stands for a null LONG or TIMESTAMP in a Record or Order until setLong turns it into a null
// cell. The scenario word "-max" is LLONG_MIN + 1, so it stays an ordinary value.
constexpr long long NULL_LONG = LLONG_MIN;

// The fields stand in the order of a "q" line and of the columns in recordTable. runScenario fills
// them by position from a braced list, so two fields of like type that swap places would still
// compile and carry each other's values. Nulls are held as NULL_LONG, INT_MIN and NULL_DOUBLE.
struct Record {
    std::string sym;
    long long time;
    int src, type;
    double price;
    long long qty, buyNo, sellNo;
    int dir;
    long long seq;
};

// Follows the word order of a "u" line and is filled by position as well. Unlike Record it has no
// src and no seq, and one id in place of the two order numbers.
struct Order {
    std::string sym;
    long long time;
    int type;
    double price;
    long long qty;
    int dir;
    long long id;
};

ConstantSP str(const std::string& s) { return new String(s); }

DictionarySP stringDict(const std::vector<std::pair<std::string, std::string>>& items) {
    DictionarySP d = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_STRING, SymbolBaseSP());
    for (auto& kv : items) d->set(str(kv.first), str(kv.second));
    return d;
}

// Every option travels as a DOUBLE, including whole-number ones such as depth, because the
// generator and the scenario reader both keep options as name and double.
DictionarySP doubleDict(const std::vector<std::pair<std::string, double>>& items) {
    DictionarySP d = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_DOUBLE, SymbolBaseSP());
    for (auto& kv : items) d->set(str(kv.first), ConstantSP(new Double(kv.second)));
    return d;
}

// This and the two setters below turn a marker value into a real null cell, so the row structs
// need no separate null flags.
void setLong(const VectorSP& v, INDEX i, long long x) {
    if (x == NULL_LONG)
        v->setNull(i);
    else
        v->setLong(i, x);
}
void setInt(const VectorSP& v, INDEX i, int x) {
    if (x == INT_MIN)
        v->setNull(i);
    else
        v->setInt(i, x);
}
// A NaN compares unequal to everything, NULL_DOUBLE included, so it is stored as a value and
// reaches the engine as a NaN, not as a null.
void setDouble(const VectorSP& v, INDEX i, double x) {
    if (x == NULL_DOUBLE)
        v->setNull(i);
    else
        v->setDouble(i, x);
}

// An empty list gives a table with the ten columns and no rows, which create passes as the sample
// record table. The column names must match the values of the name dictionary built there.
TableSP recordTable(const std::vector<Record>& rows) {
    INDEX n = static_cast<INDEX>(rows.size());
    VectorSP sym = Util::createVector(DT_STRING, n), time = Util::createVector(DT_TIMESTAMP, n),
             src = Util::createVector(DT_INT, n), type = Util::createVector(DT_INT, n),
             price = Util::createVector(DT_DOUBLE, n), qty = Util::createVector(DT_LONG, n),
             buyNo = Util::createVector(DT_LONG, n), sellNo = Util::createVector(DT_LONG, n),
             dir = Util::createVector(DT_INT, n), seq = Util::createVector(DT_LONG, n);
    for (INDEX i = 0; i < n; ++i) {
        const Record& r = rows[i];
        sym->setString(i, r.sym);
        setLong(time, i, r.time);
        setInt(src, i, r.src);
        setInt(type, i, r.type);
        setDouble(price, i, r.price);
        setLong(qty, i, r.qty);
        setLong(buyNo, i, r.buyNo);
        setLong(sellNo, i, r.sellNo);
        setInt(dir, i, r.dir);
        setLong(seq, i, r.seq);
    }
    return Util::createTable({"sym", "time", "src", "type", "price", "qty", "buyNo", "sellNo", "dir", "seq"},
                             {sym, time, src, type, price, qty, buyNo, sellNo, dir, seq});
}

// The counterpart of recordTable for user orders. Its seven column names are tied in the same way
// to the second name dictionary in create.
TableSP orderTable(const std::vector<Order>& rows) {
    INDEX n = static_cast<INDEX>(rows.size());
    VectorSP sym = Util::createVector(DT_STRING, n), time = Util::createVector(DT_TIMESTAMP, n),
             type = Util::createVector(DT_INT, n), price = Util::createVector(DT_DOUBLE, n),
             qty = Util::createVector(DT_LONG, n), dir = Util::createVector(DT_INT, n),
             id = Util::createVector(DT_LONG, n);
    for (INDEX i = 0; i < n; ++i) {
        const Order& o = rows[i];
        sym->setString(i, o.sym);
        setLong(time, i, o.time);
        setInt(type, i, o.type);
        setDouble(price, i, o.price);
        setLong(qty, i, o.qty);
        setInt(dir, i, o.dir);
        setLong(id, i, o.id);
    }
    return Util::createTable({"sym", "time", "type", "price", "qty", "dir", "id"}, {sym, time, type, price, qty, dir, id});
}

// One engine and what is sent to it; every step is guarded, so an engine
// error ends only that step.
class Run {
public:
    // A null engine means create never succeeded, so there is nothing to drop. The engine may
    // already have been dropped by a step, and an engine error from this second drop is absorbed
    // by the guard.
    ~Run() {
        if (engine_.isNull()) return;
        if (krvfuzz::verbose())
            std::fprintf(stderr, "tick: %d order-detail rows, %d snapshot rows\n%s\n%s\n", details_->rows(),
                         snapshots_->rows(), details_->getString().c_str(), snapshots_->getString().c_str());
        guarded("drop at the end", [&] {
            std::vector<ConstantSP> a{ConstantSP(engine_)};
            dropMatchEngine(nullptr, a);
        });
    }

    // Takes the options by value because it adds dataType to them. An engine error at any point in
    // the guarded block leaves engine_ null, and the caller learns of it only through the false
    // result.
    bool create(const std::string& exchange, std::vector<std::pair<std::string, double>> config) {
        // Outlives the single run, so each engine made in this process gets a new name:
        // fuzz_tick1, then fuzz_tick2 and so on, whatever became of the earlier ones.
        static int counter = 0;
        config.push_back({"dataType", 0});
        guarded("create", [&] {
            DictionarySP dict = doubleDict(config);
            Config c;
            getConfigFromArgument(dict, c);
            ExtraType::MESExtraConfig extra;
            // An engine error here keeps the default extra settings and goes on, so that
            // createMatchEngine itself still gets to see the refused options. Without the inner
            // catch the outer guard would end the creation at this point.
            try {
                extra = MatchingEngineSimulatorPlugin::getExtraConfig(dict, c);
            } catch (const TraceableException&) {
            }
            // The number and types of the detail columns come from the options and the exchange,
            // so the table is built from this list. The names c0, c1 and so on carry no meaning;
            // readers such as filledQty go by position.
            std::vector<DATA_TYPE> types = MatchingEngineSimulatorPlugin::getOrderDetailsTypes(c, exchange, extra);
            std::vector<std::string> names;
            for (size_t i = 0; i < types.size(); ++i) names.push_back("c" + std::to_string(i));
            details_ = Util::createTable(names, types, 0, 16);
            snapshots_ = Util::createTable(SimulatorManager::SNAPSHOT_OUTPUT_NAMES,
                                           MatchingEngineSimulatorPlugin::SNAPSHOT_OUTPUT_TYPES, 0, 16);
            // The arguments are positional. Each sample table is followed by a dictionary from the
            // engine's field names to that table's columns, and the two output tables are the same
            // objects this class keeps, which is how check and filledQty see the results.
            std::vector<ConstantSP> args = {
                str("fuzz_tick" + std::to_string(++counter)),
                str(exchange),
                dict,
                recordTable({}),
                stringDict({{"symbol", "sym"}, {"timestamp", "time"}, {"sourceType", "src"}, {"orderType", "type"},
                            {"price", "price"}, {"qty", "qty"}, {"buyNo", "buyNo"}, {"sellNo", "sellNo"},
                            {"direction", "dir"}, {"seqNum", "seq"}}),
                orderTable({}),
                stringDict({{"symbol", "sym"}, {"timestamp", "time"}, {"orderType", "type"}, {"price", "price"},
                            {"qty", "qty"}, {"direction", "dir"}, {"orderId", "id"}}),
                details_,
                MatchEngine::void_,
                snapshots_};
            engine_ = createMatchEngine(nullptr, args).staticCast<MatchEngine>();
        });
        return !engine_.isNull();
    }

    // Inserts a table (1 records, 2 user orders); with a side step pending,
    // that step runs on another thread meanwhile. Returns false on an engine error.
    bool insert(const TableSP& table, int kind) {
        // Declared outside the block so that it can be joined after the insert. It stays
        // unjoinable when no side step is pending.
        std::thread side;
        if (pendingSide_ != 0) {
            int what = pendingSide_;
            // Cleared before the thread starts, so one side step accompanies one insert only.
            pendingSide_ = 0;
            // The thread captures its own counted reference by value and never touches this
            // object's members. Its body has a guard of its own because an exception that leaves a
            // thread function ends the process, and the guard around the insert cannot catch it.
            MatchEngineSP engine = engine_;
            side = std::thread([engine, what] {
                guarded(what == 1 ? "reset from a thread" : "drop from a thread", [&] {
                    std::vector<ConstantSP> a{ConstantSP(engine)};
                    if (what == 1)
                        resetMatchEngine(nullptr, a);
                    else
                        dropMatchEngine(nullptr, a);
                });
            });
        }
        // Becomes true only after the insert and the printing of its result have both finished, so
        // an engine error in either counts as a refusal.
        bool ok = false;
        guarded(kind == 1 ? "insert records" : "insert orders", [&] {
            std::vector<ConstantSP> a{ConstantSP(engine_), table, ConstantSP(new Int(kind))};
            ConstantSP r = insertMsg(nullptr, a);
            if (r) (void)r->getString();
            ok = true;
        });
        // The join must come before check, so that the reset or drop is over when the snapshot
        // rows are read, and before the function returns, since destroying a joinable std::thread
        // terminates the process.
        if (side.joinable()) side.join();
        check();
        return ok;
    }

    // Runs one script entry point with the engine as first argument and the extra ones after it.
    // The result is printed so that its contents are walked too, and the snapshots are checked
    // even when the entry point raised an error.
    void call(const char* what, ConstantSP (*entry)(Heap*, std::vector<ConstantSP>&), std::vector<ConstantSP> extra = {}) {
        guarded(what, [&] {
            std::vector<ConstantSP> a{ConstantSP(engine_)};
            a.insert(a.end(), extra.begin(), extra.end());
            ConstantSP r = entry(nullptr, a);
            if (r) (void)r->getString();
        });
        check();
    }

    // Builds a one-row table. A NULL_DOUBLE limit becomes a null cell through setDouble, so either
    // side can be left unset.
    void limit(const std::string& sym, double up, double down) {
        VectorSP s = Util::createVector(DT_STRING, 1), u = Util::createVector(DT_DOUBLE, 1),
                 d = Util::createVector(DT_DOUBLE, 1);
        s->setString(0, sym);
        setDouble(u, 0, up);
        setDouble(d, 0, down);
        call("setLimitPrice", &setLimitPrice,
             {Util::createTable({"symbol", "upLimitPrice", "downLimitPrice"}, {s, u, d})});
    }

    void prevClose(const std::string& sym, double price) {
        DictionarySP d = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_DOUBLE, SymbolBaseSP());
        // A dictionary value has no cell to set to null, so a null price needs a null constant of
        // its own.
        ConstantSP p = price == NULL_DOUBLE ? Util::createNullConstant(DT_DOUBLE) : ConstantSP(new Double(price));
        d->set(str(sym), p);
        call("setPrevClose", &setPrevClose, {d});
    }

    // Only arms the step; nothing runs until the next insert. A second call before that insert
    // replaces the first.
    void sideStep(int what) { pendingSide_ = what; }

    // The quantity of every fill row so far (statuses 0 and 1).
    long long filledQty() const {
        // Columns 8 and 9 are read by position as the quantity and the status. For example, rows
        // of 100 with status 1, 200 with status 0 and 50 with status 2 add up to 300. The sum
        // covers the whole run, not just the last insert.
        if (details_.isNull()) return 0;
        long long total = 0;
        for (INDEX r = 0; r < details_->rows(); ++r) {
            const int status = details_->getColumn(9)->getInt(r);
            if (status == 0 || status == 1) total += details_->getColumn(8)->getLong(r);
        }
        return total;
    }

    // A snapshot row always has the time it was taken at.
    void check() {
        if (snapshots_.isNull()) return;
        INDEX rows = snapshots_->rows();
        ConstantSP time = snapshots_->getColumn(1);
        // Starts after the rows seen by the previous call, so a long run does not scan the whole
        // table again at each step. If the table has become shorter, nothing is scanned and the
        // mark moves back to the new row count.
        for (INDEX r = checkedSnapshots_; r < rows; ++r)
            if (time->isNull(r)) finding("snapshot row " + std::to_string(r) + " has a null time");
        checkedSnapshots_ = rows;
    }

private:
    // Stays set after a drop step, so later steps go on calling into the dropped engine on purpose
    // of the input; only a failed create leaves it null.
    MatchEngineSP engine_;
    TableSP details_, snapshots_;
    INDEX checkedSnapshots_ = 0;
    int pendingSide_ = 0;  // 1 reset, 2 drop
};

// ---- readable scenarios --------------------------------------------------------------

long long number(const std::string& w) {
    if (w == "null") return NULL_LONG;
    if (w == "max") return LLONG_MAX;
    if (w == "-max") return -LLONG_MAX;
    int h, m, s, ms;
    // All four parts must be read. 09:30:00.500 gives DAY + 34200500, while 09:30:00 has no
    // milliseconds and falls through to strtoll, which stops at the colon and returns 9. The last
    // part is a count, not a fraction: .5 means 5 milliseconds.
    if (std::sscanf(w.c_str(), "%d:%d:%d.%d", &h, &m, &s, &ms) == 4) return DAY + ((h * 60LL + m) * 60 + s) * 1000 + ms;
    return std::strtoll(w.c_str(), nullptr, 10);
}
// Knows "null" but not "max", which reads as 0 here like any other word that does not start with a
// number.
int integer(const std::string& w) {
    if (w == "null") return INT_MIN;
    return static_cast<int>(std::strtol(w.c_str(), nullptr, 10));
}
// strtod also takes words such as nan, inf and 1e300, so a scenario can write these prices
// directly.
double decimal(const std::string& w) {
    if (w == "null") return NULL_DOUBLE;
    return std::strtod(w.c_str(), nullptr);
}

// Interprets the text line by line. The q and u lines only collect rows; quotes and orders send
// them and empty the list whether or not the engine accepted them. Rows never followed by such a
// line are not sent.
void runScenario(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    Run run;
    bool created = false, lastOk = true;
    std::vector<Record> records;
    std::vector<Order> orders;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::vector<std::string> w;
        for (std::string x; in >> x;) w.push_back(x);
        // Words come from a whitespace split and are never empty, so once the list is known to
        // have one, its first character can be read.
        if (w.empty() || w[0][0] == '#') continue;
        const std::string& op = w[0];
        // Missing words read as "0", so a shortened line still runs, with zero numbers and the
        // symbol "0".
        auto at = [&](size_t i) { return i < w.size() ? w[i] : std::string("0"); };
        if (op == "engine") {
            // A scenario has one engine; later engine lines are ignored.
            if (created) continue;
            std::vector<std::pair<std::string, double>> config;
            // Options begin at the third word, after the exchange. Words without an equals sign
            // are skipped, and a value may be "null" because it goes through decimal.
            for (size_t i = 2; i < w.size(); ++i) {
                size_t eq = w[i].find('=');
                if (eq != std::string::npos) config.push_back({w[i].substr(0, eq), decimal(w[i].substr(eq + 1))});
            }
            created = run.create(at(1), config);
            if (!created) return;
        } else if (!created) {
            // Reached when the text starts with the letters "engine" but its first word is longer,
            // such as "engines": no step can run without an engine.
            return;
        } else if (op == "q") {
            records.push_back({at(1), number(at(2)), integer(at(3)), integer(at(4)), decimal(at(5)), number(at(6)),
                               number(at(7)), number(at(8)), integer(at(9)), number(at(10))});
        } else if (op == "u") {
            orders.push_back({at(1), number(at(2)), integer(at(3)), decimal(at(4)), number(at(5)), integer(at(6)),
                              number(at(7))});
        } else if (op == "quotes") {
            lastOk = run.insert(recordTable(records), 1);
            records.clear();
        } else if (op == "orders") {
            lastOk = run.insert(orderTable(orders), 2);
            orders.clear();
        } else if (op == "reset") {
            // Any second word counts as cancel; its spelling is not looked at.
            if (w.size() > 1)
                run.call("reset", &resetMatchEngine, {ConstantSP(new Bool(true))});
            else
                run.call("reset", &resetMatchEngine);
        } else if (op == "drop") {
            run.call("drop", &dropMatchEngine);
        } else if (op == "stop") {
            run.call("stop", &stopMatchEngine, {str(at(1))});
        } else if (op == "open") {
            if (w.size() > 1)
                run.call("getOpenOrders", &getOpenOrders, {str(at(1))});
            else
                run.call("getOpenOrders", &getOpenOrders);
        } else if (op == "snapshot") {
            run.call("getSnapshotTable", &getSnapshotTable);
        } else if (op == "symbols") {
            run.call("getSymbolList", &getSymbolList);
        } else if (op == "limit") {
            run.limit(at(1), decimal(at(2)), decimal(at(3)));
        } else if (op == "prevclose") {
            run.prevClose(at(1), decimal(at(2)));
        } else if (op == "thread") {
            // Any word other than "drop", or none, means a reset.
            run.sideStep(at(1) == "drop" ? 2 : 1);
        } else if (op == "expect" && krvfuzz::replaying) {
            // lastOk is shared by both kinds of insert and starts as true, so "expect error"
            // before the first insert is reported. Other steps leave it unchanged.
            if (at(1) == "error" && lastOk) finding("line \"" + line + "\": the last insert was accepted");
            if (at(1) == "ok" && !lastOk) finding("line \"" + line + "\": the last insert was refused");
            if (at(1) == "filled" && run.filledQty() != number(at(2)))
                finding("line \"" + line + "\": " + std::to_string(run.filledQty()) + " were filled");
        }
    }
}

// ---- generated runs ------------------------------------------------------------------

const char* const SYMBOLS[] = {"A", "B", "000001", ""};

// About one draw in four is an extreme. Two quantities of 1LL << 62 already add up to one more
// than the LONG maximum, so sums of quantities are tried at their limit as well as single values.
long long pickQty(ByteSource& in) {
    static const long long usual[] = {100, 200, 1, 1000, 50, 300};
    static const long long odd[] = {0, -1, -100, NULL_LONG, 1LL << 62, LLONG_MAX, -LLONG_MAX};
    return in.below(4) == 0 ? in.pick(odd) : in.pick(usual);
}

// The odd prices include one that is no multiple of 0.01 (10.0005) and both a null and a NaN,
// which setDouble treats differently.
double pickPrice(ByteSource& in) {
    static const double usual[] = {10.0, 10.01, 9.99, 10.02, 9.98, 11.0, 9.0};
    static const double odd[] = {0.0, -1.0, NULL_DOUBLE, 1e300, 1e-9, 10.0005, std::nan("")};
    return in.below(5) == 0 ? in.pick(odd) : in.pick(usual);
}

// Only the default branch moves the shared clock, by 0 to 2999 milliseconds. Extreme and backward
// times are returned without storing them, so one odd row does not shift the rows after it.
long long pickTime(ByteSource& in, long long& clock) {
    switch (in.below(8)) {
        case 0: {
            static const long long odd[] = {0, NULL_LONG, LLONG_MAX, LLONG_MAX - 1, -1, DAY, DAY + 86399999};
            return in.pick(odd);
        }
        case 1: return clock - in.below(5000);  // backwards
        default: return clock += in.below(3000);
    }
}

void runGenerated(ByteSource& in) {
    // Mostly options an engine accepts; one run in four tries refused ones too.
    bool oddOptions = in.below(4) == 0;
    static const double latencies[] = {-1, 0, 1, 100, 2147483647};
    static const double intervals[] = {1000, 1, 100, 0, -1};
    static const double depths[] = {10, 1, 2, 50, 0, 51};
    static const double ratios[] = {1.0, 0.5, 0.1, 0.0, -1.0, 2.0};
    // Ordinary runs choose from the first `usual` entries only, so each list must keep its
    // accepted values in front. With latencies and 4, the choice is among -1, 0, 1 and 100, and
    // 2147483647 turns up only in odd runs.
    auto option = [&](const auto& values, size_t usual) {
        return values[in.below(static_cast<uint32_t>(oddOptions ? std::size(values) : usual))];
    };
    // A braced list is evaluated from left to right, so the input bytes map to options in a fixed
    // order. Latency must stay first, because the loop below reads it as config[0].
    std::vector<std::pair<std::string, double>> config = {
        {"latency", option(latencies, 4)},        {"outputOrderBook", static_cast<double>(in.below(2))},
        {"outputInterval", option(intervals, 3)}, {"depth", option(depths, 4)},
        {"mutualTrigger", static_cast<double>(in.below(2))},
        {"outputQueuePosition", static_cast<double>(in.below(3))},
        {"outputRejectDetails", static_cast<double>(in.below(2))},
        {"outputSeqNum", static_cast<double>(in.below(2))},
        {"matchingRatio", option(ratios, 3)},     {"orderBookMatchingRatio", option(ratios, 3)},
        {"matchingMode", static_cast<double>(1 + in.below(3))}};
    // Drop options at random so their defaults are tried too.
    std::vector<std::pair<std::string, double>> chosen;
    for (auto& kv : config) {
        if (in.below(3) == 0) continue;
        // mutualTrigger needs a latency; only odd runs ask for it without.
        if (kv.first == "mutualTrigger" && !oddOptions && config[0].second < 0) continue;
        chosen.push_back(kv);
    }
    bool xshe = in.flag();
    Run run;
    if (!run.create(xshe ? "XSHE" : "XSHG", chosen)) return;

    // 09:30 on the base day, that is DAY + 34200000.
    long long clock = DAY + 9 * 3600000LL + 30 * 60000LL;
    // Raised before use, so the first record gets number 2. It keeps counting across tables, so no
    // two records of a run are given the same new number.
    long long seq = 1;
    int steps = 1 + static_cast<int>(in.below(24));
    // Stops early once the input is used up.
    for (int s = 0; s < steps && !in.empty(); ++s) {
        switch (in.below(12)) {
            case 0: case 1: case 2: case 3: {
                // Mostly records of the kinds the exchange has; one table in four may hold any.
                bool oddKinds = in.below(4) == 0;
                // From 0 to 8 rows, so empty tables are inserted too.
                std::vector<Record> rows(in.below(9));
                for (Record& r : rows) {
                    bool buy = in.flag();
                    bool tradeRecord = in.below(3) == 0;
                    long long no = ++seq;
                    r.sym = in.pick(SYMBOLS);
                    r.time = pickTime(in, clock);
                    r.src = oddKinds && in.below(4) == 0 ? static_cast<int>(in.byte()) - 1 : (tradeRecord ? 1 : 0);
                    // Repeated entries act as weights: type 2 is three of the five choices for an
                    // XSHE order, and types 1 and 3 one each.
                    static const int xsheOrders[] = {2, 2, 2, 1, 3}, xsheTrades[] = {0, 0, 0, 1};
                    static const int xshgOrders[] = {2, 2, 2, 10}, xshgTrades[] = {0};
                    static const int oddTypes[] = {0, 1, 2, 3, 4, 10, 11, -1, INT_MIN};
                    if (oddKinds)
                        r.type = in.pick(oddTypes);
                    else if (tradeRecord)
                        r.type = xshe ? in.pick(xsheTrades) : in.pick(xshgTrades);
                    else
                        r.type = xshe ? in.pick(xsheOrders) : in.pick(xshgOrders);
                    r.price = pickPrice(in);
                    r.qty = pickQty(in);
                    // A number from 1 to seq - 1, so a trade mostly points back at an earlier
                    // record. With seq at 5, below(4) gives 0 to 3 and the result is 1 to 4. The
                    // first record has nothing before it and gets 0.
                    long long other = seq > 2 ? 1 + static_cast<long long>(in.below(static_cast<uint32_t>(seq - 1))) : 0;
                    // An order has its own number on its side and 0 on the other; a trade has
                    // numbers on both. With number 5 and other 3, a buy order gets 5 and 0, and a
                    // buy trade 5 and 3.
                    r.buyNo = tradeRecord ? (buy ? no : other) : (buy ? no : 0);
                    r.sellNo = tradeRecord ? (buy ? other : no) : (buy ? 0 : no);
                    r.dir = oddKinds && in.below(4) == 0 ? static_cast<int>(in.byte()) - 1 : (buy ? 1 : 2);
                    r.seq = oddKinds && in.below(4) == 0 ? in.i64() : no;
                }
                run.insert(recordTable(rows), 1);
                break;
            }
            case 4: case 5: case 6: {
                std::vector<Order> rows(in.below(6));
                for (Order& o : rows) {
                    o.sym = in.pick(SYMBOLS);
                    o.time = pickTime(in, clock);
                    static const int orderTypes[] = {5, 5, 5, 6, 0, 1, 2, 3, 4, 7, 8, 9, 10, 11, -1};
                    o.type = in.pick(orderTypes);
                    o.price = pickPrice(in);
                    o.qty = pickQty(in);
                    o.dir = in.below(8) == 0 ? static_cast<int>(in.byte()) - 1 : 1 + static_cast<int>(in.below(2));
                    // Only eight ids, so that orders in one run often repeat an id or name one
                    // sent before.
                    o.id = static_cast<long long>(in.below(8));
                }
                run.insert(orderTable(rows), 2);
                break;
            }
            // Arms a reset twice as often as a drop; it takes effect in a later step that inserts
            // a table, if the input reaches one.
            case 7: run.sideStep(in.below(3) == 0 ? 2 : 1); break;
            case 8:
                if (in.flag())
                    run.call("reset", &resetMatchEngine, {ConstantSP(new Bool(in.flag()))});
                else
                    run.call("getSnapshotTable", &getSnapshotTable);
                break;
            case 9:
                if (in.flag())
                    run.call("getOpenOrders", &getOpenOrders, {str(in.pick(SYMBOLS))});
                else
                    run.call("getSymbolList", &getSymbolList);
                break;
            case 10: {
                // Read one by one: the order of function arguments is not fixed.
                bool limit = in.flag();
                std::string sym = in.pick(SYMBOLS);
                double first = pickPrice(in);
                if (limit)
                    run.limit(sym, first, pickPrice(in));
                else
                    run.prevClose(sym, first);
                break;
            }
            default:
                // Kept rare because the steps after a drop all meet a dropped engine.
                if (in.below(8) == 0)
                    run.call("drop", &dropMatchEngine);
                else
                    run.call("stop", &stopMatchEngine, {str(in.pick(SYMBOLS))});
                break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The simulator's own log lines would bury the fuzzer's output.
    if (!krvfuzz::verbose()) PluginMatchingEngineSimulatorPLUGIN_LOG_LEVEL = 4;
    std::string text(reinterpret_cast<const char*>(data), size);
    // Texts shorter than six bytes simply compare unequal and go to the generator, which reads the
    // raw bytes from the start.
    if (text.compare(0, 6, "engine") == 0) {
        runScenario(text);
    } else {
        ByteSource in(data, size);
        runGenerated(in);
    }
    return 0;
}
