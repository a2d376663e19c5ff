// Desktop notifications: the five notify-send command lines and running them.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// A notice with a level is prefix + level in decimal + suffix.
struct NoticeText {
    std::string_view prefix;
    std::string_view suffix;
};

inline constexpr NoticeText chargingText{
    "notify-send 'Charging' 'Charging battery at ",
    "%' -u low -i 'battery-level-50-charging-symbolic' -t 5000"};
inline constexpr NoticeText dischargingText{
    "notify-send 'Discharging' '",
    "% remaining' -u low -i 'battery-level-70-symbolic' -t 5000"};
inline constexpr NoticeText warningText{
    "notify-send 'Low Battery' '",
    "% of battery remaining.' -u critical -i 'battery-caution' -t 5000"};
inline constexpr NoticeText alarmText{
    "notify-send 'Low Battery' '<b>ALERT!</b> ",
    "% Battery Remaining.' -u critical -i 'battery-caution' -t 5000"};
inline constexpr std::string_view fullCommand =
    "notify-send 'Battery Full' 'Battery is fully charged!' -i 'battery-full-charged' -t 5000";

// Shown in place of the level when the alarm could not read it; never a real level.
inline constexpr std::string_view unknownLevel = "?";

std::string commandLine(const NoticeText& text, int32_t level);
std::string commandLine(const NoticeText& text, std::string_view level);

// A notice that takes longer than this is ended: a frozen notification service must not
// silence the monitor or hold back the alarm.
inline constexpr std::chrono::milliseconds noticeTimeout{10000};

// How a caller spends the wait for its notice: `nap` sleeps at most the given time (it may
// wake early), and `tick`, where set, runs once every `tickEvery` of the wait.
struct Waiting {
    void (*nap)(std::chrono::nanoseconds);
    void (*tick)();
    std::chrono::milliseconds tickEvery;
};
void sleepFor(std::chrono::nanoseconds duration);
// A wait's length as the kernel's calls take it.
inline timespec asTimespec(std::chrono::nanoseconds duration)
{
    auto s = std::chrono::duration_cast<std::chrono::seconds>(duration);
    return {static_cast<time_t>(s.count()), static_cast<long>((duration - s).count())};
}
inline constexpr Waiting justSleep{sleepFor, nullptr, {}};

// Runs a command line through /bin/sh in a process group of its own and waits for it, at
// most `limit`; past that the whole group is killed. True when it ended by itself in time.
bool runCommand(const std::string& command, const Waiting& waiting = justSleep,
                std::chrono::milliseconds limit = noticeTimeout);

// Kills every notice now running, whole process groups, and starts no more: for the
// moment vornel ends, so that nothing of it outlives it.
void endAllNotices();

// mode 1: charging notice, mode 0: discharging notice.
void send_notifs_charge(const int32_t& level, int32_t mode, const Waiting& waiting = justSleep);
void send_notifs_warn(const int32_t& level, const Waiting& waiting = justSleep);
void send_notifs_full(const Waiting& waiting = justSleep);
