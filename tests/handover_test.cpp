#include "handover.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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

// What ends an earlier copy: a hangup, unless it ignores that (nohup), and so on.
TEST(Handover, EndingSignalFollowsWhatTheCopyIgnores)
{
    const uint64_t hup = 1u << (SIGHUP - 1), interrupt = 1u << (SIGINT - 1), term = 1u << (SIGTERM - 1);
    const std::pair<uint64_t, int> cases[] = {
        {0, SIGHUP},
        {interrupt, SIGHUP},  // a background job of a script
        {hup, SIGTERM},       // nohup
        {hup | interrupt, SIGTERM},
        {hup | term, SIGINT},
        {hup | term | interrupt, SIGKILL},
        {~uint64_t{0}, SIGKILL},
    };
    for (const auto& [ignored, expected] : cases)
        EXPECT_EQ(endingSignal(ignored), expected) << std::hex << ignored;
}

}  // namespace
