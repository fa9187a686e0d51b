// Who made each stored table and database: <home>/storage/makers, one line
// per table or database that a user other than admin made,
//   <database name>/<table name> <user>
//   <database name> <user>
// replaced whole (a synced temporary file renamed in place) under the lock
// file makers.lock. A table without a line is admin's: those made by admin,
// outside a node, or before makers were kept; so is a database. The file lies outside every
// database's folder, so backups neither carry nor restore it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

#include "krv/exceptions.h"
#include "storage/catalog_store.h"
#include "storage/file_io.h"

namespace krv {
namespace catalog {

namespace {

namespace fs = std::filesystem;

using Makers = std::map<std::string, std::string>;  // "database/table" -> user

std::mutex& makersMutex() {
    static std::mutex m;
    return m;
}

// "database/table" of a table's folder, or "database" of a database's.
std::string keyOf(const std::string& dir, bool table) {
    const fs::path path(dir);
    if (!table) return path.filename().string();
    return path.parent_path().filename().string() + "/" + path.filename().string();
}

bool userName(const std::string& user) {
    if (user.empty()) return false;
    for (char c : user) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
    }
    return true;
}

// A line that does not read as a table and a user is left out: its table
// counts as admin's.
Makers readMakers(const std::string& path) {
    Makers makers;
    std::string text;
    if (!fileio::readFile(path, text)) return makers;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string key = line.substr(0, space), user = line.substr(space + 1);
        const size_t slash = key.find('/');
        const bool named = slash == std::string::npos
                               ? isIdentifier(key)
                               : isIdentifier(key.substr(0, slash)) && isIdentifier(key.substr(slash + 1));
        if (!named || !userName(user)) continue;
        makers[key] = user;
    }
    return makers;
}

// Runs `change` over the makers under their lock and writes them when it
// changed them.
void changeMakers(const std::function<bool(Makers&)>& change) {
    const std::string dir = storageDir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw RuntimeException("Failed to create the directory " + dir + ": " + ec.message());
    std::lock_guard<std::mutex> guard(makersMutex());
    const std::string lockPath = dir + "/makers.lock";
    fileio::OpenFile lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (lock.fd() < 0) throw RuntimeException("Failed to open " + lockPath + ": " + std::strerror(errno));
    while (::flock(lock.fd(), LOCK_EX) != 0) {
        if (errno != EINTR) throw RuntimeException("Failed to lock " + lockPath + ": " + std::strerror(errno));
    }
    const std::string path = dir + "/makers";
    Makers makers = readMakers(path);
    if (!change(makers)) return;
    std::string text;
    for (const auto& entry : makers) text += entry.first + " " + entry.second + "\n";
    fileio::replaceFile(dir, path, text);
}

}  // namespace

std::string makerOfFolder(const std::string& dir, bool table) {
    std::lock_guard<std::mutex> guard(makersMutex());
    const Makers makers = readMakers(storageDir() + "/makers");
    auto it = makers.find(keyOf(dir, table));
    return it == makers.end() ? std::string("admin") : it->second;
}

void noteMaker(const std::string& dir, bool table, const std::string& user) {
    const std::string key = keyOf(dir, table);
    if (user != "admin" && !userName(user)) throw RuntimeException("Invalid user name " + user + ".");
    changeMakers([&](Makers& makers) {
        auto it = makers.find(key);
        if (user == "admin") {
            if (it == makers.end()) return false;
            makers.erase(it);
            return true;
        }
        if (it != makers.end() && it->second == user) return false;
        makers[key] = user;
        return true;
    });
}

void moveTableMaker(const std::string& fromDir, const std::string& toDir) {
    const std::string from = keyOf(fromDir, true), to = keyOf(toDir, true);
    changeMakers([&](Makers& makers) {
        auto it = makers.find(from);
        const bool had = makers.erase(to) > 0;
        if (it == makers.end()) return had;
        const std::string user = it->second;
        makers.erase(from);
        makers[to] = user;
        return true;
    });
}

void forgetTableMakers(const std::string& dir, bool table) {
    const std::string key = keyOf(dir, table);
    changeMakers([&](Makers& makers) {
        bool changed = false;
        for (auto it = makers.begin(); it != makers.end();) {
            const bool match = it->first == key || (!table && it->first.compare(0, key.size() + 1, key + "/") == 0);
            if (match) {
                it = makers.erase(it);
                changed = true;
            } else {
                ++it;
            }
        }
        return changed;
    });
}

}  // namespace catalog
}  // namespace krv
