// The trade details of an engine's orders: fills rewritten for the user
// with their sequence numbers and algorithm columns, rows of orders filled or
// rejected by the engine itself, the day-end rows of orders still open and
// the day-end cleanup, each with the optional columns of the configuration.
#include <random>

#include "test_fixed_fee_account.h"
#include "test_orders_fixture.h"

namespace bttest {
namespace {

// What the strategy's onOrder and onTrade saw, with the trade-details row
// count at the time of each call.
std::vector<std::string> g_seen;
const OrdersEngine* g_watched = nullptr;

// A message is one dictionary, or a vector of them (one here).
std::string member(const ConstantSP& message, const char* key) {
    ConstantSP dict = message->isDictionary() ? message : message->get(0);
    return dict->getMember(new String(key))->getString();
}

ConstantSP seeOrder(Heap*, std::vector<ConstantSP>& args) {
    g_seen.push_back("order status=" + member(args[1], "status") + " tradeQty=" + member(args[1], "tradeQty") +
                     " tradeValue=" + member(args[1], "tradeValue") +
                     " rows=" + std::to_string(g_watched->ledger().tradeDetails()->rows()));
    return Util::createConstant(DT_VOID);
}
ConstantSP seeTrade(Heap*, std::vector<ConstantSP>& args) {
    g_seen.push_back("trade price=" + member(args[1], "tradePrice") + " orderPrice=" + member(args[1], "orderPrice") +
                     " qty=" + member(args[1], "tradeQty") + " fee=" + member(args[1], "totalFee") +
                     " rows=" + std::to_string(g_watched->ledger().tradeDetails()->rows()));
    return Util::createConstant(DT_VOID);
}

class FeeEngine : public OrdersEngine {
public:
    FeeEngine(Heap* heap, const BacktestConfig& config)
        : OrdersEngine(heap, config), account_(capabilityTable(), 1.5) {}

private:
    FixedFeeAccount account_;
};

struct Options {
    bool orderInfo = false, queue = false, seqNum = false, tradeSeqNum = false, algo = false;
};

class TradeDetails : public OrdersTest {
protected:
    std::unique_ptr<OrdersEngine> detailed(Strategy kind, Options o, int bondMarket = 0, bool multiAsset = false) {
        BacktestConfig config = configOf(kind, multiAsset);
        config.outputOrderInfo = o.orderInfo;
        config.outputQueuePosition = o.queue ? 1 : 0;
        config.outputSeqNum = o.seqNum;
        config.outputTradeSeqNum = o.tradeSeqNum;
        config.enableAlgoOrder = o.algo;
        config.bondMarket = static_cast<BondMarket>(bondMarket);
        std::unique_ptr<OrdersEngine> e(new OrdersEngine(heap, config));
        e->setTradeDetailTable();
        return e;
    }
    // Row r of the trade details as "name=value" cells ("null" for nulls).
    static std::string row(const OrdersEngine& e, INDEX r) {
        std::string out;
        const TableSP& t = e.ledger().tradeDetails();
        for (INDEX c = 0; c < t->columns(); ++c) {
            ConstantSP v = t->getColumn(c)->get(r);
            out += (c ? " " : "") + t->getColumnName(c) + "=" + (v->isNull() ? "null" : v->getString());
        }
        return out;
    }
    static GeneralOrderInfo order(long long id, int direction, long long qty, long long traded) {
        GeneralOrderInfo o;
        o.orderId = id;
        o.symbol = "000001.XSHE";
        o.label = "lb";
        o.time = T0;
        o.price = 10.5;
        o.qty = qty;
        o.tradeQty = traded;
        o.direction = static_cast<Direction>(direction);
        return o;
    }
    // A fill of the matching engine's order `matchingId`.
    static Fill fill(long long matchingId, int status, long long qty) {
        Fill f;
        f.orderId = matchingId;
        f.symbol = "000001.XSHE";
        f.direction = Direction::OPEN_LONG;
        f.sendTime = T0;
        f.orderPrice = 10.5;
        f.orderQty = 1000;
        f.tradeTime = T0 + 3000;
        f.tradePrice = 10.4;
        f.tradeQty = qty;
        f.orderStatus = static_cast<OrderStatus>(status);
        f.sysReceiveTime = NULL_LONG;
        f.seqNum = NULL_LONG;
        return f;
    }
};

TEST_F(TradeDetails, FillRowsCarryIdsLabelsAndSequenceNumbers) {
    Options all;
    all.seqNum = all.tradeSeqNum = all.algo = true;
    auto e = detailed(STOCK, all);
    ASSERT_EQ(e->orders().seqNumColumn(), 11);
    GeneralOrderInfo o = order(7, 1, 1000, 0);
    o.algoType = AlgoType::STOP_LIMIT;
    o.timeInForce = 2;
    struct Step {
        int status;
        long long qty;
        long long seq, tradeSeq;  // tradeSeq NULL_LONG for none
    };
    const Step steps[] = {{4, 0, 1, NULL_LONG}, {0, 300, 2, 1}, {0, 200, 3, 2}, {2, 500, 4, NULL_LONG}};
    for (const Step& s : steps) {
        long long seq = -9, tradeSeq = -9;
        e->updateTradeData(fill(501, s.status, s.qty), o, seq, tradeSeq);
        EXPECT_EQ(seq, s.seq);
        EXPECT_EQ(tradeSeq, s.tradeSeq);
    }
    EXPECT_EQ(o.seqNum, 4);
    EXPECT_EQ(o.tradeSeqNum, 2);
    ASSERT_EQ(e->ledger().tradeDetails()->rows(), 4);
    EXPECT_EQ(row(*e, 1),
              "orderId=7 symbol=000001.XSHE direction=1 sendTime=2024.01.02T09:30:00.000 orderPrice=10.5 "
              "orderQty=1000 tradeTime=2024.01.02T09:30:03.000 tradePrice=10.4 tradeQty=300 orderStatus=0 label=lb "
              "seqNum=2 tradeSeqNum=1 algoOrderType=5 motherOrderId=null timeInForce=2 expireTime=null");
    EXPECT_NE(row(*e, 3).find("orderStatus=2 label=lb seqNum=4 tradeSeqNum=null"), std::string::npos) << row(*e, 3);
}

TEST_F(TradeDetails, BilateralLegsAndBondSidesInFillRows) {
    Options algo;
    algo.algo = true;
    auto e = detailed(FUTURES_ACCOUNT, algo);
    GeneralOrderInfo leg = order(21, 4, 5, 0);
    leg.motherOrderId = 20;
    leg.motherAlgoType = AlgoType::BILATERAL;
    long long seq = 0, tradeSeq = 0;
    e->updateTradeData(fill(501, 1, 5), leg, seq, tradeSeq);
    EXPECT_NE(row(*e, 0).find("direction=4 "), std::string::npos);
    EXPECT_NE(row(*e, 0).find("algoOrderType=8 motherOrderId=20"), std::string::npos) << row(*e, 0);

    // A two-sided bond quote reports the side of the row.
    auto bond = detailed(BOND, Options{}, 1);
    GeneralOrderInfo quote = order(3, 3, 0, 0);
    Fill bondFill = fill(501, 0, 10);
    bondFill.direction = Direction::OPEN_SHORT;
    bondFill.yield = 2.5;
    bondFill.quoteParty = "p";
    bond->updateTradeData(bondFill, quote, seq, tradeSeq);
    EXPECT_NE(row(*bond, 0).find("direction=2 "), std::string::npos) << row(*bond, 0);
    EXPECT_NE(row(*bond, 0).find("label=lb yield=2.5 quoteParty=p"), std::string::npos) << row(*bond, 0);
}

TEST_F(TradeDetails, RowsOfOrdersFilledOrRejectedByTheEngine) {
    Options o;
    o.orderInfo = o.queue = o.seqNum = o.tradeSeqNum = true;
    auto e = detailed(STOCK, o);
    GeneralOrderInfo filled = order(1, 1, 300, 0);
    long long seq = 0, tradeSeq = 0;
    e->fillPriceTradeOrRejectTradeDetail(filled, false, seq, tradeSeq, 10.6, "", BondBilateralOrder{});
    EXPECT_EQ(row(*e, 0),
              "orderId=1 symbol=000001.XSHE direction=1 sendTime=2024.01.02T09:30:00.000 orderPrice=10.5 "
              "orderQty=300 tradeTime=2024.01.02T09:30:00.000 tradePrice=10.6 tradeQty=300 orderStatus=1 label=lb "
              "orderInfo=null openVolumeWithBetterPrice=null openVolumeWithWorsePrice=null openVolumeAtOrderPrice=null "
              "priorOpenVolumeAtOrderPrice=null depthWithBetterPrice=null seqNum=1 tradeSeqNum=1");
    EXPECT_EQ(seq, 1);
    EXPECT_EQ(tradeSeq, 1);
    GeneralOrderInfo rejected = order(2, 2, 100, 0);
    e->fillPriceTradeOrRejectTradeDetail(rejected, true, seq, tradeSeq, 10.6, "no cash", BondBilateralOrder{});
    EXPECT_EQ(toCode(rejected.status), -1);
    EXPECT_EQ(seq, 2);
    EXPECT_EQ(tradeSeq, NULL_LONG);
    EXPECT_NE(row(*e, 1).find("tradePrice=0 tradeQty=0 orderStatus=-1 label=lb orderInfo=no cash"), std::string::npos)
        << row(*e, 1);
    EXPECT_NE(row(*e, 1).find("seqNum=2 tradeSeqNum=null"), std::string::npos) << row(*e, 1);

    // A rejected two-sided bond quote reports the refused side.
    auto bond = detailed(BOND, Options{});
    GeneralOrderInfo quote = order(3, 3, 0, 0);
    quote.bidPrice = 99;
    quote.bidQty = 10;
    quote.askPrice = 101;
    quote.askQty = 20;
    bond->fillPriceTradeOrRejectTradeDetail(quote, true, seq, tradeSeq, 0, "", BondBilateralOrder{101, 20, 2});
    EXPECT_EQ(row(*bond, 0),
              "orderId=3 symbol=000001.XSHE direction=2 sendTime=2024.01.02T09:30:00.000 orderPrice=101 orderQty=20 "
              "tradeTime=2024.01.02T09:30:00.000 tradePrice=0 tradeQty=0 orderStatus=-1 label=lb yield=null");
    GeneralOrderInfo oneSided = quote;
    oneSided.direction = Direction::OPEN_LONG;
    bond->fillPriceTradeOrRejectTradeDetail(oneSided, false, seq, tradeSeq, 100, "", BondBilateralOrder{});
    EXPECT_NE(row(*bond, 1).find("direction=1 sendTime=2024.01.02T09:30:00.000 orderPrice=200 orderQty=30"),
              std::string::npos)
        << row(*bond, 1);
}

TEST_F(TradeDetails, DayEndRowsOfOrdersStillOpen) {
    Options o;
    o.seqNum = o.algo = true;
    auto e = detailed(STOCK, o);
    e->clock().lastMsgTime() = T0 + 60000;
    e->orders().nextSeqNum() = 5;
    e->orders().nextTradeSeqNum() = 9;
    GeneralOrderInfo partial = order(1, 2, 1000, 300);
    partial.algoType = AlgoType::STOP_MARKET;
    GeneralOrderInfo mother = order(2, -1, 0, 0);
    mother.algoType = AlgoType::BILATERAL;
    GeneralOrderInfo leg = order(3, 1, 10, 0);
    leg.motherAlgoType = AlgoType::BILATERAL;
    leg.motherOrderId = 2;
    for (const GeneralOrderInfo* x : {&partial, &mother, &leg}) e->orders().openOrders()[x->orderId] = *x;
    e->orders().finishedOrders()[4] = order(4, 1, 1, 1);
    e->orders().orderIdsSingle()[501] = 1;
    e->orders().endDay();

    ASSERT_EQ(e->ledger().tradeDetails()->rows(), 2);
    std::vector<std::string> rows{row(*e, 0), row(*e, 1)};
    std::sort(rows.begin(), rows.end());  // order 1 first, then order 3
    EXPECT_EQ(rows[0].substr(0, rows[0].find(" seqNum=")),
              "orderId=1 symbol=000001.XSHE direction=2 sendTime=2024.01.02T09:30:00.000 orderPrice=10.5 "
              "orderQty=1000 tradeTime=2024.01.02T09:31:00.000 tradePrice=0 tradeQty=700 orderStatus=-3 label=lb");
    EXPECT_NE(rows[0].find(" algoOrderType=6 motherOrderId=null timeInForce=0 expireTime=null"), std::string::npos);
    EXPECT_NE(rows[1].find("orderId=3 "), std::string::npos);
    EXPECT_NE(rows[1].find("tradeQty=10 orderStatus=-3"), std::string::npos);
    EXPECT_NE(rows[1].find("algoOrderType=8 motherOrderId=2"), std::string::npos);
    // The day's sequence numbers go on from where the fills left them.
    const bool firstIsFive = rows[0].find(" seqNum=5 ") != std::string::npos;
    EXPECT_NE(rows[firstIsFive ? 1 : 0].find(" seqNum=6 "), std::string::npos);

    // Everything starts again; the stop order stays watched.
    EXPECT_TRUE(e->orders().openOrders().empty());
    EXPECT_TRUE(e->orders().finishedOrders().empty());
    EXPECT_TRUE(e->orders().orderIdsSingle().empty());
    EXPECT_EQ(e->orders().nextSeqNum(), 1);
    EXPECT_EQ(e->orders().nextTradeSeqNum(), 1);
    EXPECT_EQ(e->algoOrders().algoOrderStates.count(1), 1u);
    EXPECT_EQ(e->algoOrders().algoOrderStates.count(3), 0u);

    // An option account keeps counting; an empty book writes nothing.
    auto option = detailed(OPTION_ACCOUNT, Options{});
    option->orders().nextSeqNum() = 5;
    option->orders().endDay();
    EXPECT_EQ(option->orders().nextSeqNum(), 5);
    EXPECT_EQ(option->ledger().tradeDetails()->rows(), 0);
}

TEST_F(TradeDetails, BondDayEndRows) {
    auto e = detailed(BOND, Options{});
    GeneralOrderInfo both = order(1, 3, 0, 0);
    both.bidPrice = 99;
    both.bidQty = 10;
    both.askPrice = 101;
    both.askQty = 20;
    GeneralOrderInfo bid = both;
    bid.orderId = 2;
    bid.direction = Direction::OPEN_LONG;
    e->orders().openOrders()[1] = both;
    e->recordDailyOpenOrders();
    e->orders().openOrders().clear();
    e->orders().openOrders()[2] = bid;
    e->recordDailyOpenOrders();
    ASSERT_EQ(e->ledger().tradeDetails()->rows(), 3);
    EXPECT_NE(row(*e, 0).find("orderId=1 symbol=000001.XSHE direction=1 sendTime=2024.01.02T09:30:00.000 orderPrice=99 "
                              "orderQty=10"),
              std::string::npos)
        << row(*e, 0);
    EXPECT_NE(row(*e, 1).find("direction=2 sendTime=2024.01.02T09:30:00.000 orderPrice=101 orderQty=20"),
              std::string::npos);
    EXPECT_NE(row(*e, 2).find("direction=1 sendTime=2024.01.02T09:30:00.000 orderPrice=200 orderQty=30"),
              std::string::npos);
    for (INDEX r = 0; r < 3; ++r) {
        EXPECT_NE(row(*e, r).find("tradePrice=0 tradeQty=0 orderStatus=-3 label=lb yield=null"), std::string::npos);
    }
}

// A fill's trade-details row is written two ways: into the waiting rows'
// typed stores, or, with a real-time table bound, as cells through the
// general append. Both give the same rows, for every optional column.
TEST_F(TradeDetails, WaitingRowsAndCellRowsAgreeOnRandomFills) {
    std::mt19937 rng(20261214);
    auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
    const int statuses[] = {toCode(OrderStatus::NEW), toCode(OrderStatus::PARTIAL), toCode(OrderStatus::FILLED), toCode(OrderStatus::CANCELLED), toCode(OrderStatus::REJECTED),
                            toCode(OrderStatus::CANCEL_REJECTED)};
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        const Strategy kinds[] = {STOCK, FUTURES_ACCOUNT, BOND};
        const Strategy kind = kinds[rng() % 3];
        const int bondMarket = kind == BOND ? static_cast<int>(rng() % 2) : 0;
        Options o;
        o.orderInfo = chance(50);
        o.queue = chance(40);
        o.seqNum = chance(50);
        o.tradeSeqNum = chance(50);
        o.algo = !o.queue && chance(50);  // the two are refused together
        auto waiting = detailed(kind, o, bondMarket);
        auto cells = detailed(kind, o, bondMarket);
        const TableSP& layout = cells->ledger().tradeDetails();
        std::vector<std::string> names;
        std::vector<DATA_TYPE> types;
        for (INDEX c = 0; c < layout->columns(); ++c) {
            names.push_back(layout->getColumnName(c));
            types.push_back(layout->getColumnType(c));
        }
        cells->ledger().realTimeTables().tradeDetails = Util::createTable(names, types, 0, 8);
        // While running, the waiting rows keep what they took until the flush.
        waiting->setIsRunning(true);
        for (int k = 0; k < 8; ++k) {
            Fill fill;
            fill.orderId = 500 + k;
            fill.symbol = chance(50) ? "000001.XSHE" : "IF2401";
            fill.direction = static_cast<Direction>(kind == BOND ? 1 + static_cast<int>(rng() % 2) : 1 + static_cast<int>(rng() % 4));
            fill.sendTime = chance(10) ? NULL_LONG : T0 + static_cast<long long>(rng() % 100000);
            fill.orderPrice = chance(15) ? NULL_DOUBLE : 10 + (rng() % 1000) / 100.0;
            fill.orderQty = static_cast<long long>(rng() % 5000);
            fill.tradeTime = T0 + static_cast<long long>(rng() % 100000);
            fill.tradePrice = chance(15) ? NULL_DOUBLE : 10 + (rng() % 1000) / 100.0;
            fill.tradeQty = static_cast<long long>(rng() % 5000);
            fill.orderStatus = static_cast<OrderStatus>(statuses[rng() % 6]);
            fill.yield = chance(30) ? NULL_DOUBLE : (rng() % 500) / 100.0;
            fill.quoteParty = chance(50) ? "" : "party";
            fill.message = chance(50) ? "" : "refused for a reason";
            if (chance(50)) {
                fill.openVolumeWithBetterPrice = static_cast<long long>(rng() % 900);
                fill.openVolumeAtOrderPrice = static_cast<long long>(rng() % 900);
                fill.depthWithBetterPrice = static_cast<int>(rng() % 10);
            }
            fill.seqNum = static_cast<long long>(rng() % 50);
            GeneralOrderInfo order = this->order(7 + k, kind == BOND && chance(50) ? 3 : toCode(fill.direction), 5000, 0);
            order.label = chance(50) ? "lb" : "";
            order.algoType = chance(30) ? AlgoType::STOP_LIMIT : AlgoType::NONE;
            order.motherAlgoType = chance(20) ? AlgoType::BILATERAL : AlgoType::NONE;
            order.motherOrderId = chance(20) ? 3 : NULL_LONG;
            order.timeInForce = static_cast<int>(rng() % 3);
            long long seq1 = 0, tradeSeq1 = 0, seq2 = 0, tradeSeq2 = 0;
            GeneralOrderInfo copy = order;
            waiting->updateTradeData(fill, order, seq1, tradeSeq1);
            cells->updateTradeData(fill, copy, seq2, tradeSeq2);
            EXPECT_EQ(seq1, seq2);
            EXPECT_EQ(tradeSeq1, tradeSeq2);
        }
        EXPECT_EQ(waiting->ledger().detailRows().rows(), 8u) << "every row took the typed stores";
        waiting->setIsRunning(false);
        ASSERT_EQ(waiting->ledger().tradeDetails()->rows(), 8);
        ASSERT_EQ(cells->ledger().tradeDetails()->rows(), 8);
        for (INDEX r = 0; r < 8; ++r) EXPECT_EQ(row(*waiting, r), row(*cells, r)) << r;
    }
}

TEST_F(TradeDetails, RealTimeTableGetsTheSameRows) {
    for (bool multiAsset : {false, true}) {
        SCOPED_TRACE(multiAsset);
        auto e = detailed(FUTURES_ACCOUNT, Options{}, 0, multiAsset);
        std::vector<std::string> names;
        std::vector<DATA_TYPE> types;
        for (INDEX c = 0; c < e->ledger().tradeDetails()->columns(); ++c) {
            names.push_back(e->ledger().tradeDetails()->getColumnName(c));
            types.push_back(e->ledger().tradeDetails()->getColumnType(c));
        }
        if (multiAsset) {
            names.insert(names.begin() + 1, "account");
            types.insert(types.begin() + 1, DT_STRING);
        }
        TableSP realTime = Util::createTable(names, types, 0, 4);
        e->ledger().realTimeTables().tradeDetails = realTime;
        GeneralOrderInfo o = order(1, 1, 100, 0);
        long long seq = 0, tradeSeq = 0;
        e->fillPriceTradeOrRejectTradeDetail(o, false, seq, tradeSeq, 10, "", BondBilateralOrder{});
        e->updateTradeData(fill(501, 0, 50), o, seq, tradeSeq);
        e->orders().openOrders()[1] = o;
        e->orders().endDay();
        ASSERT_EQ(realTime->rows(), 3);
        EXPECT_EQ(e->ledger().tradeDetails()->rows(), 3);
        if (multiAsset) { EXPECT_EQ(realTime->getColumn(1)->getString(2), "futures"); }
        EXPECT_EQ(realTime->getColumn(multiAsset ? 10 : 9)->getInt(2), -3);
    }
}

TEST_F(TradeDetails, OrdersFilledAtOnceReachTheStrategyAfterTheirRow) {
    for (Strategy kind : {STOCK, BOND}) {
        SCOPED_TRACE(kind);
        FeeEngine e(heap, configOf(kind));
        e.setTradeDetailTable();
        e.ledger().onOrderData().initOnOrderFunc(Util::createSystemFunction("seeOrder", seeOrder, 2, 2, true), false);
        e.ledger().onTradeData().initOnTradeFunc(Util::createSystemFunction("seeTrade", seeTrade, 2, 2, true), false);
        g_seen.clear();
        g_watched = &e;
        GeneralOrderInfo o = order(1, 3, 300, 0);
        const std::string notBuilt = krvtest::errorOf([&] { e.triggerTradeOrderCallBack(heap, o, 10.5, 0); });
        if (notBuilt == "not built") GTEST_SKIP() << "order callbacks not available";
        if (kind == BOND) {
            // A two-sided bond quote cannot be filled at once.
            EXPECT_EQ(notBuilt, "[PLUGIN::BACKTEST] Invalid bond order direction to update position.");
            EXPECT_EQ(e.ledger().tradeDetails()->rows(), 0);
            EXPECT_TRUE(g_seen.empty());
            continue;
        }
        EXPECT_EQ(notBuilt, "<no error>");
        EXPECT_EQ(g_seen, (std::vector<std::string>{"order status=1 tradeQty=300 tradeValue=3150 rows=1",
                                                    "trade price=10.5 orderPrice=10.5 qty=300 fee=1.5 rows=1"}));
        EXPECT_EQ(toCode(o.status), 1);
        EXPECT_EQ(o.tradeQty, 300);
    }
}

}  // namespace
}  // namespace bttest
