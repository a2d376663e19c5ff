#include "notifications.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TEST(Commands, AreExactlyTheDocumentedTexts)
{
    const std::pair<std::string, std::string> cases[] = {
        {commandLine(chargingText, 40),
         "notify-send 'Charging' 'Charging battery at 40%' -u low -i 'battery-level-50-charging-symbolic' -t 5000"},
        {commandLine(dischargingText, 57),
         "notify-send 'Discharging' '57% remaining' -u low -i 'battery-level-70-symbolic' -t 5000"},
        {commandLine(dischargingText, 100),
         "notify-send 'Discharging' '100% remaining' -u low -i 'battery-level-70-symbolic' -t 5000"},
        {commandLine(warningText, 0),
         "notify-send 'Low Battery' '0% of battery remaining.' -u critical -i 'battery-caution' -t 5000"},
        {commandLine(warningText, -3),
         "notify-send 'Low Battery' '-3% of battery remaining.' -u critical -i 'battery-caution' -t 5000"},
        {commandLine(alarmText, 7),
         "notify-send 'Low Battery' '<b>ALERT!</b> 7% Battery Remaining.' -u critical -i 'battery-caution' -t 5000"},
        {std::string(fullCommand),
         "notify-send 'Battery Full' 'Battery is fully charged!' -i 'battery-full-charged' -t 5000"},
    };
    for (const auto& [built, expected] : cases)
        EXPECT_EQ(built, expected);
}

// The senders go through the shell and return only once notify-send has finished.
TEST(Senders, RunNotifySendThroughTheShellAndWait)
{
    std::string dir = testing::TempDir() + "vornel-notify-" + std::to_string(getpid());
    std::string log = dir + "/log";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    {
        std::ofstream stub(dir + "/notify-send");
        stub << "#!/bin/sh\nsleep 0.2\nprintf '%s|' \"$@\" >> '" << log << "'\necho >> '" << log << "'\n";
    }
    chmod((dir + "/notify-send").c_str(), 0755);
    std::string oldPath = std::getenv("PATH");
    setenv("PATH", (dir + ":" + oldPath).c_str(), 1);

    send_notifs_charge(57, 0);
    send_notifs_charge(12, 1);
    send_notifs_warn(30);
    send_notifs_full();
    setenv("PATH", oldPath.c_str(), 1);

    std::ifstream in(log);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(),
              "Discharging|57% remaining|-u|low|-i|battery-level-70-symbolic|-t|5000|\n"
              "Charging|Charging battery at 12%|-u|low|-i|battery-level-50-charging-symbolic|-t|5000|\n"
              "Low Battery|30% of battery remaining.|-u|critical|-i|battery-caution|-t|5000|\n"
              "Battery Full|Battery is fully charged!|-i|battery-full-charged|-t|5000|\n");
    EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// Whether pid is gone: killed, and at most a zombie until whoever inherited it reaps it.
bool gone(pid_t pid)
{
    for (int i = 0; i < 100; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string id, comm, state;
        if (!(stat >> id >> comm >> state) || state == "Z")
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

pid_t readPid(const std::string& file)
{
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    std::remove(file.c_str());
    return pid;
}

// Nothing a notice starts outlives it: a command that hangs is ended after its limit, and
// one that ends in time takes what it left in the background with it.
TEST(Runner, EndsTheWholeGroup)
{
    std::string pidFile = testing::TempDir() + "vornel-runner-" + std::to_string(getpid());
    for (bool hangs : {true, false}) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(runCommand("sleep 60 & echo $! > '" + pidFile + "'" + (hangs ? "; sleep 60" : ""), {},
                             std::chrono::milliseconds(300)),
                  !hangs);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        pid_t background = readPid(pidFile);
        ASSERT_GT(background, 0);
        EXPECT_TRUE(gone(background)) << (hangs ? "after a hang" : "after a normal end");
    }
    EXPECT_TRUE(runCommand("exit 3"));  // ended in time, whatever its status
}

// The alarm's wait: only until its beat, and the command runs on past it until its limit.
TEST(Runner, ACommandWaitedForUntilAMomentRunsOnToItsLimit)
{
    using namespace std::chrono_literals;
    auto start = std::chrono::steady_clock::now();
    RunningCommand slow("sleep 60", 600ms);
    EXPECT_FALSE(slow.waitUntil(start + 100ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    RunningCommand moved(std::move(slow));  // as the alarm keeps it
    EXPECT_FALSE(moved.finish());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    RunningCommand quick("exit 0");
    EXPECT_TRUE(quick.waitUntil(std::chrono::steady_clock::now() + 5s));
    EXPECT_TRUE(quick.finish());
}

// The monitor's wait: a tick at its period for as long as the notice runs.
TEST(Runner, TicksWhileTheCommandRuns)
{
    static int ticks;
    ticks = 0;
    EXPECT_TRUE(runCommand("sleep 0.45", Tick{[] { ++ticks; }, std::chrono::milliseconds(100)}));
    EXPECT_GE(ticks, 3);
    EXPECT_LE(ticks, 5);
}

// Held up for a while (here the tick itself stalls, as a stopped process would), the tick
// goes on with one call and then its period: no burst to catch up.
TEST(Runner, TicksAfterAStallWithoutABurst)
{
    using Clock = std::chrono::steady_clock;
    static std::vector<Clock::time_point> ticks;
    ticks.clear();
    EXPECT_TRUE(runCommand("sleep 1.5", Tick{[] {
                                             ticks.push_back(Clock::now());
                                             if (ticks.size() == 1)
                                                 std::this_thread::sleep_for(std::chrono::milliseconds(800));
                                         },
                                         std::chrono::milliseconds(100)}));
    ASSERT_GE(ticks.size(), 3u);
    for (std::size_t i = 2; i < ticks.size(); ++i)
        EXPECT_GE(ticks[i] - ticks[i - 1], std::chrono::milliseconds(90)) << "tick " << i;
}

// Whatever held signals back where vornel was started, notices start with none held back.
TEST(Runner, CommandsStartWithAnEmptySignalMask)
{
    std::string out = testing::TempDir() + "vornel-mask-" + std::to_string(getpid());
    sigset_t held, old;
    sigemptyset(&held);
    sigaddset(&held, SIGHUP);
    sigaddset(&held, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &held, &old), 0);
    // exec: the mask read is grep's own, as it started, not that of a shell that is waiting.
    EXPECT_TRUE(runCommand("exec grep SigBlk /proc/self/status > '" + out + "'"));
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
    std::ifstream in(out);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "SigBlk:\t0000000000000000");
    std::remove(out.c_str());
}

}  // namespace
