/*
 * Checks how vornel's processes are told from others, going from plain text parsing up to live
 * children. The parsers are given literal text, so malformed input is as easy to try as good
 * input; the remaining tests look at files written to a temporary directory, at /proc/self and at
 * processes started here. A test that starts a child kills it and then reaps it, and the check
 * that no children remain depends on that order.
 */
#include "procfs.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

TEST(Procfs, RecognisesOnlyOurOwnProgram)
{
    const std::string own = "/usr/bin/vornel";
    EXPECT_TRUE(sameProgram("/usr/bin/vornel", own));
    EXPECT_TRUE(sameProgram("/usr/bin/vornel (deleted)", own));  // replaced by an upgrade
    EXPECT_FALSE(sameProgram("/usr/bin/bash", own));
    EXPECT_FALSE(sameProgram("/usr/bin/vornel-other", own));
    EXPECT_FALSE(sameProgram("/tmp/usr/bin/vornel", own));
    // Only one " (deleted)" is taken off, so what remains here still differs from the own path.
    EXPECT_FALSE(sameProgram("/usr/bin/vornel (deleted) (deleted)", own));
    EXPECT_FALSE(sameProgram("", own));
    // Two empty paths are equal as strings, yet an unknown path must never count as a match.
    EXPECT_FALSE(sameProgram("", ""));
}

