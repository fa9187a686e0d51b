// The users of a node: `<home>/users`, one line per user,
//   name iterations salt-hex hash-hex
// the hash being PBKDF2-HMAC-SHA256 of the password with the user's random salt.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "krv/exceptions.h"
#include "krv/logger.h"
#include "krv/remote.h"

namespace krv {
namespace remote {

// Keeps a node's accounts in a text file, checks logins against it and lets administration change
// it while a node runs. A store made by UserStore::open holds a parsed table; each lookup goes
// through current, which has refresh compare the file's version and swap in a newly parsed table
// when it changed. Changes run on the file itself: under an exclusive lock they read its lines,
// edit them and rename a finished copy into place, which a running store notices at its next
// lookup. Unlock requests travel through a second file guarded by the same lock.
const char* const LOGIN_REFUSED = "The user name or password is incorrect.";

namespace {

// Length of newly made salts only; parse accepts a salt of any length above zero.
constexpr size_t SALT_BYTES = 16;
// The output size of SHA-256. parse refuses a stored hash of any other length, so verify can
// compare this many bytes without a length check.
constexpr size_t HASH_BYTES = 32;
constexpr int MIN_ITERATIONS = 1;
// Bounds the work one line of the file can demand of a login, and keeps the count within an int
// for the cast in parse.
constexpr int MAX_ITERATIONS = 10000000;

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        // High half first: the byte 0x4f gives '4' (0x4f >> 4) and then 'f' (0x4f & 15 = 15).
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// The inverse of hex, taking lower-case digits only. Empty text succeeds with an empty result, so
// callers that need bytes must check for that; after a failure `out` may hold the bytes decoded so
// far.
bool unhex(const std::string& text, std::string& out) {
    if (text.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int value = 0;
        for (size_t j = i; j < i + 2; ++j) {
            char c = text[j];
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) return false;
            // For "4f" the value goes 0, 4, then 4 * 16 + 15 = 79.
            value = value * 16 + digit;
        }
        out.push_back(static_cast<char>(value));
    }
    return true;
}

// Returns the raw hash bytes, not hex. The same password, salt and iteration count give the same
// result, which is what verify relies on; the cost grows with the iterations.
std::string derive(const std::string& password, const std::string& salt, int iterations) {
    unsigned char out[HASH_BYTES];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), sizeof(out), out) != 1) {
        throw RuntimeException("Can't hash the password.");
    }
    return std::string(reinterpret_cast<char*>(out), sizeof(out));
}

// A password the users file may hold: one a client can type and send.
void checkPassword(const std::string& password) {
    if (password.empty()) throw RuntimeException("The password must not be empty.");
    // The length 3 is passed because the set begins with a NUL, which would otherwise end the
    // literal and leave an empty set.
    if (password.find_first_of(std::string("\0\r\n", 3)) != std::string::npos) {
        throw RuntimeException("The password must not hold a NUL byte or a line break.");
    }
    if (password.size() > MAX_PASSWORD_BYTES) {
        throw RuntimeException("The password must not be longer than " + std::to_string(MAX_PASSWORD_BYTES) +
                               " bytes, the most a login request carries.");
    }
}

// The keyed hash of a password a user logged in with (UserStore::verify).
std::string memoTag(const std::string& key, const std::string& password) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(password.data()), password.size(), out, &length)) {
        throw RuntimeException("Can't hash the password.");
    }
    return std::string(reinterpret_cast<char*>(out), length);
}

// Gives back the home from the path of the users file: "/data/node/users" gives "/data/node",
// "/users" gives "/", and a bare "users" gives ".".
std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the last component only: a missing parent is an error, while a path that exists already is
// accepted.
void makeDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        throw RuntimeException("Can't create the directory " + path + ": " + std::strerror(errno));
    }
}

