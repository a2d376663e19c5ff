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

// The level of the last reading the monitor acted on, which an alarm shows when its own
// reading fails or is not borne out. Written only here; the flag's store publishes it to
// the alarm.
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

// Main thread only: what the readings are worth, and the alarm's own state, which
// BAT_EMPTY shows to the alarm worker.
LevelCheck levelCheck;
AlarmState alarm;

// Reads the battery, judges the level and moves the flag by the reading. A failed reading
// changes nothing, unless it means the battery is gone: then vornel ends. A reading held
// for a second look changes nothing yet either.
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
    const Judged judged = judgeLevel(levelCheck, reading->level);
    levelCheck = judged.check;
    if (!judged.act)
        return std::nullopt;
    levelRead.store(reading->level, std::memory_order_relaxed);

    const AlarmState next = nextAlarm(alarm, reading->status, reading->level);
    if (next.raised && BAT_EMPTY.load() == 0) {
        BAT_EMPTY.store(1);
        BAT_EMPTY.notify_all();
    } else if (!next.raised && BAT_EMPTY.load() == 1) {
        BAT_EMPTY.store(0);
    }
    alarm = next;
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

// The level an alarm shows: its own reading, where the monitor's last one bears it out.
// One that moved further (the first after a night charged asleep, a controller's passing
// 0 %) is the monitor's to judge first, within two polls, and the flag may be lowered on it
// meanwhile: none then. During a glitch, or a move still unsettled after two polls, the
// level the monitor trusts.
std::optional<int32_t> alarmLevel()
{
    for (int look = 0;; ++look) {
        const int32_t trusted = levelRead.load(std::memory_order_relaxed);
        std::optional<int32_t> own = readLevel(capacityPath);
        if (own && withinOnePoll(*own, trusted))
            return *own;
        if (!own || look == 2)
            return trusted;
        pauseBetweenPolls();
        if (BAT_EMPTY.load() != 1)
            return std::nullopt;
    }
}

}  // namespace

AlarmState nextAlarm(const AlarmState& alarm, Status status, int32_t level)
{
    if (status == Status::Charging)
        return {};
    if (status == Status::Discharging && level <= criticalLimit)
        return alarm.raised ? alarm : AlarmState{true, level};
    // The charger in with the battery above critical, or a level that only a charge gives.
    // "Not charging" at the critical level keeps it: the battery is not gaining.
    const bool heldAboveCritical = (status == Status::Full || status == Status::NotCharging) && level > criticalLimit;
    if (alarm.raised && (heldAboveCritical || int64_t{level} > int64_t{alarm.from} + readingJitter))
        return {};
    return alarm;
}

bool withinOnePoll(int32_t a, int32_t b)
{
    const int64_t move = int64_t{a} - int64_t{b};
    return move <= mostMovePerPoll && move >= -mostMovePerPoll;
}

Judged judgeLevel(const LevelCheck& check, int32_t level)
{
    if ((check.trusted && withinOnePoll(level, *check.trusted)) || (check.held && withinOnePoll(level, *check.held)))
        return {LevelCheck{level, std::nullopt}, true};
    return {LevelCheck{check.trusted, level}, false};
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
        } else if (s.lastLevel < level) {
            s.lastLevel = level;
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
    // A charge counts however vornel saw it. The unplugging after a charging notice ends the
    // charge at its level; and a level risen beyond a reading's jitter is a charge in any
    // status, such as a night charged while suspended, seen only as a higher level after it.
    // The warnings then start afresh below it.
    if ((step.notice == Notice::Discharging && s.lastLevel < level) ||
        int64_t{level} > int64_t{s.lastLevel} + readingJitter)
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
        std::optional<int32_t> level = alarmLevel();
        // Once more, after the reading: no alarm may start after the charger is in.
        if (!level || BAT_EMPTY.load() != 1) {
            late.reset();  // waits for it, at most to its limit, before the flag is slept on
            continue;
        }
        const Clock::time_point started = Clock::now();
        RunningCommand alarm(commandLine(alarmText, *level));
        late.reset();
        if (!alarm.waitUntil(started + alarmPeriod))
            late.emplace(std::move(alarm));
        std::this_thread::sleep_until(started + alarmPeriod);
    }
}
