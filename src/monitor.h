// Battery monitoring: the poll rules, the poll loop and the alarm worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "readers.h"

inline constexpr char capacityPath[] = "/sys/class/power_supply/BAT0/capacity";
inline constexpr char statusPath[] = "/sys/class/power_supply/BAT0/status";

// Raised by the monitor on battery at critical level, lowered when charging; read by the
// alarm worker, which sleeps on it while it is lowered.
extern std::atomic<int32_t> BAT_EMPTY;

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
// passing 0 %, the first reading after a night asleep) is read again before it counts.
inline constexpr int32_t mostMovePerPoll = 2;

enum class Notice { None, Charging, Discharging, Full, Warning };

struct Step {
    MonitorState state;
    Notice notice;
};

// The monitor's rules for one poll.
Step nextStep(const MonitorState& state, Status status, int32_t level);

// The critical alarm means "critical, and on battery": raised by a reading on battery at the
// critical level, lowered by the first sign of the charger in or a charge done. `from` is
// the level it was raised at.
struct AlarmState {
    bool raised = false;
    int32_t from = 0;
};
// How one reading moves the alarm. It follows every reading, in a poll or while a notice
// runs, so that the alarm starts and stops with the battery whatever the notice does.
AlarmState nextAlarm(const AlarmState& alarm, Status status, int32_t level);

// What the readings themselves are worth: the level last acted on, and a level that moved
// too far from it, held back until the next reading says which of the two was right.
struct LevelCheck {
    std::optional<int32_t> trusted;  // none before a copy's first reading is confirmed
    std::optional<int32_t> held;
};
struct Judged {
    LevelCheck check;
    bool act;  // whether the reading counts now
};
// A level close to the trusted one counts; a move further is held; a level close to the
// one held confirms the move and counts at once.
Judged judgeLevel(const LevelCheck& check, int32_t level);
// Whether two levels are as close as two polls in a row can read.
bool withinOnePoll(int32_t a, int32_t b);

// A reading that fails is a glitch at first (around boot, suspend and resume the battery is
// often away for a moment): it is read again at the poll rate, with the monitor's state and
// the critical flag kept. Readings that fail without a break for this long mean the battery
// is gone, and vornel ends with status 1.
inline constexpr std::chrono::seconds batteryGoneAfter{30};

// Reads the battery once, before vornel takes the place of a running copy: one that cannot
// read it ends here with status 1 and leaves that copy alone. Later failures are glitches.
void requireBattery();

// The poll loop; never returns. Exits with status 1 when the battery is gone.
[[noreturn]] void battery();

// The critical alarm worker; never returns.
[[noreturn]] void send_notifs_empty();
