#include "monitor.h"

#include <cerrno>
#include <ctime>

#include "lifecycle.h"
#include "notifications.h"

std::atomic<int32_t> BAT_EMPTY{0};

namespace {

constexpr std::chrono::milliseconds pollPause{100};

void sleepFully(time_t seconds)
{
    timespec left{seconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

struct Reading {
    Status status;
    int32_t level;
};

// Reads the battery and moves the flag by it. A failed reading ends vornel.
Reading followBattery()
{
    std::optional<int32_t> level = readLevel(capacityPath);
    if (!level)
        exitVornel(1);
    std::optional<Status> status = readStatus(statusPath);
    if (!status)
        exitVornel(1);

    switch (flagChange(*status, *level)) {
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
    return {*status, *level};
}

// While its notice runs, the monitor keeps following the battery at the poll rate and
// stays ready to end; what to notify is still decided only by whole polls.
const Waiting whileNotifying{pauseTakingSignals, [] { (void)followBattery(); }, pollPause};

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
    return step;
}

void battery()
{
    MonitorState state;
    for (;;) {
        // The flag moves before the notice is sent, so a slow notice never holds it back.
        Reading reading = followBattery();
        Step step = nextStep(state, reading.status, reading.level);
        state = step.state;
        send(step.notice, reading.level);
        pauseTakingSignals(pollPause);
    }
}

void send_notifs_empty()
{
    for (;;) {
        BAT_EMPTY.wait(0);  // asleep while the flag is lowered
        std::optional<int32_t> level = readLevel(capacityPath);
        // Once more, after the reading: no alarm may start after the charger is in.
        if (BAT_EMPTY.load() != 1)
            continue;
        (void)runCommand(level ? commandLine(alarmText, *level) : commandLine(alarmText, unknownLevel));
        sleepFully(5);
    }
}