// Writes the file whole under a temporary name, synced, then renames it in place.
void writeUsersFile(const std::string& path, const std::string& text) {
    // In the same directory as the target, since rename cannot move a file across file systems. A
    // copy left by an interrupted run is removed first, as O_EXCL would refuse it.
    const std::string temporary = path + ".tmp";
    ::unlink(temporary.c_str());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw RuntimeException("Can't create " + temporary + ": " + std::strerror(errno));
    size_t done = 0;
    // One write may take only part of the text, so the loop goes on from `done` until all of it is
    // out.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            throw RuntimeException("Can't write " + temporary + ": " + std::strerror(errno));
        }
        done += static_cast<size_t>(n);
    }
    // Synced before the rename, so that the name never moves to a file whose content failed to
    // reach the disk. The rename swaps the files in one step: a reader sees the old text or the
    // new one, not a mixture.
    bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!synced || ::rename(temporary.c_str(), path.c_str()) != 0) {
        throw RuntimeException("Can't write " + path + ": " + std::strerror(errno));
    }
}

// The whole text of the file at `path` read through one descriptor, and the
// fstat of that descriptor; false (errno set) when it cannot be opened or read.
bool readWhole(const std::string& path, std::string& text, struct stat& info) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close{fd};
    // Taken before the reading: if the file is written to meanwhile, its times move past the ones
    // noted here and a later refresh reads it again.
    if (::fstat(fd, &info) != 0) return false;
    text.clear();
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

// Identifies one state of the file without reading it. A rename in place shows as another inode,
// an edit in place as other times or another size.
UserStore::FileVersion UserStore::versionOf(const struct stat& info) {
    FileVersion v;
    v.device = static_cast<unsigned long long>(info.st_dev);
    v.inode = static_cast<unsigned long long>(info.st_ino);
    v.size = static_cast<long long>(info.st_size);
    // Seconds and nanoseconds as one number: 2 s and 5 ns become 2000000005.
    v.modified = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
    v.changed = static_cast<long long>(info.st_ctim.tv_sec) * 1000000000LL + info.st_ctim.tv_nsec;
    return v;
}

// The users of the text of the file at `path`; RuntimeException naming the
// first damaged line, or for a file without users.
std::shared_ptr<const UserStore::Entries> UserStore::parse(const std::string& path, const std::string& text) {
    auto users = std::make_shared<Entries>();
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Counted before blank lines are skipped, so the number in the error is the one an editor
        // shows.
        ++number;
        if (line.empty()) continue;
        std::istringstream fields(line);
        std::string name, saltHex, hashHex, rest;
        // Wider than the int it ends up in, so that a count such as 3000000000 is read and then
        // refused by the range check instead of being cut down by the cast.
        long long count = 0;
        Entry entry{};
        // Reading `rest` must fail: a fifth field makes the line damaged.
        if (!(fields >> name >> count >> saltHex >> hashHex) || (fields >> rest) || count < MIN_ITERATIONS ||
            count > MAX_ITERATIONS || !unhex(saltHex, entry.salt) || !unhex(hashHex, entry.hash) ||
            entry.salt.empty() || entry.hash.size() != HASH_BYTES) {
            throw RuntimeException(path + " is damaged at line " + std::to_string(number) + ".");
        }
        entry.iterations = static_cast<int>(count);
        (*users)[name] = std::move(entry);
    }
    if (users->empty()) throw RuntimeException(path + " holds no user.");
    return users;
}

