// A first set of built-in functions: arithmetic over the operators, size and
// type of a value, appending to a vector in place, the engine version, and
// two functions that call a function argument (in place and on a new thread).
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "krv/decimal.h"
#include "krv/exceptions.h"
#include "krv/expression.h"
#include "krv/interrupt.h"
#include "krv/memory_budget.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/table.h"
#include "krv/table_lock.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "ops/decimal_meet.h"
#include "runtime/builtin_table.h"
#include "script/script_depth.h"
#include "vector/decimal_keys.h"

namespace krv {

namespace {

const ConstantSP& valueArgument(const std::vector<ConstantSP>& args, size_t index, const char* function) {
    if (!args[index]) {
        throw RuntimeException(std::string(function) + ": argument " + std::to_string(index + 1) + " is empty.");
    }
    return args[index];
}

FunctionDefSP functionArgument(const std::vector<ConstantSP>& args, const char* function) {
    const ConstantSP& value = valueArgument(args, 0, function);
    auto* def = value->getType() == DT_FUNCTIONDEF && value->isScalar() ? dynamic_cast<FunctionDef*>(value.get())
                                                                        : nullptr;
    if (!def) throw RuntimeException(std::string(function) + ": the first argument must be a function.");
    return FunctionDefSP(def);
}

ConstantSP negBody(Heap* heap, std::vector<ConstantSP>& args) {
    args.push_back(Expression::void_);
    return OperatorImp::neg(heap, args);
}

ConstantSP absBody(Heap* heap, std::vector<ConstantSP>& args) {
    args.push_back(Expression::void_);
    return OperatorImp::abs(heap, args);
}

// Elements of a vector, pair, matrix, set or dictionary; rows of a table; 1 for a scalar.
ConstantSP sizeBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& value = valueArgument(args, 0, "size");
    return new Int(value->isTable() ? value->rows() : value->size());
}

// The type name, followed by the form for anything but a scalar or a table:
// "INT", "DOUBLE VECTOR", "INT[] VECTOR", "STRING DICTIONARY", "TABLE".
ConstantSP typestrBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& value = valueArgument(args, 0, "typestr");
    if (value->isTable()) return new String("TABLE");
    std::string text = Util::getDataTypeString(value->getType());
    if (!value->isScalar()) text += " " + Util::getDataFormString(value->getForm());
    return new String(text);
}

// append!(obj, newData): appends a scalar, or the elements of a vector, to the
// vector obj in place (converted to its type) and returns obj. To a table obj
// the rows of newData (a table) enter as through tableInsert.
ConstantSP appendBody(Heap*, std::vector<ConstantSP>& args) {
    const ConstantSP& target = valueArgument(args, 0, "append!");
    const ConstantSP& data = valueArgument(args, 1, "append!");
    if (target->isTable()) {
        std::vector<ConstantSP> values{data};
        INDEX inserted = 0;
        std::string error;
        auto* table = static_cast<Table*>(target.get());
        WholeWrite write(table->getTableType() == DFSTBL);
        if (!table->append(values, inserted, error)) throw RuntimeException("append!: " + error);
        write.applied();
        return target;
    }
    if (!target->isVector()) {
        throw IllegalArgumentException("append!", "append!: the first argument must be a vector, not a " +
                                                      Util::getDataFormString(target->getForm()) + ".");
    }
    if (target->isReadOnly()) throw RuntimeException("append!: the vector is read-only.");
    // A decimal vector keeps its type and scale: values of another decimal
    // type or scale go in only where each is exact there.
    DATA_TYPE meetType;
    int meetScale;
    if (!isArrayType(target->getType()) && (data->isScalar() || data->isVector()) &&
        opimpl::decimalMeet(*target, *data, meetType, meetScale) && target->getCategory() == DENARY &&
        (data->getType() != target->getType() || data->getExtraParamForType() != target->getExtraParamForType()) &&
        !deckeys::allExactAt(*data, target->getType(), target->getExtraParamForType()))
        decimal_util::throwOverflow(target->getType(), target->getExtraParamForType());
    if (!static_cast<Vector*>(target.get())->append(data)) {
        std::string what = Util::getDataTypeString(data->getType());
        if (!data->isScalar()) what += " " + Util::getDataFormString(data->getForm());
        throw RuntimeException("append!: cannot append data of type " + what + " to a vector of type " +
                               Util::getDataTypeString(target->getType()) + ".");
    }
    return target;
}

