// Which files a script may use (runtime/file_access.h).
#include "runtime/file_access.h"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <mutex>

#include "krv/catalog.h"
#include "krv/exceptions.h"
#include "krv/operator_imp.h"
#include "krv/session.h"
#include "krv/table.h"

namespace krv {
namespace files {

namespace fs = std::filesystem;

namespace {

// Never changed once published: confineToHome builds a new object and swaps the pointer, so a
// caller that holds one keeps a home and users file that belong together.
struct Rules {
    std::string home;       // resolved, without a trailing slash
    std::string usersFile;  // resolved
};

// Guards the pointer below, not the rules it leads to. While the pointer is null no node is
// served, and the checks in this namespace let calls through.
std::mutex rulesMutex;
std::shared_ptr<const Rules> currentRules;
// The user other than admin whose request the thread runs (ConfinedScope).
thread_local std::string threadUser;

// Hands out a counted reference, so the lock lasts just for the copy and the rules stay alive for
// the caller even if new ones are set meanwhile.
std::shared_ptr<const Rules> rules() {
    std::lock_guard<std::mutex> lock(rulesMutex);
    return currentRules;
}

// Compares plain strings, so both must be resolved already. The character after `dir` has to be a
// slash: "/h/files/ann" holds "/h/files/ann/x" but not "/h/files/anna/x". The root has its own
// case because it ends in the slash that the general test looks for one place later.
bool within(const std::string& path, const std::string& dir) {
    if (dir == "/") return !path.empty() && path[0] == '/';
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

// `path` resolved against `base`: every link of the part that exists
// followed, `.` and `..` taken out of the rest.
std::string resolve(const std::string& function, const std::string& path, const std::string& base) {
    fs::path p(path);
    if (p.is_relative()) p = fs::path(base) / p;
    std::error_code ec;
    // The weak form accepts a path whose tail does not exist yet, which a file about to be created
    // needs; the plain canonical form would fail on it.
    fs::path resolved = fs::weakly_canonical(p, ec);
    if (ec) throw RuntimeException(function + ": can't resolve the path " + path + ": " + ec.message() + ".");
    // A link left in the result points nowhere (the part that exists has no
    // links left); creating a file through it would land wherever it points.
    fs::path prefix;
    // Checks one component more each time. lstat looks at the link itself where stat would follow
    // it, and the walk ends at the first name that is missing, since nothing can exist below it.
    for (const fs::path& part : resolved) {
        prefix /= part;
        struct stat info;
        if (::lstat(prefix.c_str(), &info) != 0) break;
        if (S_ISLNK(info.st_mode)) {
            throw RuntimeException(function + ": the path " + path + " goes through a link to nowhere.");
        }
    }
    return resolved.string();
}

// The user other than admin whose script runs on `heap`; empty for admin.
std::string confinedUser(Heap* heap) {
    // The thread's user wins over the session's, so a call that arrives with a null heap or
    // another session's heap stays confined while a ConfinedScope is active.
    if (!threadUser.empty()) return threadUser;
    Session* session = heap ? heap->getSession() : nullptr;
    return session && session->getUser() != "admin" ? session->getUser() : std::string();
}

// <home>/files/<user>, made when missing, resolved.
std::string userFolder(const Rules& r, const std::string& user, const std::string& function) {
    // Making a folder that already exists is no error, so this can run on each call.
    const std::string folder = r.home + "/files/" + user;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        throw RuntimeException(function + ": can't make the folder of the user " + user + ": " + ec.message() + ".");
    }
    // Links in the folder's path are followed here because scriptPath compares it as text with a
    // resolved path; an unresolved base would make the user's own files look outside it.
    const std::string resolved = fs::weakly_canonical(folder, ec).string();
    return ec ? folder : resolved;
}

}  // namespace

// Both paths are resolved before the lock is taken, and a failure throws before currentRules is
// touched, so the previous rules stay in force. A later call replaces the rules as a whole.
void confineToHome(const std::string& home, const std::string& usersFile) {
    auto made = std::make_shared<Rules>();
    std::error_code ec;
    made->home = fs::weakly_canonical(fs::absolute(home), ec).string();
    if (ec) throw RuntimeException("Can't resolve the home " + home + ": " + ec.message() + ".");
    while (made->home.size() > 1 && made->home.back() == '/') made->home.pop_back();
    made->usersFile = fs::weakly_canonical(fs::absolute(usersFile), ec).string();
    if (ec) throw RuntimeException("Can't resolve " + usersFile + ": " + ec.message() + ".");
    std::lock_guard<std::mutex> lock(rulesMutex);
    currentRules = std::move(made);
}

std::string scriptPath(Heap* heap, const std::string& function, const std::string& path) {
    // The system stops a path at its first NUL byte: what follows would be
    // checked but never opened.
    if (path.find('\0') != std::string::npos)
        throw RuntimeException(function + ": a path cannot hold a NUL byte.");
    std::shared_ptr<const Rules> r = rules();
    if (!r) return path;
    const std::string user = confinedUser(heap);
    const bool confined = !user.empty();
    std::string base;
    if (confined) {
        base = userFolder(*r, user, function);
    } else {
        std::error_code ec;
        base = fs::current_path(ec).string();
    }
    // Resolved for admin too, against the working directory, because the users file check below
    // comes before admin's early return.
    const std::string resolved = resolve(function, path, base);
    // The file itself and the temporary one it is rewritten through.
    if (resolved == r->usersFile || within(resolved, r->usersFile) ||
        resolved.compare(0, r->usersFile.size() + 1, r->usersFile + ".") == 0) {
        throw RuntimeException(function + ": the node's users file cannot be read or written by a script.");
    }
    // Admin's path goes back as written; a relative one is still opened from the working
    // directory, the same base it was checked against.
    if (!confined) return path;
    // With the home /srv/n and the user ann, "a/../b.csv" becomes /srv/n/files/ann/b.csv and
    // passes, while "../bob/x" becomes /srv/n/files/bob/x and is refused.
    if (!within(resolved, base)) {
        throw RuntimeException(function + ": the path " + path + " is outside the folder of the user " + user +
                               ": users other than admin read and write files only in their own folder.");
    }
    // The resolved form is returned so that the caller opens the path that was checked, not one
    // relative to the process's working directory.
    return resolved;
}

std::string shownText(const std::string& user, std::string text) {
    if (user.empty() || user == "admin") return text;
    std::shared_ptr<const Rules> r = rules();
    if (!r) return text;
    // A path ending in a slash replaces wherever it stands; one without, only
    // as a whole name (not the start of a longer one).
    auto replaceAll = [&text](const std::string& from, const std::string& to) {
        // An empty pattern would match at each position without end, and a lone slash would
        // rewrite the separators of unrelated paths.
        if (from.empty() || from == "/") return;
        const bool prefix = from.back() == '/';
        for (size_t at = text.find(from); at != std::string::npos;) {
            const size_t after = at + from.size();
            const char next = after < text.size() ? text[after] : ' ';
            // With the pattern "/srv/n", the text "/srv/n2" is left alone because a digit follows,
            // but "/srv/n:" is replaced. The end of the text counts as a space, so a match there
            // is a whole name.
            if (!prefix && (std::isalnum(static_cast<unsigned char>(next)) || next == '_' || next == '-' || next == '/')) {
                at = text.find(from, after);
                continue;
            }
            text.replace(at, from.size(), to);
            // The search goes on after the inserted text, so a replacement that contained the
            // pattern could not be replaced again.
            at = text.find(from, at + to.size());
        }
    };
    // The most particular first: the user's folder, the stored databases, the home.
    const std::string folder = r->home + "/files/" + user;
    // With the home /srv/n and the user ann, "/srv/n/files/ann/a.csv" becomes "a.csv". Had the
    // home been replaced first, "files/ann/a.csv" would be left and this pattern would no longer
    // match.
    replaceAll(folder + "/", "");
    replaceAll(folder, ".");
    for (const std::string& storage : {catalog::storageDir(), r->home + "/storage"}) {
        replaceAll(storage + "/dfs/", "dfs://");
        replaceAll(storage + "/", "");
    }
    replaceAll(r->home + "/", "");
    replaceAll(r->home, "the node's home");
    return text;
}

std::string shownText(Heap* heap, std::string text) { return shownText(confinedUser(heap), std::move(text)); }

void adminOnly(Heap* heap, const std::string& function) {
    if (!rules() || confinedUser(heap).empty()) return;
    throw RuntimeException(function +
                           ": only admin may drop databases, tables, partitions, catalogs and shared tables on "
                           "this node.");
}

std::string makerOf(Heap* heap) {
    const std::string user = confinedUser(heap);
    return user.empty() ? std::string("admin") : user;
}

// An empty user stands for admin and passes whoever the maker is; another user's name must equal
// `maker` exactly.
void makerOnly(Heap* heap, const std::string& function, const std::string& what, const std::string& maker) {
    if (!rules()) return;
    const std::string user = confinedUser(heap);
    if (user.empty() || user == maker) return;
    throw RuntimeException(function + ": " + what +
                           " was made by another user; only admin and the user who made it may rename, drop or "
                           "change the columns of a table, shared table or stream engine on this node.");
}

void makerOnlyTo(Heap* heap, const std::string& function, const std::string& what, const std::string& maker,
                 const std::string& change) {
    if (!rules()) return;
    const std::string user = confinedUser(heap);
    if (user.empty() || user == maker) return;
    throw RuntimeException(function + ": " + what + " was made by another user; only admin and the user who made it may " +
                           change + " on this node.");
}

// A table with no maker on record is not checked, so the change goes ahead.
void sharedTableChange(Heap* heap, const std::string& function, const Table& table) {
    if (!table.isShared() || !rules()) return;
    const std::string maker = OperatorImp::sharedTableMaker(&table);
    if (!maker.empty()) makerOnly(heap, function, "the shared table " + table.getName(), maker);
}

void nodeSetting(Heap* heap, const std::string& function) {
    if (!rules() || confinedUser(heap).empty()) return;
    throw RuntimeException(function + ": only admin may change settings that hold for the whole node.");
}

// Differs from makerOf without a node: this gives an empty name, makerOf gives "admin".
std::string nodeUser(Heap* heap) {
    if (!rules()) return std::string();
    const std::string user = confinedUser(heap);
    return user.empty() ? std::string("admin") : user;
}

std::string scriptDirectory(Heap* heap, const std::string& function, const std::string& path) {
    std::string checked = scriptPath(heap, function, path);
    std::shared_ptr<const Rules> r = rules();
    if (r) {
        std::error_code ec;
        // Made absolute because scriptPath may hand back a relative path for admin. Just the users
        // file's own directory is refused; one below it passes.
        const std::string resolved = fs::weakly_canonical(fs::absolute(checked), ec).string();
        if (!ec && resolved == fs::path(r->usersFile).parent_path().string()) {
            throw RuntimeException(function + ": the directory " + path +
                                   " holds the node's users file; choose a directory below it.");
        }
    }
    return checked;
}

// A nested scope cannot change the user: inside a scope for ann, one for bob or admin leaves the
// thread with ann. The saved name is put back at the end, so scopes must end in the reverse order
// of their start.
ConfinedScope::ConfinedScope(const std::string& user) : saved_(threadUser) {
    if (saved_.empty() && user != "admin") threadUser = user;
}

ConfinedScope::~ConfinedScope() { threadUser = saved_; }

}  // namespace files
}  // namespace krv