// Opens the store of `home`, creating the file with the user admin when there is none. For an
// existing file `adminPassword` is ignored and may be empty; with no file an empty one is an
// error, so a call with "" never creates anything. `iterations` applies to the new admin and to
// the work done for unknown users, not to the entries already in the file.
std::shared_ptr<UserStore> UserStore::open(const std::string& home, const std::string& adminPassword,
                                           int iterations) {
    if (home.empty()) throw RuntimeException("The node needs a home directory.");
    if (iterations < MIN_ITERATIONS || iterations > MAX_ITERATIONS) {
        throw RuntimeException("Invalid number of password hash iterations.");
    }
    auto store = std::shared_ptr<UserStore>(new UserStore());
    store->path_ = home + "/users";
    store->iterations_ = iterations;
    unsigned char key[32];
    if (RAND_bytes(key, sizeof(key)) != 1) throw RuntimeException("Can't make a random key.");
    store->memoKey_.assign(reinterpret_cast<char*>(key), sizeof(key));
    struct stat info;
    if (::stat(store->path_.c_str(), &info) != 0) {
        // Only a missing file leads to creating one; an unreadable one must not be taken for a new
        // home and replaced.
        if (errno != ENOENT) throw RuntimeException("Can't read " + store->path_ + ": " + std::strerror(errno));
        if (adminPassword.empty()) {
            throw RuntimeException("The node's home " + home +
                                   " has no users yet: give the password of the user admin with --password-file or "
                                   "in TERVANE_ADMIN_PASSWORD.");
        }
        // Checked before the directory is made, so a refused password leaves nothing behind.
        checkPassword(adminPassword);
        makeDirectory(home);
        unsigned char salt[SALT_BYTES];
        if (RAND_bytes(salt, sizeof(salt)) != 1) throw RuntimeException("Can't make a random salt.");
        Entry admin{iterations, std::string(reinterpret_cast<char*>(salt), sizeof(salt)), std::string()};
        admin.hash = derive(adminPassword, admin.salt, iterations);
        writeUsersFile(store->path_, "admin " + std::to_string(iterations) + " " + hex(admin.salt) + " " +
                                         hex(admin.hash) + "\n");
    }
    // A file just created is read back as well, so the table and its version come from the same
    // descriptor in both cases.
    std::string text;
    if (!readWhole(store->path_, text, info)) throw RuntimeException("Can't read " + store->path_ + ".");
    store->users_ = parse(store->path_, text);
    store->version_ = versionOf(info);
    return store;
}

// Takes a changed users file and returns the number of changes taken so far; a caller can compare
// two results to learn whether the table was replaced. The lock is held through reading and
// parsing, so threads arriving together do not read the same change twice. A file that is missing
// or damaged leaves the table as it was.
uint64_t UserStore::refresh() const {
    struct stat info;
    std::lock_guard<std::mutex> lock(usersMutex_);
    // When stat fails, the code goes on to the read below, whose failure supplies the message.
    if (::stat(path_.c_str(), &info) == 0) {
        const FileVersion now = versionOf(info);
        // The file read last, or the one refused last: nothing new to take.
        if (now == version_ || (warned_ && now == refused_)) return versions_;
    }
    // Read through one descriptor: what is read is the file of the version
    // noted, even when a change renames a new one in place meanwhile.
    std::string text;
    std::string problem;
    FileVersion seen;
    if (!readWhole(path_, text, info)) {
        problem = "Can't read " + path_ + ": " + std::strerror(errno) + ".";
    } else {
        seen = versionOf(info);
        if (seen == version_) return versions_;
        try {
            // parse throws before the assignment, so a damaged file changes neither the table nor
            // its version.
            users_ = parse(path_, text);
            version_ = seen;
            return ++versions_;
        } catch (const RuntimeException& e) {
            problem = e.what();
        }
    }
    // Logged once for a refused version, not at each lookup; another refused version is reported
    // anew.
    if (!warned_ || !(seen == refused_)) {
        warned_ = true;
        refused_ = seen;
        log_inst.print(severity_type::warning, problem + " The node goes on with the users it read before.");
    }
    return versions_;
}

// The table for the caller to read without a lock: a refresh replaces the pointer and does not
// touch the table, which lives as long as someone holds it. Must not be called with usersMutex_
// held, since refresh locks it too.
std::shared_ptr<const UserStore::Entries> UserStore::current() const {
    refresh();
    std::lock_guard<std::mutex> lock(usersMutex_);
    return users_;
}

bool UserStore::has(const std::string& user) const { return current()->count(user) != 0; }

