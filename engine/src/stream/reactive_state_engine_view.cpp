// The reactive state engine's key ids (KeyIndex) and the view of a batch's
// input columns its metrics read (InputView); the engine itself is in
// reactive_state_engine.cpp.
#include "krv/stream/reactive_state_engine.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "krv/exceptions.h"
#include "krv/expression.h"
#include "krv/session.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/decimal_folds.h"
#include "lib/script_lib_higher_order.h"
#include "lib/touched_keys.h"
#include "script/script_eval.h"
#include "stream/engine_support.h"
#include "stream/reactive_state_internal.h"
#include "value/finite_values.h"

namespace krv {
namespace reactive {

// ---- key ids -----------------------------------------------------------------------------

namespace {

// Keys of a batch handed to a key store at a time: the batch's scratch stays small.
constexpr INDEX KEY_BLOCK = 1024;

}  // namespace

// Turns n keys into ids in two passes over out: insertAll first fills it with the store's slot
// numbers, then each slot is replaced by slotIds[slot]. A slot and an id can differ because a
// part's integer and text stores draw on one count, so no two keys of a part share an id across
// the stores.
void KeyIndex::batchIds(detail::KeyStore& store, std::vector<int>& slotIds, int& count,
                        const detail::KeyStore::Batch& batch, INDEX n, int* out) {
    const INDEX before = store.slotCount();
    store.insertAll(batch, 0, n, out);
    // The store adds new keys in row order: its new slots take the next ids.
    slotIds.resize(static_cast<size_t>(store.slotCount()));
    // With 2 slots before, 4 after and count at 5, slots 2 and 3 get ids 5 and 6, and count ends
    // at 7. When the batch held no new key the loop does not run.
    for (INDEX s = before; s < store.slotCount(); ++s) slotIds[static_cast<size_t>(s)] = count++;
    for (INDEX i = 0; i < n; ++i) out[i] = slotIds[static_cast<size_t>(out[i])];
}

// Gives each row of one key column its id within the part, by one of three routes: symbol codes,
// integer values or texts. Symbols and plain strings share part.texts, so the same text keeps its
// id when a column arrives as a symbol vector in one batch and as strings in the next.
void KeyIndex::partIds(Part& part, const ConstantSP& column, INDEX n, int* out) {
    const Vector& vec = *static_cast<const Vector*>(column.get());
    const DATA_TYPE type = vec.getType();
    const DATA_CATEGORY cat = vec.getCategory();
    detail::KeyStore::Batch& batch = batch_;
    batch.nums.clear();
    batch.owned.clear();
    auto textIds = [&](INDEX count, int* ids) {
        batchIds(part.texts, part.textIds, part.count, batch, count, ids);
    };
    if (type == DT_SYMBOL && vec.getDataArray()) {
        // Positions in the symbols' base map to ids once per position.
        SymbolBaseSP base = vec.getSymbolBase();
        // Codes mean nothing outside their own base, so the shortcut from code to id is dropped
        // with a new base. The ids themselves survive in part.texts: a text seen under the old
        // base is found there again. Holding the base in part.base also keeps it alive, so its
        // address can't be reused by another one.
        if (base.get() != part.base.get()) {
            part.base = base;
            part.symbolIds.clear();
        }
        const int* codes = static_cast<const int*>(vec.getDataArray());
        // A named string rather than a literal: with a literal the conditional below would build a
        // temporary string, and the view would point into it after its end.
        static const std::string empty;
        // The rows of a block whose symbol has no id yet go to the store
        // together, as views of the base's texts (which live as long as it).
        int found[KEY_BLOCK];
        for (INDEX start = 0; start < n; start += KEY_BLOCK) {
            const INDEX len = std::min<INDEX>(KEY_BLOCK, n - start);
            pendingRows_.clear();
            batch.texts.clear();
            for (INDEX r = start; r < start + len; ++r) {
                const int code = codes[r];
                // A code is unknown when it is negative, beyond the end of symbolIds or marked -1.
                // One that occurs twice in a block before it has an id is pending twice; the store
                // gives both rows the same slot.
                if (code >= 0 && static_cast<size_t>(code) < part.symbolIds.size() && part.symbolIds[code] >= 0) {
                    out[r] = part.symbolIds[code];
                    continue;
                }
                pendingRows_.push_back(r);
                batch.texts.emplace_back(code >= 0 && base ? base->getSymbol(code) : empty);
            }
            if (pendingRows_.empty()) continue;
            const INDEX pending = static_cast<INDEX>(pendingRows_.size());
            textIds(pending, found);
            for (INDEX k = 0; k < pending; ++k) {
                const INDEX r = pendingRows_[k];
                out[r] = found[k];
                const int code = codes[r];
                // Negative codes went in as the empty text and have no place in symbolIds, so they
                // pass through the store in each block where they occur.
                if (code < 0) continue;
                // The gap up to the new code is filled with -1, unknown: with size 3 and code 6,
                // positions 3 to 5 become -1 and position 6 gets its id on the next line.
                if (static_cast<size_t>(code) >= part.symbolIds.size()) part.symbolIds.resize(code + 1, -1);
                part.symbolIds[code] = found[k];
            }
        }
        return;
    }
    if (cat == INTEGRAL || cat == TEMPORAL || cat == LOGICAL) {
        long long buf[KEY_BLOCK];
        batch.texts.clear();
        for (INDEX start = 0; start < n; start += KEY_BLOCK) {
            const int len = static_cast<int>(std::min<INDEX>(KEY_BLOCK, n - start));
            // The values are read through the returned pointer, not through buf, which
            // getLongConst need not have filled.
            const long long* v = vec.getLongConst(start, len, buf);
            batch.nums.assign(v, v + len);
            batchIds(part.integers, part.integerIds, part.count, batch, len, out + start);
        }
        return;
    }
    for (INDEX start = 0; start < n; start += KEY_BLOCK) {
        const int len = static_cast<int>(std::min<INDEX>(KEY_BLOCK, n - start));
        batch.texts.resize(static_cast<size_t>(len));
        if (!vec.getStringView(start, len, batch.texts.data())) {
            // Other kinds of keys by their text, null as the empty text.
            batch.owned.clear();
            for (INDEX r = start; r < start + len; ++r)
                batch.owned.push_back(vec.isNull(r) ? std::string() : vec.getString(r));
            // The views are taken only once the block's strings are all in place, as a growing
            // vector moves its strings and would leave earlier views dangling. For the same reason
            // owned must stay untouched until textIds has run.
            batch.texts.assign(batch.owned.begin(), batch.owned.end());
        }
        textIds(len, out + start);
    }
}

// Fills ids with one id per row, the same for equal keys across batches. Each part numbers its own
// column first; with several columns those numbers, not the values, form the key that pairs_ or
// tuples_ looks up. keys must hold a column of n rows for each part.
void KeyIndex::assign(const std::vector<ConstantSP>& keys, INDEX n, std::vector<int>& ids) {
    ids.resize(static_cast<size_t>(n));
    if (parts_.size() == 1) {
        partIds(parts_[0], keys[0], n, ids.data());
        count_ = parts_[0].count;
        return;
    }
    // Several columns: the tuple of the columns' ids, whose slot is its id.
    const size_t width = parts_.size();
    scratch_.resize(static_cast<size_t>(n) * width);
    // scratch_ is laid out column after column: row r of column c is at c * n + r.
    for (size_t c = 0; c < width; ++c) partIds(parts_[c], keys[c], n, scratch_.data() + c * n);
    detail::KeyStore::Batch& batch = batch_;
    batch.nums.clear();
    batch.texts.clear();
    batch.owned.clear();
    for (INDEX start = 0; start < n; start += KEY_BLOCK) {
        const INDEX len = std::min<INDEX>(KEY_BLOCK, n - start);
        if (width == 2) {
            batch.nums.resize(static_cast<size_t>(len));
            for (INDEX r = 0; r < len; ++r) {
                // Two ids fit one integer key, which spares building bytes: ids 3 and 7 become 3 *
                // 2^32 + 7 = 12884901895. Going through uint32_t keeps a sign from spreading into
                // the upper half.
                const auto hi = static_cast<uint32_t>(scratch_[start + r]);
                const auto lo = static_cast<uint32_t>(scratch_[n + start + r]);
                batch.nums[r] = static_cast<long long>((static_cast<uint64_t>(hi) << 32) | lo);
            }
            pairs_.insertAll(batch, 0, len, ids.data() + start);
        } else {
            const size_t bytes = width * sizeof(int);
            // Sized before any view is taken, since a later resize could move the bytes the views
            // point to. A row of three columns takes three ints side by side, and their raw bytes
            // are its key.
            tupleBytes_.resize(static_cast<size_t>(len) * bytes);
            batch.texts.resize(static_cast<size_t>(len));
            for (INDEX r = 0; r < len; ++r) {
                char* at = &tupleBytes_[static_cast<size_t>(r) * bytes];
                for (size_t c = 0; c < width; ++c)
                    std::memcpy(at + c * sizeof(int), &scratch_[c * n + start + r], sizeof(int));
                batch.texts[r] = std::string_view(at, bytes);
            }
            tuples_.insertAll(batch, 0, len, ids.data() + start);
        }
    }
    // Slots serve as ids directly here, so the store's slot count is the number of ids given so
    // far.
    count_ = width == 2 ? pairs_.slotCount() : tuples_.slotCount();
}

// Notes how far the stores and id lists have grown, for takeBack to return to. The symbol base is
// kept too, because its change can't be told from sizes.
void KeyIndex::mark(Mark& m) const {
    m.parts.resize(parts_.size());
    for (size_t c = 0; c < parts_.size(); ++c) {
        const Part& p = parts_[c];
        Mark::PartMark& pm = m.parts[c];
        pm.integers = p.integers.mark();
        pm.texts = p.texts.mark();
        pm.integerIds = lib::markOf(p.integerIds);
        pm.textIds = lib::markOf(p.textIds);
        pm.symbolIds = lib::markOf(p.symbolIds);
        pm.count = p.count;
        pm.base = p.base;
    }
    m.pairs = pairs_.mark();
    m.tuples = tuples_.mark();
    m.count = count_;
}

// Forgets the keys added since the mark, so that their ids are given out anew. The mark must come
// from this index, as its parts are matched by position.
void KeyIndex::takeBack(const Mark& m) {
    // Equal counts mean no key was added, and symbolIds filled in since still name valid ids. The
    // parts are compared as well because assign raises their counts before it sets count_: one cut
    // short by an exception can leave new part ids under an unchanged count_.
    if (m.count == count_ && m.parts.size() == parts_.size()) {
        bool same = true;
        for (size_t c = 0; c < parts_.size() && same; ++c) same = parts_[c].count == m.parts[c].count;
        if (same) return;
    }
    for (size_t c = 0; c < parts_.size(); ++c) {
        Part& p = parts_[c];
        const Mark::PartMark& pm = m.parts[c];
        // Each store and its id list go back together, as the list is indexed by the store's
        // slots.
        p.integers.takeBack(pm.integers);
        p.texts.takeBack(pm.texts);
        lib::cutTo(p.integerIds, pm.integerIds);
        lib::cutTo(p.textIds, pm.textIds);
        // Symbol positions name ids of their base: those of the forgotten
        // keys (and all of another base, seen since) are unknown again.
        if (p.base.get() != pm.base.get()) {
            p.base = pm.base;
            p.symbolIds.assign(p.symbolIds.size(), -1);
        }
        lib::cutTo(p.symbolIds, pm.symbolIds);
        // A change of base clears symbolIds, so it can be shorter now than at the mark; the
        // missing positions come back as unknown.
        if (p.symbolIds.size() < pm.symbolIds.size) p.symbolIds.resize(pm.symbolIds.size, -1);
        // Cutting the length is not enough, since a position below the marked size may have
        // received its id later. With a marked count of 4, {0, 4, 3} becomes {0, -1, 3}.
        for (int& id : p.symbolIds) {
            if (id >= pm.count) id = -1;
        }
        p.count = pm.count;
    }
    pairs_.takeBack(m.pairs);
    tuples_.takeBack(m.tuples);
    count_ = m.count;
}

// Counts capacities, not sizes, because cleared or shortened vectors keep their memory.
size_t KeyIndex::memoryBytes() const {
    size_t bytes = scratch_.capacity() * sizeof(int) + pairs_.memoryBytes() + tuples_.memoryBytes();
    for (const Part& p : parts_) {
        bytes += p.symbolIds.capacity() * sizeof(int) + p.integers.memoryBytes() + p.texts.memoryBytes() +
                 (p.integerIds.capacity() + p.textIds.capacity()) * sizeof(int);
    }
    return bytes;
}

// ---- the message under the dummy table's names ----------------------------------------

InputView::InputView(const std::vector<std::string>& names) : names_(names) {
    setReadOnly(true);
    // emplace leaves an existing entry alone, so a repeated name leads to its first column.
    for (size_t c = 0; c < names_.size(); ++c) index_.emplace(names_[c], static_cast<INDEX>(c));
}

// Points the view at a message until release or the next bind. For a table only the row count is
// read; its columns are checked one at a time as getColumn fetches them.
void InputView::bind(const std::string& engine, const ConstantSP& msg) {
    engine_ = engine;
    msg_ = msg;
    if (msg->isTable()) {
        rows_ = static_cast<const Table*>(msg.get())->rows();
        return;
    }
    // A tuple's columns are checked here, as they cost nothing to look at.
    const ConstantSP first = msg->size() > 0 ? msg->get(0) : ConstantSP();
    // An empty tuple has 0 rows and passes. A null first column also gives 0 here but is refused
    // in the loop.
    rows_ = first ? first->size() : 0;
    for (INDEX c = 0; c < msg->size(); ++c) {
        ConstantSP column = msg->get(c);
        if (!column || !column->isVector() || !dynamic_cast<Vector*>(column.get()) || column->size() != rows_) {
            // The message was stored before the check, so it is let go before the throw and the
            // view is left unbound.
            release();
            throw RuntimeException("The message for the reactive state engine " + engine +
                                   " must hold columns of equal length.");
        }
    }
}

// Drops the view's reference to the message. The names and engine_ stay, so getColumn can still
// name the engine in its error.
void InputView::release() {
    msg_ = ConstantSP();
    rows_ = 0;
}

// Throws when no message is bound or the index is out of range, and checks that the column is a
// vector of rows_ rows on each call, which for a table is the first time anything looks.
ConstantSP InputView::getColumn(INDEX index) const {
    if (!msg_ || index < 0 || index >= columns()) {
        throw RuntimeException("The message for the reactive state engine " + engine_ + " must be a table.");
    }
    ConstantSP c = msg_->isTable() ? static_cast<const Table*>(msg_.get())->getColumn(index) : msg_->get(index);
    if (!c || !c->isVector() || !dynamic_cast<Vector*>(c.get()) || c->size() != rows_) {
        throw RuntimeException("The message for the reactive state engine " + engine_ +
                               " must hold columns of equal length.");
    }
    return c;
}

// Answers from the names given at construction, bound or not. A negative index turns into a huge
// size_t, so at() throws for it as well.
const std::string& InputView::getColumnName(INDEX index) const { return names_.at(static_cast<size_t>(index)); }

// Without a message this answers DT_VOID where getColumn would throw. A table is asked for the
// type directly, without fetching the column.
DATA_TYPE InputView::getColumnType(INDEX index) const {
    if (!msg_) return DT_VOID;
    if (msg_->isTable()) return static_cast<const Table*>(msg_.get())->getColumnType(index);
    return getColumn(index)->getType();
}

int InputView::getColumnExtraParam(INDEX index) const {
    if (!msg_) return 0;
    if (msg_->isTable()) return static_cast<const Table*>(msg_.get())->getColumnExtraParam(index);
    return getColumn(index)->getExtraParamForType();
}

// Gives -1 for an unknown name, without throwing.
INDEX InputView::getColumnIndex(const std::string& name) const {
    auto it = index_.find(name);
    return it == index_.end() ? -1 : it->second;
}

// Refuses through the return value and errMsg, unlike clear and sortBy, which have no result to
// report by and throw.
bool InputView::append(std::vector<ConstantSP>&, INDEX& insertedRows, std::string& errMsg) {
    insertedRows = 0;
    errMsg = "Can't append to the message of a reactive state engine.";
    return false;
}

void InputView::clear() { throw RuntimeException("Can't clear the message of a reactive state engine."); }

void InputView::sortBy(Heap*, const ConstantSP&, const ConstantSP&) {
    throw RuntimeException("Can't sort the message of a reactive state engine.");
}

// Builds a table of the message's columns under the view's names, whatever the message calls them.
// Each column passes getColumn's checks, so a missing message or uneven columns throw.
ConstantSP InputView::getValue() const {
    std::vector<ConstantSP> columns;
    for (INDEX c = 0; c < this->columns(); ++c) columns.push_back(getColumn(c));
    return Util::createTable(names_, columns);
}

// Goes through the table getValue builds, so the new instance has the view's names, and the same
// errors apply.
TableSP InputView::getInstance(INDEX capacity) const {
    TableSP table(static_cast<Table*>(getValue().get()));
    return table->getInstance(capacity);
}

}  // namespace reactive
}  // namespace krv
