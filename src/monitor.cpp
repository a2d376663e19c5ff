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

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC

constexpr std::chrono::milliseconds pollPeriod{100};
constexpr std::chrono::seconds alarmPeriod{5};  // from the start of one alarm to the next

// The polls keep a fixed grid on the monotonic clock, so that neither their work nor the
// timer slack a desktop grants stretches the period. Behind it (after a notice, or a stop
// such as Ctrl-Z or a frozen session) the next poll is the grid's next point: one look,
// never a burst to catch up.
void awaitNextPoll()
{
    static Clock::time_point next = Clock::now();
    next += pollPeriod;
    const Clock::time_point now = Clock::now();
    if (next <= now)
        next += (now - next) / pollPeriod * pollPeriod + pollPeriod;
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch());
    const timespec at{static_cast<time_t>(since.count() / 1000000000), static_cast<long>(since.count() % 1000000000)};
    (void)clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);  // a signal that cuts it short ends vornel
}

void pauseOnePoll()
{
    timespec left{0, std::chrono::nanoseconds(pollPeriod).count()};
    (void)nanosleep(&left, nullptr);  // as above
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

// Main thread only: the battery's two files, kept open for vornel's life. Never closed at its
// exit, which another thread may begin (the session's end) while a poll reads them.
KeptFile& capacityFile = *new KeptFile{capacityPath};
KeptFile& statusFile = *new KeptFile{statusPath};

// The level and the status come from two files. A suspend that freezes the poll between
// them would join the level from before the night with the status after it: charged full
// and unplugged asleep, "Discharging" at the evening's level. Such a pair is read again.
std::optional<Reading> readBattery()
{
    for (;;) {
        const std::chrono::nanoseconds before = slept();
        std::optional<int32_t> level = capacityFile.readLevel();
        std::optional<Status> status = level ? statusFile.readStatus() : std::nullopt;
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
// changes nothing, unless it means the battery is gone: then vornel ends. A move not yet
// borne out changes nothing either.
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
    const Judged judged = judgeLevel(levelCheck, reading->level, Clock::now());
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
const Tick whileNotifying{[] { (void)followBattery(); }, pollPeriod};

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

// How long the monitor may take to judge a move: its hold, and as long again for polls that a
// loaded machine delays.
constexpr auto judgingAMove = 2 * moveBorneOutAfter;

// The level an alarm shows: its own reading, where the monitor's last one bears it out.
// One that moved further (the first after a night charged asleep, a controller's passing
// 0 %) is the monitor's to judge first, and the flag may be lowered on it meanwhile: none
// then. During a glitch, or a move still unsettled once the monitor has had its time, the
// level the monitor trusts.
std::optional<int32_t> alarmLevel()
{
    const Clock::time_point until = Clock::now() + judgingAMove;
    for (;;) {
        const int32_t trusted = levelRead.load(std::memory_order_relaxed);
        std::optional<int32_t> own = readLevel(capacityPath);
        if (own && withinOnePoll(*own, trusted))
            return *own;
        if (!own || Clock::now() >= until)
            return trusted;
        pauseOnePoll();
        if (BAT_EMPTY.load() != 1)
            return std::nullopt;
    }
}

}  // namespace

void requireBattery()
{
    std::optional<int32_t> level = capacityFile.readLevel();
    if (!level || !statusFile.readStatus())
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
        awaitNextPoll();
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
        if (BAT_EMPTY.load() != 1) {
            if (!late)
                BAT_EMPTY.wait(0);  // asleep while the flag is lowered
            // The last alarm is finished at its end or its limit, and the flag looked at
            // every poll meanwhile: the next alarm never waits for it.
            else if (late->waitUntil(Clock::now() + pollPeriod) || Clock::now() >= late->deadline())
                late.reset();
            continue;
        }
        std::optional<int32_t> level = alarmLevel();
        // Once more, after the reading: no alarm may start after the charger is in.
        if (!level || BAT_EMPTY.load() != 1)
            continue;
        const Clock::time_point started = Clock::now();
        RunningCommand alarm(commandLine(alarmText, *level));
        late.reset();  // past its limit by now: at least a period older than this one
        if (alarm.waitUntil(started + alarmPeriod))
            (void)alarm.finish();  // reaped now: nothing of it waits out the beat
        else
            late.emplace(std::move(alarm));
        std::this_thread::sleep_until(started + alarmPeriod);
    }
}