// Checks a password in two stages: first against the tag remembered from the user's last
// successful check, then, if that does not match, by the full derivation. A wrong password always
// pays for the derivation and leaves the remembered tag in place.
bool UserStore::verify(const std::string& user, const std::string& password) const {
    const std::shared_ptr<const Entries> users = current();
    auto it = users->find(user);
    if (it == users->end()) {
        // The same work as for a known user, so the time tells nothing.
        derive(password, std::string(SALT_BYTES, '\0'), iterations_);
        return false;
    }
    const Entry& entry = it->second;
    const std::string tag = memoTag(memoKey_, password);
    {
        // A remembered password counts only for the entry it was checked
        // against: after a change of the user's password it is checked anew.
        std::lock_guard<std::mutex> lock(memoMutex_);
        auto memo = memo_.find(user);
        // The stored hash stands for the entry. Setting a password draws a new salt, so even the
        // same password set again gives another hash and is derived once more.
        if (memo != memo_.end() && memo->second.second == entry.hash &&
            CRYPTO_memcmp(memo->second.first.data(), tag.data(), tag.size()) == 0) {
            return true;
        }
    }
    // Run outside memoMutex_, so one slow check does not hold up the others.
    std::string hash = derive(password, entry.salt, entry.iterations);
    const bool ok = CRYPTO_memcmp(hash.data(), entry.hash.data(), HASH_BYTES) == 0;
    if (ok) {
        std::lock_guard<std::mutex> lock(memoMutex_);
        memo_[user] = {tag, entry.hash};
    }
    return ok;
}

// ---- changes to the users file ----------------------------------------------------------

namespace {

// Names are one field of the file: letters, digits and "_-.", 1 to 64 of them.
void checkUserName(const std::string& user) {
    bool ok = !user.empty() && user.size() <= MAX_USER_NAME_BYTES && user[0] != '-' && user[0] != '.';
    for (char c : user) {
        // The cast is needed because isalnum is undefined for the negative values a plain char can
        // have.
        ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.');
    }
    if (!ok) {
        throw RuntimeException("Invalid user name '" + user +
                               "': use 1 to 64 letters, digits, '_', '-' or '.', not starting with '-' or '.'.");
    }
}

// One line in the field order parse expects, with a fresh salt and without the line break, which
// editUsers adds.
std::string userLine(const std::string& user, const std::string& password, int iterations) {
    if (iterations < MIN_ITERATIONS || iterations > MAX_ITERATIONS) {
        throw RuntimeException("Invalid number of password hash iterations.");
    }
    unsigned char salt[SALT_BYTES];
    if (RAND_bytes(salt, sizeof(salt)) != 1) throw RuntimeException("Can't make a random salt.");
    const std::string saltBytes(reinterpret_cast<char*>(salt), sizeof(salt));
    return user + " " + std::to_string(iterations) + " " + hex(saltBytes) + " " +
           hex(derive(password, saltBytes, iterations));
}

std::string lineUser(const std::string& line) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    return name;
}

// Runs `work` under the lock of the users file of `home`, which keeps two
// changes apart (and a change from a node taking unlock requests).
void underUsersLock(const std::string& home, const std::function<void()>& work) {
    if (::access((home + "/users").c_str(), F_OK) != 0) {
        throw RuntimeException("The home " + home + " has no users file: start the node there once first.");
    }
    const std::string lockPath = home + "/users.lock";
    int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) throw RuntimeException("Can't create " + lockPath + ": " + std::strerror(errno));
    // Closing the descriptor releases the lock, also when `work` throws.
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{lock};
    while (::flock(lock, LOCK_EX) != 0) {
        if (errno != EINTR) throw RuntimeException("Can't lock " + lockPath + ": " + std::strerror(errno));
    }
    work();
}

