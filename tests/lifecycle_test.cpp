/*
 * Turns the text of a lock file and of three proc files into the facts needed to end an earlier
 * copy: whose id it is, which program it runs, which signals it ignores, when it started and who
 * holds the lock. The parsers take plain strings, so kernel formats appear here as literals and no
 * process is signalled. Only the lock file tests use real descriptors, a pipe for reading and a
 * temporary file for writing.
 */
#include "lifecycle.h"
#include "readers.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What the handover reads from a lock file, and whether it may signal that id.
TEST(LockFile, ContentToSignalTarget)
{
    // A fixed id instead of getpid(), so that the case of finding our own id can stand in the
    // table as a literal.
    constexpr pid_t self = 4242;
    // Zero and negative numbers must be refused because kill() takes them as process groups, or
    // for -1 as every process it may reach. 2147483648 is one more than a 32-bit pid_t holds.
    const std::pair<std::string, std::optional<pid_t>> cases[] = {
        {"1234", 1234},
        {"1234\n", 1234},
        {"  \t1234", 1234},
        {"1234 5678", 1234},
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"0", std::nullopt},
        {"-1", std::nullopt},
        {"-1234", std::nullopt},
        {"garbage", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"2147483648", std::nullopt},
        {"4242", std::nullopt},
        {"4242\n", std::nullopt},
    };
    for (const auto& [content, expected] : cases) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_EQ(write(fds[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
        // Closed before the read, so that the reader meets end of file: "1234" has no newline to
        // show that the number is complete.
        close(fds[1]);
        EXPECT_EQ(signalTarget(readInt(fds[0], 4096), self), expected) << testing::PrintToString(content);
        close(fds[0]);
    }
}

TEST(LockFile, RecognisesOnlyOurOwnProgram)
{
    const std::string own = "/usr/bin/vornel";
    EXPECT_TRUE(sameProgram("/usr/bin/vornel", own));
    EXPECT_TRUE(sameProgram("/usr/bin/vornel (deleted)", own));  // replaced by an upgrade
    EXPECT_FALSE(sameProgram("/usr/bin/bash", own));
    EXPECT_FALSE(sameProgram("/usr/bin/vornel-other", own));
    EXPECT_FALSE(sameProgram("/tmp/usr/bin/vornel", own));
    // One " (deleted)" is the kernel's own addition to the link of an unlinked file; a second one
    // belongs to a different name.
    EXPECT_FALSE(sameProgram("/usr/bin/vornel (deleted) (deleted)", own));
    EXPECT_FALSE(sameProgram("", own));
    // Equal but empty paths are no match, so two names that could not be read do not count as the
    // same program.
    EXPECT_FALSE(sameProgram("", ""));
}

// The new id goes over the old one in place: the same file, cut to the new length.
TEST(LockFile, WritesOwnIdOverTheOldInPlace)
{
    std::string path = testing::TempDir() + "vornel-lock-" + std::to_string(getpid());
    // Empty, shorter and longer than the new id. Fifteen digits exceed the length of a pid, so a
    // missing cut would leave old digits behind the new ones.
    for (const std::string old : {"", "1", "123456789012345\n"}) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // Leaves the file offset at the end of the old text; the new id must still land at offset
        // 0.
        ASSERT_EQ(write(fd, old.data(), old.size()), static_cast<ssize_t>(old.size()));
        struct stat before;
        ASSERT_EQ(fstat(fd, &before), 0);
        EXPECT_TRUE(createLockFile(fd));
        close(fd);

        std::ifstream in(path);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(content, std::to_string(getpid())) << testing::PrintToString(old);
        struct stat after;
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        // A lock made with flock belongs to the inode, so a replaced file would let a second
        // process lock the new one while the first still holds the old.
        EXPECT_EQ(after.st_ino, before.st_ino);
    }
    std::remove(path.c_str());
}

// What ends an earlier copy: a hangup, unless it ignores that (nohup), and so on.
TEST(Handover, EndingSignalFollowsWhatTheCopyIgnores)
{
    // Signal n is bit n - 1, as in the masks of /proc: SIGHUP (1) gives 0x1, SIGINT (2) gives 0x2,
    // SIGTERM (15) gives 0x4000.
    const uint64_t hup = 1u << (SIGHUP - 1), interrupt = 1u << (SIGINT - 1), term = 1u << (SIGTERM - 1);
    EXPECT_EQ(endingSignal(0), SIGHUP);
    EXPECT_EQ(endingSignal(interrupt), SIGHUP);  // a background job of a script
    EXPECT_EQ(endingSignal(hup), SIGTERM);       // nohup
    EXPECT_EQ(endingSignal(hup | interrupt), SIGTERM);
    EXPECT_EQ(endingSignal(hup | term), SIGKILL);

    // SigBlk comes first and holds other bits, so the mask has to be found by its label and not by
    // its position.
    EXPECT_EQ(ignoredSignals("Name:\tvornel\nSigBlk:\t0000000000004003\nSigIgn:\t0000000000000001\n"), hup);
    EXPECT_EQ(ignoredSignals("Name:\tvornel\nSigIgn:\t0000000000000000\nSigCgt:\t0\n"), 0u);
    // No SigIgn line means unknown, which is kept apart from a mask of 0, where nothing is
    // ignored.
    EXPECT_EQ(ignoredSignals("Name:\tvornel\n"), std::nullopt);
    EXPECT_EQ(ignoredSignals(""), std::nullopt);
}

TEST(Handover, ParentAndStartTimeFromProcStat)
{
    // Fields 4 and 22, counted after the name, which may hold blanks and parentheses of its own.
    const std::string rest = " S 77 7 7 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 2 0 123456 9000 300";
    // "(a) b (c)" shows why the name ends at the last closing parenthesis: cutting at the first
    // would take "b" for the state.
    for (const std::string name : {"(vornel)", "(a) b (c)", "()"}) {
        std::optional<ProcStat> got = procStat("4242 " + name + rest);
        ASSERT_TRUE(got) << name;
        EXPECT_EQ(got->parent, 77);
        EXPECT_EQ(got->started, 123456u);
    }
    // Ends at field 5, long before the start time; a partial line gives no result at all, even
    // though the parent is readable.
    EXPECT_FALSE(procStat("4242 (vornel) S 1 7"));
    EXPECT_FALSE(procStat("4242 (vornel) S x 7 7 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 2 0 123456"));
    EXPECT_FALSE(procStat(""));
}

TEST(Handover, FlockHolderFromProcLocks)
{
    const std::string locks =
        "1: POSIX  ADVISORY  WRITE 700 00:1f:42 0 EOF\n"
        "2: FLOCK  ADVISORY  WRITE 812 00:2d:77 0 EOF\n"
        "2: -> FLOCK  ADVISORY  WRITE 813 00:2d:77 0 EOF\n"
        "3: FLOCK  ADVISORY  WRITE 900 fd:01:42 0 EOF\n";
    // Device numbers are hexadecimal and the inode is decimal: 00:2d:77 is major 0, minor 0x2d,
    // inode 77. The "->" line for 813 is a process still waiting for that lock, so 812 is the
    // holder.
    EXPECT_EQ(flockHolder(locks, 0x00, 0x2d, 77), 812);
    EXPECT_EQ(flockHolder(locks, 0xfd, 0x01, 42), 900);
    EXPECT_EQ(flockHolder(locks, 0x00, 0x1f, 42), std::nullopt);  // a POSIX lock is no turn
    EXPECT_EQ(flockHolder(locks, 0x00, 0x2d, 78), std::nullopt);
    EXPECT_EQ(flockHolder("", 0, 0, 0), std::nullopt);
}

}  // namespace
