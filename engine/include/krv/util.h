// Creation helpers and stateless utilities of the engine.
//
// Factories refuse an unsupported type by returning an empty pointer; real
// errors (sizes, memory) throw RuntimeException.
#pragma once

#include <string>
#include <vector>

#include "krv/constant.h"

namespace krv {

class Util {
public:
    enum ByteOrder { LITTLE_ENDIAN_ORDER = 0, BIG_ENDIAN_ORDER = 1 };

    // Cursor/window block size used by row readers; settable (tests use 1024).
    static int BUF_SIZE;

    // ---- type table ------------------------------------------------------------
    static DATA_CATEGORY getCategory(DATA_TYPE type);          // arrays -> ARRAY
    static DATA_TYPE getRawType(DATA_TYPE type);               // storage code
    static std::string getDataTypeString(DATA_TYPE type);      // "INT", "DOUBLE[]", ...
    static DATA_TYPE getDataType(const std::string& name);     // upper-case name incl. "X[]"; unknown -> DT_VOID
    static std::string getDataFormString(DATA_FORM form);      // "SCALAR", "VECTOR", ...
    static std::string getCategoryName(DATA_CATEGORY category);
    // The INT encoding of a type with a scale: decimal bases (arrays included)
    // set bit 31, scale in bits 16..30, code in bits 0..15; others the plain code.
    static int encodeType(DATA_TYPE type, int scale);
    static void decodeType(int encoded, DATA_TYPE& type, int& scale);

    // ---- scalars -----------------------------------------------------------------
    // A default (zero / empty) scalar of any scalar type; DECIMAL* at scale `extraParam`.
    static ConstantSP createConstant(DATA_TYPE type, int extraParam = 0);
    // A typed null scalar; empty when the type has no scalar form.
    static ConstantSP createNullConstant(DATA_TYPE type, int extraParam = 0);

    // ---- vectors -----------------------------------------------------------------
    // `size` default elements (zeros; null for types without a zero; empty rows
    // for an array type), room for max(size, capacity). When `data` is given,
    // the first `size` elements are copied from it. Empty for types without a
    // vector form.
    static VectorSP createVector(DATA_TYPE type, INDEX size, INDEX capacity = 0, bool fast = true,
                                 int extraParam = 0, void* data = nullptr, void** dataSegment = nullptr,
                                 int segmentSizeInBit = 0, bool containNull = false);
    // Column-major cols x rows matrix of zeros.
    static VectorSP createMatrix(DATA_TYPE type, int cols, int rows, int colCapacity, int extraParam = 0,
                                 void* data = nullptr, void** dataSegment = nullptr,
                                 int segmentSizeInBit = 0, bool containNull = false);
    // An array vector of type >= 64; starts with 0 rows whatever the sizes given.
    static VectorSP createArrayVector(DATA_TYPE type, INDEX size, INDEX capacity, INDEX valueSize,
                                      INDEX valueCapacity, bool fast = true, int extraParam = 0);
    // INT vector start, start+1, ..., start+length-1.
    static VectorSP createIndexVector(INDEX start, INDEX length);
    // A pair (form PAIR) of two scalars of one type.
    static VectorSP createPair(const ConstantSP& first, const ConstantSP& second);

    // ---- containers ------------------------------------------------------------------
    // Members of a decimal type keep `extraParam` as their scale.
    static SetSP createSet(DATA_TYPE keyType, const SymbolBaseSP& symbolBase, INDEX capacity, int extraParam = 0);
    static DictionarySP createDictionary(DATA_TYPE keyType, const SymbolBaseSP& keyBase, DATA_TYPE valueType,
                                         const SymbolBaseSP& valueBase, bool ordered = true, int keyScale = 0,
                                         int valueScale = 0);
    // A basic table over the given columns (shared, not copied); empty when
    // the columns are not vectors of one length or the names are not unique.
    static TableSP createTable(const std::vector<std::string>& names, const std::vector<ConstantSP>& columns);
    // A basic table with `size` default rows and room for `capacity`.
    static TableSP createTable(const std::vector<std::string>& names, const std::vector<DATA_TYPE>& types,
                               INDEX size, INDEX capacity, const std::vector<int>& extraParams = {});

