// Which files a script may use. A process that serves a node confines the
// file functions of users other than admin to the node's home: a path is
// resolved (relative to the home, links followed, `..` taken out) and one
// outside the home is refused; the node's users file is refused to every
// script, admin's included. Without a node nothing is confined.
// Private to the engine.
#pragma once

#include <string>

namespace krv {
class Heap;
}

#pragma GCC visibility push(hidden)

namespace krv {
namespace files {

// Confines the scripts of users other than admin to `home` from now on and
// hides `usersFile` (and its temporary siblings) from every script.
void confineToHome(const std::string& home, const std::string& usersFile);

// The path `function` of the script running on `heap` opens for `path`: the
// resolved path for a confined user, `path` itself for admin. Throws
// RuntimeException, naming `function`, for a path the script may not use.
std::string scriptPath(Heap* heap, const std::string& function, const std::string& path);

// scriptPath of a directory that a function writes files of its own choosing
// into (a backup's folder): the folder of the users file is refused as well.
std::string scriptDirectory(Heap* heap, const std::string& function, const std::string& path);

// Marks the calling thread's runs as confined for its lifetime (a node's
// request of a user other than admin), for calls that reach a file function
// without the session's heap.
class ConfinedScope {
public:
    explicit ConfinedScope(bool confined);
    ~ConfinedScope();
    ConfinedScope(const ConfinedScope&) = delete;
    ConfinedScope& operator=(const ConfinedScope&) = delete;

private:
    bool saved_;
};

}  // namespace files
}  // namespace krv

#pragma GCC visibility pop
