// Positions and trading statistics of the derivative accounts: the two
// position maps (entries made on first request, never removed), the position
// rows and the day's trading statistics.
#pragma once

#include "Derivatives/DerivativeAccount.h"
#include "krv/util.h"
#include "util/Schema.h"
#include "util/TableHelpers.h"

namespace krv {
namespace BacktestPlugin {

namespace derivative_detail {

// Turns the long and short sides of a symbol into position and statistics rows, for one symbol or
// for the whole account. updatePosSymbols joins the keys of both maps into symbolSides, which
// caches pointers to the sides; longSideAt and shortSideAt fill in a missing side when it is first
// needed. The list has to be refreshed before a pass over it by index. Queries check that a symbol
// is held before preparing its row, because preparing one requests both sides.
inline double averageOpenPrice(const AbstractFutureAndOptionPosition& p) {
    // Without open quantity there is no average, and the division below would have a zero divisor.
    if (p.totalOpenQty() == 0) return 0;
    // A total open value of 600000 over 2 contracts with multiplier 300 and trade unit 1 gives
    // 1000. The cast makes the whole product floating point, so a large quantity cannot overflow
    // an integer.
    return p.totalOpenValue() / (static_cast<double>(p.totalOpenQty()) * p.terms().multiplier * p.terms().tradeUnit);
}

}  // namespace derivative_detail

template <class Position, class Money>
void DerivativeAccount<Position, Money>::updatePosSymbols() {
    const PositionMap& longs = account_.longs();
    const PositionMap& shorts = account_.shorts();
    // Entries are not removed from the maps, so equal sizes mean equal keys and the rebuild can be
    // skipped.
    if (longs.size() == sidesBuiltLong && shorts.size() == sidesBuiltShort && !sidesRehashed) return;
    const size_t buckets = positionSymbols().bucket_count();
    positionSymbols().clear();
    for (const auto& entry : longs) positionSymbols().insert(entry.first);
    for (const auto& entry : shorts) positionSymbols().insert(entry.first);
    // Growing the set's buckets can change the order in which it is walked. If that happened
    // during the inserts, the next call rebuilds even though the sizes match.
    sidesRehashed = positionSymbols().bucket_count() != buckets;
    sidesBuiltLong = longs.size();
    sidesBuiltShort = shorts.size();
    // The entries point at strings inside positionSymbols, which the clear above destroyed, so
    // this list must be rebuilt together with the set. A side the account does not have yet may be
    // stored as a null pointer.
    symbolSides.clear();
    symbolSides.reserve(positionSymbols().size());
    for (const std::string& symbol : positionSymbols())
        symbolSides.push_back({&symbol, account_.findSide(symbol, true), account_.findSide(symbol, false)});
}

template <class Position, class Money>
Position& DerivativeAccount<Position, Money>::longSideAt(size_t k) {
    SymbolSides& sides = symbolSides[k];
    // Requesting the side creates it, which makes the long map larger than sidesBuiltLong. The
    // next updatePosSymbols therefore rebuilds the list; until then the cached pointer serves.
    if (sides.longSide == nullptr) sides.longSide = getLongPosition(*sides.symbol).get();
    return *sides.longSide;
}

template <class Position, class Money>
Position& DerivativeAccount<Position, Money>::shortSideAt(size_t k) {
    SymbolSides& sides = symbolSides[k];
    // As for the long side: the new entry shows up as a size difference against sidesBuiltShort.
    if (sides.shortSide == nullptr) sides.shortSide = getShortPosition(*sides.symbol).get();
    return *sides.shortSide;
}

// Both lookups create a missing side, so asking for an unknown symbol would add it to the account.
// The single-symbol queries test account_.holds before coming here.
template <class Position, class Money>
PosResData DerivativeAccount<Position, Money>::preparePosData(const std::string& symbol) {
    PositionSP l = getLongPosition(symbol);
    PositionSP s = getShortPosition(symbol);
    return preparePosData(symbol, *l, *s);
}

template <class Position, class Money>
PosResData DerivativeAccount<Position, Money>::preparePosData(const std::string& symbol, const Position& l,
                                                              const Position& s) const {
    return PosResData(config().createdByBacktester, symbol, l.lastDayQty(), s.lastDayQty(), l.positionQty(),
                      derivative_detail::averageOpenPrice(l), s.positionQty(), derivative_detail::averageOpenPrice(s),
                      l.todayOpenQty(), l.todayOpenValue(), s.todayOpenQty(), s.todayOpenValue());
}

template <class Position, class Money>
IntradayPosStatData DerivativeAccount<Position, Money>::prepareIntradayPosStat(const std::string& symbol) {
    PositionSP l = getLongPosition(symbol);
    PositionSP s = getShortPosition(symbol);
    return prepareIntradayPosStat(symbol, *l, *s);
}

template <class Position, class Money>
IntradayPosStatData DerivativeAccount<Position, Money>::prepareIntradayPosStat(const std::string& symbol,
                                                                               const Position& l,
                                                                               const Position& s) const {
    IntradayPosStatData row;
    row.symbol = symbol;
    row.tradeDate = clock().tradeDate();
    row.buyOpenVolume = l.todayOpenQty();
    row.buyOpenValue = l.todayOpenValue();
    row.sellOpenVolume = s.todayOpenQty();
    row.sellOpenValue = s.todayOpenValue();
    // Closing a long is a sale and closing a short is a purchase, so the close figures cross over.
    // Buying 5 to open and selling 2 of them gives buyOpenVolume 5 and sellCloseVolume 2, both
    // from the long side.
    row.sellCloseVolume = l.todayCloseQty();
    row.sellCloseValue = l.todayCloseValue();
    row.buyCloseVolume = s.todayCloseQty();
    row.buyCloseValue = s.todayCloseValue();
    return row;
}

template <class Position, class Money>
ConstantSP DerivativeAccount<Position, Money>::getPosition(Heap*, const std::string& symbol) {
    // The request for the whole account is answered in the same form in both callback modes, and
    // it must be caught here because getPositionByJIT throws on an empty symbol.
    if (symbol.empty()) {
        updatePosSymbols();
        std::vector<ConstantSP> cols = ledger().positionResult().createMultiRes(static_cast<int>(positionSymbols().size()), false);
        ledger().positionResult().beginRows();
        // Preparing a row may add a side to the account's maps. The loop walks the separate set of
        // names, which already holds this symbol, so the iteration is not disturbed.
        for (const std::string& each : positionSymbols()) ledger().positionResult().stageRow(preparePosData(each), false);
        ledger().positionResult().flushRows(cols, false, -1);
        return ledger().positionResult().getMultiRes(cols);
    }
    return callbackMode().answerQuery(
        [&] {
            if (!account_.holds(symbol)) return ledger().positionResult().getEmptyRes(config().createdByBacktester);
            return ledger().positionResult().getSingleRes(preparePosData(symbol), false);
        },
        [&] { return getPositionByJIT(symbol); });
}

template <class Position, class Money>
ConstantSP DerivativeAccount<Position, Money>::getTodayTradingStatistics(const std::string& symbol) {
    if (!symbol.empty()) {
        // An unknown symbol gets the ledger's empty dictionary, and no position is created for it.
        if (!account_.holds(symbol)) return ledger().intradayPosStat().emptyDict;
        return ledger().intradayPosStat().getSingleRes(prepareIntradayPosStat(symbol));
    }
    updatePosSymbols();
    std::vector<ConstantSP> cols = ledger().intradayPosStat().createMultiRes(static_cast<int>(positionSymbols().size()));
    for (const std::string& each : positionSymbols()) ledger().intradayPosStat().appendToMultiRes(cols, prepareIntradayPosStat(each));
    return ledger().intradayPosStat().getMultiRes(cols);
}

template <class Position, class Money>
void DerivativeAccount<Position, Money>::computeDailyTradingStatistics() {
    // Rows in the order of the day's positionSymbols, as the position rows.
    std::vector<ConstantSP>& cols = dayStatisticsCols;
    if (!reusableColumns(cols, ledger().intradayPosStat().colTypes.size()))
        cols = ledger().intradayPosStat().createMultiRes(static_cast<int>(symbolSides.size()));
    // Walks the list as computeDailyPosition left it. A refresh here could reorder the symbols,
    // since that pass may have created sides, and the rows would no longer line up with the
    // position rows.
    for (size_t k = 0; k < symbolSides.size(); ++k) {
        Position& l = longSideAt(k);
        Position& s = shortSideAt(k);
        ledger().intradayPosStat().appendToMultiRes(cols, prepareIntradayPosStat(*symbolSides[k].symbol, l, s));
    }
    appendTableCols(ledger().intradayPosStat().dailyStatisticsTable, cols);
}

template <class Position, class Money>
void DerivativeAccount<Position, Money>::updateAllDates(int) {
    account_.rollDay();
}

template <class Position, class Money>
void DerivativeAccount<Position, Money>::updateAllDatesSecurityReferenceData(int) {
    // Positions read their terms when made; unchanged reference data would
    // give every position the terms it already has.
    if (referenceVersionApplied == securityReference().version()) return;
    // Recorded so that further calls with the same version return at once.
    referenceVersionApplied = securityReference().version();
    holdingsChanged();
    account_.refreshTerms();
}

template <class Position, class Money>
void DerivativeAccount<Position, Money>::setSymbolAssetMap(std::unordered_map<std::string, Strategy>& symbolAssets) {
    const Strategy kind = kindRow().kind;
    ConstantSP all = securityReference().terms()->keys();
    // Assignment through operator[] replaces an entry already present for the symbol, so with
    // several accounts filling one map the last one to run wins.
    for (INDEX i = 0; i < all->size(); ++i) symbolAssets[all->getString(i)] = kind;
}

}  // namespace BacktestPlugin
}  // namespace krv
