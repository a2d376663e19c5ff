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
    EXPECT_FALSE(runCommand("sleep 60 & echo $! > '" + pidFile + "'; sleep 60", std::chrono::milliseconds(300)));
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

// While a notice runs, an interrupt must still end the program as it would at any other moment.
TEST(Runner, LeavesSignalDispositionsAlone)
{
    std::thread notice([] { runCommand("sleep 0.5"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int sig : {SIGINT, SIGQUIT}) {
        struct sigaction current {};
        ASSERT_EQ(sigaction(sig, nullptr, &current), 0);
        EXPECT_EQ(current.sa_handler, SIG_DFL) << sig;
    }
    notice.join();
}

}  // namespace
