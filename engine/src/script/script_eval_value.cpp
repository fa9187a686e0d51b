// Evaluator of the script language: vector literals, the three-valued
// logical operators, and the interpreter's own built-ins (parseExpr and the
// functions over the operators).
#include <algorithm>

#include "krv/exceptions.h"
#include "krv/scalar.h"
#include "krv/script.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/script_lib.h"
#include "runtime/builtin_table.h"
#include "script/script_eval.h"
#include "value/ownership.h"
#include "vector/any_vector.h"

namespace krv {
namespace script {
namespace {

// ---- vectors ---------------------------------------------------------------------------

bool isNumber(DATA_TYPE t) {
    // These types may mix in one vector literal by widening; any other type must match exactly, so
    // a BOOL beside an INT makes a tuple.
    return t == DT_CHAR || t == DT_SHORT || t == DT_INT || t == DT_LONG || t == DT_FLOAT || t == DT_DOUBLE;
}

// The order in which types widen: the higher rank wins. The default stands for DT_DOUBLE, because
// ElementTypes::add calls this only after isNumber has accepted both types.
int numberRank(DATA_TYPE t) {
    switch (t) {
        case DT_CHAR: return 1;
        case DT_SHORT: return 2;
        case DT_INT: return 3;
        case DT_LONG: return 4;
        case DT_FLOAT: return 5;
        default: return 6;
    }
}

// The element type of a vector literal of these elements.
DATA_TYPE commonType(const ConstantSP* items, size_t count, int& scale) {
    // The first element that does not fit ends the scan with DT_ANY. In that case scale is left as
    // the caller set it.
    ElementTypes types;
    for (size_t i = 0; i < count; ++i)
        if (!types.add(*items[i])) return DT_ANY;
    scale = types.scale();
    return types.type();
}

}  // namespace

// Folds one more element into the type found so far; false means that the elements have no common
// type. INT followed by DOUBLE raises the type from rank 3 to rank 6, while DOUBLE followed by INT
// leaves it.
bool ElementTypes::add(const Constant& item) {
    if (!item.isScalar()) return false;
    const DATA_TYPE t = item.getType();
    // An untyped null fits beside any type and decides none; vectorOfElements stores it with
    // setNull.
    if (t == DT_VOID) return true;
    // Noted apart from type_, which forgets it: once a FLOAT outranks an INT, type_ alone no
    // longer shows that an INT was there, and type() needs to know.
    integral_ = integral_ || t == DT_INT || t == DT_LONG;
    if (type_ == DT_VOID) {
        type_ = t;
        scale_ = item.getExtraParamForType();
    } else if (t != type_) {
        if (!isNumber(t) || !isNumber(type_)) return false;
        if (numberRank(t) > numberRank(type_)) type_ = t;
    } else if (item.getExtraParamForType() != scale_) {
        // Elements of one type but with different extra parameters, say 2 and 4, cannot share a
        // vector, which has a single one.
        return false;
    }
    return true;
}

// INT or LONG beside FLOAT gives DOUBLE, as a float has 24 significant bits and would turn
// 16777217 into 16777216. CHAR and SHORT fit, so with FLOAT they stay FLOAT. Elements that are all
// untyped nulls leave type_ at DT_VOID, which becomes DT_ANY.
DATA_TYPE ElementTypes::type() const {
    if (type_ == DT_FLOAT && integral_) return DT_DOUBLE;
    return type_ == DT_VOID ? DT_ANY : type_;
}

// copy runs parallel to items and must be at least as long. The items may be moved from, so the
// caller should not read them afterwards.
ConstantSP vectorOfElements(std::vector<ConstantSP>& items, const std::vector<char>& copy, INDEX& failed) {
    return vectorOfElements(items.data(), copy.data(), items.size(), failed);
}

// Returns empty only when an element is empty, with its index in failed. Otherwise it tries a
// typed vector and falls back to a tuple, the one path on which the copy flags matter.
ConstantSP vectorOfElements(ConstantSP* items, const char* copy, size_t count, INDEX& failed) {
    INDEX size = static_cast<INDEX>(count);
    // All elements are checked before any is used: commonType dereferences each one, and on
    // failure the caller's items are still whole.
    for (INDEX i = 0; i < size; ++i) {
        if (!items[i]) {
            failed = i;
            return ConstantSP();
        }
    }
    int scale = 0;
    // A literal without elements has nothing to take a type from and becomes an empty tuple.
    DATA_TYPE type = count == 0 ? DT_ANY : commonType(items, count, scale);
    VectorSP vec;
    if (type != DT_ANY) vec = Util::createVector(type, size, 0, true, scale);
    if (vec) {
        bool ok = true;
        // Stops at the first value the typed vector refuses. The partly filled vector is dropped
        // and a tuple is built instead, which works because nothing has been moved out of items
        // yet.
        for (INDEX i = 0; i < size && ok; ++i) {
            if (items[i]->getType() == DT_VOID) {
                vec->setNull(i);
            } else {
                ok = vec->set(i, items[i]);
            }
        }
        if (ok) return vec;
    }
    // A tuple takes the elements over as they are (a copy of a literal of
    // the tree): no counted-reference changes for each element going in.
    std::vector<ConstantSP> elements;
    elements.reserve(count);
    for (size_t i = 0; i < count; ++i) elements.push_back(copy[i] ? ownedCopy(items[i]) : std::move(items[i]));
    return new vecimpl::AnyVector(std::move(elements));
}

ConstantSP Evaluator::vectorLiteral(const Node& n) {
    // A literal of constants, made whole by the parser: a copy of its own
    // for each evaluation, the tree's left as parsed.
    if (n.value) return ownedCopy(n.value);
    std::vector<ConstantSP> items;
    std::vector<char> copy;
    items.reserve(n.kids.size());
    copy.reserve(n.kids.size());
    for (const NodePtr& k : n.kids) {
        items.push_back(eval(*k));
        // The vector holds its own copy of a literal (the tree's stays as
        // parsed) and of a container another value may hold (a variable's,
        // an element, a column) or a value the engine reuses.
        const Constant* v = items.back().get();
        bool own = k->kind == NodeKind::Literal;
        // A container that the element's own node has just made has no other holder and goes in
        // without a copy. An empty value also passes with own false, and vectorOfElements reports
        // it.
        if (!own && v && !sharedByDesign(*v))
            own = reusedByEngine(*v) || (!v->isScalar() && !madeByNode(*k));
        copy.push_back(own);
    }
    INDEX failed = -1;
    ConstantSP vec = vectorOfElements(items, copy, failed);
    // failed is set whenever vec is empty, so the index is valid here, and the error points at the
    // element rather than at the whole literal.
    if (!vec) fail(*n.kids[static_cast<size_t>(failed)], "Cannot put this value into a vector");
    return vec;
}

// ---- logical operators ------------------------------------------------------------------

using lib::CHUNK;

// Three-valued: false wins for and, true wins for or; otherwise a null gives null.
ConstantSP logical(bool isAnd, const ConstantSP& a, const ConstantSP& b) {
    // Null is tested before truth because NULL_BOOL is itself nonzero and would otherwise count as
    // true. So null and false gives false, null and true gives null, null or true gives true.
    auto combine = [isAnd](char x, char y) -> char {
        bool xNull = x == NULL_BOOL, yNull = y == NULL_BOOL;
        bool xTrue = !xNull && x != 0, yTrue = !yNull && y != 0;
        if (isAnd) {
            if ((!xNull && !xTrue) || (!yNull && !yTrue)) return 0;
            return xNull || yNull ? NULL_BOOL : 1;
        }
        if (xTrue || yTrue) return 1;
        return xNull || yNull ? NULL_BOOL : 0;
    };
    if (a->isScalar() && b->isScalar()) {
        char x = a->isNull() ? NULL_BOOL : a->getBool();
        char y = b->isNull() ? NULL_BOOL : b->getBool();
        return new Bool(combine(x, y));
    }
    // Must come before the sizes are compared and before the casts to Vector below, which rely on
    // each operand that is no scalar being an array.
    if ((!a->isScalar() && !a->isArray()) || (!b->isScalar() && !b->isArray())) {
        throw RuntimeException(std::string(isAnd ? "and" : "or") + ": the operands must be scalars or vectors.");
    }
    // Only a scalar is stretched to the other operand's length: a scalar with 5 elements gives 5,
    // but a vector of 1 with a vector of 5 throws.
    INDEX size = a->isScalar() ? b->size() : a->size();
    if (!a->isScalar() && !b->isScalar() && a->size() != b->size()) {
        throw RuntimeException(std::string(isAnd ? "and" : "or") + ": the operands have different sizes (" +
                               std::to_string(a->size()) + " and " + std::to_string(b->size()) + ").");
    }
    VectorSP out = Util::createVector(DT_BOOL, size);
    char* dst = static_cast<char*>(out->getDataArray());
    char bufA[CHUNK], bufB[CHUNK];
    // A scalar operand is read once and reused for each row. The 0 given for a vector is never
    // read, since pa or pb is then used instead.
    char scalarA = a->isScalar() ? (a->isNull() ? NULL_BOOL : a->getBool()) : 0;
    char scalarB = b->isScalar() ? (b->isNull() ? NULL_BOOL : b->getBool()) : 0;
    bool anyNull = false;
    for (INDEX start = 0; start < size; start += CHUNK) {
        int len = static_cast<int>(std::min<INDEX>(CHUNK, size - start));
        // The cells are read through the returned pointer, not through bufA, as getBoolConst may
        // answer with the vector's own storage and leave the buffer untouched.
        const char* pa = a->isScalar() ? nullptr : static_cast<Vector*>(a.get())->getBoolConst(start, len, bufA);
        const char* pb = b->isScalar() ? nullptr : static_cast<Vector*>(b.get())->getBoolConst(start, len, bufB);
        for (int i = 0; i < len; ++i) {
            char r = combine(pa ? pa[i] : scalarA, pb ? pb[i] : scalarB);
            anyNull |= r == NULL_BOOL;
            dst[start + i] = r;
        }
    }
    // Worked out from the results, not from the operands: an operand with nulls may yield none, as
    // when each null meets false under and.
    out->setNullFlag(anyNull);
    return out;
}

ConstantSP logicalNot(const ConstantSP& value) {
    // A null scalar stays null; otherwise zero gives 1 and any other value gives 0.
    if (value->isScalar()) return new Bool(value->isNull() ? NULL_BOOL : static_cast<char>(value->getBool() == 0));
    if (!value->isArray()) throw RuntimeException("not: the operand must be a scalar or a vector.");
    INDEX size = value->size();
    VectorSP out = Util::createVector(DT_BOOL, size);
    char* dst = static_cast<char*>(out->getDataArray());
    char buf[CHUNK];
    const Vector* vec = static_cast<const Vector*>(value.get());
    bool anyNull = false;
    for (INDEX start = 0; start < size; start += CHUNK) {
        int len = static_cast<int>(std::min<INDEX>(CHUNK, size - start));
        const char* p = vec->getBoolConst(start, len, buf);
        for (int i = 0; i < len; ++i) {
            // Without the separate null test, NULL_BOOL == 0 would be false and each null would
            // come out as a plain false.
            char r = p[i] == NULL_BOOL ? NULL_BOOL : static_cast<char>(p[i] == 0);
            anyNull |= r == NULL_BOOL;
            dst[start + i] = r;
        }
    }
    out->setNullFlag(anyNull);
    return out;
}


// ---- built-ins of the interpreter ----------------------------------------------------------

namespace {

ConstantSP parseExprBody(Heap*, std::vector<ConstantSP>& args) {
    if (!args[0] || !args[0]->isScalar() || args[0]->getCategory() != LITERAL) {
        throw RuntimeException("parseExpr: the argument must be a string.");
    }
    return Script::parseExpression(args[0]->getString());
}

// These bodies index args without checking its length and rely on the argument counts given with
// their entries below.
ConstantSP andBody(Heap*, std::vector<ConstantSP>& args) { return logical(true, args[0], args[1]); }
ConstantSP orBody(Heap*, std::vector<ConstantSP>& args) { return logical(false, args[0], args[1]); }
ConstantSP notBody(Heap*, std::vector<ConstantSP>& args) { return logicalNot(args[0]); }

// The constant exists for its initialiser, which registers the entries during static
// initialisation. C++ leaves the order of that across source files open, so the entries hold only
// literals and function addresses.
const bool registeredScriptEvalValue = [] {
    const lib::BuiltinEntry entries[] = {
        {"parseExpr", &parseExprBody, 1, 1},
        {"and", &andBody, 2, 2},
        {"or", &orBody, 2, 2},
        {"not", &notBody, 1, 1},
        {"ratio", &OperatorImp::ratio, 2, 2},
        {"mod", &OperatorImp::mod, 2, 2},
        {"pow", &OperatorImp::power, 2, 2},
        {"eq", &OperatorImp::equal, 2, 2},
        {"ne", &OperatorImp::ne, 2, 2},
        {"lt", &OperatorImp::lt, 2, 2},
        {"le", &OperatorImp::le, 2, 2},
        {"gt", &OperatorImp::gt, 2, 2},
        {"ge", &OperatorImp::ge, 2, 2},
        {"in", &OperatorImp::in, 2, 2},
        {"bitAnd", &OperatorImp::bitAnd, 2, 2},
        {"bitOr", &OperatorImp::bitOr, 2, 2},
        {"bitXor", &OperatorImp::bitXor, 2, 2},
    };
    return lib::registerBuiltins(entries);
}();

}  // namespace
}  // namespace script
}  // namespace krv
