#include "lifecycle.h"
#include "monitor.h"

#include <gtest/gtest.h>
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

}  // namespace
