#include "monitor.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <optional>
#include <pthread.h>
#include <thread>

#include "ending.h"
#include "notifications.h"

std::atomic<int32_t> BAT_EMPTY{0};

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds pollPause{100};
constexpr std::chrono::seconds alarmPeriod{5};  // from the start of one alarm to the next

void pauseBetweenPolls()
{
    timespec left{0, std::chrono::nanoseconds(pollPause).count()};
    (void)nanosleep(&left, nullptr);  // a signal that cuts it short ends vornel anyway
}

struct Reading {
    Status status;
    int32_t level;
};

// The level of the monitor's last good reading, which an alarm shows when its own reading
// fails. Written only here; the flag's store publishes it to the alarm.
std::atomic<int32_t> levelRead{0};

// Since when the readings have failed without a break; none once one succeeds.
bool failing = false;
Clock::time_point failingSince;

// How long the machine has slept since boot: the boot clock runs on through a suspend,
// the monotonic one stops.
std::chrono::nanoseconds slept()
{
    timespec awake{}, boot{};
    (void)clock_gettime(CLOCK_MONOTONIC, &awake);
    (void)clock_gettime(CLOCK_BOOTTIME, &boot);
    return std::chrono::seconds(boot.tv_sec - awake.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec - awake.tv_nsec);
}

// More than the moment between the two clock readings, less than any suspend.
constexpr std::chrono::milliseconds sleepSeen{1};

// The level and the status come from two files. A suspend that freezes the poll between
// them would join the level from before the night with the status after it: charged full
// and unplugged asleep, "Discharging" at the evening's level. Such a pair is read again.
std::optional<Reading> readBattery()
{
    for (;;) {
        const std::chrono::nanoseconds before = slept();
        std::optional<int32_t> level = readLevel(capacityPath);
        std::optional<Status> status = level ? readStatus(statusPath) : std::nullopt;
        if (slept() - before >= sleepSeen)
            continue;
        if (!status)
            return std::nullopt;
        return Reading{*status, *level};
    }
}

// Reads the battery and moves the flag by it. A failed reading changes nothing, unless it
// means the battery is gone: then vornel ends.
std::optional<Reading> followBattery()
{
    std::optional<Reading> reading = readBattery();
    if (!reading) {
        if (!failing) {
            failing = true;
            failingSince = Clock::now();
        } else if (Clock::now() - failingSince >= batteryGoneAfter) {
            exitVornel(1);
        }
        return std::nullopt;
    }
    failing = false;
    levelRead.store(reading->level, std::memory_order_relaxed);

    switch (flagChange(reading->status, reading->level)) {
    case FlagChange::Raise:
        if (BAT_EMPTY.load() == 0) {
            BAT_EMPTY.store(1);
            BAT_EMPTY.notify_all();
        }
        break;
    case FlagChange::Lower:
        if (BAT_EMPTY.load() == 1)
            BAT_EMPTY.store(0);
        break;
    case FlagChange::Keep: break;
    }
    return reading;
}

// While its notice runs, the monitor keeps following the battery at the poll rate; what to
// notify is still decided only by whole polls.
const Tick whileNotifying{[] { (void)followBattery(); }, pollPause};

void send(Notice notice, int32_t level)
{
    switch (notice) {
    case Notice::None: break;
    case Notice::Charging: send_notifs_charge(level, 1, whileNotifying); break;
    case Notice::Discharging: send_notifs_charge(level, 0, whileNotifying); break;
    case Notice::Full: send_notifs_full(whileNotifying); break;
    case Notice::Warning: send_notifs_warn(level, whileNotifying); break;
    }
}

}  // namespace

bool onMains(Status status)
{
    return status == Status::Charging || status == Status::Full || status == Status::NotCharging;
}

FlagChange flagChange(Status status, int32_t level)
{
    if (status == Status::Charging)
        return FlagChange::Lower;
    if (status == Status::Discharging && level <= criticalLimit)
        return FlagChange::Raise;
    return FlagChange::Keep;
}

Step nextStep(const MonitorState& state, Status status, int32_t level)
{
    Step step{state, Notice::None};
    MonitorState& s = step.state;
    if (status == Status::Charging) {
        if (level <= fullLimit && s.chargeNotified == 0) {
            s.chargeNotified = 1;
            s.lastLevel = level;
            s.fullNotified = 0;
            step.notice = Notice::Charging;
        } else if (level > fullLimit && s.fullNotified == 0) {
            s.fullNotified = 1;
            s.chargeNotified = 1;
            step.notice = Notice::Full;
        }
    } else if (status == Status::Discharging) {
        if (s.chargeNotified == 1) {
            s.chargeNotified = 0;
            step.notice = Notice::Discharging;
        } else if (level <= fullLimit && s.fullNotified == 1) {
            s.fullNotified = 0;
        } else if (level <= warnLevel && level < s.lastLevel) {
            s.lastLevel = level;
            step.notice = Notice::Warning;
        }
    }
    // A charge counts however little of it the polls saw: a night charged while suspended
    // shows only as a reading on mains, or as the level of the unplugging, above the last
    // warning. The warnings then start afresh below it.
    if ((onMains(status) || step.notice == Notice::Discharging) && s.lastLevel < level)
        s.lastLevel = level;
    return step;
}

void requireBattery()
{
    std::optional<int32_t> level = readLevel(capacityPath);
    if (!level || !readStatus(statusPath))
        exitVornel(1);  // nothing to watch
    levelRead.store(*level, std::memory_order_relaxed);
}

void battery()
{
    MonitorState state;
    for (;;) {
        // The flag moves before the notice is sent, so a slow notice never holds it back.
        if (std::optional<Reading> reading = followBattery()) {
            Step step = nextStep(state, reading->status, reading->level);
            state = step.state;
            send(step.notice, reading->level);
        }
        pauseBetweenPolls();
    }
}

void send_notifs_empty()
{
    (void)pthread_setname_np(pthread_self(), "vornel-alarm");  // for top -H and the like
    // The last alarm, where it was still running at its beat: a slow notification service
    // does not stretch the period. It runs on beside the next one until its time limit,
    // which comes by the beat after (twice the period), so at most two run at once.
    static_assert(noticeTimeout <= 2 * alarmPeriod);
    std::optional<RunningCommand> late;
    for (;;) {
        if (!late)
            BAT_EMPTY.wait(0);  // asleep while the flag is lowered
        // During a glitch: the level the user last had, not a guess.
        int32_t level = readLevel(capacityPath).value_or(levelRead.load(std::memory_order_relaxed));
        // Once more, after the reading: no alarm may start after the charger is in.
        if (BAT_EMPTY.load() != 1) {
            late.reset();  // waits for it, at most to its limit, before the flag is slept on
            continue;
        }
        const Clock::time_point started = Clock::now();
        RunningCommand alarm(commandLine(alarmText, level));
        late.reset();
        if (!alarm.waitUntil(started + alarmPeriod))
            late.emplace(std::move(alarm));
        std::this_thread::sleep_until(started + alarmPeriod);
    }
}