    // ---- calendar and clocks -----------------------------------------------------------
    // Days from 1970-01-01 (proleptic Gregorian); INT_MIN for an invalid date.
    static int countDays(int year, int month, int day);
    static bool isLeapYear(int year);
    // Splits days since the epoch into year, month (1..12), day (1..31).
    static void parseDate(int days, int& year, int& month, int& day);
    static long long getEpochTime();          // UTC milliseconds
    static long long getNanoEpochTime();      // UTC nanoseconds
    static long long toLocalTimestamp(long long epochMillis);
    static long long toLocalNanoTimestamp(long long epochNanos);

    // ---- text -------------------------------------------------------------------------
    // Empty text gives no parts; inner empty parts are kept.
    static std::vector<std::string> split(const std::string& text, char delimiter);
    static std::string upper(const std::string& text);
    static std::string lower(const std::string& text);
    static bool endWith(const std::string& text, const std::string& suffix);
    static bool startWith(const std::string& text, const std::string& prefix);
    static std::string trim(const std::string& text);
    // A valid variable name: a letter or '_' then letters, digits or '_'.
    static bool isVariableCandidate(const std::string& name);
    // Hex text of `len` bytes (2*len characters, no terminator written).
    static void toHex(const unsigned char* data, int len, ByteOrder order, char* out);
    // Reads 2*len hex characters; false on a bad character.
    static bool fromHex(const char* text, int len, ByteOrder order, unsigned char* out);

    // ---- functions (krv/function_def.h) ------------------------------------------------
    // A function over a native entry point, callable with minParamNum to
    // maxParamNum arguments; usable during static initialisation.
    static FunctionDefSP createSystemFunction(const std::string& name,
                                              ConstantSP (*entry)(Heap*, std::vector<ConstantSP>&),
                                              int minParamNum, int maxParamNum, bool hasReturnValue);
    // A procedure over a native entry point; calling it gives the nothing value.
    static FunctionDefSP createSystemProcedure(const std::string& name,
                                               void (*entry)(Heap*, std::vector<ConstantSP>&),
                                               int minParamNum, int maxParamNum);
    // `func` with `args` bound. Entries that are the nothing value
    // (Expression::void_) are open: a call fills them in order with its
    // arguments, and further arguments follow the last entry.
    static FunctionDefSP createPartialFunction(const FunctionDefSP& func, const std::vector<ConstantSP>& args);
    // A RESOURCE scalar: getLong = id, getString = name. When the last holder
    // releases it, `onClose` (if any) is called on no heap with a plain
    // RESOURCE of the same id and name; its errors are dropped.
    static ConstantSP createResource(long long id, const std::string& name, const FunctionDefSP& onClose,
                                     Heap* heap);
    // The function `name` means on the heap's session (see
    // Session::getFunctionDefByName), or empty; a null heap or a heap without
    // session finds the engine's built-ins only.
    static FunctionDefSP getFuncDefFromHeap(Heap* heap, const std::string& name);

    // ---- serialisation (format in krv/marshal.h) ----------------------------------------
    // A value as bytes; throws RuntimeException for a value that has no bytes
    // (functions, handles, code, resources, or a container holding them).
    static std::string marshall(const ConstantSP& value);
    // The value of exactly those bytes (owning its memory); throws
    // RuntimeException for bytes that are cut short, damaged or followed by more.
    static ConstantSP unmarshall(const char* data, size_t len);
    static ConstantSP unmarshall(const std::string& bytes) { return unmarshall(bytes.data(), bytes.size()); }

    // ---- runtime directories (set by KalveroLib::initializeRuntime) --------------------
    static std::string HOME_DIR;
    static std::string WORKING_DIR;
    static std::string EXEC_DIR;
};

}  // namespace krv
