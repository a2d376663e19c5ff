// The monitor's rules: what one reading of the battery is worth, which notice it calls for,
// and how it moves the critical alarm. Pure: no files, no clocks, no threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "readers.h"

struct MonitorState {
    int32_t lastLevel = 100;
    int32_t chargeNotified = 0;
    int32_t fullNotified = 0;
};

inline constexpr int32_t warnLevel = 35;
inline constexpr int32_t fullLimit = 98;     // above this counts as full
inline constexpr int32_t criticalLimit = 9;  // at or below this on battery raises BAT_EMPTY

// How far a reading may stand above the charge it had without any charge: the kernel rounds
// to whole percents, so a steady charge reads a point either side of a boundary, and a gauge
// that estimates from the voltage gains another point when the load drops. A rise beyond
// this is a charge, whatever the status word says.
inline constexpr int32_t readingJitter = 2;
// The most a reading moves between two polls, 100 ms apart, the same two points: in that
// time the charge itself moves by a small part of one. A further move (a controller's
// passing 0 %, the first reading after a night asleep) must be borne out before it counts.
inline constexpr int32_t mostMovePerPoll = 2;
// How long such a move must hold before it counts. The ACPI battery driver keeps what the
// firmware last said for a second (battery.cache_time, 1000 ms), so one wrong answer is what
// /sys says for that long: 0.97 to 1.11 s measured. Half a second more covers that and the
// poll's own step, and a real move still counts within 1.6 s.
inline constexpr std::chrono::milliseconds moveBorneOutAfter{1500};

enum class Notice { None, Charging, Discharging, Full, Warning };

struct Step {
    MonitorState state;
    Notice notice;
};

// The rules for one reading that counts.
Step nextStep(const MonitorState& state, Status status, int32_t level);

// The critical alarm means "critical, and on battery": raised by a reading on battery at the
// critical level, lowered by the first sign of the charger in or a charge done. `from` is
// the level it was raised at.
struct AlarmState {
    bool raised = false;
    int32_t from = 0;
};
// How one reading that counts moves the alarm.
AlarmState nextAlarm(const AlarmState& alarm, Status status, int32_t level);

using Moment = std::chrono::steady_clock::time_point;

// What the readings themselves are worth: the level last acted on, and a level that moved
// too far from it, held until time bears it out or the trusted level comes back.
struct HeldLevel {
    int32_t level;
    Moment since;       // when the move was first read
    bool first = false;  // a copy's first reading
};
struct LevelCheck {
    std::optional<int32_t> trusted;  // none before a copy's first reading is confirmed
    std::optional<HeldLevel> held;
};
struct Judged {
    LevelCheck check;
    bool act;  // whether the reading counts now
};
// A level close to the trusted one counts at once. A move further is held, and counts once
// the readings have stayed close to it for longer than moveBorneOutAfter, on the monotonic
// clock, however often it was read meanwhile. A copy's first reading has nothing to be held
// against: the next reading close to it bears it out. A second one far from it is a move
// like any other.
Judged judgeLevel(const LevelCheck& check, int32_t level, Moment now);
// Whether two levels are as close as two polls in a row can read.
bool withinOnePoll(int32_t a, int32_t b);
