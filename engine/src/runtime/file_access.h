// What a script may do with the files and data of a node. A process that
// serves a node confines the file functions of each user other than admin
// to a folder of the user's own, <home>/files/<user> (made on first use),
// away from the node's databases, stream logs and users file: a path is
// resolved (relative to that folder, links followed, `..` taken out) and
// one outside it is refused. The node's users file is refused to every
// script, admin's included. Dropping databases, tables, partitions,
// catalogs and shared tables is admin's alone. Without a node nothing is
// confined. Private to the engine.
#pragma once

#include <string>

namespace krv {
class Heap;
}

#pragma GCC visibility push(hidden)

namespace krv {
namespace files {

// Confines the scripts of users other than admin to their folders under
// `home` from now on and hides `usersFile` (and its temporary siblings) from
// every script.
void confineToHome(const std::string& home, const std::string& usersFile);

// The path `function` of the script running on `heap` opens for `path`: the
// resolved path for a confined user, `path` itself for admin. Throws
// RuntimeException, naming `function`, for a path the script may not use.
std::string scriptPath(Heap* heap, const std::string& function, const std::string& path);

// Refuses (RuntimeException naming `function`) the run of a user other than
// admin on a node: the functions that drop databases, tables, partitions,
// catalogs and shared tables call it first.
void adminOnly(Heap* heap, const std::string& function);

// scriptPath of a directory that a function writes files of its own choosing
// into (a backup's folder): the folder of the users file is refused as well.
std::string scriptDirectory(Heap* heap, const std::string& function, const std::string& path);

// Marks the calling thread's runs as those of `user` for its lifetime (a
// node's request), for calls that reach a file function without the
// session's heap; admin's runs stay unconfined, and a thread confined
// already stays confined as it was.
class ConfinedScope {
public:
    explicit ConfinedScope(const std::string& user);
    ~ConfinedScope();
    ConfinedScope(const ConfinedScope&) = delete;
    ConfinedScope& operator=(const ConfinedScope&) = delete;

private:
    std::string saved_;
};

}  // namespace files
}  // namespace krv

#pragma GCC visibility pop
