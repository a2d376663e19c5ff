#include "monitor.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <sys/select.h>

#include "notifications.h"

std::atomic<int32_t> BAT_EMPTY{0};

namespace {

// 0 s and 100 000 µs, set afresh for every pause since select may change it.
void pause100ms()
{
    timeval timeout{0, 100000};
    (void)select(0, nullptr, nullptr, nullptr, &timeout);  // an early wake-up is harmless
}

void sleepFully(time_t seconds)
{
    timespec left{seconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void send(Notice notice, int32_t level)
{
    switch (notice) {
    case Notice::None: break;
    case Notice::Charging: send_notifs_charge(level, 1); break;
    case Notice::Discharging: send_notifs_charge(level, 0); break;
    case Notice::Full: send_notifs_full(); break;
    case Notice::Warning: send_notifs_warn(level); break;
    }
}

// One poll: read, decide, move the flag, send. The flag moves first so that a slow
// notice never holds back the alarm, nor lets one out after the charger is in.
void poll(MonitorState& state)
{
    std::optional<int32_t> level = readLevel(capacityPath);
    if (!level)
        std::exit(1);
    std::optional<Status> status = readStatus(statusPath);
    if (!status)
        std::exit(1);

    Step step = nextStep(state, *status, *level);
    state = step.state;
    if (step.flag == FlagChange::Raise && BAT_EMPTY.load() == 0)
        BAT_EMPTY.store(1);
    else if (step.flag == FlagChange::Lower && BAT_EMPTY.load() == 1)
        BAT_EMPTY.store(0);
    send(step.notice, *level);
}

}  // namespace

Step nextStep(const MonitorState& state, Status status, int32_t level)
{
    Step step{state, Notice::None, FlagChange::Keep};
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
        step.flag = FlagChange::Lower;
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
        if (level <= criticalLimit)
            step.flag = FlagChange::Raise;
    }
    return step;
}

void battery()
{
    MonitorState state;
    for (;;) {
        poll(state);
        pause100ms();
    }
}

void send_notifs_empty()
{
    for (;;) {
        if (BAT_EMPTY.load() == 1) {
            std::optional<int32_t> level = readLevel(capacityPath);
            (void)runCommand(level ? commandLine(alarmText, *level) : commandLine(alarmText, unknownLevel));
            sleepFully(5);
        } else {
            pause100ms();
        }
    }
}
