// Changes to the tables of local databases: renameTable.
//
// renameTable(dbHandle, tableName, newTableName) links every file of the
// table's folder into a folder of the new name, then replaces the
// database's table list (atomically), then removes the old folder: a crash
// at any point leaves the table whole under one of its names, and at most a
// folder no list names, which the next rename to that name or the table
// created under it clears.
#include <algorithm>
#include <filesystem>

#include <unistd.h>

#include "krv/exceptions.h"
#include "krv/util.h"
#include "runtime/builtin_table.h"
#include "runtime/file_access.h"
#include "storage/catalog_store.h"
#include "storage/file_io.h"

namespace krv {
namespace lib {
namespace {

namespace fs = std::filesystem;

std::string textArgument(const char* function, const std::vector<ConstantSP>& args, size_t i, const char* what) {
    if (i >= args.size() || !args[i] || !args[i]->isScalar() || args[i]->getCategory() != LITERAL ||
        args[i]->getString().empty())
        throw IllegalArgumentException(function, std::string(function) + ": " + what + " must be a non-empty string.");
    return args[i]->getString();
}

// Hard links of every file under `from` in a new tree `to`.
void linkTree(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::create_directories(to, ec);
    if (ec) throw RuntimeException("renameTable: failed to create " + to + ": " + ec.message() + ".");
    for (const auto& entry : fs::directory_iterator(from)) {
        std::string target = to + "/" + entry.path().filename().string();
        if (entry.is_directory()) {
            linkTree(entry.path().string(), target);
        } else if (entry.is_regular_file()) {
            if (::link(entry.path().c_str(), target.c_str()) != 0)
                throw RuntimeException("renameTable: failed to link " + entry.path().string() + ".");
        }
    }
    fileio::syncDirectory(to);
}

ConstantSP renameTableBody(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = "renameTable";
    std::string path;
    if (auto* handle = dynamic_cast<SystemHandle*>(args[0].get())) path = handle->getDatabasePath();
    else path = textArgument(fn, args, 0, "the database");
    std::string from = textArgument(fn, args, 1, "the table name");
    std::string to = textArgument(fn, args, 2, "the new table name");
    if (!catalog::isIdentifier(to))
        throw IllegalArgumentException(fn, "renameTable: the new table name " + to + " must be an identifier.");
    std::string dir = catalog::databaseDir(fn, path);
    if (!fileio::exists(dir)) throw RuntimeException("renameTable: the database " + path + " does not exist.");
    fileio::DirLock lock(dir);
    catalog::DatabaseMeta meta;
    if (!catalog::readDatabase(dir, meta)) throw RuntimeException("renameTable: the database " + path + " does not exist.");
    auto it = std::find(meta.tables.begin(), meta.tables.end(), from);
    if (it == meta.tables.end())
        throw RuntimeException("renameTable: the table " + from + " does not exist in the database " + path + ".");
    files::makerOnly(heap, fn, "the table " + from + " of " + path, catalog::tableMaker(dir + "/" + from));
    if (from == to) return new Void();
    if (std::find(meta.tables.begin(), meta.tables.end(), to) != meta.tables.end())
        throw RuntimeException("renameTable: the table " + to + " already exists in the database " + path + ".");
    std::error_code ec;
    fs::remove_all(dir + "/" + to, ec);  // a folder no list names
    try {
        linkTree(dir + "/" + from, dir + "/" + to);
    } catch (...) {
        fs::remove_all(dir + "/" + to, ec);
        throw;
    }
    fileio::syncDirectory(dir);
    *it = to;
    catalog::writeDatabase(dir, meta);
    // The table keeps its maker under its new name.
    catalog::moveTableMaker(dir + "/" + from, dir + "/" + to);
    catalog::forgetDfsTables(dir, from);
    fs::remove_all(dir + "/" + from, ec);
    return new Void();
}

const bool registeredStorage = [] {
    static const BuiltinEntry entries[] = {
        {"renameTable", &renameTableBody, 3, 3},  // as SQL `ALTER TABLE ... RENAME TO`
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace lib
}  // namespace krv
