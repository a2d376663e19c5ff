// Desktop notifications: the five notify-send command lines and running them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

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

std::string commandLine(const NoticeText& text, int32_t level);

// A notice that takes longer than this is ended: a frozen notification service must not
// silence the monitor or hold back the alarm.
inline constexpr std::chrono::milliseconds noticeTimeout{10000};

// What a caller goes on doing while its notice runs: `call`, once every `every`. Held up
// (a stop, a slow call), it goes on with one call and then keeps its period: no burst.
struct Tick {
    void (*call)() = nullptr;
    std::chrono::milliseconds every{};
};

// A command line run through /bin/sh in a process group of its own, led by a keeper that
// ends the group should vornel end first, given `limit` from its start. Once it is finished
// the whole group is ended, so that nothing the command left running outlives it; the
// destructor finishes it.
class RunningCommand {
public:
    explicit RunningCommand(const std::string& command, std::chrono::milliseconds limit = noticeTimeout);
    RunningCommand(RunningCommand&& other) noexcept;
    RunningCommand(const RunningCommand&) = delete;
    RunningCommand& operator=(const RunningCommand&) = delete;
    RunningCommand& operator=(RunningCommand&&) = delete;
    ~RunningCommand();

    // Waits for the shell until `until` or the limit, whichever comes first, calling the
    // tick on time meanwhile. True once the shell has ended.
    bool waitUntil(std::chrono::steady_clock::time_point until, const Tick& tick = {});
    // Waits for the shell at most until the limit, then ends the group. True when the shell
    // ended by itself in time.
    bool finish();
    // When the notice is ended, should it still run then.
    std::chrono::steady_clock::time_point deadline() const { return deadline_; }

private:
    pid_t keeper_ = -1;  // the group's leader, which ends with the shell; -1: none, or finished
    int pidfd_ = -1;
    std::chrono::steady_clock::time_point deadline_;
    bool ended_ = false;
};

// Runs the command and waits for it to its end, at most `limit`.
bool runCommand(const std::string& command, const Tick& tick = {}, std::chrono::milliseconds limit = noticeTimeout);

// mode 1: charging notice, mode 0: discharging notice.
void send_notifs_charge(const int32_t& level, int32_t mode, const Tick& tick = {});
void send_notifs_warn(const int32_t& level, const Tick& tick = {});
void send_notifs_full(const Tick& tick = {});
