// Quotation-side records of a backtest engine: the extra quotation columns,
// the interpreted-mode message stores and the JIT message pools.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "krv/dictionary.h"
#include "krv/jit/jit_instance.h"
#include "krv/jit/kalv_class.h"
#include "krv/table.h"
#include "krv/types.h"

namespace krv {
namespace BacktestPlugin {

// The extra (non-schema) quotation columns that a quotation source reads.
class ExtendQuotationBuf {
public:
    ExtendQuotationBuf() = default;
    ~ExtendQuotationBuf();
    ExtendQuotationBuf(const ExtendQuotationBuf&) = delete;
    ExtendQuotationBuf& operator=(const ExtendQuotationBuf&) = delete;

    int nextId = 0;
    int extendNum = 0;
    int underlyingId = -1;
    std::unordered_map<int, std::pair<DATA_TYPE, int>> typeSlots;
    std::unordered_map<int, std::string> idNames;
    std::vector<const int*> intPtrs;
    std::vector<const double*> doublePtrs;
    std::vector<KalvString* const*> stringPtrs;
    std::vector<int*> intBufs;
    std::vector<double*> doubleBufs;
    std::vector<KalvString**> stringBufs;
    std::vector<ConstantSP> arrayCols;
};

// The interpreted-mode message store of one message kind.
class MsgDict {
public:
    MsgDict();
    ~MsgDict();

    // symbol -> message dictionary of the current batch; the same object on
    // every call. With reset the message count goes back to 0.
    DictionarySP getWrapperDict(bool reset);

    int count = 0;
    std::vector<DictionarySP> msgDicts;
    std::vector<std::string> msgSymbols;
    std::vector<int> msgTags;
    bool frequencyFields = false;
    bool initialized = false;
    int capacity = 0;
    int colCount = 0;
    int extendColCount = 0;
    std::vector<std::string> colNames;
    std::vector<DATA_TYPE> colTypes;
    std::vector<std::vector<ConstantSP>> colValues;
    DictionarySP wrapperDict;
};

class SnapshotMsgDict : public MsgDict {};
class BarMsgDict : public MsgDict {};
class TickMsgDict : public MsgDict {};
class TransactionMsgDict : public MsgDict {};

struct TickMsgDicts {
    TickMsgDict snapshot;
    TickMsgDict entrust;
    TickMsgDict trade;
};

// The JIT message pool of one message kind.
class JITMsgInstances {
public:
    JITMsgInstances() = default;
    virtual ~JITMsgInstances();

    uint64_t count = 0;
    int extendColCount = 0;
    std::vector<std::string> colNames;
    std::vector<DATA_TYPE> colTypes;
    KalvClassSP msgClass;
    std::vector<Vortan::JITKalvInstanceSP> instances;
    std::vector<Vortan::JITKalvInstanceSP> tableInstances;
    std::vector<int> colIndexes;
};

class SnapshotJITMsgInstances : public JITMsgInstances {
public:
    ~SnapshotJITMsgInstances() override;
    bool frequencyFields = false;
};

class TickJITMsgInstances : public JITMsgInstances {
public:
    ~TickJITMsgInstances() override;
};

class BarJITMsgInstances : public JITMsgInstances {
public:
    ~BarJITMsgInstances() override;
};

class SnapshotJITMsgFromMESInstance : public JITMsgInstances {
public:
    ~SnapshotJITMsgFromMESInstance() override;
};

}  // namespace BacktestPlugin
}  // namespace krv
