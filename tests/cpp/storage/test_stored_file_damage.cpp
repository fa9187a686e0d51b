// Stored files read back after damage: a fixed table of cuts, flipped bits,
// overwritten bytes, added garbage, removed files and stray files over each
// file of a stream table's persistence log, an OLTP database and a catalog
// database (the stores and rules of the stored-files fuzz driver). Each
// damaged store is opened in a child process, which must neither die of a
// signal nor hang, and must read an engine error or committed rows only.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "../../fuzz/support/stored_files.h"

using namespace krvfuzz::stored;

namespace {

// The damages tried on each file of a store of `files`.
std::vector<Damage> damagesOf(const Files& files) {
    std::vector<Damage> out;
    uint32_t index = 0;
    for (const auto& f : files) {
        const uint32_t n = static_cast<uint32_t>(f.second.size());
        const uint32_t half = n / 2, last = n > 0 ? n - 1 : 0;
        for (uint32_t at : {0u, 1u, 8u, 13u, half, last}) out.push_back(Damage{CUT, index, at});
        for (uint32_t at : {0u, 4u, 8u, 12u, 16u, 20u, half, last}) out.push_back(Damage{FLIP_BIT, index, at, 2});
        out.push_back(Damage{SET_BYTE, index, 0, 0xff});
        out.push_back(Damage{OVERWRITE, index, half, 0, std::string(8, '\xff')});
        out.push_back(Damage{OVERWRITE, index, 0, 0, std::string("\x7f\xff\xff\x7f\0\0\0\0", 8)});
        out.push_back(Damage{EXTEND, index, 0, 0, std::string(12, '\0')});
        out.push_back(Damage{EXTEND, index, 0, 0, std::string("\x10\0\0\0garbage!", 12)});
        out.push_back(Damage{REMOVE, index});
        for (uint32_t at : {0u, 1u, 2u, 3u}) out.push_back(Damage{PLANT, index, at});
        ++index;
    }
    return out;
}

std::string describe(const Files& files, const Damage& d) {
    static const char* names[] = {"cut", "flip a bit", "set a byte", "overwrite", "extend", "remove", "plant"};
    auto it = files.begin();
    std::advance(it, d.file % files.size());
    return std::string(names[d.kind]) + " at " + std::to_string(d.at) + " of " + it->first;
}

// Opens the damaged store in a child; "" when it behaved.
std::string reopenInChild(Kind kind, const Shape& shape, const Damage& d) {
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::alarm(30);  // a hang dies of SIGALRM
        std::string wrong;
        try {
            wrong = reopenDamaged(kind, shape, {d}, scratchDir("damage"));
        } catch (const std::exception& e) {
            wrong = std::string("an exception escaped: ") + e.what();
        } catch (...) {
            wrong = "an exception of unknown type escaped";
        }
        std::error_code ec;
        fs::remove_all(scratchDir("damage"), ec);
        if (!wrong.empty() && ::write(fds[1], wrong.data(), wrong.size()) < 0) ::_exit(3);
        ::_exit(wrong.empty() ? 0 : 1);
    }
    ::close(fds[1]);
    std::string message;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) message.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return "died of signal " + std::to_string(WTERMSIG(status));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return message.empty() ? "failed" : message;
    return "";
}

class StoredFileDamage : public ::testing::TestWithParam<Kind> {};

}  // namespace

TEST_P(StoredFileDamage, ReopenGivesAnErrorOrCommittedRowsOnly) {
    const Kind kind = GetParam();
    for (const Shape& shape : {Shape{3, 2, false}, Shape{3, 2, true}}) {
        const Pristine& p = pristine(kind, shape);
        ASSERT_FALSE(p.files.empty());
        // The undamaged store reads back whole.
        EXPECT_EQ(reopenInChild(kind, shape, Damage{EXTEND, 0}), "");
        for (const Damage& d : damagesOf(p.files))
            EXPECT_EQ(reopenInChild(kind, shape, d), "") << kindName(kind) << (shape.variant ? " (variant): " : ": ")
                                                         << describe(p.files, d);
    }
}

std::string storeName(const ::testing::TestParamInfo<Kind>& info) {
    static const char* const names[] = {"StreamLog", "Oltp", "Catalog"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Stores, StoredFileDamage, ::testing::Values(STREAM_LOG, OLTP_DB, CATALOG_DB), storeName);
