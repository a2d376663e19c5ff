#include "rules.h"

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

Judged judgeLevel(const LevelCheck& check, int32_t level, Moment now)
{
    if (check.trusted && withinOnePoll(level, *check.trusted))
        return {LevelCheck{level, std::nullopt}, true};
    if (check.held && withinOnePoll(level, check.held->level)) {
        if (check.held->first || now - check.held->since > moveBorneOutAfter)
            return {LevelCheck{level, std::nullopt}, true};
        // Still the move, followed as it goes on moving, and timed from its first reading.
        return {LevelCheck{check.trusted, HeldLevel{level, check.held->since}}, false};
    }
    return {LevelCheck{check.trusted, HeldLevel{level, now, !check.trusted && !check.held}}, false};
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
