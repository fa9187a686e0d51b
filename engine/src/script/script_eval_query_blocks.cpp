// Evaluator of the script language: arithmetic over a query's columns
// evaluated a block of rows at a time, for the aggregates over it (sum and
// avg of `price * qty`): each block of the expression's values goes
// straight into the aggregate, so no vector of the whole column of values
// is built. The values are the operators' own (ops/double_blocks.h), and a
// sum adds them in the blocks a materialised column would be read in, so
// the result is the same as evaluating the expression first.
//
// An arithmetic expression of several operators over long vectors
// (`a + b * 2`) is evaluated the same way into its result vector: one pass
// over the operands, the intermediate values living in blocks that stay in
// the cache instead of whole vectors written and read back.
#include <algorithm>
#include <atomic>
#include <functional>

#include "krv/builtin_registry.h"
#include "krv/interrupt.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "lib/aggregate_kernels.h"
#include "runtime/worker_pool.h"
#include "script/script_eval.h"
#include "vector/unfilled_vector.h"

namespace krv {
namespace script {
namespace {

// The most steps an expression evaluated by blocks may have.
constexpr int MAX_STEPS = 32;

bool blockOperator(Op op, opimpl::BlockOp& out) {
    switch (op) {
        case Op::Add: out = opimpl::BlockOp::Add; return true;
        case Op::Sub: out = opimpl::BlockOp::Sub; return true;
        case Op::Mul: out = opimpl::BlockOp::Mul; return true;
        case Op::Ratio:
        case Op::Divide: out = opimpl::BlockOp::Ratio; return true;  // `/` of a FLOAT or DOUBLE operand
        default: return false;
    }
}

bool blockComparison(Op op, opimpl::BlockCompare& out) {
    switch (op) {
        case Op::Lt: out = opimpl::BlockCompare::Lt; return true;
        case Op::Le: out = opimpl::BlockCompare::Le; return true;
        case Op::Eq: out = opimpl::BlockCompare::Eq; return true;
        case Op::Ne: out = opimpl::BlockCompare::Ne; return true;
        case Op::Gt: out = opimpl::BlockCompare::Gt; return true;
        case Op::Ge: out = opimpl::BlockCompare::Ge; return true;
        default: return false;
    }
}

// The first vector among the names of the tree at n, its length; -1 when
// there is none (or a name is not defined).
INDEX firstVectorRows(const Node& n, const std::function<ConstantSP(const Node&)>& find) {
    if (n.kind == NodeKind::Var) {
        ConstantSP v = find(n);
        return v && v->isVector() ? v->size() : -1;
    }
    if (n.kind != NodeKind::Binary && n.kind != NodeKind::Unary) return -1;
    for (const NodePtr& kid : n.kids) {
        const INDEX rows = kid ? firstVectorRows(*kid, find) : -1;
        if (rows >= 0) return rows;
    }
    return -1;
}

// The types an operand may have: BOOL, the integral types, FLOAT and DOUBLE
// (decimals and temporal values follow other rules).
bool plainNumeric(const Constant& v) {
    const DATA_CATEGORY c = v.getCategory();
    return c == LOGICAL || c == INTEGRAL || c == FLOATING;
}

}  // namespace

bool BlockExpression::arithmetic(const Node& n) {
    opimpl::BlockOp op;
    if (n.kind == NodeKind::Binary) return blockOperator(n.op, op);
    return n.kind == NodeKind::Unary && n.op == Op::Neg;
}

int BlockExpression::add(const Step& step) {
    steps_.push_back(step);
    return static_cast<int>(steps_.size()) - 1;
}

bool BlockExpression::finish() {
    bool column = false;
    for (const Step& s : steps_) column = column || s.kind == Kind::Column;
    if (!column) return false;
    buffers_.resize(steps_.size() * static_cast<size_t>(BLOCK));
    runs_.assign(steps_.size(), nullptr);
    runNulls_.assign(steps_.size(), 0);
    for (size_t i = 0; i < steps_.size(); ++i) {
        if (steps_[i].kind != Kind::Constant) continue;
        double* b = &buffers_[i * BLOCK];
        std::fill(b, b + BLOCK, steps_[i].value);
    }
    return true;
}

bool BlockExpression::splits() const {
    for (const Step& s : steps_)
        if (s.kind == Kind::Column && s.column->getDataArray() == nullptr) return false;
    return true;
}

const double* BlockExpression::values(INDEX start, int len, bool& nulls, double* into) {
    for (size_t i = 0; i < steps_.size(); ++i) {
        const Step& s = steps_[i];
        double* buf = into && i + 1 == steps_.size() ? into : &buffers_[i * BLOCK];
        switch (s.kind) {
            case Kind::Column:
                runs_[i] = s.column->getDoubleConst(start, len, buf);
                runNulls_[i] = s.nulls;
                break;
            case Kind::Constant:
                runs_[i] = buf;
                runNulls_[i] = s.nulls;
                break;
            case Kind::Binary:
                runNulls_[i] = opimpl::doubleBlock(s.op, runs_[s.left], runs_[s.right], buf, len,
                                                   runNulls_[s.left] || runNulls_[s.right]);
                runs_[i] = buf;
                break;
            case Kind::Negate:
                runNulls_[i] = opimpl::negateBlock(runs_[s.left], buf, len, runNulls_[s.left] != 0);
                runs_[i] = buf;
                break;
            case Kind::Compare:
                opimpl::compareBlock(s.compare, runs_[s.left], runs_[s.right], buf, len);
                runNulls_[i] = 0;
                runs_[i] = buf;
                break;
            case Kind::Choose:
                runNulls_[i] = opimpl::chooseBlock(runs_[s.condition], runs_[s.left], runs_[s.right], buf, len);
                runs_[i] = buf;
                break;
        }
    }
    nulls = runNulls_.back() != 0;
    return runs_.back();
}

// One node of the expression as steps of e; returns the node's step (-1:
// the node cannot be evaluated by blocks). `floating`: the node's value is
// FLOAT or DOUBLE (an operator with such an operand computes in DOUBLE).
int Evaluator::blockStep(const Node& n, INDEX rows, BlockExpression& e, bool& floating, int& budget,
                         const ConstantSP*& leaf) {
    using Step = BlockExpression::Step;
    using Kind = BlockExpression::Kind;
    if (--budget < 0) return -1;
    auto constant = [&](const ConstantSP& v) {
        if (!v || !v->isScalar() || !plainNumeric(*v)) return -1;
        Step s;
        s.kind = Kind::Constant;
        s.nulls = v->isNull();
        s.value = s.nulls ? NULL_DOUBLE : v->getDouble();
        s.type = v->getType();
        floating = v->getCategory() == FLOATING;
        return e.add(s);
    };
    switch (n.kind) {
        case NodeKind::Literal: return constant(leaf ? *leaf++ : n.value);
        case NodeKind::Var: {
            // As lookup() finds it: a column of the query's rows first.
            ConstantSP v = leaf ? *leaf++ : findName(n);
            if (!v || v->isScalar()) return constant(v);
            if (!v->isVector() || v->size() != rows || !plainNumeric(*v)) return -1;
            Step s;
            s.kind = Kind::Column;
            s.column = static_cast<const Vector*>(v.get());
            s.nulls = lib::agg::mayHoldNull(*s.column);
            s.type = v->getType();
            floating = v->getCategory() == FLOATING;
            e.keep_.push_back(v);
            return e.add(s);
        }
        case NodeKind::Unary: {
            if (n.op != Op::Neg) return -1;
            int x = blockStep(*n.kids[0], rows, e, floating, budget, leaf);
            // Negating an integral value gives an integral value.
            if (x < 0 || !floating) return -1;
            Step s;
            s.kind = Kind::Negate;
            s.left = x;
            return e.add(s);
        }
        case NodeKind::Binary: {
            Step s;
            if (!blockOperator(n.op, s.op)) return -1;
            bool fa = false, fb = false;
            int a = blockStep(*n.kids[0], rows, e, fa, budget, leaf);
            if (a < 0) return -1;
            int b = blockStep(*n.kids[1], rows, e, fb, budget, leaf);
            // Integral operands of + - * / give an integral value.
            if (b < 0 || !(fa || fb || n.op == Op::Ratio)) return -1;
            s.kind = Kind::Binary;
            s.left = a;
            s.right = b;
            floating = true;
            return e.add(s);
        }
        default: return -1;
    }
}

bool Evaluator::blockExpression(const Node& n, INDEX rows, BlockExpression& e, const ConstantSP* leaf) {
    if (!BlockExpression::arithmetic(n)) return false;
    bool floating = false;
    int budget = MAX_STEPS;
    if (blockStep(n, rows, e, floating, budget, leaf) < 0 || !floating) return false;
    return e.finish();
}

namespace {

// The DOUBLE vector of e's values over `rows` rows, the morsels of a long
// one computed on the worker pool (each value is the same either way).
ConstantSP blockValues(BlockExpression& e, INDEX rows) {
    static const VectorSP prototype = Util::createVector(DT_DOUBLE, 1);
    void* storage = nullptr;
    VectorSP out = vecimpl::unfilledLike(*prototype, rows, storage);
    if (!out) throw RuntimeException("Cannot make a DOUBLE vector of " + std::to_string(rows) + " elements.");
    double* data = static_cast<double*>(storage);
    const INDEX lanes = e.splits() ? pool::lanesFor(rows) : 1;
    std::vector<BlockExpression> copies(static_cast<size_t>(lanes - 1), e);
    std::atomic<bool> anyNull{false};
    pool::forLanes(rows, lanes, [&](INDEX lane, INDEX from, INDEX to) {
        BlockExpression& mine = lane == 0 ? e : copies[static_cast<size_t>(lane - 1)];
        bool nulls = false;
        for (INDEX start = from; start < to; start += BlockExpression::BLOCK) {
            if ((start - from) % INTERRUPT_BLOCK == 0) checkInterrupt();
            const int len = static_cast<int>(std::min<INDEX>(BlockExpression::BLOCK, to - start));
            bool run = false;
            mine.values(start, len, run, data + start);
            nulls = nulls || run;
        }
        if (nulls) anyNull.store(true, std::memory_order_relaxed);
    });
    out->setNullFlag(anyNull.load());
    return out;
}

}  // namespace

ConstantSP Evaluator::blockTree(const Node& n, INDEX rows, const ConstantSP* leaves) {
    BlockExpression e;
    if (!blockExpression(n, rows, e, leaves)) return {};
    return positioned(n, [&] { return blockValues(e, rows); });
}

// The comparison at n as a Compare step of e; -1 when n is no comparison of
// operands evaluated by blocks, or when comparing their values as DOUBLE
// could differ from the operator: the operator compares in DOUBLE when
// either side is FLOAT or DOUBLE, and two integral sides exactly, which
// DOUBLE does only for values of 32 bits or fewer.
int Evaluator::blockCondition(const Node& n, INDEX rows, BlockExpression& e, int& budget) {
    using Step = BlockExpression::Step;
    Step s;
    if (n.kind != NodeKind::Binary || !blockComparison(n.op, s.compare) || --budget < 0) return -1;
    bool fa = false, fb = false;
    const ConstantSP* leaf = nullptr;
    const int a = blockStep(*n.kids[0], rows, e, fa, budget, leaf);
    if (a < 0) return -1;
    const int b = blockStep(*n.kids[1], rows, e, fb, budget, leaf);
    if (b < 0) return -1;
    const auto exact = [&](int step) {
        const DATA_TYPE t = e.steps_[static_cast<size_t>(step)].type;
        return t == DT_BOOL || t == DT_CHAR || t == DT_SHORT || t == DT_INT;
    };
    if (!(fa || fb) && !(exact(a) && exact(b))) return -1;
    s.kind = BlockExpression::Kind::Compare;
    s.left = a;
    s.right = b;
    s.type = DT_BOOL;
    return e.add(s);
}

ConstantSP Evaluator::blockChoice(const Node& n) {
    if (n.kind != NodeKind::Call || n.kids.size() != 4 || !n.kids[1] || !n.kids[2] || !n.kids[3]) return {};
    const INDEX rows = firstVectorRows(*n.kids[1], [this](const Node& v) { return findName(v); });
    if (rows < BlockExpression::MIN_ROWS) return {};
    BlockExpression e;
    int budget = MAX_STEPS;
    const int condition = blockCondition(*n.kids[1], rows, e, budget);
    if (condition < 0) return {};
    bool fa = false, fb = false;
    const ConstantSP* leaf = nullptr;
    const int a = blockStep(*n.kids[2], rows, e, fa, budget, leaf);
    if (a < 0) return {};
    const int b = blockStep(*n.kids[3], rows, e, fb, budget, leaf);
    if (b < 0 || --budget < 0) return {};
    // iif's values meet in the wider of their types: DOUBLE when either is
    // FLOAT or DOUBLE, except two FLOAT values, which stay FLOAT.
    const DATA_TYPE ta = e.steps_[static_cast<size_t>(a)].type, tb = e.steps_[static_cast<size_t>(b)].type;
    const auto number = [](DATA_TYPE t) {
        const DATA_CATEGORY c = Util::getCategory(t);
        return c == INTEGRAL || c == FLOATING;
    };
    if (!number(ta) || !number(tb) || !(fa || fb) || (ta == DT_FLOAT && tb == DT_FLOAT)) return {};
    BlockExpression::Step s;
    s.kind = BlockExpression::Kind::Choose;
    s.condition = condition;
    s.left = a;
    s.right = b;
    e.add(s);
    if (!e.finish()) return {};
    return positioned(n, [&] { return blockValues(e, rows); });
}

ConstantSP Evaluator::blockAggregate(QueryRun& run, const Node& n) {
    if (n.kind != NodeKind::Call || n.kids.size() != 2 || !n.kids[1] || n.kids[0]->kind != NodeKind::Var ||
        !BlockExpression::arithmetic(*n.kids[1])) {
        return {};
    }
    const std::string& name = n.kids[0]->name;
    const bool average = name == "avg" || name == "mean";
    if (!average && name != "sum") return {};
    // Only the built-in itself, not a function of that name defined by script code.
    if (resolveFunction(*n.kids[0]).get() != BuiltinRegistry::find(name).get()) return {};
    BlockExpression e;
    if (!blockExpression(*n.kids[1], run.rows, e)) return {};
    // Long columns a morsel per task, each lane with its own copy of the
    // expression's buffers; the morsels' sums join as one thread's would.
    const INDEX lanes = e.splits() ? pool::lanesFor(run.rows) : 1;
    std::vector<BlockExpression> copies(static_cast<size_t>(lanes - 1), e);
    std::vector<lib::agg::DoubleSum> parts(static_cast<size_t>(lanes > 1 ? (run.rows + pool::MORSEL - 1) / pool::MORSEL : 1));
    pool::forLanes(run.rows, lanes, [&](INDEX lane, INDEX from, INDEX to) {
        BlockExpression& mine = lane == 0 ? e : copies[static_cast<size_t>(lane - 1)];
        lib::agg::DoubleSum& sum = parts[static_cast<size_t>(from / pool::MORSEL)];
        for (INDEX start = from; start < to; start += BlockExpression::BLOCK) {
            if ((start - from) % INTERRUPT_BLOCK == 0) checkInterrupt();
            const int len = static_cast<int>(std::min<INDEX>(BlockExpression::BLOCK, to - start));
            bool nulls = false;
            const double* p = mine.values(start, len, nulls);
            sum.add(p, len, nulls);
        }
    });
    lib::agg::DoubleSum sum;
    for (const lib::agg::DoubleSum& part : parts) sum.append(part);
    if (sum.count() == 0) return new Double(NULL_DOUBLE);
    return new Double(average ? sum.total() / sum.count() : sum.total());
}

}  // namespace script
}  // namespace krv