// Runs `change` over the lines of the users file of `home`, under its lock,
// and writes the result in place.
void editUsers(const std::string& home, const std::function<void(std::vector<std::string>&)>& change) {
    underUsersLock(home, [&] {
        const std::string path = home + "/users";
        UserStore::open(home, "");  // refuses a damaged file
        std::ifstream in(path);
        if (!in) throw RuntimeException("Can't read " + path + ".");
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty()) lines.push_back(line);
        }
        change(lines);
        std::string text;
        for (const std::string& l : lines) text += l + "\n";
        writeUsersFile(path, text);
    });
}

// Compares the whole first field, so looking for "ann" does not find "anna". The iterator holds
// only until a line is added or erased.
std::vector<std::string>::iterator findUser(std::vector<std::string>& lines, const std::string& user) {
    for (auto it = lines.begin(); it != lines.end(); ++it) {
        if (lineUser(*it) == user) return it;
    }
    return lines.end();
}

}  // namespace

// Name and password are checked before the lock is taken; whether the user exists is checked under
// it, so two additions of the same name cannot both pass.
void UserStore::addUser(const std::string& home, const std::string& user, const std::string& password,
                        int iterations) {
    checkUserName(user);
    checkPassword(password);
    editUsers(home, [&](std::vector<std::string>& lines) {
        if (findUser(lines, user) != lines.end()) throw RuntimeException("The user " + user + " exists already.");
        lines.push_back(userLine(user, password, iterations));
    });
}

void UserStore::removeUser(const std::string& home, const std::string& user) {
    checkUserName(user);
    if (user == "admin") throw RuntimeException("The user admin cannot be removed.");
    editUsers(home, [&](std::vector<std::string>& lines) {
        auto it = findUser(lines, user);
        if (it == lines.end()) throw RuntimeException("There is no user " + user + ".");
        lines.erase(it);
    });
}

// Replaces the user's whole line, with a new salt and the given iteration count. A running node
// then finds another hash in the entry, and the password it remembered no longer counts.
void UserStore::changePassword(const std::string& home, const std::string& user, const std::string& password,
                               int iterations) {
    checkUserName(user);
    checkPassword(password);
    editUsers(home, [&](std::vector<std::string>& lines) {
        auto it = findUser(lines, user);
        if (it == lines.end()) throw RuntimeException("There is no user " + user + ".");
        *it = userLine(user, password, iterations);
    });
}

// Unlock requests: `<home>/unlocks`, one user name a line, appended under the
// users file's lock; a running node takes the file whole under the same lock.
void UserStore::requestUnlock(const std::string& home, const std::string& user) {
    checkUserName(user);
    underUsersLock(home, [&] {
        // Looked up under the lock, so the user cannot be removed by another change between this
        // check and the request being written.
        if (!UserStore::open(home, "")->has(user)) throw RuntimeException("There is no user " + user + ".");
        const std::string path = home + "/unlocks";
        // Appending keeps the requests not yet taken; the file is created when there are none.
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) throw RuntimeException("Can't write " + path + ": " + std::strerror(errno));
        const std::string line = user + "\n";
        const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::close(fd);
        if (!written) throw RuntimeException("Can't write " + path + ".");
    });
}

// Returns each request once: the file is gone afterwards, so the caller has to act on the names it
// gets. They may repeat, and may name a user removed since. An empty result also stands for a lock
// that was busy, in which case the file stays for the next call.
std::vector<std::string> UserStore::takeUnlocks() const {
    const std::string home = directoryOf(path_);
    const std::string path = home + "/unlocks";
    struct stat info;
    // Usually there is no request, and this ends the call without opening the lock file.
    if (::stat(path.c_str(), &info) != 0) return {};
    // Not waiting for the lock: a change of the users file holds it briefly,
    // and the request is taken at a later login.
    int lock = ::open((home + "/users.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return {};
    std::vector<std::string> names;
    // Reading and unlinking happen under one hold of the lock; a request appended between the two
    // would otherwise be deleted unread.
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) names.push_back(line);
        }
        ::unlink(path.c_str());
    }
    ::close(lock);
    return names;
}

}  // namespace remote
}  // namespace krv
