// Evaluator of the script language: assignments. A name, an element or an
// attribute given a value holds a value of its own (value/ownership.h): a
// copy of a value that something else may hold, so that no later write to
// either side shows through the other. A nested assignment (y[0][1] = v,
// t[`a][0] = v, d["k"][0] = v, m[0][1] = v, ctx.a[0] = v) writes into the
// container the variable holds, and into the elements on the way in place
// where they are the container's alone: every holder an element is handed
// to takes a copy of its own (krv/ownership.h; an argument is lent:
// script_lent.h). An in-place built-in (append!(y[0], v), sort!(t[`a]))
// reaches the element it changes the same way (changeNested).
#include <algorithm>

#include "krv/dictionary.h"
#include "krv/exceptions.h"
#include "krv/expression.h"
#include "krv/jit/jit_attribute.h"
#include "krv/jit/jit_instance.h"
#include "krv/operator_imp.h"
#include "krv/scalar.h"
#include "krv/table.h"
#include "krv/util.h"
#include "script/script_eval.h"
#include "script/script_lent.h"
#include "value/ownership.h"

namespace krv {
namespace script {

bool madeByNode(const Node& n) {
    if (freshResult(n)) return true;
    switch (n.kind) {
        case NodeKind::Unary:
        case NodeKind::And:
        case NodeKind::Or:
        case NodeKind::Vector:
        case NodeKind::Function:
        case NodeKind::MetaCode:
        case NodeKind::Query: return true;
        default: return false;
    }
}

ConstantSP ownedBy(NodeKind source, ConstantSP value, bool made) {
    if (!value || sharedByDesign(*value)) return value;
    if (reusedByEngine(*value)) return ownedCopy(value);
    // Another variable's value or a literal of the tree: copied, scalars too.
    if (source == NodeKind::Literal || source == NodeKind::Var) return ownedCopy(value);
    // A script never changes a scalar in place: only the engine's reused ones change.
    if (made || value->isScalar()) return value;
    return ownedCopy(value);
}

ConstantSP Evaluator::ownedValue(const Node& n) {
    if (n.kind == NodeKind::Call) {
        ResultOrigin origin;
        ConstantSP v = call(n, &origin);
        return ownedBy(n.kind, std::move(v), origin == ResultOrigin::Made || origin == ResultOrigin::Own);
    }
    return ownedBy(n.kind, eval(n), madeByNode(n));
}

ConstantSP Evaluator::writeTarget(const std::string& name) const {
    if (ConstantSP v = variable(name)) return v;
    return OperatorImp::getSharedTable(name);
}

ConstantSP Evaluator::assignIndex(const Node& n) {
    ConstantSP target = writeTarget(n.name);
    if (!target) fail(n, "Variable '" + n.name + "' is not defined");
    if (frame_.borrowed.count(n.name)) {
        target = ownedCopy(target);
        frame_.locals[n.name] = target;
        frame_.borrowed.erase(n.name);
    }
    ConstantSP index = eval(*n.kids[0]);
    ConstantSP value = ownedValue(*n.kids[1]);
    positioned(n, [&] { writeElement(heap(), target, index, value); });
    return Expression::void_;
}

ConstantSP Evaluator::assignPath(const Node& n) {
    std::vector<const Node*> chain;  // the steps, outermost first
    for (const Node* t = n.kids[0].get(); t->kind == NodeKind::Index || t->kind == NodeKind::Member;
         t = t->kids[0].get())
        chain.push_back(t);
    std::reverse(chain.begin(), chain.end());
    ConstantSP root = writeTarget(n.name);
    if (!root) fail(n, "Variable '" + n.name + "' is not defined");
    // As x[i] = v: a value the caller lent is copied before its first
    // change; as x.a = v: an attribute is written into the object itself.
    if (chain[0]->kind == NodeKind::Index && frame_.borrowed.count(n.name)) {
        root = ownedCopy(root);
        frame_.locals[n.name] = root;
        frame_.borrowed.erase(n.name);
    }
    std::vector<TargetStep> steps(chain.size());
    for (size_t i = 0; i < chain.size(); ++i) {
        if (chain[i]->kind == NodeKind::Index) steps[i].key = eval(*chain[i]->kids[1]);
        else steps[i].attribute = chain[i]->name;
        steps[i].of = chain[i]->kids[0].get();
    }
    ConstantSP value = ownedValue(*n.kids[1]);
    positioned(n, [&] { writeNested(heap(), root, steps, value); });
    return Expression::void_;
}

namespace {

ConstantSP readStep(Heap* heap, const ConstantSP& container, const TargetStep& step) {
    if (!step.attribute.empty()) return Vortan::readAttribute(container, step.attribute);
    std::vector<ConstantSP> args{container, step.key};
    return OperatorImp::at(heap, args);
}

INDEX writableColumn(const Table& table, const std::string& name) { return table.columnToWriteIn(name); }

bool columnKey(const TargetStep& step) {
    return step.attribute.empty() && step.key->isScalar() &&
           (step.key->getType() == DT_STRING || step.key->getType() == DT_SYMBOL);
}

void writeStep(Heap* heap, const ConstantSP& container, const TargetStep& step, const ConstantSP& value) {
    if (!step.attribute.empty()) {
        if (!container->isDictionary() && container->getType() != DT_OBJECT)
            throw RuntimeException("Cannot assign attribute '" + step.attribute + "' of a value that is neither a "
                                   "dictionary nor a class instance");
        Vortan::writeAttribute(container, step.attribute, value);
        return;
    }
    if (container->isTable() && step.key->isScalar()) {
        // A whole column (t[`a] = v, or t[0] = v for the first column).
        auto& table = static_cast<Table&>(*container);
        if (columnKey(step)) {
            writableColumn(table, step.key->getString());
        } else if (step.key->getCategory() == INTEGRAL && !step.key->isNull()) {
            const long long c = step.key->getLong();
            if (c >= 0 && c < table.columns()) writableColumn(table, table.getColumnName(static_cast<INDEX>(c)));
        }
    }
    std::vector<ConstantSP> args{container, step.key, value};
    OperatorImp::fillInPlace(heap, args);
}

// The element a step names as its container holds it, when writing into
// that object is writing into the container: an element of a tuple, a value
// of a dictionary of ANY values (by key, or as an attribute of one with text
// keys) or an attribute of a class instance, which the container alone
// holds. Empty for anything else (a slice, a column, a scalar, a value
// shared by design, one the engine reuses, one that another container may
// hold too (FLAG_SHARED, krv/ownership.h), one lent to a running call, a
// read-only one, one of a synchronized dictionary): that element is read as
// usual and replaced by a changed copy, which is the container's alone.
ConstantSP heldElement(const ConstantSP& container, const TargetStep& step) {
    if (container->isReadOnly()) return ConstantSP();
    ConstantSP element;
    if (container->isDictionary()) {
        const auto& d = static_cast<const Dictionary&>(*container);
        if (d.getType() != DT_ANY || d.isSynchronized()) return ConstantSP();
        INDEX slot = -1;
        if (!step.attribute.empty()) {
            if (d.getKeyType() == DT_STRING) slot = d.entrySlotOfText(step.attribute);
            else if (d.getKeyType() == DT_SYMBOL) slot = d.entrySlotOf(*ConstantSP(new String(step.attribute)));
        } else if (step.key->isScalar()) {
            slot = d.entrySlotOf(*step.key);
        }
        if (slot >= 0) element = d.entryValue(slot);
    } else if (!step.attribute.empty()) {
        const Vortan::JITKalvInstance* instance = Vortan::asInstance(container.get());
        const int index = instance ? instance->getClass()->getAttributeIndex(step.attribute) : -1;
        if (index >= 0) {
            const Vortan::VortanValue& slot = instance->getAttribute(index);
            if (slot.getKind() == Vortan::COUNTER && slot.getObjectPointer()) element = ConstantSP(slot.getObjectPointer());
        }
    } else if (container->getForm() == DF_VECTOR && container->getType() == DT_ANY && step.key->isScalar() &&
               step.key->getCategory() == INTEGRAL && !step.key->isNull()) {
        const long long i = step.key->getLong();
        if (i >= 0 && i < container->size()) element = container->get(static_cast<INDEX>(i));
    }
    // A column that a table other threads write has handed out is marked
    // shared too; its table's rules still hold for a write through it.
    if (element && element->isArray() && element->hasFlag(Constant::FLAG_SHARED)) checkHeldColumnWrite(*element);
    if (!element || element->isScalar() || sharedByDesign(*element) ||
        element->hasFlag(Constant::FLAG_REUSED | Constant::FLAG_SHARED | Constant::FLAG_READONLY) ||
        LentArguments::lent(element.get()))
        return ConstantSP();
    return element;
}

// Rows of a table's column, written into the column in place.
void writeColumnRows(Heap* heap, const ConstantSP& container, const TargetStep& column, const TargetStep& rows,
                     const ConstantSP& value) {
    auto& table = static_cast<Table&>(*container);
    ConstantSP col = table.getColumnToWrite(writableColumn(table, column.key->getString()));
    if (!col || !col->isVector() || col->isReadOnly())
        throw RuntimeException("Cannot assign into column '" + column.key->getString() + "': the column is read-only");
    std::vector<ConstantSP> args{col, rows.key, value};
    OperatorImp::fillColumnInPlace(heap, args);
}

// What a walk down a target's steps (walkFrom) does where it ends.
class TargetEnd {
public:
    virtual ~TargetEnd() = default;
    // Writes at the last step, `container` being what the steps before it reached.
    virtual void last(Heap* heap, const ConstantSP& container, const TargetStep& step) const = 0;
    // Writes at steps[at] and the steps after it in one go where `container`
    // takes that form of write (a table's column by rows); false otherwise.
    virtual bool whole(Heap*, const ConstantSP&, const std::vector<TargetStep>&, size_t) const { return false; }
};

void walkFrom(Heap* heap, const ConstantSP& container, const std::vector<TargetStep>& steps, size_t at,
              const TargetEnd& end) {
    const TargetStep& step = steps[at];
    if (at + 1 == steps.size()) {
        end.last(heap, container, step);
        return;
    }
    if (end.whole(heap, container, steps, at)) return;
    // The container's own element: written in place, O(1) per step.
    if (ConstantSP held = heldElement(container, step)) {
        walkFrom(heap, held, steps, at + 1, end);
        return;
    }
    ConstantSP element = readStep(heap, container, step);
    if (!element || (element->isScalar() && !sharedByDesign(*element)))
        throw RuntimeException("Cannot assign into an element that is a scalar");
    if (sharedByDesign(*element)) {
        // A table or a class instance inside: written in place, as through its own name.
        walkFrom(heap, element, steps, at + 1, end);
        return;
    }
    // Any other element (a slice, a column, a value lent to a call): a changed copy replaces it.
    ConstantSP copy = ownedCopy(element);
    walkFrom(heap, copy, steps, at + 1, end);
    writeStep(heap, container, step, copy);
}

// An assignment: the value written at the last step.
class AssignEnd : public TargetEnd {
public:
    explicit AssignEnd(const ConstantSP& value) : value_(value) {}
    void last(Heap* heap, const ConstantSP& container, const TargetStep& step) const override {
        writeStep(heap, container, step, value_);
    }
    bool whole(Heap* heap, const ConstantSP& container, const std::vector<TargetStep>& steps, size_t at) const override {
        const TargetStep& step = steps[at];
        const TargetStep& next = steps[at + 1];
        if (at + 2 != steps.size() || !next.attribute.empty()) return false;
        // t[`a][rows] = v: the table's own column, in place.
        if (container->isTable() && columnKey(step)) {
            writeColumnRows(heap, container, step, next, value_);
            return true;
        }
        // m[col][rows] = v: m[rows, col], as m[col][rows] reads.
        if (container->isMatrix() && step.attribute.empty()) {
            VectorSP index = Util::createVector(DT_ANY, 2);
            index->set(0, next.key);
            index->set(1, step.key);
            std::vector<ConstantSP> args{container, index, value_};
            OperatorImp::fillInPlace(heap, args);
            return true;
        }
        return false;
    }

private:
    const ConstantSP& value_;
};

// The name of a table in a message: its own, else the expression it was reached by.
std::string tableNameOf(const Table& table, const TargetStep& step) {
    if (table.hasName()) return table.getName();
    return step.of ? renderNode(*step.of) : std::string("the table");
}

// An in-place built-in run on the element the last step names.
class ChangeEnd : public TargetEnd {
public:
    ChangeEnd(FunctionDef& function, std::vector<ConstantSP>& args) : function_(function), args_(args) {}
    void last(Heap* heap, const ConstantSP& container, const TargetStep& step) const override {
        if (container->isTable() && columnKey(step)) return changeColumn(heap, container, step);
        if (ConstantSP held = heldElement(container, step)) return run(heap, held);
        ConstantSP element = readStep(heap, container, step);
        // A table or a class instance is changed in place, as through its own
        // name; a scalar read out of its container is a value of its own.
        if (!element || element->isScalar() || sharedByDesign(*element)) return run(heap, element);
        ConstantSP copy = ownedCopy(element);
        run(heap, copy);
        writeStep(heap, container, step, copy);
    }
    const ConstantSP& result() const { return result_; }

private:
    void run(Heap* heap, const ConstantSP& target) const {
        args_[0] = target;
        ownKeptArguments(function_, args_);
        result_ = function_.call(heap, args_);
    }
    // The built-in changes a copy of the column, which goes back into the
    // column only when it keeps the column's length, which is the table's.
    void changeColumn(Heap* heap, const ConstantSP& container, const TargetStep& step) const {
        auto& table = static_cast<Table&>(*container);
        const INDEX c = writableColumn(table, step.key->getString());
        result_ = changeTableColumn(table, c, tableNameOf(table, step), function_.getName(),
                                    [&](const ConstantSP& copy) {
                                        run(heap, copy);
                                        return result_;
                                    });
    }

    FunctionDef& function_;
    std::vector<ConstantSP>& args_;
    mutable ConstantSP result_;
};

}  // namespace

void writeNested(Heap* heap, const ConstantSP& root, const std::vector<TargetStep>& steps, const ConstantSP& value) {
    if (steps.empty()) throw RuntimeException("An assignment target has no element");
    walkFrom(heap, root, steps, 0, AssignEnd(value));
}

void writeElement(Heap* heap, const ConstantSP& container, const ConstantSP& key, const ConstantSP& value) {
    TargetStep step;
    step.key = key;
    writeStep(heap, container, step, value);
}

bool changesFirstArgument(const FunctionDef& function) {
    const std::string& name = function.getName();
    return !name.empty() && name.back() == '!' && dynamic_cast<const SystemFunction*>(&function) != nullptr;
}

ConstantSP changeNested(Heap* heap, const ConstantSP& root, const std::vector<TargetStep>& steps,
                        FunctionDef& function, std::vector<ConstantSP>& args) {
    if (steps.empty() || args.empty()) throw RuntimeException("An in-place change has no target");
    ChangeEnd end(function, args);
    walkFrom(heap, root, steps, 0, end);
    return end.result();
}

}  // namespace script
}  // namespace krv