// Known by the mark it carries, whatever the file is called; nothing else carries it.
TEST(Procfs, KnowsAVornelExecutableByItsMark)
{
    const std::string dir = testing::TempDir() + "vornel-exe-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::ifstream self("/proc/self/exe", std::ios::binary);  // this test links vornel's code
    const std::string elf((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
    const std::size_t mark = elf.find("vornel");  // the note's name, among the first headers
    // This also stops the test when the mark is not found: npos is the largest size_t.
    ASSERT_LT(mark, 4096u);
    auto file = [&](const std::string& name, const std::string& content) {
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before the path is handed out.
        std::ofstream(dir + "/" + name, std::ios::binary) << content;
        return dir + "/" + name;
    };
    EXPECT_TRUE(isVornelExecutable("/proc/self/exe"));
    EXPECT_TRUE(isVornelExecutable(file("renamed", elf)));
    EXPECT_FALSE(isVornelExecutable("/bin/sh"));
    EXPECT_FALSE(isVornelExecutable(file("headers-only", elf.substr(0, 64))));
    // Ends three bytes into the name, after "vor".
    EXPECT_FALSE(isVornelExecutable(file("notes-cut-short", elf.substr(0, mark + 3))));
    EXPECT_FALSE(isVornelExecutable(file("script", "#!/bin/sh\n# vornel\n")));
    EXPECT_FALSE(isVornelExecutable(file("empty", "")));
    EXPECT_FALSE(isVornelExecutable(dir + "/missing"));
    EXPECT_FALSE(isVornelExecutable(dir));
    // rmdir removes only an empty directory, so the files go first.
    for (const char* name : {"renamed", "headers-only", "notes-cut-short", "script", "empty"})
        std::remove((dir + "/" + name).c_str());
    rmdir(dir.c_str());
}

TEST(Procfs, IgnoredSignalsFromStatus)
{
    // The SigBlk line comes first with another value; taking it would give 0x4003 instead of 1.
    EXPECT_EQ(ignoredSignals("Name:\tvornel\nSigBlk:\t0000000000004003\nSigIgn:\t0000000000000001\n"), 1u);
    // The mask is hexadecimal, with signal n at bit n-1: 0x4003 has bits 0, 1 and 14, so signals
    // 1, 2 and 15.
    EXPECT_EQ(ignoredSignals("Name:\tvornel\nSigIgn:\t0000000000004003\nSigCgt:\t0\n"), 0x4003u);
    // An empty value must not run on into the next line and pick up its 0.
    EXPECT_EQ(ignoredSignals("Name:\tvornel\nSigIgn:\t\nSigCgt:\t0\n"), std::nullopt);
    EXPECT_EQ(ignoredSignals("Name:\tvornel\nSigIgn:\tzz\n"), std::nullopt);
    EXPECT_EQ(ignoredSignals("Name:\tvornel\n"), std::nullopt);
    EXPECT_EQ(ignoredSignals(""), std::nullopt);
}

TEST(Procfs, StateParentAndStartTimeFromStat)
{
    // Fields 3, 4, 9 and 22, counted after the name, which may hold blanks and parentheses of its own.
    const std::string rest = " T 77 7 7 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 2 0 123456 9000 300\n";
    // In "(a) b (c)" the name ends at the last closing parenthesis; counting from the first would
    // shift the fields.
    for (const std::string name : {"(vornel)", "(a) b (c)", "()"}) {
        std::optional<ProcStat> got = procStat("4242 " + name + rest);
        ASSERT_TRUE(got) << name;
        EXPECT_EQ(got->state, 'T');
        EXPECT_EQ(got->parent, 77);
        EXPECT_EQ(got->started, 123456u);
        EXPECT_FALSE(got->exiting);
        EXPECT_FALSE(got->forkedOnly);
    }
    // In the middle of its exit (PF_EXITING); forked, and no program run since (PF_FORKNOEXEC).
    std::optional<ProcStat> ending = procStat("4242 (vornel) R 77 7 7 0 -1 4194564 100 0 0 0 1 2 0 0 20 0 2 0 123456");
    // The flags are field 9: 4194564 is the ordinary 4194560 plus 4 (PF_EXITING), and 4194368 is
    // 4194304 plus 64 (PF_FORKNOEXEC).
    std::optional<ProcStat> forked = procStat("4242 (vornel) R 1 0 0 0 -1 4194368 100 0 0 0 1 2 0 0 20 0 2 0 123456");
    ASSERT_TRUE(ending && forked);
    EXPECT_TRUE(ending->exiting);
    EXPECT_FALSE(ending->forkedOnly);
    EXPECT_TRUE(forked->forkedOnly);
    EXPECT_FALSE(forked->exiting);
    // Too few fields, then a parent that is no number: neither gives a partial result.
    EXPECT_FALSE(procStat("4242 (vornel) S 1 7"));
    EXPECT_FALSE(procStat("4242 (vornel) S x 7 7 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 2 0 123456"));
    EXPECT_FALSE(procStat(""));
}

TEST(Procfs, ChildrenAndOwnership)
{
    char sleep[] = "sleep", seconds[] = "30";
    char* argv[] = {sleep, seconds, nullptr};
    pid_t child;
    ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
    std::vector<pid_t> children = childrenOf(getpid());
    EXPECT_NE(std::find(children.begin(), children.end(), child), children.end());
    EXPECT_TRUE(isOurs(child));
    EXPECT_EQ(isOurCopy(child, "sleep"), Copy::No);  // another program
    EXPECT_TRUE(ownProc());
    kill(child, SIGKILL);
    // Until it is reaped, a killed child stays a zombie with this process as its parent.
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(childrenOf(getpid()).empty());
}

// The name only lets the file be looked at: another program named vornel is no copy.
TEST(Procfs, ANameAloneMakesNoCopy)
{
    const std::string dir = testing::TempDir() + "vornel-named-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string named = dir + "/vornel";
    {
        // Both streams must be closed before the spawn: Linux refuses to execute a file that is
        // still open for writing (ETXTBSY).
        std::ifstream from("/bin/sleep", std::ios::binary);
        std::ofstream to(named, std::ios::binary);
        to << from.rdbuf();
    }
    ASSERT_EQ(chmod(named.c_str(), 0700), 0);
    char seconds[] = "30";
    char* argv[] = {const_cast<char*>(named.c_str()), seconds, nullptr};
    pid_t child;
    ASSERT_EQ(posix_spawn(&child, named.c_str(), nullptr, nullptr, argv, environ), 0);
    std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
    std::string name;
    comm >> name;
    // Makes sure the name does match, so that the No below cannot come from a different name.
    EXPECT_EQ(name, processName);
    EXPECT_EQ(isOurCopy(child, name), Copy::No);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    std::remove(named.c_str());
    rmdir(dir.c_str());
}

TEST(Procfs, TellsAForkThatRanNothingFromAProgram)
{
    pid_t forked = fork();
    ASSERT_GE(forked, 0);
    if (forked == 0) {
        pause();
        // If pause ever returns, the child must leave here and not run the rest of the tests a
        // second time; _exit also skips flushing the buffers copied from the parent.
        _exit(0);
    }
    std::ifstream file("/proc/" + std::to_string(forked) + "/stat");
    // Read while the child lives, as its /proc entry goes once it is reaped. The assertions wait
    // until after that, so a failing one leaves no child behind.
    std::string text{std::istreambuf_iterator<char>(file), {}};
    std::optional<ProcStat> child = procStat(text);
    kill(forked, SIGKILL);
    waitpid(forked, nullptr, 0);
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->forkedOnly);
    EXPECT_FALSE(child->exiting);
    std::ifstream ownFile("/proc/self/stat");
    std::optional<ProcStat> own = procStat(std::string{std::istreambuf_iterator<char>(ownFile), {}});
    ASSERT_TRUE(own);
    EXPECT_FALSE(own->forkedOnly);  // the test ran a program
}

}  // namespace