// call(func, args...): func applied to the other arguments.
ConstantSP callBody(Heap* heap, std::vector<ConstantSP>& args) {
    FunctionDefSP function = functionArgument(args, "call");
    std::vector<ConstantSP> rest(args.begin() + 1, args.end());
    return function->call(heap, rest);
}

// callOnThread(func, args...): like call, but func runs on a new thread while
// the caller waits; its result or error comes back to the caller. The new
// thread continues the caller's call depth, so the nesting limit holds
// across threads, and its run's limits: what it allocates counts against
// the run's memory budget (a node's request budget and the node's own
// limit), and the run's interrupt (a statement timeout, a stop) ends it.
ConstantSP callOnThreadBody(Heap* heap, std::vector<ConstantSP>& args) {
    FunctionDefSP function = functionArgument(args, "callOnThread");
    std::vector<ConstantSP> rest(args.begin() + 1, args.end());
    ConstantSP result;
    std::exception_ptr error;
    const int depth = script::callDepth();
    // The run's interrupt and memory budget go with the call: it stops
    // there as here, and its allocations are refused where the run's are.
    Interrupt* const interrupt = currentInterrupt();
    MemoryBudget* const budget = currentMemoryBudget();
    // The thread works for this call: the caller waits for it, and a wait of
    // the thread for a table's lock that the caller holds closes a cycle.
    const lockwaits::JobChain chain = lockwaits::chainFor(&result);
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    // The tables the caller holds are the thread's too until it ends.
    lockwaits::Lend lend(&result);
    std::thread worker([&] {
        {
            script::InheritedCallDepth inherited(depth);
            MemoryBudgetScope counted(budget);
            InterruptScope scope(interrupt);
            lockwaits::WorkScope work(&chain);
            try {
                result = function->call(heap, rest);
            } catch (...) {
                error = std::current_exception();
            }
        }
        std::lock_guard<std::mutex> g(mutex);
        done = true;
        ended.notify_all();
    });
    {
        std::unique_lock<std::mutex> g(mutex);
        lockwaits::waitForJob(&result, g, ended, [&] { return done; });
    }
    worker.join();
    if (error) std::rethrow_exception(error);
    return result;
}

}  // namespace

void registerBasicBuiltins() {
    const lib::BuiltinEntry entries[] = {
        {"add", &OperatorImp::add, 2, 2},
        {"sub", &OperatorImp::sub, 2, 2},
        {"mul", &OperatorImp::multiply, 2, 2},
        {"div", &OperatorImp::divide, 2, 2},
        {"neg", &negBody, 1, 1},
        {"abs", &absBody, 1, 1},
        {"size", &sizeBody, 1, 1},
        {"typestr", &typestrBody, 1, 1},
        {"append!", &appendBody, 2, 2},
        // Server information, the same text the module reports; ignores its arguments.
        {"version", &OperatorImp::version, 0, 2},
        {"call", &callBody, 1, 128},
        {"callOnThread", &callOnThreadBody, 1, 128},
    };
    lib::registerBuiltins(entries);
    lib::declareMadeResult(&absBody);  // a new value, as the other element-wise operators give
    // The operators' kernels store the null for NaN and the infinities;
    // neither abs nor neg makes one of finite values.
    for (SystemFunctionEntry body : {&OperatorImp::add, &OperatorImp::sub, &OperatorImp::multiply,
                                     &OperatorImp::divide, &negBody, &absBody}) {
        lib::declareFiniteResult(body);
    }
}

}  // namespace krv
