#include "lifecycle.h"
#include "readers.h"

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
    constexpr pid_t self = 4242;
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
    EXPECT_FALSE(sameProgram("/usr/bin/vornel (deleted) (deleted)", own));
    EXPECT_FALSE(sameProgram("", own));
    EXPECT_FALSE(sameProgram("", ""));
}

// The new id goes over the old one in place: the same file, cut to the new length.
TEST(LockFile, WritesOwnIdOverTheOldInPlace)
{
    std::string path = testing::TempDir() + "vornel-lock-" + std::to_string(getpid());
    for (const std::string old : {"", "1", "123456789012345\n"}) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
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
        EXPECT_EQ(after.st_ino, before.st_ino);
    }
    std::remove(path.c_str());
}

}  // namespace
