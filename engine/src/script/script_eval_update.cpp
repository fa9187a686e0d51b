// Evaluator of the script language: the update and delete statements over
// in-memory and stored tables.
//
// update t set c = expr, ... [where cond]: each expr is evaluated over the
// rows where cond holds (as `exec expr from t where cond`), and those rows of
// c take its values (a new name adds a column, null elsewhere); everything is
// computed before the first column changes. delete from t [where cond]
// removes the rows where cond is true (all rows without a where). Both
// change the table in place under its lock and give nothing. On a stored
// table they run within each partition, and every changed partition is
// rewritten in one manifest replacement (all or nothing); update refuses
// the partitioning column and new columns there.
#include <algorithm>
#include <climits>
#include <vector>

#include "krv/builtin_registry.h"
#include "krv/expression.h"
#include "krv/interrupt.h"
#include "krv/operator_imp.h"
#include "krv/table_lock_writes.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "lib/script_lib_mutation.h"
#include "script/script_eval.h"
#include "storage/catalog_store.h"

namespace krv {
namespace script {

ConstantSP Evaluator::updateRows(const Node& n) {
    const QueryDecl& q = *n.query;
    ConstantSP target = eval(*q.from);
    // Sets the rows of `table` (a basic table); false when no row was chosen.
    auto apply = [&](const ConstantSP& table) -> bool {
        NodePtr from = literalNode(table);
        const INDEX rows = table->rows();
        ConstantSP mask;
        if (q.where) {
            mask = eval(*execNode(n, q.where, from, nullptr));
            if (!mask->isVector() || mask->getType() != DT_BOOL || mask->size() != rows)
                fail(n, "update: the where condition must give one BOOL per row");
        }
        ConstantSP positions;
        if (mask) {
            std::vector<ConstantSP> atArgs{mask, Expression::void_};
            positions = OperatorImp::at(heap(), atArgs);
            if (positions->size() == 0) return false;
        }
        const INDEX chosen = positions ? positions->size() : rows;
        VectorSP names = Util::createVector(DT_STRING, 0, static_cast<INDEX>(q.aliases.size()));
        std::vector<ConstantSP> values;
        for (size_t i = 0; i < q.columns.size(); ++i) {
            names->appendString(&q.aliases[i], 1);
            ConstantSP v = eval(*execNode(n, q.columns[i], from, q.where));
            if (!v || v->isTable() || !(v->isScalar() || v->isVector()) || (v->isVector() && v->size() != chosen))
                fail(n, "update: the value for " + q.aliases[i] + " must be a scalar or one value per row updated");
            if (positions && v->isVector()) {
                // update! takes a value per row of the table: the chosen rows' values in place.
                VectorSP full = Util::createVector(v->getType(), rows, 0, true, v->getExtraParamForType());
                if (!full) fail(n, "update: a column cannot hold values of type " + Util::getDataTypeString(v->getType()));
                if (rows > 0) full->fill(0, rows, Expression::null_);
                std::vector<ConstantSP> fillArgs{full, positions, v};
                OperatorImp::fillInPlace(heap(), fillArgs);
                v = full;
            }
            values.push_back(v);
        }
        ConstantSP newValues = values[0];
        if (values.size() > 1) {
            const INDEX k = static_cast<INDEX>(values.size());
            VectorSP tuple = Util::createVector(DT_ANY, k, k);
            for (INDEX i = 0; i < k; ++i) tuple->set(i, values[static_cast<size_t>(i)]);
            newValues = tuple;
        }
        std::vector<ConstantSP> args{table, names, newValues};
        if (mask) args.push_back(mask);
        static const FunctionDefSP updateInPlace = BuiltinRegistry::find("update!");
        // The values are computed; their write applies whole (a stored
        // table's rows are a copy here, written with its partition).
        WholeWrite write;
        positioned(n, [&] { return updateInPlace->call(heap(), args); });
        write.applied();
        return true;
    };
    if (auto* stored = dynamic_cast<catalog::DfsTable*>(target.get())) {
        for (const std::string& name : q.aliases) {
            const INDEX c = stored->getColumnIndex(name);
            if (c < 0) fail(n, "update: the stored table " + stored->getName() + " has no column " + name);
            if (c == stored->partitionColumn() || c == stored->partitionColumn2())
                fail(n, "update: the partitioning column " + name + " of a stored table cannot be updated");
        }
        // Only the partitions the where can reach are read and rewritten.
        storage::PartitionCondition reach;
        const bool pruned = partitionsOfWhere(q.where, *stored, false, reach);
        positioned(n, [&] {
            stored->rewritePartitions(
                [&](const TableSP& rows) -> TableSP {
                    ConstantSP copy = rows->getValue();
                    return apply(copy) ? TableSP(static_cast<Table*>(copy.get())) : TableSP();
                },
                pruned ? &reach : nullptr);
            return ConstantSP();
        });
        return Expression::void_;
    }
    BasicTable* table = nullptr;
    positioned(n, [&] {
        table = &lib::rowChangeableTable(target, "update");
        return ConstantSP();
    });
    // The rows chosen, the values computed from them and the write, under
    // the table's lock: no row another thread appends or changes meanwhile
    // is judged late, and two updates apply one after the other.
    LockGuard<TableLock> guard(table->getLock());
    apply(target);
    return Expression::void_;
}

ConstantSP Evaluator::deleteRows(const Node& n) {
    const QueryDecl& q = *n.query;
    ConstantSP target = eval(*q.from);
    // The rows of `table` to keep (those where the condition is false or
    // null), or empty when every row stays.
    auto kept = [&](const ConstantSP& table) -> TableSP {
        const INDEX rows = table->rows();
        ConstantSP mask = eval(*execNode(n, q.where, literalNode(table), nullptr));
        if (!mask->isVector() || mask->getType() != DT_BOOL || mask->size() != rows)
            fail(n, "delete: the where condition must give one BOOL per row");
        VectorSP keep = Util::createVector(DT_INT, 0, rows);
        char flags[1024];
        int at[1024];
        for (INDEX start = 0; start < rows; start += 1024) {
            const int len = static_cast<int>(std::min<INDEX>(1024, rows - start));
            static_cast<const Vector&>(*mask).getBool(start, len, flags);
            int count = 0;
            for (int k = 0; k < len; ++k)
                if (flags[k] == 0 || flags[k] == CHAR_MIN) at[count++] = static_cast<int>(start + k);
            keep->appendInt(at, count);
        }
        if (keep->size() == rows) return TableSP();
        const Table& t = static_cast<const Table&>(*table);
        std::vector<ConstantSP> columns;
        std::vector<std::string> names;
        for (INDEX c = 0; c < t.columns(); ++c) {
            std::vector<ConstantSP> atArgs{t.getColumn(c), keep};
            columns.push_back(OperatorImp::at(heap(), atArgs));
            names.push_back(t.getColumnName(c));
        }
        return Util::createTable(names, columns);
    };
    if (auto* stored = dynamic_cast<catalog::DfsTable*>(target.get())) {
        positioned(n, [&] {
            storage::PartitionCondition reach;
            if (!q.where) stored->clear();
            else stored->rewritePartitions(kept, partitionsOfWhere(q.where, *stored, false, reach) ? &reach : nullptr);
            return ConstantSP();
        });
        return Expression::void_;
    }
    BasicTable* table = nullptr;
    positioned(n, [&] {
        table = &lib::rowChangeableTable(target, "delete");
        return ConstantSP();
    });
    if (!q.where) {
        WholeWrite write;
        positioned(n, [&] {
            table->clear();
            return ConstantSP();
        });
        write.applied();
        return Expression::void_;
    }
    // The condition and the rebuild under the table's lock, so that rows
    // appended by another thread meanwhile are neither lost nor judged late.
    LockGuard<TableLock> guard(table->getLock());
    TableSP rest = kept(target);
    if (!rest) {
        tableWriteUnchanged(table->getLock());  // no row goes
        return Expression::void_;
    }
    // The table emptied and refilled as one write: a stop between the two
    // would lose the rows kept.
    WholeWrite write;
    positioned(n, [&] {
        std::vector<ConstantSP> values{rest};
        table->clear();
        INDEX inserted = 0;
        std::string err;
        if (!table->append(values, inserted, err)) throw RuntimeException("delete: " + err);
        return ConstantSP();
    });
    write.applied();
    return Expression::void_;
}

}  // namespace script
}  // namespace krv
