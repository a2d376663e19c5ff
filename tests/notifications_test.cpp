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
        {commandLine(alarmText, unknownLevel),
         "notify-send 'Low Battery' '<b>ALERT!</b> ?% Battery Remaining.' -u critical -i 'battery-caution' -t 5000"},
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

// A notice that hangs is ended after its limit, with everything it started.
TEST(Runner, EndsAStuckCommandAndItsWholeGroup)
{
    std::string pidFile = testing::TempDir() + "vornel-runner-" + std::to_string(getpid());
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(runCommand("sleep 60 & echo $! > '" + pidFile + "'; sleep 60", justSleep,
                            std::chrono::milliseconds(300)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    std::ifstream in(pidFile);
    pid_t background = 0;
    ASSERT_TRUE(in >> background);
    std::remove(pidFile.c_str());
    // Killed, and at most a zombie until whoever inherited it reaps it.
    auto gone = [&] {
        std::ifstream stat("/proc/" + std::to_string(background) + "/stat");
        std::string pid, comm, state;
        return !(stat >> pid >> comm >> state) || state == "Z";
    };
    for (int i = 0; i < 100 && !gone(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(gone());

    EXPECT_TRUE(runCommand("exit 3"));  // ended in time, whatever its status
}

// The monitor's wait: short naps, and a tick at its period for as long as the notice runs.
TEST(Runner, TicksWhileTheCommandRuns)
{
    static int ticks, naps;
    ticks = naps = 0;
    const Waiting waiting{[](std::chrono::nanoseconds d) { ++naps; sleepFor(d); }, [] { ++ticks; },
                          std::chrono::milliseconds(100)};
    EXPECT_TRUE(runCommand("sleep 0.45", waiting));
    EXPECT_GE(ticks, 3);
    EXPECT_LE(ticks, 5);
    EXPECT_GT(naps, ticks);
}

// vornel holds back the signals that end it; its notices must not inherit that.
TEST(Runner, CommandsStartWithAnEmptySignalMask)
{
    std::string out = testing::TempDir() + "vornel-mask-" + std::to_string(getpid());
    sigset_t held, old;
    sigemptyset(&held);
    sigaddset(&held, SIGHUP);
    sigaddset(&held, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &held, &old), 0);
    EXPECT_TRUE(runCommand("grep SigBlk /proc/$$/status > '" + out + "'"));
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
    std::ifstream in(out);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "SigBlk:\t0000000000000000");
    std::remove(out.c_str());
}

}  // namespace
