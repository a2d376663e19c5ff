// Battery monitoring: the poll rules, the poll loop and the alarm worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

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

enum class Notice { None, Charging, Discharging, Full, Warning };
enum class FlagChange { Keep, Raise, Lower };

struct Step {
    MonitorState state;
    Notice notice;
};

// Whether the status says the charger is in: charging, full, or held below full.
bool onMains(Status status);
// The monitor's rules for one poll.
Step nextStep(const MonitorState& state, Status status, int32_t level);
// How one reading moves the critical flag. It follows every reading, in a poll or while a
// notice runs, so that the alarm starts and stops with the battery whatever the notice does.
FlagChange flagChange(Status status, int32_t level);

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
