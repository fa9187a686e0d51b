// What a script may do with the files and data of a node. A process that
// serves a node confines the file functions of each user other than admin
// to a folder of the user's own, <home>/files/<user> (made on first use),
// away from the node's databases, stream logs and users file: a path is
// resolved (relative to that folder, links followed, `..` taken out) and
// one outside it is refused. The node's users file is refused to every
// script, admin's included. Dropping databases, tables, partitions,
// catalogs and shared tables is admin's alone; renaming a stored table,
// changing the columns (or their types) of a stored or shared table,
// sharing a shared table again, dropping a stream engine, and restoring
// tables into or adding partitions to a database are admin's and its
// maker's; changing a setting that holds for the whole node is admin's.
// Without a node nothing is confined. Private to the engine.
#pragma once

#include <string>

namespace krv {
class Heap;
class Table;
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

// The user whose script runs on `heap` (or whose node request the calling
// thread runs), to note as the maker of what it makes: "admin" for admin's
// runs and for runs of no user.
std::string makerOf(Heap* heap);

// Refuses (RuntimeException naming `function`) the run of a user other than
// admin on a node a change of `what` ("the stream engine e1", ...) that
// `maker` made, another user: renaming it, dropping it or changing its
// columns.
void makerOnly(Heap* heap, const std::string& function, const std::string& what, const std::string& maker);

// As makerOnly, for another change of what `maker` made, said by `change`
// ("replace it", ...): "only admin and the user who made it may <change> on
// this node".
void makerOnlyTo(Heap* heap, const std::string& function, const std::string& what, const std::string& maker,
                 const std::string& change);

// makerOnly for a change of the columns of `table` when it is shared (share
// names its maker: the user who shared it first); nothing for a table of the
// run's own.
void sharedTableChange(Heap* heap, const std::string& function, const Table& table);

// Refuses (RuntimeException naming `function`) the run of a user other than
// admin on a node a change of a setting that holds for the whole node.
void nodeSetting(Heap* heap, const std::string& function);

// The user of the run on `heap` on a node, admin included; empty when the
// process serves no node.
std::string nodeUser(Heap* heap);

// `text` as `user` is shown it: for a user other than admin on a node, the
// node's paths are named as the user names them: a file of the user's own
// folder relative to it ("." for the folder itself), a stored database's
// file from its database ("dfs://db/table/..."), any other path of the
// node's home from the home. Unchanged for admin and without a node.
std::string shownText(const std::string& user, std::string text);
// shownText for the user of the run on `heap` (or of the calling thread's
// node request).
std::string shownText(Heap* heap, std::string text);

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
